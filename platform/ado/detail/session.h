// The seam between the recordset objects and a database driver.
//
// A `Session` is one open database connection; it is used by one thread at a time (the page that
// leased it from the pool). `Session::execute` runs one statement and hands back a `Cursor` that
// streams its rows. A cursor stands on its first row (or at the end) when it is returned; it
// borrows its session, so the session must outlive it. Every failure raises `databaseError`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ado/connection.h"

namespace asp {
class Variant;
}

namespace asp::ado {

// One result being read. Column names and codes are fixed once the cursor exists.
class Cursor {
 public:
  virtual ~Cursor() = default;

  virtual std::size_t columnCount() const noexcept = 0;
  virtual std::string_view columnName(std::size_t column) const noexcept = 0;
  virtual std::int32_t typeCode(std::size_t column) const noexcept = 0;

  // Whether the cursor stands on a row.
  virtual bool onRow() const noexcept = 0;
  // Moves to the next row; false (and no longer on a row) past the last one.
  // Requires: onRow().
  virtual bool next() = 0;
  // Moves `count` rows forward without building any value; stops at the end.
  // Requires: onRow().
  virtual void skip(std::uint64_t count) = 0;

  // The value of `column` in the current row. Requires: onRow(), column < columnCount().
  virtual void readValue(std::size_t column, Variant& out) = 0;
  // The same value as the cursor keeps it, valid until the cursor moves or closes; nullptr when it
  // keeps none and builds a value as it is read.
  virtual const Variant* keptValue(std::size_t) const noexcept { return nullptr; }
  // Bytes the value takes: its text or blob length, the width of a fixed-size value, 0 for NULL.
  virtual std::int32_t actualSize(std::size_t column) = 0;
  // Every column's value and size at once, as readValue and actualSize give them, into
  // `values[0..columnCount())` and `sizes[0..columnCount())`: for a reader of whole rows. A failure
  // may leave some of them changed. Requires: onRow().
  virtual void readRow(Variant* values, std::int32_t* sizes) {
    for (std::size_t c = 0, n = columnCount(); c < n; ++c) {
      readValue(c, values[c]);
      sizes[c] = actualSize(c);
    }
  }

  // Ends the statement and its transaction. Safe to call twice; the destructor calls it.
  virtual void close() noexcept = 0;
};

struct CursorResult {
  std::unique_ptr<Cursor> cursor;
  std::int64_t recordCount = -1;  // -1 for a forward cursor
};

class Session {
 public:
  virtual ~Session() = default;

  virtual CursorResult execute(std::string_view sql, const Parameters& params, CursorKind kind) = 0;
  // False once the connection is known to be broken: the pool then drops it.
  virtual bool healthy() const noexcept = 0;
  // Whether the session is back to its resting state (no open cursor or transaction of ours) and
  // may be handed to the next page.
  virtual bool idle() const noexcept = 0;
};

// Opens a session for `url`, already resolved (an absolute path for SQLite).
std::unique_ptr<Session> openSqliteSession(const std::string& path, bool readOnly);
std::unique_ptr<Session> openPostgresSession(const std::string& conninfo);

}  // namespace asp::ado
