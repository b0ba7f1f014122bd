// What the tests build their DEMs from and check their results against:
// headers and files made with the format's own layout (dem_format.h), the
// definition of a sample, and the words of the early end.
#ifndef TOPOCONV_TESTS_FIXTURES_H
#define TOPOCONV_TESTS_FIXTURES_H

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "demfile.h"

/// trunc(v x factor) modulo 65536, or 0 for an elevation above the
/// cut-off: a sample by its definition, for a factor that is a double (a
/// float's product with a 16-bit value is exact in one).
inline std::uint16_t defined_sample(std::int16_t v, double factor) {
  if (v > bsq::kCutOff) return 0;
  double wrapped = std::fmod(std::trunc(static_cast<double>(v) * factor), 65536.0);
  if (wrapped < 0) wrapped += 65536.0;
  return static_cast<std::uint16_t>(wrapped);
}

/// A header of the given counts that places the grid: UTM zone 17, cells
/// of 30 by 40 metres, the base at 500000 east, 4000000 north.
inline DemHeader placed_header(int columns, int rows) {
  DemHeader h;
  h.columns = static_cast<std::int16_t>(columns);
  h.rows = static_cast<std::int16_t>(rows);
  h.x_spacing = 30;
  h.y_spacing = 40;
  h.base_x = 500000;
  h.base_y = 4000000;
  h.utm_zone = 17;
  return h;
}

/// Every 16-bit pattern turns up, in an order unlike the cells' own.
inline std::int16_t pattern(std::uint32_t k) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(k * 40503u + 7u));
}

/// A DEM of the given size whose samples take every 16-bit pattern, the
/// special values first, and the output bytes their definition gives for
/// the factor: each north-first row of samples, 0xFFFF written as 0, then
/// the trailer.
struct PatternDem {
  std::vector<std::int16_t> samples;
  std::vector<unsigned char> dem, output;
  PatternDem(int columns, int rows, double factor,
             const std::string& leading_text = dem_leading_text("DEM")) {
    DemHeader h;
    h.columns = static_cast<std::int16_t>(columns);
    h.rows = static_cast<std::int16_t>(rows);
    samples.resize(static_cast<std::size_t>(columns) * rows);
    static const std::int16_t kSpecial[] = {-1, 32512, 32513, 32767, -32768, 0};
    for (std::size_t k = 0; k < samples.size(); ++k)
      samples[k] = k < 6 ? kSpecial[k] : pattern(static_cast<std::uint32_t>(k));
    dem = dem_file_bytes(h, samples, leading_text);
    for (int i = 0; i < rows; ++i)
      for (int j = 0; j < columns; ++j) {
        std::uint16_t v = defined_sample(
            samples[static_cast<std::size_t>(j) * rows + (rows - 1 - i)], factor);
        if (v == 0xFFFF) v = 0;
        output.push_back(static_cast<unsigned char>(v & 0xFF));
        output.push_back(static_cast<unsigned char>(v >> 8));
      }
    for (char c : std::string("69797032")) output.push_back(static_cast<unsigned char>(c));
  }
};

/// What a DEM shorter than its header says is told.
inline std::string ends_early(std::int64_t needed, std::int64_t has) {
  return "the file ends early: a complete file needs " + std::to_string(needed) +
         " bytes, it has " + std::to_string(has);
}

#endif  // TOPOCONV_TESTS_FIXTURES_H
