// MariaDB and MySQL sessions: one libmariadb connection, statements prepared on the server with
// `?` markers, and cursors that stream a result row by row off the connection.
//
// A query's rows are not stored: the cursor fetches each row as it moves (the server sends them as
// the client reads), so a result of any length takes the memory of one row. While a cursor
// streams, the connection carries nothing else; a statement run meanwhile (a second recordset of
// the page, a count) first has the streaming cursor read its remaining rows into its own memory
// (MariadbSession::ready). A cursor closed before its end reads and drops the rest of its rows, as
// the protocol has no way to stop a result but closing the connection.
//
// Values come in the server's binary form: integers as 64-bit integers (UNSIGNED ones unsigned),
// FLOAT and DOUBLE as floating-point numbers, everything else (DECIMAL, dates and times, texts,
// bytes, BIT) as the text or bytes the client library writes of it, converted as the other
// backends convert their texts. Texts are utf8mb4 both ways.
//
// A static cursor counts and reads in one transaction at REPEATABLE READ with a consistent
// snapshot, read only; inside the page's own transaction, or while another cursor is open, the
// count and the rows are read one after the other.
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>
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

// The room a text or bytes column is bound with; a longer value is read again whole.
constexpr unsigned long kBoundBytes = 256;
// The most bytes of rows a static cursor keeps for a statement that changes data.
constexpr std::size_t kReturnedRowsBytes = std::size_t{8} << 20;

// What a URL names: `mariadb://[user[:password]@][host][:port][/database][?key=value&...]`, the
// keys `socket` (the server's Unix socket), `password` and `init` (a statement run first on every
// session, as `SET SESSION sql_mode = ...`).
struct Address {
  std::string user, password, host, database, socket, init;
  unsigned port = 0;
};

std::string percentDecoded(std::string_view text, std::string_view url) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
    const int low = high >= 0 ? hexValue(text[i + 2]) : -1;
    if (low < 0) {
      throw databaseError("the URL " + maskPassword(url) +
                          " holds a % that is not followed by two hex digits");
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

Address parseAddress(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  std::string_view rest = url.substr(schemeEnd + 3);
  std::string_view query;
  if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  std::string_view path;
  if (const std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  Address a;
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = rest.substr(0, at);
    const std::size_t colon = credentials.find(':');
    a.user = percentDecoded(credentials.substr(0, colon), url);
    if (colon != std::string_view::npos) {
      a.password = percentDecoded(credentials.substr(colon + 1), url);
    }
    rest = rest.substr(at + 1);
  }
  std::string_view host = rest;
  if (!host.empty() && host.front() == '[') {  // an IPv6 address
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) {
      throw databaseError("the URL " + maskPassword(url) + " opens a [ it does not close");
    }
    a.host = std::string(host.substr(1, close - 1));
    host = host.substr(close + 1);
    if (!host.empty() && host.front() != ':') {
      throw databaseError("the URL " + maskPassword(url) + " has text after its host's ]");
    }
  } else {
    const std::size_t colon = host.find(':');
    a.host = percentDecoded(host.substr(0, colon), url);
    host = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (!host.empty()) {
    const std::string_view digits = host.substr(1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), a.port);
    if (ec != std::errc() || end != digits.data() + digits.size() || a.port == 0 ||
        a.port > 65535) {
      throw databaseError("the URL " + maskPassword(url) +
                          " has a port that is no number from 1 "
                          "to 65535");
    }
  }
  a.database = percentDecoded(path, url);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string value =
        eq == std::string_view::npos ? std::string() : percentDecoded(pair.substr(eq + 1), url);
    if (key == "socket") {
      a.socket = value;
    } else if (key == "password") {
      a.password = value;
    } else if (key == "init") {
      a.init = value;
    } else {
      throw databaseError(
          "the URL " + maskPassword(url) + " has the key " + std::string(key) +
          ", which a MariaDB URL does not take (it takes socket, password and init)");
    }
  }
  return a;
}

// Whether a failure's error number says the link to the server is lost.
bool isLinkLost(unsigned error) noexcept {
  switch (error) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_LOST_EXTENDED:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    case 4031:  // the server disconnected an idle client
      return true;
    default:
      return false;
  }
}

bool isBinary(const MYSQL_FIELD& f) noexcept { return f.charsetnr == 63; }

// How a column's values are fetched.
enum class Fetched { Integer, Float, Double, Text, Bytes };

