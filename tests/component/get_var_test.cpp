/*
 * Checks that getVar reads the request variable named "amp;" plus the given name's text and hands
 * back its value as text with outer spaces cut. Each test sets variables or failures on the page's
 * test host and calls the service through the fixture. The outcome is then judged by a "Kind:text"
 * description of the out value, by the host's record of Request.Item calls, or by the error behind
 * a failed status.
 */
#include <string>

#include "tests/support/writer_fixture.h"

namespace asp::test {
namespace {

class GetVarTest : public PageFixture {
 protected:
  HResult getVar(Variant& name, Variant& out) { return service->getVar(&name, &out); }
};

TEST_F(GetVarTest, ReadsTheVariableUnderAmpPrefixTrimmedOfSpacesOnly) {
  struct Case {
    const char* label;
    Variant stored;
    const char* expected;  // "Kind:text" of the outcome
  };
  // Only the plain space is cut, and only at the ends: "\tlist " loses its last character but
  // keeps the tab, and " a  b " keeps both inner spaces. Null keeps its kind, while Empty and
  // numbers come back as String.
  const Case cases[] = {
      {"word between spaces", Variant::string("  list  "), "String:list"},
      {"spaces inside stay", Variant::string(" a  b "), "String:a  b"},
      {"tab at an end stays", Variant::string("\tlist "), "String:\tlist"},
      {"line break at an end stays", Variant::string(" list\r\n"), "String:list\r\n"},
      {"only spaces", Variant::string("    "), "String:"},
      {"full-width space stays", Variant::string("\u3000list"), "String:\u3000list"},
      {"Empty becomes the empty text", Variant(), "String:"},
      {"Null stays Null", Variant::null(), "Null:"},
      {"a number becomes its text", Variant::longInt(42), "String:42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    page.host().request().setVariable("amp;subName", c.stored);
    Variant name = Variant::string("subName");
    Variant out;
    ASSERT_EQ(getVar(name, out), kOk);
    EXPECT_EQ(describeWrite(out), c.expected);
    EXPECT_EQ(describeWrite(name), "String:subName") << "getName is left unchanged";
  }
}

TEST_F(GetVarTest, NeverReadsTheBareName) {
  // The prefixed variable is Empty while the bare one has text, so a fallback to the bare name
  // would show up as "String:bare".
  page.host().request().setVariable("amp;subName", Variant());
  page.host().request().setVariable("subName", Variant::string("bare"));
  Variant name = Variant::string("subName");
  Variant out;
  ASSERT_EQ(getVar(name, out), kOk);
  EXPECT_EQ(describeWrite(out), "String:");
}

TEST_F(GetVarTest, LooksUpThePrefixJoinedToTheNamesText) {
  struct Case {
    const char* label;
    Variant name;
    const char* lookedUp;
  };
  // The prefix is added without looking at the name, so "amp;x" is looked up as "amp;amp;x". Empty
  // and Null add no text and leave just "amp;".
  const Case cases[] = {
      {"text", Variant::string("subName"), "Request.Item(amp;subName)"},
      {"Empty", Variant(), "Request.Item(amp;)"},
      {"Null", Variant::null(), "Request.Item(amp;)"},
      {"number", Variant::integer(12), "Request.Item(amp;12)"},
      {"already prefixed", Variant::string("amp;x"), "Request.Item(amp;amp;x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // All rows share one host. Without this, the one-element list compared below would also hold
    // the lookups of earlier rows.
    page.host().clearCalls();
    Variant name = c.name;
    Variant out;
    ASSERT_EQ(getVar(name, out), kOk);
    EXPECT_EQ(page.host().callsStartingWith("Request.Item"), std::vector<std::string>{c.lookedUp});
  }
}

TEST_F(GetVarTest, ReadsTheRequestAnewOnEveryCall) {
  Variant name = Variant::string("page");
  Variant out;
  page.host().request().setVariable("amp;page", Variant::string("1"));
  ASSERT_EQ(getVar(name, out), kOk);
  page.host().request().setVariable("amp;page", Variant::string("2"));
  ASSERT_EQ(getVar(name, out), kOk);
  EXPECT_EQ(describeWrite(out), "String:2");
  EXPECT_EQ(page.host().callsStartingWith("Request.Item").size(), 2u);
}

TEST_F(GetVarTest, FailuresReachTheCaller) {
  struct Case {
    const char* label;
    Variant name;
    Variant stored;
    const char* failingCall;  // a host call switched to fail, or nullptr
    std::int32_t number;
  };
  // The rows fail at three stages: turning the name into text, the lookup itself, and turning the
  // stored value into text. The 70 is simply the number given to the host, expected back
  // unchanged.
  const Case cases[] = {
      {"name is an array", Variant::array(Array::variants(Kind::Variant, {Variant::integer(1)})),
       Variant(), nullptr, errors::kTypeMismatch},
      {"Item fails", Variant::string("subName"), Variant::string("x"), "Request.Item", 70},
      {"value is an array", Variant::string("subName"),
       Variant::array(Array::variants(Kind::Variant, {Variant::integer(1)})), nullptr,
       errors::kTypeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Otherwise the Request.Item failure of the second row would still be on in the third, which
    // would report 70 instead of a type mismatch.
    page.host().clearFailures();
    if (c.failingCall) page.host().failCall(c.failingCall, c.number);
    page.host().request().setVariable("amp;subName", c.stored);
    Variant name = c.name;
    Variant out;
    const HResult status = getVar(name, out);
    ASSERT_TRUE(failed(status));
    EXPECT_EQ(pageErrorOf(status).number, c.number);
    EXPECT_TRUE(out.isEmpty());
  }
}

}  // namespace
}  // namespace asp::test
