// The two file formats: MicroDEM's native DEM, which the converter reads,
// and the flat BSQ raster it writes. Shared by the converter, the tools, the
// tests and the GDAL driver; it needs nothing but the standard library.
//
// DEM file layout (all integers wider than a byte are little-endian):
//
//   leading text   the first byte, whatever it is; then every byte up to and
//                  including the first '*' at or after the second byte; then
//                  three more bytes of any value.
//   header         133 bytes, offsets below counted from its first byte:
//                    0  1  check byte, 0x0D
//                    1  2  columns                  signed 16-bit
//                    3  2  rows                     signed 16-bit
//                    8  2  maximum elevation        signed 16-bit
//                   10  2  minimum elevation        signed 16-bit
//                   12  1  x spacing                unsigned byte
//                   13  1  y spacing                unsigned byte
//                   34  3  base x                   unsigned 24-bit
//                   38  3  base y                   unsigned 24-bit
//                   42  1  elevation units type     unsigned byte
//                   51  1  UTM zone                 unsigned byte
//                   54  1  DEM used                 unsigned byte
//                   93  1  spacing units            unsigned byte (0: metres)
//                   94  5  datum                    five bytes
//                  every other byte is skipped.
//   samples        columns x rows signed 16-bit values, column after column
//                  from the western one; within a column, row 0 first (the
//                  southern end).
//
// BSQ output layout: rows x columns unsigned 16-bit little-endian samples,
// row after row, northern row first, then the eight ASCII bytes "69797032".
#ifndef TOPOCONV_DEM_FORMAT_H
#define TOPOCONV_DEM_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dem {

constexpr int kHeaderSize = 133;
constexpr int kCheckByte = 0x0D;
constexpr int kLeadingTextEnd = '*';
constexpr int kBytesAfterLeadingTextEnd = 3;
/// Where a leading text must have ended for a file to be taken as a DEM
/// without asking: the GDAL driver's and the command line's limit.
constexpr int kLeadingTextLimit = 65536;

constexpr int kCheckByteOffset = 0;
constexpr int kColumnsOffset = 1;
constexpr int kRowsOffset = 3;
constexpr int kMaxElevationOffset = 8;
constexpr int kMinElevationOffset = 10;
constexpr int kXSpacingOffset = 12;
constexpr int kYSpacingOffset = 13;
constexpr int kBaseXOffset = 34;
constexpr int kBaseYOffset = 38;
constexpr int kElevationUnitsOffset = 42;
constexpr int kUtmZoneOffset = 51;
constexpr int kDemUsedOffset = 54;
constexpr int kSpacingUnitsOffset = 93;
constexpr int kDatumOffset = 94;
constexpr int kDatumSize = 5;

/// The spacing units byte of a DEM whose spacing and base are in metres.
constexpr int kSpacingUnitsMetres = 0;

/// Every field of the header, as stored.
struct Header {
  std::uint8_t check_byte = kCheckByte;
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
  std::string datum = "WGS84";  // five bytes; written padded with blanks
};

/// The header read from its 133 bytes.
inline Header decode_header(const unsigned char* b) {
  auto u16 = [b](int at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
  };
  auto u24 = [b](int at) {
    return static_cast<std::uint32_t>(b[at] | (b[at + 1] << 8) |
                                      (b[at + 2] << 16));
  };
  Header h;
  h.check_byte = b[kCheckByteOffset];
  h.columns = static_cast<std::int16_t>(u16(kColumnsOffset));
  h.rows = static_cast<std::int16_t>(u16(kRowsOffset));
  h.max_elevation = static_cast<std::int16_t>(u16(kMaxElevationOffset));
  h.min_elevation = static_cast<std::int16_t>(u16(kMinElevationOffset));
  h.x_spacing = b[kXSpacingOffset];
  h.y_spacing = b[kYSpacingOffset];
  h.base_x = u24(kBaseXOffset);
  h.base_y = u24(kBaseYOffset);
  h.elevation_units = b[kElevationUnitsOffset];
  h.utm_zone = b[kUtmZoneOffset];
  h.dem_used = b[kDemUsedOffset];
  h.spacing_units = b[kSpacingUnitsOffset];
  h.datum.assign(reinterpret_cast<const char*>(b + kDatumOffset), kDatumSize);
  return h;
}

