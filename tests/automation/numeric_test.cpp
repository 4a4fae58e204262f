/*
 * Checks the exact number types, Currency and Decimal, and shortDecimalOf, which splits a double
 * into an integer and a decimal scale. The first two are tested with tables that go from text or
 * scaled integers through the operation and back to text, with the limits and the rounding cases
 * included. shortDecimalOf is compared with std::to_chars over fixed and pseudo-random values.
 */
#include "src/automation/numeric.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/automation/variant_testing.h"

namespace asp {
namespace {

using testing::errorNumberOf;

// A text that does not parse marks the test as failed but still returns zero, so the calling test
// runs on instead of reading an empty optional.
Decimal dec(std::string_view text) {
  std::optional<Decimal> d = Decimal::tryParse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal{});
}

TEST(CurrencyTest, TextIsExactWithoutTrailingZeros) {
  struct Case {
    std::int64_t scaled;
    std::string_view text;
  };
  // `scaled` counts ten-thousandths: 125000 / 10000 is 12.5. INT64_MIN is listed because its
  // magnitude does not fit a signed 64-bit integer, so plain negation before formatting would
  // overflow.
  static constexpr Case kCases[] = {
      {125000, "12.5"},
      {-1, "-0.0001"},
      {30000, "3"},
      {0, "0"},
      {INT64_MAX, "922337203685477.5807"},
      {INT64_MIN, "-922337203685477.5808"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.scaled);
    EXPECT_EQ(Currency{c.scaled}.toString(), c.text);
  }
}

TEST(CurrencyTest, FromDoubleRoundsAndRefusesWhatDoesNotFit) {
  // 1.23456 * 10000 is 12345.6, which rounds to 12346.
  EXPECT_EQ(Currency::fromDouble(1.23456).scaled, 12346);
  EXPECT_EQ(Currency::fromDouble(-2.5).scaled, -25000);
  // errorNumberOf gives 0 when nothing is raised. 9e14 scales to 9e18, just under the 64-bit limit
  // of about 9.22e18, while 1e15 scales to 1e19 and overflows.
  EXPECT_EQ(errorNumberOf([] { Currency::fromDouble(9e14); }), 0);
  EXPECT_EQ(errorNumberOf([] { Currency::fromDouble(1e15); }), errors::kOverflow);
  EXPECT_EQ(errorNumberOf([] { Currency::fromDouble(std::nan("")); }), errors::kOverflow);
}

TEST(DecimalTest, ParsesAndWritesExactly) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> text;  // nullopt: refused
  };
  // The largest magnitude is 2^96 - 1, which is 79228162514264337593543950335, and the same digits
  // are accepted with a point inside them; one more is refused. Input may omit the whole part or
  // carry extra zeros, but the output is normalised and zero loses its sign.
  static const Case kCases[] = {
      {"123.45", "123.45"},
      {"-7", "-7"},
      {"+3", "3"},
      {"0.5", "0.5"},
      {".5", "0.5"},
      {"1.50", "1.5"},
      {"-0", "0"},
      {"007", "7"},
      {"79228162514264337593543950335", "79228162514264337593543950335"},
      {"-79228162514264.337593543950335", "-79228162514264.337593543950335"},
      {"12.3400", "12.34"},
      {"-0.00", "0"},
      {"79228162514264337593543950336", std::nullopt},
      {"0.0000000000000000000000000001", "0.0000000000000000000000000001"},
      // More than 28 fraction digits round half to even.
      {"0.00000000000000000000000000005", "0"},
      {"0.00000000000000000000000000015", "0.0000000000000000000000000002"},
      {"0.000000000000000000000000000051", "0.0000000000000000000000000001"},
      {"", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"1e5", std::nullopt},
      {"1,5", std::nullopt},
      {" 1", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    std::optional<Decimal> d = Decimal::tryParse(c.input);
    ASSERT_EQ(d.has_value(), c.text.has_value());
    if (d) {
      EXPECT_EQ(d->toString(), *c.text);
    }
  }
}

