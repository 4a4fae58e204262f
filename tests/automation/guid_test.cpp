/*
 * Checks the conversion between GUID text and its fields in both directions. tryParse answers a
 * malformed text with an empty optional, while parse throws an AutomationError; toString writes
 * the braced upper-case form, which parse must read back to an equal value.
 */
#include "src/automation/guid.h"

#include <gtest/gtest.h>

#include "src/automation/status.h"

namespace asp {
namespace {

TEST(GuidTest, ParsesAndFormatsInUpperCase) {
  const struct {
    const char* text;
    const char* formatted;
  } cases[] = {
      {"{6600FFAE-5586-4C4E-9447-E6416B5F1BBC}", "{6600FFAE-5586-4C4E-9447-E6416B5F1BBC}"},
      {"{6600ffae-5586-4c4e-9447-e6416b5f1bbc}", "{6600FFAE-5586-4C4E-9447-E6416B5F1BBC}"},
      {"{00000000-0000-0000-0000-000000000000}", "{00000000-0000-0000-0000-000000000000}"},
      {"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}", "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Guid> g = Guid::tryParse(c.text);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->toString(), c.formatted);
    EXPECT_EQ(Guid::parse(g->toString()), *g);
  }
}

TEST(GuidTest, FieldsLandInTheirPlaces) {
  const Guid g = Guid::parse("{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(g.data1, 0x01234567u);
  EXPECT_EQ(g.data2, 0x89ABu);
  EXPECT_EQ(g.data3, 0xCDEFu);
  // The last two groups are stored byte by byte in text order: "0123" gives 01 23, then
  // "456789ABCDEF" gives the other six.
  const std::array<std::uint8_t, 8> tail{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(g.data4, tail);
  // constexpr forces of() to run during compilation, so this line also fails to build if it stops
  // being usable there.
  constexpr Guid compiled = Guid::of("{01234567-89AB-CDEF-0123-456789ABCDEF}");
  EXPECT_EQ(compiled, g);
}

TEST(GuidTest, RefusesMalformedTexts) {
  const char* cases[] = {
      "",
      "6600FFAE-5586-4C4E-9447-E6416B5F1BBC",     // no braces
      "{6600FFAE-5586-4C4E-9447-E6416B5F1BBC",    // no closing brace
      "{6600FFAE-5586-4C4E-9447-E6416B5F1BBC}x",  // trailing text
      "{6600FFAE55864C4E9447E6416B5F1BBC}",       // no dashes
      "{6600FFAE-5586-4C4E-9447E-6416B5F1BBC}",   // dash misplaced
      "{6600FFAG-5586-4C4E-9447-E6416B5F1BBC}",   // not hex
      "{6600FFAE-5586-4C4E-9447-E6416B5F1BB }",   // blank inside
      "{+600FFAE-5586-4C4E-9447-E6416B5F1BBC}",   // sign
      "{6600FFAE-5586-4C4E-9447-E6416B5F1BBC0}",  // one digit too many
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Guid::tryParse(text));
    try {
      Guid::parse(text);
      // Reached only when parse returns without throwing.
      ADD_FAILURE() << "parsed";
    } catch (const AutomationError& e) {
      // Besides the number, the description has to quote the refused text, so a caller can see
      // which input was wrong.
      EXPECT_EQ(e.number(), kInvalidArg);
      EXPECT_NE(e.description().find(text), std::string::npos) << e.description();
    }
  }
}

TEST(GuidTest, OrdersAsAValue) {
  // The two values differ only in data1, so that field alone decides the order.
  const Guid a = Guid::parse("{00000001-0000-0000-0000-000000000000}");
  const Guid b = Guid::parse("{00000002-0000-0000-0000-000000000000}");
  EXPECT_LT(a, b);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace asp
