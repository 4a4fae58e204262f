// SQLite sessions: one database handle, a cache of prepared statements keyed by SQL text, and
// cursors that step one row at a time.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ado/detail/backends.h"
#include "platform/ado/detail/session.h"
#include "platform/ado/detail/sqlite_readahead.h"
#include "platform/ado/detail/type_codes.h"
#include "platform/ado/open_error.h"
#include "platform/ado/sql_names.h"
#include "src/automation/operations.h"
#include "src/automation/variant.h"

namespace asp::ado {

namespace {

// Once per process, before SQLite is first used: no memory statistics. SQLite keeps them under one
// process-wide lock that every allocation and free takes, so pages stepping statements on their
// own connections would all queue on it.
void configureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

constexpr std::size_t kStatementCacheSize = 64;
constexpr int kBusyTimeoutMs = 5000;
// A Move this far or further runs the query again with an OFFSET, which SQLite skips inside its
// engine without computing the skipped rows' columns; shorter moves step.
constexpr std::uint64_t kReopenFrom = 64;
// The OFFSET's parameter in the re-run query; the `@` form is one the pages' `:name` never is.
constexpr const char* kOffsetParameter = "@rows_to_skip";
// The most bytes of returned rows a static cursor keeps for a statement that changes data.
constexpr std::size_t kReturnedRowsBytes = std::size_t{8} << 20;

// The names and codes of a statement's columns, as describeColumns gives them, and the names as
// Texts, which the fields of every cursor of the statement share.
struct ColumnsDescription {
  std::vector<std::string> names;
  std::vector<std::int32_t> codes;
  std::vector<Text> nameTexts;
};

struct CacheEntry {
  sqlite3_stmt* stmt;
  bool busy;
  // The description of the statement's columns when every one has a declared type, so that it
  // does not hang on a row's values; with the count of the statement's automatic re-preparations
  // it was taken at, as a change of the schema re-prepares it and may change its columns.
  std::shared_ptr<const ColumnsDescription> described = nullptr;
  int describedAt = 0;
};

// A prepared statement borrowed from the session's cache (or prepared for one use when the cached
// one is in use by another cursor). Gives it back reset, its bindings cleared.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* stmt, CacheEntry* entry) : stmt_(stmt), entry_(entry) {}
  Statement(Statement&& o) noexcept
      : stmt_(std::exchange(o.stmt_, nullptr)), entry_(std::exchange(o.entry_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept {
    if (this != &o) {
      release();
      stmt_ = std::exchange(o.stmt_, nullptr);
      entry_ = std::exchange(o.entry_, nullptr);
    }
    return *this;
  }
  ~Statement() { release(); }

  sqlite3_stmt* get() const noexcept { return stmt_; }
  // The cache node it was borrowed from, or nullptr for a statement of one use.
  CacheEntry* entry() const noexcept { return entry_; }
  void release() noexcept {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (entry_) {
      entry_->busy = false;
    } else {
      sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    entry_ = nullptr;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  CacheEntry* entry_ = nullptr;  // the cache node, which stays put while it is busy
};

class SqliteSession final : public Session {
 public:
  explicit SqliteSession(const Target& target) {
    const std::string& path = target.location;
    int flags = target.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (target.create && !target.readOnly) flags |= SQLITE_OPEN_CREATE;
    flags |= SQLITE_OPEN_NOMUTEX;
    configureLibrary();
    const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, readaheadFileLayer());
    if (rc != SQLITE_OK) {
      // A file that is not there is the usual case (a database not published yet, or a typo in
      // its name), and SQLite's own words for it ("unable to open database file") do not say so.
      std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      if (!identifySqliteFile(target).exists && (flags & SQLITE_OPEN_CREATE) == 0) {
        message += " (the file does not exist; a URL ending in ?mode=rwc creates an empty one)";
      }
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw DatabaseFileError(path, std::move(message));
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db_, 0);
  }
  ~SqliteSession() override {
    for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
    sqlite3_close_v2(db_);
  }

  CursorResult execute(std::string_view sql, const Parameters& params, CursorKind kind) override;
  void checkStatement(std::string_view sql) override { prepare(trimStatement(sql)); }
  std::optional<std::vector<StatementColumn>> describeStatement(std::string_view sql) override;
  bool healthy() const noexcept override { return db_ != nullptr; }
  bool idle() const noexcept override { return openCursors_ == 0 && sqlite3_get_autocommit(db_); }

  sqlite3* db() const noexcept { return db_; }
  [[noreturn]] void fail() const { throw databaseError(sqlite3_errmsg(db_)); }

  Statement prepare(std::string_view sql);
  // The rows a readable statement gives, counted in the caller's transaction.
  std::int64_t countRows(std::string_view sql, const Parameters& params);
  // A static cursor over a statement that changes data: see ReturnedRowsCursor.
  CursorResult readReturnedRows(Statement statement);
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
  }

  int openCursors_ = 0;

 private:
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, CacheEntry> cache_;
};

Statement SqliteSession::prepare(std::string_view sql) {
  std::string key(sql);
  const auto found = cache_.find(key);
  if (found != cache_.end() && !found->second.busy) {
    found->second.busy = true;
    return Statement(found->second.stmt, &found->second);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, &tail) != SQLITE_OK) {
    fail();
  }
  // A second statement after the first would be silently ignored: refuse it instead.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  rest = trimStatement(rest);
  if (!rest.empty()) {
    sqlite3_stmt* second = nullptr;
    sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &second, nullptr);
    if (second != nullptr) {
      sqlite3_finalize(second);
      sqlite3_finalize(stmt);
      throw databaseError("only one SQL statement can be executed at a time");
    }
  }
  if (stmt == nullptr) throw databaseError("the SQL text holds no statement");
  if (found == cache_.end()) {
    if (cache_.size() >= kStatementCacheSize) {
      for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (!it->second.busy) {
          sqlite3_finalize(it->second.stmt);
          cache_.erase(it);
          break;
        }
      }
    }
    if (cache_.size() < kStatementCacheSize) {
      CacheEntry& entry = cache_.emplace(std::move(key), CacheEntry{stmt, true}).first->second;
      return Statement(stmt, &entry);
    }
  }
  return Statement(stmt, nullptr);
}

