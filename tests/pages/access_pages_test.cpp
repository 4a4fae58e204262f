// Access rules over HTTP: a site read from its site.toml, declarative pages over SQLite run by the
// registered component, requests over loopback (IPv4 and IPv6) with and without credentials.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/ado/connection.h"
#include "platform/ado/recordset.h"
#include "platform/mts/context.h"
#include "platform/pages/page_site.h"
#include "platform/web/credential_files.h"
#include "platform/web/host.h"
#include "platform/web/site_config.h"
#include "tests/support/test_host.h"
#include "tests/web/http_client.h"

namespace asp::pages {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using web::test::fetch;
using web::test::getRequest;
using web::test::Reply;

// Runs a small site from end to end: settings, page files, credential files and an SQLite database
// go into a temporary folder, real hosts serve them, and HTTP replies are compared with what the
// access rules should give. SetUp writes the files, start() loads them and brings up one host on
// IPv4 loopback and one on IPv6, and get() sends a request from a chosen client address. A test
// that changes site.toml has to do so before start(), which reads it. The checker test at the end
// needs no host and asks PageSite directly.
void writeFile(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string basicHeader(std::string_view nameAndPassword) {
  // Base64 gives four characters for each three bytes begun, and EVP_EncodeBlock also writes a
  // closing NUL, hence the extra one. "alice:wonderland" has 16 bytes: 4 * (18 / 3) + 1 = 25.
  std::string out(4 * ((nameAndPassword.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(nameAndPassword.data()),
                                static_cast<int>(nameAndPassword.size()));
  // The returned length leaves out the NUL, so 25 becomes 24; without this the NUL would end up
  // inside the header.
  out.resize(static_cast<std::size_t>(n));
  return "Authorization: Basic " + out + "\r\n";
}

// The body expected from a page that has a single result. The text goes into the CDATA section as
// it is, so it must not contain the sequence that closes one.
std::string value(std::string_view text) {
  return "<dataXML version='2004' type='String' functionName=''><![CDATA[" + std::string(text) +
         "]]></dataXML>";
}

// Each rule serves a group of cases: /private takes passwords and has an open sub-path, /api takes
// tokens or passwords, /staff lets in one of the two users, and /four and /six look at the
// client's address alone. No rule covers /public.asp. The trusted proxy is a loopback address, so
// a test can send from it and play the proxy.
const char* const kSiteToml = R"(access_log = "access.log"
trusted_proxies = ["127.0.0.9"]
[connections]
main = "sqlite:test.db"

[[access]]
path = "/private"
users = "users"

[[access]]
path = "/private/open"
open = true

[[access]]
path = "/api"
tokens = "tokens"
users = "users"

[[access]]
path = "/staff"
users = "users"
allow_users = ["alice"]

[[access]]
path = "/four"
from = ["127.0.0.0/8"]

[[access]]
path = "/six"
from = ["::1"]
)";

// Paths are relative to the site folder, and a page is requested without the last suffix:
// private/who.asp.page answers /private/who.asp. Most pages just echo a server variable, so the
// reply shows which user or address the host settled on. The page rows.asp binds AUTH_USER into
// its query, which shows that the same identity reaches the database.
const std::pair<const char*, const char*> kPages[] = {
    {"public.asp.page", "result = { server = \"REMOTE_ADDR\" }\n"},
    {"private/rows.asp.page",
     "connection = \"main\"\n"
     "sql = \"SELECT id, note FROM notes WHERE owner = :owner ORDER BY id\"\n"
     "writer = \"result\"\n"
     "[params]\nowner = { server = \"AUTH_USER\" }\n"},
    {"private/who.asp.page", "result = { server = \"AUTH_USER\" }\n"},
    {"private/open/hello.asp.page", "result = { value = \"open\" }\n"},
    {"api/who.asp.page", "result = { server = \"AUTH_USER\" }\n"},
    {"api/type.asp.page", "result = { server = \"AUTH_TYPE\" }\n"},
    {"staff/who.asp.page", "result = { server = \"AUTH_USER\" }\n"},
    {"four/where.asp.page", "result = { server = \"REMOTE_ADDR\" }\n"},
    {"six/where.asp.page", "result = { server = \"REMOTE_ADDR\" }\n"},
};

// Holds one site folder and the hosts that serve it, made anew for each test. The order of the
// fields matters: site_ is computed from folder_, and hosts_ comes last so that the hosts are
// destroyed before the folder object they read from.
class AccessPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mts::registerClasses();
    writeFile(site_ / "site.toml", kSiteToml);
    for (const auto& [path, text] : kPages) writeFile(site_ / path, text);
    // The file holds one name:hash pair to a line. The clear passwords exist only in the tests,
    // which must use the same ones in their headers.
    writeFile(site_ / "users", "alice:" + web::hashPassword("wonderland") +
                                   "\nbob:" + web::hashPassword("builder") + "\n");
    // A new token for each test. The file gets only its SHA-256, so token_ is the one place from
    // which a test can build a Bearer header.
    token_ = web::newToken();
    writeFile(site_ / "tokens", "ci:" + web::sha256Hex(token_) + "\n");
    // mode=rwc lets SQLite create the database, which does not exist yet. It is the test.db in the
    // site folder that the connection "main" names.
    ado::Connection db = ado::Connection::open("sqlite:test.db?mode=rwc", site_);
    db.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, owner TEXT, note TEXT)");
    // Bob's row lies between Alice's two, so a query that ignored the owner would show: Alice must
    // get ids 1 and 3 without 2.
    db.execute("INSERT INTO notes VALUES (1, 'alice', 'a1'), (2, 'bob', 'b1'), (3, 'alice', 'a2')");
  }

