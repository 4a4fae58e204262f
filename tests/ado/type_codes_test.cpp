// A double read for a numeric column takes the Decimal its shortest text reads as; the short way
// around the text must give exactly that Decimal (digits, scale and sign), for every value.
#include "platform/ado/detail/type_codes.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "src/automation/operations.h"
#include "src/automation/variant.h"

namespace asp::ado {
namespace {

Variant throughText(double value, std::int32_t c) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  Variant out;
  assignReal(out, value, std::string_view(text, static_cast<std::size_t>(written.ptr - text)), c);
  return out;
}

TEST(AssignShortestRealTest, GivesWhatTheShortestTextGives) {
  std::vector<double> values = {1.38,
                                -1.38,
                                0.1,
                                0.0001,
                                0.001,
                                1e-5,
                                1.5e-5,
                                1e14,
                                1e15,
                                123e10,
                                1.2e14,
                                100,
                                -0.5,
                                2.675,
                                1e-7,
                                1e300,
                                1e-300,
                                0.3,
                                0.1 + 0.2,
                                999999999999999.9,
                                4503599627370497.0};
  std::mt19937_64 random(1223);
  for (int i = 0; i < 100000; ++i) {
    const int scale = static_cast<int>(random() % 18);
    values.push_back(static_cast<double>(random() % 10000000000000000ull) / std::pow(10.0, scale));
    const int exponent = static_cast<int>(random() % 30) - 12;
    values.push_back(std::ldexp(static_cast<double>(random() >> 11), -53) *
                     std::pow(10.0, exponent));
  }
  for (const std::int32_t c : {code::kNumeric, code::kDouble, code::kCurrency}) {
    for (const double value : values) {
      for (const double signedValue : {value, -value}) {
        const Variant expected = throughText(signedValue, c);
        Variant got;
        assignShortestReal(got, signedValue, c);
        ASSERT_EQ(got.kind(), expected.kind()) << std::hexfloat << signedValue;
        if (expected.kind() == Kind::Decimal) {
          const Decimal a = got.asDecimal(), b = expected.asDecimal();
          ASSERT_TRUE(a.lo == b.lo && a.hi == b.hi && a.scale == b.scale &&
                      a.negative == b.negative)
              << std::hexfloat << signedValue << ": " << textOf(got).utf8() << " against "
              << textOf(expected).utf8();
        } else {
          ASSERT_EQ(textOf(got).utf8(), textOf(expected).utf8()) << std::hexfloat << signedValue;
        }
      }
    }
  }
}

}  // namespace
}  // namespace asp::ado