// Binds one parameter's value, as bindParameter hands it over.
class Binder {
 public:
  static constexpr bool kTakesNul = true;  // text is bound with its length

  Binder(SqliteSession& session, sqlite3_stmt* stmt, int index)
      : session_(session), stmt_(stmt), index_(index) {}

  void null() { check(sqlite3_bind_null(stmt_, index_)); }
  void boolean(bool value) { check(sqlite3_bind_int(stmt_, index_, value ? 1 : 0)); }
  void integer(std::int64_t value) { check(sqlite3_bind_int64(stmt_, index_, value)); }
  void real(double value) { check(sqlite3_bind_double(stmt_, index_, value)); }
  // A whole amount stays an integer; SQLite has no exact type for the rest.
  void currency(const Currency& c) {
    if (c.scaled % Currency::kScale == 0) {
      integer(c.scaled / Currency::kScale);
    } else {
      real(c.toDouble());
    }
  }
  void decimal(const Decimal& d) {
    const std::optional<std::int64_t> whole = d.scale == 0 ? d.roundToInt64() : std::nullopt;
    if (whole) {
      integer(*whole);
    } else {
      real(d.toDouble());
    }
  }
  void text(std::string_view utf8) {
    check(sqlite3_bind_text(stmt_, index_, utf8.data(), static_cast<int>(utf8.size()),
                            SQLITE_TRANSIENT));
  }
  void bytes(std::span<const std::uint8_t> data) {
    check(sqlite3_bind_blob64(stmt_, index_, data.data(), data.size(), SQLITE_TRANSIENT));
  }

 private:
  void check(int rc) const {
    if (rc != SQLITE_OK) session_.fail();
  }

  SqliteSession& session_;
  sqlite3_stmt* stmt_;
  int index_;
};

// Binds every parameter of `stmt` but the one numbered `except` (0: none).
void bindParameters(SqliteSession& session, sqlite3_stmt* stmt, const Parameters& params,
                    int except = 0) {
  const int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i) {
    if (i == except) continue;
    const char* raw = sqlite3_bind_parameter_name(stmt, i);
    if (raw == nullptr || raw[0] == '?') {
      throw databaseError("parameters must be named, as :name");
    }
    const std::string_view name(raw + 1);
    Binder binder(session, stmt, i);
    bindParameter(parameterValue(params, name), name, binder);
  }
}

