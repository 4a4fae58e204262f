// The file watch: which changes move it on, which looks at the file do not, which paths it refuses,
// and that a change finished before a look is seen while other threads read the events.
#include "src/com/file_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_folder.h"

namespace asp {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed before the function returns. A test that
// looks at the watch next therefore looks after the whole write. An existing file is truncated
// first, and its inode stays the same.
void writeFile(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

// A file two folders below the test's folder, with room beside it for links and other folders.
class FileWatchTest : public ::testing::Test {
 protected:
  // Arms a throwaway watch on the finished tree, so that a system where the folder cannot be
  // watched skips the test instead of failing it. A skip raised here also keeps the test body from
  // running.
  void SetUp() override {
    fs::create_directories(dir_.path() / "top" / "folder");
    fs::create_directories(dir_.path() / "elsewhere");
    writeFile(file(), "contents\n");
    FileWatch probe;
    if (!probe.arm(file().string())) GTEST_SKIP() << "the temporary folder cannot be watched";
  }
  fs::path file() const { return dir_.path() / "top" / "folder" / "file"; }

  test::TempFolder dir_;
};

using Step = void (*)(const fs::path& dir, const fs::path& file);

// Each row runs in a fresh tree with a fresh watch: prepare, take the mark, change, look. The
// lambdas capture nothing, which lets them convert to the plain function pointer Step, so whatever
// they need has to come through the folder and file arguments.
TEST_F(FileWatchTest, ChangesMoveItOnAndLooksDoNot) {
  const struct {
    const char* name;
    Step prepare;  // before the mark
    Step change;
    bool seen;
  } cases[] = {
      {"written in place", nullptr,
       [](const fs::path&, const fs::path& f) {
         std::ofstream(f, std::ios::binary | std::ios::app) << "more\n";
       },
       true},
      {"truncated", nullptr, [](const fs::path&, const fs::path& f) { fs::resize_file(f, 2); },
       true},
      {"its modification time set", nullptr,
       [](const fs::path&, const fs::path& f) {
         // UTIME_OMIT leaves the access time alone, so the modification time is the one timestamp
         // set by hand. The contents stay as they were, and the mark must move on for the metadata
         // alone.
         const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         // A failing ASSERT returns from the lambda and not from the test, so the looks after the
         // change still run.
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
       },
       true},
      {"its rights changed", nullptr,
       [](const fs::path&, const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0600), 0); }, true},
      {"replaced by a rename", nullptr,
       [](const fs::path&, const fs::path& f) {
         // The new file is written under a neighbouring name and then renamed over the old one.
         // Afterwards the path names another inode, although nothing was ever written to the
         // first.
         writeFile(f.string() + ".tmp", "new\n");
         fs::rename(f.string() + ".tmp", f);
       },
       true},
      {"removed", nullptr, [](const fs::path&, const fs::path& f) { fs::remove(f); }, true},
      {"exchanged with another file",
       [](const fs::path&, const fs::path& f) { writeFile(f.string() + ".other", "other\n"); },
       [](const fs::path&, const fs::path& f) {
         // RENAME_EXCHANGE swaps the two names in one step and needs both to exist, which is why
         // this row has a prepare step. No name disappears, yet the path now leads to the other
         // file.
         ASSERT_EQ(::renameat2(AT_FDCWD, (f.string() + ".other").c_str(), AT_FDCWD, f.c_str(),
                               RENAME_EXCHANGE),
                   0);
       },
       true},
      {"given a hard link in another folder", nullptr,
       [](const fs::path& d, const fs::path& f) { fs::create_hard_link(f, d / "elsewhere" / "l"); },
       true},
      {"written through a hard link in another folder",
       [](const fs::path& d, const fs::path& f) { fs::create_hard_link(f, d / "elsewhere" / "l"); },
       [](const fs::path& d, const fs::path&) {
         // This write goes through a name in a folder that is not on the watched path. No name
         // beside the watched file is touched, so the change can be noticed only through the file
         // itself.
         std::ofstream(d / "elsewhere" / "l", std::ios::binary | std::ios::app) << "more\n";
       },
       true},
      {"its folder given other rights", nullptr,
       [](const fs::path&, const fs::path& f) {
         // 0711 leaves the owner every right on the folder, so the file can still be reached when
         // the loop arms it again.
         ASSERT_EQ(::chmod(f.parent_path().c_str(), 0711), 0);
       },
       true},
      {"its folder renamed", nullptr,
       [](const fs::path& d, const fs::path&) {
         // The old path leads nowhere after this, so the second arming in the loop is skipped for
         // this row.
         fs::rename(d / "top" / "folder", d / "top" / "moved");
       },
       true},
      {"a folder further up renamed", nullptr,
       [](const fs::path& d, const fs::path&) { fs::rename(d / "top", d / "moved"); }, true},
      {"the test's folder renamed", nullptr,
       [](const fs::path& d, const fs::path&) {
         // Moved away and back, the path again leads to the same file by the time of the look.
         // Comparing the path before and after would show nothing; the watch has to have noticed
         // the moves themselves.
         fs::rename(d, d.string() + ".moved");
         fs::rename(d.string() + ".moved", d);
       },
       true},
      {"read", nullptr,
       [](const fs::path&, const fs::path& f) {
         std::ifstream in(f, std::ios::binary);
         std::string text;
         std::getline(in, text);
       },
       false},
      {"stat-ed and mapped", nullptr,
       [](const fs::path&, const fs::path& f) {
         struct stat info {};
         ASSERT_EQ(::stat(f.c_str(), &info), 0);
         const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         // The file holds the nine bytes written before the mark. The length has to be above zero,
         // because mmap refuses an empty mapping.
         void* map =
             ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
         ASSERT_NE(map, MAP_FAILED);
         ::munmap(map, static_cast<std::size_t>(info.st_size));
         ::close(fd);
       },
       false},
      {"another file beside it created, written and renamed", nullptr,
       [](const fs::path&, const fs::path& f) {
         // The log lies in the watched file's own folder, so changes there have to be told apart
         // by name. Creating, appending to and renaming a neighbour must all leave the file's mark
         // alone.
         writeFile(f.parent_path() / "log", "entry\n");
         std::ofstream(f.parent_path() / "log", std::ios::binary | std::ios::app) << "more\n";
         fs::rename(f.parent_path() / "log", f.parent_path() / "log.1");
       },
       false},
      {"a file created in a folder further up", nullptr,
       [](const fs::path& d, const fs::path&) { writeFile(d / "top" / "other", ""); }, false},
      {"another folder renamed", nullptr,
       [](const fs::path& d, const fs::path&) {
         fs::rename(d / "elsewhere", d / "elsewhere.moved");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows move and remove parts of the tree, so they cannot share the fixture's folder. What
    // one row leaves behind would decide the outcome of the next.
    test::TempFolder dir;
    fs::create_directories(dir.path() / "top" / "folder");
    fs::create_directories(dir.path() / "elsewhere");
    const fs::path f = dir.path() / "top" / "folder" / "file";
    writeFile(f, "contents\n");
    // Runs before arming, so that files or links a row needs in advance are already part of the
    // state the mark stands for.
    if (c.prepare) c.prepare(dir.path(), f);

    FileWatch watch;
    const std::optional<FileWatch::Mark> mark = watch.arm(f.string());
    ASSERT_TRUE(mark);
    // An undisturbed watch has to give the same mark back. Without this check, a watch that moved
    // on at every look would pass all the rows that expect a change.
    EXPECT_EQ(watch.now(), mark);
    c.change(dir.path(), f);
    // The comparison is between optionals, so a look that returns no mark at all also counts as
    // having moved on.
    EXPECT_EQ(watch.now() != mark, c.seen);
    // Arming again takes in what happened; the next change moves it on again.
    if (c.seen && fs::exists(f)) {
      // Reached when the path still leads to a file; the rows that remove it or leave one of its
      // folders renamed stop before this.
      const std::optional<FileWatch::Mark> again = watch.arm(f.string());
      ASSERT_TRUE(again);
      EXPECT_EQ(watch.now(), again);
      // After the rename and exchange rows this writes to the file that now has the name, so the
      // second arming must have switched to that file.
      writeFile(f, "changed again\n");
      EXPECT_NE(watch.now(), again);
    }
  }
}

// The accepted spellings are absolute, free of dot steps and links, and end in an existing file
// that is not a folder. Doubled separators are tolerated, but a trailing one is not.
TEST_F(FileWatchTest, PathsItCannotFollowGetNoMark) {
  const fs::path d = dir_.path();
  fs::create_directory_symlink(d / "top", d / "link");
  fs::create_symlink(file(), d / "top" / "folder" / "file-link");
  // The paths are joined as strings so that doubled separators and dot steps reach arm() exactly
  // as spelled.
  const std::string parent = (d / "top" / "folder").string();
  const struct {
    const char* name;
    std::string path;
    bool watched;
  } cases[] = {
      {"a plain path", file().string(), true},
      {"doubled separators", parent + "//file", true},
      {"a relative path", "top/folder/file", false},
      {"a step up", parent + "/../folder/file", false},
      {"a step in place", parent + "/./file", false},
      {"a trailing separator", file().string() + "/", false},
      {"a linked folder on the path", (d / "link" / "folder" / "file").string(), false},
      {"a link as the file", parent + "/file-link", false},
      {"a missing file", parent + "/missing", false},
      {"a missing folder", (d / "missing" / "file").string(), false},
      {"a folder", parent, false},
      {"nothing", "", false},
  };
  // One watch serves all rows. The refusals come after two successful armings, so a refused path
  // must not be answered with the mark of an earlier one.
  FileWatch watch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watch.arm(c.path).has_value(), c.watched);
  }
}