  // The site as serve reads it; `adjust` changes the settings before the host is made, `setup` the
  // host before it starts.
  void start(const std::function<void(web::HostSettings&)>& adjust = {},
             const std::function<void(web::Host&)>& setup = {}) {
    web::SiteConfig config = web::loadSiteConfig(site_);
    // Port 0 lets the system pick a free port for each host, so tests can run side by side; port()
    // tells which one it was.
    config.host.listenPort = 0;
    config.host.workers = 4;
    if (adjust) adjust(config.host);
    // Both hosts share this one PageSite through the loaders they are given.
    auto pages = std::make_shared<PageSite>(site_, config.connections, [](const std::string&) {});
    // A fault in a page file stops here, before a host is made, instead of showing up later as an
    // odd reply. ASSERT_TRUE returns from the function, which is why start() is void.
    ASSERT_TRUE(pages->check().empty());
    // The order fixes the indexes: hosts_[0] listens on IPv4 and hosts_[1] on IPv6, and get() and
    // the tests that open their own connection rely on it.
    for (const char* address : {"127.0.0.1", "::1"}) {
      config.host.listenHost = address;
      auto& host = hosts_.emplace_back(std::make_unique<web::Host>(config.host));
      host->addPageKind(std::string(kPageExtension), PageSite::loader(pages));
      // Runs before start(), so routes added by a test are in place when the first request
      // arrives.
      if (setup) setup(*host);
      host->start();
    }
  }

  Reply get(std::string_view target, std::string_view headers = {},
            std::string_view from = "127.0.0.1") {
    const auto& host = hosts_[from == "::1" ? 1 : 0];
    return fetch(host->port(), getRequest(target, headers), from);
  }

  asp::test::ModuleRegistration registration_;
  asp::test::TempFolder folder_{"access-pages"};
  const fs::path site_ = folder_.path() / "site";
  std::string token_;
  std::vector<std::unique_ptr<web::Host>> hosts_;
};

