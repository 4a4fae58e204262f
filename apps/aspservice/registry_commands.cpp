// register MODULE, unregister MODULE, describe MODULE: a component module's own registration
// exports, and the type library description it carries (src/com/type_library.h).
//
// Each command takes --registry FILE; without it the registry is $ASPSERVICE_REGISTRY, else the
// default path (src/com/registry.h). A failure is raised as an exception whose text says
// what went wrong with which file; main prints it and exits non-zero.
#include <dlfcn.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "apps/aspservice/commands.h"
#include "src/automation/status.h"
#include "src/automation/variant.h"
#include "src/com/module_loader.h"
#include "src/com/registry.h"
#include "src/com/type_library.h"

namespace asp::app {

namespace {

// Runs three subcommands that each act on one module file. The option parser fills a
// RegistryOptions, and the subcommand's callback passes it to callRegistrationExport or describe.
// Both turn the given name into an absolute path and open the module through LoadedModule to look
// up an export. Registration then closes that handle and has ModuleLoader call the export, while
// describe calls its export through the open handle and prints the returned TypeLibrary. The
// registry path is shared state set through RegistryFile, so useRegistry has to run before
// anything that reads it.
struct RegistryOptions {
  std::string module;
  std::string registry;
};

// Marked noreturn so that callers can go on after a failed check without a return of their own, as
// describe does before it calls through describeFn.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// The module file as an absolute path; raises when it is missing or not a file.
std::filesystem::path moduleFile(const std::string& given) {
  // An absolute path holds a slash, so dlopen takes it as a file. A bare name such as "part.so"
  // would be searched for in the library directories instead of the current one.
  std::filesystem::path path = std::filesystem::absolute(given);
  std::error_code error;
  // The overload with an error code doesn't throw, so a missing file reaches the messages below.
  // Links are followed: a link to a regular file passes.
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) fail("no such module file: " + given);
  if (!std::filesystem::is_regular_file(status)) fail("not a module file: " + given);
  return path;
}

void useRegistry(const RegistryOptions& options) {
  // An empty option leaves the path alone, so that the environment variable or the default still
  // decides.
  if (!options.registry.empty()) RegistryFile::setPath(options.registry);
}

// Prefers the description and falls back to what(), so a message never ends in nothing because the
// description was empty.
std::string errorText(const AutomationError& e) {
  return e.description().empty() ? std::string(e.what()) : e.description();
}

// A module opened to look at its exports, closed again when the object goes.
class LoadedModule {
 public:
  explicit LoadedModule(const std::filesystem::path& file) {
    // RTLD_NOW resolves every function symbol here, so a missing dependency fails at the open and
    // not in a later call. RTLD_LOCAL keeps the module's symbols from resolving references in
    // libraries loaded afterwards.
    handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* reason = ::dlerror();
      // Throwing from the constructor means the destructor doesn't run, so dlclose is never given
      // a null handle.
      fail("not a loadable module: " + file.string() + ": " + (reason ? reason : "unknown error"));
    }
  }
  ~LoadedModule() { ::dlclose(handle_); }
  // Not copyable, since two owners would close the same handle twice.
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  // Null when the module has no such export. The pointer is good only while this object keeps the
  // module open.
  void* symbol(const char* name) const {
    ::dlerror();
    return ::dlsym(handle_, name);
  }

 private:
  void* handle_ = nullptr;
};

