// Addresses, networks and the client behind trusted proxies.
#include "platform/web/client_address.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <vector>

#include "platform/web/site_config.h"

namespace asp::web {
namespace {

// Each row parses a network and an address and checks contains; the strings after the table must
// not parse as networks, and the last two checks fix how text spells an address.
TEST(NetworkTest, ParsesAddressesAndPrefixesAndRefusesTheRest) {
  struct Case {
    const char* network;
    const char* address;
    bool contains;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // an IPv4 peer of a dual-stack socket
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:1::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"127.0.0.8/29", "127.0.0.15", true},
      {"127.0.0.8/29", "127.0.0.16", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    const auto network = Network::parse(c.network);
    const auto address = IpAddress::parse(c.address);
    // Both optionals are dereferenced next, so a row that fails to parse must end the test here.
    ASSERT_TRUE(network && address);
    EXPECT_EQ(network->contains(*address), c.contains);
  }
  for (const char* refused : {"", "10.0.0.1/8", "10.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/x",
                              "host.example", "[::1]", "10.0.0.0/8 ", "1.2.3"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(Network::parse(refused));
  }
  // An IPv4-mapped address is written as plain IPv4, and IPv6 in lower case with its zeros
  // shortened, so one client does not appear under several spellings.
  EXPECT_EQ(IpAddress::parse("::ffff:10.1.2.3")->text(), "10.1.2.3");
  EXPECT_EQ(IpAddress::parse("2001:DB8:0:0::1")->text(), "2001:db8::1");
}

TEST(ClientAddressTest, IsTheLastHopNoTrustedProxyAdded) {
  // The IPv6 network is a /48, so the peer 2001:db8:ffff::1 is trusted while the client
  // 2001:db8:cafe::17 is not.
  const std::vector<Network> trusted = {*Network::parse("10.0.0.0/8"),
                                        *Network::parse("2001:db8:ffff::/48")};
  struct Case {
    const char* what;
    const char* peer;
    // One element for each header line; the lines join into one list in their order, so a later
    // line is nearer to the host.
    std::vector<std::string_view> xForwardedFor;
    std::vector<std::string_view> forwarded;
    const char* client;
    // False where the hop gives no address: the text then names the nearest known proxy, and the
    // address stays empty so the two cases can be told apart.
    bool isAddress;
  };
  const Case cases[] = {
      {"an untrusted peer is the client",
       "198.51.100.1",
       {"203.0.113.5"},
       {},
       "198.51.100.1",
       true},
      {"one proxy", "10.0.0.1", {"203.0.113.5"}, {}, "203.0.113.5", true},
      {"two proxies", "10.0.0.1", {"203.0.113.5, 10.0.0.2"}, {}, "203.0.113.5", true},
      {"a forged hop left of the client's",
       "10.0.0.1",
       {"192.0.2.66, 203.0.113.5"},
       {},
       "203.0.113.5",
       true},
      {"lines in order", "10.0.0.1", {"203.0.113.5", "10.0.0.3"}, {}, "203.0.113.5", true},
      {"every hop trusted", "10.0.0.1", {"10.0.0.7, 10.0.0.2"}, {}, "10.0.0.7", true},
      {"a port", "10.0.0.1", {"203.0.113.5:4711"}, {}, "203.0.113.5", true},
      {"IPv6 in brackets", "10.0.0.1", {"[2001:db8::17]:4711"}, {}, "2001:db8::17", true},
      {"no header", "10.0.0.1", {}, {}, "10.0.0.1", true},
      {"an empty header", "10.0.0.1", {" , "}, {}, "10.0.0.1", true},
      // A hop that is no address stands for the peer of the trusted proxy right of it: that
      // proxy is the nearest the client that can be told; the client's own address is unknown.
      {"not an address", "10.0.0.1", {"192.0.2.66, unknown, 10.0.0.2"}, {}, "10.0.0.2", false},
      {"not an address, the last hop", "10.0.0.1", {"unknown"}, {}, "10.0.0.1", false},
      // nginx's $proxy_add_x_forwarded_for appends ", $remote_addr" to what the client sent: a
      // quote of the client's own has no meaning in this header.
      {"a client's quote behind nginx", "10.0.0.1", {"\"x1, 203.0.113.5"}, {}, "203.0.113.5", true},
      {"a client's quoted comma behind nginx",
       "10.0.0.1",
       {"\"a,b\", 203.0.113.5"},
       {},
       "203.0.113.5",
       true},
      {"a client's text alone, trusted peer", "10.0.0.1", {"\"x1"}, {}, "10.0.0.1", false},
      {"Forwarded",
       "10.0.0.1",
       {},
       {"for=192.0.2.60;proto=http;by=10.0.0.1, For=10.0.0.9"},
       "192.0.2.60",
       true},
      {"Forwarded, quoted IPv6",
       "2001:db8:ffff::1",
       {},
       {"for=\"[2001:db8:cafe::17]:4711\""},
       "2001:db8:cafe::17",
       true},
      {"Forwarded, a hidden hop", "10.0.0.1", {}, {"for=_gazonk"}, "10.0.0.1", false},
      {"Forwarded, an element without for", "10.0.0.1", {}, {"proto=https"}, "10.0.0.1", false},
      {"Forwarded, a client's open quote",
       "10.0.0.1",
       {},
       {"for=\"x1, for=203.0.113.5"},
       "10.0.0.1",
       false},
      {"X-Forwarded-For first",
       "10.0.0.1",
       {"203.0.113.5"},
       {"for=192.0.2.60"},
       "203.0.113.5",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The peer is dereferenced unchecked, so each row's peer must be a valid address.
    const ClientAddress client =
        clientAddress(*IpAddress::parse(c.peer), c.xForwardedFor, c.forwarded, trusted);
    EXPECT_EQ(client.text, c.client);
    EXPECT_EQ(client.address.has_value(), c.isAddress);
  }
}

// site.toml's trusted_proxies and the client shares: read, defaulted, or refused naming the key.
TEST(SiteSharesTest, AreReadFromSiteToml) {
  std::string pattern = (std::filesystem::temp_directory_path() / "site-shares-XXXXXX").string();
  // mkdtemp replaces the X's inside pattern itself, so the string must be writable; the path keeps
  // its own copy of the name.
  const std::filesystem::path site = mkdtemp(pattern.data());
  const auto load = [&](std::string_view text) {
    std::ofstream(site / "site.toml") << text;
    return loadSiteConfig(site).host;
  };
  const HostSettings defaults = load("");
  EXPECT_TRUE(defaults.trustedProxies.empty());
  EXPECT_EQ(defaults.limits.connectionsPerClient, 0u);  // the host's own limit, once known
  EXPECT_EQ(defaults.limits.pagesPerClient, 0u);        // read, and no longer used
  EXPECT_EQ(defaults.limits.headerTimeout, std::chrono::seconds(10));

  // The timeout is given in seconds and may be a fraction: 0.5 must arrive as 500 milliseconds,
  // not be cut to zero.
  const HostSettings set = load(
      "trusted_proxies = [\"10.0.0.0/8\", \"::1\"]\n[limits]\nconnections_per_client = 5\n"
      "pages_per_client = 2\nheader_timeout = 0.5\n");
  // The size is asserted first because the next lines index both elements.
  ASSERT_EQ(set.trustedProxies.size(), 2u);
  // An address other than the network's own shows that the /8 was kept.
  EXPECT_TRUE(set.trustedProxies[0].contains(*IpAddress::parse("10.9.8.7")));
  EXPECT_TRUE(set.trustedProxies[1].contains(*IpAddress::parse("::1")));
  EXPECT_EQ(set.limits.connectionsPerClient, 5u);
  EXPECT_EQ(set.limits.pagesPerClient, 2u);
  EXPECT_EQ(set.limits.headerTimeout, std::chrono::milliseconds(500));

  struct Case {
    const char* text;
    const char* key;
  };
  // Zero is refused when written, though connectionsPerClient defaults to 0: there it marks a
  // limit that was not set.
  const Case refused[] = {
      {"trusted_proxies = \"10.0.0.0/8\"\n", "trusted_proxies"},
      {"trusted_proxies = [\"10.0.0.1/8\"]\n", "trusted_proxies"},
      {"trusted_proxies = [\"proxy.example\"]\n", "trusted_proxies"},
      {"trusted_proxies = [8]\n", "trusted_proxies"},
      {"[limits]\nconnections_per_client = 0\n", "limits.connections_per_client"},
      {"[limits]\npages_per_client = 0\n", "limits.pages_per_client"},
      {"[limits]\nheader_timeout = 0\n", "limits.header_timeout"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    try {
      load(c.text);
      // Records the failure without leaving the test, so the remaining rows still run and the
      // folder is still removed.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // The quotes and colon around the key make the match exact, so a longer key that merely
      // contains this one does not pass.
      EXPECT_NE(std::string(e.what()).find("key '" + std::string(c.key) + "': "), std::string::npos)
          << e.what();
    }
  }
  std::filesystem::remove_all(site);
}

}  // namespace
}  // namespace asp::web
