// ODBC sessions: one connection through unixODBC's driver manager to whatever driver the connection
// string names, statements prepared with `?` markers, and cursors that fetch rows in batches into
// bound buffers; a result with a column of no bounded width (a long text, a blob) comes row by
// row instead, its short columns bound and its long ones read with SQLGetData.
//
// A value is fetched as the driver's text of it (numbers and dates as the driver writes them, so
// that exact numerics and 64-bit integers never pass through a double, converted as the PostgreSQL
// backend converts its texts), except blobs as bytes and floating-point numbers as doubles. Texts
// go both ways in UTF-8 through the narrow API: the driver is to use UTF-8 as its client character
// set (MariaDB's Charset=utf8mb4, FreeTDS's ClientCharset=UTF-8; SQLite's is UTF-8 always). The
// wide API would leave a driver without wide functions of its own to the driver manager, which
// converts through the process's locale.
//
// A static cursor counts and reads inside one transaction at REPEATABLE READ (SERIALIZABLE where
// the driver offers no REPEATABLE READ), asked to be read only; with a driver that offers neither,
// or while another cursor of the session is open, the two statements run one after the other, and
// the count may then miss rows written in between.
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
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

// A batch is at most this many rows, and at most kBatchBytes of bound buffers.
constexpr SQLULEN kBatchRows = 1000;
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;
// Columns declared wider than this (or of no declared width) are read with SQLGetData.
constexpr SQLULEN kLongColumnChars = 4000;
// What a number, date or GUID takes as text at most, its terminator included.
constexpr std::size_t kShortTextBytes = 64;
// The most bytes of returned rows a static cursor keeps for a statement that changes data.
constexpr std::size_t kReturnedRowsBytes = std::size_t{8} << 20;
constexpr std::size_t kGetDataPiece = 16384;

bool succeeded(SQLRETURN rc) noexcept { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Whether the connection string has the key `key`, in any case.
bool hasKey(std::string_view connection, std::string_view key) {
  std::size_t pos = 0;
  while (pos <= connection.size()) {
    std::size_t end = connection.find(';', pos);
    if (end == std::string_view::npos) end = connection.size();
    std::string_view pair = connection.substr(pos, end - pos);
    pair = pair.substr(0, pair.find('='));
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
    if (equalsIgnoringAsciiCase(pair, key)) return true;
    // A value in braces may hold a ';'.
    const std::size_t brace = connection.find('{', pos);
    if (brace < end) {
      const std::size_t close = connection.find('}', brace);
      if (close == std::string_view::npos) return false;
      end = std::min(connection.find(';', close), connection.size());
    }
    pos = end + 1;
  }
  return false;
}

// The value of the Driver key, lower-cased; empty when there is none (a DSN).
std::string driverOf(std::string_view connection) {
  std::string lowered;
  for (const char c : connection) lowered += lowerAscii(c);
  const std::size_t key = lowered.find("driver");
  if (key == std::string::npos) return {};
  const std::size_t eq = lowered.find('=', key);
  if (eq == std::string::npos) return {};
  std::size_t end = lowered.find(lowered[eq + 1] == '{' ? '}' : ';', eq + 1);
  if (end == std::string::npos) end = lowered.size();
  return lowered.substr(eq + 1, end - eq - 1);
}

struct StreamingOption {
  std::string_view driverPart;  // a part of the driver's name or library path
  std::string_view key;
  std::string_view keys;  // added when the string has no `key`
};

// The keys that make a known driver stream a result instead of reading it whole before its first
// row, with the same values and types. SQLite's driver streams with StepAPI=1 too, but then
// describes a column without a declared type (an expression) as text before it has a value, so
// that key is left to the URL.
constexpr StreamingOption kStreamingOptions[] = {
    {"psqlodbc", "UseDeclareFetch", "UseDeclareFetch=1;Fetch=1000"},
    {"postgresql", "UseDeclareFetch", "UseDeclareFetch=1;Fetch=1000"},
};

// Text the driver gives back, up to its terminator or the buffer's end.
std::string textOf(const SQLCHAR* text, std::size_t room) {
  const char* begin = reinterpret_cast<const char*>(text);
  return std::string(begin, strnlen(begin, room));
}

SQLCHAR* sqlText(const std::string& text) {
  return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

// The process's one ODBC environment, made when first needed and kept for good: sessions may come
// back to their pools while the process ends.
SQLHENV environment() {
  static SQLHENV env = [] {
    SQLHENV made = SQL_NULL_HENV;
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &made)))
      throw databaseError("the ODBC driver manager cannot make an environment");
    SQLSetEnvAttr(made, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return made;
  }();
  return env;
}

struct Diagnostics {
  std::string message;
  bool connectionLost = false;
};

// The driver's diagnostic records for a handle: each message with its SQLSTATE and native error.
Diagnostics diagnosticsOf(SQLSMALLINT type, SQLHANDLE handle) {
  Diagnostics d;
  for (SQLSMALLINT record = 1; record <= 8; ++record) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR text[2048];
    SQLSMALLINT length = 0;
    const SQLRETURN rc = SQLGetDiagRec(type, handle, record, state, &native, text,
                                       static_cast<SQLSMALLINT>(sizeof text), &length);
    if (!succeeded(rc)) break;
    const std::string sqlState = textOf(state, 5);
    if (!d.message.empty()) d.message += "; ";
    d.message += textOf(text, sizeof text);
    d.message += " (SQLSTATE " + sqlState + ", native error " + std::to_string(native) + ")";
    // Class 08 is a connection failure; HYT01 a connection timeout.
    if (sqlState.starts_with("08") || sqlState == "HYT01") d.connectionLost = true;
  }
  if (d.message.empty()) d.message = "the ODBC driver reported a failure without a diagnostic";
  return d;
}

