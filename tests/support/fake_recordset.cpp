/*
 * An in-memory recordset that answers late-bound calls, counts and logs them, and can be told to
 * fail at a chosen call. The recordset, its Fields collection and its Field objects all work on
 * one shared state, which holds the columns, the rows and the current position. Each invoke
 * function reports to `FakeRecordsetState::call` before it does its work, so a call that then
 * fails is counted and logged as well. Tests steer and inspect the fake through plain C++ methods,
 * which leave the counts alone.
 */
#include "tests/support/fake_recordset.h"

#include <utility>

#include "src/automation/status.h"
#include "src/automation/operations.h"
#include "tests/support/test_host.h"

namespace asp::test {

namespace {
constexpr std::int32_t kItemNotFound = 3265;     // no item of that name or index
constexpr std::int32_t kNoCurrentRecord = 3021;  // BOF or EOF is true
constexpr std::string_view kSource = "FakeRecordset";

// Declared ahead because the state owns these objects while they in turn refer back to the state.
class FakeFields;
class FakeField;
}  // namespace

// One planned failure. `nth` counts from 1, and 0 makes every call of the member fail.
struct FakeSwitch {
  RecordsetMember member;
  int nth;
  std::int32_t number;
  std::string description;
};

class FakeRecordsetState {
 public:
  std::vector<FakeColumn> columns;
  std::vector<std::vector<Variant>> rows;
  // How many records the recordset claims to have, which may differ from `rows.size()` after
  // `cycleRows`.
  std::size_t records = 0;
  // Counts from 0. -1 stands before the first record, and a value equal to `records` stands after
  // the last.
  long position = 0;
  // When set, RecordCount gives this value in place of the true number.
  std::optional<Variant> recordCount;
  std::vector<std::pair<long, std::vector<FakeColumn>>> columnChanges;

  std::array<int, kRecordsetMemberCount> counts{};
  std::vector<FakeSwitch> switches;
  std::vector<std::string> log;
  bool keepLog = true;
  std::shared_ptr<HostState> host;

  // The state owns the collection and the fields, and they hold it weakly. Strong references both
  // ways would form a cycle that is never freed.
  ComPtr<FakeFields> fields;
  std::vector<ComPtr<FakeField>> fieldObjects;

  // Counts and logs one call of `member`; raises its switched-on failure, if any. `entry` is only
  // built when someone keeps the log.
  template <class Entry>
  void call(RecordsetMember member, Entry&& entry) {
    // Counted before anything can be thrown, so a failing call uses up its number: with a failure
    // set for call 2, the third call goes through again.
    const int nth = ++counts[static_cast<std::size_t>(member)];
    if (keepLog || host) {
      std::string text = entry();
      // The host gets a copy first, because the next line moves the text away.
      if (host) host->calls.push_back(text);
      if (keepLog) log.push_back(std::move(text));
    }
    // Failures are tried in the order they were added, and the first match is raised.
    for (const FakeSwitch& s : switches) {
      if (s.member == member && (s.nth == 0 || s.nth == nth)) {
        throw AutomationError(s.number, s.description, std::string(kSource));
      }
    }
  }

  // The position is checked against `records`, then wrapped onto the stored rows: with 3 rows and
  // 10 records, position 7 reads row 1. There must be at least one row whenever `records` is above
  // zero, since the remainder divides by the number of rows. The column index is not checked.
  const Variant& valueAt(std::size_t column) const {
    if (position < 0 || static_cast<std::size_t>(position) >= records) {
      throw AutomationError(kNoCurrentRecord,
                            "Either BOF or EOF is True, or the current record has been deleted",
                            std::string(kSource));
    }
    return rows[static_cast<std::size_t>(position) % rows.size()][column];
  }
};

namespace {

// A caller may keep a field longer than its recordset. The use of such a field then raises an
// error instead of touching freed state, and the returned pointer keeps the state alive for the
// length of the call.
std::shared_ptr<FakeRecordsetState> lockState(const std::weak_ptr<FakeRecordsetState>& weak) {
  std::shared_ptr<FakeRecordsetState> state = weak.lock();
  if (!state) throw AutomationError(kFail, "The recordset is gone", std::string(kSource));
  return state;
}

class FakeField final : public DispatchObject<FakeField> {
 public:
  static const TypeInfo& typeInfo();
  FakeField(std::weak_ptr<FakeRecordsetState> state, std::size_t index)
      : state_(std::move(state)), index_(index) {}

