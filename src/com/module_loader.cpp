// The module cache. A class factory handed out by `classFactory` pins its module: the module is
// not unloaded while any such factory is alive, whatever DllCanUnloadNow says, because releasing
// the factory runs the module's own code.
#include "src/com/module_loader.h"

#include <dlfcn.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/com/file_stamp.h"
#include "src/com/file_watch.h"

namespace asp {

namespace {

inline constexpr HResult kModuleNotFound = hresult(0x8007007E);
inline constexpr HResult kProcedureNotFound = hresult(0x8007007F);

std::string loaderMessage() {
  const char* message = ::dlerror();
  return message ? message : "unknown loader error";
}

[[noreturn]] void cannotLoad(const std::filesystem::path& file, const std::string& why) {
  throw AutomationError(kModuleNotFound, "Cannot load module " + file.string() + ": " + why);
}

// The key of a module in the cache: its canonical path, so that two spellings of one file (or a
// link to it) share a single load.
std::string canonicalOf(const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(file, error);
  if (error) return std::filesystem::absolute(file).lexically_normal().string();
  return canonical.string();
}

struct Module {
  std::optional<FileStamp> loadedFrom;  // the file dlopen was given, as it was then
  void* handle = nullptr;
  DllGetClassObjectFn getClassObject = nullptr;
  DllCanUnloadNowFn canUnloadNow = nullptr;
  std::atomic<long> pins{0};
};

// Forwards to the module's factory and keeps the module pinned until the last reference goes.
class PinnedFactory final : public ClassFactory {
 public:
  PinnedFactory(ComPtr<ClassFactory> inner, Module& module) noexcept
      : inner_(std::move(inner)), module_(module) {
    module_.pins.fetch_add(1, std::memory_order_acq_rel);
  }
  HResult QueryInterface(const Guid& iid, void** out) noexcept override {
    if (!out) return kPointer;
    if (iid == kIidUnknown || iid == kIidClassFactory) {
      *out = static_cast<ClassFactory*>(this);
      AddRef();
      return kOk;
    }
    return inner_->QueryInterface(iid, out);
  }
  std::uint32_t AddRef() noexcept override { return refs_.fetch_add(1) + 1; }
  std::uint32_t Release() noexcept override {
    const std::uint32_t left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }
  HResult CreateInstance(Unknown* outer, const Guid& iid, void** out) noexcept override {
    return inner_->CreateInstance(outer, iid, out);
  }
  HResult LockServer(bool lock) noexcept override { return inner_->LockServer(lock); }

 private:
  ~PinnedFactory() {
    inner_.reset();
    module_.pins.fetch_sub(1, std::memory_order_acq_rel);
  }
  ComPtr<ClassFactory> inner_;
  Module& module_;
  std::atomic<std::uint32_t> refs_{0};
};

}  // namespace

struct ModuleLoader::Impl {
  FileWatch watch;
  mutable std::mutex mutex;
  std::map<std::string, std::unique_ptr<Module>> modules;
  // The cache key last found for a path as the caller spelled it, the file it named then, and the
  // watch's mark taken before both were found (none when the watch cannot follow the path).
  // Creating an object per request would otherwise resolve the module's path per request.
  struct Resolution {
    FileStamp file;
    std::string key;
    std::optional<FileWatch::Mark> mark;
  };
  std::map<std::string, Resolution, std::less<>> resolved;

  // The loaded module `file` names, without resolving its path, when the path still names the
  // very file that module was loaded from. Requires: mutex held.
  Module* loadedAs(const std::string& file, const std::optional<FileStamp>& now) const {
    if (!now) return nullptr;
    const auto seen = resolved.find(file);
    if (seen == resolved.end() || !(seen->second.file == *now)) return nullptr;
    const auto it = modules.find(seen->second.key);
    if (it == modules.end() || it->second->loadedFrom != now) return nullptr;
    return it->second.get();
  }

  // The module a watched resolution of `file` found, pinned, and that resolution's mark; nullptr
  // when `file` has none. Requires: mutex held.
  Module* pinWatched(const std::string& file, FileWatch::Mark& mark) const {
    const auto seen = resolved.find(file);
    if (seen == resolved.end() || !seen->second.mark) return nullptr;
    const auto it = modules.find(seen->second.key);
    if (it == modules.end()) return nullptr;
    mark = *seen->second.mark;
    it->second->pins.fetch_add(1, std::memory_order_acq_rel);
    return it->second.get();
  }

