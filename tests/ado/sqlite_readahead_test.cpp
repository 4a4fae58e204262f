// SQLite files are read ahead in blocks; a block must never outlive the transaction it was read
// in. One session reads, another one (on its own handle) changes the file between its reads, in
// both journal modes; the reader must always see the last committed rows. Whether a journal or
// WAL file exists is remembered between reads: a journal a killed writer left, a WAL file
// appearing, and every way of making or removing such a file must still be seen.
#include "platform/ado/detail/sqlite_readahead.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ado/detail/backends.h"
#include "src/automation/operations.h"
#include "src/automation/variant.h"

namespace asp::ado {
namespace {

class ReadaheadTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    static int serial = 0;
    folder_ = std::filesystem::temp_directory_path() /
              ("readahead_test_" + std::to_string(::getpid()) + "_" + std::to_string(++serial));
    std::filesystem::create_directories(folder_);
    path_ = (folder_ / "test.db").string();
    writer_ = openSqliteSession({.location = path_, .create = true});
    run(std::string("PRAGMA journal_mode=") + GetParam());
    // A few pages after the header: the reader's first block holds all of them.
    run("CREATE TABLE items (id INTEGER PRIMARY KEY, v INTEGER, pad TEXT)");
    insert("items", 1, 40, 200);
    checkpoint();
    reader_ = openSqliteSession({.location = path_});
  }
  void TearDown() override {
    reader_.reset();
    writer_.reset();
    std::filesystem::remove_all(folder_);
  }

  void run(const std::string& sql) { writer_->execute(sql, {}, CursorKind::Forward); }
  // Rows first..last, v = id, with a text of `width` characters.
  void insert(const std::string& table, int first, int last, int width) {
    run("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) +
        " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(last) + ") INSERT INTO " +
        table + " SELECT i, i, printf('%." + std::to_string(width) + "c', 'x') FROM n");
  }
  // In WAL mode, moves what was written into the database file itself, where blocks come from.
  void checkpoint() {
    if (std::string(GetParam()) == "WAL") run("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::string read(const std::string& sql, CursorKind kind = CursorKind::Forward) {
    CursorResult result = reader_->execute(sql, {}, kind);
    EXPECT_TRUE(result.cursor->onRow()) << sql;
    Variant value;
    result.cursor->readValue(0, value);
    return std::string(textOf(value).utf8());
  }

  std::filesystem::path folder_;
  std::string path_;
  std::unique_ptr<Session> writer_, reader_;
};

TEST_P(ReadaheadTest, ReadsSeeEveryCommittedChange) {
  for (int round = 0; round <= 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(read("SELECT sum(v) FROM items"), std::to_string(820 + 40 * round));
    EXPECT_EQ(read("SELECT v FROM items WHERE id = 40"), std::to_string(40 + round));
    run("UPDATE items SET v = v + 1");
    checkpoint();
  }
}

TEST_P(ReadaheadTest, ShrunkAndGrownFilesReadAsTheyAreNow) {
  run("CREATE TABLE big (id INTEGER PRIMARY KEY, v INTEGER, pad TEXT)");
  insert("big", 1, 3000, 200);
  checkpoint();
  EXPECT_EQ(read("SELECT sum(v) FROM big"), "4501500");
  run("DELETE FROM big WHERE id > 10");
  run("VACUUM");
  checkpoint();
  EXPECT_EQ(read("SELECT sum(v) FROM big"), "55");
  EXPECT_EQ(read("SELECT v FROM items WHERE id = 40"), "40");
  insert("big", 11, 5000, 300);
  checkpoint();
  EXPECT_EQ(read("SELECT count(*) FROM big", CursorKind::Static), "5000");
  EXPECT_EQ(read("SELECT sum(length(pad)) FROM big"), std::to_string(10 * 200 + 4990 * 300));
}