  // Serves all three properties of a field. The access is recorded first, so reading Value with no
  // current record is still counted. Name and Type need no current record; Value does.
  Variant member(RecordsetMember which) {
    const auto state = lockState(state_);
    state->call(which, [&] {
      const char* name = which == RecordsetMember::Type   ? "Type"
                         : which == RecordsetMember::Name ? "Name"
                                                          : "Value";
      return "Field(" + std::to_string(index_) + ")." + name;
    });
    // Looked up at each call and not stored in the field, so a field object that a caller already
    // holds shows the new name and type after a column change.
    const FakeColumn& column = state->columns[index_];
    switch (which) {
      case RecordsetMember::Type:
        return column.type;
      case RecordsetMember::Name:
        return column.name;
      default:
        return state->valueAt(index_);
    }
  }

 private:
  std::weak_ptr<FakeRecordsetState> state_;
  std::size_t index_;
};

// The member table takes plain function pointers, so the property is a template argument and each
// one gets a function of its own.
template <RecordsetMember Which>
void invokeFieldMember(Dispatch& self, Args, Variant& result) {
  result = FakeField::self(self).member(Which);
}

// Value carries `kDispIdValue`, which makes it the default member: using a field where a value is
// expected reads Value. The tables are static because `info` and its callers refer to them after
// this function returns.
const TypeInfo& FakeField::typeInfo() {
  static const MemberInfo members[] = {
      {"Value",
       kDispIdValue,
       InvokeKind::PropertyGet,
       {},
       Kind::Variant,
       0,
       &invokeFieldMember<RecordsetMember::Value>},
      {"Name",
       1,
       InvokeKind::PropertyGet,
       {},
       Kind::String,
       0,
       &invokeFieldMember<RecordsetMember::Name>},
      {"Type",
       2,
       InvokeKind::PropertyGet,
       {},
       Kind::Long,
       0,
       &invokeFieldMember<RecordsetMember::Type>},
  };
  static const TypeInfo info{
      .className = "Field",
      .interfaceName = "Field",
      .iid = Guid::of("{3B0C9E61-7A52-4F1D-8E27-5D9A1C6B4F08}"),
      .members = members,
  };
  return info;
}

class FakeFields final : public DispatchObject<FakeFields> {
 public:
  static const TypeInfo& typeInfo();
  explicit FakeFields(std::weak_ptr<FakeRecordsetState> state) : state_(std::move(state)) {}

  // Counts the current columns, so the result can change after MoveNext when a column change is
  // set for that position.
  Variant count() {
    const auto state = lockState(state_);
    state->call(RecordsetMember::Count, [] { return std::string("Fields.Count"); });
    return Variant::longInt(static_cast<std::int32_t>(state->columns.size()));
  }

