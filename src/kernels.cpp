// The conversion's bulk steps: the scale table, the scaled turn of DEM
// columns into output rows, and the encoding of output rows. What each
// equals is stated with it in kernels.h.
#include "kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

// TOPOCONV_NO_SIMD builds the portable code on any machine, to test it.
#if defined(__SSE2__) && !defined(TOPOCONV_NO_SIMD)
#define TOPOCONV_SSE2 1
#include <emmintrin.h>
#endif

#include "scale_factor.h"

ScaleTable::ScaleTable(const ExactScale& scale, std::optional<std::uint16_t> void_value)
    : table_(65536), void_value_(void_value) {
  std::vector<std::uint16_t> magnitude(ExactScale::kLargestMagnitude + 1);
  scale.magnitudes(magnitude.data());
  // (m ^ flip) - flip is m, or -m modulo 65536 where flip is all ones: the
  // sign of the product, without a branch.
  const std::uint16_t up = scale.negative() ? 0xFFFF : 0;
  const std::uint16_t down = scale.negative() ? 0 : 0xFFFF;
  for (std::uint32_t v = 0; v <= bsq::kCutOff; ++v)
    table_[v] = static_cast<std::uint16_t>((magnitude[v] ^ up) - up);
  for (std::uint32_t u = 32768; u < 65536; ++u)  // v = u - 65536
    table_[u] = static_cast<std::uint16_t>((magnitude[65536 - u] ^ down) - down);
  negative_ = scale.negative();
  finish();
  // A product below 0 needs a magnitude of 1, one past 65535 a magnitude
  // of 65536; which side of 0 each is on follows the factor's sign.
  auto below = static_cast<std::int32_t>(scale.least_magnitude_reaching(1));
  auto above = static_cast<std::int32_t>(scale.least_magnitude_reaching(65536));
  // Products past 32767 need a magnitude of 32768, below -32768 one of
  // 32769; a negative product on the side of the factor's sign.
  auto negative = static_cast<std::int32_t>(scale.least_magnitude_reaching(1));
  auto past_positive =
      static_cast<std::int32_t>(scale.least_magnitude_reaching(32768));
  auto past_negative =
      static_cast<std::int32_t>(scale.least_magnitude_reaching(32769));
  if (scale.negative()) std::swap(below, above);
  lowest_kept_ = static_cast<std::int16_t>(1 - below);
  highest_kept_ = static_cast<std::int16_t>(std::min(above - 1, int{bsq::kCutOff}));
  auto clamp = [](std::int32_t v) {
    return static_cast<std::int16_t>(std::clamp(v, std::int32_t{-32768}, std::int32_t{32767}));
  };
  // Magnitudes of a from 1 on reach m from least(m) on; a product of the
  // other sign than the factor comes from negative elevations.
  if (scale.negative()) {
    lowest_negative_ = clamp(negative);
    highest_negative_ = bsq::kCutOff;
    lowest_signed_ = clamp(1 - past_positive);
    highest_signed_ = clamp(std::min(past_negative - 1, int{bsq::kCutOff}));
  } else {
    if (negative <= 32768) {
      lowest_negative_ = -32768;
      highest_negative_ = clamp(-negative);
    }
    lowest_signed_ = clamp(1 - past_negative);
    highest_signed_ = clamp(std::min(past_positive - 1, int{bsq::kCutOff}));
  }
}

SampleType sample_type(const ScaleTable& scale, const SampleCounts& counts) {
  if (counts.lowest > counts.highest ||
      (!scale.product_negative(counts.lowest) &&
       !scale.product_negative(counts.highest)))
    return SampleType::kUnsigned;
  return scale.product_fits_signed(counts.lowest) &&
                 scale.product_fits_signed(counts.highest)
             ? SampleType::kSigned
             : SampleType::kNeither;
}