// Calls a registration export of the module and raises with the module's own error information
// when it reports a failure.
void callRegistrationExport(const RegistryOptions& options, const char* exportName,
                            const char* verb) {
  const std::filesystem::path module = moduleFile(options.module);
  {
    // Looked at first so that a wrong file gets a message of its own, not a loader failure.
    LoadedModule loaded(module);
    if (!loaded.symbol(exportName)) {
      fail(options.module + " is not a component module: it has no " + exportName + " export");
    }
  }
  useRegistry(options);
  // Read after useRegistry, so that the messages name the file chosen by --registry.
  const std::string registry = RegistryFile::path().string();
  HResult status = kOk;
  try {
    // Drops error information left by earlier work, which would otherwise be reported below as
    // this module's reason.
    clearErrorInfo();
    // Failure can arrive in two ways: as an AutomationError, caught here, or as a failed status,
    // handled after the block.
    status = ModuleLoader::instance().callExport(module, exportName);
  } catch (const AutomationError& e) {
    fail("cannot " + std::string(verb) + " " + options.module + ": " + errorText(e));
  }
  if (failed(status)) {
    std::string reason;
    if (auto info = takeErrorInfo(); info && !info->description.empty()) {
      reason = info->description;
    } else {
      // Without a description from the module, the status number itself is put into words.
      reason = describeNumber(status);
    }
    fail("cannot " + std::string(verb) + " " + options.module + " in " + registry + ": " + reason);
  }
  // The verb doubles as the stem of the past tense: "register" gives "registered". A new verb must
  // also take a plain "ed".
  std::cout << verb << "ed " << module.string() << " in " << registry << "\n";
}

// ---- describe ----

std::string kindName(Kind kind) {
  switch (kind) {
    case Kind::Empty:
      return "void";
    case Kind::Integer:
      return "Integer";
    case Kind::Long:
      return "Long";
    case Kind::Single:
      return "Single";
    case Kind::Double:
      return "Double";
    case Kind::Currency:
      return "Currency";
    case Kind::Date:
      return "Date";
    case Kind::String:
      return "String";
    case Kind::Object:
      return "Object";
    case Kind::Boolean:
      return "Boolean";
    case Kind::Variant:
      return "Variant";
    case Kind::Decimal:
      return "Decimal";
    case Kind::Byte:
      return "Byte";
    default:
      // The value comes from a separately built module, so an unlisted kind prints its number
      // rather than failing.
      return "type " + std::to_string(static_cast<unsigned>(kind));
  }
}

std::string invokeKindName(InvokeKind kind) {
  switch (kind) {
    case InvokeKind::Method:
      return "method";
    case InvokeKind::PropertyGet:
      return "property get";
    case InvokeKind::PropertyPut:
      return "property let";
    case InvokeKind::PropertyPutRef:
      return "property set";
  }
  return "kind " + std::to_string(static_cast<unsigned>(kind));
}

// In and optional together give "in, optional". Bits without a name here are dropped, and no known
// bit gives an empty text, printed as "[]".
std::string paramFlags(std::uint8_t flags) {
  std::string text;
  auto add = [&](std::uint8_t flag, const char* name) {
    if (!(flags & flag)) return;
    if (!text.empty()) text += ", ";
    text += name;
  };
  add(kParamIn, "in");
  add(kParamOut, "out");
  add(kParamOptional, "optional");
  return text;
}

std::string typeFlags(std::uint32_t flags) {
  std::string text;
  auto add = [&](std::uint32_t flag, const char* name) {
    if (!(flags & flag)) return;
    if (!text.empty()) text += " ";
    text += name;
  };
  add(kTypeHidden, "hidden");
  add(kTypeDual, "dual");
  add(kTypeNonExtensible, "nonextensible");
  add(kTypeOleAutomation, "oleautomation");
  return text.empty() ? "none" : text;
}

// The digits are a minimum width, padded with zeros: 0x409 with 4 digits gives "0x0409". The
// buffer suffices for the 8 digits a 32-bit value can need.
std::string hex(std::uint32_t value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%0*X", digits, value);
  return buffer;
}