 private:
  std::weak_ptr<FakeRecordsetState> state_;
};

void invokeCount(Dispatch& self, Args, Variant& result) { result = FakeFields::self(self).count(); }

const TypeInfo& FakeFields::typeInfo() {
  static const MemberInfo members[] = {
      {"Count", 1, InvokeKind::PropertyGet, {}, Kind::Long, 0, &invokeCount},
  };
  static const TypeInfo info{
      .className = "Fields",
      .interfaceName = "Fields",
      .iid = Guid::of("{8E4D2A17-C0B3-4F6E-9D15-27A8B3E6C1F4}"),
      .members = members,
  };
  return info;
}

}  // namespace

FakeColumn::FakeColumn(std::string_view fieldName, std::int32_t typeCode)
    : name(Variant::string(fieldName)), type(Variant::longInt(typeCode)) {}
// Takes the name and type as Variants, so a test can give a column values that are not a string or
// a Long.
FakeColumn::FakeColumn(Variant fieldName, Variant typeCode)
    : name(std::move(fieldName)), type(std::move(typeCode)) {}

// The state must exist before the collection and fields, which are given a reference to it. One
// field object is made for each column here and kept, so asking for the same index again gives the
// same object.
FakeRecordset::FakeRecordset(std::vector<FakeColumn> columns,
                             std::vector<std::vector<Variant>> rows)
    : state_(std::make_shared<FakeRecordsetState>()) {
  state_->columns = std::move(columns);
  state_->rows = std::move(rows);
  state_->records = state_->rows.size();
  state_->fields = makeObject<FakeFields>(state_);
  for (std::size_t i = 0; i < state_->columns.size(); ++i) {
    state_->fieldObjects.push_back(makeObject<FakeField>(state_, i));
  }
}

FakeRecordset::~FakeRecordset() = default;

// Makes a few rows stand for many records: 2 rows with 5 records read as rows 0, 1, 0, 1, 0. The
// position stays where it is.
void FakeRecordset::cycleRows(std::size_t records) { state_->records = records; }
// The columns are swapped when MoveNext arrives at `position`. The field objects and rows stay as
// they were, so the new list needs an entry for each field that is read afterwards.
void FakeRecordset::changeColumnsAt(long position, std::vector<FakeColumn> columns) {
  state_->columnChanges.emplace_back(position, std::move(columns));
}
void FakeRecordset::setRecordCount(Variant value) { state_->recordCount = std::move(value); }
long FakeRecordset::position() const noexcept { return state_->position; }
// Sets the position directly, with no limit check, no log entry and no column change.
void FakeRecordset::setPosition(long position) noexcept { state_->position = position; }
std::size_t FakeRecordset::records() const noexcept { return state_->records; }

// `nth` is compared with the count since the recordset was made, not since this call: after two
// MoveNext calls, the next one is number 3.
void FakeRecordset::failCall(RecordsetMember member, int nth, std::int32_t number,
                             std::string description) {
  state_->switches.push_back({member, nth, number, std::move(description)});
}
int FakeRecordset::calls(RecordsetMember member) const noexcept {
  return state_->counts[static_cast<std::size_t>(member)];
}
const std::vector<std::string>& FakeRecordset::log() const noexcept { return state_->log; }
// Empties the log but not the counts, so planned failures still come at the same call.
void FakeRecordset::clearLog() { state_->log.clear(); }
void FakeRecordset::setKeepLog(bool keep) noexcept { state_->keepLog = keep; }
// Entries also go to the host's list, in order with whatever else is recorded there.
// `setKeepLog(false)` does not stop this.
void FakeRecordset::logInto(std::shared_ptr<HostState> host) { state_->host = std::move(host); }

namespace {

FakeRecordsetState& stateOf(Dispatch& self) { return FakeRecordset::self(self).state(); }

// Without an argument this gives the collection, and with one it gives a single field. The two are
// counted as different members, so a test can tell them apart.
void invokeFields(Dispatch& self, Args args, Variant& result) {
  FakeRecordsetState& state = stateOf(self);
  if (args.empty()) {
    state.call(RecordsetMember::Fields, [] { return std::string("Recordset.Fields"); });
    result = Variant::object(state.fields.get());
    return;
  }
  const Variant& index = *args[0];
  state.call(RecordsetMember::FieldsItem,
             [&] { return "Recordset.Fields(" + std::string(textOf(index).utf8()) + ")"; });
  // Fields are found by position alone; column names are not searched. An index below 0 or past
  // the last field raises `kItemNotFound`.
  const std::int32_t i = toLong(index);
  if (i < 0 || static_cast<std::size_t>(i) >= state.fieldObjects.size()) {
    throw AutomationError(kItemNotFound,
                          "Item cannot be found in the collection corresponding to the requested "
                          "name or ordinal",
                          std::string(kSource));
  }
  result = Variant::object(state.fieldObjects[static_cast<std::size_t>(i)].get());
}

void invokeEof(Dispatch& self, Args, Variant& result) {
  FakeRecordsetState& state = stateOf(self);
  state.call(RecordsetMember::Eof, [] { return std::string("Recordset.EOF"); });
  // An empty recordset starts at position 0 with 0 records, so EOF is true from the start. BOF
  // tests for no records separately, which makes both true in that case.
  result = Variant::boolean(state.position >= static_cast<long>(state.records));
}

void invokeBof(Dispatch& self, Args, Variant& result) {
  FakeRecordsetState& state = stateOf(self);
  state.call(RecordsetMember::Bof, [] { return std::string("Recordset.BOF"); });
  result = Variant::boolean(state.position < 0 || state.records == 0);
}

void invokeMoveNext(Dispatch& self, Args, Variant&) {
  FakeRecordsetState& state = stateOf(self);
  state.call(RecordsetMember::MoveNext, [] { return std::string("Recordset.MoveNext"); });
  // Stepping off the last record is allowed and makes EOF true; the next step raises. With 2
  // records, moves from 0 and 1 succeed and the one from 2 fails.
  if (state.position >= static_cast<long>(state.records)) {
    throw AutomationError(kNoCurrentRecord,
                          "Either BOF or EOF is True, or the current record has been deleted",
                          std::string(kSource));
  }
  ++state.position;
  // Done after the step, and only for the position just reached. If two changes name the same
  // position, the later one wins.
  for (const auto& [position, columns] : state.columnChanges) {
    if (position == state.position) state.columns = columns;
  }
}

// Moves by a relative amount and stops at either end without an error, unlike MoveNext. With 3
// records and position 1, a move by 5 gives 3 and a move by -4 gives -1. Column changes are not
// applied here.
void invokeMove(Dispatch& self, Args args, Variant&) {
  FakeRecordsetState& state = stateOf(self);
  const Variant& by = *args[0];
  state.call(RecordsetMember::Move,
             [&] { return "Recordset.Move(" + std::string(textOf(by).utf8()) + ")"; });
  const long target = state.position + toLong(by);
  const long end = static_cast<long>(state.records);
  state.position = target < 0 ? -1 : (target > end ? end : target);
}

void invokeRecordCount(Dispatch& self, Args, Variant& result) {
  FakeRecordsetState& state = stateOf(self);
  state.call(RecordsetMember::RecordCount, [] { return std::string("Recordset.RecordCount"); });
  result = state.recordCount ? *state.recordCount
                             : Variant::longInt(static_cast<std::int32_t>(state.records));
}

// The index is optional, which is what lets `invokeFields` be called with no arguments.
constexpr ParamInfo kIndexParam[] = {{"Index", Kind::Variant, kParamIn | kParamOptional}};
constexpr ParamInfo kRecordsParam[] = {{"NumRecords", Kind::Long}};

}  // namespace

// Fields carries `kDispIdValue`, so it is the default member and indexing the recordset itself
// reaches a field. It is marked as both property and method because a call with an argument may
// arrive as either.
const TypeInfo& FakeRecordset::typeInfo() {
  static const MemberInfo members[] = {
      {"Fields", kDispIdValue, InvokeKind::PropertyGet | InvokeKind::Method, kIndexParam,
       Kind::Object, 0, &invokeFields},
      {"EOF", 1, InvokeKind::PropertyGet, {}, Kind::Boolean, 0, &invokeEof},
      {"BOF", 2, InvokeKind::PropertyGet, {}, Kind::Boolean, 0, &invokeBof},
      {"MoveNext", 3, InvokeKind::Method, {}, Kind::Empty, 0, &invokeMoveNext},
      {"Move", 4, InvokeKind::Method, kRecordsParam, Kind::Empty, 1, &invokeMove},
      {"RecordCount", 5, InvokeKind::PropertyGet, {}, Kind::Long, 0, &invokeRecordCount},
  };
  static const TypeInfo info{
      .className = "Recordset",
      .interfaceName = "Recordset",
      .iid = Guid::of("{C6A1F2D4-5B83-4E9A-A072-1D4E8B3F6C25}"),
      .members = members,
  };
  return info;
}

// Gives the recordset twice: as the Variant a page would hold, and as a plain pointer for the
// test's own calls. The pointer owns nothing, so it is valid only while the Variant or another
// reference keeps the object alive.
RecordsetVariant makeRecordset(std::vector<FakeColumn> columns,
                               std::vector<std::vector<Variant>> rows) {
  ComPtr<FakeRecordset> recordset = makeObject<FakeRecordset>(std::move(columns), std::move(rows));
  FakeRecordset* fake = recordset.get();
  return {Variant::object(ComPtr<Dispatch>(recordset)), fake};
}

// One column "n" whose value is the record's number from 1: a count of 3 gives 1, 2, 3 at
// positions 0, 1, 2. A count of 0 gives an empty recordset, where BOF and EOF are both true.
RecordsetVariant makeNumberedRecordset(int count) {
  std::vector<std::vector<Variant>> rows;
  for (int i = 1; i <= count; ++i) rows.push_back({Variant::longInt(i)});
  return makeRecordset({FakeColumn("n", 3)}, std::move(rows));
}

}  // namespace asp::test