// The SQL type of a column to the table's code; money types by the name the driver gives them. A
// Unicode driver describes every text column with a wide type, whatever its declared type: the
// code of a wide column comes from the driver's name for its type where the table has that name
// (a Unicode driver's varchar 200, SQL Server's nvarchar 202).
std::int32_t typeCodeOfSqlType(SQLSMALLINT type, std::string_view typeName) {
  if (equalsIgnoringAsciiCase(typeName, "money") || equalsIgnoringAsciiCase(typeName, "smallmoney"))
    return code::kCurrency;
  if (type == SQL_WCHAR || type == SQL_WVARCHAR || type == SQL_WLONGVARCHAR) {
    if (const std::optional<std::int32_t> named = typeCodeOfName(typeName)) return *named;
  }
  switch (type) {
    case SQL_SMALLINT:
      return code::kSmallInt;
    case SQL_INTEGER:
      return code::kInteger;
    case SQL_REAL:
      return code::kSingle;
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return code::kDouble;
    case SQL_BIT:
      return code::kBoolean;
    case SQL_TINYINT:
      return code::kTinyInt;
    case SQL_BIGINT:
      return code::kBigInt;
    case SQL_GUID:
      return code::kGuid;
    case SQL_BINARY:
    case SQL_VARBINARY:
      return code::kBinary;
    case SQL_LONGVARBINARY:
      return code::kLongVarBinary;
    case SQL_CHAR:
      return code::kChar;
    case SQL_WCHAR:
      return code::kWChar;
    case SQL_NUMERIC:
    case SQL_DECIMAL:
      return code::kNumeric;
    case SQL_TYPE_DATE:
    case SQL_DATE:
      return code::kDate;
    case SQL_TYPE_TIME:
    case SQL_TIME:
      return code::kTime;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
      return code::kTimestamp;
    case SQL_VARCHAR:
      return code::kVarChar;
    case SQL_LONGVARCHAR:
      return code::kLongVarChar;
    case SQL_WVARCHAR:
      return code::kVarWChar;
    case SQL_WLONGVARCHAR:
      return code::kLongVarWChar;
    default:
      return code::kLongVarChar;  // intervals, XML and driver-specific types read as text
  }
}

// How a column's values are fetched: as text, as bytes, or floating-point numbers as a double
// (drivers write a double's text with 15 significant digits, which is not always the value).
enum class Fetched { Text, Binary, Double };

Fetched fetchedAs(std::int32_t c) noexcept {
  if (c == code::kBinary || c == code::kLongVarBinary) return Fetched::Binary;
  if (c == code::kSingle || c == code::kDouble) return Fetched::Double;
  return Fetched::Text;
}

std::size_t terminatorOf(Fetched as) noexcept { return as == Fetched::Text ? 1 : 0; }

class OdbcSession;

// A statement handle owned once. Statements are prepared afresh for every execution: drivers keep
// a prepared statement's column descriptions from when it was prepared, and would describe a
// table that has changed since as it was.
class Statement {
 public:
  Statement() = default;
  explicit Statement(SQLHSTMT stmt) : stmt_(stmt) {}
  Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept {
    if (this != &o) {
      release();
      stmt_ = std::exchange(o.stmt_, nullptr);
    }
    return *this;
  }
  ~Statement() { release(); }

  SQLHSTMT get() const noexcept { return stmt_; }
  void release() noexcept {
    if (stmt_ == SQL_NULL_HSTMT) return;
    SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    stmt_ = SQL_NULL_HSTMT;
  }

 private:
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
};

// One parameter's value as it is bound: kept here until the statement has run.
struct BoundValue {
  std::int64_t integer = 0;
  double real = 0;
  unsigned char bit = 0;
  std::string text;
  std::vector<std::uint8_t> bytes;
  SQLLEN indicator = 0;
};

class OdbcSession final : public Session {
 public:
  explicit OdbcSession(const std::string& connectionString);
  ~OdbcSession() override {
    if (dbc_ != SQL_NULL_HDBC) {
      if (ownsTransaction_) SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
      SQLDisconnect(dbc_);
      SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    }
  }

