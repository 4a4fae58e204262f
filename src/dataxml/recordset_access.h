// The recordset and field calls the writers make, by name, as a script makes them.
//
// A writer calls the same few members on objects of the same class for every field of every
// record. `MemberCall` keeps, for one member name, the dispatch number found on the class it was
// last called on, so a call in the loop is one type-information check and the Invoke itself; an
// object of another class, or one without type information, is looked up again by name. For a
// class invoked by its own table (kTypeInvokedByTable) it keeps the member entry as well and runs
// it directly, which is what that class's Invoke would do after its table scan; the next object of
// the same C++ class is known by its class alone, without asking it for its type information. The
// outcomes are those of getByName: a missing member raises 438, no object 424, a failing call the
// object's own error.
//
// Thread safety: a MemberCall belongs to one thread (the writer scratch holds them); the objects
// belong to the calling page's thread.
#pragma once

#include <cstring>
#include <string_view>
#include <typeinfo>

#include "platform/com/late_bound.h"
#include "platform/com/type_info.h"
#include "src/variant/variant.h"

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
  // its `member`. Inline at each of the writer's five uses: each then has call sites of its own,
  // which always go to the same member, and its result is built where the writer keeps it.
  [[gnu::always_inline]] Variant fieldMember(Dispatch* recordset, Variant& index,
                                             MemberCall& member) {
    Variant* const args[] = {&index};
    const Variant field = fields(recordset, args);
    return member(objectIn(field));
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
