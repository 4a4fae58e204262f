// Database connections for pages: `Connection::open(url)` then `execute(sql, params)`.
//
// URLs:
//   sqlite:PATH            a SQLite file; a relative PATH is taken from the site folder. A missing
//                          file is an error; `sqlite:PATH?mode=rwc` creates it, empty, instead.
//                          `sqlite:PATH?mode=ro` opens it read-only.
//   postgresql://...       a PostgreSQL URI, or any libpq "key=value ..." connection string.
// Each backend is one row of detail/backends.h, which also says what a further backend provides.
//
// Sessions are pooled per URL in the process (at most `poolLimit()` per URL; `open` waits for one
// to come back when all are leased; each lives at most `sessionLifetime()`). A `Connection` leases
// one session for its whole life and is used by one thread at a time, the page's; the recordsets it
// hands out share the lease, so the session goes back to the pool when the connection and every
// recordset still reading from it are gone (a recordset lets go once it reaches its end or is
// closed). Prepared statements are kept per session and reused. A session idle in the pool for
// longer than `idleLimit()` is closed.
//
// The pool heals itself:
//   - A SQLite file replaced (`cp db new; mv new db`) or removed under the pool is noticed (its
//     device and inode against those the sessions opened, known to every lease: from an inotify
//     watch while it has seen nothing since the last look, else by a look of its own): the next
//     lease opens the file the path names now, and a connection already open keeps its session,
//     so a page running reads on from the snapshot it started.
//   - A session that waited idle in the pool and fails the first statement of its connection,
//     being broken after it (its link lost, as when the server restarted), is closed, with every
//     other idle session of the URL, and the statement runs once more on a session opened for it;
//     only a failure of that second try reaches the page. A statement after the first is never
//     repeated: the page may have read or changed something through the connection before. The
//     link this is for was lost while the session waited, before the statement was sent; one lost
//     in the very moment a server took a changing statement and went down would see it run twice.
//
// Parameters are named `:name` in the SQL and always bound as values, never put into the SQL text.
// A name the SQL uses but `params` lacks is an error; names the SQL does not use are ignored.
//
// Every failure raises AutomationError with number kFail (0x80004005), source "Database" and the
// database's own message. A URL is only ever shown with its password masked (`maskPassword`).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/automation/status.h"
#include "src/automation/unknown.h"
#include "src/automation/variant.h"

namespace asp::ado {

class Recordset;
class Session;

enum class CursorKind {
  Forward,  // RecordCount is -1
  Static,   // RecordCount is the number of rows, counted in the same snapshot as the rows
};

using Parameters = std::map<std::string, Variant, std::less<>>;

inline constexpr std::string_view kErrorSource = "Database";

// The error every failure of this library raises.
AutomationError databaseError(std::string message);

// `url` with any password replaced by "***": the user-info password of a URI, a `password=` query
// parameter, a `password=` key of a key=value string, or a `PWD=` or `Password=` key (in any case)
// of the ODBC connection string after an `odbc:`: the masks of the backends' rows
// (detail/backends.h), so a backend added with its mask is masked here too.
std::string maskPassword(std::string_view url);

// Whether `url` is written in one of the forms above, naming a backend; whether it opens is found
// out only by opening it.
bool isDatabaseUrl(std::string_view url) noexcept;

// The most sessions the pool keeps or leases per URL (default 16). A change applies to later
// leases.
void setPoolLimit(std::size_t limit);
std::size_t poolLimit();

// How long a session may wait idle in the pool before it is closed (default 60 s; at least 1 ms).
// A change applies from the next look, at most a second later.
void setIdleLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds idleLimit();

// How long a session may serve before it is closed when it next comes back to the pool (default
// 300 s; at least 1 ms), so that the sessions of a URL naming several servers spread again over
// those serving now (a standby back after a failover). A change applies to later returns.
void setSessionLifetime(std::chrono::milliseconds limit);
std::chrono::milliseconds sessionLifetime();

// The longest a page waits on a database across the network (default 10 s; at least 1 s): for a
// session to open, and for the server to take each thing sent and answer. Past it the session is
// dropped and the page gets its database error. PostgreSQL takes it as connect_timeout,
// tcp_user_timeout and keepalives (a URL's own values of these win); ODBC as the login and
// connection time-outs, where the driver takes them. SQLite reaches no network and has none. A
// change applies to sessions opened later.
void setDatabaseTimeout(std::chrono::milliseconds limit);
std::chrono::milliseconds databaseTimeout();

// Upper bounds, in seconds, of the buckets of the time a lease waited for a session to come free.
inline constexpr double kLeaseWaitBounds[] = {0.001, 0.005, 0.025, 0.1, 0.5, 1, 5, 30};

// What a URL's pool holds now, and the leases that had to wait for a session.
struct PoolStats {
  std::size_t inUse = 0;
  std::size_t idle = 0;
  std::uint64_t waits = 0;
  // Waits by bucket of kLeaseWaitBounds (not cumulative), the last one those above every bound.
  std::array<std::uint64_t, std::size(kLeaseWaitBounds) + 1> waitCounts{};
  double waitSeconds = 0;
};

// The pool of `url` read against `siteFolder`, as open() would find it (empty before any open).
// Raises as open() does for a URL that names no database.
PoolStats poolStats(std::string_view url, const std::filesystem::path& siteFolder = {});

// A column of a statement described without running it.
struct StatementColumn {
  std::string name;
  // The type code (Field.Type) its values will have; nullopt when only the values can tell (a
  // SQLite expression, which has no declared type).
  std::optional<std::int32_t> typeCode;
};

class Connection {
 public:
  // Leases a session for `url` (see above), opening one when the pool has none idle. Raises when
  // the database cannot be opened or reached.
  static Connection open(std::string_view url, const std::filesystem::path& siteFolder = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Runs `sql` and returns its rows as a Recordset standing on the first row. A statement that
  // gives no rows (CREATE, INSERT ...) runs at once and gives an empty recordset. The first
  // statement may run a second time on a new session, as said above.
  // Requires: a connection that has not been moved from.
  ComPtr<Recordset> execute(std::string_view sql, const Parameters& params = {},
                            CursorKind kind = CursorKind::Forward);
  // Prepares `sql` without running it, so that a statement naming a table or column the database
  // lacks raises, with the database's message. Requires: as execute.
  void checkStatement(std::string_view sql);
  // The columns of `sql`, from the statement prepared without running it (nothing is bound or
  // read); nullopt for a backend that cannot tell without running it. Raises as checkStatement.
  // Requires: as execute.
  std::optional<std::vector<StatementColumn>> describeStatement(std::string_view sql);

  // Why the connection's database holds a query's whole result in memory instead of streaming it;
  // empty when it streams. Requires: as execute.
  std::string memoryNote() const;

  // The server the session reached, as the driver tells it ("10.0.0.5:5432" for PostgreSQL over
  // TCP: the address connected to, whatever name the URL gave), empty for a backend that reaches
  // none. Requires: as execute.
  std::string server() const;

  // The URL as given, password masked.
  const std::string& displayUrl() const noexcept { return *displayUrl_; }

 private:
  Connection(std::shared_ptr<Session> session, std::shared_ptr<const std::string> displayUrl);
  // The last holder's release hands the session back to its pool.
  std::shared_ptr<Session> session_;
  std::shared_ptr<const std::string> displayUrl_;  // shared by the connections of one URL
  // Whether a statement ran on it: only the first may be tried again on a new session.
  bool used_ = false;
};

}  // namespace asp::ado
