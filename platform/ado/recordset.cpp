/*
 * Presents a database cursor as the Recordset, Fields and Field objects that pages read, with the
 * member tables through which calls by name reach them. The three classes share one RowState:
 * Recordset moves its cursor and raises its row number, and a Field compares that number with the
 * one it last built for to decide whether to fetch again. Running out of rows and closing both go
 * through RowState::finish, which drops the cursor and the session, so eof or closed has to be
 * tested before the cursor is used. The small rs, fs and f functions unpack arguments and pack
 * results, leaving the state checks to the class methods.
 */
#include "platform/ado/recordset.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "platform/ado/connection.h"
#include "platform/ado/detail/session.h"
#include "src/automation/ascii.h"
#include "src/automation/operations.h"

namespace asp::ado {

namespace {

// Raises a database error. Out of line and cold, so that the members that check for one before
// their work (every field fetch and read) keep no frame for building the message.
[[noreturn, gnu::cold, gnu::noinline]] void raiseDatabaseError(const char* message) {
  throw databaseError(message);
}

}  // namespace

// What a recordset and its fields share: the cursor and where it stands. It outlives the recordset
// while a page still holds one of its fields.
struct RowState {
  std::shared_ptr<Session> session;
  std::unique_ptr<Cursor> cursor;
  std::int64_t recordCount = -1;
  // Set once, by the Recordset constructor, when the cursor starts on no row. Moves leave it
  // alone, so BOF stays false once there was a row.
  bool empty = false;
  bool eof = false;
  // Implies eof, since close() runs finish() before setting it.
  bool closed = false;
  // Starts at 1 because a new Field has 0 in builtForRow_, so its first read cannot take the unset
  // current_ for a value.
  std::uint64_t row = 1;  // counts moves, so a field knows whether its value is current

