// One conversion of a DEM into a raster: the state of a run and its steps
// in their order (read the DEM, prepare the factor, write the output). The
// steps show nothing: each returns what went wrong, in words that follow
// the file's name, and the dialogue, the command line or a page tells the
// user. Memory that runs out throws std::bad_alloc, after memory_problem()
// has been made to say for what.
#ifndef TOPOCONV_CONVERSION_H
#define TOPOCONV_CONVERSION_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "bsq_output.h"
#include "dem_format.h"
#include "files.h"
#include "grid.h"
#include "kernels.h"
#include "scale_factor.h"

class Conversion {
 public:
  /// What a step found wrong; empty when it went right.
  using Problem = std::string;

  /// How the DEM is read. A script reads no report, so a strict reading
  /// refuses what the dialogue reports and goes on with: a leading text
  /// that has not ended within the first bytes a DEM's can take (input
  /// that is no DEM may never end), and a header that is not a DEM's.
  enum class Reading { kStrict, kAsTheDialogue };

  // Reading the DEM, from the start of in.
  /// The leading text and the header; a strict reading stops at a leading
  /// text too long to be a DEM's.
  Problem read_header(InputFile& in, Reading how);
  /// What a strict reading refuses in the header once it is read: a check
  /// byte or counts that are not a DEM's.
  Problem header_problem() const;
  /// Bytes of the header that were in the input (fewer where it ended).
  std::size_t header_bytes_found() const { return header_found_; }
  /// The words for a check byte that is not a DEM's, or empty.
  std::string check_byte_problem() const;
  /// Where the input is known to be too short for the header's counts, or
  /// ended within the header: before any memory is spent on the grid.
  Problem size_problem(const InputFile& in) const;
  /// The grid of elevations for the header's counts: the input's own bytes
  /// where the system maps them, read from in otherwise.
  Problem read_elevations(InputFile& in, unsigned threads);

  // The factor.
  /// Every elevation's sample at factor, the voids written as void_value
  /// where one is given, and the ring of output rows.
  void prepare(const ExactScale& factor, std::optional<std::uint16_t> void_value,
               unsigned threads);

  // The output.
  /// Every output row, north first, then the trailer; rows_written, when
  /// given, is told how many rows are written, at least once for every
  /// hundredth of them. The elevations go once the last band is turned.
  Problem write(OutputFile& out, const std::function<void(int)>& rows_written);
  /// The trailer alone.
  static void write_trailer(OutputFile& out);

  const dem::Header& header() const { return header_; }
  /// The header's counts, 0 where not positive.
  std::size_t columns() const;
  std::size_t rows() const;
  /// The DEM's last sample, once read whole.
  std::int16_t last_sample() const { return last_; }
  const ScaleTable& table() const { return *table_; }
  const SampleCounts& counts() const { return counts_; }

  // The grids, for the converter's fields; each freed on its own.
  std::int16_t** elevations() const { return elevations_.outer(); }
  std::uint16_t** ring() const { return rows_.ring(); }
  void release_elevations() { elevations_.release(); }
  void release_ring() { rows_.release(); }
  /// Makes the grid of elevations, or the ring, for the given counts
  /// without reading anything (the converter's own grid steps).
  void allocate_elevations(std::size_t columns, std::size_t rows);
  void allocate_ring(std::size_t columns, std::size_t rows, unsigned threads);
  /// What the allocation that failed was for and needed: "the grid of
  /// elevations (C columns, R rows): it needs N bytes", and the other grid
  /// it was made beside. Empty when none failed.
  std::string memory_problem() const;

 private:
  /// Takes part of the memory_problem's words before an allocation.
  void making(const char* what, std::size_t columns, std::size_t rows,
              std::int64_t bytes, const char* other, std::int64_t beside);

  dem::Header header_;                   ///< as decoded
  std::size_t header_found_ = 0;         ///< header bytes the input had
  std::int64_t leading_text_size_ = -1;  ///< -1 until its end is found
  ElevationGrid elevations_;             ///< the DEM's columns, south first
  std::int64_t elevation_bytes_ = 0;     ///< what they took, when allocated
  bool mapped_ = false;                  ///< they are the input's own bytes
  const InputFile* input_ = nullptr;     ///< the file they are mapped from
  std::int16_t last_ = 0;                ///< the DEM's last sample
  std::optional<ScaleTable> table_;      ///< every elevation's sample
  RowStream rows_;                       ///< the ring the rows are turned into
  std::int64_t ring_bytes_ = 0;          ///< what it took
  SampleCounts counts_;                  ///< what the turn counted
  std::string memory_problem_;           ///< of the allocation under way
};

#endif  // TOPOCONV_CONVERSION_H
