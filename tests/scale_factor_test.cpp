// The scale factor: the answer as typed, held exactly, and the samples it
// gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "fixtures.h"
#include "scale_factor.h"

namespace {

// A float slope, as the colour map has it, taken at its own value.
TEST(ExactScale, OfAFloatCutsOffTruncatesTowardZeroAndWraps) {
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
    EXPECT_EQ(ExactScale::from_float(c.slope).sample(c.v), c.sample)
        << c.v << " x " << c.slope;
}

// trunc(v x D) modulo 65536 the long way, for a decimal answer D: its
// digits as one integer M and D = M x 10^-shift, v x M by schoolbook
// multiplication, the division by 10^shift as dropped digits.
std::uint16_t long_hand(const std::string& answer, std::int16_t v) {
  if (v > 32512) return 0;
  std::size_t i = 0;
  bool negative = answer[0] == '-';
  if (answer[0] == '-' || answer[0] == '+') ++i;
  std::string m;
  long shift = 0;
  bool fraction = false;
  for (; i < answer.size() && answer[i] != 'e' && answer[i] != 'E'; ++i) {
    if (answer[i] == '.') {
      fraction = true;
    } else {
      m += answer[i];
      if (fraction) ++shift;
    }
  }
  if (i < answer.size()) shift -= std::stol(answer.substr(i + 1));
  if (v < 0) negative = !negative;
  int carry = 0;
  int a = std::abs(static_cast<int>(v));
  for (std::size_t k = m.size(); k-- > 0;) {
    int x = (m[k] - '0') * a + carry;
    m[k] = static_cast<char>('0' + x % 10);
    carry = x / 10;
  }
  m = std::to_string(carry) + m;
  if (shift < 0) m += std::string(static_cast<std::size_t>(-shift), '0');
  std::size_t whole = shift < 0 ? m.size()
                      : static_cast<std::size_t>(shift) >= m.size()
                          ? 0
                          : m.size() - static_cast<std::size_t>(shift);
  std::uint32_t magnitude = 0;
  for (std::size_t k = 0; k < whole; ++k)
    magnitude = (magnitude * 10 + static_cast<std::uint32_t>(m[k] - '0')) % 65536;
  return static_cast<std::uint16_t>(negative ? (65536 - magnitude) % 65536
                                             : magnitude);
}

std::uint16_t exact_sample(const std::string& answer, std::int16_t v) {
  std::optional<ExactScale> scale = ExactScale::from_text(answer);
  if (!scale) {
    ADD_FAILURE() << answer << " is not taken as a number";
    return 0;
  }
  return scale->sample(v);
}

TEST(ExactScale, ScalesByTheAnswerAsTyped) {
  const std::string nines = "0." + std::string(100, '9');
  struct Case {
    std::string answer;
    std::int16_t v;
    std::uint16_t sample;
  } cases[] = {
      // The float nearest each of these is below it.
      {"0.01", 100, 1}, {"0.01", 10000, 100}, {"0.7", 10, 7},
      {"0.9", 100, 90}, {"3.28084", 25000, 16485}, {"0.3048", 1000, 304},
      {"0.5", -7, 65533}, {"-0.5", 7, 65533}, {"-0.01", 100, 65535},
      {"0.3048", 100, 30}, {"3.28084", 1234, 4048},
      // Cut-off, truncation toward zero and the wrap.
      {"1", 32512, 32512}, {"1", 32513, 0}, {"1000", 32767, 0},
      {"-1", 32513, 0}, {"12345.5", 0, 0}, {"1", -1, 65535},
      {"1", -5, 65531}, {"100", 1000, 34464}, {"2", 32512, 65024},
      {"1", -32768, 32768}, {"2", -32768, 0}, {"0", 1234, 0},
      {"-1", -1, 1}, {"1234567.875", -32767, 59016},
      // Exponents, signs and points as strtof reads them.
      {"1e-50", 32512, 0}, {"1e-50", -32768, 0}, {"-0", 5, 0},
      {"-0", -5, 0}, {"2.5e1", 3, 75}, {"+3", 7, 21}, {".5", 9, 4},
      {"5.", 9, 45}, {"1E2", 7, 700}, {"0.0e99999999999999999999", 9, 0},
      {"1e-99999999999999999999", 32512, 0},
      {"1e20", 1, 0}, {"1e30", 3, 0}, {"123456789", 1, 52501},
      {"1.23456789e8", -1, 13035},
      // Hexadecimal: the binary value, exponent of 2.
      {"0x10", 100, 1600}, {"0x1.8p1", 5, 15}, {"-0x1p-1", 7, 65533},
      {"0X.8P+2", 3, 6}, {"0xffff.ffff", 1, 65535},
      {"0x0." + std::string(40, 'f'), 100, 99},
      {"0x0." + std::string(40, 'f'), -100, 65437},
      // Long digit strings.
      {nines, 100, 99}, {nines, -32768, 32769},
      {"1" + std::string(40, '0'), 1, 0},
      {"65537." + std::string(200, '0') + "1", 2, 2},
      {"123456789012345678901234567890.000000000000000000000000000001", 1,
       0x0AD2 /* 123456789012345678901234567890 mod 65536 */},
  };
  for (const Case& c : cases)
    EXPECT_EQ(exact_sample(c.answer, c.v), c.sample)
        << c.v << " x " << c.answer;
}

// Elevations of every size and sign, the ends included.
std::vector<std::int16_t> spread_of_elevations() {
  std::vector<std::int16_t> all;
  for (int v = -32768; v <= 32767; v += 7) all.push_back(static_cast<std::int16_t>(v));
  for (int v : {-1, 0, 1, 2, 3, 32511, 32512, 32513, 32767})
    all.push_back(static_cast<std::int16_t>(v));
  return all;
}

TEST(ExactScale, AgreesWithLongHandArithmetic) {
  const std::string answers[] = {
      "0.01", "-0.01", "0.3048", "3.28084", "0.7", "-2.54", "1.0000001",
      "0.000030517578125",  // 2^-15
      "0.00003051757812", "0.0000305175781251", "12345.678e-3",
      "9.99999999999999999999999999999999e2", "1.5e-3", "-7e4",
      "0." + std::string(60, '3'), "0." + std::string(60, '3') + "4",
      "0." + std::string(60, '6'), "-0." + std::string(60, '6') + "7",
      // Just below and just above 1/7, past the digits that are kept.
      [] { std::string s = "0."; for (int i = 0; i < 20; ++i) s += "142857"; return s; }(),
      [] { std::string s = "0."; for (int i = 0; i < 20; ++i) s += "142857"; return s + "2"; }(),
      // Just above 3/32768, and a whole part past 64 bits.
      "0.000091552734375" + std::string(50, '0') + "1",
      "98765432109876543210987654321.123456789012345678901234567890123",
  };
  std::vector<std::int16_t> elevations = spread_of_elevations();
  for (const std::string& answer : answers) {
    std::optional<ExactScale> scale = ExactScale::from_text(answer);
    ASSERT_TRUE(scale) << answer;
    int wrong = 0;
    for (std::int16_t v : elevations)
      if (scale->sample(v) != long_hand(answer, v) && ++wrong <= 3)
        ADD_FAILURE() << v << " x " << answer << ": " << scale->sample(v)
                      << ", not " << long_hand(answer, v);
  }
}

TEST(ExactScale, OfAFloatIsTheFloatsOwnValue) {
  // The double formula is exact for a float, so the two must agree.
  const float floats[] = {0.01f, 0.3048f, 3.28084f, 0.7f, -0.5f, 1e-7f,
                          1234567.875f, 32768.5f, 1e30f, -0.0f,
                          std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::denorm_min(),
                          std::numeric_limits<float>::min()};
  for (float f : floats) {
    ExactScale scale = ExactScale::from_float(f);
    int wrong = 0;
    for (int v = -32768; v <= 32767; ++v) {
      auto e = static_cast<std::int16_t>(v);
      if (scale.sample(e) != defined_sample(e, f) && ++wrong <= 3)
        ADD_FAILURE() << v << " x " << f << ": " << scale.sample(e)
                      << ", not " << defined_sample(e, f);
    }
  }
  EXPECT_EQ(ExactScale::from_float(0.01f).sample(100), 0)
      << "the float, not the decimal it came from";
}

TEST(ExactScale, TakesWhatStrtofTakesWhole) {
  // Whatever strtof reads to the end as a finite number is a number here,
  // and nothing else is.
  const char* texts[] = {"1", "-0", "+3", ".5", "5.", "2.5e1", "1e-50",
                         "0x10", "0x1.8p1", "0X.8P+2", "0x1.", "00.00e-0",
                         "-.5e-1", "1E+2", "", "-", "+", ".", "..5", "1.2.3",
                         "+-1", "1e", "1e+", "e5", "0x", "0x.", "0xp1",
                         "0x1p", "0x1e", "0,3048", "1.0 m", "inf", "-inf",
                         "nan", "nan(1)", "infinity", "0x1g", "1e5.5"};
  for (const char* text : texts) {
    char* end = nullptr;
    float f = std::strtof(text, &end);
    bool whole = *text != '\0' && *end == '\0' && std::isfinite(f);
    EXPECT_EQ(ExactScale::from_text(text).has_value(), whole) << '"' << text << '"';
  }
}

// One number alone, blanks around it allowed; its text and its float kept.
TEST(ScaleFactor, IsOneFiniteNumberAloneOnItsLine) {
  struct Case {
    const char* answer;
    const char* text;  // null: no factor
    float value;
  } cases[] = {
      {"1", "1", 1},         {" 0.3048 ", "0.3048", 0.3048f},
      {"\t-2\r", "-2", -2},  {"0x10", "0x10", 16},
      {"1e-3", "1e-3", 1e-3f}, {"3.28084", "3.28084", 3.28084f},
      {"0,3048", nullptr, 0}, {"2.5 m", nullptr, 0},
      {"", nullptr, 0},       {"inf", nullptr, 0},
      {"nan", nullptr, 0},    {"1e39", nullptr, 0},
  };
  for (const Case& c : cases) {
    std::optional<ScaleFactor> f = ScaleFactor::parse(c.answer);
    ASSERT_EQ(f.has_value(), c.text != nullptr) << '"' << c.answer << '"';
    if (!f) continue;
    EXPECT_EQ(f->text(), c.text);
    EXPECT_EQ(f->value(), c.value);
  }
  // The samples come from the number as typed, not from its float.
  EXPECT_EQ(ScaleFactor::parse("0.01")->exact().sample(100), 1);
  EXPECT_EQ(ScaleFactor::parse("0.7")->exact().sample(10), 7);
  EXPECT_EQ(ScaleFactor().exact().sample(-5), 65531) << "1 by default";
}

}  // namespace