  // The module `file` names, loaded when not yet cached, pinned. Looks at the file as the cache
  // always has: by its stat, and by its canonical path when that does not match.
  Module* resolve(const std::filesystem::path& file);
};

Module* ModuleLoader::Impl::resolve(const std::filesystem::path& file) {
  std::optional<FileStamp> now = stampOfFile(file.c_str());
  bool arm = true;
  {
    std::lock_guard lock(mutex);
    // A path the watch could not follow is judged by its stat alone while it names the file it
    // named before; only a changed path is worth trying to watch again.
    const auto seen = resolved.find(file.native());
    if (seen != resolved.end() && !seen->second.mark && now && seen->second.file == *now) {
      if (Module* module = loadedAs(file.native(), now)) {
        module->pins.fetch_add(1, std::memory_order_acq_rel);
        return module;
      }
      arm = false;
    }
  }
  std::optional<FileWatch::Mark> mark;
  if (arm) {
    mark = watch.arm(file.native());
    // The stat that counts is taken after the mark, so that a change after it is an event.
    if (mark) now = stampOfFile(file.c_str());
  }
  {
    std::lock_guard lock(mutex);
    if (Module* module = loadedAs(file.native(), now)) {
      resolved.find(file.native())->second.mark = mark;
      module->pins.fetch_add(1, std::memory_order_acq_rel);
      return module;
    }
  }

  const std::string key = canonicalOf(file);
  std::lock_guard lock(mutex);
  auto it = modules.find(key);
  if (it == modules.end()) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) cannotLoad(file, "No such file");
    ::dlerror();
    void* handle = ::dlopen(key.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) cannotLoad(file, loaderMessage());
    auto loaded = std::make_unique<Module>();
    loaded->loadedFrom = stampOfFile(key.c_str());
    loaded->handle = handle;
    loaded->getClassObject =
        reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
    loaded->canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(handle, "DllCanUnloadNow"));
    if (!loaded->getClassObject || !loaded->canUnloadNow) {
      const char* missing = loaded->getClassObject ? "DllCanUnloadNow" : "DllGetClassObject";
      ::dlerror();
      ::dlclose(handle);
      throw AutomationError(kProcedureNotFound,
                            "Module " + file.string() + " has no export " + missing);
    }
    it = modules.emplace(key, std::move(loaded)).first;
  }
  Module* module = it->second.get();
  if (now) resolved.insert_or_assign(file.native(), Resolution{*now, key, mark});
  module->pins.fetch_add(1, std::memory_order_acq_rel);
  return module;
}

ModuleLoader& ModuleLoader::instance() {
  static ModuleLoader loader;
  return loader;
}

ModuleLoader::Impl& ModuleLoader::impl() const {
  // Never destroyed: factories still alive while the process exits point into it.
  static Impl* state = new Impl;
  return *state;
}

ComPtr<ClassFactory> ModuleLoader::classFactory(const std::filesystem::path& file,
                                                const Guid& clsid) {
  Impl& state = impl();
  // Every module below is pinned until the factory is wrapped, so freeUnused cannot close it
  // under the call; the first one before the watch is asked whether its resolution still holds.
  FileWatch::Mark mark = 0;
  Module* module = nullptr;
  {
    std::lock_guard lock(state.mutex);
    module = state.pinWatched(file.native(), mark);
  }
  if (module && state.watch.now() != mark) {
    module->pins.fetch_sub(1, std::memory_order_acq_rel);
    module = nullptr;
  }
  if (!module) module = state.resolve(file);

  ComPtr<ClassFactory> factory;
  const HResult status = module->getClassObject(&clsid, &kIidClassFactory, factory.putVoid());
  ComPtr<ClassFactory> pinned;
  if (succeeded(status) && factory)
    pinned = ComPtr<ClassFactory>(new PinnedFactory(factory, *module));
  factory.reset();
  module->pins.fetch_sub(1, std::memory_order_acq_rel);
  if (failed(status)) raiseStatus(status);
  if (!pinned) throw AutomationError(kClassNotAvailable);
  return pinned;
}

HResult ModuleLoader::callExport(const std::filesystem::path& file, const char* name) {
  std::error_code error;
  if (!std::filesystem::exists(file, error)) cannotLoad(file, "No such file");
  ::dlerror();
  void* handle = ::dlopen(canonicalOf(file).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) cannotLoad(file, loaderMessage());
  auto function = reinterpret_cast<HResult (*)()>(::dlsym(handle, name));
  if (!function) {
    AutomationError missing(kProcedureNotFound, "Module " + file.string() + " has no export " +
                                                    name + ": " + loaderMessage());
    ::dlclose(handle);
    throw missing;
  }
  const HResult status = function();
  ::dlclose(handle);
  return status;
}

int ModuleLoader::freeUnused() {
  std::lock_guard lock(impl().mutex);
  int unloaded = 0;
  for (auto it = impl().modules.begin(); it != impl().modules.end();) {
    Module& module = *it->second;
    if (module.pins.load(std::memory_order_acquire) == 0 && module.canUnloadNow() == kOk) {
      ::dlclose(module.handle);
      std::erase_if(impl().resolved,
                    [&](const auto& seen) { return seen.second.key == it->first; });
      it = impl().modules.erase(it);
      ++unloaded;
    } else {
      ++it;
    }
  }
  return unloaded;
}

bool ModuleLoader::isLoaded(const std::filesystem::path& file) const {
  const std::string key = canonicalOf(file);
  std::lock_guard lock(impl().mutex);
  return impl().modules.contains(key);
}

}  // namespace asp
