// Builds the bytes of a DEM file in the format the converter reads, from a
// header and the samples column after column. Used by make_dem, gen_dem and
// the tests' fixtures.
#ifndef TOPOCONV_DEMFILE_H
#define TOPOCONV_DEMFILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "dem_format.h"

using DemHeader = dem::Header;

/// A leading text that the reader skips: the words, the end marker and
/// three more bytes. The words must hold no '*' after their first byte.
inline std::string dem_leading_text(const std::string& words) {
  return words + "*\r\n ";
}

inline void put16(std::vector<unsigned char>& bytes, std::size_t at,
                  std::uint16_t v) {
  bytes[at] = static_cast<unsigned char>(v & 0xFF);
  bytes[at + 1] = static_cast<unsigned char>(v >> 8);
}

/// The 133 header bytes.
inline std::vector<unsigned char> dem_header_bytes(const DemHeader& h) {
  return dem::encode_header(h);
}

/// A whole file: leading text, header, then the samples as given (column
/// after column, each column from its southern end).
inline std::vector<unsigned char> dem_file_bytes(
    const DemHeader& h, const std::vector<std::int16_t>& samples,
    const std::string& leading_text = dem_leading_text("DEM")) {
  std::vector<unsigned char> bytes(leading_text.begin(), leading_text.end());
  std::vector<unsigned char> header = dem_header_bytes(h);
  bytes.insert(bytes.end(), header.begin(), header.end());
  std::size_t at = bytes.size();
  bytes.resize(at + 2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    put16(bytes, at + 2 * i, static_cast<std::uint16_t>(samples[i]));
  return bytes;
}

#endif  // TOPOCONV_DEMFILE_H
