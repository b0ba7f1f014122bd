// gen_dem: writes a synthetic DEM of any size straight to a file, quickly,
// for timing the converter on large grids. The elevations are a ramp with
// negatives, scattered cells above the 32,512 cut-off, and scattered -1 and
// -32768 cells, so that every special case of the conversion is exercised.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "demfile.h"

namespace {

const char kUsage[] =
    "usage: gen_dem ROWS COLUMNS OUT\n"
    "Writes OUT, a DEM of ROWS x COLUMNS synthetic elevations (1 to 32767\n"
    "each way).\n";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "gen_dem: %s\n", message.c_str());
  std::exit(1);
}

long count(const char* name, const char* text) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || v < 1 || v > 32767)
    fail(std::string(name) + " must be a whole number from 1 to 32767, not '" +
         text + "'");
  return v;
}

std::int16_t elevation(std::uint32_t column, std::uint32_t row) {
  std::uint32_t h = (column * 73856093u) ^ (row * 19349663u);
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  switch (h % 1021) {
    case 0:
      return static_cast<std::int16_t>(32513 + (h >> 10) % 255);
    case 1:
      return -1;
    case 2:
      return -32768;
    default:
      break;
  }
  return static_cast<std::int16_t>(
      static_cast<int>((column * 3 + row * 5) % 4000) - 500 +
      static_cast<int>((h >> 12) % 16));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail(std::string("needs ROWS COLUMNS OUT\n") + kUsage);
  long rows = count("ROWS", argv[1]);
  long columns = count("COLUMNS", argv[2]);
  const char* out_name = argv[3];

  DemHeader h;
  h.rows = static_cast<std::int16_t>(rows);
  h.columns = static_cast<std::int16_t>(columns);
  h.base_x = 500000;
  h.base_y = 4000000;
  h.utm_zone = 16;
  std::string text = dem_leading_text("Synthetic DEM");

  std::FILE* out = std::fopen(out_name, "wb");
  if (!out)
    fail(std::string(out_name) + ": cannot create: " + std::strerror(errno));
  std::vector<unsigned char> header = dem_header_bytes(h);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fwrite(header.data(), 1, header.size(), out);

  int lowest = 32767, highest = -32768;
  std::vector<unsigned char> column_bytes(2 * static_cast<std::size_t>(rows));
  for (long c = 0; c < columns; ++c) {
    for (long r = 0; r < rows; ++r) {
      std::int16_t v = elevation(static_cast<std::uint32_t>(c),
                                 static_cast<std::uint32_t>(r));
      if (v < lowest) lowest = v;
      if (v > highest) highest = v;
      put16(column_bytes, 2 * static_cast<std::size_t>(r),
            static_cast<std::uint16_t>(v));
    }
    std::fwrite(column_bytes.data(), 1, column_bytes.size(), out);
  }

  // The range is known only at the end; the header is written again with it.
  h.max_elevation = static_cast<std::int16_t>(highest);
  h.min_elevation = static_cast<std::int16_t>(lowest);
  header = dem_header_bytes(h);
  if (std::fseek(out, static_cast<long>(text.size()), SEEK_SET) == 0)
    std::fwrite(header.data(), 1, header.size(), out);
  if (std::ferror(out) | std::fclose(out))
    fail(std::string(out_name) + ": cannot write: " + std::strerror(errno));
  return 0;
}
