// Recordset, Fields and Field: the rows of one statement, read by name as pages read them.
//
// Members, found by name in any case:
//   Recordset  Fields([index])  the field collection, or with an index the field at that index
//                               (also the default member: rs(i))
//              EOF, BOF         EOF: past the last row; BOF: before the first row, which for these
//                               forward-reading recordsets is only so when there are no rows
//              MoveNext         one row forward
//              Move(n)          n rows forward from the current one, skipping their values; moving
//                               past the end leaves the recordset at EOF; a negative n is an error
//              RecordCount      -1 for a forward cursor, the row count for a static one
//              Close            ends the statement; afterwards every member but Close is an error
//   Fields     Count, Item(index) (default member: fields(i))
//   Field      Name, Type (the type code), Value (default member), ActualSize
// An index is a number counted from 0, or a text naming the field (without regard to case).
//
// One Field object per column serves every row: its Value is rebuilt in place for the current row
// when it is read, so reading a field allocates nothing once its buffers have grown. Reading Value
// while at EOF is an error. All three objects are used by one thread at a time; a Field or Fields
// object stays valid (though closed) after the recordset is released.
//
// Errors raise AutomationError with number kFail and source "Database".
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "src/automation/type_info.h"
#include "src/automation/variant.h"
#include "src/com/dispatch_object.h"

namespace asp::ado {

class Cursor;
class Session;
class Fields;
struct RowState;

inline constexpr Guid kIidRecordset = Guid::of("{6E1C2B0A-5F43-4D8E-9A71-3C0B8E2D4F61}");
inline constexpr Guid kIidFields = Guid::of("{6E1C2B0B-5F43-4D8E-9A71-3C0B8E2D4F61}");
inline constexpr Guid kIidField = Guid::of("{6E1C2B0C-5F43-4D8E-9A71-3C0B8E2D4F61}");

// How many times recordsets on this thread have moved to their next row with MoveNext. A writer
// steps past each row it writes, so the rows a page wrote are the difference across its run.
std::uint64_t rowsSteppedOnThisThread() noexcept;

class Recordset final : public DispatchObject<Recordset> {
 public:
  static const TypeInfo& typeInfo();

  // Takes over `cursor`, which reads from `session`; the recordset keeps the session leased until
  // the cursor reaches its end or is closed.
  Recordset(std::shared_ptr<Session> session, std::unique_ptr<Cursor> cursor,
            std::int64_t recordCount);
  ~Recordset() override;

  bool eof() const;
  bool bof() const;
  void moveNext();
  void move(std::int64_t count);
  std::int64_t recordCount() const;
  void close() noexcept;
  Fields& fields() const;
  // The Variant holding the fields collection, with the checks of fields().
  const Variant& fieldsObject() const;

 private:
  std::shared_ptr<RowState> state_;
  Variant fields_;  // the Fields, kept as the Variant a read of Fields gives in place
};

class Field final : public DispatchObject<Field> {
 public:
  static const TypeInfo& typeInfo();
  Field(std::shared_ptr<RowState> state, std::size_t column);

  const Text& name() const noexcept { return name_.asText(); }
  // The name as the String Variant a read of Name gives in place.
  const Variant& nameValue() const noexcept { return name_; }
  std::int32_t type() const noexcept { return type_.asLong(); }
  // The type code as the Long Variant a read of Type gives in place.
  const Variant& typeValue() const noexcept { return type_; }
  // The value in the current row. The reference stays valid until the recordset moves.
  const Variant& value();
  std::int32_t actualSize();

 private:
  std::shared_ptr<RowState> state_;
  std::size_t column_;
  Variant name_;
  Variant type_;
  Variant value_;  // the value built for the current row, if the cursor keeps none
  const Variant* current_ = nullptr;  // the current row's value: the cursor's own, or value_
  std::uint64_t builtForRow_ = 0;     // the row number current_ is for; 0 for none
};

class Fields final : public DispatchObject<Fields> {
 public:
  static const TypeInfo& typeInfo();
  explicit Fields(std::shared_ptr<RowState> state);

  std::size_t count() const noexcept { return count_; }
  // Requires: index < count().
  Field& at(std::size_t index) const noexcept { return fieldIn(fields_[index]); }
  // The Variant holding the field an index Variant names (a number from 0, or a field name), as a
  // read of Item gives it in place; raises when none does. An Integer in range, a loop counter's
  // kind, is looked up here: a negative one converts to a size beyond any count, so one comparison
  // bounds it on both sides.
  const Variant& item(const Variant& index) const {
    if (index.kind() == Kind::Integer) {
      const auto i = static_cast<std::size_t>(index.asInteger());
      if (i < count_) return fields_[i];
    }
    return itemOtherwise(index);
  }

 private:
  static Field& fieldIn(const Variant& held) noexcept { return Field::self(*held.asObject()); }
  const Variant& itemOtherwise(const Variant& index) const;

  std::shared_ptr<RowState> state_;
  const std::vector<Variant> fields_;  // each holds its Field
  // fields_.size(), kept so that an index is bounded without dividing by the size of a Variant.
  const std::size_t count_;
};

}  // namespace asp::ado
