// What the converter must make of any bytes offered as a DEM, worked out
// from the file format alone: where the leading text ends, the header with
// every byte past the end of the file read as 0xFF, and the length that a
// complete file has.
#ifndef TOPOCONV_DEM_READING_H
#define TOPOCONV_DEM_READING_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "elevxfer.h"

struct DemReading {
  bool text_ends = false;           ///< the leading text's end is in the file
  std::size_t text_size = 0;        ///< bytes of the leading text
  std::vector<unsigned char> header;  ///< 133 bytes, 0xFF past the end
  std::int16_t columns = 0;
  std::int16_t rows = 0;
  std::int64_t needed = 0;          ///< bytes of a complete file

  /// The sample of column c, row r of a complete file.
  std::int16_t sample(const unsigned char* file, int c, int r) const {
    std::size_t at = text_size + dem::kHeaderSize +
                     2 * (static_cast<std::size_t>(c) * rows + r);
    return static_cast<std::int16_t>(file[at] | (file[at + 1] << 8));
  }
};

inline DemReading read_as_dem(const unsigned char* file, std::size_t size) {
  DemReading d;
  std::size_t star = 1;
  while (star < size && file[star] != '*') ++star;
  d.text_size = star + 1 + dem::kBytesAfterLeadingTextEnd;
  d.text_ends = star < size && d.text_size <= size;
  for (std::size_t i = 0; i < dem::kHeaderSize; ++i) {
    std::size_t at = d.text_size + i;
    d.header.push_back(d.text_ends && at < size ? file[at] : 0xFF);
  }
  auto get16 = [&](int at) {
    return static_cast<std::int16_t>(d.header[at] | (d.header[at + 1] << 8));
  };
  d.columns = get16(dem::kColumnsOffset);
  d.rows = get16(dem::kRowsOffset);
  std::int64_t samples = d.columns > 0 && d.rows > 0
                             ? std::int64_t{2} * d.columns * d.rows
                             : 0;
  d.needed = static_cast<std::int64_t>(d.text_size) + dem::kHeaderSize + samples;
  return d;
}

inline DemReading read_as_dem(const std::vector<unsigned char>& file) {
  return read_as_dem(file.data(), file.size());
}

#endif  // TOPOCONV_DEM_READING_H
