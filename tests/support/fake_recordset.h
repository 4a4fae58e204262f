// An in-memory recordset for tests of the writers: rows of Variants under declared columns,
// answering by name the members the writers call (Fields, Count, Type, Name, Value, EOF, BOF,
// MoveNext, Move, RecordCount), without regard to case.
//
// Every call is counted per member and, unless `keepLog` is off, appended to the log as a short
// text:
//
//   "Recordset.Fields"            the field collection (no argument)
//   "Fields.Count"
//   "Recordset.Fields(1)"         the field at index 1 (the argument's text)
//   "Field(1).Type"  "Field(1).Name"  "Field(1).Value"
//   "Recordset.EOF"  "Recordset.BOF"  "Recordset.MoveNext"  "Recordset.Move(20)"
//   "Recordset.RecordCount"
//
// `logInto(host state)` also appends each entry to a test host's call log, so one log shows the
// recordset's calls between the response's.
//
// Failure switches: `failCall(member, nth, number)` makes the nth call (1-based) of that member
// fail with that automation error; nth 0 makes every call fail. A failing call is still counted
// and logged, and changes nothing.
//
// The field collection and one field object per column are made once and handed out on every
// fetch, so fetching costs the writer no allocation of the fake's own.
//
// Threads: a recordset belongs to the test thread that made it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/automation/variant.h"
#include "src/com/dispatch_object.h"

namespace asp::test {

class HostState;

enum class RecordsetMember {
  Fields,      // the collection, no argument
  FieldsItem,  // a field by index
  Count,
  Type,
  Name,
  Value,
  Eof,
  Bof,
  MoveNext,
  Move,
  RecordCount,
};
inline constexpr std::size_t kRecordsetMemberCount = 11;

struct FakeColumn {
  Variant name;  // what Name gives: usually a String
  Variant type;  // what Type gives: usually a Long type code
  FakeColumn(std::string_view fieldName, std::int32_t typeCode);
  FakeColumn(Variant fieldName, Variant typeCode);
};

class FakeRecordsetState;

class FakeRecordset final : public DispatchObject<FakeRecordset> {
 public:
  static const TypeInfo& typeInfo();  // class name "Recordset"

  FakeRecordset(std::vector<FakeColumn> columns, std::vector<std::vector<Variant>> rows);
  ~FakeRecordset() override;

  // Makes the recordset hold `records` records, row r being rows[r % rows.size()]: a long result
  // without storing it.
  void cycleRows(std::size_t records);
  // From record `position` on (reached by MoveNext), Name and Type give what `columns` hold: a
  // result whose field names or types change between records. Requires: as many columns as before.
  void changeColumnsAt(long position, std::vector<FakeColumn> columns);
  // What RecordCount gives instead of the number of records (-1 for a cursor that cannot count).
  void setRecordCount(Variant value);
  // 0-based index of the current record: -1 before the first, recordCount() after the last.
  long position() const noexcept;
  void setPosition(long position) noexcept;
  std::size_t records() const noexcept;

  void failCall(RecordsetMember member, int nth, std::int32_t number,
                std::string description = "the recordset failed");
  int calls(RecordsetMember member) const noexcept;
  int fieldFetches() const noexcept { return calls(RecordsetMember::FieldsItem); }
  const std::vector<std::string>& log() const noexcept;
  void clearLog();
  void setKeepLog(bool keep) noexcept;
  void logInto(std::shared_ptr<HostState> host);

  FakeRecordsetState& state() noexcept { return *state_; }

 private:
  std::shared_ptr<FakeRecordsetState> state_;
};

// A recordset Variant of `columns` and `rows`, standing on its first record, and the fake itself.
struct RecordsetVariant {
  Variant value;
  FakeRecordset* fake;
};
RecordsetVariant makeRecordset(std::vector<FakeColumn> columns,
                               std::vector<std::vector<Variant>> rows);

// `count` records of one Long column "n" holding 1, 2, 3...
RecordsetVariant makeNumberedRecordset(int count);

}  // namespace asp::test
