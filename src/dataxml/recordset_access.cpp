/*
 * Finds a member by name once, then reuses its dispatch number or table entry while the object's
 * type information stays the same. The inline paths of MemberCall come here when their kept class
 * does not match. Failing statuses leave as exceptions.
 */
#include "src/dataxml/recordset_access.h"

namespace asp::dataxml {

namespace {

// A member read or method call, as `object.Name(args)` makes it.
constexpr InvokeKind kInvokeKind = InvokeKind::Method | InvokeKind::PropertyGet;

}  // namespace

Variant MemberCall::call(Dispatch* object, Args args) {
  const TypeInfo* info = nullptr;
  if (!object || failed(object->GetTypeInfo(0, &info)) || !info) {
    return getByName(object, name_, args);
  }
  if (info != info_ || !sameInterface(info->iid, iid_)) {
    // Looked up before any field changes, so if it throws, the kept entry still describes the
    // earlier class.
    id_ = dispIdOf(object, name_);
    info_ = info;
    iid_ = info->iid;
    member_ =
        (info->flags & kTypeInvokedByTable) != 0 ? findMember(*info, id_, kInvokeKind) : nullptr;
    read_ = member_ ? member_->read : nullptr;
    readCounts_ = read_ ? acceptedCounts(*member_) : 0;
  }
  // Stays null without a table entry, which sends every later call through here to Invoke.
  class_ = member_ ? &typeid(*object) : nullptr;
  Variant result;
  const HResult status = member_ ? invokeMember(*member_, *object, args, result)
                                 : object->Invoke(id_, kInvokeKind, args, &result);
  if (failed(status)) raiseCallStatus(status);
  return result;
}

void MemberCall::raiseCallStatus(HResult status) {
  if (status == kMemberNotFound || status == kUnknownName) {
    clearErrorInfo();
    throw AutomationError(errors::kObjectDoesntSupport);
  }
  raiseStatus(status);
  throw AutomationError(kUnexpected);  // not reached: only failing statuses come here
}

RecordsetCalls& recordsetCalls() noexcept {
  thread_local RecordsetCalls calls;
  return calls;
}

}  // namespace asp::dataxml
