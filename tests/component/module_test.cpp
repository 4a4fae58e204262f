// The component as a page meets it: registered by its own module into a registry, created by
// ProgID through the loader, called late bound.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "src/automation/operations.h"
#include "src/com/class_factory.h"
#include "src/com/late_bound.h"
#include "src/com/module_loader.h"
#include "src/com/registry.h"
#include "src/component/aspservice.h"
#include "tests/support/test_host.h"

namespace asp::component {
namespace {

using test::ModuleRegistration;
using test::TestPage;

// The keys are built from the component's own identifiers, so the expectations follow them if they
// change. The type library key ends in its version, so another version of the same library is a
// sibling key.
const std::string kClsidKey = "CLSID\\" + kClsid.toString();
const std::string kTypeLibKey = "TypeLib\\" + kLibId.toString() + "\\1.0";
const std::string kInterfaceKey = "Interface\\" + kIid.toString();

// The module as the loader has it open (RTLD_NOLOAD: only a handle to the loaded copy).
class OpenModule {
 public:
  // RTLD_NOLOAD yields null when the module is not already loaded, so an instance has to be
  // created through the loader first. A handle that is found still adds a reference, which the
  // destructor gives back.
  OpenModule() {
    handle_ = ::dlopen(ModuleRegistration::modulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
  }
  ~OpenModule() {
    if (handle_) ::dlclose(handle_);
  }
  explicit operator bool() const { return handle_ != nullptr; }
  // The cast is unchecked: Fn must match the export's real signature. A missing symbol comes back
  // as null, so callers test the pointer before calling it.
  template <class Fn>
  Fn get(const char* name) const {
    return reinterpret_cast<Fn>(::dlsym(handle_, name));
  }

 private:
  void* handle_ = nullptr;
};

TEST(ModuleRegistrationTest, WritesTheClassProgIdTypeLibraryAndInterface) {
  ModuleRegistration registration;
  const Registry registry = RegistryFile::load(registration.registryFile());
  // The expected path is canonical, with links and ".." resolved, so registration has to store
  // that form and not the path as it was given.
  const std::string module = std::filesystem::canonical(ModuleRegistration::modulePath()).string();
  const std::string libId = kLibId.toString();
  const struct {
    std::string key, name, value;
  } expected[] = {
      {kClsidKey, "", "aspservice"},
      {kClsidKey + "\\InprocServer32", "", module},
      {kClsidKey + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {kClsidKey + "\\ProgID", "", "quorl_aspservice.aspservice"},
      {kClsidKey + "\\TypeLib", "", libId},
      {kClsidKey + "\\Version", "", "1.0"},
      {"quorl_aspservice.aspservice", "", "aspservice"},
      {"quorl_aspservice.aspservice\\CLSID", "", kClsid.toString()},
      {kTypeLibKey, "", "quorl_aspservice"},
      {kTypeLibKey + "\\0\\linux64", "", module},
      {kTypeLibKey + "\\FLAGS", "", "0"},
      {kInterfaceKey, "", "_aspservice"},
      {kInterfaceKey + "\\TypeLib", "", libId},
      {kInterfaceKey + "\\TypeLib", "Version", "1.0"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.key + " " + e.name);
    EXPECT_EQ(registry.get(e.key, e.name), e.value);
  }
  // Only the presence of this value is required; its content is left open.
  EXPECT_TRUE(registry.get(kInterfaceKey + "\\ProxyStubClsid32"));
}

TEST(ModuleRegistrationTest, UnregisteringRemovesExactlyWhatRegistrationAdded) {
  test::TempFolder folder;
  const auto file = folder.path() / "registry";
  // Each entry is a neighbour of something registration writes: another class, version 2.0 of the
  // same library, another interface, a ProgID with the same prefix. Unregistering that deleted the
  // library's whole branch, for example, would lose 2.0 and fail the final comparison.
  RegistryFile::update(file, [](Registry& r) {
    r.set("CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32", "", "/other.so");
    r.set("TypeLib\\" + kLibId.toString() + "\\2.0", "", "a later version");
    r.set("Interface\\{11111111-2222-3333-4444-555555555555}", "", "_other");
    r.set("quorl_aspservice.other", "", "other");
  });
  const Registry before = RegistryFile::load(file);
  const auto previous = RegistryFile::path();
  // The registry path is shared by the process, so it is put back below. The checks in between are
  // EXPECTs, since an ASSERT would leave the test with the path still changed.
  RegistryFile::setPath(file);
  const auto module = ModuleRegistration::modulePath();
  EXPECT_EQ(ModuleLoader::instance().callExport(module, "DllRegisterServer"), kOk);
  // Without this check, two exports that did nothing would also leave the registry equal to its
  // snapshot.
  EXPECT_TRUE(RegistryFile::load(file).hasKey(kClsidKey));
  EXPECT_EQ(ModuleLoader::instance().callExport(module, "DllUnregisterServer"), kOk);
  RegistryFile::setPath(previous);
  EXPECT_TRUE(RegistryFile::load(file) == before);
}

TEST(ModuleTest, CreatesByProgIdAndDispatchesByNameAndNumber) {
  ModuleRegistration registration;
  TestPage page;
  ComPtr<Dispatch> instance = page.createThroughModule();
  ASSERT_TRUE(instance);
  EXPECT_EQ(page.response().contentType(), "text/xml");
  EXPECT_EQ(std::string(typeNameOf(Variant::object(instance.get())).utf8()), "aspservice");

  // The names are spelled in differing case on purpose: lookup by name ignores case. The value put
  // by name is then read by number, which shows that both routes reach one property.
  EXPECT_EQ(std::string(textOf(getByName(instance.get(), "DATAXMLVAR")).utf8()), "2004");
  putByName(instance.get(), "dataXmlVar", Variant::string("2011"));
  Variant value;
  ASSERT_EQ(instance->Invoke(kDispIdDataxmlVar, InvokeKind::PropertyGet, {}, &value), kOk);
  EXPECT_EQ(std::string(textOf(value).utf8()), "2011");

  putByName(instance.get(), "CONN", Variant::longInt(3));
  EXPECT_EQ(toLong(getByName(instance.get(), "conn")), 3);

  ComPtr<_aspservice> early = ComPtr<Dispatch>(instance).as<_aspservice>(kIid);
  ASSERT_TRUE(early);
  Text text;
  EXPECT_EQ(early->get_dataxmlVar(&text), kOk);
  EXPECT_EQ(std::string(text.utf8()), "2011");
}

TEST(ModuleTest, StaysLoadedWhileAnInstanceOrALockIsAlive) {
  ModuleRegistration registration;
  TestPage page;
  ComPtr<Dispatch> instance = page.createThroughModule();
  // Opened after the instance exists, so there is a loaded copy to find. Its own reference keeps
  // the function pointers below valid once the instance is gone.
  OpenModule module;
  ASSERT_TRUE(module);
  auto canUnload = module.get<DllCanUnloadNowFn>("DllCanUnloadNow");
  auto getClassObject = module.get<DllGetClassObjectFn>("DllGetClassObject");
  ASSERT_TRUE(canUnload && getClassObject);

  EXPECT_EQ(canUnload(), kFalse);
  instance.reset();
  EXPECT_EQ(canUnload(), kOk);

  ComPtr<ClassFactory> factory;
  ASSERT_EQ(getClassObject(&kClsid, &kIidClassFactory, factory.putVoid()), kOk);
  factory->LockServer(true);
  EXPECT_EQ(canUnload(), kFalse);
  factory->LockServer(false);
  // The factory is still held here, so a reference to it alone does not keep the module loaded;
  // only the lock did.
  EXPECT_EQ(canUnload(), kOk);

  ComPtr<ClassFactory> other;
  EXPECT_EQ(getClassObject(&kIid, &kIidClassFactory, other.putVoid()), kClassNotAvailable);
  EXPECT_FALSE(other);
}

TEST(ModuleTest, CreationThroughTheFactoryFailsOutsideAPage) {
  ModuleRegistration registration;
  TestPage page(/*withContext=*/false);
  // With no page context creation must throw, and before any Response call: a successful creation
  // sets the content type, as the test above shows.
  EXPECT_THROW(page.createThroughModule(), AutomationError);
  EXPECT_TRUE(page.host().callsStartingWith("Response.").empty());
}

}  // namespace
}  // namespace asp::component