  CursorResult execute(std::string_view sql, const Parameters& params, CursorKind kind) override;
  // Prepared with no values bound. A driver that prepares on the client only finds a fault when
  // the statement runs: then nothing is found here.
  void checkStatement(std::string_view sql) override {
    const PositionedSql positioned = positionParameters(trimStatement(sql), backslashEscapes_);
    if (positioned.severalStatements)
      throw databaseError("only one SQL statement can be executed at a time");
    if (positioned.text.empty()) throw databaseError("the SQL text holds no statement");
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    check(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt), SQL_HANDLE_DBC, dbc_);
    const Statement statement(stmt);
    if (!succeeded(SQLPrepare(stmt, sqlText(positioned.text),
                              static_cast<SQLINTEGER>(positioned.text.size())))) {
      fail(SQL_HANDLE_STMT, stmt);
    }
  }
  bool healthy() const noexcept override { return !broken_; }
  std::string memoryNote() const override { return memoryNote_; }
  // Whether SQLGetData reads a column before a bound one (else only columns after the last bound).
  bool getsAnyColumn() const noexcept { return (getData_ & SQL_GD_ANY_COLUMN) != 0; }
  // Whether SQLGetData reads a bound column again, whole, in any order: a bound value longer than
  // its column's declared size is then read again instead of failing.
  bool getsBoundColumnsAgain() const noexcept {
    constexpr SQLUINTEGER kAll = SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER | SQL_GD_BOUND;
    return (getData_ & kAll) == kAll;
  }
  // Whether a column's values fit the size the driver declares for it. SQLite keeps any value in
  // any column, whatever its declared type.
  bool columnSizesHold() const noexcept { return columnSizesHold_; }
  // A transaction the page began in SQL is seen by its statements' keywords alone: ODBC tells
  // nothing of it. A session left inside one is not handed on (the pool closes it, and the server
  // rolls it back).
  bool idle() const noexcept override {
    return openCursors_ == 0 && !ownsTransaction_ && !pageTransaction_;
  }

  // Raises the diagnostics of a failed call on `handle`; a lost connection marks the session
  // broken, so that its pool drops it.
  [[noreturn]] void fail(SQLSMALLINT type, SQLHANDLE handle) {
    Diagnostics d = diagnosticsOf(type, handle);
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (d.connectionLost ||
        (succeeded(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
         dead == SQL_CD_TRUE)) {
      broken_ = true;
    }
    throw databaseError(std::move(d.message));
  }
  void check(SQLRETURN rc, SQLSMALLINT type, SQLHANDLE handle) {
    if (!succeeded(rc) && rc != SQL_NO_DATA) fail(type, handle);
  }

  // The statement `sql` prepared and its parameters bound, ready to run.
  Statement prepare(const PositionedSql& sql, const Parameters& params,
                    std::vector<BoundValue>& values);

  void cursorOpened() noexcept { ++openCursors_; }
  void cursorClosed() noexcept {
    if (--openCursors_ > 0 || !ownsTransaction_) return;
    endTransaction();
  }

 private:
  void beginSnapshot();
  // Runs a statement of ours that gives no rows; false when the driver or server refuses it.
  bool runQuietly(const char* sql) noexcept {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) return false;
    const SQLRETURN rc =
        SQLExecDirect(stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return succeeded(rc) || rc == SQL_NO_DATA;
  }
  // A transaction of ours around a statement that changes data, so that it can be undone.
  void beginChange() {
    ownsTransaction_ = true;
    check(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                            reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
          SQL_HANDLE_DBC, dbc_);
  }
  void endTransaction(SQLSMALLINT completion = SQL_COMMIT) noexcept {
    ownsTransaction_ = false;
    SQLEndTran(SQL_HANDLE_DBC, dbc_, completion);
    SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                      0);
    if (!snapshotSet_) return;
    snapshotSet_ = false;
    if (snapshotIsolation_ != restingIsolation_) {
      SQLSetConnectAttr(dbc_, SQL_ATTR_TXN_ISOLATION,
                        reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(restingIsolation_)), 0);
    }
    SQLSetConnectAttr(dbc_, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_WRITE),
                      0);
  }
  std::int64_t countRows(const PositionedSql& sql, const Parameters& params);

  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool broken_ = false;
  bool ownsTransaction_ = false;
  bool backslashEscapes_ = false;
  bool columnSizesHold_ = true;
  std::string memoryNote_;
  SQLUINTEGER getData_ = 0;  // SQL_GETDATA_EXTENSIONS
  SQLUINTEGER restingIsolation_ = 0;
  SQLUINTEGER snapshotIsolation_ = 0;  // 0 when the driver offers none that holds a snapshot
  int openCursors_ = 0;
  bool pageTransaction_ = false;
  bool snapshotSet_ = false;  // isolation and access mode changed for a snapshot of ours
};

