// The three elevation grids, the scale factor and the colour map, and the
// turn of the DEM's columns into scaled output rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

// TOPOCONV_NO_SIMD builds the portable code on any machine, to test it.
#if defined(__SSE2__) && !defined(TOPOCONV_NO_SIMD)
#define TOPOCONV_SSE2 1
#include <emmintrin.h>
#endif
#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(MADV_HUGEPAGE) && defined(M_TOP_PAD)
#define TOPOCONV_HEAP_ADVICE 1
#endif
#endif

#include "elevxfer.h"

namespace {

// Counts below zero size empty arrays, never wrapped ones.
std::size_t cells(std::int16_t count) {
  return count > 0 ? static_cast<std::size_t>(count) : 0;
}

template <typename Cell>
Cell** new_outer(std::int16_t count) {
  // Null entries until filled, so a grid cut short by a failed allocation
  // can still be released whole.
  return new Cell*[cells(count) + 1]();
}

// A large grid is thousands of small arrays carved from the heap, and
// faulting its memory in page by page costs more than filling it. Where
// the heap grows by brk, the heap is made to grow in large steps, and each
// new stretch is given the huge-page advice before anything touches it.
class HugeHeapGrowth {
 public:
  explicit HugeHeapGrowth(std::size_t bytes) {
#ifdef TOPOCONV_HEAP_ADVICE
    if (bytes < kMinimum) return;
    active_ = true;
    mallopt(M_TOP_PAD, static_cast<int>(std::min(bytes, kStep)));
    brk_ = reinterpret_cast<std::uintptr_t>(sbrk(0));
#else
    (void)bytes;
#endif
  }
  ~HugeHeapGrowth() {
#ifdef TOPOCONV_HEAP_ADVICE
    if (active_) mallopt(M_TOP_PAD, kDefaultTopPad);
#endif
  }
  HugeHeapGrowth(const HugeHeapGrowth&) = delete;
  HugeHeapGrowth& operator=(const HugeHeapGrowth&) = delete;

  /// To be called after each allocation.
  void advise() {
#ifdef TOPOCONV_HEAP_ADVICE
    if (!active_) return;
    auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
    if (end == brk_) return;
    std::uintptr_t start = (brk_ + kHugePage - 1) & ~(kHugePage - 1);
    if (end > start)
      madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    brk_ = end;
#endif
  }

 private:
#ifdef TOPOCONV_HEAP_ADVICE
  static constexpr std::size_t kMinimum = std::size_t{8} << 20;
  static constexpr std::size_t kStep = std::size_t{64} << 20;
  static constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  static constexpr int kDefaultTopPad = 128 * 1024;
  bool active_ = false;
  std::uintptr_t brk_ = 0;
#endif
};

template <typename Cell>
void fill(Cell** outer, std::int16_t last, std::int16_t inner) {
  HugeHeapGrowth growth((cells(last) + 1) * cells(inner) * sizeof(Cell));
  for (std::size_t i = 0; i <= cells(last); ++i) {
    outer[i] = new Cell[cells(inner)];
    growth.advise();
  }
}

template <typename Cell>
void release(Cell** outer, std::int16_t last) {
  for (std::size_t i = 0; i <= cells(last); ++i) delete[] outer[i];
  delete[] outer;
}

// What new_outer and fill allocate for a grid.
std::int64_t grid_size(std::int16_t last, std::int16_t inner, std::size_t cell) {
  auto arrays = static_cast<std::int64_t>(cells(last)) + 1;
  return arrays * static_cast<std::int64_t>(sizeof(void*)) +
         arrays * static_cast<std::int64_t>(cells(inner) * cell);
}

}  // namespace

// The setup methods are called with the column count first: their parameter
// "number_rows" holds the columns and "number_columns" the rows.
void elevxfer::setup_array1(std::int16_t number_rows,
                            std::int16_t number_columns) {
  grid_in_making_ = "elevations";
  grid_bytes_ = grid_size(number_rows, number_columns, sizeof(std::int16_t));
  held_bytes_ = 0;
  raw_array = new_outer<std::int16_t>(number_rows);
  allocate(raw_array, number_rows, number_columns);
  grid_in_making_ = nullptr;
}

void elevxfer::setup_array2(std::int16_t number_rows,
                            std::int16_t number_columns) {
  processed_array = new_outer<std::uint16_t>(number_rows);
  allocate2(processed_array, number_rows, number_columns);
}

