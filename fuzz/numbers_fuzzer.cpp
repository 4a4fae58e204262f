// Numbers read from text and the Variant conversions, over arbitrary bytes.
//
// The whole input is read as a number text: when it reads as one, the value is finite and the
// String conversions agree with it; when it does not, they raise type mismatch. Then the input is
// cut into two Variants of any kind, which go through the conversions, comparisons and arithmetic:
// each either gives a value or raises one of the run time's numbers, and the text forms of numbers
// read back as the same numbers.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "src/automation/status.h"
#include "src/automation/operations.h"

namespace {

using asp::Kind;
using asp::Variant;
using asp::fuzz::fail;
using asp::fuzz::require;
using asp::fuzz::requireNumberIn;

// Type mismatch, overflow, division by zero, invalid use of Null, invalid procedure call.
constexpr std::initializer_list<std::int32_t> kRunTimeNumbers = {13, 6, 11, 94, 5};

template <typename F>
void raisesOnlyRunTimeNumbers(std::string_view where, F&& operation) {
  try {
    operation();
  } catch (const asp::AutomationError& e) {
    requireNumberIn(e.number(), kRunTimeNumbers, where);
  }
}

double halfToEven(double v) { return v - std::remainder(v, 1.0); }

void checkNumberText(std::string_view text) {
  const std::optional<double> parsed = asp::tryParseNumber(text);
  if (parsed) require(std::isfinite(*parsed), "a number read from text is finite", text);
  if (!asp::isValidUtf8(text)) return;

  const Variant s = Variant::string(text);
  try {
    const double d = asp::toDouble(s);
    require(parsed.has_value() && (d == *parsed || (std::isnan(d) && std::isnan(*parsed))),
            "toDouble of a text is the number it reads as", text);
  } catch (const asp::AutomationError& e) {
    require(!parsed && e.number() == 13, "only a text that is no number fails toDouble", text);
  }
  try {
    const std::int32_t n = asp::toLong(s);
    require(parsed.has_value() && n == halfToEven(*parsed), "toLong rounds half to even", text);
  } catch (const asp::AutomationError& e) {
    const bool outOfRange =
        parsed && !(halfToEven(*parsed) >= INT32_MIN && halfToEven(*parsed) <= INT32_MAX);
    require((e.number() == 13 && !parsed) || (e.number() == 6 && outOfRange),
            "toLong fails only on no number (13) or out of range (6)", text);
  }
}

Variant consumeVariant(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 12)) {
    case 0:
      return Variant();
    case 1:
      return Variant::null();
    case 2:
      return Variant::boolean(in.ConsumeBool());
    case 3:
      return Variant::byte(in.ConsumeIntegral<std::uint8_t>());
    case 4:
      return Variant::integer(in.ConsumeIntegral<std::int16_t>());
    case 5:
      return Variant::longInt(in.ConsumeIntegral<std::int32_t>());
    case 6:
      return Variant::single(in.ConsumeFloatingPoint<float>());
    case 7:
      return Variant::dbl(in.ConsumeFloatingPoint<double>());
    case 8:
      return Variant::currency(asp::Currency{in.ConsumeIntegral<std::int64_t>()});
    case 9: {
      asp::Decimal d;
      d.lo = in.ConsumeIntegral<std::uint64_t>();
      d.hi = in.ConsumeIntegral<std::uint32_t>();
      d.scale = in.ConsumeIntegralInRange<std::uint8_t>(0, asp::Decimal::kMaxScale);
      d.negative = in.ConsumeBool();
      return Variant::decimal(d);
    }
    case 10:
      return Variant::date(in.ConsumeFloatingPoint<double>());
    case 11:
      return Variant::error(in.ConsumeIntegral<std::int32_t>());
    default:
      return Variant::string(in.ConsumeRandomLengthString(64));
  }
}

