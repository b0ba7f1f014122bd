// The kernels against their cell-by-cell definitions: the scale table, the
// scaled turn of columns into rows and the row writer, on sizes that do not
// fit their blocks and tiles evenly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "demfile.h"
#include "elevxfer.h"
#include "support.h"

namespace {

// ---------------------------------------------------------------------------
// Scale table

const float kSlopes[] = {1,
                         2,
                         -1,
                         0,
                         0.5f,
                         -0.5f,
                         0.3048f,
                         3.28084f,
                         0.7f,
                         1000,
                         65535,
                         65536,
                         -65537,
                         32768.5f,
                         1e-7f,
                         1e30f,
                         123456789.0f,
                         1234567.875f,
                         std::numeric_limits<float>::max(),
                         std::numeric_limits<float>::denorm_min()};

TEST(ScaleTable, OfAFloatAgreesWithTheFormulaForEveryElevation) {
  for (float slope : kSlopes) {
    ScaleTable table(ExactScale::from_float(slope));
    int wrong = 0;
    for (int v = -32768; v <= 32767; ++v) {
      auto e = static_cast<std::int16_t>(v);
      if (table[e] != defined_sample(e, slope) && ++wrong <= 3)
        ADD_FAILURE() << "slope " << slope << ", elevation " << v << ": "
                      << table[e] << " instead of "
                      << defined_sample(e, slope);
    }
  }
}

std::string repeated(const std::string& part, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += part;
  return s;
}

TEST(ScaleTable, OfATypedAnswerAgreesWithItsSamples) {
  const std::string answers[] = {
      "0.01", "-0.01", "0.3048", "3.28084", "1e-50", "-0", "0x10",
      "12345678901234567890.5", "0.9" + std::string(300, '9'),
      "0." + std::string(300, '3'), "0." + std::string(300, '3') + "4",
      "-0.0" + repeated("142857", 50), "0.0" + repeated("142857", 50) + "2",
      "0x0." + std::string(200, '5'), "0x0." + std::string(200, '5') + "6"};
  for (const std::string& answer : answers) {
    std::optional<ExactScale> scale = ExactScale::from_text(answer);
    ASSERT_TRUE(scale) << answer;
    ScaleTable table(*scale);
    int wrong = 0;
    for (int v = -32768; v <= 32767; ++v) {
      auto e = static_cast<std::int16_t>(v);
      if (table[e] != scale->sample(e) && ++wrong <= 3)
        ADD_FAILURE() << answer.substr(0, 20) << ", elevation " << v << ": "
                      << table[e] << " instead of " << scale->sample(e);
    }
  }
}

TEST(ScaleTable, AnAnswerOfAMillionDigitsJustBelowAThird) {
  // Every multiple of 3 falls just short of a whole number, and only the
  // millionth digit tells which way; with a 4 after the threes it is over.
  for (const char* last : {"", "4"}) {
    std::string answer = "0." + std::string(1000000, '3') + last;
    std::optional<ExactScale> scale = ExactScale::from_text(answer);
    ASSERT_TRUE(scale);
    ScaleTable table(*scale);
    int wrong = 0;
    for (int v = -32768; v <= bsq::kCutOff; ++v) {
      int a = std::abs(v);
      int floor = a / 3 - (a % 3 == 0 && a > 0 && *last == '\0' ? 1 : 0);
      auto want = static_cast<std::uint16_t>(v < 0 ? -floor : floor);
      if (table[static_cast<std::int16_t>(v)] != want && ++wrong <= 3)
        ADD_FAILURE() << "elevation " << v << " with \"" << last << "\": "
                      << table[static_cast<std::int16_t>(v)] << ", not " << want;
    }
  }
}

TEST(ScaleTable, WholeSlopesTakeTheMultiplication) {
  // The multiplication is what makes the usual factors fast; a fraction
  // must never take it.
  for (float slope : {1.0f, 2.0f, -1.0f, 1000.0f, 65537.0f})
    EXPECT_TRUE(ScaleTable(ExactScale::from_float(slope)).whole()) << slope;
  for (float slope : {0.5f, 0.3048f, 3.28084f, 32768.5f})
    EXPECT_FALSE(ScaleTable(ExactScale::from_float(slope)).whole()) << slope;
  // A fraction too small to reach any sample still leaves the
  // multiplication; one just below a whole number does not.
  const std::string whole[] = {"1",    "2.000", "-1", "1e3", "0x10",
                               "65537", "-3." + std::string(40, '0') + "1"};
  for (const std::string& answer : whole) {
    ScaleTable table(*ExactScale::from_text(answer));
    EXPECT_TRUE(table.whole()) << answer;
    EXPECT_EQ(table.factor(), table[1]) << answer;
  }
  for (const char* answer :
       {"0.01", "0.3048", "1.0001", "0.99999999999999999999999999999999"})
    EXPECT_FALSE(ScaleTable(*ExactScale::from_text(answer)).whole()) << answer;
}

// ---------------------------------------------------------------------------
// Reorientation

// A grid as the converter holds one: an array of pointers to inner arrays of
// exactly the given length, each allocated on its own.
template <typename Cell>
struct Grid {
  std::vector<std::vector<Cell>> inner;
  std::vector<Cell*> outer;
  Grid(int count, int length)
      : inner(static_cast<std::size_t>(count),
              std::vector<Cell>(static_cast<std::size_t>(length))) {
    for (auto& a : inner) outer.push_back(a.data());
  }
};

// A band of rows in the middle of a grid: its first row and its count.
std::pair<int, int> mid_band(int rows) {
  const int mid = rows / 3;
  return {mid, std::max(1, rows - mid - rows / 4)};
}

// The columns of a grid in one block, stride cells apart from offset
// bytes past a cache line's start: an odd offset lays them as a mapped
// file whose samples start at an odd offset does.
struct Laid {
  const char* how;
  std::vector<unsigned char> block;
  std::vector<const std::int16_t*> columns;
  Laid(const char* name, const Grid<std::int16_t>& grid, std::size_t stride,
       std::size_t offset)
      : how(name), block(2 * grid.inner.size() * stride + offset + 128) {
    std::size_t lead = 0;
    while (reinterpret_cast<std::uintptr_t>(block.data() + lead) % 64 != 0) ++lead;
    for (std::size_t c = 0; c < grid.inner.size(); ++c) {
      unsigned char* at = block.data() + lead + offset + 2 * c * stride;
      std::memcpy(at, grid.inner[c].data(), 2 * grid.inner[c].size());
      columns.push_back(reinterpret_cast<const std::int16_t*>(at));
    }
  }
};

TEST(Reorient, EqualsTheCellByCellTurnOnUnevenSizes) {
  // Sizes below, at and past the 8-cell blocks and the 64-cell tiles.
  const std::pair<int, int> sizes[] = {{1, 1},   {1, 9},    {9, 1},   {7, 13},
                                       {8, 8},   {16, 24},  {64, 64}, {65, 63},
                                       {63, 65}, {130, 67}, {67, 201}};
  for (auto [columns, rows] : sizes) {
    Grid<std::int16_t> raw(columns, rows);
    std::uint32_t k = static_cast<std::uint32_t>(columns * 7919 + rows);
    for (auto& column : raw.inner)
      for (auto& v : column) v = pattern(k++);
    // Columns whole cache lines apart, as the converter's own grid holds
    // them; back to back from an odd byte pair and from an odd byte, as a
    // mapped file holds them; and 4 KiB apart.
    const auto length = static_cast<std::size_t>(rows);
    const Laid layouts[] = {
        {"on cache lines", raw, (length + 31) / 32 * 32 + 32, 0},
        {"as a file holds them", raw, length, 150},
        {"from an odd byte, as a file may hold them", raw, length, 151},
        {"4 KiB apart", raw, 2048, 0}};
    // The whole grid, and a band of rows in the middle of it, as the write
    // step turns them one band at a time into rows of their own.
    const auto [mid, band] = mid_band(rows);
    const std::tuple<float, int, int> turns[] = {
        {1.0f, 0, rows}, {-3.0f, 0, rows}, {0.3048f, 0, rows},
        {1.0f, mid, band}, {0.3048f, mid, band}};
    for (const Laid& laid : layouts) {
      for (auto [slope, first, count] : turns) {
        ScaleTable table(ExactScale::from_float(slope));
        Grid<std::uint16_t> rotated(count, columns + 3);
        for (auto& row : rotated.inner) std::fill(row.begin(), row.end(), 0xABCD);
        reorient(laid.columns.data(), rotated.outer.data(), columns, rows, table,
                 first, count);
        int wrong = 0;
        for (int i = first; i < first + count; ++i)
          for (int j = 0; j < columns + 3; ++j) {
            std::uint16_t want = 0xABCD;  // nothing past the row's end
            if (j < columns) {
              want = defined_sample(raw.inner[j][rows - 1 - i], slope);
              if (want == 0xFFFF) want = 0;  // as the file holds it
            }
            if (rotated.inner[i - first][j] != want && ++wrong <= 3)
              ADD_FAILURE() << laid.how << ", " << columns << " columns x "
                            << rows << " rows, slope "
                            << slope << ", rows from " << first << ": row " << i
                            << " column " << j << " is "
                            << rotated.inner[i - first][j] << ", not " << want;
          }
      }
    }
  }
}

TEST(Reorient, TurnsEveryElevationAsTheTableSaysForEveryKindOfFactor) {
  // Whole factors and fractions are done many cells at once, each by its
  // own multiplications; every factor must take one of them, and give
  // every elevation the sample its table holds. A 256 x 256 grid holds
  // each elevation once.
  std::vector<std::string> answers = {
      "0." + std::string(1000000, '3'), "0." + std::string(1000000, '3') + "4",
      "1.0001", "0.99999999999999999999999999999999", "-0.01", "2.000001",
      "65536.5", "-32768.25", "0.000030517578125", "7e-300", "1e300"};
  for (float slope : kSlopes) answers.push_back(std::to_string(slope));
  std::uint32_t seed = 12345;
  for (int k = 0; k < 60; ++k) {  // decimals of 1 to 12 digits, 0.0001 to 1e4
    seed = seed * 1664525u + 1013904223u;
    std::string digits = std::to_string(seed % 1000000000000ull);
    answers.push_back((k % 3 == 0 ? "-" : "") + digits + "e" +
                      std::to_string(static_cast<int>(seed % 9) - 4 -
                                     static_cast<int>(digits.size()) + 1));
  }
  Grid<std::int16_t> raw(256, 256);
  for (int c = 0; c < 256; ++c)
    for (int r = 0; r < 256; ++r)
      raw.inner[c][r] = static_cast<std::int16_t>(c * 256 + r - 32768);
  for (const std::string& answer : answers) {
    std::optional<ExactScale> scale = ExactScale::from_text(answer);
    ASSERT_TRUE(scale) << answer;
    ScaleTable table(*scale);
    EXPECT_TRUE(table.whole() || table.fraction()) << answer;
    Grid<std::uint16_t> rotated(256, 256);
    reorient(raw.outer.data(), rotated.outer.data(), 256, 256, table);
    int wrong = 0;
    for (int i = 0; i < 256; ++i)
      for (int j = 0; j < 256; ++j) {
        std::int16_t v = raw.inner[j][255 - i];
        if (rotated.inner[i][j] != table.written(v) && ++wrong <= 3)
          ADD_FAILURE() << answer << ": elevation " << v << " gives "
                        << rotated.inner[i][j] << ", not " << table.written(v);
      }
  }
}

// Factors as typed and as a fraction of whole numbers, so that the product
// of any elevation is found exactly by integer division.
struct Fraction {
  const char* text;
  std::int64_t numerator, denominator;
};
const Fraction kFractions[] = {
    {"1", 1, 1},          {"100", 100, 1},     {"0.5", 5, 10},
    {"-0.01", -1, 100},   {"-3", -3, 1},       {"0.3048", 3048, 10000},
    {"1e9", 1000000000, 1}, {"0", 0, 1},       {"2.000001", 2000001, 1000000}};

bool wraps_by_definition(std::int16_t v, const Fraction& f) {
  if (v > bsq::kCutOff) return false;
  std::int64_t product = v * f.numerator / f.denominator;  // toward zero
  return product < 0 || product > 65535;
}

TEST(Reorient, CountsTheSamplesThatWrapAndThoseCutOff) {
  for (const Fraction& f : kFractions) {
    SCOPED_TRACE(f.text);
    ScaleTable table(*ExactScale::from_text(f.text));
    int wrong = 0;
    for (int v = -32768; v <= 32767; ++v) {
      auto e = static_cast<std::int16_t>(v);
      if (table.wraps(e) != wraps_by_definition(e, f) && ++wrong <= 3)
        ADD_FAILURE() << "elevation " << v << " wraps: " << table.wraps(e);
    }
    // Both ways through the blocks, tiles and edges, with every elevation
    // about four times over, near the limits more often.
    for (auto [columns, rows] : {std::pair<int, int>{67, 201}, {520, 513}}) {
      Grid<std::int16_t> raw(columns, rows);
      SampleCounts want;
      std::uint32_t k = 0;
      for (auto& column : raw.inner)
        for (auto& v : column) {
          v = k % 5 == 0 ? static_cast<std::int16_t>(32500 + k % 40)
                         : pattern(k);
          ++k;
          want.wrapped += wraps_by_definition(v, f);
          want.cut_off += v > bsq::kCutOff;
        }
      Grid<std::uint16_t> rotated(rows, columns);
      SampleCounts got = reorient(raw.outer.data(), rotated.outer.data(),
                                  columns, rows, table);
      EXPECT_EQ(got.wrapped, want.wrapped) << columns << " x " << rows;
      EXPECT_EQ(got.cut_off, want.cut_off) << columns << " x " << rows;
    }
  }
}

// With a void value every void (an elevation above the cut-off) is written
// as it, unscaled, every other elevation as its product modulo 65536, 0xFFFF
// too; the products equal to the void value are counted, as they will read
// as voids.
TEST(Reorient, AVoidValueTakesTheVoidsAndLeavesAllOnes) {
  const char* const factors[] = {"1", "3", "-1", "0.3048", "-2.5"};
  const std::uint16_t voids[] = {0x8000, 0, 0xFFFF, 1000};
  // Blocks, tiles and edges, every elevation about four times over, and
  // voids and -1 often.
  const int columns = 520, rows = 513;
  Grid<std::int16_t> raw(columns, rows);
  std::uint32_t k = 0;
  for (auto& column : raw.inner)
    for (auto& v : column) {
      v = k % 7 == 0 ? static_cast<std::int16_t>(32513 + k % 255)
          : k % 11 == 0 ? -1 : pattern(k);
      ++k;
    }
  for (const char* factor : factors)
    for (std::uint16_t void_value : voids) {
      SCOPED_TRACE(std::string(factor) + ", void " + std::to_string(void_value));
      const ExactScale scale = *ExactScale::from_text(factor);
      ScaleTable table(scale, void_value);
      SampleCounts want;
      for (const auto& column : raw.inner)
        for (std::int16_t v : column) {
          want.cut_off += v > bsq::kCutOff;
          want.like_void += v <= bsq::kCutOff && scale.sample(v) == void_value;
        }
      Grid<std::uint16_t> rotated(rows, columns);
      SampleCounts got = reorient(raw.outer.data(), rotated.outer.data(),
                                  columns, rows, table);
      int wrong = 0;
      for (int i = 0; i < rows; ++i)
        for (int j = 0; j < columns; ++j) {
          std::int16_t v = raw.inner[static_cast<std::size_t>(j)][static_cast<std::size_t>(rows - 1 - i)];
          std::uint16_t defined = v > bsq::kCutOff ? void_value : scale.sample(v);
          if (rotated.inner[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] != defined && ++wrong <= 3)
            ADD_FAILURE() << "elevation " << v << " gives "
                          << rotated.inner[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)]
                          << ", not " << defined;
        }
      EXPECT_EQ(got.cut_off, want.cut_off);
      EXPECT_EQ(got.like_void, want.like_void);
      EXPECT_EQ(got.all_ones, 0u);
    }
}

