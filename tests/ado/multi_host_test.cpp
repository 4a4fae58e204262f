// PostgreSQL URLs naming several hosts, as a site behind a balancer over a primary and standbys
// writes them: libpq reads the URL as written and picks the host, and the pool keys on the whole
// URL, so a page's `read-write` connection and another's `prefer-standby` one never share sessions.
// Uses the server named by ASPSERVICE_TEST_POSTGRES (skipped when it is not set); the host that is
// tried first and refuses is a closed port on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/ado/connection.h"
#include "platform/ado/recordset.h"
#include "src/automation/operations.h"
#include "tests/support/error_of.h"

namespace asp::ado {
namespace {

using asp::test::errorOf;

class MultiHostUrlTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("ASPSERVICE_TEST_POSTGRES");
    if (base == nullptr || *base == '\0') {
      GTEST_SKIP() << "ASPSERVICE_TEST_POSTGRES is not set; scripts/test starts a server";
    }
    const std::string url = base;
    const std::size_t hostStart = url.find('@') + 1;
    const std::size_t hostEnd = url.find('/', hostStart);
    ASSERT_NE(hostEnd, std::string::npos) << url;
    prefix_ = url.substr(0, hostStart);
    server_ = url.substr(hostStart, hostEnd - hostStart);
    path_ = url.substr(hostEnd);
    ASSERT_EQ(path_.find('?'), std::string::npos) << "a test URL without parameters: " << url;
  }
  void TearDown() override { setPoolLimit(16); }

  // The URL with `hosts` in place of the server, and `query`.
  std::string url(const std::string& hosts, const std::string& query) const {
    return prefix_ + hosts + path_ + "?" + query;
  }
  // The port of the server a page's session on `target` is open to.
  std::string serverPort(const std::string& target) {
    Connection c = Connection::open(target);
    ComPtr<Recordset> rs = c.execute("SELECT inet_server_port()::text AS port");
    return std::string(textOf(rs->fields().at(0).value()).utf8());
  }

  std::string prefix_, server_, path_;
  const std::string refusing_ = "127.0.0.1:1";
};

TEST_F(MultiHostUrlTest, AHostThatRefusesIsPassedForTheNextOne) {
  const std::string port = server_.substr(server_.rfind(':') + 1);
  for (const char* attrs : {"any", "read-write", "prefer-standby", "primary"}) {
    SCOPED_TRACE(attrs);
    const std::string target =
        url(refusing_ + "," + server_, std::string("target_session_attrs=") + attrs);
    EXPECT_EQ(errorOf([&] { EXPECT_EQ(serverPort(target), port); }), "");
  }
}

// The server a session reached is the address connected to, of whichever host answered: what the
// readiness page shows, never the URL's own text.
TEST_F(MultiHostUrlTest, TheServerReachedIsTheAddressConnectedTo) {
  const std::string port = server_.substr(server_.rfind(':') + 1);
  Connection c =
      Connection::open(url(refusing_ + ",localhost:" + port, "target_session_attrs=any"));
  c.execute("SELECT 1");
  const std::string server = c.server();
  EXPECT_TRUE(server == "127.0.0.1:" + port || server == "[::1]:" + port) << server;
}

// A page whose URL no host satisfies fails with libpq's reason, at once.
TEST_F(MultiHostUrlTest, NoHostOfTheKindAskedIsTheDatabaseError) {
  const std::string error = errorOf([&] {
    Connection::open(url(refusing_ + "," + server_, "target_session_attrs=standby"))
        .execute("SELECT 1");
  });
  EXPECT_NE(error.find("standby"), std::string::npos) << error;
}

// With one session per URL, a second URL differing only in its target_session_attrs gets a session
// of its own while the first is held: were the pools keyed on less than the URL, it would wait for
// the held one and fail after the session wait.
TEST_F(MultiHostUrlTest, EachUrlHasItsOwnPool) {
  setPoolLimit(1);
  Connection writer = Connection::open(url(server_, "target_session_attrs=read-write"));
  writer.execute("SELECT 1");
  EXPECT_EQ(
      errorOf([&] {
        Connection::open(url(server_, "target_session_attrs=prefer-standby")).execute("SELECT 1");
      }),
      "");
}

}  // namespace
}  // namespace asp::ado
