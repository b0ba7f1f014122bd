// The scale factor: the number typed, and its exact value, from which every
// sample comes.
#ifndef TOPOCONV_SCALE_FACTOR_H
#define TOPOCONV_SCALE_FACTOR_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/// A scale factor D held exactly, as typed or as a float's own value: the
/// float nearest a typed decimal is often just below it, and 100 x 0.01
/// must give 1, not 0. Only what the samples need is kept: the whole part
/// of |D| modulo 65536 and enough of its fraction to find floor(a x |D|)
/// for every elevation magnitude a.
class ExactScale {
 public:
  /// The number text stands for, read as strtof reads it but exactly:
  /// decimal with an optional exponent, or hexadecimal with a binary one.
  /// Nothing else may be in text; inf, nan and other words give nothing.
  static std::optional<ExactScale> from_text(const std::string& text);
  /// The exact value of a finite float; a float that is not finite gives 0.
  static ExactScale from_float(float value);

  /// trunc(v x D) modulo 65536, or 0 for an elevation above the cut-off.
  std::uint16_t sample(std::int16_t v) const;
  /// magnitudes[a] = floor(a x |D|) modulo 65536 for a from 0 to 32768,
  /// an addition apiece rather than a division.
  void magnitudes(std::uint16_t* magnitudes) const;
  bool negative() const { return negative_; }
  /// The least magnitude a from 1 to 32768 with floor(a x |D|) >= m, or
  /// kLargestMagnitude + 1 when there is none.
  std::uint32_t least_magnitude_reaching(std::uint32_t m) const;

  static constexpr std::uint32_t kLargestMagnitude = 32768;

 private:
  __extension__ typedef unsigned __int128 Wide;
  ExactScale() = default;
  ExactScale(bool negative, int base, std::vector<std::uint8_t> digits,
             std::int64_t point);
  /// floor(a x F) for the fraction F of |D|, given a x kept_ = q x unit_ + r.
  std::uint32_t fraction_floor(std::uint32_t a, std::uint32_t q,
                               Wide r) const {
    return q + (carry_possible_ && r + a > unit_ && at_least_critical_);
  }

  bool negative_ = false;
  std::uint16_t whole_ = 0;    ///< the whole part of |D| modulo 65536
  bool whole_wraps_ = false;   ///< the whole part of |D| is 65536 or more
  Wide kept_ = 0;              ///< the fraction's first digits, over unit_
  Wide unit_ = 1;              ///< the base to the power of the digits kept
  /// Some digit past the kept ones is not 0, so that a x kept could be
  /// just short of the next whole number where a x F reaches it.
  bool carry_possible_ = false;
  /// Whether the fraction reaches the one ratio m / a that a x kept falls
  /// just short of; every such a shares it (see the constructor).
  bool at_least_critical_ = false;
};

/// A scale factor as it is typed, in the dialogue or on the command line:
/// one number alone (see one_number), finite as a float, in a form
/// ExactScale::from_text reads. Parsed here only.
class ScaleFactor {
 public:
  /// The factor of an answer, or nothing for one that is no such number.
  static std::optional<ScaleFactor> parse(const std::string& answer);
  /// 1, for a run given no factor.
  ScaleFactor() : ScaleFactor("1", 1.0f, ExactScale::from_float(1.0f)) {}

  /// The number's own characters.
  const std::string& text() const { return text_; }
  /// Its float: the colour map's slope, which the dialogue shows.
  float value() const { return value_; }
  /// Its exact value, from which the samples come.
  const ExactScale& exact() const { return exact_; }

 private:
  ScaleFactor(std::string text, float value, ExactScale exact)
      : text_(std::move(text)), value_(value), exact_(std::move(exact)) {}

  std::string text_;
  float value_;
  ExactScale exact_;
};

#endif  // TOPOCONV_SCALE_FACTOR_H
