/*
 * Checks that a Variant gives back the payload it was built from, and that copying, moving and
 * assigning it keep shared text, shared array elements and object references right. Sharing is
 * shown by equal data addresses. Object ownership is shown by the reference count of a FakeObject,
 * which starts at 1 for the pointer that make() returns.
 */
#include "src/automation/variant.h"

#include <gtest/gtest.h>

#include "tests/automation/variant_testing.h"

namespace asp {
namespace {

using testing::FakeObject;

TEST(VariantTest, BuildsEachKindWithItsPayload) {
  EXPECT_EQ(Variant().kind(), Kind::Empty);
  EXPECT_EQ(Variant::null().kind(), Kind::Null);
  EXPECT_TRUE(Variant::boolean(true).asBoolean());
  EXPECT_FALSE(Variant::boolean(false).asBoolean());
  // 200 does not fit a signed 8-bit value, so this also shows that a byte is unsigned.
  EXPECT_EQ(Variant::byte(200).asByte(), 200);
  EXPECT_EQ(Variant::integer(-32768).asInteger(), -32768);
  EXPECT_EQ(Variant::longInt(INT32_MIN).asLong(), INT32_MIN);
  EXPECT_EQ(Variant::single(1.5f).asSingle(), 1.5f);
  // 0.1 has no exact binary form, yet exact comparison is right: the payload must come back
  // without passing through another type.
  EXPECT_EQ(Variant::dbl(0.1).asDouble(), 0.1);
  EXPECT_EQ(Variant::currency(Currency{5}).asCurrency(), Currency{5});
  EXPECT_EQ(Variant::decimal(Decimal::fromInt64(-9)).asDecimal(), Decimal::fromInt64(-9));
  EXPECT_EQ(Variant::date(2.25).asDate(), 2.25);
  EXPECT_EQ(Variant::string("t").asText().utf8(), "t");
  EXPECT_EQ(Variant::error(448).asError(), 448);
  EXPECT_EQ(Variant::object(nullptr).asObject(), nullptr);
  EXPECT_EQ(Variant::array(Array::bytes({})).kind(), Kind::Array);
}

TEST(VariantTest, IsNumberCoversTheNumericKindsOnly) {
  struct Case {
    Variant value;
    bool number;
  };
  // The kind decides, not the content: a string of digits, a date and a boolean are not numbers.
  const Case cases[] = {
      {Variant::byte(1), true},     {Variant::integer(1), true},
      {Variant::longInt(1), true},  {Variant::single(1), true},
      {Variant::dbl(1), true},      {Variant::currency({1}), true},
      {Variant::decimal({}), true}, {Variant::boolean(true), false},
      {Variant::date(1), false},    {Variant::string("1"), false},
      {Variant(), false},           {Variant::null(), false},
      {Variant::error(1), false},   {Variant::object(nullptr), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.value.kind()));
    EXPECT_EQ(c.value.isNumber(), c.number);
  }
}

TEST(VariantTest, StringCopiesShareTheText) {
  Variant a = Variant::string("some characters");
  Variant b = a;
  Variant c;
  c = b;
  EXPECT_EQ(a.asText().utf8().data(), b.asText().utf8().data());
  EXPECT_EQ(a.asText().utf8().data(), c.asText().utf8().data());
}

TEST(VariantTest, ObjectCopiesCountReferences) {
  auto object = FakeObject::make();
  EXPECT_EQ(object->refs(), 1u);
  {
    // object keeps its own reference and the Variant adds a second.
    Variant v = Variant::object(object.get());
    EXPECT_EQ(object->refs(), 2u);
    Variant copy = v;
    EXPECT_EQ(object->refs(), 3u);
    // A move hands the reference over, so the count stays at 3.
    Variant moved = std::move(copy);
    EXPECT_EQ(object->refs(), 3u);
    EXPECT_TRUE(copy.isEmpty());  // NOLINT(bugprone-use-after-move): moved-from is Empty
    // Assigning over an object gives its reference back; object and moved hold the two that
    // remain.
    v = Variant::integer(1);
    EXPECT_EQ(object->refs(), 2u);
    moved.clear();
    EXPECT_EQ(object->refs(), 1u);
    // The temporary ComPtr and the Variant together may leave one more reference, not two: 1
    // before the statement, 2 after it.
    Variant adopted = Variant::object(ComPtr<Dispatch>(object.get()));
    EXPECT_EQ(object->refs(), 2u);
  }
  EXPECT_EQ(object->refs(), 1u);
}

TEST(VariantTest, SelfAssignmentKeepsTheValue) {
  Variant v = Variant::string("kept");
  // same is v itself. An assignment that released the old value before taking the new one would
  // destroy the text it is about to read.
  Variant& same = v;
  v = same;
  EXPECT_EQ(v.asText().utf8(), "kept");
  v = std::move(same);
  EXPECT_EQ(v.asText().utf8(), "kept");
}

TEST(VariantTest, AssignTextReusesTheBufferOfAnUnsharedString) {
  // Starting from a number shows that assignText() changes the kind as well; the buffer to be
  // reused exists only after the first call.
  Variant v = Variant::integer(5);
  v.assignText("first row value");
  ASSERT_TRUE(v.isString());
  const char* buffer = v.asText().utf8().data();
  // The new text is shorter than the one before, so it fits the buffer already there.
  v.assignText("second");
  EXPECT_EQ(v.asText().utf8(), "second");
  EXPECT_EQ(v.asText().utf8().data(), buffer);

  Variant held = v;  // now shared: a rebuild must not change the copy
  v.assignText("third");
  EXPECT_EQ(held.asText().utf8(), "second");
  EXPECT_EQ(v.asText().utf8(), "third");
}

TEST(VariantTest, ArraysShareTheirElements) {
  const std::uint8_t bytes[] = {1, 2, 3};
  Array a = Array::bytes(bytes);
  Array copy = a;
  EXPECT_EQ(copy.byteData().data(), a.byteData().data());
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy.elementKind(), Kind::Byte);

  Array items = Array::variants(Kind::Variant, {Variant::integer(1), Variant::string("x")});
  Variant v = Variant::array(items);
  Variant w = v;
  // The address survives two Variant copies, so the elements themselves were not copied.
  EXPECT_EQ(w.asArray().items().data(), items.items().data());
  EXPECT_EQ(w.asArray().items()[1].asText().utf8(), "x");
  EXPECT_EQ(Array().size(), 0u);
}

}  // namespace
}  // namespace asp
