// Object creation: the process's own class table, then the registry.
//
// A process registers the classes it provides itself (the host's file-system object, recordsets,
// the application-server object) in the class table; `createInstance` looks a CLSID or ProgID up
// there first, then in the registry, whose in-process server module it loads (ModuleLoader). The
// table is safe to use from any thread.
#pragma once

#include <string>
#include <string_view>

#include "src/automation/guid.h"
#include "src/automation/unknown.h"
#include "src/com/class_factory.h"

namespace asp {

class ClassTable {
 public:
  static ClassTable& instance();

  // Adds (or replaces) a class. `progId` may be empty.
  void add(const Guid& clsid, std::string progId, ComPtr<ClassFactory> factory);
  void remove(const Guid& clsid);

  // The factory of a class in the table, found by CLSID or by ProgID (ProgIDs without regard to
  // ASCII case); empty when the table lacks it.
  ComPtr<ClassFactory> find(const Guid& clsid) const;
  ComPtr<ClassFactory> findProgId(std::string_view progId) const;

 private:
  ClassTable() = default;
  struct Impl;
  Impl& impl() const;
};

// Creates an instance of the class named by `name`: a CLSID in braces or a ProgID. Looks in the
// class table, then the registry. Raises "Invalid class string" (kInvalidClassString) for a name
// that neither knows, and the loader's error for a module that cannot be loaded.
ComPtr<Unknown> createInstance(std::string_view name, const Guid& iid);

template <class T>
ComPtr<T> createInstanceAs(std::string_view name, const Guid& iid) {
  ComPtr<Unknown> object = createInstance(name, iid);
  return ComPtr<T>::adopt(static_cast<T*>(object.detach()));
}

// The class factory of `clsid`, from the table or from its registered module.
ComPtr<ClassFactory> classFactoryOf(const Guid& clsid);

}  // namespace asp