OdbcSession::OdbcSession(const std::string& connectionString) {
  const SQLHENV env = environment();
  if (!succeeded(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc_))) {
    dbc_ = SQL_NULL_HDBC;
    throw databaseError("the ODBC driver manager cannot make a connection handle");
  }
  // Bounded by databaseTimeout() where the driver takes it (one that does not goes on without).
  const auto seconds =
      static_cast<SQLULEN>(std::max<std::int64_t>(databaseTimeout().count() / 1000, 1));
  SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
  const SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, sqlText(connectionString), SQL_NTS, nullptr,
                                        0, nullptr, SQL_DRIVER_NOPROMPT);
  if (!succeeded(rc)) {
    std::string message = diagnosticsOf(SQL_HANDLE_DBC, dbc_).message;
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    dbc_ = SQL_NULL_HDBC;
    throw DatabaseConnectError("cannot connect to the ODBC data source " +
                                   maskPassword("odbc:" + connectionString) + ": " + message,
                               message);
  }
  SQLSetConnectAttr(dbc_, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
  SQLCHAR name[128] = {};
  if (succeeded(SQLGetInfo(dbc_, SQL_DBMS_NAME, name, sizeof name, nullptr))) {
    const std::string dbms = textOf(name, sizeof name);
    // MySQL and MariaDB read a backslash in a literal as an escape.
    backslashEscapes_ =
        dbms.find("MySQL") != std::string::npos || dbms.find("MariaDB") != std::string::npos;
    columnSizesHold_ = dbms.find("SQLite") == std::string::npos;
    if (backslashEscapes_) {
      memoryNote_ =
          "the MariaDB/MySQL ODBC driver reads a query's whole result into memory before its "
          "first row, whatever the connection string says; a mariadb:// URL streams it";
    } else if (!columnSizesHold_ && !hasKey(connectionString, "StepAPI")) {
      memoryNote_ =
          "the SQLite ODBC driver reads a query's whole result into memory before its first row; "
          "StepAPI=1 streams it (and describes a column without a declared type as text), a "
          "sqlite: URL streams it";
    }
  }
  if (!succeeded(SQLGetInfo(dbc_, SQL_GETDATA_EXTENSIONS, &getData_, sizeof getData_, nullptr)))
    getData_ = 0;
  SQLUINTEGER offered = 0;
  if (succeeded(SQLGetInfo(dbc_, SQL_TXN_ISOLATION_OPTION, &offered, sizeof offered, nullptr))) {
    if (offered & SQL_TXN_REPEATABLE_READ) {
      snapshotIsolation_ = SQL_TXN_REPEATABLE_READ;
    } else if (offered & SQL_TXN_SERIALIZABLE) {
      snapshotIsolation_ = SQL_TXN_SERIALIZABLE;
    }
  }
  if (!succeeded(SQLGetConnectAttr(dbc_, SQL_ATTR_TXN_ISOLATION, &restingIsolation_, 0, nullptr)))
    restingIsolation_ = 0;
  if (restingIsolation_ == 0) snapshotIsolation_ = 0;  // could not be put back afterwards
}

void OdbcSession::beginSnapshot() {
  if (snapshotIsolation_ == 0) return;
  if (snapshotIsolation_ != restingIsolation_) {
    check(SQLSetConnectAttr(dbc_, SQL_ATTR_TXN_ISOLATION,
                            reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(snapshotIsolation_)),
                            0),
          SQL_HANDLE_DBC, dbc_);
  }
  snapshotSet_ = true;
  // A hint: a driver that cannot make the transaction read only still counts in one snapshot.
  SQLSetConnectAttr(dbc_, SQL_ATTR_ACCESS_MODE, reinterpret_cast<SQLPOINTER>(SQL_MODE_READ_ONLY),
                    0);
  ownsTransaction_ = true;
  check(SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT,
                          reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0),
        SQL_HANDLE_DBC, dbc_);
}

// Binds one parameter's value at its position, as bindParameter hands it over.
class Binder {
 public:
  // A text is bound with its length, but which driver passes a NUL on, and which reads up to it,
  // is not known: such a text is refused.
  static constexpr bool kTakesNul = false;

  Binder(OdbcSession& session, SQLHSTMT stmt, SQLUSMALLINT position, BoundValue& value)
      : session_(session), stmt_(stmt), position_(position), value_(value) {}

  void null() {
    value_.indicator = SQL_NULL_DATA;
    bind(SQL_C_CHAR, SQL_VARCHAR, 1, 0, nullptr, 0);
  }
  void boolean(bool b) {
    value_.bit = b ? 1 : 0;
    bind(SQL_C_BIT, SQL_BIT, 1, 0, &value_.bit, 0);
  }
  void integer(std::int64_t i) {
    value_.integer = i;
    bind(SQL_C_SBIGINT, SQL_BIGINT, 19, 0, &value_.integer, 0);
  }
  void real(double d) {
    value_.real = d;
    bind(SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &value_.real, 0);
  }
  void currency(const Currency& c) { exact(c.toString()); }
  void decimal(const Decimal& d) { exact(d.toString()); }
  void text(std::string_view utf8) {
    value_.text.assign(utf8);
    const SQLULEN size = std::max<SQLULEN>(value_.text.size(), 1);
    value_.indicator = static_cast<SQLLEN>(value_.text.size());
    bind(SQL_C_CHAR, size > kLongColumnChars ? SQL_LONGVARCHAR : SQL_VARCHAR, size, 0,
         value_.text.data(), value_.indicator);
  }
  void bytes(std::span<const std::uint8_t> data) {
    value_.bytes.assign(data.begin(), data.end());
    const SQLULEN size = std::max<SQLULEN>(data.size(), 1);
    value_.indicator = static_cast<SQLLEN>(data.size());
    bind(SQL_C_BINARY, size > kLongColumnChars ? SQL_LONGVARBINARY : SQL_VARBINARY, size, 0,
         value_.bytes.data(), value_.indicator);
  }