TEST_F(AccessPagesTest, EachRuleLetsInWhomItNamesAndNoOneElse) {
  start();
  const std::string alice = basicHeader("alice:wonderland");
  const std::string bob = basicHeader("bob:builder");
  const std::string bearer = "Authorization: Bearer " + token_ + "\r\n";
  // What rows.asp gives for Alice. Three cases expect this same text, two of them while the
  // request tries to pass bob as AUTH_USER.
  const std::string aliceRows =
      "<dataXML version='2004' type='Recordset' functionName=''>"
      "<item><id type='int'>1</id><note type='text'><![CDATA[a1]]></note></item>"
      "<item><id type='int'>3</id><note type='text'><![CDATA[a2]]></note></item></dataXML>";
  struct Case {
    const char* what;
    std::string target;
    std::string headers;
    const char* from;
    unsigned status;
    std::string body;  // empty: not compared
  };
  const Case cases[] = {
      {"no rule", "/public.asp", "", "127.0.0.1", 200, value("127.0.0.1")},
      {"an open sub-path under a closed one", "/private/open/hello.asp", "", "127.0.0.1", 200,
       value("open")},
      {"from inside, IPv4", "/four/where.asp", "", "127.0.0.1", 200, value("127.0.0.1")},
      {"from outside, IPv4", "/four/where.asp", "", "::1", 403, "Forbidden.\n"},
      {"from inside, IPv6", "/six/where.asp", "", "::1", 200, value("::1")},
      {"from outside, IPv6", "/six/where.asp", "", "127.0.0.1", 403, "Forbidden.\n"},
      {"no credentials", "/private/who.asp", "", "127.0.0.1", 401, "Authentication required.\n"},
      {"a right password", "/private/who.asp", alice, "127.0.0.1", 200, value("alice")},
      {"a wrong password", "/private/who.asp", basicHeader("alice:wrong"), "127.0.0.1", 401,
       "Authentication required.\n"},
      {"an unknown user", "/private/who.asp", basicHeader("mallory:wonderland"), "127.0.0.1", 401,
       ""},
      {"a malformed header", "/private/who.asp", "Authorization: Basic *\r\n", "127.0.0.1", 401,
       ""},
      {"two Authorization headers", "/private/who.asp", alice + alice, "127.0.0.1", 401, ""},
      {"a page that does not exist, refused before it is looked for", "/private/nosuch.asp", "",
       "127.0.0.1", 401, ""},
      {"a page that does not exist, to a right password", "/private/nosuch.asp", alice, "127.0.0.1",
       404, ""},
      {"a right token", "/api/who.asp", bearer, "127.0.0.1", 200, value("ci")},
      {"AUTH_TYPE of a token", "/api/type.asp", bearer, "127.0.0.1", 200, value("Bearer")},
      {"a wrong token", "/api/who.asp", "Authorization: Bearer x" + token_ + "\r\n", "127.0.0.1",
       401, ""},
      {"a password where either is accepted", "/api/who.asp", bob, "127.0.0.1", 200, value("bob")},
      {"allow_users: the user named", "/staff/who.asp", alice, "127.0.0.1", 200, value("alice")},
      {"allow_users: a user not named", "/staff/who.asp", bob, "127.0.0.1", 403, "Forbidden.\n"},
      {"AUTH_USER bound into SQL", "/private/rows.asp", alice, "127.0.0.1", 200, aliceRows},
      {"a query variable AUTH_USER changes nothing", "/private/rows.asp?AUTH_USER=bob", alice,
       "127.0.0.1", 200, aliceRows},
      {"a cookie AUTH_USER changes nothing", "/private/rows.asp",
       alice + "Cookie: AUTH_USER=bob\r\n", "127.0.0.1", 200, aliceRows},
      {"a header Auth-User changes nothing", "/private/who.asp", alice + "Auth-User: bob\r\n",
       "127.0.0.1", 200, value("alice")},
      {"X-Forwarded-For from an untrusted peer: REMOTE_ADDR", "/public.asp",
       "X-Forwarded-For: 10.9.9.9\r\nForwarded: for=10.9.9.9\r\n", "127.0.0.1", 200,
       value("127.0.0.1")},
      {"X-Forwarded-For from an untrusted peer: from", "/six/where.asp", "X-Forwarded-For: ::1\r\n",
       "127.0.0.1", 403, ""},
      {"X-Forwarded-For from a trusted proxy: REMOTE_ADDR", "/public.asp",
       "X-Forwarded-For: 10.9.9.9\r\n", "127.0.0.9", 200, value("10.9.9.9")},
      {"X-Forwarded-For from a trusted proxy: from, outside", "/four/where.asp",
       "X-Forwarded-For: 10.9.9.9\r\n", "127.0.0.9", 403, "Forbidden.\n"},
      {"Forwarded from a trusted proxy: from, inside", "/four/where.asp",
       "Forwarded: for=127.0.0.5\r\n", "127.0.0.9", 200, value("127.0.0.5")},
      {"a client's own hop left of the proxy's is not believed", "/public.asp",
       "X-Forwarded-For: 127.0.0.5, 10.9.9.9\r\n", "127.0.0.9", 200, value("10.9.9.9")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = get(c.target, c.headers, c.from);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    // A 401 has to say how to authenticate, and its body must not carry a note from the database.
    if (c.status == 401) {
      const std::string challenge = reply.header("www-authenticate");
      EXPECT_FALSE(challenge.empty());
      EXPECT_EQ(reply.body.find("a1"), std::string::npos);
    }
  }

  // Read while the hosts are still running, so the lines must have reached the file by now. The
  // client address comes first and the user or token name third, with "-" where nobody was
  // identified.
  const std::string log = readFile(site_ / "access.log");
  EXPECT_NE(log.find("127.0.0.1 - alice ["), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1 - ci ["), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1 - - ["), std::string::npos) << log;
  EXPECT_NE(log.find("10.9.9.9 - - ["), std::string::npos) << log;  // the client behind the proxy
  EXPECT_EQ(log.find("wonderland"), std::string::npos) << "a password in the log";
  EXPECT_EQ(log.find(token_), std::string::npos) << "a token in the log";
}

// On one connection, each request sent once the last is answered: a worker that ran a page may
// read the next request itself, and an access decision it makes must still reach the client.
TEST_F(AccessPagesTest, EachRequestOfOneConnectionGetsItsOwnDecision) {
  start();
  const std::string alice = basicHeader("alice:wonderland");
  struct Case {
    const char* what;
    const char* target;
    std::string headers;
    unsigned status;
  };
  // Pages and refusals alternate, so a decision carried over from the request before would give a
  // wrong status. The same /private/who.asp is refused at first and allowed once Alice's header
  // comes with it.
  const Case cases[] = {
      {"a page with no rule", "/public.asp", "", 200},
      {"no credentials", "/private/who.asp", "", 401},
      {"a page after a refusal", "/public.asp", "", 200},
      {"a right password", "/private/who.asp", alice, 200},
      {"a user not named", "/staff/who.asp", basicHeader("bob:builder"), 403},
      {"a page that does not exist, to a right password", "/private/nosuch.asp", alice, 404},
      {"a page again", "/private/who.asp", alice, 200},
  };
  // One client for the whole loop keeps all the requests on a single connection to the IPv4 host.
  web::test::Client client(hosts_[0]->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client.send(getRequest(c.target, c.headers));
    const Reply reply = client.read();
    // An incomplete reply would mean the connection was cut, and the requests after it would prove
    // nothing.
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, c.status) << reply.body;
  }
}

