// What keeps the module loaded, and the class factory it hands out.
#include "src/component/aspservice.h"
#include "src/component/type_library.h"

namespace asp::component {

ModuleCounter& moduleCounter() noexcept {
  static ModuleCounter counter;
  return counter;
}

HResult getClassObject(const Guid& clsid, const Guid& iid, void** out) noexcept {
  if (!out) return kPointer;
  *out = nullptr;
  if (clsid != kClsid) return kClassNotAvailable;
  return guarded([&] {
    ComPtr<ClassFactory> factory(new SimpleClassFactory<aspservice>(&moduleCounter()));
    check(factory->QueryInterface(iid, out));
  });
}

}  // namespace asp::component
