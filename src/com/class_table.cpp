// Object creation: the process's own classes first, then the registry and the module it names.
#include "src/com/class_table.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "src/automation/ascii.h"
#include "src/com/module_loader.h"
#include "src/com/registry_snapshot.h"

namespace asp {

namespace {

// Keeps two maps under one reader-writer lock, factories by CLSID and CLSIDs by ProgID, and turns
// a class name into an instance. A lookup tries these maps and falls back on the registry, whose
// entry leads to a module that supplies the factory. Callers get their own counted reference, so a
// factory outlives its removal from the table.
[[noreturn]] void invalidClassString() {
  throw AutomationError(kInvalidClassString, "Invalid class string");
}

// The caller's shared pointer keeps this registry state alive while it is being searched, even if
// a later call gets a newer one.
std::shared_ptr<const LoadedRegistry> registry() {
  static RegistrySnapshot snapshot;
  return snapshot.current();
}

// The registered module's factory; empty when the registry names no server for the class.
ComPtr<ClassFactory> registeredFactory(const LoadedRegistry& registry, const Guid& clsid) {
  const std::filesystem::path* module = registry.serverOf(clsid);
  if (!module) return {};
  return ModuleLoader::instance().classFactory(*module, clsid);
}

ComPtr<ClassFactory> factoryOf(const Guid& clsid, const LoadedRegistry& registry) {
  if (ComPtr<ClassFactory> factory = ClassTable::instance().find(clsid)) return factory;
  return registeredFactory(registry, clsid);
}

}  // namespace

// A ProgID belongs to the class that claimed it last, so an entry's progId may by now lead to
// another class.
struct ClassTable::Impl {
  struct Entry {
    std::string progId;
    ComPtr<ClassFactory> factory;
  };
  mutable std::shared_mutex mutex;
  std::map<Guid, Entry> classes;
  std::map<std::string, Guid, LessIgnoringAsciiCase> progIds;
};

ClassTable& ClassTable::instance() {
  static ClassTable table;
  return table;
}

ClassTable::Impl& ClassTable::impl() const {
  static Impl state;
  return state;
}

void ClassTable::add(const Guid& clsid, std::string progId, ComPtr<ClassFactory> factory) {
  ComPtr<ClassFactory> replaced;  // released after the lock, as its Release may call back in
  std::unique_lock lock(impl().mutex);
  auto& classes = impl().classes;
  if (auto it = classes.find(clsid); it != classes.end()) {
    auto p = impl().progIds.find(it->second.progId);
    // The name is erased only while it still leads here: if A and then B were added as "X.Y",
    // replacing A leaves B's name alone.
    if (p != impl().progIds.end() && p->second == clsid) impl().progIds.erase(p);
    replaced = std::move(it->second.factory);
    classes.erase(it);
  }
  // Runs before the move below, which empties progId. A name already taken is redirected to this
  // class, while its former owner stays reachable by CLSID.
  if (!progId.empty()) impl().progIds.insert_or_assign(progId, clsid);
  classes.emplace(clsid, Impl::Entry{std::move(progId), std::move(factory)});
}

void ClassTable::remove(const Guid& clsid) {
  ComPtr<ClassFactory> removed;  // released after the lock, as its Release may call back in
  std::unique_lock lock(impl().mutex);
  auto& classes = impl().classes;
  auto it = classes.find(clsid);
  if (it == classes.end()) return;
  if (!it->second.progId.empty()) {
    auto p = impl().progIds.find(it->second.progId);
    if (p != impl().progIds.end() && p->second == clsid) impl().progIds.erase(p);
  }
  removed = std::move(it->second.factory);
  classes.erase(it);
}

ComPtr<ClassFactory> ClassTable::find(const Guid& clsid) const {
  std::shared_lock lock(impl().mutex);
  auto it = impl().classes.find(clsid);
  return it == impl().classes.end() ? ComPtr<ClassFactory>() : it->second.factory;
}

ComPtr<ClassFactory> ClassTable::findProgId(std::string_view progId) const {
  std::shared_lock lock(impl().mutex);
  auto p = impl().progIds.find(progId);
  if (p == impl().progIds.end()) return {};
  auto it = impl().classes.find(p->second);
  return it == impl().classes.end() ? ComPtr<ClassFactory>() : it->second.factory;
}

ComPtr<ClassFactory> classFactoryOf(const Guid& clsid) {
  if (ComPtr<ClassFactory> factory = ClassTable::instance().find(clsid)) return factory;
  if (ComPtr<ClassFactory> factory = registeredFactory(*registry(), clsid)) return factory;
  throw AutomationError(kClassNotRegistered);
}

ComPtr<Unknown> createInstance(std::string_view name, const Guid& iid) {
  if (name.empty()) invalidClassString();
  ComPtr<ClassFactory> factory;
  if (name.front() == '{') {
    const std::optional<Guid> clsid = Guid::tryParse(name);
    if (!clsid) invalidClassString();
    factory = ClassTable::instance().find(*clsid);
    if (!factory) factory = registeredFactory(*registry(), *clsid);
  } else {
    factory = ClassTable::instance().findProgId(name);
    if (!factory) {
      // One registry state serves both lookups, so the CLSID and its server come from the same
      // reading.
      const std::shared_ptr<const LoadedRegistry> current = registry();
      const std::optional<Guid> clsid = current->clsidOfProgId(name);
      if (!clsid) invalidClassString();
      // The table is asked again, now by CLSID, since a registry ProgID may name a class the
      // process added under another name or none.
      factory = factoryOf(*clsid, *current);
      if (!factory) throw AutomationError(kClassNotRegistered);
    }
  }
  // Only a well-formed CLSID that neither source knows gets here; a ProgID with a CLSID but no
  // factory has already raised kClassNotRegistered.
  if (!factory) invalidClassString();

  void* object = nullptr;
  const HResult status = factory->CreateInstance(nullptr, iid, &object);
  if (failed(status)) raiseStatus(status);
  // A factory may report success yet store nothing; that counts as a missing interface.
  if (!object) throw AutomationError(kNoInterface);
  // Takes over the reference CreateInstance handed out, without adding another.
  return ComPtr<Unknown>::adopt(static_cast<Unknown*>(object));
}

}  // namespace asp