std::optional<SampleType> sample_type(const ScaleTable& scale,
                                      const SampleCounts& counts, long n) {
  const SampleType type = sample_type(scale, counts);
  const bool fits_signed = counts.lowest > counts.highest ||
                           (scale.product_fits_signed(counts.lowest) &&
                            scale.product_fits_signed(counts.highest));
  if (n < 0) return fits_signed ? std::optional<SampleType>(SampleType::kSigned) : std::nullopt;
  if (n > 32767 && type == SampleType::kSigned) return std::nullopt;
  return type;
}

void ScaleTable::finish() {
  // Loops without branches or early exits, which the compiler does many
  // entries at a time: the table is built on every run.
  written_.resize(table_.size());
  if (void_value_) {
    written_ = table_;
    std::fill(written_.begin() + bsq::kCutOff + 1, written_.begin() + 32768, *void_value_);
  } else {
    for (std::size_t u = 0; u < table_.size(); ++u)
      written_[u] = table_[u] == 0xFFFF ? 0 : table_[u];
  }
  // A whole-number slope k gives v * k modulo 65536 below the cut-off, a
  // 16-bit multiplication that can be done for many cells at once. The
  // table itself tells whether that holds, whatever the slope.
  const std::uint16_t factor = table_[1];
  unsigned differ = 0;
  for (std::uint32_t u = 0; u <= bsq::kCutOff; ++u)
    differ |= table_[u] ^ static_cast<std::uint16_t>(u * factor);
  for (std::uint32_t u = 32768; u < 65536; ++u)
    differ |= table_[u] ^ static_cast<std::uint16_t>(u * factor);
  if (differ == 0) {
    whole_ = true;
    factor_ = factor;
    return;
  }
  find_fraction();
}

void ScaleTable::find_fraction() {
  // The magnitude of every sample, read back from the table's negative
  // elevations, which reach 32768: negating undoes a negation.
  const std::uint16_t flip = negative_ ? 0 : 0xFFFF;
  auto magnitude = [&](std::uint32_t a) -> std::uint16_t {
    if (a == 0) return 0;
    return static_cast<std::uint16_t>((table_[65536 - a] ^ flip) - flip);
  };
  // floor(a x |D|) modulo 65536 is a x W + floor(a x F) for the whole part
  // W of |D| and its fraction F, and floor(a x F) is below 32768. F lies at
  // or above the greatest floor(a x F) / a; M / 2^32 just above that gives
  // every a the same floor, since neighbouring fractions of denominators up
  // to 32768 lie more than 2^-30 apart. The table is checked all the same.
  const std::uint16_t whole_part = magnitude(1);
  std::uint64_t best_floor = 0, best_a = 1;
  for (std::uint32_t a = 2; a <= ExactScale::kLargestMagnitude; ++a) {
    std::uint64_t f = static_cast<std::uint16_t>(magnitude(a) - a * whole_part);
    if (f >= a) return;  // not a whole part and a fraction below 1
    if (f * best_a > best_floor * a) {
      best_floor = f;
      best_a = a;
    }
  }
  const std::uint64_t multiplier = ((best_floor << 32) + best_a - 1) / best_a;
  auto formula = [&](std::uint32_t a) {
    return static_cast<std::uint16_t>(a * whole_part + ((a * multiplier) >> 32));
  };
  unsigned differ = 0;
  for (std::uint32_t a = 1; a <= ExactScale::kLargestMagnitude; ++a)
    differ |= magnitude(a) ^ formula(a);
  const std::uint16_t up = negative_ ? 0xFFFF : 0;
  for (std::uint32_t v = 0; v <= bsq::kCutOff; ++v)
    differ |= table_[v] ^ static_cast<std::uint16_t>((formula(v) ^ up) - up);
  if (differ != 0) return;
  fraction_ = true;
  whole_part_ = whole_part;
  multiplier_ = static_cast<std::uint32_t>(multiplier);
}