  void requireOpen() const {
    if (closed) raiseDatabaseError("the recordset is closed");
  }
  // Past the last row: the statement is done, so its session can serve the next page.
  void finish() noexcept {
    eof = true;
    // The cursor reads from the session, so it is closed and destroyed before the session is let
    // go. A second call finds both pointers null and changes nothing, which lets close() follow a
    // natural end of rows.
    if (cursor) cursor->close();
    cursor.reset();
    session.reset();
  }
};

namespace {

void requireArgument(Args args, std::size_t index, const char* member) {
  // A slot that is present but null counts as missing too, so callers may dereference args[index]
  // afterwards.
  if (index >= args.size() || args[index] == nullptr) {
    throw databaseError(std::string(member) + ": argument missing");
  }
}

// --- Recordset members ---

const Variant& rsFields(Dispatch& self, Args args) {
  const Recordset& rs = Recordset::self(self);
  // Both returns pass through fieldsObject(), so a closed recordset raises before the index is
  // looked at.
  if (!args.empty() && args[0] != nullptr) return rs.fields().item(*args[0]);
  return rs.fieldsObject();
}
void rsEof(Dispatch& self, Args, Variant& result) {
  result = Variant::boolean(Recordset::self(self).eof());
}
void rsBof(Dispatch& self, Args, Variant& result) {
  result = Variant::boolean(Recordset::self(self).bof());
}
void rsMoveNext(Dispatch& self, Args, Variant&) { Recordset::self(self).moveNext(); }
void rsMove(Dispatch& self, Args args, Variant&) {
  requireArgument(args, 0, "Move");
  const double count = toDouble(*args[0]);
  // Written as a negated >= so that NaN is refused along with the negatives. Below, 2.4 moves 2
  // rows and 2.5 moves 3; 9.2e18 lies just under the largest int64, about 9.22e18, so the cast
  // never meets a value out of range.
  if (!(count >= 0)) throw databaseError("Move: the count must not be negative");
  // A fraction rounds to the nearest row; a count beyond any result simply reaches the end.
  Recordset::self(self).move(count >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                                             : static_cast<std::int64_t>(count + 0.5));
}
void rsRecordCount(Dispatch& self, Args, Variant& result) {
  const std::int64_t count = Recordset::self(self).recordCount();
  // A count too large for a Long, such as 3000000000, is given as a Double instead of being cut to
  // 32 bits.
  result = count >= std::numeric_limits<std::int32_t>::min() &&
                   count <= std::numeric_limits<std::int32_t>::max()
               ? Variant::longInt(static_cast<std::int32_t>(count))
               : Variant::dbl(static_cast<double>(count));
}
void rsClose(Dispatch& self, Args, Variant&) { Recordset::self(self).close(); }

constexpr ParamInfo kIndexParam[] = {{"Index", Kind::Variant, kParamIn | kParamOptional}};
constexpr ParamInfo kRequiredIndexParam[] = {{"Index", Kind::Variant, kParamIn}};
constexpr ParamInfo kMoveParams[] = {{"NumRecords", Kind::Variant, kParamIn}};

constexpr MemberInfo kRecordsetMembers[] = {
    readProperty<rsFields>("Fields", kDispIdValue, InvokeKind::PropertyGet | InvokeKind::Method,
                           kIndexParam, Kind::Object, 0),
    {"EOF", 1, InvokeKind::PropertyGet, {}, Kind::Boolean, 0, rsEof},
    {"BOF", 2, InvokeKind::PropertyGet, {}, Kind::Boolean, 0, rsBof},
    {"MoveNext", 3, InvokeKind::Method, {}, Kind::Empty, 0, rsMoveNext},
    {"Move", 4, InvokeKind::Method, kMoveParams, Kind::Empty, 1, rsMove},
    {"RecordCount", 5, InvokeKind::PropertyGet, {}, Kind::Long, 0, rsRecordCount},
    {"Close", 6, InvokeKind::Method, {}, Kind::Empty, 0, rsClose},
};

// --- Fields members ---

const Variant& fsItem(Dispatch& self, Args args) {
  requireArgument(args, 0, "Item");
  return Fields::self(self).item(*args[0]);
}
void fsCount(Dispatch& self, Args, Variant& result) {
  result = Variant::longInt(static_cast<std::int32_t>(Fields::self(self).count()));
}

constexpr MemberInfo kFieldsMembers[] = {
    readProperty<fsItem>("Item", kDispIdValue, InvokeKind::PropertyGet | InvokeKind::Method,
                         kRequiredIndexParam, Kind::Object, 1),
    {"Count", 1, InvokeKind::PropertyGet, {}, Kind::Long, 0, fsCount},
};

// --- Field members ---

const Variant& fValue(Dispatch& self, Args) { return Field::self(self).value(); }
// Name and Type come from what the Field stored when it was built, so they can be read at EOF and
// after Close, unlike Value.
const Variant& fName(Dispatch& self, Args) { return Field::self(self).nameValue(); }
const Variant& fType(Dispatch& self, Args) { return Field::self(self).typeValue(); }
void fActualSize(Dispatch& self, Args, Variant& result) {
  result = Variant::longInt(Field::self(self).actualSize());
}

constexpr MemberInfo kFieldMembers[] = {
    readProperty<fValue>("Value", kDispIdValue, InvokeKind::PropertyGet, {}, Kind::Variant, 0),
    readProperty<fName>("Name", 1, InvokeKind::PropertyGet, {}, Kind::String, 0),
    readProperty<fType>("Type", 2, InvokeKind::PropertyGet, {}, Kind::Long, 0),
    {"ActualSize", 3, InvokeKind::PropertyGet, {}, Kind::Long, 0, fActualSize},
};

}  // namespace

// --- Recordset ---

const TypeInfo& Recordset::typeInfo() {
  static const TypeInfo info{
      .className = "Recordset",
      .interfaceName = "Recordset",
      .iid = kIidRecordset,
      .flags = kTypeDual | kTypeOleAutomation,
      .members = kRecordsetMembers,
  };
  return info;
}

Recordset::Recordset(std::shared_ptr<Session> session, std::unique_ptr<Cursor> cursor,
                     std::int64_t recordCount)
    : state_(std::make_shared<RowState>()) {
  state_->session = std::move(session);
  state_->cursor = std::move(cursor);
  state_->recordCount = recordCount;
  // Building the fields reads column names and types from the cursor, so it has to come before
  // finish() below drops it. A result without rows therefore still has its named fields.
  fields_ = Variant::object(makeObject<Fields>(state_));
  if (!state_->cursor->onRow()) {
    state_->empty = true;
    state_->finish();
  }
}

// A Field the page still holds shares state_, so releasing the recordset's own pointer would not
// end the statement; closing does, and marks the state closed for that Field.
Recordset::~Recordset() { close(); }

bool Recordset::eof() const {
  state_->requireOpen();
  return state_->eof;
}

bool Recordset::bof() const {
  state_->requireOpen();
  return state_->empty;
}

namespace {
thread_local std::uint64_t tRowsStepped = 0;
}  // namespace

std::uint64_t rowsSteppedOnThisThread() noexcept { return tRowsStepped; }

void Recordset::moveNext() {
  state_->requireOpen();
  if (state_->eof) throw databaseError("MoveNext: the recordset is already past its last row");
  // Raised before the cursor steps, so that if next() throws, no Field takes its old value for the
  // current one.
  ++state_->row;
  // The step off the last row counts as well: a loop over 3 rows adds 3. Move adds nothing here.
  ++tRowsStepped;
  if (!state_->cursor->next()) state_->finish();
}

void Recordset::move(std::int64_t count) {
  state_->requireOpen();
  if (count < 0) throw databaseError("Move: the count must not be negative");
  // Moving on at the end is quietly accepted, where moveNext raises. A count of 0 leaves before
  // the row number changes, so values already built stay current.
  if (count == 0 || state_->eof) return;
  ++state_->row;
  state_->cursor->skip(static_cast<std::uint64_t>(count));
  if (!state_->cursor->onRow()) state_->finish();
}

std::int64_t Recordset::recordCount() const {
  state_->requireOpen();
  return state_->recordCount;
}

void Recordset::close() noexcept {
  if (state_->closed) return;
  state_->finish();
  state_->closed = true;
}

Fields& Recordset::fields() const { return Fields::self(*fieldsObject().asObject()); }

const Variant& Recordset::fieldsObject() const {
  state_->requireOpen();
  return fields_;
}

// --- Fields ---

const TypeInfo& Fields::typeInfo() {
  static const TypeInfo info{
      .className = "Fields",
      .interfaceName = "Fields",
      .iid = kIidFields,
      .flags = kTypeDual | kTypeOleAutomation,
      .members = kFieldsMembers,
  };
  return info;
}

namespace {

// One Field per column of the cursor `state` reads.
std::vector<Variant> fieldObjects(const std::shared_ptr<RowState>& state) {
  const std::size_t n = state->cursor->columnCount();
  std::vector<Variant> fields;
  fields.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    fields.push_back(Variant::object(makeObject<Field>(state, i)));
  return fields;
}

}  // namespace

// Members are initialised in the order the header declares them: state_ has to come before
// fields_, which reads the cursor through it, and fields_ before count_.
Fields::Fields(std::shared_ptr<RowState> state)
    : state_(std::move(state)), fields_(fieldObjects(state_)), count_(fields_.size()) {}

const Variant& Fields::itemOtherwise(const Variant& index) const {
  // A text is always taken as a name, even "0". Columns are searched in order, so when a join
  // yields two named id, the first one is given.
  if (index.isString()) {
    const std::string_view wanted = index.asText().utf8();
    for (const Variant& f : fields_) {
      if (equalsIgnoringAsciiCase(fieldIn(f).name().utf8(), wanted)) return f;
    }
    throw databaseError("no field named \"" + std::string(wanted) + "\"");
  }
  // A loop counter is an Integer; toLong gives it unchanged.
  const std::int32_t i = index.kind() == Kind::Integer ? index.asInteger() : toLong(index);
  // The sign is tested before the cast to an unsigned size. With 3 fields, 0 to 2 pass, while -1
  // and 3 raise. An Integer that failed the quick test in item() ends here and gets its message.
  if (i < 0 || static_cast<std::size_t>(i) >= fields_.size()) {
    throw databaseError("no field at index " + std::to_string(i) + " (the recordset has " +
                        std::to_string(fields_.size()) + ")");
  }
  return fields_[static_cast<std::size_t>(i)];
}

// --- Field ---

const TypeInfo& Field::typeInfo() {
  static const TypeInfo info{
      .className = "Field",
      .interfaceName = "Field",
      .iid = kIidField,
      .flags = kTypeDual | kTypeOleAutomation,
      .members = kFieldMembers,
  };
  return info;
}

// The parameter is empty once moved from, so the name and type are read through state_, which the
// header declares first.
Field::Field(std::shared_ptr<RowState> state, std::size_t column)
    : state_(std::move(state)),
      column_(column),
      name_(state_->cursor->columnNameText(column)),
      type_(Variant::longInt(state_->cursor->typeCode(column))) {}

const Variant& Field::value() {
  // A closed recordset is past its last row too (close finishes it), so one test serves both on
  // the way to the value; the closed one is told first, as requireOpen would.
  if (state_->eof) {
    state_->requireOpen();
    raiseDatabaseError("Value: the recordset is past its last row");
  }
  // Further reads in the same row give current_ back without asking the cursor. It may point into
  // the cursor itself, which finish() destroys without changing the row number, so the eof test
  // above has to come first.
  if (builtForRow_ != state_->row) {
    current_ = &state_->cursor->valueIn(column_, value_);
    // Recorded only after valueIn returns; if that throws, the next read tries again.
    builtForRow_ = state_->row;
  }
  return *current_;
}

std::int32_t Field::actualSize() {
  // Tested first because close() sets eof too; the other way round, a closed recordset would be
  // reported as past its last row.
  state_->requireOpen();
  if (state_->eof) throw databaseError("ActualSize: the recordset is past its last row");
  return state_->cursor->actualSize(column_);
}

}  // namespace asp::ado
