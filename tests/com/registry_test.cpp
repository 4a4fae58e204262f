/*
 * Tests the registry in two layers: `Registry`, which parses, changes and serializes text in
 * memory, and `RegistryFile`, which loads that text from disk and replaces it as a whole. The file
 * tests mostly pass a change to `update` and then check the result through `load`, the raw bytes
 * or the file's inode and mode. Failures are expected as `AutomationError`, with a description
 * that names the file or the line. The path tests change process-wide state, the path setting and
 * environment variables, so they save the earlier path first and put it back at the end.
 */
#include "src/com/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "src/automation/status.h"
#include "tests/com/scoped_env.h"
#include "tests/support/temp_folder.h"

namespace asp {
namespace {

namespace fs = std::filesystem;

// Returns the raw bytes, so a test can tell an untouched file from one that was parsed and written
// again. An empty file gives an empty string.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes the text as it is, past `RegistryFile`, so that a test can plant contents which `update`
// would refuse to produce.
void writeFile(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

TEST(RegistryTest, ReadsKeysAndValuesWithoutRegardToCase) {
  // The sample mixes both kinds of line end, blank lines and an indented comment, and its last
  // line has no line end at all. None of these may disturb the values around them.
  const Registry r = Registry::parse(
      "# written by hand\r\n"
      "\n"
      "[CLSID\\{6600FFAE-5586-4C4E-9447-E6416B5F1BBC}\\InprocServer32]\r\n"
      "@=\"/opt/lib/module.so\"\n"
      "ThreadingModel=\"Apartment\"\n"
      "   \n"
      "  # indented comment\n"
      "[Some.ProgId\\CLSID]\n"
      "@=\"{6600FFAE-5586-4C4E-9447-E6416B5F1BBC}\"\n"
      "[Quoting]\n"
      "Path=\"C:\\\\dir\\\\\\\"x\\\"\"\n"
      "Empty=\"\"",
      "sample");
  const std::string server = "clsid\\{6600ffae-5586-4c4e-9447-e6416b5f1bbc}\\inprocserver32";
  EXPECT_EQ(r.get(server), "/opt/lib/module.so");
  // "@" and the empty name mean the same thing, the key's default value.
  EXPECT_EQ(r.get(server, "@"), "/opt/lib/module.so");
  EXPECT_EQ(r.get(server, "THREADINGMODEL"), "Apartment");
  EXPECT_EQ(r.get("SOME.PROGID\\clsid"), "{6600FFAE-5586-4C4E-9447-E6416B5F1BBC}");
  // In the file the backslashes and inner quotes are escaped: `C:\\dir\\\"x\"` there is read as
  // `C:\dir\"x"`.
  EXPECT_EQ(r.get("Quoting", "Path"), "C:\\dir\\\"x\"");
  // A value that is present but empty yields an empty string. The next line asks for the default
  // value of the same key, which was never set, and gets no value at all.
  EXPECT_EQ(r.get("Quoting", "Empty"), "");
  EXPECT_FALSE(r.get("Quoting"));
  EXPECT_FALSE(r.get("Missing"));
  EXPECT_EQ(r.keys().front(), "CLSID\\{6600FFAE-5586-4C4E-9447-E6416B5F1BBC}\\InprocServer32")
      << "a key keeps the spelling it was written with";
}

TEST(RegistryTest, SerializedTextParsesBackToTheSameRegistry) {
  Registry r;
  r.set("A\\B", "", "default");
  r.set("A\\B", "Name", "back\\slash and \"quotes\"");
  r.set("a\\b", "NAME", "replaced");  // same key and value, other spelling
  r.addKey("Empty\\Key");
  // Bytes outside ASCII have to pass through both directions unchanged.
  r.set("Text", "utf8", "gr\xC3\xBC\xC3\x9F \xE4\xB8\xAD");
  // A lone backslash at the end is the hard case for quoting: written without an escape, it would
  // swallow the closing quote.
  r.set("Text", "edge", "\\");
  const std::string text = r.serialize();
  const Registry back = Registry::parse(text, "round trip");
  EXPECT_TRUE(back == r) << text;
  // Serializing the parsed copy must give the same text again, so a load and save without a change
  // does not alter the file's wording.
  EXPECT_EQ(back.serialize(), text);
  EXPECT_EQ(back.get("A\\B", "name"), "replaced");
  EXPECT_TRUE(back.hasKey("empty\\KEY"));
  // The later `set` replaced the data but kept the first spelling of the name, "Name" and not
  // "NAME".
  const std::vector<std::pair<std::string, std::string>> values = {{"", "default"},
                                                                   {"Name", "replaced"}};
  EXPECT_EQ(back.values("A\\B"), values);
}

TEST(RegistryTest, RefusesWhatTheFileCouldNotHold) {
  Registry r;
  // Each row would break the line format if it were written out. An equals sign in a name, for
  // example, would move the point where the name ends when the line is read back.
  const struct {
    const char* name;
    std::string key, value, data;
  } cases[] = {
      {"empty key", "", "", "x"},
      {"empty name in a key path", "A\\\\B", "", "x"},
      {"key ending in a separator", "A\\", "", "x"},
      {"line break in a key", "A\nB", "", "x"},
      {"quote in a value name", "A", "N\"", "x"},
      {"equals sign in a value name", "A", "N=M", "x"},
      {"value name that reads as a comment", "A", "#N", "x"},
      {"line break in a value", "A", "N", "one\ntwo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(r.set(c.key, c.value, c.data), AutomationError);
  }
  // Several rows use the valid key "A" with a bad name or value. A refused `set` must not leave
  // that key behind.
  EXPECT_TRUE(r.keys().empty());
}

TEST(RegistryTest, CorruptLinesAreReportedWithTheirNumber) {
  const struct {
    const char* text;
    int line;
  } cases[] = {
      {"[A]\n@=\"x\"\nno equals sign\n", 3},
      {"@=\"before any key\"\n", 1},
      {"[A]\nName=unquoted\n", 2},
      {"[A]\nName=\"open\n", 2},
      {"[A]\nName=\"x\" trailing\n", 2},
      {"[A]\nName=\"bad \\n escape\"\n", 2},
      {"# c\n\n[A\n", 3},
      {"[]\n", 1},
      {"[A\\\\B]\n", 1},
      {"[A]\n=\"no name\"\n", 2},
      {"[A]\n  Name=\"indented\"\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // The second argument is the name used in messages. The text itself comes from the first, so
      // no such file needs to exist.
      Registry::parse(c.text, "/etc/reg");
      ADD_FAILURE() << "parsed";
    } catch (const AutomationError& e) {
      EXPECT_NE(e.description().find("/etc/reg, line " + std::to_string(c.line) + ":"),
                std::string::npos)
          << e.description();
    }
  }
}

TEST(RegistryTest, RemovingATreeTakesItsSubkeysButNotItsNeighbours) {
  Registry r;
  r.set("CLSID\\{A}", "", "a");
  r.set("CLSID\\{A}\\InprocServer32", "", "/a.so");
  // Begins with the same characters as the removed key but is no subkey of it, as no separator
  // follows "{A}". A plain prefix comparison would take it too.
  r.set("CLSID\\{A}X", "", "neighbour with a longer name");
  r.set("CLSID\\{B}", "", "b");
  EXPECT_TRUE(r.removeTree("clsid\\{a}"));
  EXPECT_EQ(r.keys(), (std::vector<std::string>{"CLSID\\{A}X", "CLSID\\{B}"}));
  // The tree is already gone, so the result tells the caller that nothing was removed.
  EXPECT_FALSE(r.removeTree("CLSID\\{A}"));
}

TEST(RegistryFileTest, AMissingFileIsAnErrorNamingIt) {
  test::TempFolder dir;
  const fs::path file = dir.path() / "absent" / "registry";
  try {
    RegistryFile::load(file);
    ADD_FAILURE();
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), errors::kFileNotFound);
    EXPECT_NE(e.description().find(file.string()), std::string::npos) << e.description();
  }
  // The lenient counterpart of `load`: the same missing file gives an empty registry instead of an
  // error.
  EXPECT_TRUE(RegistryFile::loadIfPresent(file).keys().empty());
}

TEST(RegistryFileTest, ACorruptFileIsReportedUnderItsName) {
  test::TempFolder dir;
  const fs::path file = dir.path() / "registry";
  writeFile(file, "[A]\n@=\"ok\"\ngarbage\n");
  try {
    RegistryFile::load(file);
    ADD_FAILURE();
  } catch (const AutomationError& e) {
    EXPECT_NE(e.description().find(file.string() + ", line 3"), std::string::npos)
        << e.description();
  }
  // An update never writes over a file it could not read.
  EXPECT_THROW(RegistryFile::update(file, [](Registry&) {}), AutomationError);
  // Compares the bytes, since the file can no longer be loaded. The valid lines must survive as
  // well as the bad one.
  EXPECT_EQ(readFile(file), "[A]\n@=\"ok\"\ngarbage\n");
}

// Temporary files left beside `file` by a replacement.
int leftovers(const fs::path& file) {
  int count = 0;
  // Looks at the file's own folder and does not go into subfolders.
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    if (entry.path().filename().string().starts_with(file.filename().string() + ".tmp")) ++count;
  }
  return count;
}

TEST(RegistryFileTest, UpdateReplacesTheFileWhole) {
  test::TempFolder dir;
  const fs::path file = dir.path() / "new" / "folder" / "registry";
  // Neither "new" nor "folder" exists yet, so the first update has to make both.
  RegistryFile::update(file, [](Registry& r) { r.set("A", "", "first"); });
  ASSERT_EQ(RegistryFile::load(file).get("A"), "first");
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  // A reader that opened the old file goes on reading the whole old file.
  std::ifstream reader(file, std::ios::binary);
  // Far longer than the first contents, so a reader that was given the new file instead would show
  // it clearly.
  RegistryFile::update(file, [](Registry& r) { r.set("B", "", std::string(100000, 'x')); });
  std::ostringstream old;
  old << reader.rdbuf();
  EXPECT_EQ(old.str(), "[A]\n@=\"first\"\n");

  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // `reader` still holds the old file open, so its inode number cannot have been handed to the new
  // one. Different numbers therefore prove a replacement.
  EXPECT_NE(before.st_ino, after.st_ino) << "the file was rewritten in place";
  const Registry now = RegistryFile::load(file);
  // The change added just "B". "A" is here because `update` loads the present contents before it
  // applies the change.
  EXPECT_EQ(now.get("A"), "first");
  EXPECT_EQ(now.get("B")->size(), 100000u);
  EXPECT_EQ(leftovers(file), 0);
}

TEST(RegistryFileTest, TheReplacedFileKeepsItsRights) {
  test::TempFolder dir;
  const fs::path file = dir.path() / "registry";
  RegistryFile::update(file, [](Registry& r) { r.set("A", "", "x"); });
  // Narrower than the mode a new file usually gets, so a replacement created with default rights
  // would be noticed.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  RegistryFile::update(file, [](Registry& r) { r.set("B", "", "y"); });
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type, which `st_mode` also holds, and leaves the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(RegistryFileTest, AChangeThatFailsLeavesTheFileAlone) {
  test::TempFolder dir;
  const fs::path file = dir.path() / "registry";
  RegistryFile::update(file, [](Registry& r) { r.set("A", "", "kept"); });
  const std::string before = readFile(file);
  EXPECT_THROW(RegistryFile::update(file,
                                    [](Registry& r) {
                                      // The registry in memory has already been changed when the
                                      // exception comes. That half-finished state must not reach
                                      // the file.
                                      r.set("B", "", "lost");
                                      throw AutomationError(kFail, "change refused");
                                    }),
               AutomationError);
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(leftovers(file), 0);
}

TEST(RegistryFileTest, AFileThatCannotBeWrittenIsAnErrorNamingIt) {
  test::TempFolder dir;
  writeFile(dir.path() / "plain", "x");
  // "plain" is an ordinary file used here as a folder. Nothing can be created below it whatever
  // rights the user has, so the update fails even for root.
  const fs::path file = dir.path() / "plain" / "registry";
  try {
    RegistryFile::update(file, [](Registry& r) { r.set("A", "", "x"); });
    ADD_FAILURE();
  } catch (const AutomationError& e) {
    EXPECT_NE(e.description().find(file.string()), std::string::npos) << e.description();
  }
}

// Every update lands when threads of this process and other processes update at once.
TEST(RegistryFileTest, ConcurrentUpdatesAllLand) {
  test::TempFolder dir;
  const fs::path file = dir.path() / "registry";
  constexpr int kProcesses = 3;
  constexpr int kThreads = 4;
  constexpr int kEach = 15;
  // Each update writes a key of its own and also raises a shared count. The count is read and
  // written inside the same change, so two updates that started from the same contents would leave
  // it one too low.
  auto addKeys = [&](const std::string& who) {
    for (int i = 0; i < kEach; ++i) {
      RegistryFile::update(file, [&](Registry& r) {
        r.set(who + "\\" + std::to_string(i), "", "v");
        const std::string count = r.get("Count").value_or("0");
        r.set("Count", "", std::to_string(std::stoi(count) + 1));
      });
    }
  };

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The processes are forked before any thread is started here, so no child inherits a lock held
    // by a thread that does not exist in it.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through `_exit` on both paths. Returning instead would run the rest of the
    // test a second time and destroy `dir`, removing the folder while others still use it.
    if (pid == 0) {
      try {
        addKeys("process" + std::to_string(p));
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::atomic<int> threadFailures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      try {
        addKeys("thread" + std::to_string(t));
      } catch (const AutomationError&) {
        // Counted rather than passed on: an exception that leaves a thread's function ends the
        // whole process.
        ++threadFailures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(threadFailures.load(), 0);
  for (pid_t pid : children) {
    int status = 0;
    // The children must be finished before the file is loaded below, or their last updates might
    // still be on the way.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const Registry r = RegistryFile::load(file);
  // (3 processes + 4 threads) × 15 updates make 105. A lower number means that an update was
  // overwritten.
  EXPECT_EQ(r.get("Count"), std::to_string((kProcesses + kThreads) * kEach));
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(r.hasKey("process" + std::to_string(p) + "\\" + std::to_string(i)));
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(r.hasKey("thread" + std::to_string(t) + "\\" + std::to_string(i)));
    }
  }
}

using test::ScopedEnv;

TEST(RegistryFileTest, ThePathComesFromTheSettingTheEnvironmentOrTheConfigFolder) {
  const fs::path previous = RegistryFile::path();
  // An empty path clears the setting; otherwise it would hide everything the environment says.
  RegistryFile::setPath({});
  {
    ScopedEnv registry("ASPSERVICE_REGISTRY", nullptr);
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(RegistryFile::path(), fs::path("/home/someone/.config/aspservice/registry"));
    {
      // From here each step adds a stronger source while the weaker ones stay set: XDG_CONFIG_HOME
      // beats HOME, ASPSERVICE_REGISTRY beats both, and the setting beats them all.
      ScopedEnv config("XDG_CONFIG_HOME", "/xdg");
      EXPECT_EQ(RegistryFile::path(), fs::path("/xdg/aspservice/registry"));
      ScopedEnv named("ASPSERVICE_REGISTRY", "/etc/reg");
      EXPECT_EQ(RegistryFile::path(), fs::path("/etc/reg"));
      RegistryFile::setPath("/given/reg");
      EXPECT_EQ(RegistryFile::path(), fs::path("/given/reg"));
    }
  }
  // Runs after the scopes have ended, when the environment is back as it was.
  RegistryFile::setPath(previous);
}

// isPath answers for the path `path()` would build, and for no other, wherever the path comes from.
TEST(RegistryFileTest, IsPathNamesThePathAndNoOther) {
  const fs::path previous = RegistryFile::path();
  // A row can fill in weaker sources too, so the first one checks that the setting wins over all
  // three variables. Null stands for a source that is not set.
  const struct {
    const char* name;
    const char* setting;
    const char* registry;  // $ASPSERVICE_REGISTRY
    const char* config;    // $XDG_CONFIG_HOME
    const char* home;
  } cases[] = {
      {"the setting", "/given/reg", "/etc/reg", "/xdg", "/home/someone"},
      {"the environment", nullptr, "/etc/reg", "/xdg", "/home/someone"},
      {"the configuration folder", nullptr, nullptr, "/xdg", "/home/someone"},
      {"a configuration folder ending in a separator", nullptr, nullptr, "/xdg/", "/home/someone"},
      {"the home folder", nullptr, nullptr, nullptr, "/home/someone"},
      {"the root as home folder", nullptr, nullptr, nullptr, "/"},
  };
  // Near misses of the paths above: one character too few or too many, a separator doubled or left
  // out, an extra folder in between. They would slip past a check that compares just the
  // beginning, the end or the pieces.
  const char* others[] = {
      "",
      "/",
      "/given/reg/",
      "/given/reg2",
      "/etc/re",
      "/xdg/aspservice/registry.tmp",
      "/xdg//aspservice/registry",
      "/xdgaspservice/registry",
      "/xdg/more/aspservice/registry",
      "/home/someone.config/aspservice/registry",
      "/home/someone/more/.config/aspservice/registry",
      "//.config/aspservice/registry",
      "aspservice/registry",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryFile::setPath(c.setting ? c.setting : "");
    ScopedEnv registry("ASPSERVICE_REGISTRY", c.registry);
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    ScopedEnv home("HOME", c.home);
    const std::string path = RegistryFile::path().native();
    EXPECT_TRUE(RegistryFile::isPath(path)) << path;
    for (const char* other : others) {
      // An entry that happens to be the path of this row is passed over, since it is rightly
      // accepted.
      if (other != path) {
        EXPECT_FALSE(RegistryFile::isPath(other)) << other;
      }
    }
  }
  RegistryFile::setPath(previous);
}

}  // namespace
}  // namespace asp