void elevxfer::setup_array3(std::int16_t number_rows,
                            std::int16_t number_columns) {
  grid_in_making_ = "scaled samples";
  grid_bytes_ = grid_size(number_columns, number_rows, sizeof(std::uint16_t));
  held_bytes_ = raw_array ? grid_size(number_rows, number_columns,
                                      sizeof(std::int16_t))
                          : 0;
  rotated_array = new_outer<std::uint16_t>(number_columns);
  allocate3(rotated_array, number_rows, number_columns);
  grid_in_making_ = nullptr;
}

void elevxfer::allocate(SignedGrid tempArray, std::int16_t rows,
                        std::int16_t columns) {
  fill(tempArray, rows, columns);
}

void elevxfer::allocate2(UnsignedGrid tempArray, std::int16_t rows,
                         std::int16_t columns) {
  fill(tempArray, rows, columns);
}

void elevxfer::allocate3(UnsignedGrid tempArray, std::int16_t rows,
                         std::int16_t columns) {
  fill(tempArray, columns, rows);
}

void elevxfer::de_allocate(SignedGrid tempArray, std::int16_t rows) {
  release(tempArray, rows);
}

void elevxfer::de_allocate2(UnsignedGrid tempArray, std::int16_t rows) {
  release(tempArray, rows);
}

void elevxfer::de_allocate3(UnsignedGrid tempArray, std::int16_t columns) {
  release(tempArray, columns);
}

void elevxfer::release_grids() {
  if (raw_array) de_allocate(raw_array, number_columns);
  if (processed_array) de_allocate2(processed_array, number_columns);
  if (rotated_array) de_allocate3(rotated_array, number_rows);
  raw_array = nullptr;
  processed_array = nullptr;
  rotated_array = nullptr;
}

float elevxfer::get_scale() {
  float temp2 = 0;
  std::string typed;
  con_.wait_key();
  con_.end_line();
  for (;;) {
    con_.text(
        "Input the elevation scale factor (use 1.0 for elevation in "
        "meters)....  ");
    Console::Read read = con_.number(temp2, typed);
    if (read == Console::Read::kEnd) end_of_input("the scale factor");
    if (read == Console::Read::kOk && std::isfinite(temp2)) {
      typed_scale_ = ExactScale::from_text(typed);
      if (typed_scale_) break;
    }
    con_.text("A number is needed, such as 1.0 or 0.3048.");
    con_.end_line();
  }
  typed_slope_ = temp2;
  con_.text("scale is:  ");
  con_.real(temp2);
  con_.end_line();
  return temp2;
}

void elevxfer::get_slope(std::int16_t max_elevation,
                         std::int16_t min_elevation) {
  elevrange = static_cast<std::int16_t>(max_elevation - min_elevation);
  con_.text("elevrange is:  ");
  con_.real(static_cast<float>(elevrange));
  con_.end_line();
  colormap_intercept = 0;
  con_.print("\nColormap slope value: %.5f\n",
             static_cast<double>(colormap_slope));
  con_.print("Colormap intercept value: %.5f\n\n",
             static_cast<double>(colormap_intercept));
}

std::uint16_t scale_elevation(std::int16_t v, float slope, float intercept) {
  if (v > bsq::kCutOff) return 0;
  // A 16-bit integer times a float is exact in double precision; the
  // truncation is toward zero and the sample keeps the low 16 bits, which
  // fmod finds exactly for any finite product.
  double x = static_cast<double>(v) * static_cast<double>(slope) +
             static_cast<double>(intercept);
  double wrapped = std::fmod(std::trunc(x), 65536.0);
  if (wrapped < 0) wrapped += 65536.0;
  return static_cast<std::uint16_t>(wrapped);
}

ScaleTable::ScaleTable(const ExactScale& scale) : table_(65536) {
  std::vector<std::uint16_t> magnitude(ExactScale::kLargestMagnitude + 1);
  scale.magnitudes(magnitude.data());
  for (int v = -32768; v <= bsq::kCutOff; ++v) {
    std::uint16_t m = magnitude[static_cast<std::size_t>(v < 0 ? -v : v)];
    table_[static_cast<std::uint16_t>(v)] =
        (v < 0) != scale.negative() ? static_cast<std::uint16_t>(-m) : m;
  }
  find_factor();
  // A product below 0 needs a magnitude of 1, one past 65535 a magnitude
  // of 65536; which side of 0 each is on follows the factor's sign.
  auto below = static_cast<std::int32_t>(scale.least_magnitude_reaching(1));
  auto above = static_cast<std::int32_t>(scale.least_magnitude_reaching(65536));
  if (scale.negative()) std::swap(below, above);
  lowest_kept_ = static_cast<std::int16_t>(1 - below);
  highest_kept_ = static_cast<std::int16_t>(std::min(above - 1, int{bsq::kCutOff}));
}

