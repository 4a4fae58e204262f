// Table-driven dispatch: GetIDsOfNames and Invoke for any object described by a TypeInfo.
#include "src/automation/type_info.h"

#include "src/automation/ascii.h"
#include "src/automation/variant.h"

namespace asp {

namespace {

HResult fail(HResult status) noexcept { return reportError(AutomationError(status)); }

}  // namespace

const MemberInfo* findMemberByName(const TypeInfo& info, std::string_view name) noexcept {
  for (const MemberInfo& m : info.members) {
    if (equalsIgnoringAsciiCase(m.name, name)) return &m;
  }
  return nullptr;
}

const MemberInfo* findMember(const TypeInfo& info, DispId id, InvokeKind kind) noexcept {
  for (const MemberInfo& m : info.members) {
    if (m.id == id && hasAny(kind, m.kind)) return &m;
  }
  return nullptr;
}

HResult dispatchIdsOfNames(const TypeInfo& info, std::string_view name, DispId* out) noexcept {
  if (!out) return kPointer;
  const MemberInfo* member = findMemberByName(info, name);
  *out = member ? member->id : kDispIdUnknown;
  return member ? kOk : kUnknownName;
}

HResult reportStatus(HResult status) noexcept { return fail(status); }

HResult dispatchInvoke(const TypeInfo& info, Dispatch& self, DispId id, InvokeKind kind, Args args,
                       Variant* result) noexcept {
  const MemberInfo* member = findMember(info, id, kind);
  if (!member) return fail(kMemberNotFound);
  // The invoker fills a slot of its own, so a caller whose result Variant is also one of the
  // arguments still hands that argument in intact.
  Variant value;
  const HResult status = invokeMember(*member, self, args, value);
  if (succeeded(status) && result) *result = std::move(value);
  return status;
}

}  // namespace asp