struct ColumnShape {
  std::int32_t code;
  Fetched as;
};

ColumnShape shapeOf(const MYSQL_FIELD& f) noexcept {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
      return {code::kTinyInt, Fetched::Integer};
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR:
      return {code::kSmallInt, Fetched::Integer};
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
      return {code::kInteger, Fetched::Integer};
    case MYSQL_TYPE_LONGLONG:
      return {code::kBigInt, Fetched::Integer};
    case MYSQL_TYPE_FLOAT:
      return {code::kSingle, Fetched::Float};
    case MYSQL_TYPE_DOUBLE:
      return {code::kDouble, Fetched::Double};
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return {code::kNumeric, Fetched::Text};
    case MYSQL_TYPE_BIT:
      return f.length == 1 ? ColumnShape{code::kBoolean, Fetched::Bytes}
                           : ColumnShape{code::kBinary, Fetched::Bytes};
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return {code::kDate, Fetched::Text};
    case MYSQL_TYPE_TIME:
      return {code::kTime, Fetched::Text};
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return {code::kTimestamp, Fetched::Text};
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
      return isBinary(f) ? ColumnShape{code::kBinary, Fetched::Bytes}
                         : ColumnShape{code::kChar, Fetched::Text};
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
      return isBinary(f) ? ColumnShape{code::kBinary, Fetched::Bytes}
                         : ColumnShape{code::kVarChar, Fetched::Text};
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return isBinary(f) ? ColumnShape{code::kLongVarBinary, Fetched::Bytes}
                         : ColumnShape{code::kLongVarChar, Fetched::Text};
    case MYSQL_TYPE_JSON:
      return {code::kLongVarChar, Fetched::Text};
    case MYSQL_TYPE_GEOMETRY:
      return {code::kLongVarBinary, Fetched::Bytes};
    case MYSQL_TYPE_NULL:
      return {code::kVarChar, Fetched::Text};
    default:
      return {code::kLongVarChar, Fetched::Text};
  }
}

// One parameter's value as it is bound: kept here until the statement has run.
struct BoundValue {
  std::int64_t integer = 0;
  double real = 0;
  std::string text;
  std::vector<std::uint8_t> bytes;
  unsigned long length = 0;
};

class Binder {
 public:
  static constexpr bool kTakesNul = true;  // a text is bound with its length

  Binder(MYSQL_BIND& bind, BoundValue& value) : bind_(bind), value_(value) {}

  void null() { bind_.buffer_type = MYSQL_TYPE_NULL; }
  void boolean(bool b) { integer(b ? 1 : 0); }
  void integer(std::int64_t v) {
    value_.integer = v;
    bind_.buffer_type = MYSQL_TYPE_LONGLONG;
    bind_.buffer = &value_.integer;
  }
  void real(double v) {
    value_.real = v;
    bind_.buffer_type = MYSQL_TYPE_DOUBLE;
    bind_.buffer = &value_.real;
  }
  void currency(const Currency& c) { exact(c.toString()); }
  void decimal(const Decimal& d) { exact(d.toString()); }
  void text(std::string_view utf8) {
    value_.text.assign(utf8);
    buffer(MYSQL_TYPE_STRING, value_.text.data(), value_.text.size());
  }
  void bytes(std::span<const std::uint8_t> data) {
    value_.bytes.assign(data.begin(), data.end());
    buffer(MYSQL_TYPE_BLOB, value_.bytes.data(), value_.bytes.size());
  }

 private:
  void exact(std::string digits) {
    value_.text = std::move(digits);
    buffer(MYSQL_TYPE_NEWDECIMAL, value_.text.data(), value_.text.size());
  }
  void buffer(enum_field_types type, void* data, std::size_t size) {
    value_.length = static_cast<unsigned long>(size);
    bind_.buffer_type = type;
    bind_.buffer = data;
    bind_.buffer_length = value_.length;
    bind_.length = &value_.length;
  }

  MYSQL_BIND& bind_;
  BoundValue& value_;
};

class MariadbCursor;

class MariadbSession final : public Session {
 public:
  explicit MariadbSession(const std::string& url);
  ~MariadbSession() override;

  CursorResult execute(std::string_view sql, const Parameters& params, CursorKind kind) override;
  void checkStatement(std::string_view sql) override;
  bool healthy() const noexcept override { return !broken_; }
  bool idle() const noexcept override {
    return openCursors_ == 0 && !ownsTransaction_ && !pageTransaction_;
  }

