// Decoding request variables: query strings, form bodies and cookies.
#include "platform/web/request_variables.h"

#include <gtest/gtest.h>

#include <optional>

namespace asp::web {
namespace {

TEST(RequestVariablesTest, UrlEncodedPairs) {
  struct Case {
    const char* encoded;
    const char* name;
    std::optional<std::string> value;
  };
  // Only `&` separates pairs, so `a=1;b=2` is one value. Names match without regard to case and
  // repeats are joined: `a=1&a=2&A=3` gives `1, 2, 3`. The bytes FF and FE are not UTF-8 and
  // become one U+FFFD each, while a malformed percent escape stays as written.
  const Case cases[] = {
      {"amp;subName=list", "amp;subName", "list"},
      {"amp;subName=list", "subName", std::nullopt},
      {"a=1;b=2", "a", "1;b=2"},
      {"a=1&a=2&A=3", "a", "1, 2, 3"},
      {"a=one+two%20three", "a", "one two three"},
      {"a=%2B%26%3D", "a", "+&="},
      {"a=%E2%82%AC", "a", "\xE2\x82\xAC"},
      {"a=%FF%FE", "a", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a=%zz%4", "a", "%zz%4"},
      {"flag&other=1", "flag", ""},
      {"a=x=y", "a", "x=y"},
      {"&&a=1&&", "a", "1"},
      {"first+name=Ann", "first name", "Ann"},
      {"", "a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoded) + " / " + c.name);
    RequestVariables variables;
    addUrlEncoded(variables, c.encoded);
    const auto found = variables.find(c.name);
    // An assertion rather than an expectation, because the comparison below reads through
    // `c.value`.
    ASSERT_EQ(found.has_value(), c.value.has_value());
    if (found) {
      EXPECT_EQ(found->utf8(), *c.value);
    }
  }
}

TEST(RequestVariablesTest, Cookies) {
  RequestVariables cookies;
  // Blanks around a name and its value are dropped. Unlike in a form, `+` stays a plus sign, and a
  // part without `=` adds no cookie.
  addCookies(cookies, "a=1; b = two%20words;c=x+y; broken; a=again");
  EXPECT_EQ(cookies.find("a")->utf8(), "1, again");
  EXPECT_EQ(cookies.find("b")->utf8(), "two words");
  EXPECT_EQ(cookies.find("c")->utf8(), "x+y");
  EXPECT_FALSE(cookies.find("broken"));
  // The second `a` extends the first one's value and adds no name.
  EXPECT_EQ(cookies.names(), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace asp::web