TEST_F(AccessPagesTest, BothChallengesAreSentForARuleThatTakesBoth) {
  start();
  // The test client keeps one value per header name: the raw answer shows both.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), hosts_[0]->port()});
  // Asking the host to close the connection is what ends the read below, which goes on until end
  // of file.
  const std::string request = getRequest("/api/who.asp", "Connection: close\r\n");
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string raw;
  boost::system::error_code ec;
  // End of file is the expected outcome and arrives as an error code; the overload without ec
  // would throw. The code is not checked, as the text read is what counts.
  boost::asio::read(socket, boost::asio::dynamic_buffer(raw), ec);
  EXPECT_NE(raw.find("WWW-Authenticate: Basic realm=\"site\", charset=\"UTF-8\"\r\n"),
            std::string::npos)
      << raw;
  EXPECT_NE(raw.find("WWW-Authenticate: Bearer\r\n"), std::string::npos) << raw;
}

TEST_F(AccessPagesTest, ARevokedTokenIsRefusedWhileTheHostServes) {
  start();
  const std::string bearer = "Authorization: Bearer " + token_ + "\r\n";
  // Shows that the token worked at first, so the 401 below can only come from the edit.
  ASSERT_EQ(get("/api/who.asp", bearer).status, 200u);
  // The hosts are not restarted: the running one has to notice that the entry "ci" has left the
  // file.
  web::editCredentialFile(web::CredentialKind::Tokens, site_ / "tokens",
                          [](web::CredentialEntries& entries) { entries.erase("ci"); });
  EXPECT_EQ(get("/api/who.asp", bearer).status, 401u);
}