namespace {

// A cell read as bytes: the columns of a file mapped where its samples
// start at an odd offset lie at odd addresses.
inline std::int16_t cell(const std::int16_t* p) {
  std::int16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// What SampleCounts says of one elevation v.
inline void count_cell(const ScaleTable& scale, std::int16_t v,
                       SampleCounts& counts) {
  counts.wrapped += scale.wraps(v);
  counts.cut_off += v > bsq::kCutOff;
  if (scale.has_void_value())
    counts.like_void += v <= bsq::kCutOff && scale[v] == scale.void_value();
  else
    counts.all_ones += scale[v] == 0xFFFF;
  std::int16_t sampled = v > bsq::kCutOff ? 0 : v;
  counts.lowest = std::min(counts.lowest, sampled);
  counts.highest = std::max(counts.highest, sampled);
}

// Square tiles of output rows and DEM columns, small enough that the cache
// lines they read and write stay in the first-level cache.
constexpr int kTile = 64;

#ifdef TOPOCONV_SSE2
constexpr int kBlock = 8;

// Counts, lane by lane, the elevations whose samples wrapped or were cut
// off. A 16-bit lane takes at most one per block column of a tile, so the
// lanes are added up after each tile, long before they could overflow.
// Void says whether the voids are written as a value of their own.
template <bool Void>
struct Tally {
  // v lies outside the kept range [lo, hi] when (v - lo) modulo 65536 is
  // above hi - lo: one signed comparison once 0x8000 is added to both.
  __m128i bias, limit, cut_off, all_ones = _mm_set1_epi16(-1);
  __m128i outside = _mm_setzero_si128(), over = _mm_setzero_si128();
  __m128i ones = _mm_setzero_si128();
  __m128i least = _mm_set1_epi16(32767), greatest = _mm_set1_epi16(-32768);
  __m128i void_value;
  explicit Tally(const ScaleTable& s)
      : bias(_mm_set1_epi16(static_cast<short>(0x8000 - s.lowest_kept()))),
        limit(_mm_set1_epi16(static_cast<short>(s.highest_kept() - s.lowest_kept() - 0x8000))),
        cut_off(_mm_set1_epi16(bsq::kCutOff)),
        void_value(_mm_set1_epi16(static_cast<short>(s.void_value()))) {}
  // over_cut_off is v > cut_off, which the scaling needs too. Outside the
  // kept range but not above the cut-off wraps; since the range ends at or
  // below the cut-off, that is outside less over, taken at the flush.
  void add(__m128i v, __m128i over_cut_off) {
    __m128i from_lowest = _mm_add_epi16(v, bias);
    outside = _mm_sub_epi16(outside, _mm_cmpgt_epi16(from_lowest, limit));
    over = _mm_sub_epi16(over, over_cut_off);
    __m128i sampled = _mm_andnot_si128(over_cut_off, v);
    least = _mm_min_epi16(least, sampled);
    greatest = _mm_max_epi16(greatest, sampled);
  }
  // x is a sample as scaled, 0 for a void (over_cut_off); returns it as
  // written. ones counts the samples of 0xFFFF, or, with a void value,
  // the products equal to it.
  __m128i written(__m128i x, __m128i over_cut_off) {
    if (Void) {
      __m128i like = _mm_andnot_si128(over_cut_off, _mm_cmpeq_epi16(x, void_value));
      ones = _mm_sub_epi16(ones, like);
      return _mm_or_si128(x, _mm_and_si128(over_cut_off, void_value));
    }
    __m128i is_ones = _mm_cmpeq_epi16(x, all_ones);
    ones = _mm_sub_epi16(ones, is_ones);
    return _mm_andnot_si128(is_ones, x);
  }
  static std::uint64_t sum(__m128i lanes) {
    __m128i pairs = _mm_madd_epi16(lanes, _mm_set1_epi16(1));
    alignas(16) std::int32_t four[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(four), pairs);
    return static_cast<std::uint64_t>(four[0]) + four[1] + four[2] + four[3];
  }
  void flush(SampleCounts& counts) {
    const std::uint64_t cut = sum(over);
    counts.wrapped += sum(outside) - cut;
    counts.cut_off += cut;
    (Void ? counts.like_void : counts.all_ones) += sum(ones);
    outside = over = ones = _mm_setzero_si128();
  }
  void finish(SampleCounts& counts) const {
    alignas(16) std::int16_t low[8], high[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(low), least);
    _mm_store_si128(reinterpret_cast<__m128i*>(high), greatest);
    for (int l = 0; l < 8; ++l) {
      counts.lowest = std::min(counts.lowest, low[l]);
      counts.highest = std::max(counts.highest, high[l]);
    }
  }
};

// Eight samples of one column, scaled but before the 0xFFFF rule, from its
// eight elevations v, over_cut_off where v is above the cut-off. First a
// whole factor:
struct ByFactor {
  __m128i factor;
  explicit ByFactor(const ScaleTable& s)
      : factor(_mm_set1_epi16(static_cast<short>(s.factor()))) {}
  __m128i operator()(__m128i v, __m128i over_cut_off) const {
    return _mm_andnot_si128(over_cut_off, _mm_mullo_epi16(v, factor));
  }
};

// A factor of 1, the usual one: the sample is the elevation.
struct ByOne {
  explicit ByOne(const ScaleTable&) {}
  __m128i operator()(__m128i v, __m128i over_cut_off) const {
    return _mm_andnot_si128(over_cut_off, v);
  }
};

// Any other factor: the magnitude a x W + floor(a x M / 2^32), where
// floor(a x M / 2^32) is the high half of a x M_high plus the carry out of
// its low half and the high half of a x M_low.
struct ByFraction {
  __m128i whole, high, low, up;
  explicit ByFraction(const ScaleTable& s)
      : whole(_mm_set1_epi16(static_cast<short>(s.whole_part()))),
        high(_mm_set1_epi16(static_cast<short>(s.multiplier() >> 16))),
        low(_mm_set1_epi16(static_cast<short>(s.multiplier() & 0xFFFF))),
        up(_mm_set1_epi16(s.negative() ? -1 : 0)) {}
  __m128i operator()(__m128i v, __m128i over_cut_off) const {
    const __m128i sign = _mm_srai_epi16(v, 15);
    const __m128i a = _mm_sub_epi16(_mm_xor_si128(v, sign), sign);  // 32768 too
    const __m128i lo = _mm_mullo_epi16(a, high);
    const __m128i sum = _mm_add_epi16(lo, _mm_mulhi_epu16(a, low));
    // -1 where lo + hi(a x M_low) stayed below 65536.
    const __m128i no_carry =
        _mm_cmpeq_epi16(_mm_subs_epu16(lo, sum), _mm_setzero_si128());
    __m128i fraction = _mm_add_epi16(_mm_mulhi_epu16(a, high), no_carry);
    fraction = _mm_sub_epi16(fraction, _mm_set1_epi16(-1));
    const __m128i magnitude = _mm_add_epi16(_mm_mullo_epi16(a, whole), fraction);
    const __m128i flip = _mm_xor_si128(sign, up);
    return _mm_andnot_si128(
        over_cut_off, _mm_sub_epi16(_mm_xor_si128(magnitude, flip), flip));
  }
};

// Output rows i to i + 7, columns j to j + 7: an 8 x 8 transpose of the
// eight columns' samples at rows rows - 8 - i to rows - 1 - i.
template <typename Scale, typename Counter>
inline void reorient_block(const Scale& scale, Counter& tally,
                           const std::int16_t* const* raw,
                           std::uint16_t* const* rotated, int i, int j,
                           int rows, int base) {
  int first = rows - kBlock - i;
  auto load = [&](int k) {
    const std::int16_t* p = raw[j + k] + first;
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i over = _mm_cmpgt_epi16(v, tally.cut_off);
    tally.add(v, over);
    return tally.written(scale(v, over), over);
  };
  __m128i c0 = load(0), c1 = load(1), c2 = load(2), c3 = load(3);
  __m128i c4 = load(4), c5 = load(5), c6 = load(6), c7 = load(7);
  __m128i a0 = _mm_unpacklo_epi16(c0, c1), a1 = _mm_unpackhi_epi16(c0, c1);
  __m128i a2 = _mm_unpacklo_epi16(c2, c3), a3 = _mm_unpackhi_epi16(c2, c3);
  __m128i a4 = _mm_unpacklo_epi16(c4, c5), a5 = _mm_unpackhi_epi16(c4, c5);
  __m128i a6 = _mm_unpacklo_epi16(c6, c7), a7 = _mm_unpackhi_epi16(c6, c7);
  __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  // Lane l of every column is source row first + l, which is output row
  // i + 7 - l.
  auto store = [&](int l, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rotated[i + 7 - l - base] + j),
                     v);
  };
  store(0, _mm_unpacklo_epi64(b0, b4));
  store(1, _mm_unpackhi_epi64(b0, b4));
  store(2, _mm_unpacklo_epi64(b1, b5));
  store(3, _mm_unpackhi_epi64(b1, b5));
  store(4, _mm_unpacklo_epi64(b2, b6));
  store(5, _mm_unpackhi_epi64(b2, b6));
  store(6, _mm_unpacklo_epi64(b3, b7));
  store(7, _mm_unpackhi_epi64(b3, b7));
}
#else
constexpr int kBlock = 1;

