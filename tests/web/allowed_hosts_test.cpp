// Allowed hosts: which Host a request may give, for each kind of listener, with and without
// site.toml's list; and the list as site.toml gives it.
#include "platform/web/allowed_hosts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/web/site_config.h"
#include "tests/support/temp_folder.h"

namespace asp::web {
namespace {

// Each row builds AllowedHosts::of from an optional list and the listener's addresses, then asks
// allows whether a Host may be used for a page or an admin page. A second loop gives of the list
// entries it must refuse by throwing.
TEST(AllowedHostsTest, AHostOfAnotherNameIsRefusedWhereARebindingWouldReachIt) {
  using Names = std::optional<std::vector<std::string>>;
  struct Case {
    const char* what;
    std::vector<std::string> listen;
    Names configured;
    const char* host;
    bool admin;
    bool allowed;
  };
  const std::vector<std::string> loopback = {"127.0.0.1"};
  const std::vector<std::string> wildcard = {"0.0.0.0"};
  const std::vector<std::string> v6wildcard = {"::"};
  const std::vector<std::string> publicAddress = {"192.0.2.7"};
  // Capitals and the trailing dot are deliberate: this entry must match both "app.example:443" and
  // "APP.example.", so neither side's spelling may count.
  const Names app = std::vector<std::string>{"App.Example."};
  // Only a whole entry of "*" opens every name, even for admin pages on loopback; "*.example" is
  // among the refused entries below.
  const Names any = std::vector<std::string>{"*"};
  const Case cases[] = {
      // The rebinding: evil.example resolves to 127.0.0.1 for a browser on the machine.
      {"loopback, a page, another name", loopback, {}, "evil.example", false, false},
      {"loopback, admin, another name", loopback, {}, "evil.example:8080", true, false},
      {"loopback, localhost", loopback, {}, "localhost:8080", false, true},
      {"loopback, localhost in capitals", loopback, {}, "LOCALHOST", true, true},
      {"loopback, its address", loopback, {}, "127.0.0.1:8080", true, true},
      {"loopback, an IPv6 address", loopback, {}, "[::1]:8080", true, true},
      {"loopback, no Host", loopback, {}, "", true, true},
      {"loopback, user information", loopback, {}, "localhost@evil.example", false, false},
      {"a listener named localhost", {"localhost"}, {}, "evil.example", false, false},
      // Listening on every address: pages are reached under names the host cannot know, but the
      // admin pages (loopback's by default) are the rebinding's target.
      {"wildcard, a page, any name", wildcard, {}, "www.example", false, true},
      {"wildcard, admin, another name", wildcard, {}, "evil.example", true, false},
      {"wildcard, admin, an address", wildcard, {}, "192.0.2.7:8080", true, true},
      {"IPv6 wildcard, admin, another name", v6wildcard, {}, "evil.example", true, false},
      {"a public address, a page", publicAddress, {}, "www.example", false, true},
      {"a public address, admin", publicAddress, {}, "www.example", true, false},
      // A list written: pages are checked too, names case-blind, a trailing dot left out.
      {"the list, its name", wildcard, app, "app.example:443", false, true},
      {"the list, its name with a dot", wildcard, app, "APP.example.", true, true},
      {"the list, another name", wildcard, app, "www.example", false, false},
      {"the list, a name below it", wildcard, app, "x.app.example", false, false},
      {"the list, localhost", wildcard, app, "localhost", true, true},
      {"the list, an address", publicAddress, app, "192.0.2.7", false, true},
      {"every name", loopback, any, "evil.example", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AllowedHosts::of(c.configured, c.listen).allows(c.host, c.admin), c.allowed);
  }
  // A list entry is stricter than a Host: "app.example:80" is refused here though a Host may carry
  // a port, and "" is refused though a missing Host passes on loopback.
  for (const char* refused : {"", "a b", "evil.example/x", "app.example:80", "*.example"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(AllowedHosts::of(std::vector<std::string>{refused}, loopback),
                 std::invalid_argument);
  }
}

TEST(AllowedHostsTest, AreReadFromSiteToml) {
  asp::test::TempFolder site{"allowed-hosts"};
  // The stream is a temporary, so the text is flushed and the file closed before loadSiteConfig
  // reads it; each call replaces the earlier text.
  const auto load = [&](std::string_view text) {
    std::ofstream(site.path() / "site.toml") << text;
    return loadSiteConfig(site.path()).host;
  };
  // Without the key the optional stays empty, which is not the same as a list with no names.
  EXPECT_FALSE(load("").allowedHosts);
  EXPECT_EQ(load("allowed_hosts = [\"app.example\", \"*\"]\n").allowedHosts,
            (std::vector<std::string>{"app.example", "*"}));
  try {
    load("allowed_hosts = [\"app example\"]\n");
    FAIL() << "a name with a space was taken";
  } catch (const std::runtime_error& e) {
    // Column 17 is the opening bracket of the array, after the 16 characters of "allowed_hosts =
    // ", so the position is that of the value and the message itself quotes the bad entry.
    EXPECT_EQ(std::string(e.what()), (site.path() / "site.toml").string() +
                                         ":1:17: key 'allowed_hosts': \"app example\" is not a "
                                         "host name or address");
  }
}

}  // namespace
}  // namespace asp::web
