// The component created once, its fault told with the command that mends it.
#include "platform/pages/component_check.h"

#include <dlfcn.h>

#include <exception>
#include <filesystem>

#include "platform/pages/detail/page_runner.h"
#include "src/automation/status.h"
#include "src/com/class_table.h"
#include "src/com/registry.h"
#include "src/com/registry_snapshot.h"

namespace asp::pages {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kModuleFile = "quorl_aspservice.so";

// The module installed (or built) beside the automation library this process runs on, as the
// package and the build put them; empty when it is not there.
fs::path moduleBesideTheRunTime() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&raiseStatus), &info) == 0 || !info.dli_fname) {
    return {};
  }
  std::error_code ec;
  const fs::path module =
      fs::weakly_canonical(fs::path(info.dli_fname), ec).parent_path() / kModuleFile;
  return fs::is_regular_file(module, ec) ? module : fs::path();
}

std::string quotedIfNeeded(const std::string& text) {
  return text.find_first_of(" \t'\"$\\") == std::string::npos ? text : "'" + text + "'";
}

// Why creation failed, from the registry file itself: told better than the bare status.
std::string reasonOf(const fs::path& registry, const std::string& failure) {
  std::error_code ec;
  if (!fs::exists(registry, ec)) return "the registry " + registry.string() + " does not exist";
  try {
    const LoadedRegistry loaded(RegistryFile::load(registry));
    const std::optional<Guid> clsid = loaded.clsidOfProgId(kComponentProgId);
    if (!clsid) {
      return loaded.registry().keys().empty()
                 ? "the registry " + registry.string() + " is empty"
                 : "the registry " + registry.string() + " does not register " +
                       std::string(kComponentProgId);
    }
    const fs::path* server = loaded.serverOf(*clsid);
    if (!server) {
      return "the registry " + registry.string() + " names no module for " +
             std::string(kComponentProgId);
    }
    if (!fs::exists(*server, ec)) {
      return "the module " + server->string() + " the registry " + registry.string() +
             " names is not there (moved or removed)";
    }
    return "the module " + server->string() + " does not load: " + failure;
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

std::optional<std::string> componentFault() {
  std::string failure;
  try {
    createInstance(kComponentProgId, kIidDispatch);
    return std::nullopt;
  } catch (const AutomationError& e) {
    // Outside a page the component refuses to bind, there being no object context: that refusal
    // is its own code's, so its module loaded and its class made an instance, which is all that
    // can be asked without a request.
    if (e.number() == errors::kObjectRequired) return std::nullopt;
    failure = e.description().empty() ? std::string(e.what()) : e.description();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  const fs::path registry = RegistryFile::path();
  const fs::path module = moduleBesideTheRunTime();
  return "the component " + std::string(kComponentProgId) +
         " cannot be created: " + reasonOf(registry, failure) +
         "\n  register it: aspservice register --registry " + quotedIfNeeded(registry.string()) +
         " " +
         (module.empty() ? std::string("MODULE (") + std::string(kModuleFile) + ")"
                         : quotedIfNeeded(module.string()));
}

}  // namespace asp::pages
