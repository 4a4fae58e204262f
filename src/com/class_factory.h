// The class factory interface, the four exports of an in-process server module, and a factory
// template for classes whose instances need no construction arguments.
//
// A factory may be used from any thread. Modules count live instances and factory locks themselves
// (see ModuleCounter) to answer DllCanUnloadNow.
#pragma once

#include <atomic>
#include <cstdint>

#include "src/automation/unknown.h"
#include "src/com/dispatch_object.h"

namespace asp {

inline constexpr Guid kIidClassFactory = Guid::of("{00000001-0000-0000-C000-000000000046}");

class ClassFactory : public Unknown {
 public:
  // Makes a new instance and stores its `iid` interface in *out. `outer` must be null: no class
  // here supports aggregation (kNoAggregation).
  [[nodiscard]] virtual HResult CreateInstance(Unknown* outer, const Guid& iid,
                                               void** out) noexcept = 0;
  [[nodiscard]] virtual HResult LockServer(bool lock) noexcept = 0;

 protected:
  ~ClassFactory() = default;
};

// The exports of a module, by the names the loader resolves.
extern "C" {
using DllGetClassObjectFn = HResult (*)(const Guid* clsid, const Guid* iid, void** out);
using DllCanUnloadNowFn = HResult (*)();
using DllRegisterServerFn = HResult (*)();
using DllUnregisterServerFn = HResult (*)();
}

// Counts what keeps a module loaded: live objects and factory locks.
class ModuleCounter {
 public:
  void objectCreated() noexcept { objects_.fetch_add(1, std::memory_order_relaxed); }
  void objectDestroyed() noexcept { objects_.fetch_sub(1, std::memory_order_acq_rel); }
  void lock(bool on) noexcept { locks_.fetch_add(on ? 1 : -1, std::memory_order_acq_rel); }
  bool canUnload() const noexcept {
    return objects_.load(std::memory_order_acquire) == 0 &&
           locks_.load(std::memory_order_acquire) == 0;
  }
  long objects() const noexcept { return objects_.load(); }
  long locks() const noexcept { return locks_.load(); }

 private:
  std::atomic<long> objects_{0};
  std::atomic<long> locks_{0};
};

// A factory object that creates instances with `Product::create(iid, out)`, a static function
// of signature `static HResult create(const Guid& iid, void** out) noexcept`.
template <class Product>
class SimpleClassFactory final : public ClassFactory {
 public:
  explicit SimpleClassFactory(ModuleCounter* counter = nullptr) : counter_(counter) {}
  [[nodiscard]] HResult QueryInterface(const Guid& iid, void** out) noexcept override {
    if (!out) return kPointer;
    if (iid == kIidUnknown || iid == kIidClassFactory) {
      *out = static_cast<ClassFactory*>(this);
      AddRef();
      return kOk;
    }
    *out = nullptr;
    return kNoInterface;
  }
  std::uint32_t AddRef() noexcept override { return refs_.fetch_add(1) + 1; }
  std::uint32_t Release() noexcept override {
    const std::uint32_t left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }
  [[nodiscard]] HResult CreateInstance(Unknown* outer, const Guid& iid,
                                       void** out) noexcept override {
    if (!out) return kPointer;
    *out = nullptr;
    if (outer) return kNoAggregation;
    return Product::create(iid, out);
  }
  [[nodiscard]] HResult LockServer(bool lock) noexcept override {
    if (counter_) counter_->lock(lock);
    return kOk;
  }

 private:
  std::atomic<std::uint32_t> refs_{0};
  ModuleCounter* counter_;
};

}  // namespace asp
