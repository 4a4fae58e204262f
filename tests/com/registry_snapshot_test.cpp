// The registry snapshot: which changes to the file and its path a later reading shows, with the
// watch and without it, and the lookups kept with a reading.
#include "src/com/registry_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "src/automation/status.h"
#include "tests/com/scoped_env.h"
#include "tests/support/temp_folder.h"

namespace asp {
namespace {

namespace fs = std::filesystem;

// Opening the stream truncates the file where it lies, so its inode stays the same, unlike an
// update. The stream is a temporary that closes at the end of the statement, so the bytes are
// written out before the caller goes on.
void writeFile(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Goes through `update`, which makes missing folders and renames a new file into place. Cases that
// have just moved a folder away rely on this to build its replacement.
void setValue(const fs::path& file, std::string_view value) {
  RegistryFile::update(file, [&](Registry& r) { r.set("Key", "Value", value); });
}

// Asks the snapshot for a fresh reading at each call. A missing file and a missing value both come
// back as nullopt.
std::optional<std::string> valueOf(RegistrySnapshot& snapshot) {
  return snapshot.current()->registry().get("Key", "Value");
}

using test::ScopedEnv;

// The process's registry is a file two folders below the test's folder, holding Value "one".
class RegistrySnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is shared by the whole process, so it has to be saved before `setPath` replaces it.
    // TearDown puts it back for the tests that follow.
    previous_ = RegistryFile::path();
    RegistryFile::setPath(file_);
    setValue(file_, "one");
  }
  void TearDown() override { RegistryFile::setPath(previous_); }

  // A snapshot of each kind; the unwatched one judges the file by its stamp alone.
  struct Kind {
    const char* name;
    bool watched;
  };
  static constexpr Kind kKinds[] = {{"watched", true}, {"by stamp", false}};
  // The two kinds differ in how they are constructed: the `Unavailable` tag builds a snapshot that
  // has no watch.
  static std::unique_ptr<RegistrySnapshot> snapshotOf(const Kind& kind) {
    return kind.watched ? std::make_unique<RegistrySnapshot>()
                        : std::make_unique<RegistrySnapshot>(FileWatch::Unavailable{});
  }

  // Declared before the paths because members are initialised in this order, and `top_`, `folder_`
  // and `file_` are each built from the one above.
  test::TempFolder dir_;
  fs::path top_ = dir_.path() / "top";
  fs::path folder_ = top_ / "config";
  fs::path file_ = folder_ / "registry";
  fs::path previous_;
};

using Change = void (*)(const fs::path& top);

// Writes the same number of bytes over the file where it is, and puts its modification time back:
// its inode, size and modification time are as they were.
void rewriteKeepingTheStamp(const fs::path& top) {
  const fs::path file = top / "config" / "registry";
  // An ASSERT in a void helper returns from the helper alone, and the calling test runs on with
  // the failure recorded.
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  Registry r = RegistryFile::load(file);
  // "two" has as many letters as "one", so the serialized file keeps its length.
  r.set("Key", "Value", "two");
  // Written in place on purpose: `RegistryFile::update` would bring in a new inode, and the stamp
  // would then show the change.
  writeFile(file, r.serialize());
  // The order is access time, then modification time, as `utimensat` expects.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // These checks prove the premise of the case. With another inode or size, the rewrite would no
  // longer be one that the old stamp fits.
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
}

// Each change is tried on both kinds of snapshot: rebuild the folders, take one reading, make the
// change, then read again through the same snapshot.
TEST_F(RegistrySnapshotTest, AReadingShowsTheChangesMadeBeforeIt) {
  const struct {
    const char* name;
    Change change;
    std::optional<std::string> value;  // afterwards
    bool stampShows;                   // a snapshot without the watch sees it too
  } cases[] = {
      {"updated, which renames a new file over it",
       [](const fs::path& top) { setValue(top / "config" / "registry", "two"); }, "two", true},
      {"rewritten in place with the same size and modification time", &rewriteKeepingTheStamp,
       "two", false},
      {"removed", [](const fs::path& top) { fs::remove(top / "config" / "registry"); },
       std::nullopt, true},
      {"its folder moved away, another in its place",
       [](const fs::path& top) {
         // The old file still exists with its old contents, now under "config.old". A snapshot
         // that went on following the moved folder would still answer "one".
         fs::rename(top / "config", top / "config.old");
         setValue(top / "config" / "registry", "two");
       },
       "two", true},
      {"a folder further up moved away, another in its place",
       [](const fs::path& top) {
         // Here the file's own folder is not renamed, but one above it is. The new name lies
         // beside `top_`, inside the test's temporary folder.
         fs::rename(top, top.string() + ".old");
         setValue(top / "config" / "registry", "two");
       },
       "two", true},
      {"another file beside it written",
       [](const fs::path& top) { writeFile(top / "config" / "notes", "x"); }, "one", true},
      {"touched",
       [](const fs::path& top) {
         // A null time pointer sets both times to now, so the stamp changes while the contents do
         // not. The answer has to stay "one" whether or not the file is read again.
         ASSERT_EQ(::utimensat(AT_FDCWD, (top / "config" / "registry").c_str(), nullptr, 0), 0);
       },
       "one", true},
  };
  for (const Kind& kind : kKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.name);
      std::error_code ignored;
      // Earlier cases leave "top.old" or "config.old" behind, and renaming a folder onto one that
      // is not empty fails. Both trees therefore go before each case; the error code absorbs their
      // absence.
      fs::remove_all(top_, ignored);
      fs::remove_all(top_.string() + ".old", ignored);
      setValue(file_, "one");
      const std::unique_ptr<RegistrySnapshot> snapshot = snapshotOf(kind);
      // This reading must come before the change. Without it the snapshot would hold nothing that
      // could be out of date, and the check below would pass for any snapshot.
      ASSERT_EQ(valueOf(*snapshot), "one");
      c.change(top_);
      // Where the stamp cannot show the change, nothing is expected of the unwatched snapshot:
      // neither the old value nor the new one counts as a failure.
      if (kind.watched || c.stampShows) {
        EXPECT_EQ(valueOf(*snapshot), c.value);
      }
    }
  }
}