  // The connection with nothing in flight: a cursor streaming on it reads its remaining rows into
  // its own memory first. Every statement is sent through it.
  MYSQL* ready();
  void streamingStarted(MariadbCursor* cursor) noexcept { streaming_ = cursor; }
  void streamingEnded(const MariadbCursor* cursor) noexcept {
    if (streaming_ == cursor) streaming_ = nullptr;
  }
  void cursorOpened() noexcept { ++openCursors_; }
  void cursorClosed() noexcept {
    if (--openCursors_ > 0 || !ownsTransaction_) return;
    ownsTransaction_ = false;
    runQuietly("COMMIT");
  }

  // Raises the failure of the statement (or of the connection, for a null one); a lost link marks
  // the session broken, so that its pool drops it.
  [[noreturn]] void fail(MYSQL_STMT* stmt) {
    // A failure met while rows stream is the connection's.
    if (stmt != nullptr && mysql_stmt_errno(stmt) == 0) stmt = nullptr;
    const unsigned error = stmt ? mysql_stmt_errno(stmt) : mysql_errno(conn_);
    std::string message = stmt ? mysql_stmt_error(stmt) : mysql_error(conn_);
    const char* state = stmt ? mysql_stmt_sqlstate(stmt) : mysql_sqlstate(conn_);
    if (isLinkLost(error)) broken_ = true;
    if (message.empty()) message = "the MariaDB server did not answer as expected";
    // As the ODBC driver words it, so that a page's error records read the same either way.
    message += " (SQLSTATE " + std::string(state ? state : "HY000") + ", native error " +
               std::to_string(error) + ")";
    throw databaseError(std::move(message));
  }

 private:
  // The statement `sql` prepared and run with its parameters bound.
  MYSQL_STMT* run(const PositionedSql& sql, const Parameters& params);
  void command(const char* sql) {
    if (mysql_real_query(ready(), sql, std::strlen(sql)) != 0) fail(nullptr);
  }
  void runQuietly(const char* sql) noexcept {
    if (broken_) return;
    try {
      command(sql);
    } catch (...) {
    }
  }
  std::int64_t countRows(const PositionedSql& sql, const Parameters& params);

  MYSQL* conn_ = nullptr;
  MariadbCursor* streaming_ = nullptr;
  int openCursors_ = 0;
  bool broken_ = false;
  bool ownsTransaction_ = false;
  bool pageTransaction_ = false;
};

