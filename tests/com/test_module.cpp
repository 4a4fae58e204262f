// A small in-process server module for the loader tests: one class, "Counter", with a property,
// two methods and a member that fails, registered by its own exports.
#include "tests/com/test_module.h"

#include <dlfcn.h>

#include <filesystem>

#include "src/automation/operations.h"
#include "src/automation/variant.h"
#include "src/com/class_factory.h"
#include "src/com/registry.h"

namespace asp::test {
namespace {

// One counter for the whole module, built at first use. The objects and the class factory share
// it, and `DllCanUnloadNow` answers from it.
ModuleCounter& counter() {
  static ModuleCounter c;
  return c;
}

// Counts itself in and out of the module's counter over its lifetime, so a living object is known
// to the unload check.
class Counter final : public DispatchObject<Counter> {
 public:
  Counter() { counter().objectCreated(); }
  ~Counter() override { counter().objectDestroyed(); }
  static const TypeInfo& typeInfo();
  // Must not let an exception out, as it is noexcept: creation and the interface query run inside
  // `guarded`, which hands back an HResult.
  static HResult create(const Guid& iid, void** out) noexcept {
    return guarded([&] { check(makeObject<Counter>()->QueryInterface(iid, out)); });
  }
  std::int32_t count = 0;
};

void getCount(Dispatch& self, Args, Variant& result) {
  result = Variant::longInt(Counter::self(self).count);
}
void putCount(Dispatch& self, Args args, Variant&) { Counter::self(self).count = toLong(*args[0]); }
void increment(Dispatch& self, Args args, Variant& result) {
  Counter& c = Counter::self(self);
  // Without an argument the step is 1: from 5, a plain call gives 6, and a call with 3 then gives
  // 9.
  c.count += args.empty() ? 1 : toLong(*args[0]);
  result = Variant::longInt(c.count);
}
void fail(Dispatch&, Args, Variant&) {
  throw AutomationError(errors::kDivisionByZero, "Counter cannot divide by zero", "Tests.Counter");
}

constexpr ParamInfo kValue[] = {{"value", Kind::Long, kParamIn}};
constexpr ParamInfo kStep[] = {{"step", Kind::Variant, kParamIn | kParamOptional}};
// "Count" stands here twice under one id, once for reading and once for writing; the invoke kind
// tells them apart.
constexpr MemberInfo kMembers[] = {
    {"Count", kCounterCountId, InvokeKind::PropertyGet, {}, Kind::Long, 0, &getCount},
    {"Count", kCounterCountId, InvokeKind::PropertyPut, kValue, Kind::Empty, 1, &putCount},
    {"Increment", kCounterIncrementId, InvokeKind::Method, kStep, Kind::Long, 0, &increment},
    {"Fail", kCounterFailId, InvokeKind::Method, {}, Kind::Empty, 0, &fail},
};
constexpr TypeInfo kType{
    .className = "Counter",
    .interfaceName = "ICounter",
    .iid = kCounterIid,
    .flags = kTypeDual,
    .members = kMembers,
};
// Defined this late because `kType` needs the member functions, and those need the complete class.
const TypeInfo& Counter::typeInfo() { return kType; }

std::string clsidKey() { return "CLSID\\" + kCounterClsid.toString(); }

// Asks the dynamic linker which file holds this very function, so the module finds its path
// wherever it was loaded from.
std::filesystem::path ownPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ownPath), &info) == 0 || !info.dli_fname) {
    throw AutomationError(kFail, "The test module cannot find its own file");
  }
  return std::filesystem::canonical(info.dli_fname);
}

}  // namespace
}  // namespace asp::test

using namespace asp;
using namespace asp::test;

extern "C" {

HResult DllGetClassObject(const Guid* clsid, const Guid* iid, void** out) {
  // The pointers are checked first because `out` is cleared next. A caller that asks for an
  // unknown class then finds null there.
  if (!clsid || !iid || !out) return kPointer;
  *out = nullptr;
  if (*clsid != kCounterClsid) return kClassNotAvailable;
  ComPtr<ClassFactory> factory(new SimpleClassFactory<Counter>(&counter()));
  return factory->QueryInterface(*iid, out);
}

HResult DllCanUnloadNow() { return counter().canUnload() ? kOk : kFalse; }

HResult DllRegisterServer() {
  return guarded([] {
    // Found before the update starts, so a failure here leaves the registry untouched.
    const std::string module = ownPath().string();
    // All four values go into one update, so another reader does not find the class half
    // registered.
    RegistryFile::update(RegistryFile::path(), [&](Registry& r) {
      r.set(clsidKey(), "", "Counter");
      r.set(clsidKey() + "\\InprocServer32", "", module);
      r.set(clsidKey() + "\\InprocServer32", "ThreadingModel", "Apartment");
      r.set(std::string(kCounterProgId) + "\\CLSID", "", kCounterClsid.toString());
    });
  });
}

HResult DllUnregisterServer() {
  return guarded([] {
    RegistryFile::update(RegistryFile::path(), [](Registry& r) {
      // Takes the InprocServer32 key below it as well.
      r.removeTree(clsidKey());
      r.removeTree(kCounterProgId);
    });
  });
}

}  // extern "C"
