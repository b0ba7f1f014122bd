// topoconv-make-dem: writes a DEM file that topoconv reads, from a raw grid
// of signed 16-bit little-endian elevations stored row after row, northern
// row first, western column first.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "demfile.h"

namespace {

// Goes to standard output for --help and to standard error when the program is run with no
// arguments. The limits quoted here repeat those that run passes to number, so a changed limit has
// to be changed in both places.
const char kUsage[] =
    "usage: topoconv-make-dem [options] RAW ROWS COLUMNS OUT\n"
    "Writes OUT, a MicroDEM DEM of ROWS x COLUMNS elevations (ROWS and\n"
    "COLUMNS each from 1 to 32767), from RAW, a grid of signed 16-bit\n"
    "little-endian values stored row after row, northern row first. The\n"
    "DEM stores each column from south to north, so topoconv's output\n"
    "rows come back in RAW's order.\n"
    "An existing OUT is overwritten.\n"
    "Options, one for each header field, stored as given:\n"
    "  --base-x N           x of the grid's south-western corner, 0 to\n"
    "                       16777215 (default 0): in metres, the UTM easting\n"
    "  --base-y N           y of that corner, 0 to 16777215 (default 0): in\n"
    "                       metres, the UTM northing\n"
    "  --x-spacing N        distance from one column to the next, 0 to 255,\n"
    "                       in the spacing units (default 0)\n"
    "  --y-spacing N        distance from one row to the next, likewise\n"
    "  --spacing-units N    unit of the spacings and the base, 0 to 255\n"
    "                       (default 0); 0 is metres, the one unit with which\n"
    "                       topoconv --hdr and the GDAL plugin place the grid\n"
    "  --utm-zone N         UTM zone of the base, 0 to 255 (default 0); with\n"
    "                       metres and spacings above 0, a zone of 1 to 60\n"
    "                       places the grid, on the northern hemisphere\n"
    "  --datum TEXT         the datum's name, at most 5 characters, padded\n"
    "                       with blanks (default WGS84); topoconv --hdr and\n"
    "                       the GDAL plugin know WGS84, NAD83 and NAD27\n"
    "  --elevation-units N  0 to 255 (default 0); topoconv and the GDAL\n"
    "                       plugin store this byte and do not use it, and\n"
    "                       nothing this program knows settles its codes\n"
    "  --dem-used N         0 to 255 (default 0); stored and not used either\n"
    "  --max N, --min N     highest and lowest elevation, -32768 to 32767\n"
    "                       (default: those of RAW); topoconv reports their\n"
    "                       difference as elevrange, no sample depends on them\n"
    "  --text WORDS         the leading text before the header (default\n"
    "                       \"DEM\"), with no '*' after its first character\n"
    "  -h, --help           this text\n"
    "Exit status 0 when OUT is written, 1 on any error (OUT is then not\n"
    "left half written).\n";

// std::exit does not unwind the stack, so destructors of the callers' locals do not run. Cleanup
// that must happen, such as removing a half-written OUT, has to be done before the call.
[[noreturn]] void fail(const std::string& message) {
  std::cerr << "topoconv-make-dem: " << message << "\n";
  std::exit(1);
}

// A mistake in the command line: the message and a pointer to the usage,
// which is too long to repeat under every error.
[[noreturn]] void bad_usage(const std::string& message) {
  fail(message + "\nTry 'topoconv-make-dem --help' for the options.");
}

// Parses a decimal whole number and accepts it only within low to high, both included; anything
// else ends the program. The name appears only in the message.
long number(const std::string& name, const char* text, long low, long high) {
  // strtol reports overflow through errno and leaves it alone on success, so an old value would
  // make a good number look bad.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // An empty text needs its own test: strtol returns 0 for it and end points at the terminator, so
  // it would pass as 0. For "12x", end stops at the x and the text is refused.
  if (*text == '\0' || *end != '\0' || errno != 0 || v < low || v > high)
    bad_usage(name + " must be a whole number from " + std::to_string(low) +
              " to " + std::to_string(high) + ", not '" + text + "'");
  return v;
}

// The whole of RAW, which must hold exactly rows x columns samples. A regular file is
// measured first, so a wrong ROWS or COLUMNS costs no memory.
std::vector<unsigned char> read_raw(const std::string& name, long rows,
                                    long columns) {
  // At the largest grid, 32767 x 32767, this is 2,147,352,578 bytes.
  std::size_t size = 2 * static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
  std::error_code ec;
  // On some platforms a directory opens as a stream and fails only when read, so it is caught
  // here. The overloads taking ec report failure there instead of throwing an exception that main
  // does not catch.
  if (std::filesystem::is_directory(name, ec))
    fail(name + ": cannot read: it is a directory");
  std::ifstream raw(name, std::ios::binary);
  if (!raw) fail(name + ": cannot open: " + std::strerror(errno));
  // Minus one stands for "size not known", as with a pipe. The check below is then skipped, and
  // the byte counts taken after reading decide.
  auto on_disk = std::filesystem::is_regular_file(name, ec)
                     ? std::filesystem::file_size(name, ec)
                     : static_cast<std::uintmax_t>(-1);
  std::string shape = std::to_string(rows) + " x " + std::to_string(columns) +
                      " samples need " + std::to_string(size) + " bytes";
  if (!ec && on_disk != static_cast<std::uintmax_t>(-1) && on_disk != size)
    fail(name + ": holds " + std::to_string(on_disk) + " bytes, " + shape);
  std::vector<unsigned char> bytes(size);
  raw.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  // A short read sets failbit and eofbit but not badbit, so this catches real input errors and
  // leaves a short RAW to the gcount test.
  if (raw.bad()) fail(name + ": cannot read: " + std::strerror(errno));
  if (static_cast<std::size_t>(raw.gcount()) != size)
    fail(name + ": holds " + std::to_string(raw.gcount()) + " bytes, " + shape);
  // Finds surplus data where no size could be measured beforehand.
  if (raw.peek() != EOF)
    fail(name + ": holds more than the " + std::to_string(size) + " bytes that " +
         std::to_string(rows) + " x " + std::to_string(columns) + " samples need");
  return bytes;
}

// Writes the finished file in one go, replacing what was there. If writing fails, a regular file
// is removed before the program exits.
void write_file(const std::string& name, const std::vector<unsigned char>& file) {
  std::error_code ec;
  if (std::filesystem::is_directory(name, ec))
    fail(name + ": cannot create: it is a directory");
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  if (!out) fail(name + ": cannot create: " + std::strerror(errno));
  // Cleared so that a value left by an earlier call is not reported as the cause of a failed
  // write.
  errno = 0;
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // Buffered bytes may reach the disk only now, so a full disk can show up here; the stream is
  // tested after closing for that reason.
  out.close();
  if (!out) {
    // Saved first because the filesystem calls below may change errno.
    int error = errno;
    // A short DEM would read as one whose header lies about its size.
    bool regular = std::filesystem::is_regular_file(name, ec);
    // Only a regular file is removed, so a device named as OUT stays in place.
    if (regular) std::filesystem::remove(name, ec);
    fail(name + ": cannot write: " +
         (error != 0 ? std::strerror(error) : "the write failed") +
         (regular ? "; the unfinished file was removed" : ""));
  }
}

int run(int argc, char** argv) {
  if (argc == 1) {
    std::cerr << kUsage;
    return 1;
  }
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
    // A lone "-" and an empty argument count as positional.
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg.rfind("--", 0) != 0) bad_usage("unknown option " + arg);
    // Matches one option name and makes sure a value follows, which is what makes the argv[++i] in
    // the chain below stay in bounds. The value is taken whatever it looks like, so "--min -5"
    // works.
    auto is = [&](const char* name) {
      if (arg != name) return false;
      if (i + 1 >= argc) bad_usage(arg + " needs a value");
      return true;
    };
    if (is("--base-x")) h.base_x = number(arg, argv[++i], 0, 0xFFFFFF);
    else if (is("--base-y")) h.base_y = number(arg, argv[++i], 0, 0xFFFFFF);
    else if (is("--utm-zone")) h.utm_zone = number(arg, argv[++i], 0, 255);
    else if (is("--x-spacing")) h.x_spacing = number(arg, argv[++i], 0, 255);
    else if (is("--y-spacing")) h.y_spacing = number(arg, argv[++i], 0, 255);
    else if (is("--elevation-units")) h.elevation_units = number(arg, argv[++i], 0, 255);
    else if (is("--spacing-units")) h.spacing_units = number(arg, argv[++i], 0, 255);
    else if (is("--dem-used")) h.dem_used = number(arg, argv[++i], 0, 255);
    else if (is("--max")) { h.max_elevation = number(arg, argv[++i], -32768, 32767); have_max = true; }
    else if (is("--min")) { h.min_elevation = number(arg, argv[++i], -32768, 32767); have_min = true; }
    else if (is("--datum")) {
      h.datum = argv[++i];
      if (h.datum.size() > 5) bad_usage("--datum is at most 5 characters, not '" + h.datum + "'");
    } else if (is("--text")) {
      words = argv[++i];
      // The search starts at position 1, so "*A" passes and "A*B" is refused.
      if (words.empty() || words.find('*', 1) != std::string::npos)
        bad_usage("--text must not be empty nor hold a '*' after its first character");
    } else {
      bad_usage("unknown option " + arg);
    }
  }
  if (positional.size() != 4)
    bad_usage("needs RAW ROWS COLUMNS OUT, got " + std::to_string(positional.size()) +
              (positional.size() == 1 ? " argument" : " arguments"));
  const std::string& raw_name = positional[0];
  long rows = number("ROWS", positional[1].c_str(), 1, 32767);
  long columns = number("COLUMNS", positional[2].c_str(), 1, 32767);
  const std::string& out_name = positional[3];
  h.rows = static_cast<std::int16_t>(rows);
  h.columns = static_cast<std::int16_t>(columns);

  std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
  // RAW is held in memory in full before OUT is opened.
  std::vector<unsigned char> bytes = read_raw(raw_name, rows, columns);

  // Column c, row r of the DEM (row 0 at the south) is RAW's row
  // (rows - 1 - r), column c.
  std::vector<std::int16_t> samples(count);
  // Every sample lies between these starting values, so the first one replaces both. There is at
  // least one, as rows and columns are at least 1.
  int lowest = std::numeric_limits<int>::max(), highest = std::numeric_limits<int>::min();
  for (long c = 0; c < columns; ++c)
    for (long r = 0; r < rows; ++r) {
      // With 3 rows and 2 columns, c = 1 and r = 0 give 2 * (2 * 2 + 1) = 10: the last sample of
      // RAW, its south-eastern corner, which goes to samples[3].
      std::size_t at = 2 * static_cast<std::size_t>((rows - 1 - r) * columns + c);
      // Low byte first: 0x0C, 0xFE combine to 65036, which becomes -500 as a signed 16-bit value.
      auto v = static_cast<std::int16_t>(bytes[at] | (bytes[at + 1] << 8));
      samples[static_cast<std::size_t>(c * rows + r)] = v;
      if (v < lowest) lowest = v;
      if (v > highest) highest = v;
    }
  // A flag is needed because any value in the range may be given on purpose, so none could mean
  // "not given".
  if (!have_max) h.max_elevation = static_cast<std::int16_t>(highest);
  if (!have_min) h.min_elevation = static_cast<std::int16_t>(lowest);

  // The whole file is built before write_file opens OUT, so running out of memory here leaves an
  // existing OUT untouched.
  write_file(out_name, dem_file_bytes(h, samples, dem_leading_text(words)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // By the time the handler runs, leaving run has released its grid buffers, which leaves room to
  // build the message.
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    fail("out of memory for the grid");
  }
}
