// Creating an object from a registered module: registry lookup, loading, calls across the module
// boundary, and unloading once the module says it may go.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "src/automation/operations.h"
#include "src/automation/variant.h"
#include "src/com/class_table.h"
#include "src/com/late_bound.h"
#include "src/com/module_loader.h"
#include "src/com/registry.h"
#include "tests/com/test_module.h"
#include "tests/support/temp_folder.h"

namespace asp {
namespace {

namespace fs = std::filesystem;
using test::kCounterClsid;
using test::kCounterProgId;

const fs::path kModule = COM_TEST_MODULE_PATH;

// The tests build the server key from this and also remove the class's whole tree by it.
std::string clsidKey() { return "CLSID\\" + kCounterClsid.toString(); }

// Whether the dynamic loader still has the file mapped, whatever our cache says.
bool mapped(const fs::path& file) {
  // RTLD_NOLOAD loads nothing: it returns a handle if the file is already resident and null if
  // not. A handle found this way adds a reference, which has to be given back, or the check itself
  // would keep the module mapped.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) ::dlclose(handle);
  return handle != nullptr;
}

// The inode of the file the dynamic loader mapped at `file`, or 0 when it mapped none there: tells
// apart two files that were at one path in turn.
ino_t mappedInode(const fs::path& file) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string address, rights, offset, device, path;
    unsigned long inode = 0;
    fields >> address >> rights >> offset >> device >> inode;
    // The path is the rest of the line and may contain spaces, so it is read as a whole once the
    // padding is skipped. Anonymous mappings have no path and leave it empty.
    std::getline(fields >> std::ws, path);
    // The kernel appends " (deleted)" to the path of a mapped file whose name is gone, so a
    // replaced file that is still mapped does not match here.
    if (path == file.string()) return static_cast<ino_t>(inode);
  }
  return 0;
}

// stat follows links, so for a link this is the inode of the file it leads to.
ino_t inodeOf(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A fresh registry file as the process's registry, holding the test module's class.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old path has to be read before the next line replaces it, or TearDown would put the
    // test's own file back.
    previous_ = RegistryFile::path();
    RegistryFile::setPath(registry_);
    registerModule(kModule);
  }
  void TearDown() override {
    // Objects local to the test body are gone by now, so modules the test left loaded can be
    // unloaded. Otherwise a later test that expects the module not to be loaded would depend on
    // the order of the tests.
    ModuleLoader::instance().freeUnused();
    RegistryFile::setPath(previous_);
  }
  // Registers the class under its CLSID and its ProgID. Tests call it again with another path to
  // point the same class at another file.
  void registerModule(const fs::path& module) {
    RegistryFile::update(registry_, [&](Registry& r) {
      r.set(clsidKey() + "\\InprocServer32", "", module.string());
      r.set(std::string(kCounterProgId) + "\\CLSID", "", kCounterClsid.toString());
    });
  }
  // Returns the error that creating the class raised. If the creation succeeds, the test is marked
  // as failed and an error holding kOk is returned, so the caller still has something to compare.
  static AutomationError errorOf(std::string_view name) {
    try {
      createInstance(name, kIidDispatch);
    } catch (const AutomationError& e) {
      return e;
    }
    ADD_FAILURE() << name << " was created";
    return AutomationError(kOk);
  }

  // Declared before registry_, whose initializer uses it; members are initialized in the order of
  // their declaration.
  test::TempFolder dir_;
  fs::path registry_ = dir_.path() / "registry";
  fs::path previous_;
};