// A folder's mark: names coming, going and changing in the folder move it on, as do the folder
// and the folders above it being moved or given other rights; looks and other folders do not.
TEST_F(FileWatchTest, FolderMarksSeeTheirEntriesComeAndGo) {
  // There is no prepare step here: a change that needs a file elsewhere makes it after the mark.
  // That is harmless, since the last row shows that changes to the folder "elsewhere" do not
  // count.
  const struct {
    const char* name;
    Step change;  // the folder holds "file"
    bool seen;
  } cases[] = {
      {"an entry created",
       [](const fs::path&, const fs::path& f) { writeFile(f.parent_path() / "new", ""); }, true},
      {"an empty entry created by a link elsewhere",
       [](const fs::path& d, const fs::path& f) {
         // The file is created outside the watched folder and stays empty, so nothing is ever
         // written under the folder. The new name alone has to move the mark on.
         writeFile(d / "elsewhere" / "empty", "");
         fs::create_hard_link(d / "elsewhere" / "empty", f.parent_path() / "empty");
       },
       true},
      {"a folder created in it",
       [](const fs::path&, const fs::path& f) { fs::create_directory(f.parent_path() / "new"); },
       true},
      {"an entry removed", [](const fs::path&, const fs::path& f) { fs::remove(f); }, true},
      {"an entry renamed in it",
       [](const fs::path&, const fs::path& f) { fs::rename(f, f.parent_path() / "renamed"); },
       true},
      {"an entry moved in from elsewhere",
       [](const fs::path& d, const fs::path& f) {
         writeFile(d / "elsewhere" / "moved", "x");
         fs::rename(d / "elsewhere" / "moved", f.parent_path() / "moved");
       },
       true},
      {"an entry moved out",
       [](const fs::path& d, const fs::path& f) { fs::rename(f, d / "elsewhere" / "out"); }, true},
      {"an entry written",
       [](const fs::path&, const fs::path& f) {
         // A file's mark ignores writes to its neighbours, but a folder's mark has to take in
         // writes to the files it holds.
         std::ofstream(f, std::ios::binary | std::ios::app) << "more\n";
       },
       true},
      {"an entry truncated", [](const fs::path&, const fs::path& f) { fs::resize_file(f, 0); },
       true},
      {"an entry's rights changed",
       [](const fs::path&, const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), 0600), 0); }, true},
      {"the folder given other rights",
       [](const fs::path&, const fs::path& f) {
         ASSERT_EQ(::chmod(f.parent_path().c_str(), 0711), 0);
       },
       true},
      {"the folder renamed",
       [](const fs::path& d, const fs::path&) {
         fs::rename(d / "top" / "folder", d / "top" / "moved");
       },
       true},
      {"a folder further up renamed",
       [](const fs::path& d, const fs::path&) { fs::rename(d / "top", d / "moved"); }, true},
      {"an entry read and stat-ed",
       [](const fs::path&, const fs::path& f) {
         std::ifstream in(f, std::ios::binary);
         std::string text;
         std::getline(in, text);
         struct stat info {};
         ASSERT_EQ(::stat(f.c_str(), &info), 0);
         // A failed lookup of a missing name asks about the folder without changing it, so it
         // counts as a look.
         ASSERT_NE(::access((f.string() + "-missing").c_str(), F_OK), 0);
       },
       false},
      {"an entry opened for writing and closed unwritten",
       [](const fs::path&, const fs::path& f) {
         // Opening with write access and closing again changes no data. The mark must not take the
         // closing of a writable descriptor as proof of a write.
         const int fd = ::open(f.c_str(), O_RDWR | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ::close(fd);
       },
       false},
      {"a file created in a folder inside it",
       [](const fs::path&, const fs::path& f) { writeFile(f.parent_path() / "sub" / "new", ""); },
       false},
      {"a file created in a folder further up",
       [](const fs::path& d, const fs::path&) { writeFile(d / "top" / "other", ""); }, false},
      {"another folder renamed",
       [](const fs::path& d, const fs::path&) {
         fs::rename(d / "elsewhere", d / "elsewhere.moved");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder dir;
    // "sub" exists before the mark, so the row that creates a file inside it adds no name to the
    // watched folder itself.
    fs::create_directories(dir.path() / "top" / "folder" / "sub");
    fs::create_directories(dir.path() / "elsewhere");
    const fs::path f = dir.path() / "top" / "folder" / "file";
    writeFile(f, "contents\n");

    FileWatch watch;
    const std::optional<FileWatch::Mark> mark = watch.armFolder(f.parent_path().string());
    ASSERT_TRUE(mark);
    EXPECT_EQ(watch.now(), mark);
    c.change(dir.path(), f);
    EXPECT_EQ(watch.now() != mark, c.seen);
    // What matters here is whether the folder is still at its path. Rows that remove or rename the
    // file arm again too, which the file's own test could not do.
    if (c.seen && fs::is_directory(f.parent_path())) {
      const std::optional<FileWatch::Mark> again = watch.armFolder(f.parent_path().string());
      ASSERT_TRUE(again);
      EXPECT_EQ(watch.now(), again);
      // A new name is used instead of a write to the file, because the file may be gone by now.
      writeFile(f.parent_path() / "another", "");
      EXPECT_NE(watch.now(), again);
    }
  }
}

// The rules match those for files with two differences: the path has to end in a folder, and a
// trailing separator is accepted. A link is refused both on the way and as the last part.
TEST_F(FileWatchTest, FoldersItCannotFollowGetNoMark) {
  const fs::path d = dir_.path();
  fs::create_directory_symlink(d / "top", d / "link");
  const std::string parent = (d / "top" / "folder").string();
  const struct {
    const char* name;
    std::string path;
    bool watched;
  } cases[] = {
      {"a plain path", parent, true},
      {"a trailing separator", parent + "/", true},
      {"a relative path", "top/folder", false},
      {"a step up", parent + "/../folder", false},
      {"a linked folder on the path", (d / "link" / "folder").string(), false},
      {"a linked folder as the folder", (d / "link").string(), false},
      {"a missing folder", (d / "missing").string(), false},
      {"a file", file().string(), false},
      {"nothing", "", false},
  };
  FileWatch watch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watch.armFolder(c.path).has_value(), c.watched);
  }
  FileWatch unavailable{FileWatch::Unavailable{}};
  // The first row shows that this path can be watched, so the refusal comes from the state of the
  // watch and not from the path.
  EXPECT_FALSE(unavailable.armFolder(parent));
}