// The text form of a number reads back as that number (to the digits the form keeps).
void checkTextForm(const Variant& v) {
  std::string text;
  try {
    text = std::string(asp::textOf(v).utf8());
  } catch (const asp::AutomationError& e) {
    requireNumberIn(e.number(), kRunTimeNumbers, "textOf");
    return;
  }
  auto readsBackAs = [&](double expected, double tolerance) {
    const std::optional<double> back = asp::tryParseNumber(text);
    // Fifteen digits round the largest doubles up past the largest double: their text overflows.
    if (!back && std::fabs(expected) > 1.79769313486231e308) return;
    require(back.has_value(), "the text form of a number reads as a number", text);
    const double scale = std::max(std::fabs(expected), std::numeric_limits<double>::min());
    require(std::fabs(*back - expected) <= tolerance * scale, "the text form keeps the number",
            text + " for " + std::to_string(expected));
  };
  switch (v.kind()) {
    case Kind::Byte:
      readsBackAs(v.asByte(), 0);
      break;
    case Kind::Integer:
      readsBackAs(v.asInteger(), 0);
      break;
    case Kind::Long:
      readsBackAs(v.asLong(), 0);
      break;
    case Kind::Double:
      if (std::isfinite(v.asDouble())) readsBackAs(v.asDouble(), 6e-15);
      break;
    case Kind::Single:
      if (std::isfinite(v.asSingle())) readsBackAs(v.asSingle(), 6e-7);
      break;
    case Kind::Currency: {
      const std::optional<asp::Decimal> back = asp::Decimal::tryParse(text);
      require(back && *back == asp::Decimal::fromCurrency(v.asCurrency()),
              "a Currency's text is exact", text);
      break;
    }
    case Kind::Decimal: {
      const std::optional<asp::Decimal> back = asp::Decimal::tryParse(text);
      require(back && *back == v.asDecimal(), "a Decimal's text is exact", text);
      break;
    }
    default:
      break;
  }
}

bool isTrue(const Variant& v) { return v.kind() == Kind::Boolean && v.asBoolean(); }

void checkPair(const Variant& a, const Variant& b) {
  raisesOnlyRunTimeNumbers("toInteger", [&] { (void)asp::toInteger(a); });
  raisesOnlyRunTimeNumbers("toLong", [&] { (void)asp::toLong(a); });
  raisesOnlyRunTimeNumbers("toDouble", [&] { (void)asp::toDouble(a); });
  raisesOnlyRunTimeNumbers("toBoolean", [&] { (void)asp::toBoolean(a); });
  raisesOnlyRunTimeNumbers("typeNameOf", [&] { (void)asp::typeNameOf(a); });
  raisesOnlyRunTimeNumbers("concat", [&] { (void)asp::concat(a, b); });
  raisesOnlyRunTimeNumbers("add", [&] { (void)asp::add(a, b); });
  raisesOnlyRunTimeNumbers("subtract", [&] { (void)asp::subtract(a, b); });
  raisesOnlyRunTimeNumbers("multiply", [&] { (void)asp::multiply(a, b); });
  raisesOnlyRunTimeNumbers("modulo", [&] { (void)asp::modulo(a, b); });
  raisesOnlyRunTimeNumbers("intDivide", [&] { (void)asp::intDivide(a, b); });
  raisesOnlyRunTimeNumbers("logic", [&] {
    (void)asp::logicalNot(a);
    (void)asp::logicalAnd(a, b);
    (void)asp::logicalOr(a, b);
  });
  raisesOnlyRunTimeNumbers("compare", [&] {
    using asp::Relation;
    const Variant less = asp::compare(a, Relation::Less, b);
    const Variant greater = asp::compare(b, Relation::Greater, a);
    require(isTrue(less) == isTrue(greater), "a < b exactly when b > a");
    const Variant equal = asp::compare(a, Relation::Equal, b);
    const Variant notEqual = asp::compare(a, Relation::NotEqual, b);
    if (!equal.isNull()) require(isTrue(equal) != isTrue(notEqual), "= and <> disagree");
  });
  checkTextForm(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkNumberText(std::string_view(reinterpret_cast<const char*>(data), size));

  FuzzedDataProvider in(data, size);
  const Variant a = consumeVariant(in);
  const Variant b = consumeVariant(in);
  checkPair(a, b);
  checkPair(b, a);
  return 0;
}