std::int32_t codeOfStorage(int storage) noexcept {
  switch (storage) {
    case SQLITE_INTEGER:
      return code::kInteger;
    case SQLITE_FLOAT:
      return code::kDouble;
    case SQLITE_BLOB:
      return code::kLongVarBinary;
    default:
      return code::kVarWChar;  // text, and a column whose first value is NULL
  }
}

// The value in column `i` of the row `stmt` stands on, built as the column's code `c` asks.
// A column's value is read through the value object the statement holds for it: one lookup for
// the column, then plain reads of the value, where each sqlite3_column_* call would look the
// column up again. The value object is only valid until the statement moves, and used by the
// thread that steps the statement, as a session is (one thread at a time).
// Reads column `i` into `out` and gives its size, as columnSize does.
std::int32_t readColumn(sqlite3_stmt* stmt, int i, std::int32_t c, Variant& out) {
  sqlite3_value* const value = sqlite3_column_value(stmt, i);
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL:
      out = Variant::null();
      return 0;
    case SQLITE_INTEGER:
      assignInteger(out, sqlite3_value_int64(value), c);
      return 8;
    case SQLITE_FLOAT:
      assignShortestReal(out, sqlite3_value_double(value), c);
      return 8;
    case SQLITE_TEXT: {
      const auto* chars = reinterpret_cast<const char*>(sqlite3_value_text(value));
      if (!chars) throw databaseError("out of memory while reading a text value");
      const int size = sqlite3_value_bytes(value);
      assignText(out, std::string_view(chars, static_cast<std::size_t>(size)), c);
      return size;
    }
    default: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(value));
      const int size = sqlite3_value_bytes(value);
      if (!data && size > 0) throw databaseError("out of memory while reading a binary value");
      const std::span<const std::uint8_t> bytes(data, static_cast<std::size_t>(size));
      if (c == code::kGuid && size == 16) {
        out.assignText(guidOfBytes(bytes));
      } else {
        out = Variant::array(Array::bytes(bytes));
      }
      return size;
    }
  }
}

std::int32_t columnSize(sqlite3_stmt* stmt, int i) noexcept {
  sqlite3_value* const value = sqlite3_column_value(stmt, i);
  switch (sqlite3_value_type(value)) {
    case SQLITE_NULL:
      return 0;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      return 8;
    default:
      return sqlite3_value_bytes(value);
  }
}

// The names and codes of the columns of `stmt`. A column without a declared type takes its code
// from the value in the row `stmt` stands on, when it stands on one (`onRow`). Gives whether every
// column has a declared type, so that the description holds for any row.
bool describeColumns(sqlite3_stmt* stmt, bool onRow, std::vector<std::string>& names,
                     std::vector<std::int32_t>& codes) {
  const int n = sqlite3_column_count(stmt);
  names.reserve(static_cast<std::size_t>(n));
  codes.reserve(static_cast<std::size_t>(n));
  bool allDeclared = true;
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    names.emplace_back(name ? name : "");
    const char* declared = sqlite3_column_decltype(stmt, i);
    if (declared != nullptr && declared[0] != '\0') {
      codes.push_back(sqliteTypeCode(declared));
    } else {
      allDeclared = false;
      codes.push_back(onRow ? codeOfStorage(sqlite3_column_type(stmt, i)) : code::kVarWChar);
    }
  }
  return allDeclared;
}

// describeColumns for a statement of `statement`'s cache node, which keeps the description of a
// statement whose columns all have declared types: a page run again describes its columns once.
// Gives the kept description, or nullptr when there is none.
std::shared_ptr<const ColumnsDescription> describeColumns(const Statement& statement, bool onRow,
                                                          std::vector<std::string>& names,
                                                          std::vector<std::int32_t>& codes) {
  sqlite3_stmt* stmt = statement.get();
  CacheEntry* entry = statement.entry();
  const int reprepared = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
  if (entry && entry->described && entry->describedAt == reprepared) {
    names = entry->described->names;
    codes = entry->described->codes;
    return entry->described;
  }
  const bool allDeclared = describeColumns(stmt, onRow, names, codes);
  if (!entry) return nullptr;
  entry->described.reset();
  if (!allDeclared) return nullptr;
  std::vector<Text> nameTexts;
  nameTexts.reserve(names.size());
  for (const std::string& name : names) nameTexts.emplace_back(std::string_view(name));
  entry->described = std::make_shared<const ColumnsDescription>(
      ColumnsDescription{names, codes, std::move(nameTexts)});
  entry->describedAt = reprepared;
  return entry->described;
}

