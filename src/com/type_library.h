// What a module tells about itself: the type library description that a module exports as data,
// and the name of the export.
//
// A module exports `AspTypeLibrary` (extern "C", no arguments), which gives a pointer to a static
// TypeLibrary; `aspservice describe` reads it after loading the module. The layout is this
// project's own: the first field is `abi`, which a reader checks against kTypeLibraryAbi before it
// reads anything else, and everything it points to is static data of the module, valid while the
// module stays loaded. Any thread may read it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "src/automation/guid.h"
#include "src/automation/type_info.h"

namespace asp {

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

}  // namespace asp