MariadbSession::MariadbSession(const std::string& url) {
  // The library's own set-up, once, before any thread's first connection.
  static const bool initialised = mysql_library_init(0, nullptr, nullptr) == 0;
  if (!initialised) throw databaseError("the MariaDB client library could not be set up");
  const Address a = parseAddress(url);
  conn_ = mysql_init(nullptr);
  if (conn_ == nullptr) throw databaseError("out of memory opening a MariaDB connection");
  mysql_options(conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const unsigned timeout = 10;
  mysql_options(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  const unsigned noLocalFiles = 0;
  mysql_options(conn_, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
  const my_bool reportTruncation = 1;
  mysql_options(conn_, MYSQL_REPORT_DATA_TRUNCATION, &reportTruncation);
  if (!a.init.empty()) mysql_options(conn_, MYSQL_INIT_COMMAND, a.init.c_str());
  const auto text = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  if (mysql_real_connect(conn_, text(a.host), text(a.user), text(a.password), text(a.database),
                         a.port, text(a.socket), 0) == nullptr) {
    std::string message = mysql_error(conn_);
    // The client library's own messages of a server not reached name its host and socket: the
    // reason a remote client gets says what happened without them.
    std::string reason = message;
    switch (mysql_errno(conn_)) {
      case CR_CONNECTION_ERROR:
      case CR_CONN_HOST_ERROR:
      case CR_SERVER_LOST:
        reason = "the server cannot be reached";
        break;
      case CR_UNKNOWN_HOST:
        reason = "the server's host name is not known";
        break;
      default:
        break;
    }
    mysql_close(conn_);
    conn_ = nullptr;
    throw DatabaseConnectError(
        "cannot connect to the MariaDB server of " + maskPassword(url) + ": " + message,
        std::move(reason));
  }
}

MariadbSession::~MariadbSession() {
  if (conn_ == nullptr) return;
  if (ownsTransaction_ && !broken_) runQuietly("ROLLBACK");
  mysql_close(conn_);
}

void MariadbSession::checkStatement(std::string_view sql) {
  const PositionedSql positioned = positionParameters(trimStatement(sql), true);
  if (positioned.severalStatements)
    throw databaseError("only one SQL statement can be executed at a time");
  if (positioned.text.empty()) throw databaseError("the SQL text holds no statement");
  MYSQL_STMT* stmt = mysql_stmt_init(ready());
  if (stmt == nullptr) fail(nullptr);
  if (mysql_stmt_prepare(stmt, positioned.text.data(), positioned.text.size()) != 0) {
    try {
      fail(stmt);
    } catch (...) {
      mysql_stmt_close(stmt);
      throw;
    }
  }
  mysql_stmt_close(stmt);
}

// One column as the cursor binds it.
struct BoundColumn {
  Fetched as = Fetched::Text;
  std::int32_t code = 0;
  bool isUnsigned = false;
  std::int64_t integer = 0;
  float single = 0;
  double real = 0;
  std::vector<char> bytes;  // kBoundBytes, grown to hold a longer value read again
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool truncated = 0;  // set by the library; a longer value is found by its length
};

class MariadbCursor final : public ColumnsCursor {
 public:
  // Reads the result of `stmt`, which has run; the cursor owns it from here on.
  MariadbCursor(MariadbSession& session, MYSQL_STMT* stmt) : session_(session), stmt_(stmt) {
    session_.cursorOpened();
    try {
      describe();
      if (!columns_.empty()) {
        session_.streamingStarted(this);
        streaming_ = true;
        fetch();
      }
    } catch (...) {
      close();
      throw;
    }
  }
  ~MariadbCursor() override { close(); }

  bool onRow() const noexcept override { return onRow_; }

  bool next() override {
    if (stored_) {
      ++storedIndex_;
      onRow_ = storedIndex_ < storedRows_;
      return onRow_;
    }
    fetch();
    return onRow_;
  }

  void skip(std::uint64_t count) override {
    while (count-- > 0 && onRow_) next();
  }

  void readValue(std::size_t column, Variant& out) override {
    if (stored_) {
      out = values_[storedIndex_ * columns_.size() + column];
      return;
    }
    BoundColumn& c = columns_[column];
    if (c.isNull) {
      out = Variant::null();
      return;
    }
    switch (c.as) {
      case Fetched::Integer:
        if (c.isUnsigned && c.integer < 0) {
          char text[24];
          const auto written =
              std::to_chars(text, text + sizeof text, static_cast<std::uint64_t>(c.integer));
          assignText(out, std::string_view(text, static_cast<std::size_t>(written.ptr - text)),
                     c.code);
        } else {
          assignInteger(out, c.integer, c.code);
        }
        return;
      case Fetched::Float:
        out = Variant::single(c.single);
        return;
      case Fetched::Double:
        assignShortestReal(out, c.real, c.code);
        return;
      case Fetched::Text:
        assignText(out, std::string_view(c.bytes.data(), c.length), c.code);
        return;
      case Fetched::Bytes:
        if (c.code == code::kBoolean && c.length == 1) {
          out = Variant::boolean(c.bytes[0] != 0);
          return;
        }
        out = Variant::array(Array::bytes(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.length)));
        return;
    }
  }

  std::int32_t actualSize(std::size_t column) override {
    if (stored_) return sizes_[storedIndex_ * columns_.size() + column];
    const BoundColumn& c = columns_[column];
    if (c.isNull) return 0;
    switch (c.as) {
      case Fetched::Integer:
        return 8;
      case Fetched::Float:
        return 4;
      case Fetched::Double:
        return 8;
      default:
        return static_cast<std::int32_t>(c.length);
    }
  }

  // Reads the rows still to come into the cursor's own memory, so that the connection is free;
  // `limit` bounds the bytes kept (0: no bound), beyond which it raises.
  void store(std::size_t limit = 0) {
    if (stored_ || !streaming_) return;
    const std::size_t n = columns_.size();
    std::size_t bytes = 0;
    std::vector<Variant> values;
    std::vector<std::int32_t> sizes;
    for (; onRow_; fetch()) {
      values.resize(values.size() + n);
      sizes.resize(sizes.size() + n);
      for (std::size_t c = 0; c < n; ++c) {
        readValue(c, values[values.size() - n + c]);
        sizes[sizes.size() - n + c] = actualSize(c);
        bytes += static_cast<std::size_t>(sizes[sizes.size() - n + c]) + sizeof(Variant);
      }
      if (limit != 0 && bytes > limit) {
        throw databaseError(
            "the statement's rows pass the 8 MiB a static cursor keeps of a statement that "
            "changes data, and its change is undone; read them with a forward cursor");
      }
    }
    values_ = std::move(values);
    sizes_ = std::move(sizes);
    storedRows_ = n == 0 ? 0 : values_.size() / n;
    storedIndex_ = 0;
    stored_ = true;
    onRow_ = storedRows_ > 0;
  }
  std::size_t storedRows() const noexcept { return storedRows_; }

  void close() noexcept override {
    if (closed_) return;
    closed_ = true;
    onRow_ = false;
    endStream();
    if (stmt_ != nullptr) mysql_stmt_close(stmt_);  // reads and drops the rows still to come
    stmt_ = nullptr;
    session_.cursorClosed();
  }

 private:
  void describe() {
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
    if (meta == nullptr) return;
    const unsigned n = mysql_num_fields(meta);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    columns_.resize(n);
    binds_.assign(n, MYSQL_BIND{});
    for (unsigned i = 0; i < n; ++i) {
      const ColumnShape shape = shapeOf(fields[i]);
      names_.emplace_back(fields[i].name, fields[i].name_length);
      codes_.push_back(shape.code);
      BoundColumn& c = columns_[i];
      c.as = shape.as;
      c.code = shape.code;
      c.isUnsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
      MYSQL_BIND& b = binds_[i];
      b.is_null = &c.isNull;
      b.length = &c.length;
      b.error = &c.truncated;
      switch (c.as) {
        case Fetched::Integer:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &c.integer;
          b.is_unsigned = c.isUnsigned;
          break;
        case Fetched::Float:
          b.buffer_type = MYSQL_TYPE_FLOAT;
          b.buffer = &c.single;
          break;
        case Fetched::Double:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &c.real;
          break;
        case Fetched::Text:
        case Fetched::Bytes:
          c.bytes.resize(kBoundBytes);
          b.buffer_type = c.as == Fetched::Text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
          b.buffer = c.bytes.data();
          b.buffer_length = kBoundBytes;
          break;
      }
    }
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) session_.fail(stmt_);
  }

  void fetch() {
    const int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) {
      onRow_ = false;
      endStream();
      return;
    }
    if (rc == 1) {
      onRow_ = false;
      endStream();
      session_.fail(stmt_);
    }
    onRow_ = true;
    if (rc == MYSQL_DATA_TRUNCATED) readLongValues();
  }

  // Reads again, whole, each value longer than its bound room.
  void readLongValues() {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      BoundColumn& c = columns_[i];
      if (c.isNull || (c.as != Fetched::Text && c.as != Fetched::Bytes) ||
          c.length <= binds_[i].buffer_length) {
        continue;
      }
      const unsigned long whole = c.length;
      if (c.bytes.size() < whole) c.bytes.resize(whole);
      MYSQL_BIND again = binds_[i];
      again.buffer = c.bytes.data() + kBoundBytes;
      again.buffer_length = whole - kBoundBytes;
      unsigned long rest = 0;
      again.length = &rest;
      if (mysql_stmt_fetch_column(stmt_, &again, static_cast<unsigned>(i), kBoundBytes) != 0) {
        session_.fail(stmt_);
      }
      c.length = whole;
      binds_[i].buffer = c.bytes.data();
      binds_[i].buffer_length = static_cast<unsigned long>(c.bytes.size());
      c.truncated = 0;
    }
    // The room of the grown buffers stays bound for the next rows.
    if (mysql_stmt_bind_result(stmt_, binds_.data()) != 0) session_.fail(stmt_);
  }

  void endStream() noexcept {
    if (!streaming_) return;
    streaming_ = false;
    session_.streamingEnded(this);
  }

  MariadbSession& session_;
  MYSQL_STMT* stmt_;
  std::vector<BoundColumn> columns_;
  std::vector<MYSQL_BIND> binds_;
  bool onRow_ = false;
  bool streaming_ = false;
  bool closed_ = false;
  // Rows read into memory (store): then served from here.
  bool stored_ = false;
  std::vector<Variant> values_;
  std::vector<std::int32_t> sizes_;
  std::size_t storedRows_ = 0;
  std::size_t storedIndex_ = 0;
};