std::optional<std::vector<StatementColumn>> SqliteSession::describeStatement(std::string_view sql) {
  const Statement statement = prepare(trimStatement(sql));
  std::vector<std::string> names;
  std::vector<std::int32_t> codes;
  describeColumns(statement.get(), false, names, codes);
  std::vector<StatementColumn> columns(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    columns[i].name = std::move(names[i]);
    const char* declared = sqlite3_column_decltype(statement.get(), static_cast<int>(i));
    if (declared != nullptr && declared[0] != '\0') columns[i].typeCode = codes[i];
  }
  return columns;
}

class SqliteCursor final : public ColumnsCursor {
 public:
  // `sql` and `params` are what `statement` was prepared and bound from; a long Move runs them
  // again.
  SqliteCursor(SqliteSession& session, Statement statement, bool ownsTransaction,
               std::string_view sql, const Parameters& params)
      : session_(session), statement_(std::move(statement)), ownsTransaction_(ownsTransaction) {
    ++session_.openCursors_;
    sqlite3_stmt* stmt = statement_.get();
    if (sqlite3_stmt_readonly(stmt) && sqlite3_bind_parameter_index(stmt, kOffsetParameter) == 0) {
      sql_ = sql;
      params_ = params;
      reopenable_ = true;
    }
  }
  ~SqliteCursor() override { close(); }

  // Steps to the first row and fixes the column names and codes.
  void start() {
    step();
    described_ = describeColumns(statement_, onRow_, names_, codes_);
  }

  Text columnNameText(std::size_t column) const override {
    return described_ ? described_->nameTexts[column] : ColumnsCursor::columnNameText(column);
  }

  bool onRow() const noexcept override { return onRow_; }

  bool next() override {
    step();
    return onRow_;
  }
  void skip(std::uint64_t count) override {
    if (count >= kReopenFrom && onRow_ && reopenAt(rowsRead_ - 1 + count)) return;
    while (count-- > 0 && onRow_) step();
  }

  void readValue(std::size_t column, Variant& out) override {
    readColumn(statement_.get(), static_cast<int>(column), codes_[column], out);
  }
  // Keeps no value: each is read where it is asked for.
  const Variant& valueIn(std::size_t column, Variant& scratch) override {
    readColumn(statement_.get(), static_cast<int>(column), codes_[column], scratch);
    return scratch;
  }
  std::int32_t actualSize(std::size_t column) override {
    return columnSize(statement_.get(), static_cast<int>(column));
  }
  void readRow(Variant* values, std::int32_t* sizes) override {
    sqlite3_stmt* const stmt = statement_.get();
    for (std::size_t c = 0, n = codes_.size(); c < n; ++c) {
      sizes[c] = readColumn(stmt, static_cast<int>(c), codes_[c], values[c]);
    }
  }

  void close() noexcept override {
    if (closed_) return;
    closed_ = true;
    onRow_ = false;
    statement_.release();
    if (ownsTransaction_) sqlite3_exec(session_.db(), "COMMIT", nullptr, nullptr, nullptr);
    --session_.openCursors_;
  }

 private:
  void step() {
    const int rc = sqlite3_step(statement_.get());
    if (rc == SQLITE_ROW) {
      onRow_ = true;
      ++rowsRead_;
    } else if (rc == SQLITE_DONE) {
      onRow_ = false;
    } else {
      onRow_ = false;
      session_.fail();
    }
  }

