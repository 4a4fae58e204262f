/*
 * Checks appendWriteText, which adds the written form of a Variant to a string the caller owns.
 * Text passes through unescaped, bytes become Base64, Null and Empty add nothing, and an object is
 * written through its default value. The tests start from a string that already has content, so
 * they show both that output is appended and that a failure leaves the earlier content alone.
 */
#include "src/automation/render.h"

#include <gtest/gtest.h>

#include "src/automation/operations.h"
#include "tests/automation/variant_testing.h"

namespace asp {
namespace {

using testing::errorNumberOf;
using testing::FakeObject;

Variant byteArray(std::initializer_list<std::uint8_t> bytes) {
  return Variant::array(Array::bytes(std::vector<std::uint8_t>(bytes)));
}
Variant objectWith(Variant value) {
  return Variant::object(FakeObject::withValue(std::move(value)));
}

TEST(RenderTest, WritesEachKind) {
  struct Case {
    const char* what;
    Variant value;
    std::string_view written;
  };
  // The byte rows cover the Base64 padding: four bytes end in "==", two in "=", and three fill a
  // group with no padding. A lone surrogate has no UTF-8 form and is written as U+FFFD, while
  // U+D7FF, just below the surrogates, must stay.
  const Case cases[] = {
      {"text", Variant::string("<a>&amp;"), "<a>&amp;"},
      {"non-ASCII text", Variant::string("caf\xC3\xA9 \xF0\x9F\x98\x80"),
       "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"lone surrogate", Variant(Text::fromUtf16(std::u16string{u'a', char16_t(0xD800), u'b'})),
       "a\xEF\xBF\xBD"
       "b"},
      {"U+D7FF stays", Variant::string("\xED\x9F\xBF"), "\xED\x9F\xBF"},
      {"Integer", Variant::integer(-12), "-12"},
      {"Double", Variant::dbl(3.5), "3.5"},
      {"Boolean", Variant::boolean(true), "True"},
      {"Currency", Variant::currency({125000}), "12.5"},
      {"Date", Variant::date(makeDate(2020, 5, 6, 7, 8, 9).value()), "2020-05-06 07:08:09"},
      {"Null", Variant::null(), ""},
      {"Empty", Variant(), ""},
      {"bytes", byteArray({0, 1, 2, 255}), "AAEC/w=="},
      {"no bytes", byteArray({}), ""},
      {"three bytes", byteArray({'a', 'b', 'c'}), "YWJj"},
      {"object", objectWith(Variant::longInt(7)), "7"},
      {"object with Null", objectWith(Variant::null()), ""},
      {"object with bytes", objectWith(byteArray({'h', 'i'})), "aGk="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The bracket would be lost if the call replaced the string instead of appending to it.
    std::string out = "[";
    appendWriteText(out, c.value);
    EXPECT_EQ(out, "[" + std::string(c.written));
  }
}

TEST(RenderTest, FailuresLeaveTheOutputAsItWas) {
  struct Case {
    const char* what;
    Variant value;
    std::int32_t error;
  };
  const Case cases[] = {
      {"array of Variants", Variant::array(Array::variants(Kind::Variant, {Variant()})),
       errors::kTypeMismatch},
      {"Nothing", Variant::object(nullptr), errors::kObjectVariableNotSet},
      {"no default value", Variant::object(FakeObject::make()), errors::kObjectDoesntSupport},
      {"object with an array", objectWith(Variant::array(Array::variants(Kind::String, {}))),
       errors::kTypeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "kept";
    EXPECT_EQ(errorNumberOf([&] { appendWriteText(out, c.value); }), c.error);
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace asp
