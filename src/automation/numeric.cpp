#include "src/automation/numeric.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "src/automation/status.h"
#include "src/automation/decimal_digits.h"

namespace asp {

bool shortDecimalOf(double value, std::uint64_t& digits, int& scale) noexcept {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const double magnitude = std::fabs(value);
  if (!(magnitude >= 1e-5 && magnitude < 1e15)) return false;  // NaN too
  for (int d = 0; d <= 15; ++d) {
    const double scaled = magnitude * kPowers[d];
    if (scaled >= 1e15) return false;
    // Below 2^52 the sum is exact, so this rounds to the nearest whole number.
    const auto whole = static_cast<std::uint64_t>(scaled + 0.5);
    const double nearest = static_cast<double>(whole);
    // The digits at the right scale sit within two units in the last place of `scaled` (the
    // value's own distance from them and the product's rounding); only then is the exact test,
    // a correctly rounded division, worth making.
    if (std::fabs(scaled - nearest) <= scaled * 1e-15 && nearest / kPowers[d] == magnitude) {
      digits = whole;
      scale = d;
      return true;
    }
  }
  return false;
}

namespace {

__extension__ typedef unsigned __int128 U128;
__extension__ typedef __int128 I128;

[[noreturn]] void overflow() { throw AutomationError(errors::kOverflow); }

// A 256-bit unsigned magnitude: wide enough for a product of two 96-bit magnitudes and for any
// operand scaled up by 10^28, so Decimal arithmetic is exact before its one rounding step.
struct Wide {
  std::uint64_t w[4] = {0, 0, 0, 0};

