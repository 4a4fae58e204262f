// The component's description of itself, as data inside the module: its type library (library,
// class, interface and members), its version strings, and the registry entries that registration
// writes and unregistration removes.
//
// The module exports `AspTypeLibrary` (extern "C", no arguments), which gives a pointer to the
// static TypeLibrary below; `aspservice describe` reads it after loading the module. The layout is
// this project's own: the first field is `abi`, which a reader checks against kTypeLibraryAbi
// before it reads anything else, and everything it points to is static data of the module, valid
// while the module stays loaded. Any thread may read it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/guid.h"
#include "platform/com/type_info.h"

namespace asp::component {

inline constexpr std::uint32_t kTypeLibraryAbi = 1;
inline constexpr const char* kTypeLibraryExport = "AspTypeLibrary";

struct VersionString {
  std::string_view name;
  std::string_view value;
};

struct TypeLibrary {
  std::uint32_t abi;  // kTypeLibraryAbi

  std::string_view name;
  Guid libId;
  std::uint16_t versionMajor;
  std::uint16_t versionMinor;
  std::uint32_t lcid;  // 0: language-neutral

  std::string_view className;
  Guid clsid;
  std::string_view progId;
  std::uint16_t classVersionMajor;
  std::uint16_t classVersionMinor;
  bool creatable;
  std::string_view threadingModel;

  // The default interface of the class: name, IID, flags (TypeFlags), members in slot order.
  const TypeInfo* interface;

  // The version resource.
  std::string_view fileVersion;
  std::uint16_t language;
  std::uint16_t codePage;
  std::span<const VersionString> strings;
};

extern "C" {
using AspTypeLibraryFn = const TypeLibrary* (*)();
}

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
