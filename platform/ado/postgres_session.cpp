// PostgreSQL sessions: one libpq connection, named prepared statements keyed by SQL text, and
// cursors that read a query through a server-side cursor in batches, inside a transaction.
//
// A forward-only query run outside any transaction is no cursor of the server's: its prepared
// statement runs once, alone (one round trip, one statement for the server, as a client sending a
// prepared SELECT would), and its rows stream in row by row (libpq's single-row mode), so a long
// result still arrives as it is read, its rows held back by the connection's flow control. The
// connection is the stream's until its last row: a command sent meanwhile first reads the rest of
// it into memory for the cursor (PostgresSession::settle), and a cursor closed before its end
// lets the server stop (a cancel) unless the rest is short.
//
// A cursor asks for its next batch as soon as one arrives, so that the server makes it while the
// rows in hand are read; the connection then has that FETCH in flight until the cursor moves past
// its batch. Every other use of the connection first collects it (PostgresSession::ready), so a
// command never meets a result that is not its own.
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ado/detail/backends.h"
#include "platform/ado/detail/session.h"
#include "platform/ado/detail/type_codes.h"
#include "platform/ado/open_error.h"
#include "platform/ado/sql_names.h"
#include "src/automation/ascii.h"
#include "src/automation/operations.h"
#include "src/automation/variant.h"

