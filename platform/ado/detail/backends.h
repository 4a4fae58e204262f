// The database backends: one row each, read by everything that tells backends apart (which
// backend a URL names, the pools, the page files' URL test, the recordset conformance suite).
//
// A backend is its session file (NAME_session.cpp; a backend with more parts keeps them in files
// beside it, their headers in detail/), one row below with the declarations it names, and its
// sources and driver library in platform/ado/CMakeLists.txt. The file provides:
//   - a resolver: the URL as a page wrote it, read against the site folder, to the `Target` its
//     opener takes. A URL the backend cannot read raises databaseError with the reason. Two URLs
//     with the same target share one pool, so the target names the database canonically (SQLite's
//     absolute, normalised path).
//   - an opener: a `Session` (detail/session.h) on the target. It raises databaseError with the
//     driver's message when the database cannot be opened or reached, and never shows a password
//     (messages quote URLs only through maskPassword).
//   - for a backend whose URLs can carry a password, a mask: it replaces with "***", anywhere in
//     a text, every password written in a form of the backend's URLs. maskPassword runs each row's
//     mask in the table's order, a mask two rows share once, each on what the earlier left.
//   - for a backend whose database is a file, an identifier: which file the target's path names
//     now (device and inode), so that the pool notices the file replaced or removed under it and
//     opens the new one for the next page. A backend over a server has none.
//   - the session itself, built on the shared parts of detail/session.h: a statement is trimmed
//     with trimStatement, a parameter is looked up with parameterValue and bound through
//     bindParameter, a static cursor counts with countingQuery (or an equivalent the backend
//     documents), cursors derive from ColumnsCursor. A session runs one statement per execute,
//     refuses a second one in the same text, reports every failure through databaseError, and
//     keeps a static cursor's count and rows in one snapshot.
// Its test is tests/ado/recordset_test.cpp, which runs over every row of this table: the suite
// lists, for each backend name, how it makes a database for one test, and its build fails for a
// row it has no such fixture for. Cases where databases differ by design say so per backend.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/ado/detail/session.h"

