// The scale factor as an exact number: its whole part modulo 65536 and its
// fraction, enough of both to give trunc(v x D) modulo 65536 exactly.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "console.h"
#include "dem_format.h"
#include "scale_factor.h"

namespace {

int digit_value(char c, int radix) {
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  return d < radix ? d : -1;
}

bool is_exponent_mark(char c, bool hex) {
  return hex ? (c == 'p' || c == 'P') : (c == 'e' || c == 'E');
}

// Any exponent past this gives a float of 0 or infinity, and no sample
// changes with it, so it only has to stay clear of overflow.
constexpr std::int64_t kExponentLimit = std::int64_t{1} << 50;

// The digits of |D| after normalising: digit(k) is the one worth
// base^(point - 1 - k), 0 outside the digits.
struct Digits {
  const std::vector<std::uint8_t>& d;
  std::size_t first;
  std::int64_t count;
  std::uint8_t operator()(std::int64_t k) const {
    return k >= 0 && k < count ? d[first + static_cast<std::size_t>(k)] : 0;
  }
};

// Whether the fraction of |D| is at least m / a, by long division of m / a
// against its digits. Linear in the digits, done once per factor.
bool fraction_at_least(const Digits& digit, std::int64_t point, int base,
                       std::uint32_t m, std::uint32_t a) {
  if (m >= a) return false;
  std::uint32_t rest = m;
  for (std::int64_t k = point; k < digit.count; ++k) {
    rest *= static_cast<std::uint32_t>(base);
    std::uint32_t want = rest / a;
    rest %= a;
    std::uint32_t have = digit(k);
    if (have != want) return have > want;
  }
  return rest == 0;
}

}  // namespace

std::optional<ExactScale> ExactScale::from_text(const std::string& text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  bool hex = n - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X');
  if (hex) i += 2;
  // A hexadecimal digit is four binary ones, so that its exponent of 2
  // moves the point a whole digit at a time.
  int base = hex ? 2 : 10;
  std::vector<std::uint8_t> digits;
  std::int64_t point = 0;
  bool after_point = false;
  bool any_digit = false;
  for (; i < n; ++i) {
    if (text[i] == '.' && !after_point) {
      after_point = true;
      continue;
    }
    int d = digit_value(text[i], hex ? 16 : 10);
    if (d < 0) break;
    any_digit = true;
    if (hex) {
      for (int bit = 3; bit >= 0; --bit)
        digits.push_back(static_cast<std::uint8_t>((d >> bit) & 1));
      if (!after_point) point += 4;
    } else {
      digits.push_back(static_cast<std::uint8_t>(d));
      if (!after_point) ++point;
    }
  }
  if (!any_digit) return std::nullopt;
  if (i < n && is_exponent_mark(text[i], hex)) {
    ++i;
    bool below = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) below = text[i++] == '-';
    std::size_t start = i;
    std::int64_t exponent = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
      exponent = std::min(exponent * 10 + (text[i] - '0'), kExponentLimit);
    if (i == start) return std::nullopt;
    point += below ? -exponent : exponent;
  }
  if (i != n) return std::nullopt;
  return ExactScale(negative, base, std::move(digits), point);
}

ExactScale ExactScale::from_float(float value) {
  if (!std::isfinite(value)) return ExactScale();
  // "%a" writes a double's binary digits in full, and a float converts to a
  // double exactly.
  char text[64];
  std::snprintf(text, sizeof text, "%a", static_cast<double>(value));
  return from_text(text).value_or(ExactScale());
}

