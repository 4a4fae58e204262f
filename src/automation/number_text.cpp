#include "src/automation/number_text.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "src/automation/decimal_digits.h"

namespace asp {

namespace {

__extension__ typedef unsigned __int128 U128;

// |x| rounded to 15 significant digits, halves to even, as std::to_chars rounds it: `digits`
// (10^14 <= digits < 10^15) and the power of ten of the first one. Exact: |x| is its 53-bit
// significand times a power of two, and scaling it by 10^s is a product with 5^s and a shift, which
// 128 bits hold over this range. Requires: 1e-5 <= |x| < 1e15.
void fifteenDigitsOf(double x, std::uint64_t& digits, int& exp10) noexcept {
  static constexpr std::uint64_t kPowersOf5[] = {1ull,
                                                 5ull,
                                                 25ull,
                                                 125ull,
                                                 625ull,
                                                 3125ull,
                                                 15625ull,
                                                 78125ull,
                                                 390625ull,
                                                 1953125ull,
                                                 9765625ull,
                                                 48828125ull,
                                                 244140625ull,
                                                 1220703125ull,
                                                 6103515625ull,
                                                 30517578125ull,
                                                 152587890625ull,
                                                 762939453125ull,
                                                 3814697265625ull,
                                                 19073486328125ull};
  assert(std::fabs(x) >= 1e-5 && std::fabs(x) < 1e15);
  constexpr std::uint64_t k1e14 = 100000000000000ull;
  const auto bits = std::bit_cast<std::uint64_t>(x);
  // |x| = significand · 2^(binaryExponent - 52), with 2^binaryExponent <= |x|.
  const int binaryExponent = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  const std::uint64_t significand = (bits & ((1ull << 52) - 1)) | (1ull << 52);
  // The first digit's power is floor(binaryExponent · log10 2) or one more; from the larger one
  // (never above 14 here) the scaled value is below 10^15, and at most one step short of 10^14.
  exp10 = std::min(((binaryExponent * 78913) >> 18) + 1, 14);
  const int s = 14 - exp10;
  assert(s >= 0 && static_cast<std::size_t>(s) < std::size(kPowersOf5));
  U128 scaled = static_cast<U128>(significand) * kPowersOf5[s];
  int shift = 52 - binaryExponent - s;  // 3 to 50 over the range
  auto whole = static_cast<std::uint64_t>(scaled >> shift);
  if (whole < k1e14) {
    scaled *= 5;
    --shift;
    --exp10;
    whole = static_cast<std::uint64_t>(scaled >> shift);
  }
  const U128 rest = scaled & ((U128{1} << shift) - 1);
  const U128 half = U128{1} << (shift - 1);
  if (rest > half || (rest == half && (whole & 1) != 0)) ++whole;
  if (whole == 10 * k1e14) {
    whole = k1e14;
    ++exp10;
  }
  digits = whole;
}

// Powers of ten that strip up to 15 trailing zeros in four steps, and the zeros each strips.
struct TrailingZeroStep {
  std::uint64_t power;
  std::size_t zeros;
};
constexpr TrailingZeroStep kTrailingZeroSteps[] = {{100000000, 8}, {10000, 4}, {100, 2}, {10, 1}};

// Single and Double: `digits` significant digits, trailing zeros dropped, exponent form from
// 10^fixedLimit up and below 10^-5.
template <class Real>
std::size_t formatReal(char* out, Real x, int digits, int fixedLimit) noexcept {
  char* p = out;
  if (x == 0) {
    *p++ = '0';
    return 1;
  }
  if (std::isnan(x)) {
    std::memcpy(out, "NaN", 3);
    return 3;
  }
  if (std::isinf(x)) {
    std::string_view s = x < 0 ? "-Infinity" : "Infinity";
    std::memcpy(out, s.data(), s.size());
    return s.size();
  }
  // The significant digits; past them zeros, which the fixed form's whole part may need. The
  // form below copies kRun of them at a time, as `out` has room for.
  char mant[32];
  std::memset(mant, '0', sizeof mant);
  constexpr std::size_t kRun = 16;
  const auto copyRun = [&](char* to, std::size_t from) noexcept {
    assert(to + kRun <= out + kRealTextRoom && from + kRun <= sizeof mant);
    std::memcpy(to, mant + from, kRun);
  };
  std::size_t m = 0;
  int exp10 = 0;
  const Real magnitude = std::fabs(x);
  if (std::is_same_v<Real, double> && magnitude >= 1e-5 && magnitude < 1e15) {
    // A double's shortest form that reads back, when it has no more than 15 digits, is also the
    // double rounded to 15 digits: at a normal double, 15-digit decimals lie more than four
    // steps of the double apart, so the shortest is the nearest of them.
    if (x < 0) *p++ = '-';
    std::uint64_t rounded = 0;
    fifteenDigitsOf(static_cast<double>(x), rounded, exp10);
    // Its trailing zeros (at most 14) go before any digit is written.
    m = 15;
    for (const auto& [power, zeros] : kTrailingZeroSteps) {
      if (rounded % power == 0) {
        rounded /= power;
        m -= zeros;
      }
    }
    digits::writeBefore(mant + m, rounded, static_cast<unsigned>(m));
  } else {
    char sci[48];
    std::to_chars_result r{};
    if constexpr (std::is_same_v<Real, double>) {
      // Subnormal doubles are not so dense: their shortest form counts where it is short.
      r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
      std::size_t e = static_cast<std::size_t>(std::find(sci, r.ptr, 'e') - sci);
      std::size_t sign = sci[0] == '-' ? 1 : 0;
      std::size_t mantissaDigits = e - sign - (e > sign + 1 ? 1 : 0);  // without sign and point
      if (mantissaDigits > static_cast<std::size_t>(digits)) {
        r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific, digits - 1);
      }
    } else {
      r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific, digits - 1);
    }
    std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
    if (s[0] == '-') {
      *p++ = '-';
      s.remove_prefix(1);
    }
    std::size_t e = s.find('e');
    std::string_view es = s.substr(e + 1);
    if (es[0] == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp10);
    for (char c : s.substr(0, e)) {
      if (c != '.') mant[m++] = c;
    }
  }
  while (m > 1 && mant[m - 1] == '0') --m;
  if (exp10 >= fixedLimit || exp10 < -5) {
    *p++ = mant[0];
    if (m > 1) {
      *p++ = '.';
      copyRun(p, 1);
      p += m - 1;
    }
    *p++ = 'E';
    *p++ = exp10 < 0 ? '-' : '+';
    auto power = static_cast<unsigned>(exp10 < 0 ? -exp10 : exp10);
    if (power >= 100) {
      *p++ = static_cast<char>('0' + power / 100);
      power %= 100;
    }
    digits::writePair(p, power);
    p += 2;
  } else if (exp10 < 0) {
    std::memcpy(p, "0.0000", 6);  // "0." and the zeros after the point
    p += 1 - exp10;
    copyRun(p, 0);
    p += m;
  } else {
    auto whole = static_cast<std::size_t>(exp10) + 1;
    copyRun(p, 0);
    p += whole;
    if (m > whole) {
      *p++ = '.';
      copyRun(p, whole);
      p += m - whole;
    }
  }
  return static_cast<std::size_t>(p - out);
}

}  // namespace

std::size_t writeSingleText(char* out, float x) noexcept { return formatReal(out, x, 7, 7); }

std::size_t writeDoubleText(char* out, double x) noexcept { return formatReal(out, x, 15, 15); }

}  // namespace asp
