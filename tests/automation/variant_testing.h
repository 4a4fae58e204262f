// Test helpers for the Variant run time: a hand-written object with a settable default value and
// type information, and the error number a statement raises.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "src/automation/status.h"
#include "src/automation/type_info.h"
#include "src/automation/unknown.h"
#include "src/automation/variant.h"

namespace asp::testing {

// The number of the AutomationError that `statement` raises; 0 when it raises none.
template <class Statement>
std::int32_t errorNumberOf(Statement&& statement) {
  try {
    statement();
  } catch (const AutomationError& e) {
    return e.number();
  }
  return 0;
}

// An object whose default value (member 0) is `value`, or which has none, or whose default value
// fails with `failure`. Counts its references so tests can see copies take and give them back.
class FakeObject final : public Dispatch {
 public:
  std::optional<Variant> value;
  const TypeInfo* typeInfo = nullptr;
  HResult failure = kOk;
  int invokes = 0;

  static ComPtr<FakeObject> make() { return ComPtr<FakeObject>::adopt(new FakeObject); }
  static ComPtr<FakeObject> withValue(Variant v) {
    auto o = make();
    o->value = std::move(v);
    return o;
  }
  std::uint32_t refs() const { return refs_.load(); }

  HResult QueryInterface(const Guid& iid, void** out) noexcept override {
    if (iid == kIidUnknown || iid == kIidDispatch) {
      AddRef();
      *out = static_cast<Dispatch*>(this);
      return kOk;
    }
    *out = nullptr;
    return kNoInterface;
  }
  std::uint32_t AddRef() noexcept override { return ++refs_; }
  std::uint32_t Release() noexcept override {
    std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HResult GetTypeInfoCount(std::uint32_t* count) noexcept override {
    *count = typeInfo ? 1 : 0;
    return kOk;
  }
  HResult GetTypeInfo(std::uint32_t index, const TypeInfo** out) noexcept override {
    *out = index == 0 ? typeInfo : nullptr;
    return *out ? kOk : kNotImplemented;
  }
  HResult GetIDsOfNames(std::string_view, DispId* out) noexcept override {
    *out = kDispIdUnknown;
    return kUnknownName;
  }
  HResult Invoke(DispId id, InvokeKind, Args, Variant* result) noexcept override {
    ++invokes;
    if (failure != kOk) {
      setErrorInfo(ErrorInfo{failure, "the fake failed", "FakeObject"});
      return failure;
    }
    if (id != kDispIdValue || !value) return kMemberNotFound;
    if (result) *result = *value;
    return kOk;
  }

 private:
  FakeObject() = default;
  ~FakeObject() = default;
  std::atomic<std::uint32_t> refs_{1};
};

}  // namespace asp::testing