TEST_F(AccessPagesTest, TenFailuresGive429UntilTheWindowPasses) {
  // A window long enough for ten password checks on a loaded machine, short enough to wait out.
  start([](web::HostSettings& s) { s.access.failureWindow = 5s; });
  const std::string alice = basicHeader("alice:wonderland");
  // Ten different wrong passwords, each still answered with 401. The next request has the right
  // password and is turned away all the same, so the limit is applied before a password can help.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(get("/private/who.asp", basicHeader("alice:guess" + std::to_string(i))).status, 401u);
  }
  const Reply turnedAway = get("/private/who.asp", alice);
  EXPECT_EQ(turnedAway.status, 429u);
  // atoi gives 0 for a missing or unreadable header, which the lower bound of 1 catches. The upper
  // bound is the five-second window set above.
  const int retryAfter = std::atoi(turnedAway.header("retry-after").c_str());
  EXPECT_GE(retryAfter, 1);
  EXPECT_LE(retryAfter, 5);
  EXPECT_EQ(get("/public.asp").status, 200u);  // only what needs credentials is turned away
  EXPECT_EQ(get("/private/who.asp", alice, "127.0.0.2").status, 200u);  // nor another client
  // Waits as long as the host itself asked for, plus a small margin for timers, so the test sleeps
  // 5.1 seconds at most.
  std::this_thread::sleep_for(std::chrono::seconds(retryAfter) + 100ms);
  EXPECT_EQ(get("/private/who.asp", alice).body, value("alice"));
}

// Behind nginx, whose $proxy_add_x_forwarded_for appends ", $remote_addr" to what the client sent:
// a client's own quote must not make each guess a new client.
TEST_F(AccessPagesTest, GuessesBehindNginxCountAgainstTheClientWhateverItWrites) {
  start([](web::HostSettings& s) { s.trustedProxies = {*web::Network::parse("127.0.0.1")}; });
  for (int i = 0; i < 10; ++i) {
    const std::string forwarded = "X-Forwarded-For: \"x" + std::to_string(i) + ", 203.0.113.5\r\n";
    ASSERT_EQ(
        get("/private/who.asp", forwarded + basicHeader("alice:guess" + std::to_string(i))).status,
        401u);
  }
  const std::string alice = basicHeader("alice:wonderland");
  EXPECT_EQ(get("/private/who.asp", "X-Forwarded-For: \"y, 203.0.113.5\r\n" + alice).status, 429u);
  EXPECT_EQ(get("/private/who.asp", "X-Forwarded-For: 203.0.113.5\r\n" + alice).status, 429u);
  EXPECT_EQ(get("/public.asp", "X-Forwarded-For: \"y, 203.0.113.5\r\n").body, value("203.0.113.5"));
  EXPECT_EQ(get("/private/who.asp", "X-Forwarded-For: 198.51.100.7\r\n" + alice).body,
            value("alice"));
}