MYSQL* MariadbSession::ready() {
  if (streaming_ != nullptr) streaming_->store();
  return conn_;
}

MYSQL_STMT* MariadbSession::run(const PositionedSql& sql, const Parameters& params) {
  MYSQL_STMT* stmt = mysql_stmt_init(ready());
  if (stmt == nullptr) fail(nullptr);
  try {
    if (mysql_stmt_prepare(stmt, sql.text.data(), sql.text.size()) != 0) fail(stmt);
    std::vector<MYSQL_BIND> binds(sql.names.size(), MYSQL_BIND{});
    std::vector<BoundValue> values(sql.names.size());
    for (std::size_t i = 0; i < sql.names.size(); ++i) {
      Binder binder(binds[i], values[i]);
      bindParameter(parameterValue(params, sql.names[i]), sql.names[i], binder);
    }
    if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) fail(stmt);
    if (mysql_stmt_execute(stmt) != 0) fail(stmt);
  } catch (...) {
    mysql_stmt_close(stmt);
    throw;
  }
  return stmt;
}

std::int64_t MariadbSession::countRows(const PositionedSql& sql, const Parameters& params) {
  const PositionedSql counting{countingQuery(sql.text), sql.names, false};
  MariadbCursor cursor(*this, run(counting, params));
  if (!cursor.onRow()) return 0;
  Variant count;
  cursor.readValue(0, count);
  return toLong(count);
}