ScaleTable::ScaleTable(float slope, float intercept) : table_(65536) {
  for (int v = -32768; v <= 32767; ++v)
    table_[static_cast<std::uint16_t>(v)] =
        scale_elevation(static_cast<std::int16_t>(v), slope, intercept);
  find_factor();
  int lowest = 1, highest = 0;
  for (int v = bsq::kCutOff; v >= -32768; --v) {
    double x = std::trunc(static_cast<double>(v) * static_cast<double>(slope) +
                          static_cast<double>(intercept));
    if (x >= 0 && x <= 65535) {
      if (lowest > highest) highest = v;
      lowest = v;
    }
  }
  lowest_kept_ = static_cast<std::int16_t>(lowest);
  highest_kept_ = static_cast<std::int16_t>(highest);
}

void ScaleTable::find_factor() {
  // A whole-number slope k gives v * k modulo 65536 below the cut-off, a
  // 16-bit multiplication that can be done for many cells at once. The
  // table itself tells whether that holds, whatever the slope.
  std::uint16_t factor = table_[1];
  for (int v = -32768; v <= bsq::kCutOff; ++v) {
    auto u = static_cast<std::uint16_t>(v);
    if (table_[u] != static_cast<std::uint16_t>(std::uint32_t{u} * factor))
      return;
  }
  whole_ = true;
  factor_ = factor;
}

namespace {

// Square tiles of output rows and DEM columns, small enough that the cache
// lines they read and write stay in the first-level cache.
constexpr int kTile = 64;

#ifdef TOPOCONV_SSE2
constexpr int kBlock = 8;

// Counts, lane by lane, the elevations whose samples wrapped or were cut
// off. A 16-bit lane takes at most one per block column of a tile, so the
// lanes are added up after each tile, long before they could overflow.
struct Tally {
  __m128i lowest, highest, cut_off;
  __m128i wrapped = _mm_setzero_si128(), over = _mm_setzero_si128();
  explicit Tally(const ScaleTable& s)
      : lowest(_mm_set1_epi16(s.lowest_kept())),
        highest(_mm_set1_epi16(s.highest_kept())),
        cut_off(_mm_set1_epi16(bsq::kCutOff)) {}
  // over_cut_off is v > cut_off, which the scaling needs too. Below the
  // kept range, or above it but not above the cut-off, wraps.
  void add(__m128i v, __m128i over_cut_off) {
    wrapped = _mm_sub_epi16(wrapped, _mm_cmpgt_epi16(lowest, v));
    wrapped = _mm_sub_epi16(wrapped, _mm_cmpgt_epi16(v, highest));
    wrapped = _mm_add_epi16(wrapped, over_cut_off);
    over = _mm_sub_epi16(over, over_cut_off);
  }
  static std::uint64_t sum(__m128i lanes) {
    __m128i pairs = _mm_madd_epi16(lanes, _mm_set1_epi16(1));
    alignas(16) std::int32_t four[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(four), pairs);
    return static_cast<std::uint64_t>(four[0]) + four[1] + four[2] + four[3];
  }
  void flush(SampleCounts& counts) {
    counts.wrapped += sum(wrapped);
    counts.cut_off += sum(over);
    wrapped = over = _mm_setzero_si128();
  }
};

// Eight samples of one column, scaled, from the eight elevations v at p.
struct ByFactor {
  __m128i factor;
  explicit ByFactor(const ScaleTable& s)
      : factor(_mm_set1_epi16(static_cast<short>(s.factor()))) {}
  __m128i operator()(const std::int16_t*, __m128i v,
                     __m128i over_cut_off) const {
    return _mm_andnot_si128(over_cut_off, _mm_mullo_epi16(v, factor));
  }
};

struct ByTable {
  const ScaleTable& s;
  __m128i operator()(const std::int16_t* p, __m128i, __m128i) const {
    __m128i v = _mm_cvtsi32_si128(s[p[0]]);
    v = _mm_insert_epi16(v, s[p[1]], 1);
    v = _mm_insert_epi16(v, s[p[2]], 2);
    v = _mm_insert_epi16(v, s[p[3]], 3);
    v = _mm_insert_epi16(v, s[p[4]], 4);
    v = _mm_insert_epi16(v, s[p[5]], 5);
    v = _mm_insert_epi16(v, s[p[6]], 6);
    return _mm_insert_epi16(v, s[p[7]], 7);
  }
};

// Output rows i to i + 7, columns j to j + 7: an 8 x 8 transpose of the
// eight columns' samples at rows rows - 8 - i to rows - 1 - i.
template <typename Scale>
inline void reorient_block(const Scale& scale, Tally& tally,
                           const std::int16_t* const* raw,
                           std::uint16_t* const* rotated, int i, int j,
                           int rows) {
  int first = rows - kBlock - i;
  auto load = [&](int k) {
    const std::int16_t* p = raw[j + k] + first;
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i over = _mm_cmpgt_epi16(v, tally.cut_off);
    tally.add(v, over);
    return scale(p, v, over);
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
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rotated[i + 7 - l] + j), v);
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

struct Tally {
  const ScaleTable& s;
  SampleCounts counts;
  explicit Tally(const ScaleTable& t) : s(t) {}
  void flush(SampleCounts& total) {
    total.wrapped += counts.wrapped;
    total.cut_off += counts.cut_off;
    counts = {};
  }
};
struct ByTable {
  const ScaleTable& s;
};
struct ByFactor {
  const ScaleTable& s;
  explicit ByFactor(const ScaleTable& t) : s(t) {}
};

template <typename Scale>
inline void reorient_block(const Scale& scale, Tally& tally,
                           const std::int16_t* const* raw,
                           std::uint16_t* const* rotated, int i, int j,
                           int rows) {
  std::int16_t v = raw[j][rows - 1 - i];
  tally.counts.wrapped += scale.s.wraps(v);
  tally.counts.cut_off += v > bsq::kCutOff;
  rotated[i][j] = scale.s[v];
}
#endif

template <typename Scale>
void reorient_blocks(const Scale& scale, Tally& tally,
                     const std::int16_t* const* raw,
                     std::uint16_t* const* rotated, int block_columns,
                     int block_rows, int rows, SampleCounts& counts) {
  for (int i0 = 0; i0 < block_rows; i0 += kTile) {
    int i1 = std::min(block_rows, i0 + kTile);
    for (int j0 = 0; j0 < block_columns; j0 += kTile) {
      int j1 = std::min(block_columns, j0 + kTile);
      for (int i = i0; i < i1; i += kBlock)
        for (int j = j0; j < j1; j += kBlock)
          reorient_block(scale, tally, raw, rotated, i, j, rows);
      tally.flush(counts);
    }
  }
}

// The cell-by-cell turn, for the edges that no whole block covers.
void reorient_cells(const std::int16_t* const* raw,
                    std::uint16_t* const* rotated, int i0, int i1, int j0,
                    int j1, int rows, const ScaleTable& scale,
                    SampleCounts& counts) {
  for (int i = i0; i < i1; ++i)
    for (int j = j0; j < j1; ++j) {
      std::int16_t v = raw[j][rows - 1 - i];
      counts.wrapped += scale.wraps(v);
      counts.cut_off += v > bsq::kCutOff;
      rotated[i][j] = scale[v];
    }
}

}  // namespace

