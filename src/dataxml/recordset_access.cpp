#include "src/dataxml/recordset_access.h"

#include <cstring>

namespace asp::dataxml {

namespace {

// Byte-wise, so that the check in every call compiles to two word compares.
bool sameInterface(const Guid& a, const Guid& b) noexcept {
  return std::memcmp(&a, &b, sizeof(Guid)) == 0;
}

}  // namespace

Variant MemberCall::operator()(Dispatch* object, Args args) {
  const TypeInfo* info = nullptr;
  if (!object || failed(object->GetTypeInfo(0, &info)) || !info) {
    return getByName(object, name_, args);
  }
  if (info != info_ || !sameInterface(info->iid, iid_)) {
    id_ = dispIdOf(object, name_);
    info_ = info;
    iid_ = info->iid;
  }
  Variant result;
  const HResult status =
      object->Invoke(id_, InvokeKind::Method | InvokeKind::PropertyGet, args, &result);
  if (status == kMemberNotFound || status == kUnknownName) {
    clearErrorInfo();
    throw AutomationError(errors::kObjectDoesntSupport);
  }
  check(status);
  return result;
}

RecordsetCalls& recordsetCalls() noexcept {
  thread_local RecordsetCalls calls;
  return calls;
}

}  // namespace asp::dataxml