TEST_F(ModuleTest, CreatesCallsAndUnloadsARegisteredModule) {
  ASSERT_FALSE(ModuleLoader::instance().isLoaded(kModule));
  // The unusual case of the name checks that the lookup ignores case, as the member names below do
  // too.
  ComPtr<Dispatch> counter = createInstanceAs<Dispatch>("tests.COUNTER", kIidDispatch);
  ASSERT_TRUE(counter);
  EXPECT_TRUE(ModuleLoader::instance().isLoaded(kModule));

  putByName(counter.get(), "cOuNt", Variant::longInt(40));
  EXPECT_EQ(toLong(getByName(counter.get(), "COUNT")), 40);
  Variant two = Variant::longInt(2);
  Variant* const args[] = {&two};
  Variant result;
  // Called by id this time: the count stands at 40, and the argument of 2 brings the result to 42.
  ASSERT_EQ(counter->Invoke(test::kCounterIncrementId, InvokeKind::Method, args, &result), kOk);
  EXPECT_EQ(toLong(result), 42);
  // Reading the property back shows that the object kept the new count and did not merely return a
  // sum.
  ASSERT_EQ(counter->Invoke(test::kCounterCountId, InvokeKind::PropertyGet, {}, &result), kOk);
  EXPECT_EQ(toLong(result), 42);
  // The count takes no argument, so passing one has to be refused, even when the call could be
  // meant as either a method or a property read.
  EXPECT_EQ(counter->Invoke(test::kCounterCountId, InvokeKind::Method | InvokeKind::PropertyGet,
                            args, &result),
            kBadParamCount);

  // The module's own error comes back as a status plus its error information.
  clearErrorInfo();
  // The error information was cleared just before, so what check() reports below can only come
  // from this call.
  const HResult status = counter->Invoke(test::kCounterFailId, InvokeKind::Method, {}, nullptr);
  EXPECT_EQ(status, statusOfNumber(errors::kDivisionByZero));
  try {
    check(status);
    ADD_FAILURE();
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), errors::kDivisionByZero);
    EXPECT_EQ(e.description(), "Counter cannot divide by zero");
    EXPECT_EQ(e.source(), "Tests.Counter");
  }

  // A live object keeps its module.
  EXPECT_EQ(ModuleLoader::instance().freeUnused(), 0);
  EXPECT_TRUE(ModuleLoader::instance().isLoaded(kModule));
  counter.reset();
  // The return value is the number of modules unloaded. With the last object gone it goes from 0
  // to 1.
  EXPECT_EQ(ModuleLoader::instance().freeUnused(), 1);
  EXPECT_FALSE(ModuleLoader::instance().isLoaded(kModule));
  // isLoaded() asks our own loader and mapped() asks the system's. Both are needed, since
  // forgetting a module is not the same as unmapping it.
  EXPECT_FALSE(mapped(kModule));

  // And it loads again on the next creation, with the calls by name still right.
  ComPtr<Dispatch> again = createInstanceAs<Dispatch>(kCounterClsid.toString(), kIidDispatch);
  // A new object counts from 0 and an increment without an argument adds 1, so nothing is left of
  // the earlier 42.
  EXPECT_EQ(toLong(getByName(again.get(), "increment")), 1);
}

// Goes through the things that can hold a module one at a time: a factory, a lock without a
// factory, and an object without a factory. Only when the last is released may the module go.
TEST_F(ModuleTest, AHeldFactoryOrLockKeepsTheModule) {
  ComPtr<ClassFactory> factory = classFactoryOf(kCounterClsid);
  ASSERT_TRUE(factory);
  EXPECT_EQ(ModuleLoader::instance().freeUnused(), 0);
  ASSERT_EQ(factory->LockServer(true), kOk);
  factory.reset();
  EXPECT_EQ(ModuleLoader::instance().freeUnused(), 0);
  // The lock was taken through a factory that no longer exists and is released through a new one,
  // so it has to belong to the module and not to a factory.
  factory = classFactoryOf(kCounterClsid);
  ASSERT_EQ(factory->LockServer(false), kOk);
  void* object = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, kIidDispatch, &object), kOk);
  // CreateInstance hands over a reference of its own, and adopt() takes it without adding another.
  // One reference too many would keep the module loaded at the end.
  ComPtr<Dispatch> counter = ComPtr<Dispatch>::adopt(static_cast<Dispatch*>(object));
  factory.reset();
  EXPECT_EQ(ModuleLoader::instance().freeUnused(), 0);
  counter.reset();
  EXPECT_EQ(ModuleLoader::instance().freeUnused(), 1);
}

// Covers an unregistered ProgID, an empty name, a well-formed CLSID that is not registered and a
// malformed one. All four give the same error.
TEST_F(ModuleTest, AClassNobodyKnowsIsAnInvalidClassString) {
  const char* names[] = {"Tests.Nobody", "", "{C0DE0001-7E57-4000-8000-00000000FFFF}",
                         "{not a clsid}"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const AutomationError e = errorOf(name);
    // The status does not fit a positive 32-bit signed number, so the cast makes it -2147221005,
    // the form in which the error holds it.
    EXPECT_EQ(e.number(), static_cast<std::int32_t>(0x800401F3u));
    EXPECT_EQ(e.description(), "Invalid class string");
  }
}

// One path leads to no file, the other to a file that is not a shared library. In both cases the
// message has to contain the registered path, and the failed load must leave no entry in the
// loader.
TEST_F(ModuleTest, AModuleThatCannotBeLoadedIsNamed) {
  const fs::path missing = dir_.path() / "gone.so";
  const fs::path notAModule = dir_.path() / "text.so";
  std::ofstream(notAModule) << "not a module\n";
  const fs::path cases[] = {missing, notAModule};
  for (const fs::path& module : cases) {
    SCOPED_TRACE(module.string());
    registerModule(module);
    const AutomationError e = errorOf(kCounterProgId);
    EXPECT_NE(e.description().find(module.string()), std::string::npos) << e.description();
    EXPECT_FALSE(ModuleLoader::instance().isLoaded(module));
  }
}

