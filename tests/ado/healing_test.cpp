// Databases that go away and come back under a running pool: a SQLite file replaced or removed, a
// file missing at first, PostgreSQL and MariaDB sessions the server ended, sessions left idle. The
// PostgreSQL cases use the server named by ASPSERVICE_TEST_POSTGRES (skipped when it is not set)
// and end only the sessions of their own application_name, so tests running beside them are not
// disturbed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ado/connection.h"
#include "platform/ado/recordset.h"
#include "src/automation/operations.h"
#include "tests/support/error_of.h"
#include "tests/support/own_database_server.h"
#include "tests/support/temp_folder.h"

namespace asp::ado {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether `done` comes true within `limit`, looked at every 50 ms.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string text(Recordset& rs, std::size_t column) {
  return std::string(textOf(rs.fields().at(column).value()).utf8());
}

using asp::test::errorOf;

// A site folder whose database is published as deployments do: a new file made beside the old one
// and renamed over it.
class SqliteFileTest : public testing::Test {
 protected:
  // Writes `rows` rows of `edition` into a new file and renames it to db.db.
  void publish(const std::string& edition, int rows) {
    const fs::path built = folder_ / (edition + ".db");
    {
      Connection c = Connection::open("sqlite:" + built.string() + "?mode=rwc");
      c.execute("CREATE TABLE rows (n INTEGER PRIMARY KEY, edition TEXT)");
      c.execute(
          "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < :rows) "
          "INSERT INTO rows SELECT i, :edition FROM k",
          {{"rows", Variant::longInt(rows)}, {"edition", Variant::string(edition)}});
    }
    fs::rename(built, folder_ / "db.db");
  }
  Connection open() { return Connection::open("sqlite:db.db", folder_.path()); }
  // The edition a page opening the database now reads.
  std::string edition(const std::string& url = "sqlite:db.db") {
    Connection c = Connection::open(url, folder_.path());
    ComPtr<Recordset> rs = c.execute("SELECT edition FROM rows WHERE n = 1");
    return text(*rs, 0);
  }

  // Marks the session a page leases next, which sameSession() then finds again when the pool
  // hands it out once more.
  void markSession() { open().execute("CREATE TEMPORARY TABLE marked (n INTEGER)"); }
  bool sameSession() {
    return errorOf([&] { open().execute("SELECT count(*) FROM temp.marked"); }).empty();
  }

  test::TempFolder folder_{"ado-healing"};
};

TEST_F(SqliteFileTest, AReplacedFileIsOpenedForTheNextPageWhileARunningOneReadsOnFromItsOwn) {
  constexpr int kRows = 3000;
  publish("first", kRows);
  Connection running = open();
  ComPtr<Recordset> rs = running.execute("SELECT n, edition FROM rows ORDER BY n");
  ASSERT_EQ(text(*rs, 1), "first");
  markSession();
  EXPECT_EQ(edition(), "first");
  EXPECT_TRUE(sameSession()) << "the pool closed a session of the file the path names";

  publish("second", 10);
  // The very next page reads the new file, on a session of its own; the idle one of the old file
  // is closed.
  EXPECT_EQ(edition(), "second");
  EXPECT_EQ(poolStats("sqlite:db.db", folder_.path()).idle, 1u);
  markSession();
  EXPECT_EQ(edition(), "second");
  EXPECT_TRUE(sameSession()) << "the pool closed a session of the file the path names";

  int rows = 0;
  bool sameEdition = true;
  for (; !rs->eof(); rs->moveNext()) {
    ++rows;
    sameEdition = sameEdition && text(*rs, 1) == "first";
  }
  EXPECT_EQ(rows, kRows);
  EXPECT_TRUE(sameEdition);
  // The session of the old file is closed as it comes back, not pooled.
  rs = nullptr;
  { const Connection done = std::move(running); }
  const PoolStats stats = poolStats("sqlite:db.db", folder_.path());
  EXPECT_EQ(stats.idle, 1u);
  EXPECT_EQ(stats.inUse, 0u);
  EXPECT_TRUE(sameSession());
}

// Replacements one right after the other, after a write to the file, and after a page that
// changed nothing: each is read by the very next page, also when a page of another database has
// looked at its own file in between.
TEST_F(SqliteFileTest, EveryReplacementIsReadByTheNextPageHoweverSoonItComes) {
  // The same file through a link, which the pool's watch cannot follow: it looks every time.
  fs::create_directory_symlink(folder_.path(), folder_ / "link");
  const std::string linked = "sqlite:link/db.db";
  publish("first", 1);
  EXPECT_EQ(edition(), "first");
  EXPECT_EQ(edition(linked), "first");
  open().execute("UPDATE rows SET n = 1 WHERE n = 1");
  for (const std::string next : {"second", "third", "fourth"}) {
    SCOPED_TRACE(next);
    publish(next, 1);
    if (next != "third") {
      Connection::open("sqlite:" + next + "-other.db?mode=rwc", folder_.path()).execute("SELECT 1");
    }
    EXPECT_EQ(edition(), next);
    EXPECT_EQ(edition(), next);
    EXPECT_EQ(edition(linked), next);
  }
}

TEST_F(SqliteFileTest, ARemovedFileIsAnErrorUntilItIsPutBack) {
  publish("first", 1);
  EXPECT_EQ(edition(), "first");
  fs::remove(folder_ / "db.db");
  const std::string error = errorOf([&] { edition(); });
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(folder_ / "db.db"));