TEST_F(AccessPagesTest, AdminPagesPassTheRulesToo) {
  // Replaces the file from SetUp before start() loads it. The added rule puts the admin pages
  // behind the same users file as /private.
  writeFile(site_ / "site.toml",
            std::string(kSiteToml) + "\n[[access]]\npath = \"/_aspservice\"\nusers = \"users\"\n");
  start({}, [](web::Host& host) {
    host.addAdminRoute("hello", [](web::PageObjects& page, std::string_view) {
      check(page.Response->Write(Variant::string("admin")));
    });
  });
  EXPECT_EQ(get("/_aspservice/hello").status, 401u);
  // A route that does not exist gets 401 as well: the rule answers before the route is looked up,
  // so the reply does not tell which names exist.
  EXPECT_EQ(get("/_aspservice/nosuch").status, 401u);
  const Reply allowed = get("/_aspservice/hello", basicHeader("alice:wonderland"));
  EXPECT_EQ(allowed.status, 200u);
  EXPECT_EQ(allowed.body, "admin");
}

// Rules as their authors mean them: a folder's name written as a URL writes it, and a rule that
// narrows a closed folder to a network keeps it closed.
TEST_F(AccessPagesTest, ARulePathIsReadAsARequestPathAndANetworkRuleKeepsTheCredentials) {
  writeFile(site_ / "site.toml", std::string(kSiteToml) +
                                     "\n[[access]]\npath = \"/my%20folder\"\nusers = \"users\"\n"
                                     "\n[[access]]\npath = \"/private/lan\"\n"
                                     "from = [\"127.0.0.0/8\"]\n"
                                     "\n[[access]]\npath = \"/private/kiosk\"\nopen = true\n"
                                     "from = [\"127.0.0.0/8\"]\n");
  writeFile(site_ / "my folder/who.asp.page", "result = { server = \"AUTH_USER\" }\n");
  writeFile(site_ / "private/lan/who.asp.page", "result = { server = \"AUTH_USER\" }\n");
  writeFile(site_ / "private/kiosk/who.asp.page", "result = { server = \"AUTH_USER\" }\n");
  start();
  const std::string alice = basicHeader("alice:wonderland");
  struct Case {
    const char* target;
    std::string headers;
    const char* from;
    unsigned status;
  };
  const Case cases[] = {
      {"/my%20folder/who.asp", "", "127.0.0.1", 401},
      {"/my%20folder/who.asp", alice, "127.0.0.1", 200},
      {"/private/lan/who.asp", "", "127.0.0.1", 401},
      {"/private/lan/who.asp", alice, "127.0.0.1", 200},
      {"/private/lan/who.asp", alice, "::1", 403},
      {"/private/kiosk/who.asp", "", "127.0.0.1", 200},
      {"/private/kiosk/who.asp", "", "::1", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " from " + c.from + (c.headers.empty() ? "" : " +auth"));
    EXPECT_EQ(get(c.target, c.headers, c.from).status, c.status);
  }
}

TEST_F(AccessPagesTest, TheCheckerRefusesVarForIdentityNames) {
  writeFile(site_ / "private/shadowed.asp.page", "result = { var = \"auth_user\" }\n");
  // The connection list is given by hand because site.toml is not loaded here; rows.asp.page needs
  // "main" to be known.
  PageSite pages(site_, {{"main", "sqlite:test.db"}}, [](const std::string&) {});
  const std::vector<PageError> faults = pages.check();
  // Exactly one fault, so the pages SetUp wrote must add none of their own.
  ASSERT_EQ(faults.size(), 1u);
  // 1:18 is the line and column of the value's opening quote. The page writes the name in small
  // letters, so the check cannot depend on case, and the message repeats the page's spelling.
  EXPECT_EQ(faults[0].text(),
            (site_ / "private/shadowed.asp.page").string() +
                ":1:18: key 'result.var': auth_user carries the client's identity or address, and "
                "a query variable, form field or cookie of that name would shadow it: read it "
                "with { server = \"auth_user\" }");
}

}  // namespace
}  // namespace asp::pages