SampleCounts reorient(const std::int16_t* const* raw,
                      std::uint16_t* const* rotated, int columns, int rows,
                      const ScaleTable& scale) {
  SampleCounts counts;
  if (columns <= 0 || rows <= 0) return counts;
  int block_rows = rows - rows % kBlock;
  int block_columns = columns - columns % kBlock;
  Tally tally(scale);
  if (scale.whole())
    reorient_blocks(ByFactor(scale), tally, raw, rotated, block_columns,
                    block_rows, rows, counts);
  else
    reorient_blocks(ByTable{scale}, tally, raw, rotated, block_columns,
                    block_rows, rows, counts);
  reorient_cells(raw, rotated, 0, block_rows, block_columns, columns, rows,
                 scale, counts);
  reorient_cells(raw, rotated, block_rows, rows, 0, columns, rows, scale,
                 counts);
  return counts;
}

void elevxfer::process_array(float colormap_slope, float colormap_intercept) {
  // The float of a typed answer is only near it; the answer itself gives
  // the samples whenever this is that float.
  ScaleTable sample =
      colormap_intercept != 0 ? ScaleTable(colormap_slope, colormap_intercept)
      : typed_scale_ && colormap_slope == typed_slope_
          ? ScaleTable(*typed_scale_)
          : ScaleTable(ExactScale::from_float(colormap_slope));
  // Scaling and reorienting in one pass reads each elevation once, and
  // spares the grid of scaled samples in column order: raw_array and
  // rotated_array are the two grids that exist at once.
  setup_array3(number_columns, number_rows);
  sample_counts_ =
      reorient(raw_array, rotated_array, number_columns, number_rows, sample);
  if (raw_array) de_allocate(raw_array, number_columns);
  raw_array = nullptr;
}
