// Builds the bytes of a DEM file in the format the converter reads, from a
// header and the samples column after column. Used by make_dem and by the
// tests' fixtures, so both follow the reader's own offsets.
#ifndef TOPOCONV_DEMFILE_H
#define TOPOCONV_DEMFILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "elevxfer.h"

struct DemHeader {
  std::uint8_t check_byte = dem::kCheckByte;
  std::int16_t columns = 0;
  std::int16_t rows = 0;
  std::int16_t max_elevation = 0;
  std::int16_t min_elevation = 0;
  std::uint8_t x_spacing = 0;
  std::uint8_t y_spacing = 0;
  std::uint32_t base_x = 0;  // 24 bits
  std::uint32_t base_y = 0;  // 24 bits
  std::uint8_t elevation_units = 0;
  std::uint8_t utm_zone = 0;
  std::uint8_t dem_used = 0;
  std::uint8_t spacing_units = 0;
  std::string datum = "WGS84";  // five bytes, padded with blanks
};

/// A leading text that the reader skips: the words, the end marker and
/// three more bytes. The words must hold no '*' after their first byte.
inline std::string dem_leading_text(const std::string& words) {
  return words + "*\r\n ";
}

inline void put16(std::vector<unsigned char>& bytes, std::size_t at,
                  std::uint16_t v) {
  bytes[at] = static_cast<unsigned char>(v & 0xFF);
  bytes[at + 1] = static_cast<unsigned char>(v >> 8);
}

inline void put24(std::vector<unsigned char>& bytes, std::size_t at,
                  std::uint32_t v) {
  bytes[at] = static_cast<unsigned char>(v & 0xFF);
  bytes[at + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
  bytes[at + 2] = static_cast<unsigned char>((v >> 16) & 0xFF);
}

/// The 133 header bytes.
inline std::vector<unsigned char> dem_header_bytes(const DemHeader& h) {
  using namespace dem;
  std::vector<unsigned char> b(kHeaderSize, 0);
  b[kCheckByteOffset] = h.check_byte;
  put16(b, kColumnsOffset, static_cast<std::uint16_t>(h.columns));
  put16(b, kRowsOffset, static_cast<std::uint16_t>(h.rows));
  put16(b, kMaxElevationOffset, static_cast<std::uint16_t>(h.max_elevation));
  put16(b, kMinElevationOffset, static_cast<std::uint16_t>(h.min_elevation));
  b[kXSpacingOffset] = h.x_spacing;
  b[kYSpacingOffset] = h.y_spacing;
  put24(b, kBaseXOffset, h.base_x);
  put24(b, kBaseYOffset, h.base_y);
  b[kElevationUnitsOffset] = h.elevation_units;
  b[kUtmZoneOffset] = h.utm_zone;
  b[kDemUsedOffset] = h.dem_used;
  b[kSpacingUnitsOffset] = h.spacing_units;
  for (int i = 0; i < kDatumSize; ++i)
    b[kDatumOffset + i] = static_cast<unsigned char>(
        i < static_cast<int>(h.datum.size()) ? h.datum[i] : ' ');
  return b;
}

/// A whole file: leading text, header, then the samples as given (column
/// after column, each column from its southern end).
inline std::vector<unsigned char> dem_file_bytes(
    const DemHeader& h, const std::vector<std::int16_t>& samples,
    const std::string& leading_text = dem_leading_text("DEM")) {
  std::vector<unsigned char> bytes(leading_text.begin(), leading_text.end());
  std::vector<unsigned char> header = dem_header_bytes(h);
  bytes.insert(bytes.end(), header.begin(), header.end());
  std::size_t at = bytes.size();
  bytes.resize(at + 2 * samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    put16(bytes, at + 2 * i, static_cast<std::uint16_t>(samples[i]));
  return bytes;
}

#endif  // TOPOCONV_DEMFILE_H
