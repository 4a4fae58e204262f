// DispatchObject: the common implementation of an automation object whose members are described by
// a static TypeInfo table.
//
// Derive as `class Recordset final : public DispatchObject<Recordset> { ... }` (or with an
// interface that itself derives from Dispatch as the second argument) and give the class
//   static const TypeInfo& typeInfo();
// Create instances with `makeObject<T>(args...)`, which hands back a ComPtr holding the first
// reference. The count is atomic; the object is deleted when it reaches zero. QueryInterface offers
// Unknown, Dispatch, the interface's own IID (from the TypeInfo) and any further IIDs the class
// lists in `static bool offers(const Guid&)`.
//
// Invoke and GetTypeInfo are final: every object of such a class is invoked by `dispatchInvoke`
// over the class's own table and reports that table, so GetTypeInfo reports it marked
// kTypeInvokedByTable, and a class never sets that flag itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "src/automation/type_info.h"
#include "src/automation/unknown.h"

namespace asp {

template <class Self, class Interface = Dispatch>
class DispatchObject : public Interface {
  static_assert(std::is_base_of_v<Dispatch, Interface>);

 public:
  HResult QueryInterface(const Guid& iid, void** out) noexcept override {
    if (!out) return kPointer;
    if (iid == kIidUnknown || iid == kIidDispatch || iid == Self::typeInfo().iid ||
        Self::offers(iid)) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return kOk;
    }
    *out = nullptr;
    return kNoInterface;
  }
  std::uint32_t AddRef() noexcept override {
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  std::uint32_t Release() noexcept override {
    const std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete static_cast<Self*>(this);
    return left;
  }

  HResult GetTypeInfoCount(std::uint32_t* count) noexcept override {
    if (!count) return kPointer;
    *count = 1;
    return kOk;
  }
  HResult GetTypeInfo(std::uint32_t index, const TypeInfo** out) noexcept final {
    if (!out) return kPointer;
    if (index != 0) return kInvalidArg;
    *out = &reportedTypeInfo();
    return kOk;
  }
  HResult GetIDsOfNames(std::string_view name, DispId* out) noexcept override {
    return dispatchIdsOfNames(Self::typeInfo(), name, out);
  }
  HResult Invoke(DispId id, InvokeKind kind, Args args, Variant* result) noexcept final {
    return dispatchInvoke(Self::typeInfo(), *static_cast<Interface*>(this), id, kind, args, result);
  }

  // Further interfaces a class answers QueryInterface for; none by default.
  static bool offers(const Guid&) noexcept { return false; }

  // The object itself, from the Dispatch& an Invoker receives.
  static Self& self(Dispatch& d) noexcept { return static_cast<Self&>(static_cast<Interface&>(d)); }

  std::uint32_t references() const noexcept { return refs_.load(std::memory_order_relaxed); }

  // What GetTypeInfo reports: the class's table, marked as invoked by itself, which the final
  // Invoke above makes true. One per class, so objects of one class report one table.
  static const TypeInfo& reportedTypeInfo() noexcept {
    static const TypeInfo info = [] {
      TypeInfo marked = Self::typeInfo();
      marked.flags |= kTypeInvokedByTable;
      return marked;
    }();
    return info;
  }

 protected:
  DispatchObject() = default;
  DispatchObject(const DispatchObject&) = delete;
  DispatchObject& operator=(const DispatchObject&) = delete;
  virtual ~DispatchObject() = default;

 private:
  std::atomic<std::uint32_t> refs_{0};
};

template <class T, class... A>
ComPtr<T> makeObject(A&&... args) {
  return ComPtr<T>(new T(std::forward<A>(args)...));
}

}  // namespace asp
