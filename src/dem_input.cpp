// Reading the DEM: single bytes, little-endian integers, the leading text,
// the header and the samples, front to back in one pass.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>
#include <sstream>
#include <string>

#include "elevxfer.h"
#include "signals.h"
#include "workers.h"

std::uint8_t elevxfer::ReadOneByte(InputFile& someFile) {
  int c = someFile.get();
  // Past the end every byte reads as 0xFF.
  return c < 0 ? 0xFF : static_cast<std::uint8_t>(c);
}

void elevxfer::strip(InputFile& someFile, std::int16_t bytes_to_strip) {
  for (std::int16_t i = 0; i < bytes_to_strip; ++i) ReadOneByte(someFile);
}

void elevxfer::strip_text(InputFile& someFile) {
  // The first byte never ends the text, even if it is the marker.
  ReadOneByte(someFile);
  // Input that is no DEM may never end (a pipe from /dev/zero): a command
  // line looks no further than a DEM's text can reach, as the GDAL driver.
  const std::int64_t last_start =
      dem::kLeadingTextLimit - dem::kBytesAfterLeadingTextEnd;
  while (ReadOneByte(someFile) != dem::kLeadingTextEnd && !someFile.failed()) {
    if (!dialogue_ && someFile.position() >= last_start)
      stop(infileBuffer,
           "not a MicroDEM DEM file: its leading text does not end within "
           "its first " + std::to_string(dem::kLeadingTextLimit) + " bytes");
  }
  strip(someFile, dem::kBytesAfterLeadingTextEnd);
  leading_text_size_ = someFile.failed() ? -1 : someFile.position();
}

std::int16_t elevxfer::GetInteger(InputFile& someFile) {
  std::uint8_t first = ReadOneByte(someFile);
  std::uint8_t second = ReadOneByte(someFile);
  integer = static_cast<std::int16_t>(LittleEndian(second, first));
  return integer;
}

std::uint16_t elevxfer::LittleEndian(std::uint8_t low, std::uint8_t high) {
  // "low" lands in the high byte: callers pass the byte read first as "high".
  std::uint16_t value = 0;
  value |= low;
  value = static_cast<std::uint16_t>(value << 8);
  value |= high;
  return value;
}

namespace {

std::string hex_byte(int byte) {
  static const char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[(byte >> 4) & 0xF] + kDigits[byte & 0xF];
}

}  // namespace

std::int32_t elevxfer::ThreeByteLittleEndian(std::uint8_t low,
                                             std::uint8_t middle,
                                             std::uint8_t high) {
  std::int32_t value = 0;
  value |= low;
  value <<= 8;
  value |= middle;
  value <<= 8;
  value |= high;
  return value;
}

void decode_samples_in_place(std::int16_t* cells, std::size_t count) {
  if (kSamplesAreFileBytes) return;
  auto* bytes = reinterpret_cast<unsigned char*>(cells);
  for (std::size_t k = 0; k < count; ++k)
    cells[k] = dem::decode_sample(bytes + 2 * k);
}

std::string elevxfer::wrong_check_byte() const {
  return "not a MicroDEM DEM file: its check byte is " + hex_byte(check_byte_) +
         ", not " + hex_byte(dem::kCheckByte);
}

