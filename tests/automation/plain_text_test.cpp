// writePlainText: the text forms of numbers, dates and the other plain kinds, byte for byte. A
// table of edge values with their texts, and seeded random values checked against the rules
// written the plain way (through std::to_chars, std::chrono and strings).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "src/automation/operations.h"
#include "tests/automation/variant_testing.h"

namespace asp {
namespace {

using testing::errorNumberOf;

// Checks the text that writePlainText gives for numbers, dates, Decimals, Currencies, Booleans and
// errors in two ways. Fixed tables pin edge values to exact texts or to the overflow error. Seeded
// random loops compare the writer with a second, slower statement of the same rules: reals go
// through scientificOf and expectedRealText, dates through expectedDateText, Decimals and
// Currencies through expectedScaledText over a 128-bit magnitude. The expected side does not call
// the writer, so a change of rule has to be made in both places.
__extension__ typedef unsigned __int128 U128;

// writePlainText returns the number of characters it wrote, and the string is built from that
// count, so no terminator is needed. An error raised inside passes straight through to the caller,
// which the overflow test depends on.
std::string plainText(const Variant& v) {
  char text[kPlainTextBytes];
  return std::string(text, writePlainText(text, v));
}

// Each row goes through plainText and must match exactly. Rows that need a tie, a carry or a limit
// are here because random values would seldom hit them.
TEST(PlainTextTest, EdgeValuesOfEachKind) {
  struct Case {
    Variant value;
    // Views a string literal, so it stays valid for the whole run and can also serve as the trace
    // label.
    std::string_view text;
  };
  const Case cases[] = {
      // Whole numbers; from 1e15 up the exponent form.
      {Variant::dbl(0.0), "0"},
      {Variant::dbl(-0.0), "0"},
      {Variant::dbl(1.0), "1"},
      {Variant::dbl(-1.0), "-1"},
      {Variant::dbl(42.0), "42"},
      {Variant::dbl(100.0), "100"},
      {Variant::dbl(1e6), "1000000"},
      {Variant::dbl(1e14), "100000000000000"},
      {Variant::dbl(123456789012345.0), "123456789012345"},
      {Variant::dbl(999999999999999.0), "999999999999999"},
      {Variant::dbl(9007199254740992.0), "9.00719925474099E+15"},
      {Variant::dbl(9007199254740993.0), "9.00719925474099E+15"},
      {Variant::dbl(1e15), "1E+15"},
      {Variant::dbl(1e16), "1E+16"},
      {Variant::dbl(1e21), "1E+21"},
      {Variant::dbl(1.5e21), "1.5E+21"},
      {Variant::dbl(1e22), "1E+22"},
      {Variant::dbl(1e23), "1E+23"},
      {Variant::dbl(1e100), "1E+100"},
      {Variant::dbl(1.7976931348623157e308), "1.79769313486232E+308"},
      {Variant::dbl(-1e21), "-1E+21"},
      // Short decimals, as databases keep them.
      {Variant::dbl(0.1), "0.1"},
      {Variant::dbl(0.1 + 0.2), "0.3"},
      {Variant::dbl(1.38), "1.38"},
      {Variant::dbl(-1.231), "-1.231"},
      {Variant::dbl(2.675), "2.675"},
      {Variant::dbl(5863.12), "5863.12"},
      {Variant::dbl(-5863.12), "-5863.12"},
      {Variant::dbl(10987.41), "10987.41"},
      {Variant::dbl(0.5), "0.5"},
      {Variant::dbl(2.5), "2.5"},
      // More than 15 significant digits: rounded to 15, halves to even.
      {Variant::dbl(1.0 / 3), "0.333333333333333"},
      {Variant::dbl(2.0 / 3), "0.666666666666667"},
      {Variant::dbl(-2.0 / 3), "-0.666666666666667"},
      {Variant::dbl(0.1 + 0.7), "0.8"},
      {Variant::dbl(5864.581999999999), "5864.582"},
      {Variant::dbl(5881.3949999999995), "5881.395"},
      {Variant::dbl(-5890.166999999999), "-5890.167"},
      {Variant::dbl(123456789012345.6), "123456789012346"},
      {Variant::dbl(12345678901234.56), "12345678901234.6"},
      {Variant::dbl(1.2345678901234567), "1.23456789012346"},
      {Variant::dbl(0.012345678901234567), "0.0123456789012346"},
      {Variant::dbl(0.0123456789012345), "0.0123456789012345"},
      {Variant::dbl(0.000123), "0.000123"},
      {Variant::dbl(1.23456789012345e-5), "0.0000123456789012345"},
      {Variant::dbl(1.2345678901234567e-5), "0.0000123456789012346"},
      {Variant::dbl(123456789012345.5), "123456789012346"},
      {Variant::dbl(123456789012344.5), "123456789012344"},
      {Variant::dbl(-123456789012345.5), "-123456789012346"},
      // Rounding that carries into a new digit, and across the switch to the exponent form.
      {Variant::dbl(999999999999999.4), "999999999999999"},
      {Variant::dbl(999999999999999.5), "1E+15"},
      {Variant::dbl(999999999999999.9), "1E+15"},
      {Variant::dbl(std::nextafter(1e15, 0.0)), "1E+15"},
      {Variant::dbl(99999999999999.99), "100000000000000"},
      {Variant::dbl(999.9999999999999), "1000"},
      {Variant::dbl(-999.9999999999999), "-1000"},
      {Variant::dbl(0.9999999999999999), "1"},
      // Around 1e-5, where the exponent form starts below; tiny and subnormal magnitudes.
      {Variant::dbl(9.999999999999999e-6), "0.00001"},
      {Variant::dbl(-9.999999999999999e-6), "-0.00001"},
      {Variant::dbl(9.99999999999999e-6), "9.99999999999999E-06"},
      {Variant::dbl(1e-5), "0.00001"},
      {Variant::dbl(-1e-5), "-0.00001"},
      {Variant::dbl(std::nextafter(1e-5, 0.0)), "0.00001"},
      {Variant::dbl(std::nextafter(1e-5, 1.0)), "0.00001"},
      {Variant::dbl(1.5e-5), "0.000015"},
      {Variant::dbl(1e-6), "1E-06"},
      {Variant::dbl(1e-7), "1E-07"},
      {Variant::dbl(-1.25e-100), "-1.25E-100"},
      {Variant::dbl(5e-324), "5E-324"},
      {Variant::dbl(2.2250738585072014e-308), "2.2250738585072E-308"},
      {Variant::dbl(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Variant::dbl(-std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Variant::dbl(std::numeric_limits<double>::infinity()), "Infinity"},
      {Variant::dbl(-std::numeric_limits<double>::infinity()), "-Infinity"},
      // Single: 7 significant digits, the exponent form from 1e7 up.
      {Variant::single(0.1f), "0.1"},
      {Variant::single(0.3f), "0.3"},
      {Variant::single(1.0f / 3), "0.3333333"},
      {Variant::single(1234567.0f), "1234567"},
      {Variant::single(16777217.0f), "1.677722E+07"},
      {Variant::single(1e7f), "1E+07"},
      {Variant::single(9.9999999f), "10"},
      {Variant::single(3.4028235e38f), "3.402823E+38"},
      {Variant::single(1.17549435e-38f), "1.175494E-38"},
      {Variant::single(1e-45f), "1.401298E-45"},
      {Variant::single(-0.0f), "0"},
      {Variant::single(-2.5f), "-2.5"},
      {Variant::single(1e-5f), "0.00001"},
      {Variant::single(9.999999e-6f), "9.999999E-06"},
      {Variant::single(std::numeric_limits<float>::quiet_NaN()), "NaN"},
      {Variant::single(-std::numeric_limits<float>::infinity()), "-Infinity"},
      // Dates: time alone on day 0, the date alone at midnight, fractions rounded to the second.
      {Variant::date(0.0), "00:00:00"},
      {Variant::date(0.5), "12:00:00"},
      {Variant::date(0.25 + 1e-10), "06:00:00"},
      {Variant::date(0.5 / 86400), "00:00:01"},
      {Variant::date(1.5 / 86400), "00:00:02"},
      {Variant::date(0.99999999), "1899-12-31"},
      {Variant::date(1.0), "1899-12-31"},
      // Before day 0 the fraction still counts forward from midnight.
      {Variant::date(-1.0), "1899-12-29"},
      {Variant::date(-0.5), "12:00:00"},
      {Variant::date(-1.25), "1899-12-29 06:00:00"},
      {Variant::date(-1.5), "1899-12-29 12:00:00"},
      {Variant::date(-1.99999999), "00:00:00"},
      {Variant::date(2.0 - 1e-9), "1900-01-01"},
      {Variant::date(60.0), "1900-02-28"},
      {Variant::date(61.0), "1900-03-01"},
      {Variant::date(36526.0), "2000-01-01"},
      {Variant::date(36526.0 + 0.5 / 86400), "2000-01-01 00:00:01"},
      {Variant::date(36526.999999), "2000-01-02"},
      {Variant::date(36526.99999999), "2000-01-02"},
      {Variant::date(36585.0), "2000-02-29"},
      {Variant::date(36585.5), "2000-02-29 12:00:00"},
      {Variant::date(-109208.0), "1600-12-29"},
      {Variant::date(-109208.75), "1600-12-29 18:00:00"},
      // The first and last days; the last half second of 9999 stays on its last second, as no
      // date text names year 10000.
      {Variant::date(-657434.0), "0100-01-01"},
      {Variant::date(-657434.0 + 0.5), "0100-01-02 12:00:00"},
      {Variant::date(-657433.99999999), "0100-01-03"},
      {Variant::date(2958465.0), "9999-12-31"},
      {Variant::date(2958465.99999), "9999-12-31 23:59:59"},
      {Variant::date(2958465.999999999), "9999-12-31 23:59:59"},
      {Variant::date(2958465.0 + 86399.7 / 86400), "9999-12-31 23:59:59"},
      {Variant::date(45000.123456789), "2023-03-15 02:57:47"},
      // Decimal: every scale, trailing zeros dropped, zero and negative zero, the high word.
      {Variant::decimal(Decimal{1, 0, 0, false}), "1"},
      {Variant::decimal(Decimal{1, 0, 1, false}), "0.1"},
      {Variant::decimal(Decimal{1, 0, 2, false}), "0.01"},
      {Variant::decimal(Decimal{1, 0, 5, false}), "0.00001"},
      {Variant::decimal(Decimal{1, 0, 19, false}), "0.0000000000000000001"},
      {Variant::decimal(Decimal{1, 0, 20, false}), "0.00000000000000000001"},
      {Variant::decimal(Decimal{1, 0, 28, true}), "-0.0000000000000000000000000001"},
      {Variant::decimal(Decimal{1234567890123456789, 0, 0, false}), "1234567890123456789"},
      {Variant::decimal(Decimal{1234567890123456789, 0, 1, false}), "123456789012345678.9"},
      {Variant::decimal(Decimal{1234567890123456789, 0, 5, false}), "12345678901234.56789"},
      {Variant::decimal(Decimal{1234567890123456789, 0, 18, false}), "1.234567890123456789"},
      {Variant::decimal(Decimal{1234567890123456789, 0, 19, false}), "0.1234567890123456789"},
      {Variant::decimal(Decimal{1234567890123456789, 0, 20, false}), "0.01234567890123456789"},
      {Variant::decimal(Decimal{1234567890123456789, 0, 28, false}),
       "0.0000000001234567890123456789"},
      {Variant::decimal(Decimal{1234500, 0, 2, false}), "12345"},
      {Variant::decimal(Decimal{1234500, 0, 4, false}), "123.45"},
      {Variant::decimal(Decimal{1000, 0, 3, false}), "1"},
      {Variant::decimal(Decimal{1098741, 0, 2, false}), "10987.41"},
      {Variant::decimal(Decimal{1099700, 0, 2, false}), "10997"},
      {Variant::decimal(Decimal{1001, 0, 3, true}), "-1.001"},
      {Variant::decimal(Decimal{0, 0, 0, false}), "0"},
      {Variant::decimal(Decimal{0, 0, 2, false}), "0"},
      {Variant::decimal(Decimal{0, 0, 28, false}), "0"},
      {Variant::decimal(Decimal{0, 0, 2, true}), "0"},
      {Variant::decimal(Decimal{12345, 0, 2, true}), "-123.45"},
      {Variant::decimal(Decimal{10000000000000000000ull, 0, 19, false}), "1"},
      {Variant::decimal(Decimal{9999999999999999999ull, 0, 19, false}), "0.9999999999999999999"},
      {Variant::decimal(Decimal{UINT64_MAX, 0, 0, false}), "18446744073709551615"},
      {Variant::decimal(Decimal{UINT64_MAX, 0, 19, false}), "1.8446744073709551615"},
      {Variant::decimal(Decimal{UINT64_MAX, 0, 20, true}), "-0.18446744073709551615"},
      {Variant::decimal(Decimal{UINT64_MAX, 0xFFFFFFFF, 0, false}),
       "79228162514264337593543950335"},
      {Variant::decimal(Decimal{UINT64_MAX, 0xFFFFFFFF, 28, true}),
       "-7.9228162514264337593543950335"},
      {Variant::decimal(Decimal{0, 1, 0, false}), "18446744073709551616"},
      {Variant::decimal(Decimal{UINT64_MAX, 0xFFFFFFFF, 2, false}),
       "792281625142643375935439503.35"},
      {Variant::decimal(Decimal{0, 1, 10, false}), "1844674407.3709551616"},
      {Variant::decimal(Decimal{0x6BC75E2D63100000ull, 5, 20, false}), "1"},
      {Variant::decimal(Decimal{0x6BC75E2D63100000ull, 5, 0, true}), "-100000000000000000000"},
      {Variant::decimal(Decimal{0x6BC75E2D63100001ull, 5, 28, false}),
       "0.0000000100000000000000000001"},
      {Variant::currency({0}), "0"},
      {Variant::currency({1}), "0.0001"},
      {Variant::currency({-1}), "-0.0001"},
      {Variant::currency({10}), "0.001"},
      {Variant::currency({-10}), "-0.001"},
      {Variant::currency({100}), "0.01"},
      {Variant::currency({10000}), "1"},
      {Variant::currency({125000}), "12.5"},
      {Variant::currency({123456789}), "12345.6789"},
      {Variant::currency({-123456789}), "-12345.6789"},
      {Variant::currency({INT64_MAX}), "922337203685477.5807"},
      {Variant::currency({INT64_MIN}), "-922337203685477.5808"},
      {Variant::byte(0), "0"},
      {Variant::byte(255), "255"},
      {Variant::integer(-32768), "-32768"},
      {Variant::integer(32767), "32767"},
      {Variant::integer(0), "0"},
      {Variant::longInt(INT32_MIN), "-2147483648"},
      {Variant::longInt(INT32_MAX), "2147483647"},
      {Variant::longInt(9), "9"},
      {Variant::longInt(10), "10"},
      {Variant::longInt(99), "99"},
      {Variant::longInt(100), "100"},
      {Variant::longInt(-1), "-1"},
      {Variant::longInt(1000000), "1000000"},
      {Variant::boolean(true), "True"},
      {Variant::boolean(false), "False"},
      {Variant::error(5), "Error 5"},
      {Variant::error(-2147217900), "Error -2147217900"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the trace tells
  // which text was wanted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plainText(c.value), c.text);
  }
}

// The accepted numbers run from -657434 up to, but not including, 2958466; anything else must
// raise overflow and give no text.
TEST(PlainTextTest, DatesOutsideTheCalendarOverflow) {
  // -657434.5 would be noon of the first day if its fraction were counted forward, yet it must
  // fail: the lower limit holds for the number itself, not for the day it names. NaN is here
  // because it compares false with both limits, so a check that only asks "too small or too large"
  // would let it pass.
  const double cases[] = {2958466.0,
                          -657434.5,
                          -657435.0,
                          1e300,
                          std::numeric_limits<double>::quiet_NaN(),
                          -std::numeric_limits<double>::infinity()};
  for (const double date : cases) {
    SCOPED_TRACE(date);
    // errorNumberOf gives 0 when nothing is raised, so a date that is wrongly accepted shows up as
    // 0 against kOverflow.
    EXPECT_EQ(errorNumberOf([&] { plainText(Variant::date(date)); }), errors::kOverflow);
  }
}

// The significant digits and the power of ten of the first one, from std::to_chars' scientific
// form; trailing zeros dropped.
struct Scientific {
  // Only digits, without sign or point, and at least one of them: 123.45 gives "12345".
  std::string digits;
  // The place of the first digit: 2 for 123.45, -2 for 0.0123.
  int exponent = 0;
};
template <class Real>
Scientific scientificOf(Real x, int precision) {
  // The scientific form stays short whatever the magnitude, since the exponent takes the place of
  // long runs of zeros, so 64 characters are enough at the precisions used here.
  char text[64];
  // A negative precision asks for the shortest digits that read back as the same value. Otherwise
  // precision counts the digits after the point, so 14 gives 15 significant digits.
  const std::to_chars_result end =
      precision < 0
          ? std::to_chars(text, text + sizeof text, x, std::chars_format::scientific)
          : std::to_chars(text, text + sizeof text, x, std::chars_format::scientific, precision);
  const std::string_view s(text, static_cast<std::size_t>(end.ptr - text));
  // A finite number has an 'e' in this form, but infinity and NaN have none, so callers must sort
  // those out first.
  const std::size_t e = s.find('e');
  Scientific out;
  // stoi takes the sign and leading zeros as they come: "+15" gives 15 and "-05" gives -5.
  out.exponent = std::stoi(std::string(s.substr(e + 1)));
  // Skips the minus sign and the point. The sign is lost here, which is why expectedRealText reads
  // it from the number again.
  for (char c : s.substr(0, e)) {
    if (c >= '0' && c <= '9') out.digits += c;
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

// A finite, non-zero Single or Double by the rule: a Double's shortest form when that has at most
// 15 significant digits, else rounded to 15; a Single rounded to 7. Fixed from 1e-5 up to below
// 10^digits, else one digit, the rest after the point, and a signed exponent of two digits or more.
template <class Real>
std::string expectedRealText(Real x, int digits) {
  // The shortest form matters for subnormal Doubles: 5e-324 is "5" in that form, but rounding it
  // to 15 digits would give 4.94065645841247. A Single skips this step and is rounded to 7 digits
  // at once, so its smallest value reads 1.401298E-45.
  Scientific sci = scientificOf(x, std::is_same_v<Real, double> ? -1 : digits - 1);
  // 0.1 + 0.2 has the shortest form 0.30000000000000004, which is 17 digits. Rounding again from
  // x, not from those digits, gives 3.00000000000000e-01 and so "3". Starting from x avoids
  // rounding twice.
  if (static_cast<int>(sci.digits.size()) > digits) sci = scientificOf(x, digits - 1);
  const std::string& d = sci.digits;
  const int e = sci.exponent;
  std::string text = std::signbit(x) ? "-" : "";
  // The form is chosen from the exponent after rounding. 999999999999999.5 has 16 digits and
  // rounds to digit "1" with exponent 15, so it takes the exponent form; 9.999999999999999e-6
  // rounds up to exponent -5 and stays fixed.
  if (e >= digits || e < -5) {
    text += d.substr(0, 1);
    // A single digit gets no point: "1E+15", not "1.E+15".
    if (d.size() > 1) text += "." + d.substr(1);
    // The sign is written separately, so only the size of the exponent is padded: 6 becomes "06"
    // and 100 stays "100".
    const std::string power = std::to_string(std::abs(e));
    text += std::string(e < 0 ? "E-" : "E+") + (power.size() < 2 ? "0" : "") + power;
  } else if (e < 0) {
    // An exponent of -1 needs no zeros after the point, and each step further down needs one more:
    // 0.00001 has exponent -5, so four zeros come before its "1".
    text += "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + d;
  } else {
    // The number of digits before the point. 1234.5 has digits "12345" and exponent 3, so four go
    // before the point and "5" after it. 100 has only "1" with exponent 2, so two zeros fill it up
    // to three places.
    const auto whole = static_cast<std::size_t>(e) + 1;
    text += d.substr(0, whole) + std::string(whole > d.size() ? whole - d.size() : 0, '0');
    // Without this check a whole number would end in a bare point, and substr would throw when the
    // digits are fewer than the whole places.
    if (d.size() > whole) text += "." + d.substr(whole);
  }
  return text;
}

// Every generated value is tried with both signs as a Double, then once more narrowed to a Single.
// The fixed seed makes the engine give the same numbers on each run, so a failure can be repeated.
TEST(PlainTextTest, RandomDoublesAndSinglesFollowTheRule) {
  std::mt19937_64 random(20240601);
  std::vector<double> values;
  for (int i = 0; i < 50000; ++i) {
    // Any bit pattern: every exponent, subnormals included.
    values.push_back(std::bit_cast<double>(random()));
    // Decimals of every length and scale, as databases keep them.
    const int scale = static_cast<int>(random() % 16);
    // The numerator has at most 15 digits and is below 2^53, so it is exact as a Double; only the
    // division brings in binary error.
    values.push_back(static_cast<double>(random() % 1000000000000000ull) / std::pow(10.0, scale));
    // A few units in the last place from a power of ten, where rounding carries and the form
    // switches.
    const double power = std::pow(10.0, static_cast<int>(random() % 40) - 20);
    // The powers run from 1e-20 to 1e19, which takes in the switches of form at 1e-5, 1e7 and
    // 1e15.
    double near = power;
    for (int steps = static_cast<int>(random() % 8); steps > 0; --steps) {
      // Each step draws its direction anew, so steps can cancel out and the power itself is tested
      // too. 0.0 and 1e300 only serve as directions, down and up.
      near = std::nextafter(near, random() % 2 ? 0.0 : 1e300);
    }
    values.push_back(near);
    // Sums of a step, with the binary error they pick up.
    values.push_back(static_cast<double>(random() % 1000000) * 0.731 + 0.5);
  }
  for (const double x : values) {
    // Random bit patterns include NaN and infinity, which scientificOf cannot read. Zero is left
    // out because the expected text would carry a minus for -0.0, where the table wants "0".
    if (!std::isfinite(x) || x == 0) continue;
    // ASSERT stops at the first mismatch instead of printing thousands. The hexadecimal form shows
    // the exact bits, which a rounded decimal would hide.
    ASSERT_EQ(plainText(Variant::dbl(x)), expectedRealText(x, 15)) << std::hexfloat << x;
    ASSERT_EQ(plainText(Variant::dbl(-x)), expectedRealText(-x, 15)) << std::hexfloat << x;
    const auto f = static_cast<float>(x);
    // A finite, non-zero Double can still be too large or too small for a Single, so the same test
    // is needed again after narrowing.
    if (!std::isfinite(f) || f == 0) continue;
    ASSERT_EQ(plainText(Variant::single(f)), expectedRealText(f, 7)) << std::hexfloat << f;
  }
}

// A date by the rule: rounded to the nearest second, halves away from zero, on a time line where
// the fraction counts forward from the midnight of the day; the calendar from std::chrono.
std::string expectedDateText(double date) {
  using namespace std::chrono;
  // trunc cuts toward zero, so for a negative date the remainder is negative, and fabs turns it
  // into time after midnight. -1.25 becomes -1 + 0.25 = -0.75 days, which is -64800 seconds.
  const double whole = std::trunc(date);
  const long long seconds = std::llround((whole + std::fabs(date - whole)) * 86400.0);
  // Rounds down rather than toward zero, as plain division would do, so the seconds left over are
  // not negative. For -64800 it gives -((64800 + 86399) / 86400) = -1.
  const long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  // Lies between 0 and 86399. For -1.25 it is -64800 + 86400 = 21600, which is 06:00:00 on day -1,
  // 1899-12-29.
  const long long secs = seconds - days * 86400;
  const year_month_day ymd(sys_days(year(1899) / December / 30) + std::chrono::days(days));
  char text[32];
  int n = 0;
  // Tests the day after rounding, not the date passed in: -1.99999999 rounds to second 0 of day 0
  // and so gives only "00:00:00".
  if (days != 0) {
    n = std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()) % 10000,
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    // Midnight leaves the time out, but only after a date; on day 0 the time is the whole text and
    // must be written even when it is zero.
    if (secs == 0) return std::string(text, static_cast<std::size_t>(n));
    // The space takes the place of snprintf's terminator, and the time is then written right after
    // it.
    text[n++] = ' ';
  }
  // Starts at offset 0 on day 0 and at 11 after a date. The longest text has 19 characters, well
  // inside the buffer.
  n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "%02lld:%02lld:%02lld",
                     secs / 3600, secs / 60 % 60, secs % 60);
  return std::string(text, static_cast<std::size_t>(n));
}

// Besides evenly spread dates, each round aims at the places where one bit decides between two
// seconds or two days.
TEST(PlainTextTest, RandomDatesFollowTheRule) {
  std::mt19937_64 random(20240602);
  std::uniform_real_distribution<double> anyDate(-657434.0, 2958466.0);
  std::vector<double> values;
  for (int i = 0; i < 50000; ++i) {
    values.push_back(anyDate(random));
    // Near half a second, where the rounding decides, and near midnight.
    const double day = std::floor(anyDate(random));
    // A moment halfway between two seconds. On days before day 0 the fraction is read from the
    // other side, as 1 minus this, which is again a half second.
    const double second = static_cast<double>(random() % 86400) + 0.5;
    // A tie inside the day, the tie half a second before the next midnight, where rounding up also
    // changes the day, and midnight itself, where the time disappears.
    for (const double d : {day + second / 86400, day + 1 - 0.5 / 86400, day}) {
      values.push_back(d);
      // The nearest Doubles on both sides of the point must fall the way the rule says, so an
      // error of one bit in the writer's arithmetic shows.
      values.push_back(std::nextafter(d, -1e9));
      values.push_back(std::nextafter(d, 1e9));
    }
  }
  for (const double date : values) {
    // Stepping down from the first day leaves the range. Such values raise overflow, which has its
    // own test, and would end this loop with an exception.
    if (!(date >= -657434.0 && date < 2958466.0)) continue;
    ASSERT_EQ(plainText(Variant::date(date)), expectedDateText(date)) << std::hexfloat << date;
  }
}

// ±magnitude / 10^scale exactly, trailing fraction zeros and then the point dropped; no sign on
// zero.
std::string expectedScaledText(bool negative, U128 magnitude, unsigned scale) {
  std::string digits;
  // Digits come out lowest first and are turned round below. Zero yields none, which the padding
  // then makes good.
  for (U128 m = magnitude; m != 0; m /= 10) digits += static_cast<char>('0' + (m % 10));
  // The zeros added at the end become leading zeros after the reversal, so at least one digit
  // stands before the point. Magnitude 1 at scale 4 goes from "1" to "10000" to "00001", which
  // splits into "0" and "0001".
  digits.resize(std::max<std::size_t>(digits.size(), scale + 1), '0');
  std::reverse(digits.begin(), digits.end());
  // The sign depends on the magnitude too, since a Decimal can hold a negative zero, which must
  // read "0".
  std::string text = negative && magnitude != 0 ? "-" : "";
  text += digits.substr(0, digits.size() - scale);
  std::string fraction = digits.substr(digits.size() - scale);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // When all the fraction's digits were zeros, the point goes as well: 1234500 at scale 2 is
  // "12345".
  if (!fraction.empty()) text += "." + fraction;
  return text;
}

// Decimal and Currency share one expected text, because a Currency is a count of ten-thousandths
// and so acts as a magnitude at scale 4.
TEST(PlainTextTest, RandomDecimalsAndCurrenciesAreExact) {
  std::mt19937_64 random(20240603);
  for (int i = 0; i < 100000; ++i) {
    Decimal d;
    // The random shift gives numbers of every bit length; without it nearly all would have 19 or
    // 20 digits and short ones would hardly occur.
    d.lo = random() >> (random() % 64);
    // The product may wrap around 64 bits. That does no harm, because the magnitude below is taken
    // from the field afterwards.
    if (random() % 4 == 0) d.lo *= 1000;  // trailing zeros
    // Three times out of four the high word is zero, so values that fit in 64 bits and values that
    // need all 96 both come up often.
    d.hi = random() % 4 == 0 ? static_cast<std::uint32_t>(random() >> (random() % 64)) : 0;
    d.scale = static_cast<std::uint8_t>(random() % 29);
    d.negative = random() % 2 == 0;
    // The high word must be widened before the shift, since shifting a 32-bit number by 64 is
    // undefined.
    const U128 magnitude = (static_cast<U128>(d.hi) << 64) | d.lo;
    ASSERT_EQ(plainText(Variant::decimal(d)), expectedScaledText(d.negative, magnitude, d.scale))
        << d.hi << " " << d.lo << " " << int{d.scale} << " " << d.negative;

    const auto scaled = static_cast<std::int64_t>(random() >> (random() % 64));
    // The third value is cut to a multiple of 10000, a whole amount, so the text must drop the
    // fraction and its point: 123456789 becomes 123450000, "12345".
    for (const std::int64_t c : {scaled, -scaled, scaled / 10000 * 10000}) {
      // Negating after widening to unsigned gives the right magnitude even for INT64_MIN, which
      // has no positive counterpart in 64 bits.
      const U128 cMagnitude = c < 0 ? -static_cast<U128>(c) : static_cast<U128>(c);
      ASSERT_EQ(plainText(Variant::currency({c})), expectedScaledText(c < 0, cMagnitude, 4)) << c;
    }
  }
}

TEST(PlainTextTest, RandomWholeNumbers) {
  std::mt19937_64 random(20240604);
  for (int i = 0; i < 50000; ++i) {
    // The shift varies the length, and the cast keeps the low 32 bits, so small shifts also give
    // negative numbers.
    const auto l = static_cast<std::int32_t>(random() >> (random() % 64));
    ASSERT_EQ(plainText(Variant::longInt(l)), std::to_string(l));
    // The narrower kinds reuse the low bits of the same number: 70000 is tested as 4464 for
    // Integer and as 112 for Byte.
    ASSERT_EQ(plainText(Variant::integer(static_cast<std::int16_t>(l))),
              std::to_string(static_cast<std::int16_t>(l)));
    // to_string promotes the byte to int, so the expected text is its number and not a character.
    ASSERT_EQ(plainText(Variant::byte(static_cast<std::uint8_t>(l))),
              std::to_string(static_cast<std::uint8_t>(l)));
  }
}

}  // namespace
}  // namespace asp