TEST_F(ModuleTest, RegistersAndUnregistersThroughItsExports) {
  // Removes what SetUp registered, so that the class can only come from the module's own export.
  // The unrelated key has to survive both registering and unregistering.
  RegistryFile::update(registry_, [](Registry& r) {
    r.removeTree(clsidKey());
    r.removeTree(kCounterProgId);
    r.set("Other\\CLSID", "", "{11111111-2222-3333-4444-555555555555}");
  });
  const std::string before = RegistryFile::load(registry_).serialize();
  EXPECT_EQ(errorOf(kCounterProgId).number(), kInvalidClassString);

  ASSERT_EQ(ModuleLoader::instance().callExport(kModule, "DllRegisterServer"), kOk);
  EXPECT_FALSE(ModuleLoader::instance().isLoaded(kModule)) << "an export call keeps nothing";
  const Registry registered = RegistryFile::load(registry_);
  // The module registers its canonical path, so links in the path it was built with are resolved
  // before the comparison.
  EXPECT_EQ(registered.get(clsidKey() + "\\InprocServer32"), fs::canonical(kModule).string());
  EXPECT_TRUE(createInstance(kCounterProgId, kIidDispatch));

  ASSERT_EQ(ModuleLoader::instance().callExport(kModule, "DllUnregisterServer"), kOk);
  // Comparing the whole text shows that unregistering removed everything that registering had
  // added, and nothing else.
  EXPECT_EQ(RegistryFile::load(registry_).serialize(), before);
  EXPECT_EQ(errorOf(kCounterProgId).number(), kInvalidClassString);

  try {
    // A missing export raises before there is any status to look at.
    (void)ModuleLoader::instance().callExport(kModule, "NoSuchExport");
    ADD_FAILURE();
  } catch (const AutomationError& e) {
    EXPECT_NE(e.description().find("NoSuchExport"), std::string::npos) << e.description();
    EXPECT_NE(e.description().find(kModule.string()), std::string::npos) << e.description();
  }
}

TEST_F(ModuleTest, AnotherSpellingOfThePathSharesOneLoad) {
  const fs::path link = dir_.path() / "link.so";
  fs::create_symlink(kModule, link);
  registerModule(link);
  ComPtr<Unknown> object = createInstance(kCounterProgId, kIidDispatch);
  EXPECT_TRUE(ModuleLoader::instance().isLoaded(kModule));
  // The object was created through the link alone, yet both spellings count as loaded, because
  // they lead to one file.
  EXPECT_TRUE(ModuleLoader::instance().isLoaded(link));
}