  static Wide of(const Decimal& d) {
    Wide r;
    r.w[0] = d.lo;
    r.w[1] = d.hi;
    return r;
  }
  bool isZero() const { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  bool fits96() const { return w[3] == 0 && w[2] == 0 && (w[1] >> 32) == 0; }
  // Multiplies by a small factor; false when the result leaves 256 bits.
  bool mulSmall(std::uint64_t f) {
    U128 carry = 0;
    for (auto& x : w) {
      U128 p = static_cast<U128>(x) * f + carry;
      x = static_cast<std::uint64_t>(p);
      carry = p >> 64;
    }
    return carry == 0;
  }
  std::uint32_t divSmall(std::uint32_t d) {
    U128 rem = 0;
    for (int i = 3; i >= 0; --i) {
      U128 cur = (rem << 64) | w[i];
      w[i] = static_cast<std::uint64_t>(cur / d);
      rem = cur % d;
    }
    return static_cast<std::uint32_t>(rem);
  }
  void add(const Wide& o) {
    U128 carry = 0;
    for (int i = 0; i < 4; ++i) {
      U128 s = static_cast<U128>(w[i]) + o.w[i] + carry;
      w[i] = static_cast<std::uint64_t>(s);
      carry = s >> 64;
    }
  }
  // Requires: *this >= o.
  void sub(const Wide& o) {
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
      std::uint64_t a = w[i], b = o.w[i];
      std::uint64_t d = a - b - borrow;
      borrow = (a < b || (a == b && borrow)) ? 1 : 0;
      w[i] = d;
    }
  }
  friend std::strong_ordering operator<=>(const Wide& a, const Wide& b) {
    for (int i = 3; i >= 0; --i) {
      if (a.w[i] != b.w[i]) return a.w[i] <=> b.w[i];
    }
    return std::strong_ordering::equal;
  }
  friend bool operator==(const Wide&, const Wide&) = default;
};

Wide product(const Decimal& a, const Decimal& b) {
  std::uint64_t x[2] = {a.lo, a.hi}, y[2] = {b.lo, b.hi};
  Wide r;
  for (int i = 0; i < 2; ++i) {
    U128 carry = 0;
    for (int j = 0; j < 2; ++j) {
      U128 p = static_cast<U128>(x[i]) * y[j] + r.w[i + j] + carry;
      r.w[i + j] = static_cast<std::uint64_t>(p);
      carry = p >> 64;
    }
    r.w[i + 2] += static_cast<std::uint64_t>(carry);
  }
  return r;
}

// Brings a magnitude at `scale` into range: at most 28 fraction digits and 96 bits, dropping digits
// with one rounding half to even. nullopt when even the whole number does not fit.
std::optional<Decimal> normalize(Wide m, int scale, bool negative, bool sticky = false) {
  std::uint32_t last = 0;
  bool dropped = false;
  while (scale > 0 && (scale > Decimal::kMaxScale || !m.fits96())) {
    if (dropped) sticky = sticky || last != 0;
    last = m.divSmall(10);
    dropped = true;
    --scale;
  }
  if (dropped) {
    bool odd = (m.w[0] & 1) != 0;
    if (last > 5 || (last == 5 && (sticky || odd))) {
      Wide one;
      one.w[0] = 1;
      m.add(one);
      if (!m.fits96()) {
        if (scale == 0) return std::nullopt;
        m.divSmall(10);  // 10^k exactly: the dropped digit is 0
        --scale;
      }
    }
  }
  if (!m.fits96()) return std::nullopt;
  Decimal d;
  d.lo = m.w[0];
  d.hi = static_cast<std::uint32_t>(m.w[1]);
  d.scale = static_cast<std::uint8_t>(scale);
  d.negative = negative && !m.isZero();
  return d;
}

Decimal normalizeOrOverflow(Wide m, int scale, bool negative) {
  auto d = normalize(m, scale, negative);
  if (!d) overflow();
  return *d;
}

Wide scaledUp(const Decimal& d, int by) {
  Wide m = Wide::of(d);
  for (int i = 0; i < by; ++i) m.mulSmall(10);
  return m;
}

Decimal addSigned(const Decimal& a, const Decimal& b, bool negateB) {
  int scale = std::max(a.scale, b.scale);
  Wide x = scaledUp(a, scale - a.scale), y = scaledUp(b, scale - b.scale);
  bool na = a.negative, nb = b.negative != negateB;
  if (na == nb) {
    x.add(y);
    return normalizeOrOverflow(x, scale, na);
  }
  if (x >= y) {
    x.sub(y);
    return normalizeOrOverflow(x, scale, na);
  }
  y.sub(x);
  return normalizeOrOverflow(y, scale, nb);
}

// Decimal from a digit string and a power of ten: value = digits × 10^exp10.
// `sticky`: nonzero digits were dropped below these, which tips an exact half upwards.
std::optional<Decimal> fromDigits(std::string_view digits, int exp10, bool negative,
                                  bool sticky = false) {
  Wide m;
  int scale = 0;
  std::size_t kept = 0;
  if (digits.size() <= 19) {
    // Up to 19 digits fit one word: the same value without the wide steps.
    std::uint64_t word = 0;
    for (char c : digits) word = word * 10 + static_cast<std::uint64_t>(c - '0');
    m.w[0] = word;
    kept = digits.size();
    digits = {};
  }
  for (char c : digits) {
    // 60 digits is far beyond what 96 bits hold; the rest only matters for rounding.
    if (kept < 60) {
      m.mulSmall(10);
      Wide digit;
      digit.w[0] = static_cast<std::uint64_t>(c - '0');
      m.add(digit);
      ++kept;
    } else {
      sticky = sticky || c != '0';
      ++exp10;
    }
  }
  if (exp10 > 0) {
    for (int i = 0; i < exp10; ++i) {
      if (!m.mulSmall(10) || !m.fits96()) return std::nullopt;
    }
  } else {
    scale = -exp10;
  }
  if (scale > 28 + 80) return Decimal{};  // far below the smallest step: zero
  return normalize(m, scale, negative, sticky);
}

}  // namespace

Currency Currency::fromDouble(double value) {
  double scaled = std::nearbyint(value * static_cast<double>(kScale));
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (!(scaled > -9223372036854775808.0 && scaled < 9223372036854775808.0)) overflow();
  return Currency{static_cast<std::int64_t>(scaled)};
}

// The same text as the Decimal of four places it converts to exactly.
std::string Currency::toString() const { return Decimal::fromCurrency(*this).toString(); }

Decimal Decimal::fromInt64(std::int64_t value) noexcept {
  Decimal d;
  d.negative = value < 0;
  d.lo =
      value < 0 ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
  return d;
}

Decimal Decimal::fromCurrency(Currency value) noexcept {
  Decimal d = fromInt64(value.scaled);
  d.scale = 4;
  return d;
}

Decimal Decimal::fromDouble(double value) {
  if (!std::isfinite(value)) overflow();
  if (value == 0) return Decimal{};
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = s[0] == '-';
  if (negative) s.remove_prefix(1);
  std::size_t e = s.find('e');
  int exp10 = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  auto d = fromDigits(digits, exp10 - 14, negative);
  if (!d) overflow();
  return *d;
}

std::optional<Decimal> Decimal::tryParse(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() && frac.empty()) return std::nullopt;
  char digits[256];
  std::size_t n = 0;
  bool sticky = false;
  int exp10 = 0;
  for (std::string_view part : {whole, frac}) {
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      if (n == 0 && c == '0' && part.data() == whole.data()) continue;  // leading zeros
      if (n < sizeof digits) {
        digits[n++] = c;
        if (part.data() == frac.data()) --exp10;
      } else if (part.data() == whole.data()) {
        return std::nullopt;
      } else {
        sticky = sticky || c != '0';
      }
    }
  }
  return fromDigits(std::string_view(digits, n), exp10, negative, sticky);
}

