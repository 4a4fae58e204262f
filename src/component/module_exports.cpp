// The exports of the in-process server module: the four a loader resolves, and the type library
// description that `aspservice describe` reads (type_library.h).
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "src/com/registry.h"
#include "src/component/aspservice.h"
#include "src/component/type_library.h"

using namespace asp;
using namespace asp::component;

namespace {

// The absolute path of this module's own file, as the registry must name it.
std::filesystem::path ownPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ownPath), &info) == 0 || !info.dli_fname) {
    throw AutomationError(kFail, "The component cannot find its own module file");
  }
  std::error_code ignored;
  std::filesystem::path path = std::filesystem::canonical(info.dli_fname, ignored);
  return path.empty() ? std::filesystem::absolute(info.dli_fname) : path;
}

bool isEmptyKey(const Registry& registry, const std::string& key) {
  if (!registry.hasKey(key) || !registry.values(key).empty()) return false;
  const std::string prefix = key + "\\";
  for (const std::string& other : registry.keys()) {
    if (other.size() > prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), other.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HResult DllRegisterServer() {
  return guarded([] {
    const auto values = registryValues(ownPath());
    RegistryFile::update(RegistryFile::path(), [&](Registry& registry) {
      for (const RegistryValue& v : values) registry.set(v.key, v.name, v.value);
    });
  });
}

__attribute__((visibility("default"))) HResult DllUnregisterServer() {
  return guarded([] {
    // Nothing was registered in a registry that does not exist; leave it absent.
    if (!std::filesystem::exists(RegistryFile::path())) return;
    RegistryFile::update(RegistryFile::path(), [](Registry& registry) {
      for (const std::string& tree : registeredTrees()) registry.removeTree(tree);
      for (const std::string& parent : registeredParents()) {
        if (isEmptyKey(registry, parent)) registry.removeTree(parent);
      }
    });
  });
}

__attribute__((visibility("default"))) HResult DllGetClassObject(const Guid* clsid, const Guid* iid,
                                                                 void** out) {
  if (!clsid || !iid) return kPointer;
  return getClassObject(*clsid, *iid, out);
}

__attribute__((visibility("default"))) HResult DllCanUnloadNow() {
  return moduleCounter().canUnload() ? kOk : kFalse;
}

__attribute__((visibility("default"))) const TypeLibrary* AspTypeLibrary() {
  return &typeLibrary();
}

}  // extern "C"
