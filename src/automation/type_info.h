// Type information as data: the members of a dispatch interface (name, dispatch number, invoke
// kind, parameters) and the class name that `typeNameOf` reports.
//
// A TypeInfo is static data of the module that defines the class; it lives as long as the module
// stays loaded, which is at least as long as any of its objects. Any thread may read it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "src/automation/guid.h"
#include "src/automation/unknown.h"

namespace asp {

enum class Kind : std::uint16_t;

enum ParamFlags : std::uint8_t {
  kParamIn = 1,
  kParamOut = 2,
  kParamRetval = 4,
  kParamOptional = 8,
};

struct ParamInfo {
  std::string_view name;
  Kind type;  // the declared type; Kind::Variant for a Variant parameter
  std::uint8_t flags = kParamIn;
};

// Calls the member on `self` (the object that owns this TypeInfo). Raises AutomationError on
// failure; the dispatch machinery turns that into a status. `result` is the caller's result slot,
// Empty on entry.
using Invoker = void (*)(Dispatch& self, Args args, Variant& result);
// Reads a property in place: the Variant `self` keeps for it, which stays as it is until `self`, or
// the object it belongs to, is next called or released. Raises as an invoker does. A member with a
// reader gives by Invoke a copy of what its reader gives (invokeByReading).
using Reader = const Variant& (*)(Dispatch& self, Args args);

struct MemberInfo {
  std::string_view name;
  DispId id;
  InvokeKind kind;
  std::span<const ParamInfo> params;  // in written order, without the return value
  Kind result;                        // Kind::Empty for none
  std::uint8_t minArgs;               // arguments required; params.size() is the most allowed
  Invoker invoke;
  bool hidden = false;
  Reader read = nullptr;  // for a property that can be read in place
};

enum TypeFlags : std::uint32_t {
  kTypeHidden = 1,
  kTypeDual = 2,
  kTypeNonExtensible = 4,
  kTypeOleAutomation = 8,
  // Objects of this type are invoked by `dispatchInvoke` over this very table, so a caller that
  // found a member here may run it with `invokeMember` and get the outcome Invoke would give,
  // without the virtual call and the table scan. Every object of the C++ class that reports this
  // table reports this same table, so a caller may know the table again by the object's class.
  // DispatchObject, whose Invoke and GetTypeInfo are final, marks the table it reports so; a class
  // does not set the flag in its own table.
  kTypeInvokedByTable = 16,
};

struct TypeInfo {
  std::string_view className;  // what typeNameOf gives for an object of this class
  std::string_view interfaceName;
  Guid iid;
  std::uint16_t versionMajor = 1;
  std::uint16_t versionMinor = 0;
  std::uint32_t flags = 0;
  std::span<const MemberInfo> members;
};

// Looks a member up by name without regard to ASCII case: the first entry of that name.
const MemberInfo* findMemberByName(const TypeInfo& info, std::string_view name) noexcept;
// The member with dispatch number `id` that accepts `kind`.
const MemberInfo* findMember(const TypeInfo& info, DispId id, InvokeKind kind) noexcept;

// GetIDsOfNames and Invoke driven by `info`, for objects that implement Dispatch from a table.
// Invoke checks the argument count (kBadParamCount), runs the invoker inside `guarded` and
// reports kMemberNotFound for an id or kind the table lacks.
[[nodiscard]] HResult dispatchIdsOfNames(const TypeInfo& info, std::string_view name,
                                         DispId* out) noexcept;
[[nodiscard]] HResult dispatchInvoke(const TypeInfo& info, Dispatch& self, DispId id,
                                     InvokeKind kind, Args args, Variant* result) noexcept;
// Sets the thread's error information for `status` (its standard description) and gives it back.
[[nodiscard]] HResult reportStatus(HResult status) noexcept;

// Whether `member` takes `count` arguments: at least those it requires, at most its parameters.
constexpr bool takesCount(const MemberInfo& member, std::size_t count) noexcept {
  return count >= member.minArgs && count <= member.params.size();
}
// Whether no argument is missing.
inline bool argumentsPresent(Args args) noexcept {
  for (Variant* arg : args) {
    if (!arg) return false;
  }
  return true;
}

// The argument checks of a call to `member`: their count (kBadParamCount) and that none is missing
// (kPointer), with the error information set; kOk when they pass.
[[nodiscard]] inline HResult checkArguments(const MemberInfo& member, Args args) noexcept {
  if (!takesCount(member, args.size())) return reportStatus(kBadParamCount);
  if (!argumentsPresent(args)) return reportStatus(kPointer);
  return kOk;
}

// The argument counts below 32 that `member` takes, as bit n for n arguments: a caller that keeps
// the entry keeps this too and checks a call's count with one test (countAccepted).
constexpr std::uint32_t acceptedCounts(const MemberInfo& member) noexcept {
  std::uint32_t counts = 0;
  for (std::size_t n = 0; n < 32; ++n) {
    if (takesCount(member, n)) counts |= std::uint32_t{1} << n;
  }
  return counts;
}
constexpr bool countAccepted(std::uint32_t counts, std::size_t count) noexcept {
  return count < 32 && ((counts >> count) & 1) != 0;
}

// What dispatchInvoke does once it has found `member`: checks the arguments and runs the invoker
// inside `guarded`. `result` must be Empty and must not be one of `args`. Inline, so that a caller
// that keeps member entries calls the invoker without a further step.
[[nodiscard]] inline HResult invokeMember(const MemberInfo& member, Dispatch& self, Args args,
                                          Variant& result) noexcept {
  if (!member.invoke) return reportStatus(kMemberNotFound);
  if (const HResult status = checkArguments(member, args); failed(status)) return status;
  return guarded([&] { member.invoke(self, args, result); });
}

// The invoker of a member read by `read`: a copy of what the reader gives. (`Result` is Variant; a
// template parameter only so that this header need not define Variant.)
template <Reader read, class Result = Variant>
void invokeByReading(Dispatch& self, Args args, Result& result) {
  result = read(self, args);
}

// The entry of a property read in place by `read`; Invoke gives a copy of what it reads.
template <Reader read>
constexpr MemberInfo readProperty(std::string_view name, DispId id, InvokeKind kind,
                                  std::span<const ParamInfo> params, Kind result,
                                  std::uint8_t minArgs) noexcept {
  return {name, id, kind, params, result, minArgs, invokeByReading<read>, false, read};
}

// The reading in place by `read` of a member whose arguments passed its checks (checkArguments, or
// its acceptedCounts and argumentsPresent), inside `guarded`: on success `value` points at the
// Variant the reader gives. Inline, as invokeMember is.
[[nodiscard, gnu::always_inline]] inline HResult readChecked(Reader read, Dispatch& self, Args args,
                                                             const Variant*& value) noexcept {
  return guarded([&] { value = &read(self, args); });
}

}  // namespace asp