 private:
  // A Currency or Decimal as its exact text, declared with its own precision and scale.
  void exact(std::string text) {
    value_.text = std::move(text);
    SQLULEN digits = 0;
    SQLSMALLINT scale = 0;
    bool fraction = false;
    for (char ch : value_.text) {
      if (ch == '.') fraction = true;
      if (ch < '0' || ch > '9') continue;
      ++digits;
      if (fraction) ++scale;
    }
    value_.indicator = static_cast<SQLLEN>(value_.text.size());
    bind(SQL_C_CHAR, SQL_DECIMAL, std::max<SQLULEN>(digits, 1), scale, value_.text.data(),
         value_.indicator);
  }
  void bind(SQLSMALLINT cType, SQLSMALLINT sqlType, SQLULEN size, SQLSMALLINT scale, void* data,
            SQLLEN length) {
    session_.check(SQLBindParameter(stmt_, position_, SQL_PARAM_INPUT, cType, sqlType, size, scale,
                                    data, length, &value_.indicator),
                   SQL_HANDLE_STMT, stmt_);
  }

  OdbcSession& session_;
  SQLHSTMT stmt_;
  SQLUSMALLINT position_;
  BoundValue& value_;
};

Statement OdbcSession::prepare(const PositionedSql& sql, const Parameters& params,
                               std::vector<BoundValue>& values) {
  if (sql.severalStatements)
    throw databaseError("only one SQL statement can be executed at a time");
  if (sql.text.empty()) throw databaseError("the SQL text holds no statement");
  // Values first: a missing or unbindable one fails before the server sees the statement.
  for (const std::string& name : sql.names) parameterValue(params, name);
  SQLHSTMT stmt = SQL_NULL_HSTMT;
  check(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt), SQL_HANDLE_DBC, dbc_);
  Statement statement(stmt);
  if (!succeeded(SQLPrepare(stmt, sqlText(sql.text), static_cast<SQLINTEGER>(sql.text.size())))) {
    fail(SQL_HANDLE_STMT, stmt);
  }
  values.resize(sql.names.size());  // never again: the bound pointers stay valid
  for (std::size_t i = 0; i < sql.names.size(); ++i) {
    Binder binder(*this, statement.get(), static_cast<SQLUSMALLINT>(i + 1), values[i]);
    bindParameter(parameterValue(params, sql.names[i]), sql.names[i], binder);
  }
  return statement;
}

// A column as the cursor fetches it.
struct Column {
  Fetched as = Fetched::Text;
  bool bounded = true;     // of a width known to fit a buffer
  bool bound = false;      // fetched into the bound buffer, else read with SQLGetData
  std::size_t width = 0;   // bytes of its bound buffer, terminator included
  std::size_t offset = 0;  // of its buffer within a bound row
  std::size_t indicatorOffset = 0;
};

class OdbcCursor final : public ColumnsCursor {
 public:
  OdbcCursor(OdbcSession& session, Statement statement)
      : session_(session), statement_(std::move(statement)) {
    session_.cursorOpened();
    try {
      describe();
      if (!columns_.empty()) fetch();
    } catch (...) {
      close();
      throw;
    }
  }
  ~OdbcCursor() override { close(); }

  bool onRow() const noexcept override { return !closed_ && index_ < rows_; }

  bool next() override {
    if (++index_ < rows_) return true;
    if (!exhausted_) fetch();
    return onRow();
  }

  void skip(std::uint64_t count) override {
    for (;;) {
      const std::uint64_t inBatch = rows_ - index_;
      if (count < inBatch) {
        index_ += count;
        loaded_ = false;
        return;
      }
      count -= inBatch;
      index_ = rows_;
      if (exhausted_) return;
      fetch();
      if (!onRow()) return;
    }
  }

