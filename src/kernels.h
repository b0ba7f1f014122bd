// The conversion's bulk steps. Each equals its cell-by-cell definition
// (stated with it) but works a block at a time; kernels.cpp holds them, and
// tests check each against its definition.
#ifndef TOPOCONV_KERNELS_H
#define TOPOCONV_KERNELS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "dem_format.h"
#include "files.h"

class ExactScale;

/// Turns count samples that were read into cells as the file's bytes (two
/// each, low byte first) into their values, in place.
void decode_samples_in_place(std::int16_t* cells, std::size_t count);

/// The sample of every elevation, scaled once: a sample depends only on the
/// elevation and the factor.
class ScaleTable {
 public:
  /// scale.sample(v). With a void value, the elevations above the cut-off
  /// (the format's voids) are written as it, unscaled, and 0xFFFF stays.
  explicit ScaleTable(const ExactScale& scale,
                      std::optional<std::uint16_t> void_value = std::nullopt);
  std::uint16_t operator[](std::int16_t v) const {
    return table_[static_cast<std::uint16_t>(v)];
  }
  /// The sample as the file holds it: 0xFFFF is written as 0, or, with a
  /// void value, a void is written as that.
  std::uint16_t written(std::int16_t v) const {
    return written_[static_cast<std::uint16_t>(v)];
  }
  bool has_void_value() const { return void_value_.has_value(); }
  std::uint16_t void_value() const { return void_value_.value_or(0); }
  /// True when every sample is 0 above the cut-off and v * factor()
  /// modulo 65536 at or below it.
  bool whole() const { return whole_; }
  std::uint16_t factor() const { return factor_; }
  /// True, when not whole(), if every sample at or below the cut-off has
  /// the magnitude (a x whole_part() + floor(a x multiplier() / 2^32))
  /// modulo 65536 for a = |v|, negated when v or the factor, not both, is
  /// below 0: many cells at once by 16-bit multiplications.
  bool fraction() const { return fraction_; }
  std::uint16_t whole_part() const { return whole_part_; }
  std::uint32_t multiplier() const { return multiplier_; }
  /// Whether the factor is below 0.
  bool negative() const { return negative_; }
  /// The elevations at or below the cut-off whose trunc(v x factor) lies
  /// within 0 to 65535 are those from lowest_kept() to highest_kept(): the
  /// product grows or falls with v, and the range always holds 0.
  std::int16_t lowest_kept() const { return lowest_kept_; }
  std::int16_t highest_kept() const { return highest_kept_; }
  /// Whether the sample of v is its product modulo 65536, not the product.
  bool wraps(std::int16_t v) const {
    return v <= bsq::kCutOff && (v < lowest_kept_ || v > highest_kept_);
  }
  /// Whether trunc(v x factor) is below 0, for v at or below the cut-off.
  bool product_negative(std::int16_t v) const {
    return v >= lowest_negative_ && v <= highest_negative_;
  }
  /// Whether trunc(v x factor) lies within -32768 to 32767, for v at or
  /// below the cut-off.
  bool product_fits_signed(std::int16_t v) const {
    return v >= lowest_signed_ && v <= highest_signed_;
  }

 private:
  void finish();  // the written samples and the whole factor
  void find_fraction();

  std::vector<std::uint16_t> table_;
  std::vector<std::uint16_t> written_;
  std::optional<std::uint16_t> void_value_;
  bool negative_ = false;
  bool whole_ = false;
  std::uint16_t factor_ = 0;
  bool fraction_ = false;
  std::uint16_t whole_part_ = 0;
  std::uint32_t multiplier_ = 0;
  std::int16_t lowest_kept_ = 0;
  std::int16_t highest_kept_ = 0;
  // Ranges of elevations as above, each empty when its first is above its
  // second: the product below 0, and within 16 signed bits.
  std::int16_t lowest_negative_ = 1, highest_negative_ = 0;
  std::int16_t lowest_signed_ = 0, highest_signed_ = 0;
};

/// The samples of a conversion that are not the elevation times the factor,
/// and the elevations whose products bound every sample's.
struct SampleCounts {
  std::uint64_t wrapped = 0;   ///< the product outside 0 to 65535
  std::uint64_t cut_off = 0;   ///< elevations above the cut-off, written as
                               ///< 0 or the void value
  std::uint64_t all_ones = 0;  ///< samples of 0xFFFF, written as 0
  std::uint64_t like_void = 0;  ///< products equal to the void value, which
                                ///< read as voids
  /// The least and the greatest elevation at or below the cut-off, an
  /// elevation above it taken as 0 (its sample); lowest > highest when
  /// no sample was counted. The product grows or falls with the
  /// elevation, so these two bound every product.
  std::int16_t lowest = 32767, highest = -32768;
  SampleCounts& operator+=(const SampleCounts& o) {
    wrapped += o.wrapped;
    cut_off += o.cut_off;
    all_ones += o.all_ones;
    like_void += o.like_void;
    if (o.lowest < lowest) lowest = o.lowest;
    if (o.highest > highest) highest = o.highest;
    return *this;
  }
};

/// Which 16-bit type reads every sample back as the elevation times the
/// factor (but for the cut-off and the 0xFFFF rule): unsigned when no
/// product is below 0, signed when all lie within -32768 to 32767 and some
/// are below 0, neither otherwise.
enum class SampleType { kUnsigned, kSigned, kNeither };
SampleType sample_type(const ScaleTable& scale, const SampleCounts& counts);
/// The same beside the no-data value n, which must be a value of the type:
/// signed where n is below 0 and every product fits in 16 signed bits,
/// unsigned where n is above 32767 and no product is below 0; nothing
/// where n is no value of the type that reads the products back.
std::optional<SampleType> sample_type(const ScaleTable& scale,
                                      const SampleCounts& counts, long n);

/// rotated[i - first_row][j] = scale.written(raw[j][rows - 1 - i]) for
/// output rows i from first_row on (row_count of them, all the rest when
/// negative) and j below columns: DEM columns (south first, rows long)
/// become output rows (north first), scaled, as the file holds them.
/// Counts the samples that wrapped or were cut off.
SampleCounts reorient(const std::int16_t* const* raw,
                      std::uint16_t* const* rotated, int columns, int rows,
                      const ScaleTable& scale, int first_row = 0,
                      int row_count = -1);

/// The output bytes of count samples as written: each low byte first.
void encode_samples(const std::uint16_t* samples, std::size_t count,
                    unsigned char* bytes);

/// Whether samples in memory already are the output's bytes (a
/// little-endian machine).
constexpr bool kSamplesAreFileBytes =
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    true;
#else
    false;
#endif

#endif  // TOPOCONV_KERNELS_H
