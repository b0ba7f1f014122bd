// Writing the output rows as a flat BSQ raster and its trailer.
#include <vector>

#include "elevxfer.h"

void encode_samples(const std::uint16_t* samples, std::size_t count,
                    unsigned char* bytes) {
  for (std::size_t k = 0; k < count; ++k) {
    std::uint16_t v = samples[k];
    if (v == 0xFFFF) v = 0;
    bytes[2 * k] = static_cast<unsigned char>(v & 0x00FF);
    bytes[2 * k + 1] = static_cast<unsigned char>((v & 0xFF00) >> 8);
  }
}

void elevxfer::Write_to_File(OutputFile& outfile1, std::int16_t r,
                             std::int16_t c, UnsignedGrid some_array,
                             const std::function<void(int)>& rows_written) {
  // One row's bytes at a time go to the file's buffer; there is never more
  // of the file than that in memory.
  std::size_t row_cells = r > 0 ? static_cast<std::size_t>(r) : 0;
  std::vector<unsigned char> row_bytes(2 * row_cells);
  // Once a write has failed the rest would be dropped; the caller reports it.
  for (std::int16_t i = 0; i < c && row_cells > 0 && !outfile1.failed(); ++i) {
    encode_samples(some_array[i], row_cells, row_bytes.data());
    outfile1.write(row_bytes.data(), row_bytes.size());
    if (rows_written) rows_written(i + 1);
  }
  for (long n : bsq::kTrailerNumbers) outfile1.put_integer(n);
}