TEST_F(ModuleTest, ALinkPointedElsewhereLoadsTheFileItNamesNow) {
  // A second file of the same module: the loader keeps the two apart by where they really are.
  const fs::path copy = dir_.path() / "copy.so";
  fs::copy_file(kModule, copy);
  const fs::path link = dir_.path() / "link.so";
  fs::create_symlink(kModule, link);
  registerModule(link);
  struct Step {
    const char* name;
    fs::path target;  // what the link names before the creation
    bool copyLoaded;  // afterwards
  };
  // The last column tells whether the copy is loaded after the step, not whether the step used it.
  // Nothing is freed between steps, so the copy is still loaded once the link points back.
  const Step steps[] = {
      {"first", kModule, false},
      {"again, unchanged", kModule, false},
      {"pointed at the copy", copy, true},
      {"pointed back", kModule, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // create_symlink fails when the name exists, so the old link has to go first.
    fs::remove(link);
    fs::create_symlink(step.target, link);
    ComPtr<Unknown> object = createInstance(kCounterProgId, kIidDispatch);
    ASSERT_TRUE(object);
    EXPECT_TRUE(ModuleLoader::instance().isLoaded(step.target));
    EXPECT_EQ(ModuleLoader::instance().isLoaded(copy), step.copyLoaded);
    EXPECT_EQ(mapped(copy), step.copyLoaded);
  }
}

TEST_F(ModuleTest, AModuleFileReplacedOnceUnloadedIsLoadedAnew) {
  const fs::path module = dir_.path() / "modules" / "counter.so";
  fs::create_directories(module.parent_path());
  fs::copy_file(kModule, module);
  registerModule(module);
  {
    // The block releases the object at its end; the freeUnused() call after it could not unload
    // the module otherwise.
    ComPtr<Unknown> object = createInstance(kCounterProgId, kIidDispatch);
    EXPECT_EQ(mappedInode(module), inodeOf(module));
  }
  ASSERT_EQ(ModuleLoader::instance().freeUnused(), 1);
  // The replacement is copied under another name and renamed into place, which gives the path a
  // new inode. Overwriting the file would keep the old one, and the comparison at the end could
  // not tell the two loads apart.
  const fs::path replacement = module.string() + ".new";
  fs::copy_file(kModule, replacement);
  fs::rename(replacement, module);
  ComPtr<Unknown> object = createInstance(kCounterProgId, kIidDispatch);
  ASSERT_TRUE(object);
  EXPECT_EQ(mappedInode(module), inodeOf(module));
}

// While the first module is held, the registered path comes to name another copy through a link
// somewhere on it: the next creation loads that copy.
TEST_F(ModuleTest, APathThatComesToNameAnotherFileLoadsThatFile) {
  using Change = void (*)(const fs::path& dir);
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"a folder further up moved, a link to another in its place",
       [](const fs::path& d) {
         fs::rename(d / "g", d / "g.old");
         fs::create_directory_symlink(d / "h", d / "g");
       }},
      {"its folder moved, a link to another in its place",
       [](const fs::path& d) {
         fs::rename(d / "g" / "p", d / "g" / "p.old");
         fs::create_directory_symlink(d / "h" / "p", d / "g" / "p");
       }},
      {"the file replaced by a link to another copy",
       [](const fs::path& d) {
         // The link is made under a spare name and renamed over the module, so the registered path
         // changes from file to link in one step.
         fs::create_symlink(d / "h" / "p" / "counter.so", d / "g" / "p" / "link.so");
         fs::rename(d / "g" / "p" / "link.so", d / "g" / "p" / "counter.so");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder dir;
    const fs::path registered = dir.path() / "g" / "p" / "counter.so";
    const fs::path other = dir.path() / "h" / "p" / "counter.so";
    // Both files are copies of one module and offer the same class, so the objects look alike.
    // Which file was loaded shows only in the paths the two loaders report.
    for (const fs::path& copy : {registered, other}) {
      fs::create_directories(copy.parent_path());
      fs::copy_file(kModule, copy);
    }
    registerModule(registered);
    {
      ComPtr<Unknown> first = createInstance(kCounterProgId, kIidDispatch);
      ASSERT_TRUE(first);
      // Checked before the change, because afterwards the registered path leads to the other copy.
      ASSERT_TRUE(mapped(registered));
      EXPECT_FALSE(mapped(other));
      c.change(dir.path());
      ComPtr<Unknown> second = createInstance(kCounterProgId, kIidDispatch);
      ASSERT_TRUE(second);
      EXPECT_TRUE(ModuleLoader::instance().isLoaded(other));
      EXPECT_TRUE(mapped(other));
    }
    // Both objects are gone, and a count of 2 shows that the two files were loaded as separate
    // modules.
    EXPECT_EQ(ModuleLoader::instance().freeUnused(), 2);
  }
}

// Each registration change between two creations shows in the second.
TEST_F(ModuleTest, ARegistrationChangedBetweenTwoCreationsIsSeenByTheSecond) {
  const fs::path copy = dir_.path() / "copy.so";
  fs::copy_file(kModule, copy);
  const std::string server = clsidKey() + "\\InprocServer32";
  const std::string progId(kCounterProgId);
  // The steps build on one another, since each edits the registry the previous one left. A missing
  // ProgID gives kInvalidClassString, while a ProgID that still leads to a class without a server
  // gives kClassNotRegistered.
  const struct {
    const char* name;
    std::function<void(Registry&)> change;
    HResult error;  // kOk: created
    const fs::path* loads;
  } steps[] = {
      {"as registered", [](Registry&) {}, kOk, &kModule},
      {"the server moved to a copy", [&](Registry& r) { r.set(server, "", copy.string()); }, kOk,
       &copy},
      {"the ProgID removed", [&](Registry& r) { r.removeTree(progId); }, kInvalidClassString,
       nullptr},
      {"the ProgID back as a link to a versioned one",
       [&](Registry& r) {
         // The ProgID comes back without a CLSID of its own. The lookup has to go from CurVer to
         // the name ending in ".1" and take the CLSID from there. The server is still the copy set
         // two steps earlier.
         r.set(progId + "\\CurVer", "", progId + ".1");
         r.set(progId + ".1\\CLSID", "", kCounterClsid.toString());
       },
       kOk, &copy},
      {"the server removed", [&](Registry& r) { r.removeTree(server); }, kClassNotRegistered,
       nullptr},
      {"the server back", [&](Registry& r) { r.set(server, "", kModule.string()); }, kOk, &kModule},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    RegistryFile::update(registry_, step.change);
    if (step.error != kOk) {
      EXPECT_EQ(errorOf(kCounterProgId).number(), step.error);
      continue;
    }
    ComPtr<Unknown> object = createInstance(kCounterProgId, kIidDispatch);
    ASSERT_TRUE(object);
    EXPECT_TRUE(mapped(*step.loads));
    // Unloads the module before the next step, so that a file left mapped from this one cannot
    // satisfy the next check.
    object.reset();
    EXPECT_EQ(ModuleLoader::instance().freeUnused(), 1);
  }
}

}  // namespace
}  // namespace asp
