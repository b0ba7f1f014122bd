/*
 * Takes the header's counts as the measure for everything after it: they size the elevation grid,
 * the ring of output rows and the raster. The header must therefore be read first, then the
 * elevations, and the factor's table and the ring must be made before the write turns samples into
 * rows. Each step leaves its results in the object, and the write looks again at the input when
 * the samples are still the file's own bytes.
 */
#include "conversion.h"

#include <cstring>
#include <sstream>
#include <utility>

#include "dem_input.h"

namespace {

// High four bits first, and always two digits: 13 gives "0x0D".
std::string hex_byte(int byte) {
  static const char kDigits[] = "0123456789ABCDEF";
  return std::string("0x") + kDigits[(byte >> 4) & 0xF] + kDigits[byte & 0xF];
}

// Counts below zero size nothing, never a wrapped count.
std::size_t cells(std::int16_t count) {
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reading the DEM

Conversion::Problem Conversion::read_header(InputFile& in, Reading how) {
  dem::LeadingTextScan scan;
  for (;;) {
    int c = in.get();
    // Past the end every byte reads as 0xFF, as the header's do.
    if (scan.take(c < 0 ? 0xFF : static_cast<unsigned char>(c)) || in.failed()) break;
    // Tested only after the scan has said the text goes on, so one that ends exactly with byte
    // 65536 still passes.
    if (how == Reading::kStrict && scan.size() >= dem::kLeadingTextLimit)
      return "not a MicroDEM DEM file: its leading text does not end within its first " +
             std::to_string(dem::kLeadingTextLimit) + " bytes";
  }
  // The input's state decides, not the scan: a text cut just before its last byte would seem to
  // end on the 0xFF put in for it. The -1 tells size_problem that no end was found.
  leading_text_size_ = in.failed() ? -1 : static_cast<std::int64_t>(scan.size());
  // Run even on failed input: a header of nothing but 0xFF has counts of -1, which columns() and
  // rows() turn into 0.
  header_ = ::read_header(in, header_found_);
  return "";
}

Conversion::Problem Conversion::header_problem() const {
  if (!check_byte_problem().empty()) return check_byte_problem();
  if (header_.columns <= 0 || header_.rows <= 0)
    return "the header gives " + std::to_string(header_.columns) + " columns and " +
           std::to_string(header_.rows) + " rows; a grid needs at least one of each";
  return "";
}

std::string Conversion::check_byte_problem() const {
  if (header_.check_byte == dem::kCheckByte) return "";
  return "not a MicroDEM DEM file: its check byte is " + hex_byte(header_.check_byte) +
         ", not " + hex_byte(dem::kCheckByte);
}

Conversion::Problem Conversion::size_problem(const InputFile& in) const {
  // A leading text of 10 bytes with 3 columns and 2 rows needs 10 + 133 + 12 = 155 bytes.
  const std::int64_t needed =
      leading_text_size_ < 0
          ? -1
          : dem::needed_file_size(static_cast<std::size_t>(leading_text_size_), header_);
  // Only a regular file has a size to compare beforehand; other input is known to be short once a
  // read has failed.
  if (!in.failed() && !(in.is_regular() && in.size() < needed)) return "";
  std::ostringstream problem;
  if (in.error() != 0) {
    problem << "cannot read: " << std::strerror(in.error());
    return problem.str();
  }
  // After a failed read the position tells how far the input went; otherwise the file's size does.
  std::int64_t has = in.failed() ? in.position() : in.size();
  problem << "the file ends early: ";
  if (needed < 0)
    problem << "its leading text has no end (a '*' after the first byte "
               "and three more bytes) in its "
            << has << " bytes";
  else
    problem << "a complete file needs " << needed << " bytes, it has " << has;
  return problem.str();
}

Conversion::Problem Conversion::read_elevations(InputFile& in, unsigned threads) {
  const std::size_t c = columns(), r = rows();
  // The message is made before the call that may throw and cleared only after it returns, so it
  // outlives a failed allocation.
  making("elevations", c, r, ElevationGrid::bytes_for(c, r), nullptr, 0);
  SamplesRead read = read_samples(in, c, r, threads, elevations_);
  memory_problem_.clear();
  // Mapped samples count as 0 bytes, which keeps them out of the ring's memory message.
  elevation_bytes_ = read.mapped ? 0 : ElevationGrid::bytes_for(c, r);
  mapped_ = read.mapped;
  // Only the address is kept: in must live until write has made its last check.
  input_ = &in;
  if (read.whole && c > 0 && r > 0) last_ = read.last;
  // The file may have shrunk since it was opened, or may not be a regular
  // file at all.
  if (!read.whole) return size_problem(in);
  // Copied samples are used as they were read; mapped ones until the last
  // band is turned, when the write checks.
  if (!mapped_ && in.changed()) return "cannot read: the file changed while it was converted";
  return "";
}

std::size_t Conversion::columns() const { return cells(header_.columns); }
std::size_t Conversion::rows() const { return cells(header_.rows); }

// ---------------------------------------------------------------------------
// The factor and the grids

void Conversion::prepare(const ExactScale& factor,
                         std::optional<std::uint16_t> void_value, unsigned threads) {
  table_.emplace(factor, void_value);
  allocate_ring(columns(), rows(), threads);
}

void Conversion::allocate_elevations(std::size_t columns, std::size_t rows) {
  making("elevations", columns, rows, ElevationGrid::bytes_for(columns, rows),
         "output rows", rows_.ring() ? ring_bytes_ : 0);
  elevations_.allocate(columns, rows);
  memory_problem_.clear();
  elevation_bytes_ = ElevationGrid::bytes_for(columns, rows);
  mapped_ = false;
}

void Conversion::allocate_ring(std::size_t columns, std::size_t rows, unsigned threads) {
  const std::int64_t bytes =
      RowStream::bytes_for(columns, RowStream::shape_for(columns, rows, threads));
  // The elevations are named in the message only while their grid exists and took memory of its
  // own.
  making("output rows", columns, rows, bytes, "elevations",
         elevations_.outer() ? elevation_bytes_ : 0);
  rows_.set_up(columns, rows, threads);
  memory_problem_.clear();
  ring_bytes_ = bytes;
}

void Conversion::making(const char* what, std::size_t columns, std::size_t rows,
                        std::int64_t bytes, const char* other, std::int64_t beside) {
  memory_problem_ = "out of memory for the grid of " + std::string(what) + " (" +
                    std::to_string(columns) + " columns, " + std::to_string(rows) +
                    " rows): it needs " + std::to_string(bytes) + " bytes";
  if (other && beside > 0)
    memory_problem_ += ", besides the " + std::to_string(beside) + " bytes of the " + other;
}

std::string Conversion::memory_problem() const { return memory_problem_; }

// ---------------------------------------------------------------------------
// Writing

Conversion::Problem Conversion::write(OutputFile& out,
                                      const std::function<void(int)>& rows_written) {
  const std::size_t c = columns(), r = rows();
  Problem problem;
  // With no cells, ring or table the rows are skipped without a problem, and the output is the
  // trailer alone.
  if (c > 0 && r > 0 && rows_.ring() && table_) {
    // Two bytes a sample and the trailer's eight: 3 columns by 2 rows make 20.
    out.reserve(static_cast<std::int64_t>(2 * c * r + 8));
    RowStream::Written written = rows_.write(
        elevations_, c, r, *table_, out, rows_written,
        // The elevations' pages go back while the last bands are written.
        [this] { elevations_.release(); });
    counts_ = written.counts;
    if (written.input_lost)
      problem = "cannot read: the file was cut short, or failed, while it was converted";
    // Mapped samples are the file's: one changed since it was opened may
    // have given the turn other bytes than those it held then.
    else if (mapped_ && input_ && input_->changed())
      problem = "cannot read: the file changed while it was converted";
  }
  // Output whose input was lost or changed gets no trailer.
  if (problem.empty()) write_trailer(out);
  return problem;
}

void Conversion::write_trailer(OutputFile& out) {
  // The numbers run together without separators: 69, 79, 70 and 32 become the eight digits
  // 69797032.
  for (long n : bsq::kTrailerNumbers) out.put_integer(n);
}