  publish("second", 1);
  EXPECT_EQ(errorOf([&] { EXPECT_EQ(edition(), "second"); }), "");
}

TEST_F(SqliteFileTest, AMissingFileIsAnErrorUnlessTheUrlAsksForItsCreation) {
  const std::string error = errorOf([&] { open(); });
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
  EXPECT_NE(error.find("?mode=rwc"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(folder_ / "db.db")) << "an empty file was made in its place";

  // Put in place later, it is what the next page reads: no empty file stands in its way.
  publish("late", 1);
  EXPECT_EQ(edition(), "late");

  Connection::open("sqlite:made.db?mode=rwc", folder_.path()).execute("CREATE TABLE t (a)");
  EXPECT_TRUE(fs::exists(folder_ / "made.db"));
  EXPECT_NE(errorOf([&] {
              Connection::open("sqlite:absent.db?mode=ro", folder_.path());
            }).find("does not exist"),
            std::string::npos);
}

// Sessions of a database server that the test ends as a server restart does: what every server
// backend's pool must do then. A fixture says how its sessions are reached and ended.
class ServerSessionsTest : public testing::Test {
 protected:
  // Ends the test's server sessions and waits until they are gone.
  virtual void endServerSessions() = 0;

  // Fills the pool with `count` idle sessions.
  void poolSessions(int count) {
    std::vector<Connection> held;
    for (int i = 0; i < count; ++i) held.emplace_back(Connection::open(url_)).execute("SELECT 1");
  }

  // Idle sessions the server ended are replaced before a page sees an error, for either cursor.
  void expectEndedSessionsReplaced() {
    for (const CursorKind kind : {CursorKind::Forward, CursorKind::Static}) {
      SCOPED_TRACE(kind == CursorKind::Forward ? "forward" : "static");
      poolSessions(4);
      endServerSessions();
      for (int page = 0; page < 6; ++page) {
        SCOPED_TRACE(page);
        const std::string error = errorOf([&] {
          Connection c = Connection::open(url_);
          ComPtr<Recordset> rs = c.execute("SELECT 7 AS seven", {}, kind);
          EXPECT_EQ(text(*rs, 0), "7");
        });
        EXPECT_EQ(error, "");
      }
    }
  }

  // A statement after a connection's first, on a session the server ended, fails and is not run
  // again; the broken session is not put back, so the next connection is served.
  void expectALaterStatementNotRunAgain() {
    {
      Connection c = Connection::open(url_);
      c.execute("CREATE TEMPORARY TABLE seen (n INTEGER)");
      endServerSessions();
      EXPECT_NE(errorOf([&] { c.execute("INSERT INTO seen VALUES (1)"); }), "");
    }
    EXPECT_EQ(errorOf([&] { Connection::open(url_).execute("SELECT 1"); }), "");
  }

  std::string url_;
};

// PostgreSQL sessions of one application_name, which the test can end as a server restart does.
class PostgresSessionsTest : public ServerSessionsTest {
 protected:
  void SetUp() override {
    const char* base = std::getenv("ASPSERVICE_TEST_POSTGRES");
    if (base == nullptr || *base == '\0') {
      GTEST_SKIP() << "ASPSERVICE_TEST_POSTGRES is not set; scripts/test starts a server";
    }
    base_ = base;
    static int serial = 0;
    app_ = "healing_" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
    url_ = base_ + (base_.find('?') == std::string::npos ? "?" : "&") + "application_name=" + app_;
  }
  void TearDown() override {
    setIdleLimit(60s);
    setSessionLifetime(300s);
  }

  // The server sessions of the test's URL.
  std::int64_t serverSessions() {
    Connection admin = Connection::open(base_);
    ComPtr<Recordset> rs =
        admin.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = :app",
                      {{"app", Variant::string(app_)}});
    return toLong(rs->fields().at(0).value());
  }
  // Ends the test's server sessions, as a restart of the server does, and waits until they are
  // gone.
  void endServerSessions() override {
    ASSERT_GT(serverSessions(), 0);
    Connection::open(base_).execute(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = :app",
        {{"app", Variant::string(app_)}});
    ASSERT_TRUE(within(5s, [&] { return serverSessions() == 0; }));
  }

  std::string base_, app_;
};

