// The component's description of itself, as data inside the module: its type library (library,
// class, interface and members, in the layout of src/com/type_library.h), its version strings,
// and the registry entries that registration writes and unregistration removes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/automation/guid.h"
#include "src/com/type_library.h"

namespace asp::component {

const TypeLibrary& typeLibrary();

// One value that registration writes: `name` empty for the key's default value.
struct RegistryValue {
  std::string key;
  std::string name;
  std::string value;
};

// Everything registration writes, in order, for a module at `modulePath` (absolute).
std::vector<RegistryValue> registryValues(const std::filesystem::path& modulePath);
// The key trees that unregistration removes; together they hold every value above.
std::vector<std::string> registeredTrees();
// Keys that registration may have created only as parents of the trees above, removed by
// unregistration when nothing is left in them.
std::vector<std::string> registeredParents();

// The factory behind DllGetClassObject (module.cpp): kClassNotAvailable for another CLSID.
HResult getClassObject(const Guid& clsid, const Guid& iid, void** out) noexcept;

}  // namespace asp::component
