// Writing the output rows as a flat BSQ raster and its trailer.
#include <vector>

#include "elevxfer.h"

void elevxfer::Write_to_File(OutputFile& outfile1, std::int16_t r,
                             std::int16_t c, UnsignedGrid some_array) {
  std::size_t row_cells = r > 0 ? static_cast<std::size_t>(r) : 0;
  std::size_t rows = c > 0 ? static_cast<std::size_t>(c) : 0;
  if (row_cells > 0 && rows > 0) {
    outfile1.reserve(static_cast<std::int64_t>(2 * row_cells * rows + 8));
    if (some_array == rotated_array && rotated_written_ &&
        kSamplesAreFileBytes) {
      // The run's grid already holds the file's bytes, row after row.
      outfile1.write_rows(reinterpret_cast<const void* const*>(some_array),
                          2 * row_cells, rows);
    } else {
      // One row's bytes at a time go to the file's buffer. Once a write
      // has failed the rest would be dropped; the caller reports it.
      std::vector<unsigned char> row_bytes(2 * row_cells);
      for (std::size_t i = 0; i < rows && !outfile1.failed(); ++i) {
        encode_samples(some_array[i], row_cells, row_bytes.data());
        outfile1.write(row_bytes.data(), row_bytes.size());
      }
    }
  }
  for (long n : bsq::kTrailerNumbers) outfile1.put_integer(n);
}