double Decimal::toDouble() const noexcept {
  try {
    std::string s = toString();
    double v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
  } catch (...) {
    return 0;
  }
}

std::string Decimal::toString() const {
  char text[kMaxTextBytes];
  return std::string(text, writeText(text));
}

namespace {

// Digits of a magnitude of up to 96 bits, through 64-bit arithmetic whenever it fits.
unsigned digitCountOf(std::uint64_t v) noexcept { return digits::countOf(v); }
unsigned digitCountOf(U128 v) noexcept {
  if (v <= UINT64_MAX) return digits::countOf(static_cast<std::uint64_t>(v));
  constexpr std::uint64_t k1e19 = 10000000000000000000ull;
  return 19 + digits::countOf(static_cast<std::uint64_t>(v / k1e19));  // 96 bits: below 10^29
}
std::uint64_t writeDigitsBefore(char* end, std::uint64_t v, unsigned count) noexcept {
  return digits::writeBefore(end, v, count);
}
U128 writeDigitsBefore(char* end, U128 v, unsigned count) noexcept {
  for (; count > 0 && v > UINT64_MAX; --count) {
    *--end = static_cast<char>('0' + static_cast<unsigned>(v % 10));
    v /= 10;
  }
  if (v > UINT64_MAX) return v;
  return digits::writeBefore(end, static_cast<std::uint64_t>(v), count);
}

// magnitude / 10^places, with a sign when `minus`: the fraction's trailing zeros are dropped, and
// the point with them when nothing is left; "0" in front of a fraction alone. Written from the
// right, its length known first, so no digit is copied twice.
template <class Magnitude>
std::size_t writeScaled(char* out, bool minus, Magnitude magnitude, unsigned places) noexcept {
  while (places > 0 && magnitude % 10 == 0) {
    magnitude /= 10;
    --places;
  }
  const unsigned n = digitCountOf(magnitude);
  const unsigned wholeDigits = n > places ? n - places : 1;
  const std::size_t length = (minus ? 1 : 0) + wholeDigits + (places > 0 ? places + 1 : 0);
  char* p = out + length;
  if (places > 0) {
    magnitude = writeDigitsBefore(p, magnitude, places);
    p -= places;
    *--p = '.';
  }
  writeDigitsBefore(p, magnitude, wholeDigits);
  if (minus) *out = '-';
  return length;
}

}  // namespace

std::size_t Decimal::writeText(char* out) const noexcept {
  if (hi == 0) return writeScaled(out, negative && lo != 0, lo, scale);
  return writeScaled(out, negative, (static_cast<U128>(hi) << 64) | lo, scale);
}

std::optional<std::int64_t> Decimal::roundToInt64() const noexcept {
  Wide m = Wide::of(*this);
  std::uint32_t last = 0;
  bool sticky = false;
  for (int i = 0; i < scale; ++i) {
    sticky = sticky || last != 0;
    last = m.divSmall(10);
  }
  if (last > 5 || (last == 5 && (sticky || (m.w[0] & 1)))) {
    Wide one;
    one.w[0] = 1;
    m.add(one);
  }
  if (m.w[1] != 0 || m.w[2] != 0 || m.w[3] != 0) return std::nullopt;
  std::uint64_t mag = m.w[0];
  if (negative) {
    if (mag > 9223372036854775808ull) return std::nullopt;
    return mag == 9223372036854775808ull ? INT64_MIN : -static_cast<std::int64_t>(mag);
  }
  if (mag > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(mag);
}

Decimal operator+(const Decimal& a, const Decimal& b) { return addSigned(a, b, false); }
Decimal operator-(const Decimal& a, const Decimal& b) { return addSigned(a, b, true); }

Decimal operator*(const Decimal& a, const Decimal& b) {
  return normalizeOrOverflow(product(a, b), a.scale + b.scale, a.negative != b.negative);
}

Decimal operator-(const Decimal& a) noexcept {
  Decimal r = a;
  r.negative = !a.negative && !a.isZero();
  return r;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept {
  bool na = a.negative && !a.isZero(), nb = b.negative && !b.isZero();
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  int scale = std::max(a.scale, b.scale);
  Wide x = scaledUp(a, scale - a.scale), y = scaledUp(b, scale - b.scale);
  auto mag = x <=> y;
  return na ? 0 <=> mag : mag;
}

}  // namespace asp