TEST_F(FileWatchTest, WithoutInotifyNothingIsMarked) {
  FileWatch watch{FileWatch::Unavailable{}};
  EXPECT_FALSE(watch.arm(file().string()));
  // Two empty optionals compare equal, so a caller has to check that it holds a mark before it
  // takes equality to mean "unchanged".
  EXPECT_FALSE(watch.now());
}

// A child would take the events from the instance it shares with its parent.
TEST_F(FileWatchTest, AForkedChildMarksNothing) {
  FileWatch watch;
  const std::optional<FileWatch::Mark> mark = watch.arm(file().string());
  ASSERT_TRUE(mark);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit status, 0 when both calls gave no mark. _exit skips
  // destructors and exit handlers, so the child neither removes the parent's temporary folder nor
  // prints test results.
  if (pid == 0) ::_exit(!watch.now() && !watch.arm(file().string()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The check for a normal exit comes first, so a child killed by a signal cannot pass for one
  // that returned 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child has ended by now and the file was not touched, so the parent's mark must still be
  // current.
  EXPECT_EQ(watch.now(), mark);
}

// Arming reads the events that wait; a mark taken before them must still come out changed.
TEST_F(FileWatchTest, EventsReadForOneMarkMoveAnOlderMarkOn) {
  FileWatch watch;
  const std::optional<FileWatch::Mark> older = watch.arm(file().string());
  ASSERT_TRUE(older);
  // No look comes between this write and the next arming, so it is that arming which reads the
  // waiting events.
  writeFile(file(), "changed\n");
  const std::optional<FileWatch::Mark> newer = watch.arm(file().string());
  ASSERT_TRUE(newer);
  EXPECT_EQ(watch.now(), newer);
  EXPECT_NE(watch.now(), older);
}

// Readers arm and look while one thread keeps writing: whenever a write that began after a
// reader's mark has finished, the reader's next look must not give that mark back, even while
// another reader is draining the events that write raised.
TEST_F(FileWatchTest, AChangeFinishedBeforeALookIsSeenWhileOthersDrain) {
  FileWatch watch;
  constexpr int kWrites = 300;
  constexpr int kReaders = 4;
  std::atomic<int> ready{0};
  // The writer raises this before a write and "finished" after it. With a single writer, a reader
  // that saw started at 7 and later sees finished at 8 knows that the eighth write both began and
  // ended after its mark.
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> missed{0};
  std::atomic<int> unmarked{0};

  std::thread writer([&] {
    while (ready.load() < kReaders) std::this_thread::yield();
    const int fd = ::open(file().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    for (int i = 0; i < kWrites; ++i) {
      started.fetch_add(1);
      // A failed open or write is counted but does not stop the loop. "finished" still reaches
      // kWrites, which the readers need in order to end.
      if (fd < 0 || ::write(fd, "x", 1) != 1) unmarked.fetch_add(1);
      finished.fetch_add(1);
      std::this_thread::yield();
    }
    if (fd >= 0) ::close(fd);
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      bool first = true;
      while (finished.load() < kWrites) {
        const std::optional<FileWatch::Mark> mark = watch.arm(file().string());
        // A reader that gets no mark gives up, but reports itself ready if it has not done so yet.
        // Otherwise the writer would wait for it forever.
        if (!mark) {
          unmarked.fetch_add(1);
          ready.fetch_add(first ? 1 : 0);
          return;
        }
        // Read after the mark was taken. Writes already counted here may have been taken in by the
        // mark, so they prove nothing and are left out.
        const int before = started.load();
        if (std::exchange(first, false)) ready.fetch_add(1);
        // Looks until a write begun after the mark has finished; an earlier write or another
        // reader's drain may move the watch on first, and the reader then arms again.
        for (;;) {
          // Loaded before the look, and the order matters. Loaded afterwards, it could include a
          // write that finished after the look, and a correct answer would be counted as missed.
          const int done = finished.load();
          const std::optional<FileWatch::Mark> now = watch.now();
          if (done > before) {
            if (now == mark) missed.fetch_add(1);
            break;
          }
          // The second condition covers a mark taken after the last write began: with before at
          // 300, done can never exceed it, and the loop would spin without end.
          if (now != mark || done == kWrites) break;
        }
      }
    });
  }
  // The readers stop once "finished" reaches kWrites, so joining them after the writer cannot
  // hang. The counters are checked when no thread can change them any more.
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(unmarked.load(), 0);
  EXPECT_EQ(missed.load(), 0);
}

}  // namespace
}  // namespace asp