void printDescription(const TypeLibrary& library) {
  std::ostream& out = std::cout;
  out << "library " << library.name << "\n"
      << "  LIBID    " << library.libId.toString() << "\n"
      << "  version  " << library.versionMajor << "." << library.versionMinor << "\n"
      << "  LCID     " << library.lcid << "\n";
  out << "class " << library.className << "\n"
      << "  CLSID    " << library.clsid.toString() << "\n"
      << "  ProgID   " << library.progId << "\n"
      << "  version  " << library.classVersionMajor << "." << library.classVersionMinor << "\n"
      << "  flags    " << (library.creatable ? "creatable" : "none") << "\n"
      << "  threading model " << library.threadingModel << "\n";
  // Dereferenced unchecked: describe has already refused a library without an interface.
  const TypeInfo& info = *library.interface;
  out << "interface " << info.interfaceName << "\n"
      << "  IID      " << info.iid.toString() << "\n"
      << "  version  " << info.versionMajor << "." << info.versionMinor << "\n"
      << "  flags    " << typeFlags(info.flags) << "\n"
      << "  members\n";
  int slot = 0;
  for (const MemberInfo& member : info.members) {
    // A method Add with id 1, listed first, prints as "1  0x00000001  method  Add([in] a As Long)
    // As Long". The cast shows a negative id in two's complement, -4 as 0xFFFFFFFC.
    out << "    " << ++slot << "  " << hex(static_cast<std::uint32_t>(member.id), 8) << "  "
        << invokeKindName(member.kind) << "  " << member.name << "(";
    bool first = true;
    for (const ParamInfo& param : member.params) {
      if (!first) out << ", ";
      first = false;
      out << "[" << paramFlags(param.flags) << "] " << param.name << " As " << kindName(param.type);
    }
    out << ")";
    // A member without a result ends at the parenthesis instead of reading "As void".
    if (member.result != Kind::Empty) out << " As " << kindName(member.result);
    out << "\n";
  }
  out << "version resource\n"
      << "  file version " << library.fileVersion << "\n"
      << "  language " << hex(library.language, 4) << ", code page " << library.codePage << "\n";
  for (const VersionString& entry : library.strings) {
    out << "  " << entry.name << " \"" << entry.value << "\"\n";
  }
}

void describe(const RegistryOptions& options) {
  const std::filesystem::path file = moduleFile(options.module);
  useRegistry(options);
  // Must outlive the printing below, because the description may lie in the module's own memory,
  // which closing can unmap.
  LoadedModule module(file);
  auto* describeFn = reinterpret_cast<AspTypeLibraryFn>(module.symbol(kTypeLibraryExport));
  if (!describeFn) {
    fail(options.module + " carries no type library description (no " + kTypeLibraryExport +
         " export)");
  }
  const TypeLibrary* library = describeFn();
  // The order matters: the layout number is compared before the interface field is read, since
  // that field's place is known only when the layouts agree.
  if (!library || library->abi != kTypeLibraryAbi || !library->interface) {
    fail(options.module + " carries a type library description of another layout");
  }
  printDescription(*library);
}

void addCommand(CLI::App& app, const char* name, const char* help,
                void (*run)(const RegistryOptions&)) {
  // Shared with the callback, because parsing starts only after this function has returned, and
  // the parser writes into these strings by reference.
  auto options = std::make_shared<RegistryOptions>();
  CLI::App* command = app.add_subcommand(name, help);
  command->add_option("MODULE", options->module, "the component module file")->required();
  command->add_option("--registry", options->registry,
                      "registry file (default: $ASPSERVICE_REGISTRY, else the user's registry)");
  // Runs while main's parse call is under way, so whatever the command throws reaches main's
  // handlers.
  command->callback([options, run] { run(*options); });
}

}  // namespace

// The lambdas capture nothing, which lets them convert to the plain function pointer addCommand
// takes.
void addRegistryCommands(CLI::App& app) {
  addCommand(
      app, "register", "register a component module in the registry",
      [](const RegistryOptions& o) { callRegistrationExport(o, "DllRegisterServer", "register"); });
  addCommand(app, "unregister", "remove a component module's entries from the registry",
             [](const RegistryOptions& o) {
               callRegistrationExport(o, "DllUnregisterServer", "unregister");
             });
  addCommand(app, "describe", "print the type library a component module carries", &describe);
}

}  // namespace asp::app