TEST_F(RegistrySnapshotTest, AnUnchangedFileIsNotReadAgain) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    // The round before leaves "two" in the file, so the starting value is written again.
    setValue(file_, "one");
    const std::unique_ptr<RegistrySnapshot> snapshot = snapshotOf(kind);
    const std::shared_ptr<const LoadedRegistry> first = snapshot->current();
    // Compares the pointers, not the contents: the same object means that no new reading was made.
    EXPECT_EQ(snapshot->current(), first);
    // Opens the file and takes one character from it, an access without a write.
    std::ifstream(file_).get();
    EXPECT_EQ(snapshot->current(), first) << "reading the file is no change";
    setValue(file_, "two");
    const std::shared_ptr<const LoadedRegistry> second = snapshot->current();
    // `first` is still held here, so its object is alive and a new reading cannot have been given
    // the same address.
    EXPECT_NE(second, first);
    EXPECT_EQ(snapshot->current(), second);
    EXPECT_EQ(first->registry().get("Key", "Value"), "one") << "a held reading stays as it was";
  }
}

TEST_F(RegistrySnapshotTest, ANewPathIsReadAtTheNextCall) {
  const fs::path other = dir_.path() / "other" / "registry";
  const fs::path third = dir_.path() / "third" / "registry";
  // Both files are written before any snapshot exists, so from here to the environment steps it is
  // the path that changes, not a file.
  setValue(other, "other");
  setValue(third, "third");
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    RegistryFile::setPath(file_);
    const std::unique_ptr<RegistrySnapshot> snapshot = snapshotOf(kind);
    EXPECT_EQ(valueOf(*snapshot), "one");
    RegistryFile::setPath(other);
    EXPECT_EQ(valueOf(*snapshot), "other");
    // An empty path clears the setting, which lets the environment decide from here on.
    RegistryFile::setPath({});
    {
      ScopedEnv named("ASPSERVICE_REGISTRY", third.c_str());
      EXPECT_EQ(valueOf(*snapshot), "third");
      // Both objects set the same variable. They end in reverse order, so `renamed` first puts
      // back the third path and `named` then restores the value from before the block.
      ScopedEnv renamed("ASPSERVICE_REGISTRY", other.c_str());
      EXPECT_EQ(valueOf(*snapshot), "other");
    }
    {
      // The default place, below the configuration folder.
      ScopedEnv named("ASPSERVICE_REGISTRY", nullptr);
      ScopedEnv config("XDG_CONFIG_HOME", dir_.path().c_str());
      setValue(dir_.path() / "aspservice" / "registry", "default");
      EXPECT_EQ(valueOf(*snapshot), "default");
      ScopedEnv home("HOME", dir_.path().c_str());
      // With no XDG_CONFIG_HOME the path falls back to ".config" below HOME, which now points into
      // the test's folder.
      ScopedEnv unset("XDG_CONFIG_HOME", nullptr);
      setValue(dir_.path() / ".config" / "aspservice" / "registry", "home");
      EXPECT_EQ(valueOf(*snapshot), "home");
    }
    // The setting outranks the environment, so the snapshot has to return to the first file.
    RegistryFile::setPath(file_);
    EXPECT_EQ(valueOf(*snapshot), "one");
  }
}