void elevxfer::GetMicrodemData() {
  using namespace dem;
  strip_text(infile1);
  check_byte_ = ReadOneByte(infile1);
  if (check_byte_ != kCheckByte) {
    con_.text("Not a Microdem DEM file or serious error. ");
    con_.end_line();
    // A byte past the end is no byte found: the early end is told instead.
    // A command line stops on it, with the same words, below.
    if (dialogue_ && !infile1.failed())
      con_.message(infileBuffer, wrong_check_byte());
  }
  number_columns = GetInteger(infile1);
  con_.print("number_columns is:  %d\n", number_columns);
  number_rows = GetInteger(infile1);
  con_.print("number_rows is:  %d\n", number_rows);
  min_rows_columns = static_cast<std::int16_t>(
      (number_columns > number_rows ? number_rows : number_columns) - 1);
  con_.text("min_rows_cols is:  ");
  con_.integer(min_rows_columns);
  con_.end_line();

  strip(infile1, kMaxElevationOffset - (kRowsOffset + 2));
  max_elevation = GetInteger(infile1);
  min_elevation = GetInteger(infile1);
  x_spacing = ReadOneByte(infile1);
  y_spacing = ReadOneByte(infile1);

  strip(infile1, kBaseXOffset - (kYSpacingOffset + 1));
  // The byte read first is the least significant one, although it is held
  // in highbyte.
  highbyte = ReadOneByte(infile1);
  middlebyte = ReadOneByte(infile1);
  lowbyte = ReadOneByte(infile1);
  basex_ut = ThreeByteLittleEndian(lowbyte, middlebyte, highbyte);
  strip(infile1, kBaseYOffset - (kBaseXOffset + 3));
  highbyte = ReadOneByte(infile1);
  middlebyte = ReadOneByte(infile1);
  lowbyte = ReadOneByte(infile1);
  basey_ut = ThreeByteLittleEndian(lowbyte, middlebyte, highbyte);

  con_.text("basex_ut is:  ");
  con_.integer(basex_ut);
  con_.end_line();
  con_.text("basey_ut is:  ");
  con_.integer(basey_ut);
  con_.end_line();
  con_.end_line();
  basex_float = static_cast<float>(basex_ut);
  basey_float = static_cast<float>(basey_ut);

  strip(infile1, kElevationUnitsOffset - (kBaseYOffset + 3));
  elevation_units_type = ReadOneByte(infile1);
  strip(infile1, kUtmZoneOffset - (kElevationUnitsOffset + 1));
  utm_zone = ReadOneByte(infile1);
  strip(infile1, kDemUsedOffset - (kUtmZoneOffset + 1));
  dem_used = ReadOneByte(infile1);
  strip(infile1, kSpacingUnitsOffset - (kDemUsedOffset + 1));
  spacing_units = ReadOneByte(infile1);
  for (char& c : datum) c = static_cast<char>(ReadOneByte(infile1));
  strip(infile1, kHeaderSize - (kDatumOffset + kDatumSize));

  // A script reads no report: a command line refuses a header that is
  // not a DEM's, or whose grid is empty, before anything else is done.
  if (!dialogue_ && !infile1.failed()) refuse_header();

  // A file too short for its own counts is refused before any grid memory
  // is spent on it.
  std::int64_t sample_bytes =
      number_columns > 0 && number_rows > 0
          ? std::int64_t{2} * number_columns * number_rows
          : 0;
  std::int64_t needed =
      leading_text_size_ < 0 ? -1 : leading_text_size_ + kHeaderSize + sample_bytes;
  if (infile1.failed() ||
      (infile1.is_regular() && infile1.size() < needed))
    input_ends_early(needed);
  if (number_columns <= 0 || number_rows <= 0)
    con_.message(infileBuffer, "the header gives " +
                                   std::to_string(number_columns) +
                                   " columns and " +
                                   std::to_string(number_rows) +
                                   " rows, so the output holds no samples");

  // The samples go into one block as the file holds them, column after
  // column; the output rows are made from it while they are written.
  setup_array1(number_columns, number_rows);
  read_columns();
  // The file may have shrunk since it was opened, or may not be a regular
  // file at all.
  if (infile1.failed()) input_ends_early(needed);
  // Copied samples are used as they were read; mapped ones until the
  // last band is turned, when the write step checks.
  if (!input_mapped_ && infile1.changed()) input_changed();
  streaming_ = true;
}