template <bool Void>
struct Tally {
  const ScaleTable& s;
  SampleCounts counts;
  explicit Tally(const ScaleTable& t) : s(t) {}
  void flush(SampleCounts& total) {
    total += counts;
    counts = {};
  }
  void finish(SampleCounts&) const {}
};
struct ByFactor {
  const ScaleTable& s;
  explicit ByFactor(const ScaleTable& t) : s(t) {}
};
using ByOne = ByFactor;
using ByFraction = ByFactor;

template <typename Scale, typename Counter>
inline void reorient_block(const Scale& scale, Counter& tally,
                           const std::int16_t* const* raw,
                           std::uint16_t* const* rotated, int i, int j,
                           int rows, int base) {
  const std::int16_t v = cell(raw[j] + (rows - 1 - i));
  count_cell(scale.s, v, tally.counts);
  rotated[i - base][j] = scale.s.written(v);
}
#endif

// How many DEM columns ahead of the turn their cells are asked for. A band
// reads a cache line or two from every column, each on a page of its own,
// which no hardware prefetcher foresees; asked for ahead, they arrive while
// the blocks before are turned. But columns a multiple of 4 KiB apart, or
// nearly, put the lines of a band in one or two sets of the first-level
// cache, which hold a dozen lines: a line asked for far ahead would be
// pushed out again before it is used. So each is asked for twice: into the
// second-level cache kAhead columns ahead, and into the first kNear (one
// block column of eight) ahead: quicker, on grids small and large, than
// asking once from nearer by.
constexpr int kAhead = 64;
constexpr int kNear = 8;