ExactScale::ExactScale(bool negative, int base, std::vector<std::uint8_t> d,
                       std::int64_t point)
    : negative_(negative) {
  std::size_t first = 0;
  while (first < d.size() && d[first] == 0) ++first;
  std::size_t last = d.size();
  while (last > first && d[last - 1] == 0) --last;
  if (first == last) return;
  point -= static_cast<std::int64_t>(first);
  const Digits digit{d, first, static_cast<std::int64_t>(last - first)};
  const auto b = static_cast<std::uint32_t>(base);

  // Only the whole part's low 16 bits reach a sample; base^16 is a
  // multiple of 65536 in base 10 and base 2, so the zeros that an exponent
  // adds past the digits end the loop within 16 turns.
  std::uint32_t whole = 0;
  // The whole part itself, held only up to 65536: past that every sample
  // of a non-zero elevation wraps.
  std::uint32_t held = 0;
  std::int64_t whole_digits = std::min(point, digit.count);
  for (std::int64_t k = 0; k < whole_digits; ++k) {
    whole = (whole * b + digit(k)) & 0xFFFF;
    held = std::min<std::uint32_t>(held * b + digit(k), 65536);
  }
  for (std::int64_t k = digit.count; k < point && whole != 0; ++k)
    whole = (whole * b) & 0xFFFF;
  for (std::int64_t k = digit.count; k < point && held < 65536; ++k)
    held = std::min<std::uint32_t>(held * b, 65536);
  whole_ = static_cast<std::uint16_t>(whole);
  whole_wraps_ = held >= 65536;

  // kept_ / unit_ is the fraction cut after its first digits. unit_ stays
  // at or below 2^100, so that 32768 x kept_ fits in 128 bits.
  const int kept_digits = base == 10 ? 27 : 100;
  for (int j = 0; j < kept_digits; ++j) {
    kept_ = kept_ * b + digit(point + j);
    unit_ *= b;
  }
  // The last digit is never 0.
  carry_possible_ = digit.count > point + kept_digits;
  if (!carry_possible_ || kept_ == 0) return;

  // With the digits cut, a x F lies in [a x kept, a x kept + a) over unit_,
  // and only when the whole number m = floor(a x kept / unit_) + 1 falls
  // in there does the rest of the fraction decide floor(a x F): it is m if
  // F >= m / a. Every such m / a lies within 1 / unit_ above kept / unit_,
  // and two different ratios with denominators up to 32768 are at least
  // 2^-30 apart, so all of them are one and the same ratio: a single long
  // division settles every a.
  Wide r = 0;
  std::uint32_t q = 0;
  for (std::uint32_t a = 1; a <= kLargestMagnitude; ++a) {
    r += kept_;
    if (r >= unit_) {
      r -= unit_;
      ++q;
    }
    if (r + a > unit_) {
      at_least_critical_ = fraction_at_least(digit, point, base, q + 1, a);
      break;
    }
  }
}

std::uint16_t ExactScale::sample(std::int16_t v) const {
  if (v > bsq::kCutOff) return 0;
  std::uint32_t a = v < 0 ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(v))
                          : static_cast<std::uint32_t>(v);
  Wide product = Wide{a} * kept_;
  auto q = static_cast<std::uint32_t>(product / unit_);
  std::uint32_t magnitude =
      a * whole_ + fraction_floor(a, q, product - Wide{q} * unit_);
  // trunc(v x D) = sign(v) sign(D) floor(|v| |D|).
  if ((v < 0) != negative_) magnitude = 0u - magnitude;
  return static_cast<std::uint16_t>(magnitude & 0xFFFF);
}

void ExactScale::magnitudes(std::uint16_t* magnitudes) const {
  Wide r = 0;
  std::uint32_t q = 0;
  magnitudes[0] = 0;
  for (std::uint32_t a = 1; a <= kLargestMagnitude; ++a) {
    r += kept_;
    if (r >= unit_) {
      r -= unit_;
      ++q;
    }
    magnitudes[a] =
        static_cast<std::uint16_t>((a * whole_ + fraction_floor(a, q, r)) & 0xFFFF);
  }
}

std::uint32_t ExactScale::least_magnitude_reaching(std::uint32_t m) const {
  // floor(a x |D|) never falls as a grows, so a search by halves finds it.
  auto reaches = [&](std::uint32_t a) {
    if (whole_wraps_) return true;
    Wide product = Wide{a} * kept_;
    auto q = static_cast<std::uint32_t>(product / unit_);
    std::uint64_t floor = std::uint64_t{a} * whole_ +
                          fraction_floor(a, q, product - Wide{q} * unit_);
    return floor >= m;
  };
  std::uint32_t low = 1, high = kLargestMagnitude + 1;
  while (low < high) {
    std::uint32_t middle = low + (high - low) / 2;
    if (reaches(middle))
      high = middle;
    else
      low = middle + 1;
  }
  return low;
}

std::optional<ScaleFactor> ScaleFactor::parse(const std::string& answer) {
  float value = 0;
  std::string number;
  if (!one_number(answer, value, number) || !std::isfinite(value))
    return std::nullopt;
  std::optional<ExactScale> exact = ExactScale::from_text(number);
  if (!exact) return std::nullopt;
  return ScaleFactor(number, value, std::move(*exact));
}
