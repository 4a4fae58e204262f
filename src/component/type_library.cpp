/*
 * Holds one description of the component and derives its registry entries from it.
 * DllRegisterServer writes what registryValues returns, and DllUnregisterServer removes
 * registeredTrees first, then those registeredParents left empty. Both sides build the type
 * library key from libIdKey and versionText, so what is removed matches what was written.
 */
#include "src/component/type_library.h"

#include "src/component/aspservice.h"

namespace asp::component {

namespace {

constexpr VersionString kVersionStrings[] = {
    {"FileVersion", "1.00"},
    {"ProductVersion", "1.00"},
    {"InternalName", "quorl_aspservice"},
    {"OriginalFilename", "quorl_aspservice.dll"},
    {"OLESelfRegister", ""},
};

// The standard marshaller of dual automation interfaces.
constexpr std::string_view kAutomationProxyStub = "{00020424-0000-0000-C000-000000000046}";

std::string libIdKey() { return "TypeLib\\" + kLibId.toString(); }
std::string versionText() {
  const TypeLibrary& library = typeLibrary();
  return std::to_string(library.versionMajor) + "." + std::to_string(library.versionMinor);
}

}  // namespace

const TypeLibrary& typeLibrary() {
  // Built on the first call and kept until the module unloads, so the pointer AspTypeLibrary hands
  // out stays valid. The values are positional and must follow the field order of TypeLibrary.
  static const TypeLibrary library{
      kTypeLibraryAbi,
      kLibraryName,
      kLibId,
      1,
      0,
      0,
      "aspservice",
      kClsid,
      kProgId,
      1,
      0,
      true,
      "Apartment",
      &aspservice::typeInfo(),
      "1.0.0.0",
      0x0804,
      1200,
      kVersionStrings,
  };
  return library;
}

std::vector<RegistryValue> registryValues(const std::filesystem::path& modulePath) {
  const TypeLibrary& library = typeLibrary();
  const std::string clsidKey = "CLSID\\" + kClsid.toString();
  const std::string progId(kProgId);
  const std::string className(library.className);
  const std::string libId = kLibId.toString();
  const std::string version = versionText();
  const std::string typeLibKey = libIdKey() + "\\" + version;
  const std::string interfaceKey = "Interface\\" + kIid.toString();
  const std::string module = modulePath.string();
  return {
      {clsidKey, "", className},
      {clsidKey + "\\InprocServer32", "", module},
      {clsidKey + "\\InprocServer32", "ThreadingModel", std::string(library.threadingModel)},
      {clsidKey + "\\ProgID", "", progId},
      {clsidKey + "\\TypeLib", "", libId},
      {clsidKey + "\\Version", "", version},
      {progId, "", className},
      {progId + "\\CLSID", "", kClsid.toString()},
      {typeLibKey, "", std::string(library.name)},
      {typeLibKey + "\\" + std::to_string(library.lcid) + "\\linux64", "", module},
      {typeLibKey + "\\FLAGS", "", "0"},
      {interfaceKey, "", std::string(library.interface->interfaceName)},
      {interfaceKey + "\\TypeLib", "", libId},
      {interfaceKey + "\\TypeLib", "Version", version},
      {interfaceKey + "\\ProxyStubClsid32", "", std::string(kAutomationProxyStub)},
  };
}

std::vector<std::string> registeredTrees() {
  // A key added to registryValues must lie under one of these four roots, or unregistration leaves
  // it behind. The type library root includes the version, so other versions registered under the
  // same id survive.
  return {"CLSID\\" + kClsid.toString(), std::string(kProgId), libIdKey() + "\\" + versionText(),
          "Interface\\" + kIid.toString()};
}

// Registration puts no value on this key itself; it arises only as the parent of the version key.
std::vector<std::string> registeredParents() { return {libIdKey()}; }

}  // namespace asp::component