  // Puts the cursor on row `offset` (0 is the first) by running the query again as
  // `SELECT * FROM (query) LIMIT -1 OFFSET n`. The rows must come from the snapshot the cursor has
  // read so far: a static cursor's transaction holds it; for a forward one the cursor opens a
  // transaction while its statement still reads, which keeps that statement's snapshot. False, and
  // nothing changed, when the query cannot be wrapped so; the caller then steps.
  bool reopenAt(std::uint64_t offset) {
    if (!reopenable_) return false;
    Statement wrapped;
    try {
      wrapped =
          session_.prepare("SELECT * FROM (" + sql_ + "\n) LIMIT -1 OFFSET " + kOffsetParameter);
    } catch (const AutomationError&) {
      reopenable_ = false;
      return false;
    }
    sqlite3_stmt* stmt = wrapped.get();
    if (static_cast<std::size_t>(sqlite3_column_count(stmt)) != names_.size()) {
      reopenable_ = false;
      return false;
    }
    const int at = sqlite3_bind_parameter_index(stmt, kOffsetParameter);
    bindParameters(session_, stmt, params_, at);
    const auto bounded = static_cast<sqlite3_int64>(
        std::min<std::uint64_t>(offset, std::numeric_limits<sqlite3_int64>::max()));
    if (sqlite3_bind_int64(stmt, at, bounded) != SQLITE_OK) session_.fail();
    if (sqlite3_get_autocommit(session_.db())) {
      session_.exec("BEGIN");
      ownsTransaction_ = true;
    }
    statement_ = std::move(wrapped);
    rowsRead_ = offset;
    step();
    return true;
  }

  SqliteSession& session_;
  Statement statement_;
  // The cached statement's description, when it keeps one: the names' Texts the fields share.
  std::shared_ptr<const ColumnsDescription> described_;
  bool ownsTransaction_;
  bool onRow_ = false;
  bool closed_ = false;
  bool reopenable_ = false;
  std::uint64_t rowsRead_ = 0;  // rows stepped onto from the first: the current row is one less
  std::string sql_;
  Parameters params_;
};

// The rows of a statement that changes data and gives rows (INSERT, UPDATE or DELETE with
// RETURNING), all read when it runs, for a static cursor: it counts them without running the
// statement twice. SQLite makes every change of such a statement at its first step and holds the
// rows itself until they are read, so reading them at once changes nothing but where they wait. At
// most kReturnedRowsBytes of them are kept.
class ReturnedRowsCursor final : public ColumnsCursor {
 public:
  // Runs `stmt`, bound and not yet stepped, to its end. Raises when it fails or its rows pass the
  // limit, `stmt` then standing part way.
  ReturnedRowsCursor(SqliteSession& session, sqlite3_stmt* stmt) {
    std::size_t bytes = 0;
    for (bool first = true;; first = false) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) session.fail();
      if (first) describeColumns(stmt, true, names_, codes_);
      for (std::size_t i = 0; i < names_.size(); ++i) {
        const int column = static_cast<int>(i);
        readColumn(stmt, column, codes_[i], values_.emplace_back());
        sizes_.push_back(columnSize(stmt, column));
        bytes += sizeof(Variant) + static_cast<std::size_t>(sizes_.back());
      }
      if (bytes > kReturnedRowsBytes) {
        throw databaseError(
            "a static cursor keeps the rows of a statement that changes data in memory, and these "
            "take more than " +
            std::to_string(kReturnedRowsBytes >> 20) +
            " MiB; the statement was undone. A forward cursor streams them");
      }
      ++rows_;
    }
    if (names_.empty()) describeColumns(stmt, false, names_, codes_);
  }

  std::size_t rowCount() const noexcept { return rows_; }

  bool onRow() const noexcept override { return index_ < rows_; }
  bool next() override { return ++index_ < rows_; }
  void skip(std::uint64_t count) override {
    index_ += static_cast<std::size_t>(std::min<std::uint64_t>(count, rows_ - index_));
  }
  void readValue(std::size_t column, Variant& out) override { out = values_[at(column)]; }
  const Variant* keptValue(std::size_t column) const noexcept override {
    return &values_[at(column)];
  }
  std::int32_t actualSize(std::size_t column) override { return sizes_[at(column)]; }
  void close() noexcept override {
    index_ = rows_;
    values_ = {};
    sizes_ = {};
  }

 private:
  std::size_t at(std::size_t column) const noexcept { return index_ * names_.size() + column; }

  std::vector<Variant> values_;  // row by row
  std::vector<std::int32_t> sizes_;
  std::size_t rows_ = 0;
  std::size_t index_ = 0;
};

