// Currency and Decimal: the two exact number kinds of a Variant.
//
// Currency is a 64-bit count of ten-thousandths. Decimal is a 96-bit unsigned magnitude with a
// sign and a power-of-ten scale from 0 to 28 (value = ±magnitude / 10^scale). Both are plain
// values; arithmetic that leaves their range raises the overflow error (6).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace asp {

struct Currency {
  std::int64_t scaled = 0;  // value × 10,000

  static constexpr std::int64_t kScale = 10000;
  static Currency fromDouble(double value);  // rounds half to even; overflow error when too big
  double toDouble() const noexcept { return static_cast<double>(scaled) / kScale; }
  // Exact decimal text, no trailing zeros ("12.5", "-0.0001", "3").
  std::string toString() const;
  friend constexpr auto operator<=>(const Currency&, const Currency&) = default;
};

// `value` as ±digits / 10^scale: the shortest decimal that reads back as `value`, when it has at
// most 15 significant digits, 0 <= scale <= 15 and 1e-5 <= |value| < 1e15. False otherwise, and
// the caller takes the general way. It is what a shortest-form conversion gives for such a value
// (a decimal of 15 digits or fewer that reads back is the only one of its length), found with a
// few multiplications instead: the short decimals databases keep (prices, measures) are found in
// a few steps.
bool shortDecimalOf(double value, std::uint64_t& digits, int& scale) noexcept;

struct Decimal {
  std::uint64_t lo = 0;  // magnitude bits 0..63
  std::uint32_t hi = 0;  // magnitude bits 64..95
  std::uint8_t scale = 0;
  bool negative = false;

  static constexpr int kMaxScale = 28;

  static Decimal fromInt64(std::int64_t value) noexcept;
  static Decimal fromCurrency(Currency value) noexcept;
  // Rounds to at most 15 significant digits first, as a double holds no more; overflow when too
  // big.
  static Decimal fromDouble(double value);
  // Reads "[-+]digits[.digits]" exactly; more than 28 fraction digits are rounded half to even.
  // nullopt when the text is not of that form or the value does not fit 96 bits.
  static std::optional<Decimal> tryParse(std::string_view text) noexcept;

  double toDouble() const noexcept;
  bool isZero() const noexcept { return hi == 0 && lo == 0; }
  // Exact decimal text, no trailing zeros in the fraction ("123.45", "-7", "0.5").
  std::string toString() const;
  // The same text written into `out`, which has room for kMaxTextBytes; gives its length.
  static constexpr std::size_t kMaxTextBytes = 32;
  std::size_t writeText(char* out) const noexcept;

  // Rounds half to even to a whole number; nullopt when it does not fit 64 bits.
  std::optional<std::int64_t> roundToInt64() const noexcept;

  // Exact where the result fits; the scale is reduced (rounding half to even) when a product needs
  // more than 28 fraction digits or 96 bits. Raise overflow when the whole part does not fit.
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a) noexcept;
  // By value: 1.50 equals 1.5.
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept;
  friend bool operator==(const Decimal& a, const Decimal& b) noexcept {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

}  // namespace asp