TEST_F(PostgresSessionsTest, SessionsTheServerEndedAreReplacedBeforeAPageSeesAnError) {
  expectEndedSessionsReplaced();
}

TEST_F(PostgresSessionsTest, AStatementAfterTheFirstOfAConnectionIsNotRunAgain) {
  expectALaterStatementNotRunAgain();
}

TEST_F(PostgresSessionsTest, SessionsIdlePastTheLimitAreClosed) {
  setIdleLimit(300ms);
  Connection leased = Connection::open(url_);
  leased.execute("SELECT 1");
  poolSessions(2);  // two more, idle once they are back
  EXPECT_TRUE(within(5s, [&] { return serverSessions() == 1; }))
      << serverSessions() << " sessions still open";
  std::this_thread::sleep_for(400ms);
  // A session leased is never idle, however long the page holds it.
  EXPECT_EQ(errorOf([&] { leased.execute("SELECT 2"); }), "");
  EXPECT_EQ(serverSessions(), 1);
}

// MariaDB sessions (natively) of one database of their own, which the test ends as a server
// restart does: they are replaced as PostgreSQL's are.
class MariadbSessionsTest : public ServerSessionsTest {
 protected:
  void SetUp() override {
    const char* base = std::getenv("ASPSERVICE_TEST_MARIADB_NATIVE");
    if (base == nullptr || *base == '\0') {
      GTEST_SKIP() << "ASPSERVICE_TEST_MARIADB_NATIVE is not set; scripts/test starts a server";
    }
    base_ = base;
    static int serial = 0;
    database_ = "healing_" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
    Connection::open(base_).execute("CREATE DATABASE " + database_);
    const std::size_t path = base_.find('/', base_.find("://") + 3);
    const std::size_t query = base_.find('?');
    url_ = base_.substr(0, path) + "/" + database_ +
           (query == std::string::npos ? "" : base_.substr(query));
  }
  void TearDown() override {
    if (!database_.empty()) Connection::open(base_).execute("DROP DATABASE IF EXISTS " + database_);
  }

  std::vector<std::int64_t> serverSessions() {
    Connection admin = Connection::open(base_);
    ComPtr<Recordset> rs =
        admin.execute("SELECT id FROM information_schema.PROCESSLIST WHERE db = :db",
                      {{"db", Variant::string(database_)}});
    std::vector<std::int64_t> ids;
    for (; !rs->eof(); rs->moveNext()) ids.push_back(toLong(rs->fields().at(0).value()));
    return ids;
  }
  void endServerSessions() override {
    const std::vector<std::int64_t> ids = serverSessions();
    ASSERT_FALSE(ids.empty());
    for (const std::int64_t id : ids) {
      Connection::open(base_).execute("KILL CONNECTION " + std::to_string(id));
    }
    ASSERT_TRUE(within(5s, [&] { return serverSessions().empty(); }));
  }

  std::string base_, database_;
};

TEST_F(MariadbSessionsTest, SessionsTheServerEndedAreReplacedBeforeAPageSeesAnError) {
  expectEndedSessionsReplaced();
}

TEST_F(MariadbSessionsTest, AStatementAfterTheFirstOfAConnectionIsNotRunAgain) {
  expectALaterStatementNotRunAgain();
}