std::string contents(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A writer in another process changes more pages than its cache holds, so that they reach the
// database file before it commits, and is killed there. A reader must find the journal hot and
// roll it back (rollback-journal mode), or ignore the uncommitted frames (WAL mode), and see the
// rows as they were. The reader is a new session, with no pages of its own to trust, on a
// database whose journal was asked about before.
TEST_P(ReadaheadTest, AWriterKilledBeforeCommittingChangesNothing) {
  run("CREATE TABLE big (id INTEGER PRIMARY KEY, v INTEGER, pad TEXT)");
  insert("big", 1, 3000, 200);
  checkpoint();
  writer_.reset();
  EXPECT_EQ(read("SELECT sum(v) FROM big"), "4501500");
  reader_.reset();
  const std::string before = contents(path_);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    try {
      std::unique_ptr<Session> doomed = openSqliteSession({.location = path_});
      doomed->execute("PRAGMA cache_size=5", {}, CursorKind::Forward);
      doomed->execute("BEGIN", {}, CursorKind::Forward);
      doomed->execute("UPDATE big SET v = v + 1, pad = pad || 'y'", {}, CursorKind::Forward);
      if (::write(ready[1], "x", 1) != 1) ::_exit(2);
      for (;;) ::pause();
    } catch (...) {
      ::_exit(1);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  const bool midway = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(midway) << "the writer failed before it was killed";
  const bool rollback = std::string(GetParam()) != "WAL";
  // What the writer left must hold its change, or nothing is tested.
  if (rollback) {
    EXPECT_TRUE(contents(path_) != before) << "the database file was not written";
    EXPECT_GT(contents(path_ + "-journal").size(), 0u);
  } else {
    EXPECT_GT(contents(path_ + "-wal").size(), 0u);
  }

  reader_ = openSqliteSession({.location = path_});
  EXPECT_EQ(read("SELECT sum(v) FROM big"), "4501500");
  EXPECT_EQ(read("SELECT max(length(pad)) FROM big"), "200");
  EXPECT_EQ(read("PRAGMA integrity_check"), "ok");
  if (rollback) {
    EXPECT_FALSE(std::filesystem::exists(path_ + "-journal"));
    EXPECT_TRUE(contents(path_) == before) << "the database file was not rolled back";
  }
}

INSTANTIATE_TEST_SUITE_P(JournalModes, ReadaheadTest, testing::Values("DELETE", "WAL"),
                         [](const testing::TestParamInfo<const char*>& mode) {
                           return std::string(mode.param);
                         });

// A database in rollback-journal mode that another connection turns to WAL mode: the reader,
// which found no WAL file before, must read what is committed in it.
TEST(ReadaheadWalTest, AWalFileAnotherConnectionMakesIsRead) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("readahead_wal_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "test.db").string();
  {
    std::unique_ptr<Session> writer = openSqliteSession({.location = path, .create = true});
    std::unique_ptr<Session> reader = openSqliteSession({.location = path});
    const auto value = [&](const std::string& sql) {
      CursorResult result = reader->execute(sql, {}, CursorKind::Forward);
      EXPECT_TRUE(result.cursor->onRow()) << sql;
      Variant v;
      result.cursor->readValue(0, v);
      return std::string(textOf(v).utf8());
    };
    writer->execute("CREATE TABLE t (v INTEGER)", {}, CursorKind::Forward);
    writer->execute("INSERT INTO t VALUES (1)", {}, CursorKind::Forward);
    EXPECT_EQ(value("SELECT sum(v) FROM t"), "1");
    EXPECT_EQ(value("PRAGMA journal_mode"), "delete");
    writer->execute("PRAGMA journal_mode=WAL", {}, CursorKind::Forward);
    for (int round = 2; round <= 4; ++round) {
      SCOPED_TRACE(round);
      writer->execute("INSERT INTO t VALUES (" + std::to_string(round) + ")", {},
                      CursorKind::Forward);
      EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
      EXPECT_EQ(value("SELECT sum(v) FROM t"), std::to_string(round * (round + 1) / 2));
    }
    EXPECT_EQ(value("PRAGMA journal_mode"), "wal");
  }
  std::filesystem::remove_all(folder);
}

void append(const std::filesystem::path& file, const char* text) {
  std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

// The layer's answer to whether a journal or WAL name exists, after each way of changing it,
// must be the default layer's: asked twice, so that the second answer comes from memory.
TEST(ReadaheadAccessTest, RememberedAnswersFollowTheFiles) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::canonical(fs::temp_directory_path()) / ("readahead_access_" + std::to_string(::getpid()));
  fs::create_directories(folder / "elsewhere");
  const std::string path = (folder / "test.db").string();
  std::unique_ptr<Session> session = openSqliteSession({.location = path, .create = true});
  session->execute("CREATE TABLE t (v INTEGER)", {}, CursorKind::Forward);

  sqlite3_vfs* layer = sqlite3_vfs_find(readaheadFileLayer());
  sqlite3_vfs* plain = sqlite3_vfs_find(nullptr);
  ASSERT_TRUE(layer && plain && layer != plain);
  using Step = void (*)(const fs::path& file, const fs::path& elsewhere);
  const struct {
    const char* name;
    Step step;
  } steps[] = {
      {"missing", [](const fs::path&, const fs::path&) {}},
      {"created empty", [](const fs::path& f, const fs::path&) { append(f, ""); }},
      {"written", [](const fs::path& f, const fs::path&) { append(f, "header"); }},
      {"truncated", [](const fs::path& f, const fs::path&) { fs::resize_file(f, 0); }},
      {"written again", [](const fs::path& f, const fs::path&) { append(f, "header"); }},
      {"removed", [](const fs::path& f, const fs::path&) { fs::remove(f); }},
      {"renamed in",
       [](const fs::path& f, const fs::path& e) {
         append(e / "moved", "header");
         fs::rename(e / "moved", f);
       }},
      {"renamed away", [](const fs::path& f, const fs::path& e) { fs::rename(f, e / "moved"); }},
      {"linked in",
       [](const fs::path& f, const fs::path& e) { fs::create_hard_link(e / "moved", f); }},
      {"made a folder",
       [](const fs::path& f, const fs::path&) {
         fs::remove(f);
         fs::create_directory(f);
       }},
      {"its folder removed", [](const fs::path& f, const fs::path&) { fs::remove(f); }},
  };
  // Both names are asked about after each step on one of them: the first of the two to be
  // asked after a change arms the folder's watch, the other one looks under that mark.
  const std::string names[] = {path + "-journal", path + "-wal"};
  for (const std::string& changed : names) {
    for (const auto& s : steps) {
      SCOPED_TRACE(changed.substr(path.size()) + ": " + s.name);
      s.step(changed, folder / "elsewhere");
      for (const std::string& name : names) {
        int expected = -1;
        ASSERT_EQ(plain->xAccess(plain, name.c_str(), SQLITE_ACCESS_EXISTS, &expected), SQLITE_OK);
        for (int ask = 0; ask < 2; ++ask) {
          int answer = -1;
          ASSERT_EQ(layer->xAccess(layer, name.c_str(), SQLITE_ACCESS_EXISTS, &answer), SQLITE_OK);
          EXPECT_EQ(answer, expected) << name << ", ask " << ask;
        }
      }
    }
    fs::remove(folder / "elsewhere" / "moved");
  }
  session.reset();
  fs::remove_all(folder);
}

// Threads ask about the journal while another one keeps making and removing it: an answer asked
// for wholly between two changes must be the state the first of them left, also while other
// threads are arming the watch again or storing what they found.
TEST(ReadaheadAccessTest, ThreadsAskingWhileTheJournalComesAndGoesSeeEachChange) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::canonical(fs::temp_directory_path()) /
                          ("readahead_threads_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string path = (folder / "test.db").string();
  const std::string journal = path + "-journal";
  std::unique_ptr<Session> session = openSqliteSession({.location = path, .create = true});
  sqlite3_vfs* layer = sqlite3_vfs_find(readaheadFileLayer());
  ASSERT_TRUE(layer);

  constexpr int kChanges = 2000;
  constexpr int kReaders = 4;
  // The changes begun and finished: after an even number there is no journal, after an odd
  // number one with content.
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (finished.load() < kChanges) {
        const int done = finished.load();
        int answer = -1;
        if (layer->xAccess(layer, journal.c_str(), SQLITE_ACCESS_EXISTS, &answer) != SQLITE_OK) {
          failed.fetch_add(1);
        }
        if (started.load() == done && answer != done % 2) wrong.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= kChanges; ++i) {
    started.store(i);
    if (i % 2 == 1) {
      append(journal, "header");
    } else {
      fs::remove(journal);
    }
    finished.store(i);
    std::this_thread::yield();
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  session.reset();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace asp::ado