namespace asp::ado {

// What a resolver makes of a URL: where the database is, as the backend's opener reads it.
struct Target {
  std::string location;  // a file path, a connection string
  bool readOnly = false;
  bool create = false;  // a database file missing is made, empty, instead of being an error
};

// The file a path names at one moment; equal identities are the same file.
struct FileIdentity {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

using Resolver = Target (*)(std::string_view url, const std::filesystem::path& siteFolder);
using Opener = std::unique_ptr<Session> (*)(const Target& target);
using Identifier = FileIdentity (*)(const Target& target) noexcept;
using Mask = void (*)(std::string& text);

struct Backend {
  std::string_view name;  // unique; prefixes the backend's pool ids
  // What a URL of the backend starts with; no scheme of one row starts another row's.
  std::span<const std::string_view> schemes;
  // Whether the backend also takes a `key=value ...` string without a scheme (at most one row).
  bool takesKeyValueStrings = false;
  Resolver resolve = nullptr;
  Opener open = nullptr;
  Identifier identify = nullptr;  // only for a database that is a file
  Mask mask = nullptr;            // only for URLs that can carry a password
};

// SQLite (sqlite_session.cpp): `sqlite:PATH[?mode=ro|rw|rwc]`; only rwc creates a missing file.
Target resolveSqlite(std::string_view url, const std::filesystem::path& siteFolder);
std::unique_ptr<Session> openSqliteSession(const Target& target);
FileIdentity identifySqliteFile(const Target& target) noexcept;
inline constexpr std::string_view kSqliteSchemes[] = {"sqlite:"};

// The mask of the backends whose URLs are URIs or key=value strings (connection.cpp): the
// user-info password of every URI (`scheme://user:password@host`) and the value of every
// `password=` key, a URI query parameter or a key of a key=value string, quoted or not.
void maskUrlPasswords(std::string& text);

// Any ODBC driver through unixODBC (odbc_session.cpp): `odbc:` and an ODBC connection string
// (`DSN=name;...` or `Driver={...};...`), passed on as it is.
Target resolveOdbc(std::string_view url, const std::filesystem::path& siteFolder);
std::unique_ptr<Session> openOdbcSession(const Target& target);
// The value of every `PWD=` and `Password=` key (any case; plain up to the next ';' or in braces,
// "}}" standing for "}") of the connection strings after an "odbc:".
void maskOdbcPasswords(std::string& text);
inline constexpr std::string_view kOdbcSchemes[] = {"odbc:"};
// The connection string with the keys that make a driver it names stream a result (SQLite's
// StepAPI=1, psqlODBC's UseDeclareFetch=1;Fetch=1000) added, where it does not set them itself.
std::string withStreamingOptions(std::string_view connection);

// PostgreSQL (postgres_session.cpp): a URI, or a libpq key=value string, passed on as it is.
Target resolvePostgres(std::string_view url, const std::filesystem::path& siteFolder);
std::unique_ptr<Session> openPostgresSession(const Target& target);
inline constexpr std::string_view kPostgresSchemes[] = {"postgresql://", "postgres://"};

// MariaDB and MySQL through libmariadb (mariadb_session.cpp):
// `mariadb://[user[:password]@][host][:port][/database][?socket=PATH]`, `mysql://` the same.
Target resolveMariadb(std::string_view url, const std::filesystem::path& siteFolder);
std::unique_ptr<Session> openMariadbSession(const Target& target);
inline constexpr std::string_view kMariadbSchemes[] = {"mariadb://", "mysql://"};

// ODBC's row comes before the URL forms': a braced ODBC value may hold any byte, an '@', a ';' or
// a space among them, which the URL forms' mask would read as the end of a password and show the
// rest.
inline constexpr Backend kBackends[] = {
    {.name = "sqlite",
     .schemes = kSqliteSchemes,
     .resolve = resolveSqlite,
     .open = openSqliteSession,
     .identify = identifySqliteFile},
    {.name = "odbc",
     .schemes = kOdbcSchemes,
     .resolve = resolveOdbc,
     .open = openOdbcSession,
     .mask = maskOdbcPasswords},
    {.name = "postgresql",
     .schemes = kPostgresSchemes,
     .takesKeyValueStrings = true,
     .resolve = resolvePostgres,
     .open = openPostgresSession,
     .mask = maskUrlPasswords},
    {.name = "mariadb",
     .schemes = kMariadbSchemes,
     .resolve = resolveMariadb,
     .open = openMariadbSession,
     .mask = maskUrlPasswords},
};

// The backend a URL names: the row one of whose schemes the URL starts with, else, for a URL
// holding a "=", the row that takes key=value strings; nullptr when none does.
constexpr const Backend* backendOf(std::string_view url) noexcept {
  for (const Backend& backend : kBackends) {
    for (const std::string_view scheme : backend.schemes) {
      if (url.starts_with(scheme)) return &backend;
    }
  }
  if (url.find('=') != std::string_view::npos) {
    for (const Backend& backend : kBackends) {
      if (backend.takesKeyValueStrings) return &backend;
    }
  }
  return nullptr;
}

// The row named `name`; nullptr when there is none.
constexpr const Backend* backendOfName(std::string_view name) noexcept {
  for (const Backend& backend : kBackends) {
    if (backend.name == name) return &backend;
  }
  return nullptr;
}

namespace backends_checked {

constexpr bool everyRowIsComplete() {
  for (const Backend& backend : kBackends) {
    if (backend.name.empty() || backend.resolve == nullptr || backend.open == nullptr) return false;
    if (backend.schemes.empty() && !backend.takesKeyValueStrings) return false;
    for (const std::string_view scheme : backend.schemes) {
      if (scheme.empty()) return false;
    }
  }
  return true;
}

constexpr bool namesAndSchemesAreDistinct() {
  int keyValueRows = 0;
  for (const Backend& a : kBackends) {
    keyValueRows += a.takesKeyValueStrings ? 1 : 0;
    for (const Backend& b : kBackends) {
      if (&a == &b) continue;
      if (a.name == b.name) return false;
      for (const std::string_view sa : a.schemes) {
        for (const std::string_view sb : b.schemes) {
          if (sb.starts_with(sa)) return false;
        }
      }
    }
  }
  return keyValueRows <= 1;
}

}  // namespace backends_checked

static_assert(backends_checked::everyRowIsComplete(),
              "every backend needs a name, a resolver, an opener and a way for URLs to name it");
static_assert(backends_checked::namesAndSchemesAreDistinct(),
              "each URL must name one backend: distinct names, no scheme starting another's, at "
              "most one row taking key=value strings");

}  // namespace asp::ado