// Asks for rows i0 to i1 of the block of columns from c on: into the
// first-level cache at Locality 3, into the second-level one at 2. Always
// inlined: left a call of its own, GCC at -O2 takes it for one without
// effects and drops it, prefetches and all.
template <int Locality>
[[gnu::always_inline]] inline void ask_for(const std::int16_t* const* raw, int c, int block_columns,
                    int rows, int i0, int i1) {
#if defined(__GNUC__)
  // The first and the last cell: the rows may span two lines.
  for (int k = c; k < std::min(c + kBlock, block_columns); ++k) {
    __builtin_prefetch(raw[k] + (rows - i1), 0, Locality);
    __builtin_prefetch(raw[k] + (rows - i0) - 1, 0, Locality);
  }
#else
  (void)raw, (void)c, (void)block_columns, (void)rows, (void)i0, (void)i1;
#endif
}

template <typename Scale, typename Counter>
void reorient_blocks(const Scale& scale, Counter& tally,
                     const std::int16_t* const* raw,
                     std::uint16_t* const* rotated, int block_columns,
                     int first_row, int block_rows_end, int rows,
                     SampleCounts& counts) {
  for (int i0 = first_row; i0 < block_rows_end; i0 += kTile) {
    int i1 = std::min(block_rows_end, i0 + kTile);
    for (int j0 = 0; j0 < block_columns; j0 += kTile) {
      int j1 = std::min(block_columns, j0 + kTile);
      for (int j = j0; j < j1; j += kBlock) {
        ask_for<2>(raw, j + kAhead, block_columns, rows, i0, i1);
        ask_for<3>(raw, j + kNear, block_columns, rows, i0, i1);
        for (int i = i0; i < i1; i += kBlock)
          reorient_block(scale, tally, raw, rotated, i, j, rows, first_row);
      }
      tally.flush(counts);
    }
  }
}

