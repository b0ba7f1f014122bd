// The elevation grids, the scale factor and the colour map, and the turn
// of the DEM's columns into scaled output rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <cstdlib>
#include <new>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "elevxfer.h"
#include "signals.h"
#include "workers.h"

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

// Every grid is one block of memory: inner array i starts stride cells
// after inner array i - 1. A large block starts on a huge page and is
// advised to use them, which makes its first touch cheaper.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeBlock = std::size_t{8} << 20;

void* new_block(std::size_t bytes) {
  std::size_t align = bytes >= kHugeBlock ? kHugePage : 64;
  void* block = nullptr;
  if (posix_memalign(&block, align, bytes > 0 ? bytes : 1) != 0)
    throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kHugeBlock) madvise(block, bytes, MADV_HUGEPAGE);
#endif
  return block;
}

template <typename Cell>
void fill(Cell** outer, std::int16_t last, std::size_t stride) {
  auto* block = static_cast<Cell*>(
      new_block((cells(last) + 1) * stride * sizeof(Cell)));
  for (std::size_t i = 0; i <= cells(last); ++i) outer[i] = block + i * stride;
}

template <typename Cell>
void release(Cell** outer) {
  std::free(outer[0]);
  delete[] outer;
}

// Whole cache lines, which threads that fill neighbouring arrays then never
// share, and off a multiple of 4 KiB: arrays that lie a power of two apart
// contend for the same cache sets while the grid is turned (at 16384 x
// 16384 the turn takes half as long again).
std::size_t padded_stride(std::int16_t count) {
  std::size_t stride = (cells(count) + 31) / 32 * 32;
  if (stride > 0 && (stride * 2) % 4096 == 0) stride += 128;
  return stride;
}

// What new_outer and fill allocate for a grid.
std::int64_t grid_size(std::int16_t last, std::size_t stride, std::size_t cell) {
  auto arrays = static_cast<std::int64_t>(cells(last)) + 1;
  return arrays * static_cast<std::int64_t>(sizeof(void*)) +
         arrays * static_cast<std::int64_t>(stride * cell);
}

}  // namespace

// The setup methods are called with the column count first: their parameter
// "number_rows" holds the columns and "number_columns" the rows.
void elevxfer::setup_array1(std::int16_t number_rows,
                            std::int16_t number_columns) {
  grid_in_making_ = "elevations";
  grid_bytes_ = grid_size(number_rows, padded_stride(number_columns),
                          sizeof(std::int16_t));
  held_bytes_ = rotated_array ? rotated_bytes_ : 0;
  raw_array = new_outer<std::int16_t>(number_rows);
  allocate(raw_array, number_rows, number_columns);
  raw_stride_ = padded_stride(number_columns);
  raw_bytes_ = grid_bytes_;
  grid_in_making_ = nullptr;
}

void elevxfer::setup_array3(std::int16_t number_rows,
                            std::int16_t number_columns) {
  grid_in_making_ = "output rows";
  grid_bytes_ = grid_size(number_columns, padded_stride(number_rows),
                          sizeof(std::uint16_t));
  held_bytes_ = raw_array ? raw_bytes_ : 0;
  rotated_array = new_outer<std::uint16_t>(number_columns);
  allocate3(rotated_array, number_rows, number_columns);
  rotated_bytes_ = grid_bytes_;
  grid_in_making_ = nullptr;
}

void elevxfer::allocate(SignedGrid tempArray, std::int16_t rows,
                        std::int16_t columns) {
  fill(tempArray, rows, padded_stride(columns));
}

void elevxfer::allocate3(UnsignedGrid tempArray, std::int16_t rows,
                         std::int16_t columns) {
  fill(tempArray, columns, padded_stride(rows));
}

// One block holds all inner arrays, so the counts no longer matter here.
void elevxfer::de_allocate(SignedGrid tempArray, std::int16_t) {
  if (tempArray == raw_array && raw_map_) {
    delete[] tempArray;
    exit_guard::release_mapped_bytes();
    raw_map_.release();
    return;
  }
  release(tempArray);
}

void elevxfer::use_mapped_columns(MappedBytes map) {
  const std::size_t columns = cells(number_columns), rows = cells(number_rows);
  auto* samples =
      reinterpret_cast<std::int16_t*>(const_cast<unsigned char*>(map.data()));
  std::free(raw_array[0]);
  for (std::size_t c = 0; c < columns; ++c) raw_array[c] = samples + c * rows;
  raw_array[columns] = nullptr;
  raw_stride_ = rows;
  raw_map_ = std::move(map);
}

void elevxfer::de_allocate3(UnsignedGrid tempArray, std::int16_t) {
  release(tempArray);
}

void elevxfer::release_grids() {
  if (raw_array) de_allocate(raw_array, number_columns);
  if (rotated_array) de_allocate3(rotated_array, number_rows);
  raw_array = nullptr;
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
    if (read == Console::Read::kOk && (typed_scale_ = read_scale(typed, temp2)))
      break;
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

ScaleTable elevxfer::table_for(float slope, float intercept) const {
  // The float of a typed answer is only near it; the answer itself gives
  // the samples whenever this is that float.
  return intercept != 0 ? ScaleTable(slope, intercept)
         : typed_scale_ && slope == typed_slope_
             ? ScaleTable(*typed_scale_)
             : ScaleTable(ExactScale::from_float(slope));
}

void elevxfer::process_array(float colormap_slope, float colormap_intercept) {
  ScaleTable sample = table_for(colormap_slope, colormap_intercept);
  if (streaming_) {
    // The bands the output rows are turned into while they are written:
    // about 256 KiB each, which stay in the cache until written, and whole
    // cache lines of every DEM column; two for each thread that turns them.
    std::size_t rows =
        number_rows > 0 ? static_cast<std::size_t>(number_rows) : 0;
    std::size_t row_bytes =
        2 * std::max<std::size_t>(padded_stride(number_columns), 1);
    std::size_t band = (std::size_t{256} << 10) / row_bytes / 32 * 32;
    band = std::clamp<std::size_t>(band, 32, 256);
    band = std::min(band, std::max<std::size_t>(rows, 1));
    std::size_t bands = rows > 0 ? (rows + band - 1) / band : 0;
    std::size_t held = std::min<std::size_t>(2 * worker_count(),
                                             std::max<std::size_t>(bands, 1));
    held = std::min(held, 32767 / band);
    band_rows_ = band;
    bands_held_ = held;
    streamed_table_.emplace(std::move(sample));
    setup_array3(number_columns, static_cast<std::int16_t>(held * band));
    return;
  }
  // A grid of elevations set up whole by its caller, turned whole.
  setup_array3(number_columns, number_rows);
  sample_counts_ =
      reorient(raw_array, rotated_array, number_columns, number_rows, sample);
  if (raw_array) de_allocate(raw_array, number_columns);
  raw_array = nullptr;
}
