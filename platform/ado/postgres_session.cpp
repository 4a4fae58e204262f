// PostgreSQL sessions: one libpq connection, named prepared statements keyed by SQL text, and
// cursors that read a query through a server-side cursor in batches, inside a transaction.
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ado/detail/backends.h"
#include "platform/ado/detail/session.h"
#include "platform/ado/detail/type_codes.h"
#include "platform/ado/sql_names.h"
#include "src/automation/operations.h"
#include "src/automation/variant.h"

namespace asp::ado {

namespace {

constexpr int kBatchRows = 1000;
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

class PostgresSession final : public Session {
 public:
  explicit PostgresSession(const std::string& conninfo) {
    conn_ = PQconnectdb(conninfo.c_str());
    if (conn_ == nullptr) throw databaseError("out of memory opening a PostgreSQL connection");
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string message = trimmed(PQerrorMessage(conn_));
      PQfinish(conn_);
      conn_ = nullptr;
      throw databaseError(std::move(message));
    }
    PQsetClientEncoding(conn_, "UTF8");
    // Notices ("table does not exist, skipping") are not failures and go nowhere.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    // Fixed text forms for the values this session reads back.
    command("SET DateStyle = 'ISO, YMD'");
    command("SET lc_monetary = 'C'");
  }
  ~PostgresSession() override { PQfinish(conn_); }

  CursorResult execute(std::string_view sql, const Parameters& params, CursorKind kind) override;
  // The unnamed statement, whose parameters' types the server infers: nothing of the cache changes.
  void checkStatement(std::string_view sql) override {
    const NumberedSql numbered = numberParameters(trimStatement(sql));
    check(PQprepare(conn_, "", numbered.text.c_str(), 0, nullptr), PGRES_COMMAND_OK);
  }
  bool healthy() const noexcept override {
    return !linkLost_ && conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK;
  }
  bool idle() const noexcept override {
    return openCursors_ == 0 && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

  [[noreturn]] void fail(const PGresult* r) {
    if (const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr) {
      linkLost_ = linkLost_ || isLinkLost(state);
    }
    const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    throw databaseError(primary ? std::string(primary) : trimmed(PQerrorMessage(conn_)));
  }
  Result check(PGresult* raw, ExecStatusType wanted) {
    Result r(raw);
    if (raw == nullptr || PQresultStatus(raw) != wanted) fail(raw);
    return r;
  }
  Result command(const std::string& sql) {
    return check(PQexec(conn_, sql.c_str()), PGRES_COMMAND_OK);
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
    PGresult* raw = PQexecPrepared(conn_, name.c_str(), values.count(), values.values.data(),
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
      if (healthy() && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
        PQclear(PQexec(conn_, ("DEALLOCATE " + name).c_str()));
      }
      statements_.erase(it);
      return;
    }
  }
  void forgetAll() {
    if (statements_.empty()) return;
    PQclear(PQexec(conn_, "DEALLOCATE ALL"));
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
    const bool failed = PQtransactionStatus(conn_) == PQTRANS_INERROR;
    PQclear(PQexec(conn_, failed ? "ROLLBACK" : "COMMIT"));
  }

  PGconn* conn() const noexcept { return conn_; }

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
    PQclear(PQexec(conn_, ("DEALLOCATE " + victim->second.name).c_str()));
    statements_.erase(victim);
  }
  std::string name = "aspservice_s" + std::to_string(++statementSerial_);
  check(PQprepare(conn_, name.c_str(), sqlOf(name).c_str(), values.count(), values.types.data()),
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
  check(PQexecParams(conn_, declaration(cursor).c_str(), values.count(), values.types.data(),
                     values.values.data(), values.lengths.data(), values.formats.data(), 0),
        PGRES_COMMAND_OK);
  return cursor;
}

class PostgresCursor final : public ColumnsCursor {
 public:
  // Reads a server-side cursor named `cursorName`, or (with an empty name) the rows of `whole`.
  PostgresCursor(PostgresSession& session, std::string cursorName, Result whole)
      : session_(session),
        cursorName_(std::move(cursorName)),
        fetchCommand_("FETCH FORWARD " + std::to_string(kBatchRows) + " FROM " + cursorName_) {
    if (cursorName_.empty()) {
      batch_ = std::move(whole);
      exhausted_ = true;
      rows_ = batch_.get() ? PQntuples(batch_.get()) : 0;
    } else {
      session_.cursorOpened(cursorName_);
      try {
        fetch();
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
    if (++index_ < rows_) return true;
    if (!exhausted_) fetch();
    return onRow();
  }

  void skip(std::uint64_t count) override {
    const std::uint64_t inBatch = static_cast<std::uint64_t>(rows_ - index_);
    if (count < inBatch) {
      index_ += static_cast<int>(count);
      return;
    }
    // Rows still to pass after the end of this batch, before the one to stand on.
    const std::uint64_t beyond = count - inBatch;
    index_ = rows_;
    if (exhausted_) return;
    if (beyond > 0) {
      Result moved = session_.check(
          PQexec(session_.conn(),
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
    if (cursorName_.empty()) return;
    if (session_.healthy() && PQtransactionStatus(session_.conn()) == PQTRANS_INTRANS) {
      PQclear(PQexec(session_.conn(), ("CLOSE " + cursorName_).c_str()));
    }
    session_.cursorClosed(cursorName_);
  }

 private:
  void fetch() {
    batch_ = Result();  // the previous batch goes before the next arrives
    index_ = 0;
    rows_ = 0;
    batch_ = session_.check(PQexec(session_.conn(), fetchCommand_.c_str()), PGRES_TUPLES_OK);
    rows_ = PQntuples(batch_.get());
    exhausted_ = rows_ < kBatchRows;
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
    const auto nibble = [](char h) -> std::uint8_t {
      if (h >= '0' && h <= '9') return static_cast<std::uint8_t>(h - '0');
      if (h >= 'a' && h <= 'f') return static_cast<std::uint8_t>(h - 'a' + 10);
      return static_cast<std::uint8_t>(h - 'A' + 10);
    };
    for (std::size_t i = 2; i + 1 < text.size(); i += 2) {
      bytes_.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
    }
  }

  PostgresSession& session_;
  std::string cursorName_;
  const std::string fetchCommand_;  // built once: a batch costs no allocation of ours
  Result batch_;
  int rows_ = 0;
  int index_ = 0;
  bool exhausted_ = false;
  bool closed_ = false;
  std::vector<Oid> oids_;
  std::vector<std::uint8_t> bytes_;
};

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

  switch (PQtransactionStatus(conn_)) {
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
      PQclear(PQexec(conn_, "ROLLBACK"));
    }
    throw;
  }
  return result;
}

}  // namespace

Target resolvePostgres(std::string_view url, const std::filesystem::path&) {
  return {std::string(url), false};
}

std::unique_ptr<Session> openPostgresSession(const Target& target) {
  return std::make_unique<PostgresSession>(target.location);
}

}  // namespace asp::ado