// A session past its lifetime is closed when it comes back, however busy the pool: the next page
// opens a new one, to whichever server the URL finds now. One within it is kept.
TEST_F(PostgresSessionsTest, SessionsPastTheirLifetimeAreClosedWhenTheyComeBack) {
  const auto backendOf = [&] {
    Connection c = Connection::open(url_);
    ComPtr<Recordset> rs = c.execute("SELECT pg_backend_pid() AS pid");
    return text(*rs, 0);
  };
  setSessionLifetime(10s);
  const std::string first = backendOf();
  EXPECT_EQ(backendOf(), first);
  setSessionLifetime(1ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(backendOf(), first);  // its last lease: closed on the way back
  EXPECT_TRUE(within(5s, [&] { return serverSessions() == 0; }));
  EXPECT_NE(backendOf(), first);
}

// A server of the test's own, restarted under a pooled session, as a database restart in
// production does; skipped where the run has no server of that kind.
class RestartedServerTest : public testing::Test {
 protected:
  // Whether the server runs; the test returns when it does not (skipped or failed).
  bool start(test::OwnDatabaseServer::Kind kind, const char* variable) {
    const char* shared = std::getenv(variable);
    if (shared == nullptr || *shared == '\0') {
      [&] { GTEST_SKIP() << variable << " is not set; scripts/test starts a server"; }();
      return false;
    }
    server_ = std::make_unique<test::OwnDatabaseServer>(kind);
    EXPECT_FALSE(server_->url().empty()) << server_->fault();
    return !server_->url().empty();
  }
  std::int64_t count(const std::string& url, const std::string& sql) {
    Connection c = Connection::open(url);
    ComPtr<Recordset> rs = c.execute(sql);
    return toLong(rs->fields().at(0).value());
  }

  std::unique_ptr<test::OwnDatabaseServer> server_;
};

TEST_F(RestartedServerTest, APagesLaterStatementAfterARestartFailsAndIsNotRunAgain) {
  if (!start(test::OwnDatabaseServer::Kind::Postgres, "ASPSERVICE_TEST_POSTGRES")) return;
  const std::string url = server_->url();
  Connection::open(url).execute("CREATE TABLE restarted (n INTEGER)");
  struct Case {
    const char* name;
    std::vector<const char*> before;  // the page's statements before the restart
  };
  const Case cases[] = {
      {"after its first statement", {"SELECT 1"}},
      {"inside its own transaction", {"BEGIN", "INSERT INTO restarted VALUES (1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection::open(url).execute("SELECT 1");  // a session waits in the pool
    {
      Connection page = Connection::open(url);  // and is the page's
      for (const char* sql : c.before) page.execute(sql);
      ASSERT_EQ(server_->restart(), "");
      EXPECT_NE(errorOf([&] { page.execute("INSERT INTO restarted VALUES (2)"); }), "");
      EXPECT_NE(errorOf([&] { page.execute("COMMIT"); }), "");
    }
    // Neither row went in: the first was lost with the page's transaction, and the second was
    // not run again on another session, outside it.
    EXPECT_EQ(count(url, "SELECT count(*) FROM restarted"), 0);
  }
  // A page's first statement on a session that waited across a restart is run again.
  Connection::open(url).execute("SELECT 1");
  ASSERT_EQ(server_->restart(), "");
  EXPECT_EQ(errorOf([&] { Connection::open(url).execute("INSERT INTO restarted VALUES (3)"); }),
            "");
  EXPECT_EQ(count(url, "SELECT count(*) FROM restarted"), 1);
}

// MariaDB through ODBC: a session that lost its link (08S01 from the restart or a read time-out,
// then 08003 for a statement after it) goes from the pool for good, and the sessions that waited
// idle beside it go with it, as they were most likely lost with the same server.
TEST_F(RestartedServerTest, OdbcSessionsLostToARestartOrATimeOutAreNeverPooledAgain) {
  if (!start(test::OwnDatabaseServer::Kind::Mariadb, "ASPSERVICE_TEST_MARIADB")) return;
  struct Case {
    const char* name;
    std::string url;
    std::string statement;  // the page's statement after the link went
    bool restart;
  };
  const Case cases[] = {
      {"a restart", server_->url(), "SELECT 2", true},
      {"a read time-out", server_->url() + ";READ_TIMEOUT=1", "SELECT SLEEP(3)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Three sessions wait in the pool.
      Connection a = Connection::open(c.url), b = Connection::open(c.url),
                 d = Connection::open(c.url);
      for (Connection* each : {&a, &b, &d}) each->execute("SELECT 1");
    }
    {
      Connection page = Connection::open(c.url);
      page.execute("SELECT 1");
      if (c.restart) {
        ASSERT_EQ(server_->restart(), "");
      }
      EXPECT_NE(errorOf([&] { page.execute(c.statement); }).find("(SQLSTATE 08S01"),
                std::string::npos);
      EXPECT_NE(errorOf([&] { page.execute("SELECT 3"); }).find("(SQLSTATE 08"), std::string::npos);
    }
    PoolStats stats = poolStats(c.url);
    EXPECT_EQ(stats.inUse, 0u);
    EXPECT_EQ(stats.idle, 0u);
    // The next page is served on a session of its own, which stays pooled.
    EXPECT_EQ(errorOf([&] { Connection::open(c.url).execute("SELECT 4"); }), "");
    stats = poolStats(c.url);
    EXPECT_EQ(stats.inUse, 0u);
    EXPECT_EQ(stats.idle, 1u);
  }
}

}  // namespace
}  // namespace asp::ado
