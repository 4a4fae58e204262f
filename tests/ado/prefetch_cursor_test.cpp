// Reading ahead against a fake cursor that records the threads calling it and fails where told,
// and against SQLite sessions: every outcome is compared with the same cursor read unwrapped.
#include "platform/ado/detail/prefetch_cursor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ado/connection.h"
#include "platform/ado/detail/backends.h"
#include "platform/ado/detail/type_codes.h"
#include "platform/ado/recordset.h"
#include "src/automation/operations.h"

namespace asp::ado {
namespace {

constexpr std::uint64_t kStart = PrefetchCursor::kStartAfter;
constexpr std::uint64_t kBatch = PrefetchCursor::kBatchRows;
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// What the fake cursors of a test saw: the threads that called them, whether two calls ever ran at
// once, how far they were stepped, and the error they raised.
struct CallLog {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<std::uint64_t> stepped{0};  // the furthest row stood on
  std::atomic<int> longSkips{0};          // skips of more rows than the ring holds
  std::atomic<bool> closed{false};
  std::exception_ptr thrown;

  std::set<std::thread::id> seen() {
    std::lock_guard lock(mutex);
    return threads;
  }
  void forget() {
    std::lock_guard lock(mutex);
    threads.clear();
  }
};

enum class FailIn { Nowhere, Next, Value, Size };

// Rows 1..rows of three columns: the row number, a text whose length varies, and a Double that is
// Null in every third row. Fails where told: moving onto row `failAt`, or reading a value or size
// on it.
class FakeCursor final : public Cursor {
 public:
  FakeCursor(std::uint64_t rows, FailIn failIn, std::uint64_t failAt, CallLog* log)
      : rows_(rows), failIn_(failIn), failAt_(failAt), log_(log) {}

  std::size_t columnCount() const noexcept override { return 3; }
  std::string_view columnName(std::size_t column) const noexcept override {
    static constexpr std::string_view kNames[] = {"n", "t", "maybe"};
    return kNames[column];
  }
  std::int32_t typeCode(std::size_t column) const noexcept override {
    static constexpr std::int32_t kCodes[] = {code::kInteger, code::kVarWChar, code::kDouble};
    return kCodes[column];
  }
  bool onRow() const noexcept override { return !closed_ && row_ <= rows_; }

  bool next() override {
    Call call(*this);
    moveTo(row_ + 1);
    return onRow();
  }
  void skip(std::uint64_t count) override {
    Call call(*this);
    if (log_ && count > PrefetchCursor::kBatches * PrefetchCursor::kBatchRows) ++log_->longSkips;
    for (; count > 0 && onRow(); --count) moveTo(row_ + 1);
  }
  void readValue(std::size_t column, Variant& out) override {
    Call call(*this);
    failOn(FailIn::Value);
    if (column == 0) {
      out = Variant::longInt(static_cast<std::int32_t>(row_));
    } else if (column == 1) {
      out.assignText(text());
    } else {
      out = row_ % 3 == 0 ? Variant::null() : Variant::dbl(static_cast<double>(row_) * 0.5);
    }
  }
  std::int32_t actualSize(std::size_t column) override {
    Call call(*this);
    failOn(FailIn::Size);
    if (column == 0) return 4;
    if (column == 1) return static_cast<std::int32_t>(text().size());
    return row_ % 3 == 0 ? 0 : 8;
  }
  void close() noexcept override {
    closed_ = true;
    if (log_) log_->closed = true;
  }

 private:
  // Notes the calling thread, and whether another call is running at the same time.
  struct Call {
    explicit Call(FakeCursor& c) : log(c.log_) {
      if (!log) return;
      if (log->inside.fetch_add(1) != 0) log->overlapped = true;
      std::lock_guard lock(log->mutex);
      log->threads.insert(std::this_thread::get_id());
    }
    ~Call() {
      if (log) log->inside.fetch_sub(1);
    }
    CallLog* log;
  };

  std::string text() const {
    return "row " + std::to_string(row_) + std::string(row_ % 7, '.') + " (a text read ahead)";
  }
  void moveTo(std::uint64_t row) {
    if (failIn_ == FailIn::Next && row == failAt_) {
      row_ = rows_ + 1;
      fail();
    }
    row_ = row;
    if (log_ && row_ <= rows_) log_->stepped = row_;
  }
  void failOn(FailIn where) {
    if (failIn_ == where && row_ == failAt_) fail();
  }
  [[noreturn]] void fail() {
    const std::string what = "the fake fails at row " + std::to_string(failAt_);
    try {
      throw databaseError(what);
    } catch (...) {
      if (log_) log_->thrown = std::current_exception();
      throw;
    }
  }