std::int64_t SqliteSession::countRows(std::string_view sql, const Parameters& params) {
  Statement counting;
  try {
    counting = prepare(countingQuery(withoutTrailingOrderBy(trimStatement(sql))));
  } catch (const AutomationError&) {
    // EXPLAIN, PRAGMA and the like give rows but are no subquery: a second copy of the statement
    // is stepped through instead, in the caller's transaction and so in the cursor's snapshot.
    Statement copy = prepare(sql);
    bindParameters(*this, copy.get(), params);
    std::int64_t rows = 0;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(copy.get())) == SQLITE_ROW) ++rows;
    if (rc != SQLITE_DONE) fail();
    return rows;
  }
  bindParameters(*this, counting.get(), params);
  if (sqlite3_step(counting.get()) != SQLITE_ROW) fail();
  return sqlite3_column_int64(counting.get(), 0);
}

CursorResult SqliteSession::readReturnedRows(Statement statement) {
  // Under a savepoint, so that rows beyond the limit undo the statement instead of leaving its
  // changes behind an error.
  exec("SAVEPOINT aspservice_returning");
  try {
    auto cursor = std::make_unique<ReturnedRowsCursor>(*this, statement.get());
    statement.release();
    exec("RELEASE aspservice_returning");
    CursorResult result;
    result.recordCount = static_cast<std::int64_t>(cursor->rowCount());
    result.cursor = std::move(cursor);
    return result;
  } catch (...) {
    statement.release();
    sqlite3_exec(db_, "ROLLBACK TO aspservice_returning", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "RELEASE aspservice_returning", nullptr, nullptr, nullptr);
    throw;
  }
}

CursorResult SqliteSession::execute(std::string_view sql, const Parameters& params,
                                    CursorKind kind) {
  Statement statement = prepare(sql);
  bindParameters(*this, statement.get(), params);
  const bool query = sqlite3_column_count(statement.get()) > 0;
  // A statement that changes data runs once: a static cursor reads its rows first and counts them.
  if (kind == CursorKind::Static && query && !sqlite3_stmt_readonly(statement.get())) {
    return readReturnedRows(std::move(statement));
  }
  CursorResult result;
  bool ownsTransaction = false;
  if (kind == CursorKind::Static && query) {
    // One read transaction around the count and the rows, so both see the same snapshot.
    if (sqlite3_get_autocommit(db_)) {
      exec("BEGIN");
      ownsTransaction = true;
    }
    try {
      result.recordCount = countRows(sql, params);
    } catch (...) {
      if (ownsTransaction) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  } else if (kind == CursorKind::Static) {
    result.recordCount = 0;
  }
  // The cursor ends the transaction, also when the first step fails.
  auto cursor = std::make_unique<SqliteCursor>(*this, std::move(statement), ownsTransaction,
                                               trimStatement(sql), params);
  cursor->start();
  result.cursor = std::move(cursor);
  return result;
}

}  // namespace

Target resolveSqlite(std::string_view url, const std::filesystem::path& siteFolder) {
  std::string_view rest = url.substr(kSqliteSchemes[0].size());
  bool readOnly = false;
  bool create = false;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view item = query.substr(0, amp);
      if (item == "mode=ro") {
        readOnly = true;
        create = false;
      } else if (item == "mode=rwc") {
        readOnly = false;
        create = true;
      } else if (item == "mode=rw") {
        readOnly = false;
        create = false;
      } else {
        throw databaseError("unknown option \"" + std::string(item) + "\" in a sqlite URL");
      }
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
  }
  if (rest.starts_with("//")) rest.remove_prefix(2);  // sqlite://PATH reads as sqlite:PATH
  if (rest.empty()) throw databaseError("a sqlite URL needs a file path");
  std::filesystem::path path(rest);
  if (path.is_relative() && !siteFolder.empty()) path = siteFolder / path;
  path = path.lexically_normal();
  return {.location = path.string(), .readOnly = readOnly, .create = create};
}

std::unique_ptr<Session> openSqliteSession(const Target& target) {
  return std::make_unique<SqliteSession>(target);
}

FileIdentity identifySqliteFile(const Target& target) noexcept {
  struct stat status {};
  if (::stat(target.location.c_str(), &status) != 0) return {};
  return {.exists = true,
          .device = static_cast<std::uint64_t>(status.st_dev),
          .inode = static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace asp::ado