TEST(DecimalTest, ArithmeticIsExact) {
  enum Op { kAdd, kSub, kMul };
  struct Case {
    std::string_view a;
    Op op;
    std::string_view b;
    std::string_view result;
  };
  // In the rounding products, 1e-14 * 5e-15 is 5e-29, half of the smallest step, and goes to the
  // even 0; 1e-14 * 1.5e-14 is 1.5e-28 and goes to 2e-28. In the last sum, ...5033.75 with one
  // fraction digit kept would need an integer above 2^96 - 1, so it becomes ...5034.
  static const Case kCases[] = {
      {"0.1", kAdd, "0.2", "0.3"},
      {"1", kSub, "0.0000000000000000000000000001", "0.9999999999999999999999999999"},
      {"-5.5", kAdd, "2.25", "-3.25"},
      {"2.25", kSub, "2.25", "0"},
      {"1.5", kMul, "1.5", "2.25"},
      {"-3", kMul, "0.5", "-1.5"},
      // 29 fraction digits: the last is rounded away, half to even.
      {"0.00000000000001", kMul, "0.000000000000005", "0"},
      {"0.00000000000001", kMul, "0.000000000000015", "0.0000000000000000000000000002"},
      {"79228162514264337593543950334", kAdd, "1", "79228162514264337593543950335"},
      // The exact sum does not fit 96 bits with any fraction digit: it rounds to a whole number.
      {"7922816251426433759354395033.5", kAdd, "0.25", "7922816251426433759354395034"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " op " + std::string(c.b));
    Decimal a = dec(c.a), b = dec(c.b);
    Decimal r = c.op == kAdd ? a + b : c.op == kSub ? a - b : a * b;
    EXPECT_EQ(r.toString(), c.result);
  }
}

TEST(DecimalTest, OverflowRaisesError6) {
  // Addition, subtraction and multiplication each step past the limit from the largest magnitude,
  // on the negative side for subtraction.
  Decimal max = dec("79228162514264337593543950335");
  EXPECT_EQ(errorNumberOf([&] { (void)(max + Decimal::fromInt64(1)); }), errors::kOverflow);
  EXPECT_EQ(errorNumberOf([&] { (void)(-max - Decimal::fromInt64(1)); }), errors::kOverflow);
  EXPECT_EQ(errorNumberOf([&] { (void)(max * Decimal::fromInt64(2)); }), errors::kOverflow);
  EXPECT_EQ(errorNumberOf([] { Decimal::fromDouble(1e30); }), errors::kOverflow);
}

TEST(DecimalTest, ComparesByValue) {
  // Equality must ignore the scale: 150 with two fraction digits equals 15 with one.
  EXPECT_EQ(dec("1.50"), dec("1.5"));
  EXPECT_EQ(dec("-0"), dec("0"));
  EXPECT_LT(dec("-2"), dec("-1.5"));
  EXPECT_LT(dec("0.0000000000000000000000000001"), dec("0.000000000000000000000000001"));
  EXPECT_GT(dec("79228162514264337593543950335"), dec("7922816251426433759354395033.5"));
  EXPECT_EQ(Decimal::fromCurrency(Currency{125000}), dec("12.5"));
}

TEST(DecimalTest, ConversionsRoundHalfToEven) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> whole;
  };
  // nullopt covers two outcomes: 9223372036854775808 parses but is one above INT64_MAX, so
  // roundToInt64 gives nothing, while "1e" is already refused by tryParse.
  static const Case kCases[] = {
      {"2.5", 2},
      {"3.5", 4},
      {"-2.5", -2},
      {"2.5000000001", 3},
      {"0.49", 0},
      {"-0.5", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"1e", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::optional<Decimal> d = Decimal::tryParse(c.text);
    if (!d) {
      EXPECT_FALSE(c.whole.has_value());
      continue;
    }
    EXPECT_EQ(d->roundToInt64(), c.whole);
  }
  EXPECT_EQ(Decimal::fromDouble(0.1).toString(), "0.1");
  // A double is taken over with 15 significant digits, so the binary noise beyond them does not
  // reach the Decimal.
  EXPECT_EQ(Decimal::fromDouble(1.0 / 3).toString(), "0.333333333333333");
  EXPECT_EQ(Decimal::fromDouble(-123456.75).toString(), "-123456.75");
  EXPECT_DOUBLE_EQ(dec("-123.125").toDouble(), -123.125);
  EXPECT_EQ(Decimal::fromInt64(INT64_MIN).toString(), "-9223372036854775808");
}

