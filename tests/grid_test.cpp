// Grids, the colour-map report, scaling and the turn into output rows.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support.h"

namespace {

TEST(ScaleElevation, CutsOffTruncatesTowardZeroAndWraps) {
  struct Case {
    std::int16_t v;
    float slope;
    std::uint16_t sample;
  } cases[] = {
      {32512, 1, 32512},   {32513, 1, 0},      {32767, 1000, 0},
      {32513, -1, 0},      {0, 12345.5f, 0},   {-1, 1, 65535},
      {-5, 1, 65531},      {-7, 0.5f, 65533},  {100, 0.3048f, 30},
      {1234, 3.28084f, 4048}, {10, 0.7f, 6},   {1000, 100, 34464},
      {32512, 2, 65024},   {-32768, 1, 32768}, {-32768, 2, 0},
      {1234, 0, 0},        {-1, -1, 1},        {7, -0.5f, 65533},
      // Past 32 bits, with a fraction to drop.
      {-32767, 1234567.875f, 59016},
      // Past 64 bits: every such product is a multiple of 65536.
      {3, 1e30f, 0},
      {-3, std::numeric_limits<float>::max(), 0},
      {1, std::numeric_limits<float>::denorm_min(), 0},
      {1, 65536.0f * 65536.0f + 3 * 65536.0f, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scale_elevation(c.v, c.slope, 0), c.sample)
        << c.v << " x " << c.slope;
}

struct ProcessTest : ::testing::Test {
  IdleConverter idle;
  elevxfer& x = idle.x;

  // Fills raw_array as the reader does, column after column.
  void load(std::int16_t columns, std::int16_t rows,
            const std::vector<std::int16_t>& samples) {
    x.number_columns = columns;
    x.number_rows = rows;
    x.setup_array1(columns, rows);
    std::size_t k = 0;
    for (int c = 0; c < columns; ++c)
      for (int r = 0; r < rows; ++r) x.raw_array[c][r] = samples[k++];
  }
  std::vector<std::vector<std::uint16_t>> rows() {
    std::vector<std::vector<std::uint16_t>> out;
    for (int i = 0; i < x.number_rows; ++i)
      out.emplace_back(x.rotated_array[i], x.rotated_array[i] + x.number_columns);
    return out;
  }
};

TEST_F(ProcessTest, LastSampleOfEveryColumnBecomesTheFirstRow) {
  //   column 0  column 1        output rows
  //   row 2: 30    60            (60, 120)
  //   row 1: 20    50     ->     (40, 100)
  //   row 0: 10    40            (20,  80)
  load(2, 3, {10, 20, 30, 40, 50, 60});
  x.process_array(2, 0);
  EXPECT_EQ(rows(), (std::vector<std::vector<std::uint16_t>>{
                        {60, 120}, {40, 100}, {20, 80}}));
  EXPECT_EQ(x.raw_array, nullptr);
  EXPECT_EQ(x.processed_array, nullptr);
}

TEST_F(ProcessTest, OneRowAndOneColumn) {
  load(3, 1, {1, 2, 3});
  x.process_array(1, 0);
  EXPECT_EQ(rows(), (std::vector<std::vector<std::uint16_t>>{{1, 2, 3}}));
  x.de_allocate3(x.rotated_array, x.number_rows);

  load(1, 4, {1, 2, 3, -1});
  x.process_array(1, 0);
  EXPECT_EQ(rows(), (std::vector<std::vector<std::uint16_t>>{
                        {65535}, {3}, {2}, {1}}));
}

TEST_F(ProcessTest, EveryEntryOfEveryGridHasItsFullLength) {
  // Every entry, the spare one at the count included, holds an array; the
  // sanitizer build also catches a write past any of them.
  x.number_columns = 3;
  x.number_rows = 2;
  x.setup_array1(3, 2);
  for (int c = 0; c <= 3; ++c) {
    ASSERT_NE(x.raw_array[c], nullptr) << "column " << c;
    for (int r = 0; r < 2; ++r) x.raw_array[c][r] = static_cast<std::int16_t>(c);
  }
  x.setup_array3(3, 2);
  for (int r = 0; r <= 2; ++r) {
    ASSERT_NE(x.rotated_array[r], nullptr) << "row " << r;
    for (int c = 0; c < 3; ++c) x.rotated_array[r][c] = 1;
  }
  for (int c = 0; c <= 3; ++c) EXPECT_EQ(x.raw_array[c][1], c);
  x.de_allocate(x.raw_array, 3);
  x.raw_array = nullptr;
}

TEST_F(ProcessTest, EmptyAndNegativeCountsTouchNoCell) {
  for (auto [columns, rows] : {std::pair<int, int>{0, 5}, {5, 0}, {0, 0},
                               {-1, 3}, {3, -32768}}) {
    load(static_cast<std::int16_t>(columns), static_cast<std::int16_t>(rows), {});
    x.process_array(1, 0);
    ASSERT_NE(x.rotated_array, nullptr);
    x.de_allocate3(x.rotated_array, x.number_rows);
    x.rotated_array = nullptr;
  }
}

TEST(ColourMapReport, ShowsRangeSlopeAndZeroIntercept) {
  struct Case {
    std::int16_t max, min;
    float slope;
    const char* text;
  } cases[] = {
      {1500, 20, 1, "elevrange is:  1480\n\nColormap slope value: 1.00000\n"
                    "Colormap intercept value: 0.00000\n\n"},
      {30000, -30000, 0.3048f,
       "elevrange is:  -5536\n\nColormap slope value: 0.30480\n"
       "Colormap intercept value: 0.00000\n\n"},
      {7, 7, 123456789.0f,
       "elevrange is:  0\n\nColormap slope value: 123456792.00000\n"
       "Colormap intercept value: 0.00000\n\n"},
      {0, 0, 1e-7f, "elevrange is:  0\n\nColormap slope value: 0.00000\n"
                    "Colormap intercept value: 0.00000\n\n"},
  };
  for (const Case& c : cases) {
    IdleConverter idle;
    idle.x.colormap_slope = c.slope;
    idle.x.colormap_intercept = 5;
    idle.x.get_slope(c.max, c.min);
    EXPECT_EQ(idle.text(), c.text);
    EXPECT_EQ(idle.x.colormap_intercept, 0);
  }
}

}  // namespace