// A file the watch cannot follow is still followed by its stamp, in a snapshot that watches.
TEST_F(RegistrySnapshotTest, AFileTheWatchCannotFollowIsJudgedByItsStamp) {
  const fs::path second = dir_.path() / "second";
  setValue(second / "registry", "second");
  const fs::path link = dir_.path() / "link";
  fs::create_directory_symlink(folder_, link);
  RegistryFile::setPath(link / "registry");
  RegistrySnapshot snapshot;
  // The steps run in order on one snapshot, and each starts from what the one before left:
  // "created", for example, writes the file that the step before it found missing.
  const struct {
    const char* name;
    void (*change)(const fs::path& dir);
    std::optional<std::string> value;
  } steps[] = {
      {"through a linked folder", nullptr, "one"},
      {"updated", [](const fs::path& d) { setValue(d / "link" / "registry", "two"); }, "two"},
      {"the link pointed elsewhere",
       [](const fs::path& d) {
         // Removes the link itself; the folder it pointed to stays. The path then has the same
         // spelling but leads to another file, which holds "second".
         fs::remove(d / "link");
         fs::create_directory_symlink(d / "second", d / "link");
       },
       "second"},
      {"a missing file", [](const fs::path& d) { RegistryFile::setPath(d / "later" / "registry"); },
       std::nullopt},
      {"created", [](const fs::path& d) { setValue(d / "later" / "registry", "later"); }, "later"},
      {"then watched, updated",
       [](const fs::path& d) { setValue(d / "later" / "registry", "again"); }, "again"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // The first step has no change and reads the file as it was set up.
    if (step.change) step.change(dir_.path());
    EXPECT_EQ(valueOf(snapshot), step.value);
  }
}

// Readers ask for the registry while a writer updates it: a reading never shows less than the
// writer had finished before the reading was asked for.
TEST_F(RegistrySnapshotTest, ReadersSeeEveryUpdateFinishedBeforeThem) {
  constexpr int kUpdates = 40;
  constexpr int kReaders = 4;
  // The readers turn the value into a number, so the "one" from SetUp has to be replaced before
  // they start.
  setValue(file_, "0");
  RegistrySnapshot snapshot;
  std::atomic<int> finished{0};
  // The reader threads count stale readings, and the test checks the total after they have ended.
  std::atomic<int> stale{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (finished.load() < kUpdates) {
        // Loaded before the reading is asked for. Loaded afterwards, it could include an update
        // that finished in between, and a correct reading would count as stale.
        const int done = finished.load();
        const std::optional<std::string> value = valueOf(snapshot);
        // A newer value is fine. With 7 updates finished, a reading of 7 or 8 passes and 6 is
        // stale.
        if (!value || std::stoi(*value) < done) stale.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= kUpdates; ++i) {
    setValue(file_, std::to_string(i));
    // Stored after the update has returned, so the number never runs ahead of the file.
    finished.store(i);
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0);
}

TEST(LoadedRegistryTest, FindsClassesAndServersTheFirstTimeAndAfter) {
  const Guid widget = Guid::of("{C0DE0001-7E57-4000-8000-000000000001}");
  const Guid versioned = Guid::of("{C0DE0001-7E57-4000-8000-000000000002}");
  const Guid inProcessOnly = Guid::of("{C0DE0001-7E57-4000-8000-000000000003}");
  Registry r;
  r.set("Tests.Widget\\CLSID", "", widget.toString());
  // A lookup of "Tests.Versioned" finds no CLSID of its own, follows CurVer to "Tests.Versioned.2"
  // and takes the CLSID found there.
  r.set("Tests.Versioned\\CurVer", "", "Tests.Versioned.2");
  r.set("Tests.Versioned.2\\CLSID", "", versioned.toString());
  r.set("Tests.Dangling\\CurVer", "", "Tests.Nowhere");
  r.set("Tests.Broken\\CLSID", "", "{not a clsid}");
  // This class gets no InprocServer32 key, so it also serves below as the class without a server.
  r.set("Tests.Both\\CLSID", "", inProcessOnly.toString());
  r.set("Tests.Both\\CurVer", "", "Tests.Widget");
  r.set("CLSID\\" + widget.toString() + "\\InprocServer32", "", "/opt/widget.so");
  r.set("CLSID\\" + versioned.toString() + "\\InprocServer32", "", "");
  const LoadedRegistry loaded(std::move(r));

  const struct {
    const char* progId;
    std::optional<Guid> clsid;
  } classes[] = {
      {"Tests.Widget", widget},
      {"tests.WIDGET", widget},
      {"Tests.Versioned", versioned},
      {"TESTS.VERSIONED", versioned},
      {"Tests.Versioned.2", versioned},
      {"Tests.Both", inProcessOnly},  // its own CLSID before its CurVer
      {"Tests.Dangling", std::nullopt},
      {"Tests.Broken", std::nullopt},
      {"Tests.Nobody", std::nullopt},
      {"Tests", std::nullopt},
  };
  // The second round repeats the same lookups on the same object, so answers kept from the first,
  // misses included, must agree with it.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : classes) {
      SCOPED_TRACE(std::string(c.progId) + (round ? ", again" : ""));
      EXPECT_EQ(loaded.clsidOfProgId(c.progId), c.clsid);
    }
  }

  const std::filesystem::path* server = loaded.serverOf(widget);
  ASSERT_TRUE(server);
  EXPECT_EQ(*server, "/opt/widget.so");
  // The same pointer as before, not merely an equal path: the object keeps the path it hands out.
  EXPECT_EQ(loaded.serverOf(widget), server);
  EXPECT_EQ(loaded.serverOf(versioned), nullptr) << "an empty server is none";
  EXPECT_EQ(loaded.serverOf(inProcessOnly), nullptr);
  EXPECT_EQ(loaded.serverOf(inProcessOnly), nullptr);
}

}  // namespace
}  // namespace asp
