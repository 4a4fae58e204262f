/*
 * Checks the Variant operations of an automation runtime: type names, text forms, number parsing,
 * conversions, comparison, logic, arithmetic, text functions and dates. Apart from the
 * concatenation and current-time tests, each test walks a table of cases and names the running row
 * with SCOPED_TRACE, so a failure points at its row. Where a row may fail, the call runs inside
 * errorNumberOf, whose number is compared with the expected one; 0 stands for success. Small
 * builders at the top make the operands, and expectSame compares kind as well as text, which is
 * how widening between number kinds is verified. No state is shared between tests beyond
 * constants.
 */
#include "src/automation/operations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <string>

#include "tests/automation/variant_testing.h"

namespace asp {
namespace {

using testing::errorNumberOf;
using testing::FakeObject;

Variant str(std::string_view s) { return Variant::string(s); }
// The text must parse as a Decimal, since value() is taken without a check; a mistyped literal
// breaks the test that uses it and not a comparison further on.
Variant dec(std::string_view s) { return Variant::decimal(Decimal::tryParse(s).value()); }
// Leaving the time out gives midnight, which textOf prints as a bare date. An impossible date has
// no value, so value() throws std::bad_optional_access while the operands are being built.
Variant date(int y, int m, int d, int h = 0, int mi = 0, int s = 0) {
  return Variant::date(makeDate(y, m, d, h, mi, s).value());
}
// The array operand of the failure cases. Those tests depend on its being an array, not on the two
// elements, and the type name test on its being a byte array.
Variant bytes() {
  const std::uint8_t b[] = {1, 2};
  return Variant::array(Array::bytes(b));
}
// Builds an object whose default value is the given one. Calls can be nested, as in the "inner"
// case of the text tests, where the operation has to read through two objects to reach the string.
Variant objectWith(Variant value) {
  return Variant::object(FakeObject::withValue(std::move(value)));
}

// A Variant rendered for a failure message: its kind and, where it has one, its text.
std::string show(const Variant& v) {
  std::string s = "kind " + std::to_string(static_cast<int>(v.kind()));
  // These kinds stop here because textOf raises an error for Null and for arrays, and for an
  // object it would have to read the default value. A failure message must not cause a second
  // failure.
  if (v.isNull() || v.isArray() || v.isObject()) return s;
  return s + " '" + std::string(textOf(v).utf8()) + "'";
}

// Same kind and same text form.
void expectSame(const Variant& actual, const Variant& expected) {
  // The kind comes first because text alone can't tell Integer 5 from Long 5. GoogleTest evaluates
  // the streamed message only on a failure, so show() doesn't run for matching kinds.
  EXPECT_EQ(actual.kind(), expected.kind()) << show(actual) << " vs " << show(expected);
  // For two Nulls the equal kind is the whole comparison, as Null has no text form. With different
  // kinds the text is skipped, since the check above has already reported the mismatch.
  if (actual.kind() == expected.kind() && !actual.isNull()) {
    // Comparing text gives Doubles a tolerance: 0.1 + 0.2 and 0.3 both print as "0.3" with 15
    // significant digits, so an expected value can be written as the plain decimal.
    EXPECT_EQ(textOf(actual).utf8(), textOf(expected).utf8());
  }
}

// The class name and the interface name differ here, so the expected "Recordset" shows that the
// type name comes from className. The objects hold only a pointer to this constant, which lives
// for the whole run.
constexpr TypeInfo kRecordsetInfo{
    .className = "Recordset",
    .interfaceName = "_Recordset",
    .iid = {},
    .members = {},
};
// A second class name, which shows that the answer follows the object's own type information and
// isn't one fixed string.
constexpr TypeInfo kNumericInfo{
    .className = "Numeric",
    .interfaceName = "_Numeric",
    .iid = {},
    .members = {},
};

TEST(TypeNameTest, NamesEveryKind) {
  // The local handle is kept beside the Variant built from the same object, so its call counter
  // can be read after the loop.
  auto recordset = FakeObject::make();
  recordset->typeInfo = &kRecordsetInfo;
  auto numeric = FakeObject::make();
  numeric->typeInfo = &kNumericInfo;
  struct Case {
    Variant value;
    std::string_view name;
  };
  // An array is named by its element kind plus "()", so an array of Variants differs from an array
  // of Strings even when both have no elements. A null object pointer gives "Nothing", which is
  // distinct from the "Empty" of an unset Variant.
  const Case cases[] = {
      {Variant(), "Empty"},
      {Variant::null(), "Null"},
      {Variant::boolean(true), "Boolean"},
      {Variant::byte(1), "Byte"},
      {Variant::integer(1), "Integer"},
      {Variant::longInt(1), "Long"},
      {Variant::single(1), "Single"},
      {Variant::dbl(1), "Double"},
      {Variant::currency({1}), "Currency"},
      {dec("1"), "Decimal"},
      {Variant::date(1), "Date"},
      {str("x"), "String"},
      {Variant::error(5), "Error"},
      {Variant::object(recordset.get()), "Recordset"},
      {Variant::object(numeric.get()), "Numeric"},
      {Variant::object(FakeObject::make()), "Object"},  // no type information
      {Variant::object(nullptr), "Nothing"},
      {bytes(), "Byte()"},
      {Variant::array(Array::variants(Kind::Variant, {})), "Variant()"},
      {Variant::array(Array::variants(Kind::String, {})), "String()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(typeNameOf(c.value).utf8(), c.name);
  }
  EXPECT_EQ(recordset->invokes, 0);  // the name never reads the default value
}

// Besides numbers, the table fixes how dates print. Day 0 shows only the time, and midnight on
// another day shows only the date. For negative dates the fraction still counts forward from
// midnight: -1.25 is day -1, 1899-12-29, plus 0.25 of a day, so 06:00:00.
TEST(TextOfTest, TextForms) {
  struct Case {
    Variant value;
    std::string_view text;
  };
  // A Double keeps 15 significant digits and a Single 7, and a whole number that needs more
  // switches to the exponent form: 123456789012345 prints in full, but 1e15 gives "1E+15", and as
  // a Single 1e7 gives "1E+07". Currency holds ten-thousandths, so a raw 125000 is 12.5 and a raw
  // -1 is -0.0001.
  const Case cases[] = {
      {Variant(), ""},
      {Variant::integer(-5), "-5"},
      {Variant::integer(0), "0"},
      {Variant::longInt(INT32_MIN), "-2147483648"},
      {Variant::byte(255), "255"},
      {Variant::boolean(true), "True"},
      {Variant::boolean(false), "False"},
      {Variant::dbl(3.5), "3.5"},
      {Variant::dbl(0.1), "0.1"},
      {Variant::dbl(0.1 + 0.2), "0.3"},  // 15 significant digits
      {Variant::dbl(-2.5), "-2.5"},
      {Variant::dbl(1.0 / 3), "0.333333333333333"},
      {Variant::dbl(1e21), "1E+21"},
      {Variant::dbl(1.5e21), "1.5E+21"},
      {Variant::dbl(1e15), "1E+15"},
      {Variant::dbl(123456789012345.0), "123456789012345"},
      {Variant::dbl(999999999999999.9), "1E+15"},  // rounding carries into the exponent form
      {Variant::dbl(1e-5), "0.00001"},
      {Variant::dbl(1.5e-5), "0.000015"},
      {Variant::dbl(1e-7), "1E-07"},
      {Variant::dbl(-1.25e-100), "-1.25E-100"},
      {Variant::dbl(-0.0), "0"},
      {Variant::dbl(std::numeric_limits<double>::infinity()), "Infinity"},
      {Variant::single(0.1f), "0.1"},
      {Variant::single(1234567.0f), "1234567"},
      {Variant::single(1e7f), "1E+07"},
      {Variant::single(3.4028235e38f), "3.402823E+38"},
      {Variant::currency({125000}), "12.5"},
      {Variant::currency({-1}), "-0.0001"},
      {dec("-123.4500"), "-123.45"},
      {date(2024, 1, 15), "2024-01-15"},
      {date(2024, 1, 15, 13, 45, 30), "2024-01-15 13:45:30"},
      {date(100, 1, 1), "0100-01-01"},
      {date(9999, 12, 31, 23, 59, 59), "9999-12-31 23:59:59"},
      {Variant::date(0), "00:00:00"},
      {Variant::date(0.5), "12:00:00"},
      {Variant::date(-1.25), "1899-12-29 06:00:00"},
      {Variant::date(2.0 - 1e-9), "1900-01-01"},  // rounds to the next midnight
      {str("text"), "text"},
      {Variant::error(5), "Error 5"},
      {objectWith(Variant::integer(42)), "42"},
      {objectWith(objectWith(str("inner"))), "inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(textOf(c.value).utf8(), c.text);
    // The text starts out non-empty so the check proves that appendTextOf adds to the end and
    // doesn't replace what is already there.
    std::string appended = "<";
    appendTextOf(appended, c.value);
    EXPECT_EQ(appended, "<" + std::string(c.text));
  }
}

TEST(TextOfTest, ValuesWithoutText) {
  auto failing = FakeObject::make();
  // The object reports its own error number, 1234, and the matching row expects that number to
  // reach the caller unchanged, not turned into a general error.
  failing->failure = statusOfNumber(1234);
  struct Case {
    const char* what;
    Variant value;
    std::int32_t error;
  };
  // An object fails the way its default value does: a default value of Null gives the same error
  // as Null itself. The date 3e6 overflows because 9999-12-31, the last day with a text form, is
  // 2958465.
  const Case cases[] = {
      {"Null", Variant::null(), errors::kInvalidUseOfNull},
      {"array", bytes(), errors::kTypeMismatch},
      {"Nothing", Variant::object(nullptr), errors::kObjectVariableNotSet},
      {"no default value", Variant::object(FakeObject::make()), errors::kObjectDoesntSupport},
      {"default value Null", objectWith(Variant::null()), errors::kInvalidUseOfNull},
      {"default value fails", Variant::object(failing.get()), 1234},
      {"date beyond 9999", Variant::date(3e6), errors::kOverflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorNumberOf([&] { textOf(c.value); }), c.error);
    std::string out = "kept";
    // Both ways to get the text must agree on the error number, so that callers can swap one for
    // the other.
    EXPECT_EQ(errorNumberOf([&] { appendTextOf(out, c.value); }), c.error);
  }
}

// Concatenation is more lenient than textOf: Null adds nothing here, while asking for its text is
// an error. Arrays and null objects still fail.
TEST(ConcatTest, JoinsTextFormsAndSkipsEmptyAndNull) {
  Variant a = str("amp;"), twelve = Variant::integer(12), empty, null = Variant::null();
  EXPECT_EQ(concat(a, twelve).asText().utf8(), "amp;12");
  EXPECT_EQ(concat(a, empty).asText().utf8(), "amp;");
  EXPECT_EQ(concat(null, a).asText().utf8(), "amp;");
  // Joining Empty and Null gives a zero-length String, not Null, so the result can be used as text
  // without a Null check.
  EXPECT_TRUE(concat(empty, null).isString());
  EXPECT_EQ(concat(empty, null).asText().utf8(), "");

  Variant open = str("<pages>"), close = str("</pages>"), half = Variant::dbl(2.5);
  Variant when = date(2001, 2, 3, 4, 5, 6);
  // The list form takes pointers to its operands, which have to stay alive during the call. Empty
  // and Null leave no gap or separator, which is why the seconds "06" are followed directly by
  // "12" in the expected text.
  Variant joined = concat({&open, &half, &close, &when, &empty, &null, &twelve});
  EXPECT_EQ(joined.asText().utf8(), "<pages>2.5</pages>2001-02-03 04:05:0612");

  // Twenty operands exercise a long list. One Boolean sits among the strings at index 7, so a
  // value that needs converting has to land in its right place between operands that are already
  // text.
  std::vector<Variant> many(20, str("ab"));
  many[7] = Variant::boolean(true);
  // The addresses point into the vector, so it must not grow between here and the end of the call.
  Variant joinedMany =
      concat({&many[0],  &many[1],  &many[2],  &many[3],  &many[4],  &many[5],  &many[6],
              &many[7],  &many[8],  &many[9],  &many[10], &many[11], &many[12], &many[13],
              &many[14], &many[15], &many[16], &many[17], &many[18], &many[19]});
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += i == 7 ? "True" : "ab";
  EXPECT_EQ(joinedMany.asText().utf8(), expected);
  EXPECT_EQ(errorNumberOf([&] { concat(a, bytes()); }), errors::kTypeMismatch);
}

// An object takes part through its default value, here a Long 7 that becomes "7". A null object
// has no value to read and raises an error, unlike Null, which is skipped.
TEST(ConcatTest, ObjectsJoinTheirDefaultValue) {
  Variant object = objectWith(Variant::longInt(7)), prefix = str("n=");
  EXPECT_EQ(concat(prefix, object).asText().utf8(), "n=7");
  EXPECT_EQ(errorNumberOf([&] { concat(prefix, Variant::object(nullptr)); }),
            errors::kObjectVariableNotSet);
}

TEST(ParseNumberTest, ReadsTheNumberForms) {
  struct Case {
    std::string_view text;
    std::optional<double> value;
  };
  // Hexadecimal and octal forms wrap as signed numbers: &HFFFF fits 16 bits and reads as -1,
  // &H10000 needs more and reads as 65536, and &HFFFFFFFF is -1 in 32 bits. Anything wider is
  // rejected. Decimal text too small for a Double becomes 0, but text too large has no value.
  static const Case kCases[] = {
      {"10", 10},
      {" 12\t", 12},
      {"-3.5", -3.5},
      {"+.5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"-1.5e+2", -150},
      {"1e-400", 0},
      {"&HFF", 255},
      {"&hff", 255},
      {"&HFFFF", -1},
      {"&H10000", 65536},
      {"&HFFFFFFFF", -1},
      {"&O17", 15},
      {"&o177777", -1},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"1,000", std::nullopt},
      {"1 2", std::nullopt},
      {"1e", std::nullopt},
      {"e5", std::nullopt},
      {".", std::nullopt},
      {"--1", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"1e400", std::nullopt},
      {"&H", std::nullopt},
      {"&HFG", std::nullopt},
      {"&H100000000", std::nullopt},
      {"&O8", std::nullopt},
      {"\xEF\xBC\x91", std::nullopt},  // a full-width digit
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // This compares two optionals, so rejected text and a parsed 0 stay distinct: an empty
    // optional equals only another empty one.
    EXPECT_EQ(tryParseNumber(c.text), c.value);
  }
}

TEST(ConversionTest, ToIntegerRoundsHalfToEvenAndChecksRange) {
  struct Case {
    const char* what;
    Variant value;
    std::int16_t result;
    std::int32_t error;
  };
  // Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4, and Currency -35000, which is -3.5,
  // gives -4. The range is checked after rounding, so 32767.5 becomes 32768 and overflows. Empty
  // counts as 0, but zero-length text is a type mismatch.
  const Case cases[] = {
      {"2.5", Variant::dbl(2.5), 2, 0},
      {"3.5", Variant::dbl(3.5), 4, 0},
      {"-2.5", Variant::dbl(-2.5), -2, 0},
      {"0.5", Variant::dbl(0.5), 0, 0},
      {"1.5 Single", Variant::single(1.5f), 2, 0},
      {"text 10", str("10"), 10, 0},
      {"text 2.5", str(" 2.5 "), 2, 0},
      {"Empty", Variant(), 0, 0},
      {"True", Variant::boolean(true), -1, 0},
      {"Byte", Variant::byte(255), 255, 0},
      {"Currency 2.5", Variant::currency({25000}), 2, 0},
      {"Currency -3.5", Variant::currency({-35000}), -4, 0},
      {"Decimal 3.5", dec("3.5"), 4, 0},
      {"Date 1.5", Variant::date(1.5), 2, 0},
      {"32767", Variant::longInt(32767), 32767, 0},
      {"-32768", Variant::dbl(-32768), -32768, 0},
      {"object", objectWith(str("7")), 7, 0},
      {"32768", Variant::longInt(32768), 0, errors::kOverflow},
      {"32767.5", Variant::dbl(32767.5), 0, errors::kOverflow},
      {"-32769", str("-32769"), 0, errors::kOverflow},
      {"1e300", Variant::dbl(1e300), 0, errors::kOverflow},
      {"Null", Variant::null(), 0, errors::kInvalidUseOfNull},
      {"abc", str("abc"), 0, errors::kTypeMismatch},
      {"empty text", str(""), 0, errors::kTypeMismatch},
      {"Error", Variant::error(1), 0, errors::kTypeMismatch},
      {"array", bytes(), 0, errors::kTypeMismatch},
      {"Nothing", Variant::object(nullptr), 0, errors::kObjectVariableNotSet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::int16_t result = 0;
    EXPECT_EQ(errorNumberOf([&] { result = toInteger(c.value); }), c.error);
    // After an error the lambda hasn't assigned result, so the result column of a failing row is
    // only a filler and isn't compared.
    if (c.error == 0) {
      EXPECT_EQ(result, c.result);
    }
  }
}

TEST(ConversionTest, ToLongToDoubleAndToBoolean) {
  // The fraction is below one half, so the value rounds down to the largest Long and still fits,
  // though it is greater than that limit before rounding.
  EXPECT_EQ(toLong(Variant::dbl(2147483647.4)), INT32_MAX);
  EXPECT_EQ(toLong(str("&HFFFFFFFF")), -1);
  // The value lies halfway between -2147483648 and -2147483649. The even neighbour is the first,
  // which is the smallest Long, so this succeeds.
  EXPECT_EQ(toLong(Variant::dbl(-2147483648.5)), INT32_MIN);
  // The same tie at the upper end goes to the even 2147483648, one past the largest Long, so this
  // overflows.
  EXPECT_EQ(errorNumberOf([] { toLong(Variant::dbl(2147483647.5)); }), errors::kOverflow);
  EXPECT_EQ(errorNumberOf([] { toLong(dec("100000000000000000000")); }), errors::kOverflow);
  EXPECT_EQ(toDouble(str("1.25")), 1.25);
  EXPECT_EQ(toDouble(Variant::currency({12345})), 1.2345);
  EXPECT_EQ(toDouble(Variant()), 0);
  EXPECT_EQ(errorNumberOf([] { toDouble(Variant::null()); }), errors::kInvalidUseOfNull);

  struct Case {
    const char* what;
    Variant value;
    bool result;
    std::int32_t error;
  };
  // A number is true when it isn't zero, tested without rounding: 0.5 is true, although conversion
  // to Integer would make it 0. Text may be the words true or false in any letter case, or a
  // number; other text such as "yes" is a type mismatch.
  const Case cases[] = {
      {"Empty", Variant(), false, 0},
      {"True", Variant::boolean(true), true, 0},
      {"0.5", Variant::dbl(0.5), true, 0},
      {"0", Variant::integer(0), false, 0},
      {"text true", str("tRUE"), true, 0},
      {"text False", str("False"), false, 0},
      {"text 0", str("0"), false, 0},
      {"text -1", str("-1"), true, 0},
      {"Decimal 0", dec("0.000"), false, 0},
      {"text yes", str("yes"), false, errors::kTypeMismatch},
      {"Null", Variant::null(), false, errors::kInvalidUseOfNull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool result = false;
    EXPECT_EQ(errorNumberOf([&] { result = toBoolean(c.value); }), c.error);
    if (c.error == 0) {
      EXPECT_EQ(result, c.result);
    }
  }
}

// The outcome of a comparison: true, false, or Null.
enum class Tri { False, True, Null };
// Uses EXPECT_EQ because GoogleTest's fatal ASSERT macros need a function that returns void. Null
// has to be tested first, since it is a legal outcome that would fail the Boolean check below.
Tri tri(const Variant& v) {
  if (v.isNull()) return Tri::Null;
  EXPECT_EQ(v.kind(), Kind::Boolean);
  return v.asBoolean() ? Tri::True : Tri::False;
}

TEST(CompareTest, WithANumberConstant) {
  struct Case {
    const char* what;
    Variant value;
    Relation relation;
    double constant;
    Tri result;
    std::int32_t error;
  };
  // Text is converted to a number here, so " 135 " equals 135, unlike in the comparison of two
  // Variants. Null gives Null both for Equal and for NotEqual. In rows that expect an error the
  // Tri column is a filler.
  const Case cases[] = {
      {"Integer 129", Variant::integer(129), Relation::Equal, 129, Tri::True, 0},
      {"Double 129.0", Variant::dbl(129.0), Relation::Equal, 129, Tri::True, 0},
      {"Double 129.5", Variant::dbl(129.5), Relation::Equal, 129, Tri::False, 0},
      {"Single 129.5", Variant::single(129.5f), Relation::Equal, 129.5, Tri::True, 0},
      {"Byte 17", Variant::byte(17), Relation::Equal, 17, Tri::True, 0},
      {"Currency 6", Variant::currency({60000}), Relation::Equal, 6, Tri::True, 0},
      {"Decimal 129.5", dec("129.5"), Relation::Equal, 129.5, Tri::True, 0},
      {"Decimal 0.1", dec("0.1"), Relation::Equal, 0.1, Tri::True, 0},
      {"True", Variant::boolean(true), Relation::Equal, -1, Tri::True, 0},
      {"False", Variant::boolean(false), Relation::Equal, 0, Tri::True, 0},
      {"text 200", str("200"), Relation::Equal, 200, Tri::True, 0},
      {"text 135", str(" 135 "), Relation::Equal, 135, Tri::True, 0},
      {"text 10 > 0", str("10"), Relation::Greater, 0, Tri::True, 0},
      {"text -1 > 0", str("-1"), Relation::Greater, 0, Tri::False, 0},
      {"Empty", Variant(), Relation::Equal, 0, Tri::True, 0},
      {"Empty > 0", Variant(), Relation::Greater, 0, Tri::False, 0},
      {"Date", Variant::date(2), Relation::Equal, 2, Tri::True, 0},
      {"0.5 <= 0.5", Variant::dbl(0.5), Relation::LessEqual, 0.5, Tri::True, 0},
      {"-3 < -2", Variant::longInt(-3), Relation::Less, -2, Tri::True, 0},
      {"5 >= 6", Variant::longInt(5), Relation::GreaterEqual, 6, Tri::False, 0},
      {"5 <> 6", Variant::longInt(5), Relation::NotEqual, 6, Tri::True, 0},
      {"object", objectWith(Variant::integer(3)), Relation::Equal, 3, Tri::True, 0},
      {"Null", Variant::null(), Relation::Equal, 0, Tri::Null, 0},
      {"Null <>", Variant::null(), Relation::NotEqual, 0, Tri::Null, 0},
      {"abc", str("abc"), Relation::Equal, 0, Tri::Null, errors::kTypeMismatch},
      {"empty text", str(""), Relation::Equal, 0, Tri::Null, errors::kTypeMismatch},
      {"Error", Variant::error(1), Relation::Equal, 1, Tri::Null, errors::kTypeMismatch},
      {"array", bytes(), Relation::Equal, 1, Tri::Null, errors::kTypeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Variant outcome;
    // The outcome goes through a captured variable because errorNumberOf returns only the error
    // number. If the call fails, outcome remains Empty, and tri() would report that as a wrong
    // kind, hence the guard that follows.
    EXPECT_EQ(errorNumberOf([&] { outcome = compareNumber(c.value, c.relation, c.constant); }),
              c.error);
    if (c.error == 0) {
      EXPECT_EQ(tri(outcome), c.result);
    }
  }
}

TEST(CompareTest, WithATextConstant) {
  // Static storage lets the lambda at the end of this test use the constant without capturing it.
  static const Text kEmpty = Text::immortal("");
  static const Text kNine = Text::immortal("9");
  struct Case {
    const char* what;
    Variant value;
    Relation relation;
    // The row stores a reference, so the Text it names must outlive the loop. That is why the
    // other constants are local variables declared ahead of the table.
    const Text& constant;
    Tri result;
  };
  const Text twelve("12"), truth("True"), dateText("2001-02-03");
  // The value is turned into text and compared character by character: "10" is less than "9"
  // because '1' comes before '9', and 12.0 matches "12". Empty equals zero-length text, while the
  // number 0 becomes "0" and doesn't.
  const Case cases[] = {
      {"Empty = \"\"", Variant(), Relation::Equal, kEmpty, Tri::True},
      {"\"\" = \"\"", str(""), Relation::Equal, kEmpty, Tri::True},
      {"blank", str(" "), Relation::Equal, kEmpty, Tri::False},
      {"0 = \"\"", Variant::integer(0), Relation::Equal, kEmpty, Tri::False},
      {"12 = \"12\"", Variant::integer(12), Relation::Equal, twelve, Tri::True},
      {"12.0 = \"12\"", Variant::dbl(12.0), Relation::Equal, twelve, Tri::True},
      {"True", Variant::boolean(true), Relation::Equal, truth, Tri::True},
      {"date", date(2001, 2, 3), Relation::Equal, dateText, Tri::True},
      {"\"10\" < \"9\"", str("10"), Relation::Less, kNine, Tri::True},
      {"\"a\" > \"9\"", str("a"), Relation::Greater, kNine, Tri::True},
      {"full-width digit > \"9\"", str("\xEF\xBC\x91"), Relation::Greater, kNine, Tri::True},
      {"object", objectWith(str("9")), Relation::Equal, kNine, Tri::True},
      {"Null", Variant::null(), Relation::Equal, kEmpty, Tri::Null},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tri(compareText(c.value, c.relation, c.constant)), c.result);
  }
  EXPECT_EQ(errorNumberOf([] { compareText(bytes(), Relation::Equal, kEmpty); }),
            errors::kTypeMismatch);
}

TEST(CompareTest, TwoValues) {
  struct Case {
    const char* what;
    Variant a;
    Relation relation;
    Variant b;
    Tri result;
  };
  // A number and a text are not converted to each other; the number ranks lower, so 200 is less
  // than "200" and "1" is greater than 1e300. Empty adapts to the other side as 0 or as
  // zero-length text. The two Decimals differ only in the 28th decimal place, which a comparison
  // as Doubles would lose.
  const Case cases[] = {
      {"5 = 5.0", Variant::integer(5), Relation::Equal, Variant::dbl(5.0), Tri::True},
      {"Byte < Long", Variant::byte(5), Relation::Less, Variant::longInt(70000), Tri::True},
      {"Currency = Decimal", Variant::currency({15000}), Relation::Equal, dec("1.5"), Tri::True},
      {"Decimal exact", dec("0.1000000000000000000000000001"), Relation::Greater, dec("0.1"),
       Tri::True},
      {"True = -1", Variant::boolean(true), Relation::Equal, Variant::integer(-1), Tri::True},
      {"Empty = 0", Variant(), Relation::Equal, Variant::integer(0), Tri::True},
      {"Empty = \"\"", Variant(), Relation::Equal, str(""), Tri::True},
      {"Empty < \"a\"", Variant(), Relation::Less, str("a"), Tri::True},
      {"Empty = Empty", Variant(), Relation::Equal, Variant(), Tri::True},
      {"texts", str("abc"), Relation::Less, str("abd"), Tri::True},
      {"number < text", Variant::longInt(200), Relation::Less, str("200"), Tri::True},
      {"text > number", str("1"), Relation::Greater, Variant::dbl(1e300), Tri::True},
      {"text <> number", str("200"), Relation::Equal, Variant::longInt(200), Tri::False},
      {"objects", objectWith(Variant::integer(2)), Relation::Equal, objectWith(str("2")),
       Tri::False},
      {"Null", Variant::null(), Relation::Equal, Variant::null(), Tri::Null},
      {"Null with text", str("x"), Relation::NotEqual, Variant::null(), Tri::Null},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tri(compare(c.a, c.relation, c.b)), c.result);
  }
  EXPECT_EQ(errorNumberOf([] { compare(bytes(), Relation::Equal, str("")); }),
            errors::kTypeMismatch);
  // An Error value fails even against Empty, so Empty's habit of adapting to the other side
  // doesn't hide an operand that can't be compared.
  EXPECT_EQ(errorNumberOf([] { compare(Variant::error(1), Relation::Equal, Variant()); }),
            errors::kTypeMismatch);
}

TEST(LogicTest, NullIsThreeValued) {
  const Variant t = Variant::boolean(true), f = Variant::boolean(false), n = Variant::null();
  struct Case {
    const char* what;
    Variant result;
    Variant expected;
  };
  // The operations run while this table is being built, so an error raised by one of them ends the
  // test before a row name is in scope. False decides And, and True decides Or, even against Null.
  // On numbers the operators work bit by bit: 12 And 10 is 1100 and 1010, giving 1000, or 8. Not
  // 1.5 first rounds to 2, then gives -3.
  const Case cases[] = {
      {"Not Null", logicalNot(n), n},
      {"Not True", logicalNot(t), f},
      {"Not 0", logicalNot(Variant::integer(0)), Variant::integer(-1)},
      {"Not Empty", logicalNot(Variant()), Variant::integer(-1)},
      {"Not Byte 0", logicalNot(Variant::byte(0)), Variant::byte(255)},
      {"Not Long 5", logicalNot(Variant::longInt(5)), Variant::longInt(-6)},
      {"Not 1.5", logicalNot(Variant::dbl(1.5)), Variant::longInt(-3)},
      {"Null And False", logicalAnd(n, f), f},
      {"False And Null", logicalAnd(f, n), f},
      {"Null And True", logicalAnd(n, t), n},
      {"Null And 0", logicalAnd(n, Variant::integer(0)), Variant::integer(0)},
      {"Null And Null", logicalAnd(n, n), n},
      {"Null Or True", logicalOr(n, t), t},
      {"True Or Null", logicalOr(t, n), t},
      {"Null Or False", logicalOr(n, f), n},
      {"Null Or Null", logicalOr(n, n), n},
      {"True And False", logicalAnd(t, f), f},
      {"True Or False", logicalOr(t, f), t},
      {"12 And 10", logicalAnd(Variant::integer(12), Variant::integer(10)), Variant::integer(8)},
      {"12 Or Long 3", logicalOr(Variant::integer(12), Variant::longInt(3)), Variant::longInt(15)},
      {"True And 6", logicalAnd(t, Variant::integer(6)), Variant::integer(6)},
      {"Byte And Byte", logicalAnd(Variant::byte(6), Variant::byte(3)), Variant::byte(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectSame(c.result, c.expected);
  }
  // A condition treats Null as false and raises no error, so a comparison with Null, which is
  // itself Null, simply doesn't take the branch. Text that is neither a Boolean word nor a number
  // still fails.
  EXPECT_FALSE(condition(n));
  EXPECT_TRUE(condition(t));
  EXPECT_FALSE(condition(compareNumber(n, Relation::Equal, 0)));
  EXPECT_FALSE(condition(objectWith(Variant::null())));
  EXPECT_EQ(errorNumberOf([] { condition(str("maybe")); }), errors::kTypeMismatch);
  EXPECT_EQ(errorNumberOf([] { logicalAnd(str("x"), Variant::boolean(true)); }),
            errors::kTypeMismatch);
}

TEST(ArithmeticTest, ResultKindsAndWidening) {
  struct Case {
    const char* what;
    Variant result;
    Variant expected;
  };
  // A result that doesn't fit moves to a wider kind: Integer 32767 + 1 is a Long, and the largest
  // Long + 1 is a Double. Currency products round ties to even: raw 5 times raw 5000, divided by
  // 10000, is 2.5, so raw 2. Two texts are joined by add, but text with a number is added as a
  // Double. Null operands give Null.
  const Case cases[] = {
      {"Integer + Integer", add(Variant::integer(2), Variant::integer(3)), Variant::integer(5)},
      {"Integer overflow widens to Long", add(Variant::integer(32767), Variant::integer(1)),
       Variant::longInt(32768)},
      {"Integer * Integer", multiply(Variant::integer(200), Variant::integer(200)),
       Variant::longInt(40000)},
      {"Long overflow widens to Double", add(Variant::longInt(INT32_MAX), Variant::longInt(1)),
       Variant::dbl(2147483648.0)},
      {"Long * Long", multiply(Variant::longInt(INT32_MIN), Variant::longInt(INT32_MIN)),
       Variant::dbl(4611686018427387904.0)},
      {"Byte overflow widens to Integer", add(Variant::byte(255), Variant::byte(1)),
       Variant::integer(256)},
      {"Byte below 0", subtract(Variant::byte(0), Variant::byte(1)), Variant::integer(-1)},
      {"Byte + Byte", add(Variant::byte(2), Variant::byte(3)), Variant::byte(5)},
      {"Empty + Empty", add(Variant(), Variant()), Variant::integer(0)},
      {"Empty + Byte", add(Variant(), Variant::byte(5)), Variant::byte(5)},
      {"Empty - Long", subtract(Variant(), Variant::longInt(5)), Variant::longInt(-5)},
      {"Boolean + Boolean", add(Variant::boolean(true), Variant::boolean(true)),
       Variant::integer(-2)},
      {"Integer + Long", add(Variant::integer(1), Variant::longInt(1)), Variant::longInt(2)},
      {"Single + Integer", add(Variant::single(1.5f), Variant::integer(1)), Variant::single(2.5f)},
      {"Single + Long", add(Variant::single(1.5f), Variant::longInt(1)), Variant::dbl(2.5)},
      {"Single overflow widens to Double", multiply(Variant::single(3e38f), Variant::single(10)),
       Variant::dbl(static_cast<double>(3e38f) * 10)},
      {"text + number", add(str("1"), Variant::integer(2)), Variant::dbl(3)},
      {"text * text", multiply(str("1.5"), str("2")), Variant::dbl(3)},
      {"text + text joins", add(str("1"), str("2")), str("12")},
      {"Empty + text", add(Variant(), str("x")), str("x")},
      {"Currency + Currency", add(Variant::currency({1000}), Variant::currency({2000})),
       Variant::currency({3000})},
      {"Currency + Double", add(Variant::currency({1000}), Variant::dbl(0.2)),
       Variant::currency({3000})},
      {"Currency * Currency rounds to even",
       multiply(Variant::currency({5}), Variant::currency({5000})), Variant::currency({2})},
      {"Currency * Integer", multiply(Variant::currency({-15}), Variant::integer(3)),
       Variant::currency({-45})},
      {"Decimal + Integer", add(dec("0.1"), Variant::integer(2)), dec("2.1")},
      {"Decimal + Double", add(dec("0.1"), Variant::dbl(0.2)), dec("0.3")},
      {"Decimal * Currency", multiply(dec("2"), Variant::currency({12345})), dec("2.469")},
      {"Date + number", add(Variant::date(1), Variant::integer(1)), Variant::date(2)},
      {"Date - Date", subtract(Variant::date(3.5), Variant::date(1)), Variant::dbl(2.5)},
      {"Date * number", multiply(Variant::date(2), Variant::integer(2)), Variant::dbl(4)},
      {"object operand", add(objectWith(Variant::integer(2)), Variant::integer(3)),
       Variant::integer(5)},
      {"Null + 1", add(Variant::null(), Variant::integer(1)), Variant::null()},
      {"text - Null", subtract(str("x"), Variant::null()), Variant::null()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The kind check inside expectSame matters most here: Integer 5 and Long 5 print alike, so
    // without it a wrong result kind would pass.
    expectSame(c.result, c.expected);
  }
}

TEST(ArithmeticTest, Failures) {
  struct Case {
    const char* what;
    Variant a;
    Variant b;
    std::int32_t error;
  };
  // Double, Currency and Decimal overflow with an error, where the smaller number kinds widen. The
  // Decimal row starts from the largest Decimal, so adding 1 is enough. An array is rejected even
  // when the other operand is Null, so the type check wins over Null's usual spread.
  const Case cases[] = {
      {"text not a number", str("abc"), Variant::integer(1), errors::kTypeMismatch},
      {"empty text", str(""), Variant::integer(1), errors::kTypeMismatch},
      {"array", bytes(), Variant::integer(1), errors::kTypeMismatch},
      {"array with Null", bytes(), Variant::null(), errors::kTypeMismatch},
      {"Error", Variant::error(1), Variant::integer(1), errors::kTypeMismatch},
      {"Nothing", Variant::object(nullptr), Variant::integer(1), errors::kObjectVariableNotSet},
      {"Double overflow", Variant::dbl(1e308), Variant::dbl(1e308), errors::kOverflow},
      {"Currency overflow", Variant::currency({INT64_MAX}), Variant::currency({1}),
       errors::kOverflow},
      {"Currency from a huge Double", Variant::currency({1}), Variant::dbl(1e300),
       errors::kOverflow},
      {"Decimal overflow", dec("79228162514264337593543950335"), Variant::integer(1),
       errors::kOverflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(errorNumberOf([&] { add(c.a, c.b); }), c.error);
  }
  // Half the Currency range times 3 (raw 30000) is about one and a half times the range, so the
  // product is too large even after it is scaled back by 10000.
  EXPECT_EQ(errorNumberOf(
                [] { multiply(Variant::currency({INT64_MAX / 2}), Variant::currency({30000})); }),
            errors::kOverflow);
}

TEST(ArithmeticTest, ModAndIntegerDivision) {
  struct Case {
    const char* what;
    Variant a;
    Variant b;
    Variant mod;  // Empty: same error as the quotient
    Variant quotient;
    std::int32_t error;
  };
  // Division truncates toward zero and the remainder takes the dividend's sign: -7 and 2 give -3
  // and -1, while 7 and -2 give -3 and 1. Operands are rounded first, so 5.5 by 4 is worked as 6
  // by 4, quotient 1 and remainder 2, and a divisor of 0.4 becomes 0 and fails. Double and text
  // operands give a Long, two Bytes an Integer.
  const Case cases[] = {
      {"-1, 10", Variant::integer(-1), Variant::integer(10), Variant::integer(-1),
       Variant::integer(0), 0},
      {"10, 3", Variant::integer(10), Variant::integer(3), Variant::integer(1), Variant::integer(3),
       0},
      {"-7, 2", Variant::integer(-7), Variant::integer(2), Variant::integer(-1),
       Variant::integer(-3), 0},
      {"7, -2", Variant::integer(7), Variant::integer(-2), Variant::integer(1),
       Variant::integer(-3), 0},
      {"Long, Integer", Variant::longInt(100000), Variant::integer(7), Variant::longInt(5),
       Variant::longInt(14285), 0},
      {"Integer, Long", Variant::integer(9), Variant::longInt(4), Variant::longInt(1),
       Variant::longInt(2), 0},
      {"Byte, Byte", Variant::byte(9), Variant::byte(4), Variant::integer(1), Variant::integer(2),
       0},
      {"5.5 rounds to 6", Variant::dbl(5.5), Variant::integer(4), Variant::longInt(2),
       Variant::longInt(1), 0},
      {"2.5 rounds to 2", Variant::dbl(2.5), Variant::integer(1), Variant::longInt(0),
       Variant::longInt(2), 0},
      {"text", str("10"), Variant::integer(3), Variant::longInt(1), Variant::longInt(3), 0},
      {"Empty", Variant(), Variant::integer(3), Variant::integer(0), Variant::integer(0), 0},
      {"Integer -32768 \\ -1 widens", Variant::integer(-32768), Variant::integer(-1),
       Variant::integer(0), Variant::longInt(32768), 0},
      {"Null", Variant::null(), Variant::integer(3), Variant::null(), Variant::null(), 0},
      {"divisor 0", Variant::integer(5), Variant::integer(0), {}, {}, errors::kDivisionByZero},
      {"divisor 0.4", Variant::integer(5), Variant::dbl(0.4), {}, {}, errors::kDivisionByZero},
      {"divisor Empty", Variant::integer(5), Variant(), {}, {}, errors::kDivisionByZero},
      {"beyond Long", Variant::dbl(3e9), Variant::integer(2), {}, {}, errors::kOverflow},
      {"text not a number", str("x"), Variant::integer(2), {}, {}, errors::kTypeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Variant m, q;
    EXPECT_EQ(errorNumberOf([&] { m = modulo(c.a, c.b); }), c.error);
    EXPECT_EQ(errorNumberOf([&] { q = intDivide(c.a, c.b); }), c.error);
    // After an error m and q are still Empty and the row's expected values are unset, so there is
    // nothing to compare.
    if (c.error != 0) continue;
    expectSame(m, c.mod);
    expectSame(q, c.quotient);
  }
  // The quotient 2147483648 is one past the largest Long. Integer division overflows here,
  // although the Integer case in the table widens to Long and addition would widen to Double.
  EXPECT_EQ(errorNumberOf([] { intDivide(Variant::longInt(INT32_MIN), Variant::integer(-1)); }),
            errors::kOverflow);
}

TEST(TextFunctionTest, Trim) {
  struct Case {
    std::string_view text, trimmed;
  };
  // Only spaces are removed, and only at the ends: a tab or newline stays and also protects what
  // lies inside it. The two-byte é shows that trimming leaves multi-byte characters whole.
  static constexpr Case kCases[] = {
      {"  a b  ", "a b"},
      {"\tx ", "\tx"},
      {"   ", ""},
      {"", ""},
      {"y", "y"},
      {" \n ", "\n"},
      {" \xC3\xA9 ", "\xC3\xA9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim(Text(c.text)).utf8(), c.trimmed);
  }
}

TEST(TextFunctionTest, MidCountsUtf16Units) {
  const Text abc("abcdef");
  // The emoji takes two UTF-16 units, so the text has four units in all and "b" is at position 4,
  // not 3.
  const Text wide = Text::fromUtf16(u"a\U0001F600b");  // a, D83D DE00, b
  struct Case {
    const char* what;
    // The last row binds this reference to a temporary Text. Brace initialisation of an aggregate
    // extends that temporary's life to the life of the table; giving Case a constructor would end
    // this and leave the reference dangling.
    const Text& text;
    std::int32_t start;
    std::optional<std::int32_t> length;
    std::u16string expected;
  };
  // Positions count from 1, and a length beyond the end is cut to what is left. A cut may split a
  // surrogate pair: two emoji are the units D83D DE00 D83D DE01, so two units from position 2 are
  // DE00 D83D, the second half of one and the first half of the next.
  const Case cases[] = {
      {"middle", abc, 2, 3, u"bcd"},
      {"to the end", abc, 4, std::nullopt, u"def"},
      {"past the end", abc, 7, std::nullopt, u""},
      {"length 0", abc, 1, 0, u""},
      {"length beyond", abc, 5, 10, u"ef"},
      {"one character", abc, 3, 1, u"c"},
      {"whole pair", wide, 2, 2, u"\U0001F600"},
      {"after the pair", wide, 4, 1, u"b"},
      {"second half", wide, 3, 1, {char16_t(0xDE00)}},
      {"first half", wide, 2, 1, {char16_t(0xD83D)}},
      {"halves at both ends",
       Text::fromUtf16(u"\U0001F600\U0001F601"),
       2,
       2,
       {char16_t(0xDE00), char16_t(0xD83D)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Text m = mid(c.text, c.start, c.length);
    // Compared as UTF-16 because an expected half of a surrogate pair has no valid UTF-8 form.
    EXPECT_EQ(m.utf16(), c.expected);
    EXPECT_EQ(m.length(), c.expected.size());
  }
  EXPECT_EQ(len(wide), 4);
  // A start of 0 is an error, while a start past the end simply gives zero-length text. A negative
  // length is refused as well, though 0 is allowed.
  EXPECT_EQ(errorNumberOf([&] { mid(abc, 0); }), errors::kInvalidProcedureCall);
  EXPECT_EQ(errorNumberOf([&] { mid(abc, 1, -1); }), errors::kInvalidProcedureCall);
}

TEST(TextFunctionTest, InStrCountsUtf16Units) {
  const Text wide = Text::fromUtf16(u"\u00E9\U0001F600b\u00E9");  // é, pair, b, é
  struct Case {
    const char* what;
    std::int32_t start;
    Text haystack, needle;
    std::int32_t position;
  };
  // The position counts from the start of the haystack, not from where the search begins: starting
  // at 4 in "abcabc" finds "c" at 6. An empty needle is found at the start position itself, up to
  // one past the last unit, so 4 works for "abc" and 5 gives 0. Half of a surrogate pair can be
  // found inside a whole pair.
  const Case cases[] = {
      {"found", 1, Text("abcabc"), Text("c"), 3},
      {"from a start", 4, Text("abcabc"), Text("c"), 6},
      {"absent", 1, Text("abc"), Text("d"), 0},
      {"longer needle", 1, Text("ab"), Text("abc"), 0},
      {"start past the end", 4, Text("abc"), Text("c"), 0},
      {"empty needle", 1, Text("abc"), Text(""), 1},
      {"empty needle at len + 1", 4, Text("abc"), Text(""), 4},
      {"empty needle beyond", 5, Text("abc"), Text(""), 0},
      {"empty haystack", 1, Text(""), Text(""), 1},
      {"after a pair", 1, wide, Text("b"), 4},
      {"from inside the pair", 3, wide, Text("\xC3\xA9"), 5},
      {"the pair", 1, wide, Text::fromUtf16(u"\U0001F600"), 2},
      {"its second half", 1, wide, Text::fromUtf16(std::u16string{char16_t(0xDE00)}), 3},
      {"its first half", 1, wide, Text::fromUtf16(std::u16string{char16_t(0xD83D)}), 2},
      {"binary comparison", 1, Text("ABC"), Text("b"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(inStr(c.start, c.haystack, c.needle), c.position);
  }
  EXPECT_EQ(errorNumberOf([] { inStr(0, Text("a"), Text("a")); }), errors::kInvalidProcedureCall);
}

TEST(DateTest, MakeDateCountsDaysFrom18991230) {
  struct Case {
    int y, m, d, h, mi;
    double s;
    std::optional<double> value;
  };
  // The whole part counts days and the fraction is the time. Before day 0 the time is subtracted,
  // so 06:00 on day -1 is -1 - 0.25 = -1.25, matching the text test that reads this value back.
  // Years run from 100 to 9999, and 1900 isn't a leap year while 2000 is.
  static const Case kCases[] = {
      {1899, 12, 30, 0, 0, 0, 0.0},         {1900, 1, 1, 0, 0, 0, 2.0},
      {1899, 12, 30, 6, 0, 0, 0.25},        {1899, 12, 29, 6, 0, 0, -1.25},
      {2000, 2, 29, 12, 0, 0, 36585.5},     {100, 1, 1, 0, 0, 0, -657434.0},
      {9999, 12, 31, 0, 0, 0, 2958465.0},   {1999, 2, 29, 0, 0, 0, std::nullopt},
      {1900, 2, 29, 0, 0, 0, std::nullopt}, {99, 12, 31, 0, 0, 0, std::nullopt},
      {10000, 1, 1, 0, 0, 0, std::nullopt}, {2000, 13, 1, 0, 0, 0, std::nullopt},
      {2000, 1, 32, 0, 0, 0, std::nullopt}, {2000, 1, 1, 24, 0, 0, std::nullopt},
      {2000, 1, 1, 0, 60, 0, std::nullopt}, {2000, 1, 1, 0, 0, 60, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + "-" + std::to_string(c.d));
    std::optional<double> v = makeDate(c.y, c.m, c.d, c.h, c.mi, c.s);
    // ASSERT stops the test when only one side has a value. Going on would dereference the empty
    // expected value a few lines below.
    ASSERT_EQ(v.has_value(), c.value.has_value());
    if (v) {
      EXPECT_DOUBLE_EQ(*v, *c.value);
    }
  }
}

TEST(DateTest, NowIsTheLocalTime) {
  // The clock is read on both sides of the call, giving a range and not one exact value, so a
  // second that ticks over in between doesn't fail the test.
  std::time_t before = std::time(nullptr);
  double now = nowAsDate();
  std::time_t after = std::time(nullptr);
  auto asDate = [](std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    // struct tm counts years from 1900 and months from 0, hence the additions. The seconds can be
    // 60 in a leap second, which makeDate rejects, so they are capped at 59 before value() is
    // taken.
    return makeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                    local.tm_min, std::min(local.tm_sec, 59))
        .value();
  };
  EXPECT_GE(now, asDate(before));
  EXPECT_LE(now, asDate(after));
  // Ten bytes is the length of a bare date such as 2024-01-15. The time part can't be required,
  // because exactly at midnight it isn't printed.
  EXPECT_EQ(textOf(Variant::date(now)).bytes() >= 10, true);
}

}  // namespace
}  // namespace asp