// The shortest form, by the standard library's conversion: its significant digits without
// trailing zeros, and the power of ten of the first one.
struct Shortest {
  std::string digits;
  int exponent;
};
// Without a precision argument, to_chars writes the fewest digits that read back as the same
// double. 1500 becomes "1.5e+03", giving digits "15" and exponent 3. The sign is dropped, and
// to_chars adds no terminator, so the length comes from r.ptr.
Shortest shortestOf(double x) {
  char text[64];
  const auto r =
      std::to_chars(text, text + sizeof text, std::fabs(x), std::chars_format::scientific);
  const std::string_view s(text, static_cast<std::size_t>(r.ptr - text));
  const std::size_t e = s.find('e');
  Shortest out{std::string(), std::stoi(std::string(s.substr(e + 1)))};
  for (char c : s.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

TEST(ShortDecimalTest, IsTheShortestFormWheneverThatHasFifteenDigitsOrFewer) {
  std::vector<double> values = {0.1,
                                0.1 + 0.2,
                                1.38,
                                -1.231,
                                2.675,
                                1e-5,
                                1.5e-5,
                                0.000123,
                                1.23456789012345e-5,
                                999999999999999.9,
                                999999999999999.0,
                                123456789012345.6,
                                1e14,
                                120000000000000.0,
                                9007199254740993.0,
                                1e15,
                                5e-324,
                                1e-6,
                                42,
                                -7.25,
                                1.0 / 3,
                                2.0 / 3,
                                1e300};
  // Decimals of every length and scale as a database keeps them, and arbitrary doubles of the
  // magnitudes around the limits; a fixed seed, so a failure repeats.
  std::mt19937_64 random(20261223);
  // Each round adds a decimal of up to 15 digits divided by 10^0 to 10^15, and a 53-bit fraction
  // in [0, 1) times 10^-8 to 10^15. The second kind mostly needs more than 15 digits and so
  // exercises the refusals.
  for (int i = 0; i < 200000; ++i) {
    const int scale = static_cast<int>(random() % 16);
    const std::uint64_t digits = random() % 1000000000000000ull;
    values.push_back(static_cast<double>(digits) / std::pow(10.0, scale));
    const int exponent = static_cast<int>(random() % 24) - 8;
    values.push_back(std::ldexp(static_cast<double>(random() >> 11), -53) *
                     std::pow(10.0, exponent));
  }
  for (const double x : values) {
    const Shortest expected = shortestOf(x);
    const int n = static_cast<int>(expected.digits.size());
    // n - 1 - exponent is the number of fraction digits. 1.5e-5 has 2 - 1 + 5 = 6 and fits;
    // 1.23456789012345e-5 has 15 - 1 + 5 = 19 and must be refused although it has only 15 digits.
    // Zero is refused by the lower bound.
    const bool fits =
        n <= 15 && std::fabs(x) >= 1e-5 && std::fabs(x) < 1e15 && n - 1 - expected.exponent <= 15;
    std::uint64_t digits = 0;
    int scale = 0;
    const bool found = shortDecimalOf(x, digits, scale);
    // Asserted, so the run stops at the first bad value out of some 400000; hexfloat prints it
    // exactly.
    ASSERT_EQ(found, fits) << std::hexfloat << x;
    if (!found) continue;
    std::string got = std::to_string(digits);
    // Taken before the zeros are trimmed, because `scale` belongs to the untrimmed digits: 150
    // with scale 2 gives 3 - 1 - 2 = 0, but after trimming to "15" it would give -1.
    const int exponent = static_cast<int>(got.size()) - 1 - scale;
    while (got.size() > 1 && got.back() == '0') got.pop_back();
    ASSERT_EQ(got, expected.digits) << std::hexfloat << x;
    ASSERT_EQ(exponent, expected.exponent) << std::hexfloat << x;
  }
}

}  // namespace
}  // namespace asp