// What decides the data type of a header: whether any product is below 0
// and whether all fit in 16 signed bits, from the least and the greatest
// elevation sampled; and the samples of all ones, written as 0.
TEST(Reorient, FindsTheElevationsThatBoundTheProductsAndTheSamplesOfAllOnes) {
  for (const Fraction& f : kFractions) {
    SCOPED_TRACE(f.text);
    ScaleTable table(*ExactScale::from_text(f.text));
    int wrong = 0;
    for (int v = -32768; v <= bsq::kCutOff; ++v) {
      auto e = static_cast<std::int16_t>(v);
      std::int64_t product = v * f.numerator / f.denominator;
      if ((table.product_negative(e) != (product < 0) ||
           table.product_fits_signed(e) != (product >= -32768 && product <= 32767)) &&
          ++wrong <= 3)
        ADD_FAILURE() << "elevation " << v << ": negative "
                      << table.product_negative(e) << ", fits "
                      << table.product_fits_signed(e);
    }
    // A bathymetric range, with its extremes in a whole block, on the
    // right edge and in the last rows, and some cells above the cut-off.
    const int columns = 67, rows = 201;
    const std::pair<int, int> places[] = {{8, 16}, {66, 100}, {20, 200}};
    for (auto [c, r] : places) {
      Grid<std::int16_t> raw(columns, rows);
      SampleCounts want;
      std::uint32_t k = 0;
      for (auto& column : raw.inner)
        for (auto& v : column) {
          v = k % 97 == 0 ? 32600 : static_cast<std::int16_t>(-3000 + static_cast<std::uint16_t>(pattern(k)) % 3500);
          ++k;
        }
      raw.inner[static_cast<std::size_t>(c)][static_cast<std::size_t>(r)] = -3150;
      raw.inner[static_cast<std::size_t>(columns - 1 - c)][static_cast<std::size_t>(rows - 1 - r)] = 550;
      for (auto& column : raw.inner)
        for (std::int16_t v : column) {
          std::int16_t sampled = v > bsq::kCutOff ? 0 : v;
          want.lowest = std::min(want.lowest, sampled);
          want.highest = std::max(want.highest, sampled);
          want.all_ones += table[v] == 0xFFFF;
        }
      Grid<std::uint16_t> rotated(rows, columns);
      SampleCounts got = reorient(raw.outer.data(), rotated.outer.data(),
                                  columns, rows, table);
      EXPECT_EQ(got.lowest, -3150);
      EXPECT_EQ(got.highest, 550);
      EXPECT_EQ(got.all_ones, want.all_ones) << c << ", " << r;
    }
  }
  // The types, from the products' bounds.
  struct Case {
    const char* factor;
    std::int16_t lowest, highest;
    SampleType type;
  } cases[] = {
      {"1", 0, 1076, SampleType::kUnsigned},
      {"100", 236, 655, SampleType::kUnsigned},
      {"1", -3149, 549, SampleType::kSigned},
      {"0.5", -1, 549, SampleType::kUnsigned},  // -0.5 truncates to 0
      {"10", -3149, 549, SampleType::kSigned},
      {"10", -3149, 3277, SampleType::kNeither},  // 32770 and below 0
      {"11", -3149, 0, SampleType::kNeither},     // -34639
      {"-1", -3149, 549, SampleType::kSigned},
      {"-1", 0, 1076, SampleType::kSigned},
      {"-1", -1076, 0, SampleType::kUnsigned},
      {"0", -32768, 32512, SampleType::kUnsigned},
  };
  for (const Case& c : cases) {
    SampleCounts counts;
    counts.lowest = c.lowest;
    counts.highest = c.highest;
    EXPECT_EQ(sample_type(ScaleTable(*ExactScale::from_text(c.factor)), counts), c.type)
        << c.factor << " x " << c.lowest << " to " << c.highest;
  }
  EXPECT_EQ(sample_type(ScaleTable(*ExactScale::from_text("-1")), SampleCounts{}),
            SampleType::kUnsigned)
      << "no samples";
}

// ---------------------------------------------------------------------------
// Encoding

// The samples come as written: a 0xFFFF that the turn kept (beside a void
// value) stays.
TEST(EncodeSamples, LowByteFirst) {
  const std::uint16_t samples[] = {0x1234, 0xFFFF, 0xFFFE, 0x0A0D, 0};
  unsigned char bytes[10];
  encode_samples(samples, 5, bytes);
  EXPECT_EQ(Bytes(bytes, bytes + 10),
            (Bytes{0x34, 0x12, 0xFF, 0xFF, 0xFE, 0xFF, 0x0D, 0x0A, 0, 0}));
}

}  // namespace
