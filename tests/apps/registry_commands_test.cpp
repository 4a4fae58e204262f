// aspservice register / describe / unregister, run as the built binary on temporary registries.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/com/registry.h"
#include "src/component/aspservice.h"
#include "tests/support/shell.h"
#include "tests/support/test_host.h"

namespace asp::app {
namespace {

namespace fs = std::filesystem;
using test::ModuleRegistration;
using test::quoted;
using test::readFile;
using test::runShell;
using test::TempFolder;

// ASPSERVICE_BUILD_DIR wins when it is set and not empty, so "/tmp/b" gives
// "/tmp/b/bin/aspservice"; otherwise the path compiled in as ASPSERVICE_BINARY is used. The `*dir`
// check matters because getenv returns a pointer to an empty string for a variable set to nothing,
// which would yield the relative path "bin/aspservice".
fs::path binary() {
  if (const char* dir = std::getenv("ASPSERVICE_BUILD_DIR"); dir && *dir) {
    return fs::path(dir) / "bin" / "aspservice";
  }
  return ASPSERVICE_BINARY;
}

struct CommandResult {
  int exitCode;
  std::string out;
  std::string err;
};

// Runs the binary in a clean environment: no $ASPSERVICE_REGISTRY unless `registryEnv` is given,
// and a configuration folder inside `folder`, so the user's own registry is never touched.
CommandResult run(const TempFolder& folder, const std::vector<std::string>& args,
                  const std::string& registryEnv = {}) {
  // env handles -u before the assignments, so a value inherited from the caller's shell is dropped
  // first and the optional assignment below can still set a new one.
  std::string command =
      "env -u ASPSERVICE_REGISTRY XDG_CONFIG_HOME=" + quoted((folder.path() / "config").string());
  // An empty `registryEnv` leaves the variable unset rather than set to an empty string.
  if (!registryEnv.empty()) command += " ASPSERVICE_REGISTRY=" + quoted(registryEnv);
  command += " " + quoted(binary().string());
  for (const std::string& arg : args) command += " " + quoted(arg);
  // runShell hands back only one output text, so stderr goes to a file instead. Each run truncates
  // the same file, so `err` holds the text of the latest run only, and it must be read after
  // runShell has returned.
  const fs::path errFile = folder.path() / "stderr";
  command += " 2>" + quoted(errFile.string());
  auto [exitCode, out] = runShell(command);
  return {exitCode, std::move(out), readFile(errFile)};
}

// A registry that already holds someone else's entries.
fs::path seededRegistry(const TempFolder& folder) {
  const fs::path file = folder.path() / "registry";
  // The entries form a small class of their own: a ProgID pointing at a CLSID key with a subkey.
  // They sit under the same CLSID branch that register writes to, so a command that cleared too
  // much would show up as a changed file.
  RegistryFile::update(file, [](Registry& r) {
    r.set("CLSID\\{11111111-2222-3333-4444-555555555555}", "", "other");
    r.set("CLSID\\{11111111-2222-3333-4444-555555555555}\\InprocServer32", "ThreadingModel",
          "Both");
    r.set("other.progid\\CLSID", "", "{11111111-2222-3333-4444-555555555555}");
  });
  return file;
}

// toString() includes the braces, so they must not be added here; InprocServer32 is reached by
// appending to this key.
const std::string kClsidKey = "CLSID\\" + component::kClsid.toString();

// The three commands run in order on one file, and each check relies on the state the command
// before it left. The exit codes are asserted rather than expected, because nothing after a failed
// command would mean anything.
TEST(RegistryCommandsTest, RegisterDescribeUnregisterLeavesTheRegistryAsItWas) {
  TempFolder folder;
  const fs::path registry = seededRegistry(folder);
  // The raw text is kept, not the parsed entries, so the last check also covers the order and
  // layout of the file.
  const std::string original = readFile(registry);
  const std::string module = ModuleRegistration::modulePath().string();

  const CommandResult registered =
      run(folder, {"register", module, "--registry", registry.string()});
  ASSERT_EQ(registered.exitCode, 0) << registered.err;
  const Registry afterRegister = RegistryFile::load(registry);
  // The registry must hold the absolute path with symbolic links resolved, so the expected value
  // goes through canonical() too; a build folder reached through a link would otherwise compare
  // unequal.
  EXPECT_EQ(afterRegister.get(kClsidKey + "\\InprocServer32"), fs::canonical(module).string());
  EXPECT_EQ(afterRegister.get("quorl_aspservice.aspservice\\CLSID"), component::kClsid.toString());
  EXPECT_EQ(afterRegister.get("other.progid\\CLSID"), "{11111111-2222-3333-4444-555555555555}");

  const CommandResult described =
      run(folder, {"describe", module, "--registry", registry.string()});
  ASSERT_EQ(described.exitCode, 0) << described.err;
  // One entry is one output line. The resultpage entry is two adjacent literals that the compiler
  // joins, so a comma lost between other entries would silently merge two lines in the same way.
  // The get, let and set forms of a property share one id, as entries 3 to 5 do with 0x40030008.
  const char* expectedLines[] = {
      "library quorl_aspservice",
      "  LIBID    {D71F85AA-90B2-42F1-B2B4-D6BCE2F082DA}",
      "  version  1.0",
      "  LCID     0",
      "class aspservice",
      "  CLSID    {6600FFAE-5586-4C4E-9447-E6416B5F1BBC}",
      "  ProgID   quorl_aspservice.aspservice",
      "  flags    creatable",
      "  threading model Apartment",
      "interface _aspservice",
      "  IID      {43529C54-7983-494C-A3DA-72A65CA83D5E}",
      "  flags    hidden dual nonextensible oleautomation",
      "    1  0x40030006  property get  dataxmlVar() As String",
      "    2  0x40030006  property let  dataxmlVar([in] value As String)",
      "    3  0x40030008  property get  conn() As Variant",
      "    4  0x40030008  property let  conn([in, out] value As Variant)",
      "    5  0x40030008  property set  conn([in, out] value As Variant)",
      "    6  0x60030001  method  getVar([in, out] getName As Variant) As Variant",
      "    7  0x60030002  method  result([in, out] resultContent As Variant) As Variant",
      "    8  0x60030003  method  resultpage([in, out] resultContent As Variant, [in, out] "
      "pagesizes As Variant, [in, out] currentPage As Variant) As Variant",
      "    9  0x60030004  method  getPropertyTypeDsc([in, out] lngType As Variant) As Variant",
      "    10  0x60030005  method  isChkInteger([in, out] para As Variant) As Variant",
      "    11  0x60030006  method  writelog([in, out] wrstr As Variant) As Variant",
      "  file version 1.0.0.0",
      "  language 0x0804, code page 1200",
      "  FileVersion \"1.00\"",
      "  ProductVersion \"1.00\"",
      "  InternalName \"quorl_aspservice\"",
      "  OriginalFilename \"quorl_aspservice.dll\"",
      "  OLESelfRegister \"\"",
  };
  for (const char* line : expectedLines) {
    SCOPED_TRACE(line);
    // The added newline pins the end of the line: "  version  1.0" does not match an output line "
    // version  1.0.1". Each line is searched for on its own, so the order is not compared.
    EXPECT_NE(described.out.find(std::string(line) + "\n"), std::string::npos) << described.out;
  }
  // describe must only read, even when it is given a registry.
  EXPECT_TRUE(RegistryFile::load(registry) == afterRegister);

  const CommandResult unregistered =
      run(folder, {"unregister", module, "--registry", registry.string()});
  ASSERT_EQ(unregistered.exitCode, 0) << unregistered.err;
  EXPECT_EQ(readFile(registry), original);
}

TEST(RegistryCommandsTest, TheRegistryComesFromTheEnvironmentOrTheDefaultPath) {
  TempFolder folder;
  const std::string module = ModuleRegistration::modulePath().string();
  // Nothing here creates this file beforehand, so register has to start from a registry that does
  // not exist yet.
  const fs::path fromEnv = folder.path() / "env-registry";
  ASSERT_EQ(run(folder, {"register", module}, fromEnv.string()).exitCode, 0);
  EXPECT_TRUE(RegistryFile::load(fromEnv).hasKey(kClsidKey));

  // run() points XDG_CONFIG_HOME at folder/config, and the default path continues from there with
  // aspservice/registry. The test makes none of these folders.
  const fs::path byDefault = folder.path() / "config" / "aspservice" / "registry";
  ASSERT_EQ(run(folder, {"register", module}).exitCode, 0);
  EXPECT_TRUE(RegistryFile::load(byDefault).hasKey(kClsidKey));

  // --registry wins over the environment.
  const fs::path given = folder.path() / "given";
  // Unregistering from a file that was never written still has to exit with 0. The key left in the
  // environment's registry is the proof of precedence: had that one been used, the key would be
  // gone.
  ASSERT_EQ(
      run(folder, {"unregister", module, "--registry", given.string()}, fromEnv.string()).exitCode,
      0);
  EXPECT_TRUE(RegistryFile::load(fromEnv).hasKey(kClsidKey));
}

TEST(RegistryCommandsTest, ReportsFilesThatCannotServe) {
  TempFolder folder;
  const fs::path text = folder.path() / "notes.so";
  std::ofstream(text) << "not a module\n";
  // A regular file used as a parent folder makes the path below it impossible to create. Unlike
  // permission bits, this also fails when the tests run as root.
  const fs::path blocker = folder.path() / "plain-file";
  std::ofstream(blocker) << "x";
  const std::string module = ModuleRegistration::modulePath().string();
  const std::string missing = (folder.path() / "missing.so").string();
  const std::string registry = (folder.path() / "registry").string();
  const std::string unwritable = (blocker / "registry").string();
  const std::string library = ASPSERVICE_AUTOMATION_LIBRARY;

  // `message` is a part of the expected stderr text, not the whole of it. Cases without --registry
  // fall back to the default path inside `folder`.
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"missing file", {"register", missing, "--registry", registry}, "no such module file"},
      {"missing file, describe", {"describe", missing}, "no such module file"},
      {"a folder",
       {"unregister", folder.path().string(), "--registry", registry},
       "not a module file"},
      {"not a module", {"register", text.string(), "--registry", registry}, "notes.so"},
      {"not a module, describe", {"describe", text.string()}, "not a loadable module"},
      {"no exports", {"register", library, "--registry", registry}, "DllRegisterServer"},
      {"no description", {"describe", library}, "AspTypeLibrary"},
      {"unwritable registry", {"register", module, "--registry", unwritable}, "plain-file"},
      {"no module given", {"register"}, "MODULE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandResult result = run(folder, c.args);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
  // The failing register and unregister cases above share this path, except the one with the
  // unwritable registry and the one without a module, so a single check shows that none of them
  // left a file behind.
  EXPECT_FALSE(fs::exists(registry));
}

}  // namespace
}  // namespace asp::app