  std::uint64_t rows_;
  FailIn failIn_;
  std::uint64_t failAt_;
  CallLog* log_;
  std::uint64_t row_ = 1;
  bool closed_ = false;
};

std::string render(const Variant& v) {
  if (v.isArray()) {
    std::string out = "Bytes:";
    for (std::uint8_t b : v.asArray().byteData()) out += std::to_string(b) + ".";
    return out;
  }
  std::string out(typeNameOf(v).utf8());
  out += ':';
  if (!v.isNull()) out += textOf(v).utf8();
  return out;
}

// The current row as "value/size|value/size|...".
std::string renderRow(Cursor& cursor) {
  std::string out;
  Variant value;
  for (std::size_t c = 0; c < cursor.columnCount(); ++c) {
    cursor.readValue(c, value);
    out += render(value) + "/" + std::to_string(cursor.actualSize(c)) + "|";
  }
  return out;
}

struct Reading {
  std::string trace;  // one line a row, then "end" or the error's message
  std::exception_ptr error;
  std::uint64_t rows = 0;
  bool readAhead = false;  // whether a producer ran at some point
  bool onRowAfter = false;
};

// "" when the traces agree, else their first line that differs: a whole trace is too long to show.
std::string firstDifference(const std::string& got, const std::string& expected) {
  if (got == expected) return "";
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < std::min(got.size(), expected.size()) && got[i] == expected[i]; ++i) {
    if (got[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  const auto lineOf = [&](const std::string& s) {
    return s.substr(start, s.find('\n', start) - start);
  };
  return "line " + std::to_string(line) + ": \"" + lineOf(got) + "\" instead of \"" +
         lineOf(expected) + "\"";
}

// Reads `cursor` to its end, or to its error; a positive `skipEvery` skips `skipBy` rows after
// every `skipEvery`th row read.
Reading readAll(Cursor& cursor, std::uint64_t skipEvery = 0, std::uint64_t skipBy = 0) {
  Reading r;
  auto* prefetching = dynamic_cast<PrefetchCursor*>(&cursor);
  // Which call raised: the same one as without reading ahead.
  const char* doing = "reading";
  try {
    while (cursor.onRow()) {
      doing = "reading";
      r.trace += renderRow(cursor) + "\n";
      ++r.rows;
      doing = "moving";
      if (skipEvery != 0 && r.rows % skipEvery == 0) {
        cursor.skip(skipBy);
      } else {
        cursor.next();
      }
      if (prefetching && prefetching->readingAhead()) r.readAhead = true;
    }
    r.trace += "end";
  } catch (const std::exception& e) {
    r.trace += std::string("error while ") + doing + ": " + e.what();
    r.error = std::current_exception();
  }
  r.onRowAfter = cursor.onRow();
  return r;
}

struct FakeCase {
  const char* name;
  std::uint64_t rows;
  FailIn failIn = FailIn::Nowhere;
  std::uint64_t failAt = 0;
  bool readsAhead = true;
};

const FakeCase kFakeCases[] = {
    {"no rows", 0, FailIn::Nowhere, 0, false},
    {"a page of twenty rows", 20, FailIn::Nowhere, 0, false},
    {"ends where reading ahead would start", kStart + 1, FailIn::Nowhere, 0, false},
    {"one row read ahead", kStart + 2},
    {"ends on a batch boundary", kStart + 1 + 3 * kBatch},
    {"more rows than the ring holds", kStart + 9 * kBatch + 17},
    {"next fails before reading ahead", 500, FailIn::Next, 100, false},
    {"next fails moving onto the first row to read ahead", kStart + 50, FailIn::Next, kStart + 2,
     false},
    {"a value fails on the first row read ahead", kStart + 50, FailIn::Value, kStart + 2},
    {"a value fails far ahead", kStart + 6 * kBatch, FailIn::Value, kStart + 1000},
    {"next fails far ahead", kStart + 6 * kBatch, FailIn::Next, kStart + 1000},
    {"a size fails on a batch's first row", kStart + 6 * kBatch, FailIn::Size,
     kStart + 2 + 2 * kBatch},
    {"next fails onto a batch's first row", kStart + 6 * kBatch, FailIn::Next,
     kStart + 2 + 2 * kBatch},
    {"next fails past the last row", kStart + 300, FailIn::Next, kStart + 301},
};

TEST(PrefetchCursor, GivesWhatTheInnerCursorGivesInItsOrder) {
  for (const FakeCase& c : kFakeCases) {
    SCOPED_TRACE(c.name);
    FakeCursor bare(c.rows, c.failIn, c.failAt, nullptr);
    const Reading expected = readAll(bare);

    CallLog log;
    PrefetchCursor cursor(std::make_unique<FakeCursor>(c.rows, c.failIn, c.failAt, &log), nullptr);
    const Reading got = readAll(cursor);
    EXPECT_EQ(firstDifference(got.trace, expected.trace), "");
    // After a failing move the cursor is at its end, where the inner cursor may still be on a row;
    // after a value that fails it stands on that row, as the inner cursor does.
    EXPECT_EQ(got.onRowAfter, c.failIn == FailIn::Value || c.failIn == FailIn::Size);
    EXPECT_FALSE(log.overlapped);
    // A producer shows as a second thread calling the inner cursor.
    const std::set<std::thread::id> seen = log.seen();
    EXPECT_EQ(seen.size(), c.rows == 0 ? 0u : c.readsAhead ? 2u : 1u);
    // The very error the inner cursor raised, wherever it raised it.
    EXPECT_EQ(got.error, log.thrown);
    EXPECT_EQ(got.error != nullptr, c.failIn != FailIn::Nowhere);
    EXPECT_FALSE(cursor.readingAhead());
    EXPECT_FALSE(log.closed);
    cursor.close();
    EXPECT_TRUE(log.closed);
  }
}

TEST(PrefetchCursor, CopiesTheColumnsWhenMade) {
  PrefetchCursor cursor(std::make_unique<FakeCursor>(3, FailIn::Nowhere, 0, nullptr), nullptr);
  cursor.close();
  ASSERT_EQ(cursor.columnCount(), 3u);
  EXPECT_EQ(cursor.columnName(1), "t");
  EXPECT_EQ(cursor.typeCode(2), code::kDouble);
  EXPECT_FALSE(cursor.onRow());
}

struct SkipCase {
  const char* name;
  std::uint64_t rows;
  std::uint64_t every;  // rows read between skips
  std::uint64_t by;
  bool innerSkips;                // whether the skip reaches the inner cursor's, whole
  std::uint64_t failingMove = 0;  // the row moving onto fails; 0 for none
};

const SkipCase kSkipCases[] = {
    {"within a batch", kStart + 8 * kBatch, 50, 3, false},
    {"across one batch boundary", kStart + 8 * kBatch, 200, kBatch - 1, false},
    {"a whole batch", kStart + 8 * kBatch, 100, kBatch, false},
    {"across several batches", kStart + 20 * kBatch, 300, 3 * kBatch + 7, false},
    // Longer than the ring: the producer stops and the inner cursor skips.
    {"beyond the ring", kStart + 40 * kBatch, 500, 6 * kBatch, true},
    // More rows than the producer can have read by then, so that the inner cursor is still short
    // of its end when the skip reaches it.
    {"past the end", kStart + 12 * kBatch, kStart + 10, 20 * kBatch, true},
    {"past a move that fails", kStart + 9 * kBatch, kStart + 10, 8 * kBatch, true,
     kStart + 5 * kBatch},
    {"zero rows", kStart + 2 * kBatch, 10, 0, false},
    // Skips before reading ahead starts go to the inner cursor, and do not count as moves.
    {"before reading ahead, far", kStart + 2 * kBatch, 3, kStart, true},
};

TEST(PrefetchCursor, SkipsLandWhereTheInnerCursorsDo) {
  for (const SkipCase& c : kSkipCases) {
    SCOPED_TRACE(c.name);
    const FailIn failIn = c.failingMove != 0 ? FailIn::Next : FailIn::Nowhere;
    FakeCursor bare(c.rows, failIn, c.failingMove, nullptr);
    const Reading expected = readAll(bare, c.every, c.by);
    CallLog log;
    PrefetchCursor cursor(std::make_unique<FakeCursor>(c.rows, failIn, c.failingMove, &log),
                          nullptr);
    const Reading got = readAll(cursor, c.every, c.by);
    EXPECT_EQ(firstDifference(got.trace, expected.trace), "");
    EXPECT_EQ(got.error, log.thrown);
    EXPECT_EQ(log.longSkips > 0, c.innerSkips);
    EXPECT_FALSE(log.overlapped);
    EXPECT_FALSE(cursor.readingAhead());
  }
}

TEST(PrefetchCursor, CloseInTheMiddleStopsTheProducer) {
  struct Case {
    const char* name;
    std::uint64_t readAfterStart;
    bool byDestructor;
  };
  static const Case kCases[] = {
      {"as soon as it started", 0, false},
      {"with the ring full", 3 * kBatch + 5, false},
      {"by the destructor", kBatch, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CallLog log;
    auto cursor = std::make_unique<PrefetchCursor>(
        std::make_unique<FakeCursor>(kNever - 1, FailIn::Nowhere, 0, &log), nullptr);
    for (std::uint64_t i = 0; i <= kStart + c.readAfterStart; ++i) ASSERT_TRUE(cursor->next());
    ASSERT_TRUE(cursor->readingAhead());
    // The producer stays within the ring: at most the batches it holds past the row served.
    const std::uint64_t served = kStart + 1 + c.readAfterStart;
    EXPECT_LE(log.stepped.load(), served + PrefetchCursor::kBatches * kBatch + 1);
    if (c.byDestructor) {
      cursor.reset();
    } else {
      cursor->close();
      EXPECT_FALSE(cursor->readingAhead());
      EXPECT_FALSE(cursor->onRow());
      cursor->close();  // twice is harmless
    }
    EXPECT_TRUE(log.closed);
    const std::uint64_t stepped = log.stepped.load();
    EXPECT_LE(stepped, served + PrefetchCursor::kBatches * kBatch + 1);
  }
}

TEST(PrefetchCursor, ATextHeldByThePageOutlivesItsSlot) {
  CallLog log;
  PrefetchCursor cursor(
      std::make_unique<FakeCursor>(kStart + 12 * kBatch, FailIn::Nowhere, 0, &log), nullptr);
  for (std::uint64_t i = 0; i < kStart + 10; ++i) cursor.next();
  ASSERT_TRUE(cursor.readingAhead());
  // A field's Value kept by the page: the slot it came from is read into again once the ring
  // has come round, and must then take a buffer of its own.
  Variant held;
  cursor.readValue(1, held);
  const std::string before(held.asText().utf8());
  Variant value;
  for (std::uint64_t i = 0; i < 8 * kBatch; ++i) {
    cursor.next();
    cursor.readValue(1, value);
  }
  EXPECT_EQ(held.asText().utf8(), before);
  EXPECT_NE(value.asText().utf8(), before);
}

TEST(PrefetchCursor, ASecondOpenCursorOfTheGroupKeepsReadingAheadOff) {
  auto group = std::make_shared<CursorGroup>();
  CallLog log;
  const std::uint64_t rows = 3 * kStart;
  PrefetchCursor first(std::make_unique<FakeCursor>(rows, FailIn::Nowhere, 0, &log), group);
  auto second = std::make_unique<PrefetchCursor>(
      std::make_unique<FakeCursor>(5, FailIn::Nowhere, 0, nullptr), group);
  EXPECT_EQ(group->openCursors(), 2u);
  for (std::uint64_t i = 0; i < kStart + 100; ++i) ASSERT_TRUE(first.next());
  EXPECT_FALSE(first.readingAhead());
  EXPECT_EQ(log.seen().size(), 1u);
  second.reset();
  EXPECT_EQ(group->openCursors(), 1u);
  // Asked again once it has moved another kStartAfter rows, and then alone.
  for (std::uint64_t i = 0; i < kStart + 1; ++i) ASSERT_TRUE(first.next());
  EXPECT_TRUE(first.readingAhead());
  first.close();
  EXPECT_EQ(group->openCursors(), 0u);
}

TEST(PrefetchCursor, APauseHandsTheInnerCursorBackAfterTheRowsReadAhead) {
  auto group = std::make_shared<CursorGroup>();
  const std::uint64_t rows = kStart + 8 * kBatch + 30;  // too few after the pause to start again
  FakeCursor bare(rows, FailIn::Nowhere, 0, nullptr);
  CallLog log;
  PrefetchCursor cursor(std::make_unique<FakeCursor>(rows, FailIn::Nowhere, 0, &log), group);
  std::string expected, got;
  for (std::uint64_t i = 0; i < kStart + kBatch + 3; ++i) {
    expected += renderRow(bare);
    bare.next();
    got += renderRow(cursor);
    cursor.next();
  }
  ASSERT_TRUE(cursor.readingAhead());
  group->pauseReadAhead();
  EXPECT_FALSE(cursor.readingAhead());
  log.forget();
  expected += readAll(bare).trace;
  got += readAll(cursor).trace;
  EXPECT_EQ(firstDifference(got, expected), "");
  // Everything after the pause ran on this thread.
  EXPECT_EQ(log.seen(), std::set<std::thread::id>{std::this_thread::get_id()});
}

// --- SQLite ---

class PrefetchSqliteTest : public testing::Test {
 protected:
  static constexpr std::uint64_t kRows = kStart + 10 * kBatch + 11;

  void SetUp() override {
    static int serial = 0;
    folder_ = std::filesystem::temp_directory_path() /
              ("prefetch_test_" + std::to_string(::getpid()) + "_" + std::to_string(++serial));
    std::filesystem::create_directories(folder_);
    path_ = (folder_ / "rows.db").string();
    url_ = "sqlite:" + path_ + "?mode=rwc";
    Connection c = Connection::open(url_);
    c.execute(
        "CREATE TABLE items (id INTEGER PRIMARY KEY, name NVARCHAR(40), score FLOAT, "
        "born DATETIME, amount NUMERIC(12,2), note TEXT, data BLOB)");
    c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
              std::to_string(kRows) +
              ") INSERT INTO items SELECT i, 'Item ' || i || substr('abcdefghij', 1, i % 10), "
              "i * 0.731, datetime(946684800 + i * 617, 'unixepoch'), round(i * 1.37, 2), "
              "CASE WHEN i % 7 = 0 THEN NULL ELSE 'note ' || i END, CAST(printf('%x', i) AS BLOB) "
              "FROM n");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path folder_;
  std::string path_, url_;
};

TEST_F(PrefetchSqliteTest, ReadsAheadTheRowsAnUnwrappedCursorReads) {
  struct Case {
    const char* name;
    const char* sql;
    CursorKind kind;
    bool fails;
    std::uint64_t skipEvery = 0;
    std::uint64_t skipBy = 0;
  };
  static const std::string kFailing =
      "SELECT id, CASE WHEN id = " + std::to_string(kStart + 3 * kBatch + 9) +
      " THEN abs(-9223372036854775808) ELSE name END AS name FROM items ORDER BY id";
  static const Case kCases[] = {
      {"every column, forward", "SELECT * FROM items ORDER BY id", CursorKind::Forward, false},
      {"every column, static", "SELECT * FROM items ORDER BY id", CursorKind::Static, false},
      {"a page of rows", "SELECT * FROM items ORDER BY id LIMIT 20", CursorKind::Forward, false},
      {"fails part way", kFailing.c_str(), CursorKind::Forward, true},
      // Moves the cursor makes by running its query again, from the page's thread.
      {"long moves", "SELECT * FROM items ORDER BY id", CursorKind::Forward, false, kStart + 100,
       5 * kBatch},
  };
  const std::unique_ptr<Session> reference = openSqliteSession({path_, true});
  const std::unique_ptr<Session> session = openSqliteSession({path_, true});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CursorResult bare = reference->execute(c.sql, {}, c.kind);
    const Reading expected = readAll(*bare.cursor, c.skipEvery, c.skipBy);
    bare.cursor.reset();
    PrefetchCursor cursor(session->execute(c.sql, {}, c.kind).cursor, nullptr);
    const Reading got = readAll(cursor, c.skipEvery, c.skipBy);
    EXPECT_EQ(firstDifference(got.trace, expected.trace), "");
    EXPECT_EQ(got.error != nullptr, c.fails);
    EXPECT_EQ(got.readAhead, expected.rows > kStart + 1);
    cursor.close();
    EXPECT_TRUE(session->idle());
  }
}

// Threads of this process now, as the kernel counts them.
int threadsOfProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// A page that runs other statements on its connection while a recordset of it reads ahead: the
// session serves the page's thread for them, and the recordset goes on where it was. `rowsSql`
// gives ids 1..rows with a name, `countSql` counts the ids up to :n, `followingSql` gives the
// three ids after :n.
void readWhileOtherStatementsRun(const std::string& url, const std::string& rowsSql,
                                 const std::string& countSql, const std::string& followingSql,
                                 std::int32_t rows) {
  for (const CursorKind kind : {CursorKind::Forward, CursorKind::Static}) {
    SCOPED_TRACE(kind == CursorKind::Forward ? "forward" : "static");
    Connection c = Connection::open(url);
    ComPtr<Recordset> rs = c.execute(rowsSql, {}, kind);
    Field& id = rs->fields().at(0);
    Field& name = rs->fields().at(1);
    std::int32_t expected = 1;
    while (!rs->eof()) {
      ASSERT_EQ(toLong(id.value()), expected);
      ASSERT_EQ(name.value().asText().utf8(), "Item " + std::to_string(expected));
      if (expected % 3000 == 0) {
        Parameters params{{"n", Variant::longInt(expected)}};
        const bool readingAhead = static_cast<std::uint64_t>(expected) > kStart + 1;
        const int threads = threadsOfProcess();
        ComPtr<Recordset> count = c.execute(countSql, params);
        // The producer reading ahead was stopped for the statement to run.
        EXPECT_EQ(threadsOfProcess(), threads - (readingAhead ? 1 : 0));
        EXPECT_EQ(toLong(count->fields().at(0).value()), expected);
        // A second recordset read while the first stays open.
        ComPtr<Recordset> following = c.execute(followingSql, params);
        for (int i = 1; i <= 3; ++i, following->moveNext()) {
          EXPECT_EQ(toLong(following->fields().at(0).value()), expected + i);
        }
      }
      rs->moveNext();
      ++expected;
    }
    EXPECT_EQ(expected - 1, rows);
  }
}

TEST_F(PrefetchSqliteTest, OtherStatementsOnTheConnectionMeanwhile) {
  readWhileOtherStatementsRun(url_, "SELECT id, 'Item ' || id AS name FROM items ORDER BY id",
                              "SELECT count(*) FROM items WHERE id <= :n",
                              "SELECT id FROM items WHERE id > :n ORDER BY id LIMIT 3",
                              static_cast<std::int32_t>(kRows));
}

TEST(PrefetchPostgresTest, OtherStatementsOnTheConnectionMeanwhile) {
  const char* url = std::getenv("ASPSERVICE_TEST_POSTGRES");
  if (url == nullptr || *url == '\0') {
    GTEST_SKIP() << "ASPSERVICE_TEST_POSTGRES is not set; scripts/test starts a server";
  }
  const std::int32_t rows = static_cast<std::int32_t>(kStart + 10 * kBatch + 11);
  const std::string series = "generate_series(1, " + std::to_string(rows) + ") AS i";
  readWhileOtherStatementsRun(url, "SELECT i AS id, 'Item ' || i AS name FROM " + series,
                              "SELECT count(*) FROM " + series + " WHERE i <= :n",
                              "SELECT i FROM " + series + " WHERE i > :n ORDER BY i LIMIT 3", rows);
}

TEST_F(PrefetchSqliteTest, AValueHeldByThePageOutlivesTheRowsReadAfterIt) {
  Connection c = Connection::open(url_);
  ComPtr<Recordset> rs = c.execute("SELECT id, note FROM items WHERE id % 7 <> 0 ORDER BY id");
  for (std::uint64_t i = 0; i < kStart + 40; ++i) rs->moveNext();
  Field& note = rs->fields().at(1);
  const Variant held = note.value();
  const std::string before(held.asText().utf8());
  for (std::uint64_t i = 0; i < 6 * kBatch && !rs->eof(); ++i) {
    note.value();
    rs->moveNext();
  }
  EXPECT_EQ(held.asText().utf8(), before);
}

TEST_F(PrefetchSqliteTest, ARecordsetLeftPartWayGivesItsSessionBackIdle) {
  {
    Connection c = Connection::open(url_);
    ComPtr<Recordset> rs = c.execute("SELECT * FROM items ORDER BY id", {}, CursorKind::Static);
    for (std::uint64_t i = 0; i < kStart + 2 * kBatch; ++i) rs->moveNext();
  }
  // The same session again: its read transaction has ended, so it can write.
  Connection c = Connection::open(url_);
  c.execute("UPDATE items SET name = 'changed' WHERE id = 1");
  ComPtr<Recordset> rs = c.execute("SELECT name FROM items WHERE id = 1");
  EXPECT_EQ(rs->fields().at(0).value().asText().utf8(), "changed");
}

}  // namespace
}  // namespace asp::ado
