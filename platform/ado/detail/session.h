// The seam between the recordset objects and a database driver.
//
// A `Session` is one open database connection; it is used by one thread at a time (the page that
// leased it from the pool). `Session::execute` runs one statement and hands back a `Cursor` that
// streams its rows. A cursor stands on its first row (or at the end) when it is returned; it
// borrows its session, so the session must outlive it. Every failure raises `databaseError`.
//
// Below the two interfaces: what every backend's session does the same way (a parameter's value
// looked up and normalised for binding, a query wrapped for counting, a cursor's column list), so
// that each backend writes only what its driver makes different. Backends are listed in
// backends.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ado/connection.h"
#include "src/automation/operations.h"
#include "src/automation/variant.h"

namespace asp::ado {

// One result being read. Column names and codes are fixed once the cursor exists.
class Cursor {
 public:
  virtual ~Cursor() = default;

  virtual std::size_t columnCount() const noexcept = 0;
  virtual std::string_view columnName(std::size_t column) const noexcept = 0;
  virtual std::int32_t typeCode(std::size_t column) const noexcept = 0;
  // The name of `column` as a Text. A cursor whose names outlive it (kept with a cached statement)
  // gives the same buffer for every cursor of the statement, so that what a writer kept for a
  // name is known again by its buffer on the next page.
  virtual Text columnNameText(std::size_t column) const { return Text(columnName(column)); }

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
  // The value as keptValue gives it, or else read into `scratch` as readValue does: both in one
  // call, for a field that reads its value once a row. Valid until the cursor moves or closes, or
  // `scratch` is next used. Requires: onRow(), column < columnCount().
  virtual const Variant& valueIn(std::size_t column, Variant& scratch) {
    if (const Variant* kept = keptValue(column)) return *kept;
    readValue(column, scratch);
    return scratch;
  }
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
  // Prepares `sql` as execute would, without running it: a statement naming a table or column the
  // database lacks raises databaseError with the database's message. Nothing is bound or changed.
  virtual void checkStatement(std::string_view sql) = 0;
  // The columns `sql` gives, as the backend tells them from the statement prepared without
  // running it; nullopt when it cannot tell without running it (the default). Raises as
  // checkStatement does.
  virtual std::optional<std::vector<StatementColumn>> describeStatement(std::string_view sql) {
    checkStatement(sql);
    return std::nullopt;
  }
  // False once the connection is known to be broken: its link to the database lost (the driver's
  // own connection state, or a failure whose class says so: PostgreSQL's SQLSTATE class 08 and
  // 57P01-57P03, ODBC's 08xxx). The pool then drops it and the idle sessions of its URL, and
  // Connection::execute runs the first statement of a connection again on a new session when it
  // failed on a session from the pool that is broken after it (connection.h). So a backend must
  // report a lost link here, and must leave healthy() true for every other failure (a syntax
  // error, a constraint, a missing table), which a second try would only repeat.
  virtual bool healthy() const noexcept = 0;
  // Why this session holds a query's whole result in memory instead of streaming it (a driver
  // that reads every row before the first is handed on); empty when it streams.
  virtual std::string memoryNote() const { return {}; }
  // Whether the session is back to its resting state (no open cursor or transaction of ours) and
  // may be handed to the next page.
  virtual bool idle() const noexcept = 0;
  // The server this session reached (Connection::server); empty when there is none to tell.
  virtual std::string server() const { return {}; }
};

// A cursor whose column names and codes are fixed when it is made: the cursor fills `names_` and
// `codes_`, one entry per column, before it is handed out, and never changes them after.
class ColumnsCursor : public Cursor {
 public:
  std::size_t columnCount() const noexcept final { return names_.size(); }
  std::string_view columnName(std::size_t column) const noexcept final { return names_[column]; }
  std::int32_t typeCode(std::size_t column) const noexcept final { return codes_[column]; }

 protected:
  std::vector<std::string> names_;
  std::vector<std::int32_t> codes_;
};

// The value given for the parameter `name` (without its colon). Raises when `params` has none.
const Variant& parameterValue(const Parameters& params, std::string_view name);

// Raises the error for a parameter whose value no database can take (an object, an array of
// anything but bytes).
[[noreturn]] void failUnbindable(const Variant& value, std::string_view name);

// Raises the error for a text parameter holding a NUL character, for a backend that cannot bind
// one: the database would take the text cut at the NUL, and match what the page did not ask for.
[[noreturn]] void failNulInText(std::string_view name);

// Hands the value of the parameter `name` to the one member of `to` that binds its kind:
//   null()                     Empty and Null
//   boolean(bool)              Boolean
//   integer(std::int64_t)      Byte, Integer, Long
//   real(double)               Single, Double
//   currency(const Currency&)  Currency
//   decimal(const Decimal&)    Decimal
//   text(std::string_view)     String, and Date as its text; valid for the call only
//   bytes(std::span<const std::uint8_t>)  an array of bytes
// and raises failUnbindable for any other value, so every backend refuses the same values with the
// same message. `Binder::kTakesNul` says whether text holding a NUL character reaches the database
// whole (SQLite binds a length); when it does not, such a text is refused with failNulInText.
template <class Binder>
void bindParameter(const Variant& value, std::string_view name, Binder& to) {
  switch (value.kind()) {
    case Kind::Empty:
    case Kind::Null:
      return to.null();
    case Kind::Boolean:
      return to.boolean(value.asBoolean());
    case Kind::Byte:
    case Kind::Integer:
    case Kind::Long:
      return to.integer(toLong(value));
    case Kind::Single:
    case Kind::Double:
      return to.real(toDouble(value));
    case Kind::Currency:
      return to.currency(value.asCurrency());
    case Kind::Decimal:
      return to.decimal(value.asDecimal());
    case Kind::Date:
    case Kind::String: {
      const Text text = textOf(value);
      if constexpr (!Binder::kTakesNul) {
        if (text.utf8().find('\0') != std::string_view::npos) failNulInText(name);
      }
      return to.text(text.utf8());
    }
    case Kind::Array:
      if (value.asArray().elementKind() == Kind::Byte) return to.bytes(value.asArray().byteData());
      break;
    default:
      break;
  }
  failUnbindable(value, name);
}

// Whether a COMMIT, END or ROLLBACK statement leaves no transaction open: not when it goes back TO
// a savepoint, nor when it starts the next transaction AND CHAIN (but AND NO CHAIN). For a backend
// that follows the page's own transaction by its statements' keywords.
bool endsTransaction(std::string_view statement) noexcept;

// Whether the page's own transaction is open after `statement`, whose leading keyword (upper case)
// is `keyword`, when it was open before as `wasOpen` says: BEGIN and START open it, a COMMIT, END
// or ROLLBACK that endsTransaction ends it, anything else leaves it as it was.
bool pageTransactionAfter(std::string_view keyword, std::string_view statement,
                          bool wasOpen) noexcept;

// `SELECT count(*)` over the rows of `query` (a statement trimmed of its closing semicolon), in a
// form every backend reads: the subquery is named, and a line break keeps a closing line comment
// of the query from swallowing the ")".
std::string countingQuery(std::string_view query);

}  // namespace asp::ado
