// Writing the output rows as a flat BSQ raster and its trailer.
#include "elevxfer.h"

void elevxfer::Write_to_File(OutputFile& outfile1, std::int16_t r,
                             std::int16_t c, UnsignedGrid some_array) {
  // Once a write has failed the rest would be dropped; the caller reports it.
  for (std::int16_t i = 0; i < c && !outfile1.failed(); ++i) {
    const std::uint16_t* row = some_array[i];
    for (std::int16_t j = 0; j < r; ++j) {
      std::uint16_t v = row[j];
      if (v == 0xFFFF) v = 0;
      outfile1.put(static_cast<unsigned char>(v & 0x00FF));
      outfile1.put(static_cast<unsigned char>((v & 0xFF00) >> 8));
    }
  }
  for (long n : bsq::kTrailerNumbers) outfile1.put_integer(n);
}
