// The recordset and field calls the writers make, by name, as a script makes them.
//
// A writer calls the same few members on objects of the same class for every field of every
// record. `MemberCall` keeps, for one member name, the dispatch number found on the class it was
// last called on, so a call in the loop is one type-information check and the Invoke itself; an
// object of another class, or one without type information, is looked up again by name. For a
// class invoked by its own table (kTypeInvokedByTable) it keeps the member entry as well and runs
// it directly, which is what that class's Invoke would do after its table scan; the next object of
// the same C++ class is known by its class alone, without asking it for its type information, and
// a read in place checks its argument count against the counts kept with the entry. The
// outcomes are those of getByName: a missing member raises 438, no object 424, a failing call the
// object's own error.
//
// Thread safety: a MemberCall belongs to one thread (the writer scratch holds them); the objects
// belong to the calling page's thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <typeinfo>

#include "src/automation/type_info.h"
#include "src/automation/variant.h"
#include "src/com/late_bound.h"

namespace asp::dataxml {

// The object `value` holds, or nullptr when it holds none (Nothing, or a value of another kind):
// a call by name on nullptr then fails with "Object required".
inline Dispatch* objectIn(const Variant& value) noexcept {
  return value.isObject() ? value.asObject() : nullptr;
}

// Byte-wise, so that the check in every call compiles to two word compares.
inline bool sameInterface(const Guid& a, const Guid& b) noexcept {
  return std::memcmp(&a, &b, sizeof(Guid)) == 0;
}

class MemberCall {
 public:
  explicit MemberCall(std::string_view name) noexcept : name_(name) {}

  // Reads the member, or calls it with `args`, as `object.Name(args)` does. The common case, an
  // object of the class met last whose member entry is kept, is inline.
  Variant operator()(Dispatch* object, Args args = {}) {
    if (object && member_ && &typeid(*object) == class_) {
      Variant result;
      const HResult status = invokeMember(*member_, *object, args, result);
      if (failed(status)) raiseCallStatus(status);
      return result;
    }
    return call(object, args);
  }

  // Reads the member as operator() does, but in place where the object's class has a reader for
  // it (MemberInfo::read): gives the Variant the object keeps, and otherwise a copy kept in
  // `held`. Either stays as it is until the object or its owner is next called or released.
  // A call whose arguments the member would refuse goes by operator(), which refuses them.
  [[gnu::always_inline]] const Variant& read(Dispatch* object, Args args, Variant& held) {
    if (object && &typeid(*object) == class_ && countAccepted(readCounts_, args.size()) &&
        argumentsPresent(args)) {
      const Variant* value = nullptr;
      const HResult status = readChecked(read_, *object, args, value);
      if (failed(status)) raiseCallStatus(status);
      return *value;
    }
    held = (*this)(object, args);
    return held;
  }

 private:
  // Everything else: finding the member, calls through Invoke.
  Variant call(Dispatch* object, Args args);
  // A failing call's status raised as the error a script sees.
  [[noreturn]] static void raiseCallStatus(HResult status);

  std::string_view name_;
  const TypeInfo* info_ = nullptr;
  Guid iid_{};
  DispId id_ = kDispIdUnknown;
  const MemberInfo* member_ = nullptr;  // the entry of `id_` when the class allows a direct call
  // From `member_`, for read: its reader, and the argument counts it accepts (acceptedCounts) when
  // it has a reader, none otherwise.
  Reader read_ = nullptr;
  std::uint32_t readCounts_ = 0;
  // The C++ class of the object `member_` was found for. Objects of one class invoked by its table
  // share the table (kTypeInvokedByTable), so this identifies the table without asking the object.
  const std::type_info* class_ = nullptr;
};

// The members the writers call, one MemberCall each.
struct RecordsetCalls {
  MemberCall fields{"Fields"};
  MemberCall count{"Count"};
  MemberCall type{"Type"};
  MemberCall name{"Name"};
  MemberCall value{"Value"};
  MemberCall eof{"EOF"};
  MemberCall bof{"bof"};
  MemberCall moveNext{"MoveNext"};
  MemberCall move{"Move"};
  MemberCall recordCount{"recordcount"};

  // Fetches the field at `index` (passed by reference, as a script passes a variable) and reads
  // its `member`, both in place where the classes allow (MemberCall::read); `held` keeps the value
  // and `heldField` the field when they are copies. The value stays as it is until the recordset
  // is next called or `held` and `heldField` are next used; a caller passes the same two to every
  // fetch of a record, as each value is done with before the next fetch. Inline at each of the
  // writer's five uses: each then has call sites of its own, which always go to the same member.
  [[gnu::always_inline]] const Variant& fieldMember(Dispatch* recordset, Variant& index,
                                                    MemberCall& member, Variant& held,
                                                    Variant& heldField) {
    Variant* const args[] = {&index};
    const Variant& field = fields.read(recordset, args, heldField);
    const Variant& got = member.read(objectIn(field), {}, held);
    if (&field != &heldField) return got;
    // The field came as a copy, which goes at the return: what it keeps is copied first.
    if (&got != &held) held = got;
    return held;
  }
  // `Fields`, then `Count` on the collection it gives.
  Variant fieldCountOf(Dispatch* recordset) {
    const Variant collection = fields(recordset);
    return count(objectIn(collection));
  }
};

// The calling thread's set.
RecordsetCalls& recordsetCalls() noexcept;

}  // namespace asp::dataxml