namespace asp::ado {

namespace {

constexpr int kBatchRows = 1000;
// The savepoint a FETCH sent ahead runs under: a failure of it can then be undone for a command
// that comes before the cursor reaches it (PostgresSession::settle).
constexpr const char* kAheadSavepoint = "aspservice_ahead";
// SQLSTATE object_not_in_prerequisite_state: a cursor whose failure a savepoint undid is run again.
constexpr std::string_view kPortalFailed = "55000";
constexpr std::size_t kStatementCacheSize = 64;
constexpr Oid kByteaOid = 17;

// The built-in types by OID, named as the server names them; anything else reads as text.
std::string_view typeNameOfOid(Oid oid) noexcept {
  switch (oid) {
    case 16:
      return "bool";
    case 17:
      return "bytea";
    case 18:
      return "char";
    case 20:
      return "int8";
    case 21:
      return "int2";
    case 23:
      return "int4";
    case 25:
      return "text";
    case 114:
      return "json";
    case 142:
      return "xml";
    case 700:
      return "float4";
    case 701:
      return "float8";
    case 790:
      return "money";
    case 1042:
      return "bpchar";
    case 1043:
      return "varchar";
    case 1082:
      return "date";
    case 1083:
      return "time";
    case 1114:
      return "timestamp";
    case 1184:
      return "timestamptz";
    case 1266:
      return "timetz";
    case 1560:
      return "bit";
    case 1700:
      return "numeric";
    case 2950:
      return "uuid";
    case 3802:
      return "jsonb";
    default:
      return {};
  }
}

// Whether an error's SQLSTATE says the session is over: a connection exception (class 08), or the
// server shutting down or restarting (57P01 admin_shutdown, 57P02 crash_shutdown, 57P03
// cannot_connect_now).
bool isLinkLost(std::string_view state) noexcept {
  return state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03";
}

std::int32_t typeCodeOfOid(Oid oid) {
  return typeCodeOfName(typeNameOfOid(oid)).value_or(code::kLongVarChar);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Whether the statement may change what a prepared statement was planned against (a table's
// columns and their types): the session then prepares afresh.
bool changesSchema(const std::string& word) noexcept {
  return !(word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "MERGE" ||
           word == "WITH" || word == "SET" || word == "SHOW" || word == "BEGIN" ||
           word == "COMMIT" || word == "ROLLBACK" || word == "START" || word == "END");
}

// The values of one execution, in the text form the server reads (bytes in binary form).
struct BoundValues {
  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;
  std::vector<std::vector<std::uint8_t>> blobs;

  int count() const noexcept { return static_cast<int>(values.size()); }
  std::string signature() const {
    std::string s;
    for (Oid t : types) s += t == kByteaOid ? 'b' : 't';
    return s;
  }
};

std::string floatingText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

// Writes parameter `i`'s value into `b` as bindParameter hands it over; a NULL leaves the value
// pointer null.
class Binder {
 public:
  static constexpr bool kTakesNul = false;  // the server reads a text value up to its first NUL

  Binder(BoundValues& b, std::size_t i) : b_(b), i_(i) {}

  void null() {}
  void boolean(bool value) { text(value ? "true" : "false"); }
  void integer(std::int64_t value) { text(std::to_string(value)); }
  void real(double value) { text(floatingText(value)); }
  void currency(const Currency& value) { text(value.toString()); }
  void decimal(const Decimal& value) { text(value.toString()); }
  void text(std::string_view utf8) {
    std::string& kept = b_.texts[i_];
    kept.assign(utf8);
    b_.values[i_] = kept.c_str();
    b_.lengths[i_] = static_cast<int>(kept.size());
  }
  void bytes(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t>& kept = b_.blobs[i_];
    kept.assign(data.begin(), data.end());
    b_.values[i_] = reinterpret_cast<const char*>(kept.data());
    b_.formats[i_] = 1;
    b_.types[i_] = kByteaOid;
    b_.lengths[i_] = static_cast<int>(kept.size());
  }

 private:
  BoundValues& b_;
  std::size_t i_;
};

BoundValues bindValues(const std::vector<std::string>& names, const Parameters& params) {
  BoundValues b;
  const std::size_t n = names.size();
  b.texts.resize(n);
  b.blobs.resize(n);
  b.values.assign(n, nullptr);
  b.lengths.assign(n, 0);
  b.formats.assign(n, 0);
  b.types.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    Binder binder(b, i);
    bindParameter(parameterValue(params, names[i]), names[i], binder);
  }
  return b;
}

// A result owned once.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : r_(r) {}
  Result(Result&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  Result& operator=(Result&& o) noexcept {
    if (this != &o) {
      PQclear(r_);
      r_ = std::exchange(o.r_, nullptr);
    }
    return *this;
  }
  ~Result() { PQclear(r_); }
  PGresult* get() const noexcept { return r_; }

 private:
  PGresult* r_ = nullptr;
};

// A FETCH sent ahead for one cursor, and its outcome once collected.
struct FetchAhead {
  enum class State {
    None,       // nothing asked for
    InFlight,   // sent; its results are still the connection's
    Collected,  // `rows`, or the failure's `error`
  };
  State state = State::None;
  Result rows;
  bool failed = false;
  std::string error;  // the failure's text, as a FETCH run at that moment would have raised it
  std::string connectionError;  // the connection's error message right after it
  // The failure was undone back to the savepoint, so that the transaction goes on for the
  // commands run before the cursor reaches it; the cursor itself stays failed.
  bool restored = false;
};

// Opens `conninfo` bounded by databaseTimeout(): the connection's start, each host's in turn, by
// connect_timeout; data the server does not take, and a link gone quiet while a command waits for
// its answer, by tcp_user_timeout over keepalives. They come before the URL's own keys, which
// override them.
PGconn* connect(const std::string& conninfo) {
  const std::int64_t ms = databaseTimeout().count();
  const std::string seconds = std::to_string(std::max<std::int64_t>(ms / 1000, 1));
  const std::string userTimeout = std::to_string(ms);
  const std::string idle = std::to_string(std::max<std::int64_t>(ms / 2000, 1));
  const std::string interval = std::to_string(std::max<std::int64_t>(ms / 4000, 1));
  const char* const keys[] = {
      "connect_timeout",     "tcp_user_timeout", "keepalives", "keepalives_idle",
      "keepalives_interval", "keepalives_count", "dbname",     nullptr};
  const char* const values[] = {seconds.c_str(),
                                userTimeout.c_str(),
                                "1",
                                idle.c_str(),
                                interval.c_str(),
                                "2",
                                conninfo.c_str(),
                                nullptr};
  return PQconnectdbParams(keys, values, 1);
}

class PostgresCursor;

class PostgresSession final : public Session {
 public:
  explicit PostgresSession(const std::string& conninfo) {
    conn_ = connect(conninfo);
    if (conn_ == nullptr) throw databaseError("out of memory opening a PostgreSQL connection");
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string message = trimmed(PQerrorMessage(conn_));
      PQfinish(conn_);
      conn_ = nullptr;
      std::string reason = postgresConnectReason(message);
      throw DatabaseConnectError(message, std::move(reason));
    }
    PQsetClientEncoding(conn_, "UTF8");
    // Notices ("table does not exist, skipping") are not failures and go nowhere.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    // Fixed text forms for the values this session reads back.
    command("SET DateStyle = 'ISO, YMD'");
    command("SET lc_monetary = 'C'");
  }
  // A FETCH still in flight is abandoned with the connection.
  ~PostgresSession() override { PQfinish(conn_); }

  // The address connected to (a host name of the URL resolved, or one of several hosts), or the
  // socket's folder for a local connection, with the port.
  std::string server() const override {
    const char* address = PQhostaddr(conn_);
    std::string host = address != nullptr && *address != '\0' ? address : PQhost(conn_);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + PQport(conn_);
  }

  CursorResult execute(std::string_view sql, const Parameters& params, CursorKind kind) override;
  // The unnamed statement, whose parameters' types the server infers: nothing of the cache changes.
  void checkStatement(std::string_view sql) override {
    const NumberedSql numbered = numberParameters(trimStatement(sql));
    check(PQprepare(ready(), "", numbered.text.c_str(), 0, nullptr), PGRES_COMMAND_OK);
  }
  bool healthy() const noexcept override {
    return !linkLost_ && conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK;
  }
  bool idle() const noexcept override {
    return openCursors_ == 0 && ahead_ == nullptr && streaming_ == nullptr &&
           PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

  // The connection with nothing in flight, for a command about to be sent: a FETCH sent ahead is
  // collected into its cursor's FetchAhead first. Every command on the connection is sent through
  // it.
  PGconn* ready() noexcept {
    settle();
    shownError_.reset();
    return conn_;
  }
  // The transaction's state with nothing in flight (libpq calls it active while a FETCH is).
  PGTransactionStatusType transactionStatus() noexcept {
    settle();
    return PQtransactionStatus(conn_);
  }
  // Has the connection's error message read as `message` until the next command: after a failure
  // undone for other commands and met again where its rows were needed (FetchAhead::restored),
  // the second run's message stands for the first's.
  void showError(std::string message) { shownError_ = std::move(message); }
  // Sends `command` (a FETCH of a batch, under kAheadSavepoint) for `into` to collect later.
  // Nothing is sent when the connection is broken or libpq cannot send: the rows are then fetched
  // when they are needed, which meets the failure there.
  void sendAhead(FetchAhead& into, const std::string& command);
  // Collects the FETCH in flight, if any, into its FetchAhead. A failure of it is undone back to
  // its savepoint when the transaction can go on: the FETCH ran before its rows were needed, and
  // the commands run meanwhile must find the transaction as they would have without it.
  void settle() noexcept;
  // The cursor whose rows are streaming in on the connection now (see the top of the file), and
  // its end.
  void streamStarted(PostgresCursor& cursor) noexcept { streaming_ = &cursor; }
  void streamEnded(const PostgresCursor& cursor) noexcept {
    if (streaming_ == &cursor) streaming_ = nullptr;
  }
  // The rest of the streaming cursor's rows read into it, so that the connection is free.
  void holdStream() noexcept;
  PGconn* connection() const noexcept { return conn_; }

  [[noreturn]] void fail(const PGresult* r) {
    noteFailure(r);
    throw databaseError(failureText(r));
  }
  // Whether a failure's SQLSTATE says the server ended the session.
  void noteFailure(const PGresult* r) noexcept {
    if (const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr) {
      linkLost_ = linkLost_ || isLinkLost(state);
    }
  }
  std::string failureText(const PGresult* r) const {
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    return primary ? std::string(primary) : connectionError();
  }
  std::string connectionError() const {
    return shownError_ ? *shownError_ : trimmed(PQerrorMessage(conn_));
  }
  Result check(PGresult* raw, ExecStatusType wanted) {
    Result r(raw);
    if (raw == nullptr || PQresultStatus(raw) != wanted) fail(raw);
    return r;
  }
  Result command(const std::string& sql) {
    return check(PQexec(ready(), sql.c_str()), PGRES_COMMAND_OK);
  }

  // The named statement for `sql` with parameters of these types, prepared when first needed.
  // `sqlOf(name)` gives the text to prepare under that name.
  template <class SqlOf>
  const std::string& prepared(const std::string& key, const BoundValues& values, SqlOf&& sqlOf);
  const std::string& prepared(const std::string& sql, const BoundValues& values) {
    return prepared("S" + sql, values, [&](const std::string&) { return sql; });
  }
  Result run(const std::string& sql, const BoundValues& values, ExecStatusType wanted) {
    return execPrepared(prepared(sql, values), values, wanted, wanted);
  }
  // Runs a prepared statement. A failure forgets it, so that the next use prepares it against the
  // tables as they are then.
  Result execPrepared(const std::string& name, const BoundValues& values, ExecStatusType wanted,
                      ExecStatusType alsoWanted) {
    PGresult* raw = PQexecPrepared(ready(), name.c_str(), values.count(), values.values.data(),
                                   values.lengths.data(), values.formats.data(), 0);
    const ExecStatusType status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
    if (status != wanted && status != alsoWanted) {
      Result failed(raw);
      forget(name);
      fail(raw);
    }
    return Result(raw);
  }
  void forget(const std::string& name) {
    for (auto it = statements_.begin(); it != statements_.end(); ++it) {
      if (it->second.name != name) continue;
      if (healthy() && transactionStatus() == PQTRANS_IDLE) {
        PQclear(PQexec(ready(), ("DEALLOCATE " + name).c_str()));
      }
      statements_.erase(it);
      return;
    }
  }
  void forgetAll() {
    if (statements_.empty()) return;
    PQclear(PQexec(ready(), "DEALLOCATE ALL"));
    statements_.clear();
  }

  // Declares a cursor for `query` and gives its name. The DECLARE is a prepared statement of its
  // own, its cursor named after it; when that cursor is already open (a second recordset of the
  // same query on this connection) it runs unprepared under a fresh name.
  std::string declareCursor(const std::string& query, const BoundValues& values);

  void cursorOpened(const std::string& name) {
    ++openCursors_;
    openCursorNames_.push_back(name);
  }
  void cursorClosed(const std::string& name) noexcept {
    std::erase(openCursorNames_, name);
    if (--openCursors_ > 0 || !ownsTransaction_) return;
    ownsTransaction_ = false;
    const bool failed = transactionStatus() == PQTRANS_INERROR;
    PQclear(PQexec(ready(), failed ? "ROLLBACK" : "COMMIT"));
  }

 private:
  struct Prepared {
    std::string name;
  };
  PGconn* conn_ = nullptr;
  std::unordered_map<std::string, Prepared> statements_;
  std::vector<std::string> openCursorNames_;
  std::uint64_t statementSerial_ = 0;
  std::uint64_t cursorSerial_ = 0;
  int openCursors_ = 0;
  bool ownsTransaction_ = false;
  FetchAhead* ahead_ = nullptr;  // the cursor's whose FETCH is in flight; it settles before closing
  PostgresCursor* streaming_ = nullptr;    // the cursor whose rows are on the connection
  std::optional<std::string> shownError_;  // see showError
  // A failure said the server ended the session, though libpq may not have seen the socket close.
  bool linkLost_ = false;
};

template <class SqlOf>
const std::string& PostgresSession::prepared(const std::string& statementKey,
                                             const BoundValues& values, SqlOf&& sqlOf) {
  const std::string key = values.signature() + '\n' + statementKey;
  if (const auto it = statements_.find(key); it != statements_.end()) return it->second.name;
  if (statements_.size() >= kStatementCacheSize) {
    const auto victim = statements_.begin();
    PQclear(PQexec(ready(), ("DEALLOCATE " + victim->second.name).c_str()));
    statements_.erase(victim);
  }
  std::string name = "aspservice_s" + std::to_string(++statementSerial_);
  check(PQprepare(ready(), name.c_str(), sqlOf(name).c_str(), values.count(), values.types.data()),
        PGRES_COMMAND_OK);
  return statements_.emplace(key, Prepared{std::move(name)}).first->second.name;
}

std::string PostgresSession::declareCursor(const std::string& query, const BoundValues& values) {
  const auto declaration = [&](const std::string& cursor) {
    return "DECLARE " + cursor + " NO SCROLL CURSOR FOR " + query;
  };
  const std::string statement = prepared(
      "D" + query, values, [&](const std::string& name) { return declaration(name + "_c"); });
  std::string cursor = statement + "_c";
  if (std::find(openCursorNames_.begin(), openCursorNames_.end(), cursor) ==
      openCursorNames_.end()) {
    execPrepared(statement, values, PGRES_COMMAND_OK, PGRES_COMMAND_OK);
    return cursor;
  }
  cursor = "aspservice_c" + std::to_string(++cursorSerial_);
  check(PQexecParams(ready(), declaration(cursor).c_str(), values.count(), values.types.data(),
                     values.values.data(), values.lengths.data(), values.formats.data(), 0),
        PGRES_COMMAND_OK);
  return cursor;
}

void PostgresSession::sendAhead(FetchAhead& into, const std::string& command) {
  PGconn* conn = ready();
  if (!healthy() || PQsendQuery(conn, command.c_str()) == 0) return;
  into.state = FetchAhead::State::InFlight;
  into.failed = false;
  into.restored = false;
  ahead_ = &into;
}

void PostgresSession::settle() noexcept {
  if (streaming_ != nullptr) holdStream();
  if (ahead_ == nullptr) return;
  FetchAhead& ahead = *std::exchange(ahead_, nullptr);
  ahead.state = FetchAhead::State::Collected;
  // The SAVEPOINT's, the FETCH's and the RELEASE's results, or those up to the first failure; a
  // broken connection ends them early.
  while (PGresult* raw = PQgetResult(conn_)) {
    Result result(raw);
    if (ahead.failed) continue;
    const ExecStatusType status = PQresultStatus(raw);
    if (status == PGRES_TUPLES_OK) {
      ahead.rows = std::move(result);
    } else if (status != PGRES_COMMAND_OK) {
      ahead.failed = true;
      ahead.error = failureText(raw);
      noteFailure(raw);
    }
  }
  if (!ahead.failed && ahead.rows.get() == nullptr) {
    ahead.failed = true;
    ahead.error = failureText(nullptr);
  }
  if (!ahead.failed) return;
  ahead.rows = Result();
  ahead.connectionError = trimmed(PQerrorMessage(conn_));
  if (healthy() && PQtransactionStatus(conn_) == PQTRANS_INERROR) {
    const std::string undo = std::string("ROLLBACK TO SAVEPOINT ") + kAheadSavepoint +
                             "; RELEASE SAVEPOINT " + kAheadSavepoint;
    PQclear(PQexec(conn_, undo.c_str()));
    ahead.restored = PQtransactionStatus(conn_) == PQTRANS_INTRANS;
  }
}

class PostgresCursor final : public ColumnsCursor {
 public:
  struct Streamed {};
  // Reads the rows of the statement just sent on the session's connection in single-row mode.
  PostgresCursor(PostgresSession& session, Streamed)
      : session_(session), streamed_(true), onConnection_(true) {
    session_.streamStarted(*this);
    try {
      pull();
    } catch (...) {
      close();
      throw;
    }
    describe();
  }
  // Reads a server-side cursor named `cursorName`, or (with an empty name) the rows of `whole`.
  PostgresCursor(PostgresSession& session, std::string cursorName, Result whole)
      : session_(session),
        cursorName_(std::move(cursorName)),
        fetchCommand_("FETCH FORWARD " + std::to_string(kBatchRows) + " FROM " + cursorName_),
        aheadCommand_(std::string("SAVEPOINT ") + kAheadSavepoint + "; " + fetchCommand_ +
                      "; RELEASE SAVEPOINT " + kAheadSavepoint) {
    if (cursorName_.empty()) {
      batch_ = std::move(whole);
      exhausted_ = true;
      rows_ = batch_.get() ? PQntuples(batch_.get()) : 0;
    } else {
      session_.cursorOpened(cursorName_);
      try {
        fetch();
        fetchAhead();
      } catch (...) {
        close();
        throw;
      }
    }
    describe();
  }
  ~PostgresCursor() override { close(); }

  bool onRow() const noexcept override { return !closed_ && index_ < rows_; }

  bool next() override {
    if (streamed_) {
      pull();
      return onRow();
    }
    if (++index_ < rows_) return true;
    if (ahead_.state != FetchAhead::State::None) {
      takeAhead();
    } else if (exhausted_) {
      return false;
    } else {
      fetch();
    }
    fetchAhead();
    return onRow();
  }

  void skip(std::uint64_t count) override {
    if (streamed_) {
      for (; count > 0 && onRow(); --count) pull();
      return;
    }
    // The rows in hand, then those fetched ahead, are passed over first.
    for (;;) {
      const std::uint64_t inBatch = static_cast<std::uint64_t>(rows_ - index_);
      if (count < inBatch) {
        index_ += static_cast<int>(count);
        fetchAhead();
        return;
      }
      // Rows still to pass after the end of this batch, before the one to stand on.
      count -= inBatch;
      index_ = rows_;
      if (ahead_.state == FetchAhead::State::None) break;
      takeAhead();
    }
    const std::uint64_t beyond = count;
    if (exhausted_) return;
    if (beyond > 0) {
      Result moved = session_.check(
          PQexec(session_.ready(),
                 ("MOVE FORWARD " + std::to_string(beyond) + " IN " + cursorName_).c_str()),
          PGRES_COMMAND_OK);
      std::uint64_t passed = 0;
      const std::string_view tuples = PQcmdTuples(moved.get());
      std::from_chars(tuples.data(), tuples.data() + tuples.size(), passed);
      if (passed < beyond) {
        exhausted_ = true;
        return;
      }
    }
    fetch();
    fetchAhead();
  }

  void readValue(std::size_t column, Variant& out) override {
    PGresult* r = batch_.get();
    const int c = static_cast<int>(column);
    if (PQgetisnull(r, index_, c)) {
      out = Variant::null();
      return;
    }
    const std::string_view text(PQgetvalue(r, index_, c),
                                static_cast<std::size_t>(PQgetlength(r, index_, c)));
    if (oids_[column] == kByteaOid) {
      decodeBytea(text);
      out = Variant::array(Array::bytes(bytes_));
      return;
    }
    assignText(out, text, codes_[column]);
  }

  std::int32_t actualSize(std::size_t column) override {
    PGresult* r = batch_.get();
    const int c = static_cast<int>(column);
    if (PQgetisnull(r, index_, c)) return 0;
    const int length = PQgetlength(r, index_, c);
    if (oids_[column] == kByteaOid && length >= 2) return (length - 2) / 2;
    return length;
  }

  void close() noexcept override {
    if (closed_) return;
    closed_ = true;
    batch_ = Result();
    if (streamed_) {
      stopStream();
      held_.clear();
      return;
    }
    if (cursorName_.empty()) return;
    // The FETCH sent ahead, if in flight, is collected first: it is this cursor's last.
    const PGTransactionStatusType status = session_.transactionStatus();
    ahead_ = FetchAhead();
    if (session_.healthy() && status == PQTRANS_INTRANS) {
      PQclear(PQexec(session_.ready(), ("CLOSE " + cursorName_).c_str()));
    }
    session_.cursorClosed(cursorName_);
  }

  // The rest of the stream read off the connection into held_, for a command to be sent.
  void holdRest() noexcept {
    if (!onConnection_) return;
    while (PGresult* r = PQgetResult(session_.connection())) held_.emplace_back(r);
    onConnection_ = false;
    session_.streamEnded(*this);
  }

 private:
  void fetch() {
    batch_ = Result();  // the previous batch goes before the next arrives
    index_ = 0;
    rows_ = 0;
    hold(session_.check(PQexec(session_.ready(), fetchCommand_.c_str()), PGRES_TUPLES_OK));
  }

  // Stands on the first row of `batch`, a FETCH's rows: fewer than a batch mean the end.
  void hold(Result batch) {
    batch_ = std::move(batch);
    index_ = 0;
    rows_ = PQntuples(batch_.get());
    exhausted_ = rows_ < kBatchRows;
  }

  // Asks for the batch after the one in hand, unless the cursor has come to its end or has it.
  void fetchAhead() {
    if (!exhausted_ && ahead_.state == FetchAhead::State::None) {
      session_.sendAhead(ahead_, aheadCommand_);
    }
  }

  // Moves onto the batch fetched ahead, or raises its failure as the FETCH would have.
  void takeAhead() {
    if (ahead_.state == FetchAhead::State::InFlight) session_.settle();
    batch_ = Result();
    index_ = 0;
    rows_ = 0;
    FetchAhead ahead = std::exchange(ahead_, FetchAhead());
    if (!ahead.failed) {
      if (session_.transactionStatus() != PQTRANS_INTRANS) {
        // The transaction failed or ended since (another statement of the page's): the FETCH
        // run now meets that, as without fetching ahead.
        fetch();
        return;
      }
      hold(std::move(ahead.rows));
      return;
    }
    if (ahead.restored) {
      // The FETCH runs where its rows are needed, as without fetching ahead: the cursor, failed,
      // fails the transaction again, with the first run's error. A cursor that ended meanwhile
      // (the page ended its transaction) gives its own.
      Result again(PQexec(session_.ready(), fetchCommand_.c_str()));
      const char* state = again.get() ? PQresultErrorField(again.get(), PG_DIAG_SQLSTATE) : nullptr;
      if (state == nullptr || state != kPortalFailed) {
        if (again.get() == nullptr || PQresultStatus(again.get()) != PGRES_TUPLES_OK) {
          session_.fail(again.get());
        }
        hold(std::move(again));
        return;
      }
      session_.showError(std::move(ahead.connectionError));
    }
    throw databaseError(std::move(ahead.error));
  }

  // Stands on the next row of the stream (the first, from the constructor), or at its end; raises
  // a failure of the statement as it comes.
  void pull() {
    batch_ = Result();
    index_ = 0;
    rows_ = 0;
    Result next;
    if (!held_.empty()) {
      next = std::move(held_.front());
      held_.pop_front();
    } else if (onConnection_) {
      next = Result(PQgetResult(session_.connection()));
    } else if (exhausted_) {
      return;
    }
    const ExecStatusType status = next.get() ? PQresultStatus(next.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_SINGLE_TUPLE) {
      batch_ = std::move(next);
      rows_ = 1;
      return;
    }
    // The statement's last result: its end (with the columns' descriptions, also of no row), or
    // its failure. libpq's end of results follows.
    exhausted_ = true;
    endStream();
    if (status == PGRES_TUPLES_OK) {
      batch_ = std::move(next);
      return;
    }
    session_.fail(next.get());
  }

  void endStream() noexcept {
    if (!onConnection_) return;
    while (PGresult* r = PQgetResult(session_.connection())) PQclear(r);
    onConnection_ = false;
    session_.streamEnded(*this);
  }

  // A stream closed before its end: a short rest is read and dropped, a long one cancelled, so
  // that the server stops making rows nobody reads.
  void stopStream() noexcept {
    if (!onConnection_) return;
    PGconn* conn = session_.connection();
    for (int i = 0; i < kBatchRows; ++i) {
      Result r(PQgetResult(conn));
      if (r.get() == nullptr) {
        onConnection_ = false;
        session_.streamEnded(*this);
        return;
      }
    }
    if (PGcancel* cancel = PQgetCancel(conn)) {
      char error[256];
      PQcancel(cancel, error, sizeof error);
      PQfreeCancel(cancel);
    }
    endStream();
  }

  void describe() {
    PGresult* r = batch_.get();
    const int n = r ? PQnfields(r) : 0;
    for (int i = 0; i < n; ++i) {
      names_.emplace_back(PQfname(r, i));
      oids_.push_back(PQftype(r, i));
      codes_.push_back(typeCodeOfOid(PQftype(r, i)));
    }
  }

  // The server's hex form "\x0a1b..." into bytes_.
  void decodeBytea(std::string_view text) {
    bytes_.clear();
    if (text.size() < 2 || text[0] != '\\' || text[1] != 'x') {
      bytes_.assign(text.begin(), text.end());
      return;
    }
    for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
      bytes_.push_back(static_cast<std::uint8_t>(hexValue(text[i]) << 4 | hexValue(text[i + 1])));
    }
  }

  PostgresSession& session_;
  // A streamed cursor's state: whether its rows are still on the connection, and those read off
  // it for another command (with the statement's last result).
  bool streamed_ = false;
  bool onConnection_ = false;
  std::deque<Result> held_;
  std::string cursorName_;
  const std::string fetchCommand_;  // built once: a batch costs no allocation of ours
  const std::string aheadCommand_;
  Result batch_;
  FetchAhead ahead_;
  int rows_ = 0;
  int index_ = 0;
  bool exhausted_ = false;
  bool closed_ = false;
  std::vector<Oid> oids_;
  std::vector<std::uint8_t> bytes_;
};

void PostgresSession::holdStream() noexcept {
  if (streaming_ != nullptr) streaming_->holdRest();
}

CursorResult PostgresSession::execute(std::string_view sql, const Parameters& params,
                                      CursorKind kind) {
  const std::string_view statement = trimStatement(sql);
  const NumberedSql numbered = numberParameters(statement);
  const BoundValues values = bindValues(numbered.names, params);
  CursorResult result;
  const std::string word = leadingKeyword(statement);
  if (!isPlainQuery(word, statement)) {
    Result whole =
        execPrepared(prepared(numbered.text, values), values, PGRES_COMMAND_OK, PGRES_TUPLES_OK);
    if (changesSchema(word)) forgetAll();
    if (kind == CursorKind::Static) result.recordCount = PQntuples(whole.get());
    result.cursor = std::make_unique<PostgresCursor>(*this, std::string(), std::move(whole));
    return result;
  }

  const PGTransactionStatusType status = transactionStatus();
  if (kind == CursorKind::Forward && status == PQTRANS_IDLE) {
    // The statement alone, its rows streamed (see the top of the file).
    const std::string& name = prepared(numbered.text, values);
    if (PQsendQueryPrepared(ready(), name.c_str(), values.count(), values.values.data(),
                            values.lengths.data(), values.formats.data(), 0) == 0) {
      fail(nullptr);
    }
    PQsetSingleRowMode(conn_);
    try {
      result.cursor = std::make_unique<PostgresCursor>(*this, PostgresCursor::Streamed{});
    } catch (...) {
      forget(name);  // prepared again at the next use, against the tables as they are then
      throw;
    }
    return result;
  }
  switch (status) {
    case PQTRANS_IDLE:
      // A static cursor counts and reads in one snapshot.
      command(kind == CursorKind::Static ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
                                         : "BEGIN");
      ownsTransaction_ = true;
      break;
    case PQTRANS_INTRANS:
      break;  // another recordset's transaction, or the page's own
    default:
      fail(nullptr);
  }
  try {
    if (kind == CursorKind::Static) {
      Result counted = run(countingQuery(numbered.text), values, PGRES_TUPLES_OK);
      result.recordCount = std::stoll(PQgetvalue(counted.get(), 0, 0));
    }
    const std::string cursorName = declareCursor(numbered.text, values);
    result.cursor = std::make_unique<PostgresCursor>(*this, cursorName, Result());
  } catch (...) {
    if (openCursors_ == 0 && ownsTransaction_) {
      ownsTransaction_ = false;
      PQclear(PQexec(ready(), "ROLLBACK"));
    }
    throw;
  }
  return result;
}

}  // namespace

std::string postgresConnectReason(std::string_view message) {
  std::string out;
  while (!message.empty()) {
    const std::size_t end = message.find('\n');
    std::string_view line = message.substr(0, end);
    message = end == std::string_view::npos ? std::string_view() : message.substr(end + 1);
    // A hint ("\tIs the server running on that host ...?") is libpq's, not the database's.
    if (line.empty() || line.front() == '\t') continue;
    constexpr std::string_view kServer = "connection to server ";
    constexpr std::string_view kFailed = " failed: ";
    if (line.starts_with(kServer)) {
      const std::size_t failed = line.find(kFailed);
      line = failed == std::string_view::npos ? std::string_view("cannot connect")
                                              : line.substr(failed + kFailed.size());
    }
    constexpr std::string_view kHostName = "could not translate host name ";
    const std::string_view kToAddress = " to address: ";
    std::string text(line);
    if (line.starts_with(kHostName)) {
      const std::size_t to = line.find(kToAddress);
      text = "could not translate the host name to an address";
      if (to != std::string_view::npos)
        text += ": " + std::string(line.substr(to + kToAddress.size()));
    }
    if (!out.empty()) out += ' ';
    out += text;
  }
  return out.empty() ? "cannot connect" : out;
}

Target resolvePostgres(std::string_view url, const std::filesystem::path&) {
  return {std::string(url), false};
}

std::unique_ptr<Session> openPostgresSession(const Target& target) {
  return std::make_unique<PostgresSession>(target.location);
}

}  // namespace asp::ado