  void readValue(std::size_t column, Variant& out) override {
    const std::string_view raw = rawValue(column);
    if (raw.data() == nullptr) {
      out = Variant::null();
      return;
    }
    switch (columns_[column].as) {
      case Fetched::Double: {
        double value = 0;
        std::memcpy(&value, raw.data(), sizeof value);
        assignShortestReal(out, value, codes_[column]);
        return;
      }
      case Fetched::Binary:
        out = Variant::array(Array::bytes(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size())));
        return;
      case Fetched::Text:
        // MySQL's drivers give a BIT's text as its one raw byte.
        if (codes_[column] == code::kBoolean && raw.size() == 1 &&
            static_cast<unsigned char>(raw[0]) <= 1) {
          out = Variant::boolean(raw[0] == 1);
          return;
        }
        assignText(out, raw, codes_[column]);
        return;
    }
  }

  std::int32_t actualSize(std::size_t column) override {
    const std::string_view raw = rawValue(column);
    if (raw.data() != nullptr && codes_[column] == code::kSingle) return 4;
    return static_cast<std::int32_t>(raw.size());
  }

  void close() noexcept override {
    if (closed_) return;
    closed_ = true;
    statement_.release();
    session_.cursorClosed();
  }

 private:
  SQLHSTMT stmt() const noexcept { return statement_.get(); }

  void describe() {
    SQLSMALLINT count = 0;
    session_.check(SQLNumResultCols(stmt(), &count), SQL_HANDLE_STMT, stmt());
    std::size_t rowBytes = 0;
    for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(std::max<SQLSMALLINT>(count, 0)); ++i) {
      SQLCHAR name[512] = {};
      SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      session_.check(SQLDescribeCol(stmt(), i, name, static_cast<SQLSMALLINT>(sizeof name),
                                    &nameLength, &type, &size, &digits, &nullable),
                     SQL_HANDLE_STMT, stmt());
      SQLCHAR typeName[128] = {};
      if (!succeeded(SQLColAttribute(stmt(), i, SQL_DESC_TYPE_NAME, typeName, sizeof typeName,
                                     nullptr, nullptr)))
        typeName[0] = 0;
      names_.push_back(textOf(name, sizeof name));
      const std::string typeText = textOf(typeName, sizeof typeName);
      const std::int32_t c = typeCodeOfSqlType(type, typeText);
      codes_.push_back(c);
      Column column;
      column.as = fetchedAs(c);
      if (column.as == Fetched::Double) {
        column.width = sizeof(double);
        size = sizeof(double);
      } else if (column.as == Fetched::Binary) {
        column.width = size;
      } else if (isTextCode(c) || c == code::kGuid) {
        column.width = size * 4 + 1;  // a character is at most four bytes of UTF-8
      } else if (c == code::kNumeric) {
        column.width = std::max<std::size_t>(size + 3, kShortTextBytes);
      } else {
        column.width = kShortTextBytes;
      }
      column.bounded = session_.columnSizesHold() &&
                       !(size == 0 || size > kLongColumnChars || c == code::kLongVarChar ||
                         c == code::kLongVarWChar || c == code::kLongVarBinary);
      column.width = (column.width + 7) & ~std::size_t{7};
      columns_.push_back(column);
    }
    pieces_.assign(columns_.size(), std::string());
    nulls_.assign(columns_.size(), true);
    if (columns_.empty()) return;
    // A column is bound when its width is bounded and, unless the driver reads any column with
    // SQLGetData, no long column comes before it.
    batched_ = true;
    bool longBefore = false;
    // Only a bound column takes room in the buffer: a long one is declared up to gigabytes wide.
    for (Column& column : columns_) {
      column.bound = column.bounded && (!longBefore || session_.getsAnyColumn());
      longBefore = longBefore || !column.bounded;
      batched_ = batched_ && column.bounded;
      if (!column.bound) continue;
      column.offset = rowBytes;
      column.indicatorOffset = rowBytes + column.width;
      rowBytes = column.indicatorOffset + sizeof(SQLLEN);
    }
    rowBytes_ = rowBytes;
    batchRows_ = batched_ ? std::clamp<SQLULEN>(kBatchBytes / rowBytes, 1, kBatchRows) : 1;
    buffer_.assign(rowBytes_ * batchRows_, 0);
    session_.check(SQLSetStmtAttr(stmt(), SQL_ATTR_ROW_BIND_TYPE,
                                  reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(rowBytes_)), 0),
                   SQL_HANDLE_STMT, stmt());
    if (batched_) {
      // Every column has a bounded width: rows come in batches into one row-wise buffer.
      statuses_.assign(batchRows_, SQL_ROW_NOROW);
      session_.check(SQLSetStmtAttr(stmt(), SQL_ATTR_ROW_ARRAY_SIZE,
                                    reinterpret_cast<SQLPOINTER>(batchRows_), 0),
                     SQL_HANDLE_STMT, stmt());
      session_.check(SQLSetStmtAttr(stmt(), SQL_ATTR_ROWS_FETCHED_PTR, &fetched_, 0),
                     SQL_HANDLE_STMT, stmt());
      session_.check(SQLSetStmtAttr(stmt(), SQL_ATTR_ROW_STATUS_PTR, statuses_.data(), 0),
                     SQL_HANDLE_STMT, stmt());
    }
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const Column& column = columns_[i];
      if (!column.bound) continue;
      session_.check(SQLBindCol(stmt(), static_cast<SQLUSMALLINT>(i + 1), cTypeOf(column.as),
                                buffer_.data() + column.offset, static_cast<SQLLEN>(column.width),
                                reinterpret_cast<SQLLEN*>(buffer_.data() + column.indicatorOffset)),
                     SQL_HANDLE_STMT, stmt());
    }
  }

  static SQLSMALLINT cTypeOf(Fetched as) noexcept {
    switch (as) {
      case Fetched::Binary:
        return SQL_C_BINARY;
      case Fetched::Double:
        return SQL_C_DOUBLE;
      case Fetched::Text:
        break;
    }
    return SQL_C_CHAR;
  }

  void fetch() {
    index_ = 0;
    rows_ = 0;
    loaded_ = false;
    fetched_ = 0;
    const SQLRETURN rc = SQLFetch(stmt());
    if (rc == SQL_NO_DATA) {
      exhausted_ = true;
      return;
    }
    if (!succeeded(rc)) session_.fail(SQL_HANDLE_STMT, stmt());
    if (!batched_) {
      rows_ = 1;
      return;
    }
    rows_ = fetched_;
    for (SQLULEN r = 0; r < rows_; ++r) {
      if (statuses_[r] == SQL_ROW_ERROR) session_.fail(SQL_HANDLE_STMT, stmt());
    }
    if (fetched_ < batchRows_) exhausted_ = true;
  }

  // The current row's value of `column` as the driver gave it; a null data() for NULL.
  std::string_view rawValue(std::size_t column) {
    const Column& c = columns_[column];
    if (c.bound) {
      const std::uint8_t* row = buffer_.data() + index_ * rowBytes_;
      SQLLEN length = 0;
      std::memcpy(&length, row + c.indicatorOffset, sizeof length);
      if (length == SQL_NULL_DATA) return {};
      const std::size_t room = c.width - terminatorOf(c.as);
      if (length == SQL_NO_TOTAL || static_cast<std::size_t>(length) > room) {
        if (batched_ || !session_.getsBoundColumnsAgain()) {
          throw databaseError("the ODBC driver gave a value longer than its column " +
                              names_[column] + " is declared to hold");
        }
        readPieces(column);
        return nulls_[column] ? std::string_view() : std::string_view(pieces_[column]);
      }
      return {reinterpret_cast<const char*>(row + c.offset), static_cast<std::size_t>(length)};
    }
    if (!loaded_) loadRow();
    if (nulls_[column]) return {};
    return pieces_[column].empty() ? std::string_view("", 0) : std::string_view(pieces_[column]);
  }

  // Reads every column of the current row that is not bound with SQLGetData, in order (as every
  // driver allows), each in pieces until the driver has given all of it.
  void loadRow() {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (!columns_[i].bound) readPieces(i);
    }
    loaded_ = true;
  }

  void readPieces(std::size_t i) {
    const Fetched as = columns_[i].as;
    const SQLSMALLINT cType = cTypeOf(as);
    const std::size_t terminator = terminatorOf(as);
    std::string& piece = pieces_[i];
    piece.clear();
    nulls_[i] = false;
    char chunk[kGetDataPiece];
    for (;;) {
      SQLLEN length = 0;
      const SQLRETURN rc =
          SQLGetData(stmt(), static_cast<SQLUSMALLINT>(i + 1), cType, chunk, sizeof chunk, &length);
      if (rc == SQL_NO_DATA) break;
      if (!succeeded(rc)) session_.fail(SQL_HANDLE_STMT, stmt());
      if (length == SQL_NULL_DATA) {
        nulls_[i] = true;
        break;
      }
      const bool more =
          length == SQL_NO_TOTAL || static_cast<std::size_t>(length) > sizeof chunk - terminator;
      const std::size_t got = more ? sizeof chunk - terminator : static_cast<std::size_t>(length);
      piece.append(chunk, got);
      if (!more) break;
    }
  }

  OdbcSession& session_;
  Statement statement_;
  std::vector<Column> columns_;
  bool batched_ = false;  // every column bound, rows fetched in batches
  std::size_t rowBytes_ = 0;
  SQLULEN batchRows_ = 1;
  std::vector<std::uint8_t> buffer_;
  std::vector<SQLUSMALLINT> statuses_;
  SQLULEN fetched_ = 0;
  std::uint64_t rows_ = 0;
  std::uint64_t index_ = 0;
  bool exhausted_ = false;
  bool closed_ = false;
  bool loaded_ = false;
  std::vector<std::string> pieces_;  // the current row's values, read with SQLGetData
  std::vector<bool> nulls_;
};