// The cell-by-cell turn, for the edges that no whole block covers.
void reorient_cells(const std::int16_t* const* raw,
                    std::uint16_t* const* rotated, int base, int i0, int i1,
                    int j0, int j1, int rows, const ScaleTable& scale,
                    SampleCounts& counts) {
  for (int i = i0; i < i1; ++i)
    for (int j = j0; j < j1; ++j) {
      std::int16_t v = cell(raw[j] + (rows - 1 - i));
      count_cell(scale, v, counts);
      rotated[i - base][j] = scale.written(v);
    }
}

// The whole blocks, by the scaling the factor allows.
template <typename Counter>
void reorient_by_blocks(const std::int16_t* const* raw, std::uint16_t* const* rotated,
                        int block_columns, int first_row, int block_end, int rows,
                        const ScaleTable& scale, SampleCounts& counts) {
  Counter tally(scale);
  if (scale.whole() && scale.factor() == 1)
    reorient_blocks(ByOne(scale), tally, raw, rotated, block_columns,
                    first_row, block_end, rows, counts);
  else if (scale.whole())
    reorient_blocks(ByFactor(scale), tally, raw, rotated, block_columns,
                    first_row, block_end, rows, counts);
  else
    reorient_blocks(ByFraction(scale), tally, raw, rotated, block_columns,
                    first_row, block_end, rows, counts);
  tally.finish(counts);
}

}  // namespace

SampleCounts reorient(const std::int16_t* const* raw,
                      std::uint16_t* const* rotated, int columns, int rows,
                      const ScaleTable& scale, int first_row, int row_count) {
  SampleCounts counts;
  if (row_count < 0) row_count = rows - first_row;
  if (columns <= 0 || rows <= 0 || row_count <= 0) return counts;
  int end = first_row + row_count;
  int block_end = first_row + (row_count - row_count % kBlock);
  int block_columns = columns - columns % kBlock;
  if (!scale.whole() && !scale.fraction()) {
    // Every factor tried has one or the other; this stays right regardless.
    reorient_cells(raw, rotated, first_row, first_row, end, 0, columns, rows,
                   scale, counts);
    return counts;
  }
  if (scale.has_void_value())
    reorient_by_blocks<Tally<true>>(raw, rotated, block_columns, first_row,
                                    block_end, rows, scale, counts);
  else
    reorient_by_blocks<Tally<false>>(raw, rotated, block_columns, first_row,
                                     block_end, rows, scale, counts);
  reorient_cells(raw, rotated, first_row, first_row, block_end, block_columns,
                 columns, rows, scale, counts);
  reorient_cells(raw, rotated, first_row, block_end, end, 0, columns, rows,
                 scale, counts);
  return counts;
}

void decode_samples_in_place(std::int16_t* cells, std::size_t count) {
  if (kSamplesAreFileBytes) return;
  auto* bytes = reinterpret_cast<unsigned char*>(cells);
  for (std::size_t k = 0; k < count; ++k)
    cells[k] = dem::decode_sample(bytes + 2 * k);
}

void encode_samples(const std::uint16_t* samples, std::size_t count,
                    unsigned char* bytes) {
  for (std::size_t k = 0; k < count; ++k) {
    std::uint16_t v = samples[k];
    bytes[2 * k] = static_cast<unsigned char>(v & 0x00FF);
    bytes[2 * k + 1] = static_cast<unsigned char>((v & 0xFF00) >> 8);
  }
}