/// The 133 header bytes of h; every byte the reader skips is 0.
inline std::vector<unsigned char> encode_header(const Header& h) {
  std::vector<unsigned char> b(kHeaderSize, 0);
  auto put16 = [&b](int at, std::int16_t v) {
    auto u = static_cast<std::uint16_t>(v);
    b[at] = static_cast<unsigned char>(u & 0xFF);
    b[at + 1] = static_cast<unsigned char>(u >> 8);
  };
  auto put24 = [&b](int at, std::uint32_t v) {
    b[at] = static_cast<unsigned char>(v & 0xFF);
    b[at + 1] = static_cast<unsigned char>((v >> 8) & 0xFF);
    b[at + 2] = static_cast<unsigned char>((v >> 16) & 0xFF);
  };
  b[kCheckByteOffset] = h.check_byte;
  put16(kColumnsOffset, h.columns);
  put16(kRowsOffset, h.rows);
  put16(kMaxElevationOffset, h.max_elevation);
  put16(kMinElevationOffset, h.min_elevation);
  b[kXSpacingOffset] = h.x_spacing;
  b[kYSpacingOffset] = h.y_spacing;
  put24(kBaseXOffset, h.base_x);
  put24(kBaseYOffset, h.base_y);
  b[kElevationUnitsOffset] = h.elevation_units;
  b[kUtmZoneOffset] = h.utm_zone;
  b[kDemUsedOffset] = h.dem_used;
  b[kSpacingUnitsOffset] = h.spacing_units;
  for (int i = 0; i < kDatumSize; ++i)
    b[kDatumOffset + i] = static_cast<unsigned char>(
        i < static_cast<int>(h.datum.size()) ? h.datum[i] : ' ');
  return b;
}

/// A stored sample from its two bytes, on any host.
inline std::int16_t decode_sample(const unsigned char* b) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[0] | (b[1] << 8)));
}

/// The bytes a file needs for its leading text, its header and every
/// sample, of which there are none when a count is not positive.
inline std::int64_t needed_file_size(std::size_t leading_text,
                                     const Header& h) {
  const std::int64_t samples =
      h.columns > 0 && h.rows > 0 ? std::int64_t{2} * h.columns * h.rows : 0;
  return static_cast<std::int64_t>(leading_text) + kHeaderSize + samples;
}

/// Where the leading text ends, found a byte at a time: three bytes after
/// the first '*' that is not its first byte.
class LeadingTextScan {
 public:
  /// Takes the text's next byte; true once the text has ended with it.
  bool take(unsigned char byte) {
    ++size_;
    if (left_ < 0) {
      if (size_ == 1 || byte != kLeadingTextEnd) return false;
      left_ = kBytesAfterLeadingTextEnd;
    } else {
      --left_;
    }
    return left_ == 0;
  }
  bool ended() const { return left_ == 0; }
  /// The bytes taken: the text's length once it has ended.
  std::size_t size() const { return size_; }

 private:
  int left_ = -1;  // bytes after the end mark still to come, once it is found
  std::size_t size_ = 0;
};

/// The length of the leading text at the start of bytes, or -1 when its end
/// is not within the n bytes given.
inline std::ptrdiff_t leading_text_size(const unsigned char* bytes,
                                        std::size_t n) {
  LeadingTextScan scan;
  for (std::size_t i = 0; i < n; ++i)
    if (scan.take(bytes[i])) return static_cast<std::ptrdiff_t>(scan.size());
  return -1;
}

/// Where the grid lies on the earth, when the header says so: the spacing
/// and the base are in metres, neither spacing is 0 and the UTM zone is 1
/// to 60. The base is
/// taken as the south-western corner of the south-western cell, so the
/// north-western corner of the grid is (base x, base y + rows x y spacing).
struct Georeference {
  bool known = false;
  int utm_zone = 0;      // the header holds no hemisphere
  double west = 0;       // x of the grid's western edge
  double north = 0;      // y of the grid's northern edge
  double cell_width = 0;   // metres, west to east
  double cell_height = 0;  // metres, south to north
  /// "WGS84", "NAD83" or "NAD27" when the datum field names one of them
  /// (blanks and zero bytes around it ignored); empty otherwise.
  std::string datum;
};

inline Georeference georeference(const Header& h) {
  Georeference g;
  // A spacing of 0 places every cell at one point: no placement at all.
  if (h.spacing_units != kSpacingUnitsMetres || h.utm_zone < 1 ||
      h.utm_zone > 60 || h.x_spacing == 0 || h.y_spacing == 0)
    return g;
  g.known = true;
  g.utm_zone = h.utm_zone;
  g.cell_width = h.x_spacing;
  g.cell_height = h.y_spacing;
  g.west = h.base_x;
  g.north = static_cast<double>(h.base_y) +
            static_cast<double>(h.rows) * static_cast<double>(h.y_spacing);
  std::string name;
  for (char c : h.datum)
    if (c != ' ' && c != '\0') name += c;
  if (name == "WGS84" || name == "NAD83" || name == "NAD27") g.datum = name;
  return g;
}

}  // namespace dem

namespace bsq {
// Elevations above this value are written as 0, whatever the scale.
constexpr int kCutOff = 32512;
// The trailer is the decimal text of these numbers, one after another.
constexpr long kTrailerNumbers[] = {69, 79, 70, 32};
}  // namespace bsq

#endif  // TOPOCONV_DEM_FORMAT_H