// The rows of a statement that changes data and gives rows, read at once so that a static cursor
// can count them; the statement runs only once.
class ReturnedRowsCursor final : public ColumnsCursor {
 public:
  explicit ReturnedRowsCursor(OdbcCursor& source) {
    const std::size_t n = source.columnCount();
    for (std::size_t c = 0; c < n; ++c) {
      names_.emplace_back(source.columnName(c));
      codes_.push_back(source.typeCode(c));
    }
    std::size_t bytes = 0;
    for (; source.onRow(); source.next()) {
      values_.resize(values_.size() + n);
      sizes_.resize(sizes_.size() + n);
      source.readRow(values_.data() + values_.size() - n, sizes_.data() + sizes_.size() - n);
      for (std::size_t c = 0; c < n; ++c)
        bytes += static_cast<std::size_t>(sizes_[sizes_.size() - n + c]) + sizeof(Variant);
      if (bytes > kReturnedRowsBytes) {
        throw databaseError(
            "the statement's rows pass the 8 MiB a static cursor keeps of a statement that "
            "changes data, and its change is undone; read them with a forward cursor");
      }
    }
    rows_ = n == 0 ? 0 : values_.size() / n;
  }
  std::size_t rows() const noexcept { return rows_; }

  bool onRow() const noexcept override { return !closed_ && index_ < rows_; }
  bool next() override { return ++index_ < rows_ && !closed_; }
  void skip(std::uint64_t count) override {
    index_ = static_cast<std::size_t>(std::min<std::uint64_t>(index_ + count, rows_));
  }
  void readValue(std::size_t column, Variant& out) override {
    out = values_[index_ * names_.size() + column];
  }
  std::int32_t actualSize(std::size_t column) override {
    return sizes_[index_ * names_.size() + column];
  }
  void close() noexcept override { closed_ = true; }

 private:
  std::vector<Variant> values_;
  std::vector<std::int32_t> sizes_;
  std::size_t rows_ = 0;
  std::size_t index_ = 0;
  bool closed_ = false;
};

std::int64_t OdbcSession::countRows(const PositionedSql& sql, const Parameters& params) {
  PositionedSql counting{countingQuery(sql.text), sql.names, false};
  std::vector<BoundValue> values;
  Statement statement = prepare(counting, params, values);
  check(SQLExecute(statement.get()), SQL_HANDLE_STMT, statement.get());
  OdbcCursor cursor(*this, std::move(statement));
  if (!cursor.onRow()) return 0;
  Variant count;
  cursor.readValue(0, count);
  return toLong(count);
}