void elevxfer::read_columns() {
  const std::size_t columns =
      number_columns > 0 ? static_cast<std::size_t>(number_columns) : 0;
  const std::size_t rows =
      number_rows > 0 ? static_cast<std::size_t>(number_rows) : 0;
  if (columns == 0 || rows == 0) return;
  const std::size_t column_bytes = 2 * rows;
  // Pieces of about 2 MiB of the grid (a huge page), which the threads
  // take in turn and read at their place in the file: a thread whose
  // faults wait for the kernel to find memory then delays the step by one
  // piece, not by a share of the grid.
  const std::size_t piece = std::clamp<std::size_t>(
      (std::size_t{2} << 20) / (2 * raw_stride_), 1, columns);
  const std::size_t pieces = (columns + piece - 1) / piece;
  if (!infile1.is_regular()) {
    // Front to back through the stream, which may be a pipe.
    for (std::size_t c = 0; c < columns; ++c) {
      if (infile1.read(raw_array[c], column_bytes) < column_bytes) return;
      decode_samples_in_place(raw_array[c], rows);
    }
    integer = raw_array[columns - 1][rows - 1];
    return;
  }
  const std::int64_t start = infile1.position();
  if (map_columns(start)) return;
  std::atomic<std::size_t> next{0};
  std::atomic<std::int64_t> shortest{INT64_MAX};
  std::atomic<int> failure{0};
  const auto threads =
      static_cast<unsigned>(std::min<std::size_t>(worker_count(), pieces));
  run_workers(threads, [&](unsigned) {
    for (std::size_t p = next++; p < pieces; p = next++) {
      std::size_t first = p * piece;
      std::size_t n = std::min(columns, first + piece) - first;
      std::int64_t at = start + static_cast<std::int64_t>(first * column_bytes);
      int error = 0;
      std::size_t got = infile1.read_spread_at(
          at, raw_array[first], column_bytes, 2 * raw_stride_, n, error);
      if (got < n * column_bytes) {
        std::int64_t end = at + static_cast<std::int64_t>(got);
        std::int64_t seen = shortest.load();
        while (end < seen && !shortest.compare_exchange_weak(seen, end)) {
        }
        if (error != 0) failure.store(error);
        continue;
      }
      for (std::size_t c = first; c < first + n; ++c)
        decode_samples_in_place(raw_array[c], rows);
    }
  });
  if (shortest.load() != INT64_MAX) {
    infile1.end_at(shortest.load(), failure.load());
    return;
  }
  integer = raw_array[columns - 1][rows - 1];
  infile1.skip_to(start + static_cast<std::int64_t>(columns * column_bytes));
}

bool elevxfer::map_columns(std::int64_t start) {
  const std::size_t columns = static_cast<std::size_t>(number_columns);
  const std::size_t rows = static_cast<std::size_t>(number_rows);
  const std::size_t column_bytes = 2 * rows;
  // Mapped, the samples need no memory of their own, which is what the
  // runs on several threads spent most on; one thread still copies them
  // sooner than it turns them from the mapping. The samples must be the
  // file's bytes, at an even offset.
  if (worker_count() < 2 || !kSamplesAreFileBytes || start % 2 != 0)
    return false;
  const std::int64_t end = start + static_cast<std::int64_t>(columns * column_bytes);
  // A file changed since it was opened is left to the copy, which says so.
  if (infile1.changed() || infile1.state().size < end) return false;
  MappedBytes map = infile1.map(start, columns * column_bytes);
  if (!map) return false;
  // Every page is read now, before the output is opened, as a copy would
  // be: a file cut short or unreadable since it was opened is then found
  // by the copy, which tells how.
  const std::size_t piece = std::size_t{2} << 20;
  const std::size_t pieces = (map.size() + piece - 1) / piece;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> loaded{true};
  run_workers(
      static_cast<unsigned>(std::min<std::size_t>(worker_count(), pieces)),
      [&](unsigned) {
        for (std::size_t p = next++; p < pieces && loaded; p = next++) {
          std::size_t from = p * piece;
          if (!map.load(from, std::min(piece, map.size() - from)))
            loaded = false;
        }
      });
  // A file cut within its last page still maps that page whole.
  if (!loaded || infile1.changed()) return false;
  // Every touch of the mapped bytes is guarded: the file may be cut short
  // under the run at any moment.
  unsigned char last[2];
  exit_guard::hold_mapped_bytes(map.data(), map.size());
  if (!map.copy_out(map.size() - 2, last, 2)) {
    exit_guard::release_mapped_bytes();
    return false;
  }
  use_mapped_columns(std::move(map));
  input_mapped_ = true;
  integer = dem::decode_sample(last);
  infile1.skip_to(end);
  return true;
}

void elevxfer::input_changed() {
  stop(infileBuffer, "cannot read: the file changed while it was converted");
}

void elevxfer::input_ends_early(std::int64_t needed) {
  std::ostringstream problem;
  if (infile1.error() != 0) {
    problem << "cannot read: " << std::strerror(infile1.error());
  } else {
    std::int64_t has = infile1.failed() ? infile1.position() : infile1.size();
    problem << "the file ends early: ";
    if (needed < 0)
      problem << "its leading text has no end (a '*' after the first byte "
                 "and three more bytes) in its "
              << has << " bytes";
    else
      problem << "a complete file needs " << needed << " bytes, it has " << has;
  }
  con_.message(infileBuffer, problem.str());
  throw RunStopped{1};
}
