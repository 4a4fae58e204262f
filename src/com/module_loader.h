// Loading in-process server modules.
//
// A module is `dlopen`ed once per path and kept in a cache; its DllGetClassObject and
// DllCanUnloadNow are resolved at load. `freeUnused` unloads every cached module whose
// DllCanUnloadNow answers kOk. A path that names another file than the one its module was loaded
// from is resolved again; a FileWatch tells that without a stat per call where it can follow the
// path, and a stat tells it elsewhere. A module that cannot be loaded, or lacks an export, raises
// an AutomationError naming the file and the loader's message. Safe to use from any thread.
#pragma once

#include <filesystem>

#include "src/automation/guid.h"
#include "src/com/class_factory.h"

namespace asp {

class ModuleLoader {
 public:
  static ModuleLoader& instance();

  // The class factory of `clsid` from the module at `file` (loaded when not yet cached).
  ComPtr<ClassFactory> classFactory(const std::filesystem::path& file, const Guid& clsid);
  // Calls an export without keeping the module (register and unregister use this).
  [[nodiscard]] HResult callExport(const std::filesystem::path& file, const char* name);
  // Unloads cached modules that say they may go. Returns how many were unloaded.
  int freeUnused();
  bool isLoaded(const std::filesystem::path& file) const;

 private:
  ModuleLoader() = default;
  struct Impl;
  Impl& impl() const;
};

}  // namespace asp
