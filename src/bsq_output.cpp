// Writing the output rows as a flat BSQ raster and its trailer.
#include <algorithm>
#include <functional>
#include <vector>

#include "elevxfer.h"

void elevxfer::Write_to_File(OutputFile& outfile1, std::int16_t r,
                             std::int16_t c, UnsignedGrid some_array,
                             const std::function<void(int)>& rows_written) {
  std::size_t row_cells = r > 0 ? static_cast<std::size_t>(r) : 0;
  std::size_t rows = c > 0 ? static_cast<std::size_t>(c) : 0;
  if (row_cells > 0 && rows > 0) {
    outfile1.reserve(static_cast<std::int64_t>(2 * row_cells * rows + 8));
    if (some_array == rotated_array && rotated_written_ &&
        kSamplesAreFileBytes) {
      // The run's grid already holds the file's bytes, row after row; a
      // hundredth of them go at a time, so that progress can be told.
      std::size_t step = std::max<std::size_t>(1, rows / 100);
      for (std::size_t i = 0; i < rows && !outfile1.failed(); i += step) {
        std::size_t n = std::min(step, rows - i);
        outfile1.write_rows(reinterpret_cast<const void* const*>(some_array + i),
                            2 * row_cells, n);
        if (rows_written) rows_written(static_cast<int>(i + n));
      }
    } else {
      // One row's bytes at a time go to the file's buffer. Once a write
      // has failed the rest would be dropped; the caller reports it.
      std::vector<unsigned char> row_bytes(2 * row_cells);
      for (std::size_t i = 0; i < rows && !outfile1.failed(); ++i) {
        encode_samples(some_array[i], row_cells, row_bytes.data());
        outfile1.write(row_bytes.data(), row_bytes.size());
        if (rows_written) rows_written(static_cast<int>(i + 1));
      }
    }
  }
  for (long n : bsq::kTrailerNumbers) outfile1.put_integer(n);
}
