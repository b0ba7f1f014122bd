// Reading a DEM past its leading text: the header, decoded once, and the
// samples into the grid of elevations, by threads that read pieces of a
// regular file at their places in it, or by mapping the file.
#ifndef TOPOCONV_DEM_INPUT_H
#define TOPOCONV_DEM_INPUT_H

#include <cstddef>
#include <cstdint>

#include "dem_format.h"
#include "files.h"
#include "grid.h"

/// The header from the next 133 bytes of in, a byte past the end of the
/// input read as 0xFF (in is then failed); found tells how many were there.
dem::Header read_header(InputFile& in, std::size_t& found);

/// What read_samples did.
struct SamplesRead {
  bool whole = false;   ///< every sample is in the grid; else in has failed
  bool mapped = false;  ///< the grid points into the file's own bytes
  std::int16_t last = 0;  ///< the last sample read, when whole
};

/// Reads columns x rows samples, column after column, from in, whose
/// stream is at the first of them, into grid, which holds columns arrays
/// of rows cells. A pipe is read front to back. A regular file is read by
/// threads threads, in pieces at their places in it; on a little-endian
/// system, on any thread count, the grid is pointed into the file's own
/// bytes instead where the system maps them and the file is unchanged
/// since it was opened. A grid that holds nothing is allocated first
/// where the samples are not mapped (std::bad_alloc where memory runs
/// out). An input that ends, or fails, first leaves in failed where it
/// stopped.
SamplesRead read_samples(InputFile& in, std::size_t columns, std::size_t rows,
                         unsigned threads, ElevationGrid& grid);

#endif  // TOPOCONV_DEM_INPUT_H