CursorResult MariadbSession::execute(std::string_view sql, const Parameters& params,
                                     CursorKind kind) {
  const std::string_view statement = trimStatement(sql);
  const PositionedSql positioned = positionParameters(statement, true);
  if (positioned.severalStatements)
    throw databaseError("only one SQL statement can be executed at a time");
  if (positioned.text.empty()) throw databaseError("the SQL text holds no statement");
  const std::string keyword = leadingKeyword(statement);
  const bool query = isPlainQuery(keyword, statement);
  const bool alone = openCursors_ == 0 && !ownsTransaction_ && !pageTransaction_;
  const bool keepsRows = !query && kind == CursorKind::Static;
  CursorResult result;
  // Inside the page's transaction, a change whose rows a static cursor cannot keep is undone to a
  // savepoint.
  const bool savepoint = keepsRows && openCursors_ == 0 && !ownsTransaction_ && pageTransaction_;
  if (savepoint) command("SAVEPOINT aspservice_returned_rows");
  if (alone && (query ? kind == CursorKind::Static : keepsRows)) {
    // A static cursor counts and reads in one snapshot; a change whose rows it keeps can be undone.
    if (query) command("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
    command(query ? "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY" : "START TRANSACTION");
    ownsTransaction_ = true;
  }
  // Held for the call, so that the counting cursor closing does not end the transaction.
  ++openCursors_;
  try {
    if (query && kind == CursorKind::Static) result.recordCount = countRows(positioned, params);
    auto cursor = std::make_unique<MariadbCursor>(*this, run(positioned, params));
    if (!query) {
      // A statement's rows (RETURNING) are kept, so that the change is whole when it returns.
      cursor->store(keepsRows ? kReturnedRowsBytes : 0);
      if (keepsRows) result.recordCount = static_cast<std::int64_t>(cursor->storedRows());
      // Its rows all kept, the change is whole: it is committed now, as it would be alone.
      if (keepsRows && alone && ownsTransaction_) {
        ownsTransaction_ = false;
        command("COMMIT");
      }
    }
    result.cursor = std::move(cursor);
  } catch (...) {
    if (keepsRows && ownsTransaction_ && openCursors_ == 1) {
      ownsTransaction_ = false;
      runQuietly("ROLLBACK");
    }
    cursorClosed();
    if (savepoint) runQuietly("ROLLBACK TO SAVEPOINT aspservice_returned_rows");
    throw;
  }
  cursorClosed();
  if (savepoint) runQuietly("RELEASE SAVEPOINT aspservice_returned_rows");
  pageTransaction_ = pageTransactionAfter(keyword, statement, pageTransaction_);
  return result;
}

}  // namespace

Target resolveMariadb(std::string_view url, const std::filesystem::path&) {
  parseAddress(url);  // a URL it cannot read is an error now, not at the first page
  return {std::string(url), false};
}

std::unique_ptr<Session> openMariadbSession(const Target& target) {
  return std::make_unique<MariadbSession>(target.location);
}

}  // namespace asp::ado
