// SQLite files are read ahead in blocks; a block must never outlive the transaction it was read
// in. One session reads, another one (on its own handle) changes the file between its reads, in
// both journal modes; the reader must always see the last committed rows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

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

INSTANTIATE_TEST_SUITE_P(JournalModes, ReadaheadTest, testing::Values("DELETE", "WAL"),
                         [](const testing::TestParamInfo<const char*>& mode) {
                           return std::string(mode.param);
                         });

}  // namespace
}  // namespace asp::ado
