// The three elevation grids, the scale factor and the colour map, and the
// turn of the DEM's columns into scaled output rows.
#include <cmath>
#include <vector>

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

template <typename Cell>
void fill(Cell** outer, std::int16_t last, std::int16_t inner) {
  for (std::size_t i = 0; i <= cells(last); ++i) outer[i] = new Cell[cells(inner)];
}

template <typename Cell>
void release(Cell** outer, std::int16_t last) {
  for (std::size_t i = 0; i <= cells(last); ++i) delete[] outer[i];
  delete[] outer;
}

}  // namespace

// The setup methods are called with the column count first: their parameter
// "number_rows" holds the columns and "number_columns" the rows.
void elevxfer::setup_array1(std::int16_t number_rows,
                            std::int16_t number_columns) {
  raw_array = new_outer<std::int16_t>(number_rows);
  allocate(raw_array, number_rows, number_columns);
}

void elevxfer::setup_array2(std::int16_t number_rows,
                            std::int16_t number_columns) {
  processed_array = new_outer<std::uint16_t>(number_rows);
  allocate2(processed_array, number_rows, number_columns);
}

void elevxfer::setup_array3(std::int16_t number_rows,
                            std::int16_t number_columns) {
  rotated_array = new_outer<std::uint16_t>(number_columns);
  allocate3(rotated_array, number_rows, number_columns);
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
  con_.wait_key();
  con_.end_line();
  for (;;) {
    con_.text(
        "Input the elevation scale factor (use 1.0 for elevation in "
        "meters)....  ");
    Console::Read read = con_.number(temp2);
    if (read == Console::Read::kEnd) end_of_input("the scale factor");
    if (read == Console::Read::kOk && std::isfinite(temp2)) break;
    con_.text("A number is needed, such as 1.0 or 0.3048.");
    con_.end_line();
  }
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

void elevxfer::process_array(float colormap_slope, float colormap_intercept) {
  setup_array2(number_columns, number_rows);
  // A sample depends only on the elevation, so each of the 65,536 possible
  // values is scaled once.
  std::vector<std::uint16_t> sample(65536);
  for (int v = -32768; v <= 32767; ++v)
    sample[static_cast<std::uint16_t>(v)] = scale_elevation(
        static_cast<std::int16_t>(v), colormap_slope, colormap_intercept);
  for (std::int16_t i = 0; i < number_columns; ++i)
    for (std::int16_t j = 0; j < number_rows; ++j)
      processed_array[i][j] = sample[static_cast<std::uint16_t>(raw_array[i][j])];
  if (raw_array) de_allocate(raw_array, number_columns);
  raw_array = nullptr;

  setup_array3(number_columns, number_rows);
  // A DEM column runs south to north, so its last sample goes to output
  // row 0, which is the northern edge.
  std::int16_t row_counter = number_rows;
  for (std::int16_t i = 0; i < number_rows; ++i) {
    --row_counter;
    std::int16_t column_counter = 0;
    for (std::int16_t j = 0; j < number_columns; ++j) {
      rotated_array[i][j] = processed_array[column_counter][row_counter];
      ++column_counter;
    }
  }
  if (processed_array) de_allocate2(processed_array, number_columns);
  processed_array = nullptr;
}
