// The reserved admin prefix: which clients it lets in, and which paths it claims from the site.
#include "platform/web/admin_routes.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace asp::web {
namespace {

// Every address is put to two objects: one with default settings, one with four entries in from.
// Loopback passes both, in IPv4, IPv6 and IPv4-mapped form, so no entry is needed for it.
TEST(AdminRoutesTest, LetsInLoopbackAndTheNetworksOfFrom) {
  AdminSettings settings;
  settings.from = {"10.0.0.0/8", "192.0.2.7", "fd00::/8", "0.0.0.0/0"};
  const AdminRoutes wide(settings);
  const AdminRoutes closed{AdminSettings{}};
  struct Case {
    const char* address;
    bool closedLets;
    bool wideLets;
  };
  // A mapped address is judged as the IPv4 address inside it, and text that doesn't parse, the
  // empty string included, is let in by neither object.
  const Case cases[] = {
      {"127.0.0.1", true, true},   {"127.8.9.10", true, true},
      {"::1", true, true},         {"::ffff:127.0.0.1", true, true},
      {"10.200.1.2", false, true}, {"::ffff:10.200.1.2", false, true},
      {"192.0.2.7", false, true},  {"192.0.2.8", false, true},  // through 0.0.0.0/0
      {"fd12::5", false, true},    {"fe80::1", false, false},
      {"::2", false, false},       {"not an address", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(closed.allows(c.address), c.closedLets);
    EXPECT_EQ(wide.allows(c.address), c.wideLets);
  }
  AdminSettings narrow;
  narrow.from = {"10.1.0.0/16"};
  EXPECT_TRUE(AdminRoutes(narrow).allows("10.1.255.255"));
  EXPECT_FALSE(AdminRoutes(narrow).allows("10.2.0.0"));
  EXPECT_FALSE(AdminRoutes(narrow).allows("192.0.2.8"));
}

TEST(AdminRoutesTest, ClaimsEveryPathUnderThePrefixAndNoOther) {
  AdminRoutes routes{AdminSettings{}};
  // The name is relative to the prefix. The handler can stay empty because the test looks only at
  // whether route returns a value.
  routes.add("explorer/", [](PageObjects&, std::string_view) {});
  struct Case {
    const char* target;
    bool claimed;
  };
  // The prefix matches by whole segments, with or without its final slash, so /_aspservicex/ is
  // not claimed. A path under it with no page added, such as nothing.asp, still is.
  const Case cases[] = {
      {"/_aspservice/explorer/", true},
      {"/_aspservice/explorer/app.js?x=1", true},
      {"/_aspservice/explorer", true},
      {"/_aspservice/nothing.asp", true},
      {"/_aspservice/", true},
      {"/_aspservice", true},
      {"/%5Faspservice/explorer/", true},  // the decoded path is what counts
      {"/_aspservicex/a.asp", false},
      {"/data/_aspservice/a.asp", false},
      {"/a.asp", false},
      {"/_aspservice/../a.asp", false},  // refused by the host's own check
      {"/_aspservice//", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(routes.route(c.target, "127.0.0.1").has_value(), c.claimed);
    // A client not let in is answered too (403): the path never falls through to the site.
    EXPECT_EQ(routes.route(c.target, "192.0.2.1").has_value(), c.claimed);
  }
}

TEST(AdminRoutesTest, RefusesAPrefixOrAnAddressThatIsNotOne) {
  // A prefix must start and end with a slash, name at least one segment, and hold no empty, "." or
  // ".." segment.
  const char* const paths[] = {"", "/", "_aspservice/", "/_aspservice", "/a//b/", "/./", "/a/../"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    // An empty string means no fault, so a refused path gives some text here and makes the
    // constructor throw below.
    EXPECT_FALSE(adminPathFault(path).empty());
    AdminSettings settings;
    settings.path = path;
    EXPECT_THROW(AdminRoutes{settings}, std::runtime_error);
  }
  EXPECT_EQ(adminPathFault("/ops/admin/"), "");
  // Prefix lengths stop at 32 for IPv4 and 128 for IPv6, and the digits must be present and run to
  // the end of the text. Host names are not looked up.
  const char* const froms[] = {"host.example", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/8x"};
  for (const char* from : froms) {
    SCOPED_TRACE(from);
    EXPECT_FALSE(adminFromFault(from).empty());
  }
  EXPECT_EQ(adminFromFault("::/0"), "");
}

}  // namespace
}  // namespace asp::web
