// make_dem: writes a DEM file that topoconv reads, from a raw grid of
// signed 16-bit little-endian elevations stored row after row, northern row
// first, western column first.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "demfile.h"

namespace {

const char kUsage[] =
    "usage: make_dem [options] RAW ROWS COLUMNS OUT\n"
    "Writes OUT, a DEM of ROWS x COLUMNS elevations, from RAW, a grid of\n"
    "signed 16-bit little-endian values stored row after row, northern row\n"
    "first. The DEM stores each column from south to north, so topoconv's\n"
    "output rows come back in RAW's order.\n"
    "options (header fields; whole numbers unless said):\n"
    "  --base-x N           base x coordinate, 0 to 16777215 (default 0)\n"
    "  --base-y N           base y coordinate, 0 to 16777215 (default 0)\n"
    "  --utm-zone N         0 to 255 (default 0)\n"
    "  --x-spacing N        0 to 255 (default 0)\n"
    "  --y-spacing N        0 to 255 (default 0)\n"
    "  --elevation-units N  0 to 255 (default 0)\n"
    "  --spacing-units N    0 to 255 (default 0)\n"
    "  --dem-used N         0 to 255 (default 0)\n"
    "  --datum TEXT         at most 5 characters (default WGS84)\n"
    "  --max N, --min N     elevation range, -32768 to 32767 (default: the\n"
    "                       highest and lowest value of RAW)\n"
    "  --text WORDS         leading text, no '*' after its first character\n"
    "                       (default \"DEM\")\n";

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "make_dem: " << message << "\n";
  std::exit(1);
}

long number(const std::string& name, const char* text, long low, long high) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || v < low || v > high)
    fail(name + " must be a whole number from " + std::to_string(low) +
         " to " + std::to_string(high) + ", not '" + text + "'");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  DemHeader h;
  std::string words = "DEM";
  bool have_max = false, have_min = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    if (i + 1 >= argc) fail(arg + " needs a value\n" + kUsage);
    const char* v = argv[++i];
    if (arg == "--base-x") h.base_x = number(arg, v, 0, 0xFFFFFF);
    else if (arg == "--base-y") h.base_y = number(arg, v, 0, 0xFFFFFF);
    else if (arg == "--utm-zone") h.utm_zone = number(arg, v, 0, 255);
    else if (arg == "--x-spacing") h.x_spacing = number(arg, v, 0, 255);
    else if (arg == "--y-spacing") h.y_spacing = number(arg, v, 0, 255);
    else if (arg == "--elevation-units") h.elevation_units = number(arg, v, 0, 255);
    else if (arg == "--spacing-units") h.spacing_units = number(arg, v, 0, 255);
    else if (arg == "--dem-used") h.dem_used = number(arg, v, 0, 255);
    else if (arg == "--max") { h.max_elevation = number(arg, v, -32768, 32767); have_max = true; }
    else if (arg == "--min") { h.min_elevation = number(arg, v, -32768, 32767); have_min = true; }
    else if (arg == "--datum") {
      h.datum = v;
      if (h.datum.size() > 5) fail("--datum is at most 5 characters");
    } else if (arg == "--text") {
      words = v;
      if (words.empty() || words.find('*', 1) != std::string::npos)
        fail("--text must not be empty nor hold a '*' after its first character");
    } else {
      fail("unknown option " + arg + "\n" + kUsage);
    }
  }
  if (positional.size() != 4) fail(std::string("needs RAW ROWS COLUMNS OUT\n") + kUsage);
  const std::string& raw_name = positional[0];
  long rows = number("ROWS", positional[1].c_str(), 1, 32767);
  long columns = number("COLUMNS", positional[2].c_str(), 1, 32767);
  const std::string& out_name = positional[3];
  h.rows = static_cast<std::int16_t>(rows);
  h.columns = static_cast<std::int16_t>(columns);

  std::ifstream raw(raw_name, std::ios::binary);
  if (!raw) fail(raw_name + ": cannot open: " + std::strerror(errno));
  std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
  std::vector<unsigned char> bytes(2 * count);
  raw.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<std::size_t>(raw.gcount()) != bytes.size())
    fail(raw_name + ": holds " + std::to_string(raw.gcount()) + " bytes, " +
         std::to_string(rows) + " x " + std::to_string(columns) + " needs " +
         std::to_string(bytes.size()));
  if (raw.peek() != EOF)
    fail(raw_name + ": is longer than " + std::to_string(rows) + " x " +
         std::to_string(columns) + " samples");

  // Column c, row r of the DEM (row 0 at the south) is RAW's row
  // (rows - 1 - r), column c.
  std::vector<std::int16_t> samples(count);
  int lowest = std::numeric_limits<int>::max(), highest = std::numeric_limits<int>::min();
  for (long c = 0; c < columns; ++c)
    for (long r = 0; r < rows; ++r) {
      std::size_t at = 2 * static_cast<std::size_t>((rows - 1 - r) * columns + c);
      auto v = static_cast<std::int16_t>(bytes[at] | (bytes[at + 1] << 8));
      samples[static_cast<std::size_t>(c * rows + r)] = v;
      if (v < lowest) lowest = v;
      if (v > highest) highest = v;
    }
  if (!have_max) h.max_elevation = static_cast<std::int16_t>(highest);
  if (!have_min) h.min_elevation = static_cast<std::int16_t>(lowest);

  std::vector<unsigned char> file = dem_file_bytes(h, samples, dem_leading_text(words));
  std::ofstream out(out_name, std::ios::binary | std::ios::trunc);
  if (!out) fail(out_name + ": cannot create: " + std::strerror(errno));
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  out.close();
  if (!out) fail(out_name + ": cannot write: " + std::strerror(errno));
  return 0;
}