CursorResult OdbcSession::execute(std::string_view sql, const Parameters& params, CursorKind kind) {
  const std::string_view statement = trimStatement(sql);
  const PositionedSql positioned = positionParameters(statement, backslashEscapes_);
  const std::string keyword = leadingKeyword(statement);
  const bool query = isPlainQuery(keyword, statement);
  CursorResult result;
  // Within the page's own transaction the count and the rows are read in it, as it stands, and a
  // change whose rows a static cursor cannot keep is undone to a savepoint, where the database
  // takes standard SQL's.
  const bool alone = openCursors_ == 0 && !ownsTransaction_ && !pageTransaction_;
  const bool keepsRows = !query && kind == CursorKind::Static;
  const bool ownChange = keepsRows && alone;
  const bool savepoint = keepsRows && openCursors_ == 0 && !ownsTransaction_ && pageTransaction_ &&
                         runQuietly("SAVEPOINT aspservice_returned_rows");
  if (query && kind == CursorKind::Static && alone) beginSnapshot();
  if (ownChange) beginChange();
  // Held for the call, so that the counting cursor closing does not end the snapshot.
  ++openCursors_;
  try {
    if (query && kind == CursorKind::Static) result.recordCount = countRows(positioned, params);
    std::vector<BoundValue> values;
    Statement prepared = prepare(positioned, params, values);
    const SQLRETURN rc = SQLExecute(prepared.get());
    if (!succeeded(rc) && rc != SQL_NO_DATA) fail(SQL_HANDLE_STMT, prepared.get());
    auto cursor = std::make_unique<OdbcCursor>(*this, std::move(prepared));
    if (!query && kind == CursorKind::Static) {
      auto returned = std::make_unique<ReturnedRowsCursor>(*cursor);
      result.recordCount = static_cast<std::int64_t>(returned->rows());
      result.cursor = std::move(returned);
    } else {
      result.cursor = std::move(cursor);
    }
  } catch (...) {
    if (ownChange) {
      --openCursors_;
      endTransaction(SQL_ROLLBACK);
    } else {
      cursorClosed();
    }
    if (savepoint) runQuietly("ROLLBACK TO SAVEPOINT aspservice_returned_rows");
    throw;
  }
  --openCursors_;
  if (ownChange) endTransaction(SQL_COMMIT);
  if (savepoint) runQuietly("RELEASE SAVEPOINT aspservice_returned_rows");
  pageTransaction_ = pageTransactionAfter(keyword, statement, pageTransaction_);
  return result;
}

}  // namespace

std::string withStreamingOptions(std::string_view connection) {
  std::string out(connection);
  const std::string driver = driverOf(connection);
  if (driver.empty()) return out;
  for (const StreamingOption& option : kStreamingOptions) {
    if (driver.find(option.driverPart) == std::string::npos || hasKey(connection, option.key))
      continue;
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    if (!out.empty() && out.back() != ';') out += ';';
    out += option.keys;
    break;
  }
  return out;
}

// Replaces the value of every `PWD=` and `Password=` key (any case; the value plain up to the next
// ";" or in braces, "}}" standing for "}") of the ODBC connection strings that follow an "odbc:".
void maskOdbcPasswords(std::string& text) {
  std::size_t pos = text.find("odbc:");
  if (pos == std::string::npos) return;
  pos += 5;
  while (pos < text.size()) {
    std::size_t key = pos;
    while (key < text.size() && (text[key] == ' ' || text[key] == '\t')) ++key;
    std::size_t eq = key;
    while (eq < text.size() && text[eq] != '=' && text[eq] != ';') ++eq;
    std::size_t keyEnd = eq;
    while (keyEnd > key && text[keyEnd - 1] == ' ') --keyEnd;
    const std::string_view name(text.data() + key, keyEnd - key);
    const bool secret =
        eq < text.size() && text[eq] == '=' &&
        (equalsIgnoringAsciiCase(name, "PWD") || equalsIgnoringAsciiCase(name, "Password"));
    std::size_t end = eq;
    if (eq < text.size() && text[eq] == '=') {
      std::size_t start = eq + 1;
      while (start < text.size() && text[start] == ' ') ++start;
      end = start;
      if (end < text.size() && text[end] == '{') {
        ++end;
        while (end < text.size()) {
          if (text[end] == '}') {
            if (end + 1 < text.size() && text[end + 1] == '}') {
              end += 2;
              continue;
            }
            ++end;
            break;
          }
          ++end;
        }
      }
      while (end < text.size() && text[end] != ';') ++end;
      if (secret) {
        text.replace(start, end - start, "***");
        end = start + 3;
      }
    }
    pos = end + 1;
  }
}

Target resolveOdbc(std::string_view url, const std::filesystem::path&) {
  std::string_view rest = url.substr(std::string_view("odbc:").size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (rest.empty()) {
    throw databaseError(
        "an odbc: URL needs a connection string after the colon, such as odbc:DSN=name or "
        "odbc:Driver={name};Server=...");
  }
  return {withStreamingOptions(rest), false};
}

std::unique_ptr<Session> openOdbcSession(const Target& target) {
  return std::make_unique<OdbcSession>(target.location);
}

}  // namespace asp::ado
