// Which backend a URL names, and what the SQLite backend reads from its URL.
#include "platform/ado/detail/backends.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/ado/connection.h"
#include "platform/ado/open_error.h"

namespace asp::ado {
namespace {

// Table-driven checks of the steps that turn a database URL into something a session can be opened
// with. The scheme picks the backend, the backend's resolve function turns the rest into a Target,
// and a URL that cannot be used ends in an AutomationError whose text is compared whole. The last
// two tests cover what an error may reveal: the password of a URL and the address of a server.
TEST(BackendsTest, AUrlNamesTheBackendOfItsScheme) {
  struct Case {
    std::string_view url;
    std::string_view backend;  // empty: none
  };
  static constexpr Case kCases[] = {
      {"sqlite:demo.db", "sqlite"},
      {"sqlite://demo.db", "sqlite"},
      {"sqlite:a=b.db", "sqlite"},  // a scheme comes before the key=value form
      {"postgresql://u@127.0.0.1/demo", "postgresql"},
      {"postgres://127.0.0.1/demo", "postgresql"},
      {"host=127.0.0.1 dbname=demo", "postgresql"},
      {"dbname=demo", "postgresql"},
      {"odbc:DSN=shop;UID=u", "odbc"},
      {"odbc:Driver={MariaDB Unicode};Server=127.0.0.1", "odbc"},
      {"SQLITE:demo.db", ""},  // schemes are matched as written
      {"sqlite", ""},
      {"mysterydb://u@h/x", ""},
      {"demo.db", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.url));
    const Backend* backend = backendOf(c.url);
    // No backend comes back as nullptr, which is mapped to an empty view so that it equals the
    // empty `backend` of rows such as "demo.db".
    EXPECT_EQ(backend ? backend->name : std::string_view(), c.backend);
    // The two functions must agree: a string counts as a database URL exactly when a backend takes
    // it.
    EXPECT_EQ(isDatabaseUrl(c.url), !c.backend.empty());
  }
}

TEST(BackendsTest, SqliteUrlsResolveToANormalisedPathAndMode) {
  struct Case {
    std::string_view url;
    // Relative paths are joined to this folder; when it is empty, "demo.db" stays relative.
    const char* siteFolder;
    const char* path;  // null: an error containing `error`
    bool readOnly;
    const char* error;
    bool create = false;  // only mode=rwc makes a missing file
  };
  // Two slashes introduce no host: "//data/./x/../demo.db" is the relative path
  // data/./x/../demo.db, which becomes /site/data/demo.db. When mode is repeated the last one
  // wins, so rwc then ro gives read-only without creation.
  static constexpr Case kCases[] = {
      {"sqlite:data/demo.db", "/site", "/site/data/demo.db", false, nullptr},
      {"sqlite://data/./x/../demo.db", "/site", "/site/data/demo.db", false, nullptr},
      {"sqlite:/abs/demo.db", "/site", "/abs/demo.db", false, nullptr},
      {"sqlite:demo.db", "", "demo.db", false, nullptr},
      {"sqlite:demo.db?mode=ro", "/site", "/site/demo.db", true, nullptr},
      {"sqlite:demo.db?mode=rw&mode=rwc", "/site", "/site/demo.db", false, nullptr, true},
      {"sqlite:demo.db?mode=rwc&mode=ro", "/site", "/site/demo.db", true, nullptr},
      {"sqlite:demo.db?mode=rwc&mode=rw", "/site", "/site/demo.db", false, nullptr},
      {"sqlite:demo.db?cache=shared", "/site", nullptr, false,
       "unknown option \"cache=shared\" in a sqlite URL"},
      {"sqlite:", "/site", nullptr, false, "a sqlite URL needs a file path"},
      {"sqlite:?mode=ro", "/site", nullptr, false, "a sqlite URL needs a file path"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.url));
    try {
      const Target target = resolveSqlite(c.url, c.siteFolder);
      // Fails a row that expected an error but resolved, and keeps the null path out of the
      // comparison below.
      ASSERT_NE(c.path, nullptr) << "resolved to " << target.location;
      EXPECT_EQ(target.location, c.path);
      EXPECT_EQ(target.readOnly, c.readOnly);
      EXPECT_EQ(target.create, c.create);
    } catch (const AutomationError& e) {
      // Rows with a path have a null `error`, so an unexpected exception must stop here, before
      // the two are compared.
      ASSERT_EQ(c.path, nullptr) << e.description();
      EXPECT_EQ(e.description(), c.error);
      EXPECT_EQ(e.source(), "Database");
    }
  }
}

TEST(BackendsTest, OdbcUrlsPassTheirConnectionStringOn) {
  EXPECT_EQ(resolveOdbc("odbc:DSN=shop;UID=u", "/site").location, "DSN=shop;UID=u");
  // Blanks after the scheme are dropped, which is why "odbc:  " below counts as empty and throws.
  EXPECT_EQ(resolveOdbc("odbc: Driver={x};Server=h", "/site").location, "Driver={x};Server=h");
  for (const char* url : {"odbc:", "odbc:  "}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(resolveOdbc(url, "/site"), AutomationError);
  }
}

TEST(BackendsTest, AUrlOfNoBackendIsAnErrorWithoutItsPassword) {
  try {
    Connection::open("mysterydb://u:s3cret@h/x");
    // Without this, an open that succeeded would skip the catch block and pass the test.
    ADD_FAILURE() << "opened";
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.description(), "unknown kind of database URL: mysterydb://u:***@h/x");
  }
}

// What a remote client is told of a PostgreSQL server that cannot be reached: libpq's messages
// without the host, port or socket they name.
TEST(BackendsTest, APostgresConnectReasonNamesNoPartOfTheTarget) {
  struct Case {
    const char* message;
    const char* reason;
  };
  // The text up to "failed: " and the hint on the following line are cut, leaving "Connection
  // refused" in the first row. The host name message is reworded instead, as the name sits inside
  // it, and an empty message still yields a reason.
  const Case cases[] = {
      {"connection to server at \"db.internal\" (10.0.0.5), port 5433 failed: Connection refused\n"
       "\tIs the server running on that host and accepting TCP/IP connections?",
       "Connection refused"},
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password authentication "
       "failed for user \"bob\"",
       "FATAL:  password authentication failed for user \"bob\""},
      {"connection to server on socket \"/run/postgresql/.s.PGSQL.5432\" failed: No such file or "
       "directory\n\tIs the server running locally and accepting connections on that socket?",
       "No such file or directory"},
      {"could not translate host name \"db.internal\" to address: Name or service not known",
       "could not translate the host name to an address: Name or service not known"},
      {"", "cannot connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(postgresConnectReason(c.message), c.reason);
  }
}

}  // namespace
}  // namespace asp::ado
