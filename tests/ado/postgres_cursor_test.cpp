// PostgreSQL cursors: a forward query outside a transaction streams its rows from one statement,
// one inside the page's transaction (and a static one) reads a server-side cursor over several
// batches, with the next batch asked for while the page reads the one in hand. Either way every
// row arrives once and in order, and whatever else runs on the connection meanwhile (another
// statement, a second cursor, a close, a move, a failure) finds it as it would if each row were
// read only when needed. Against the server named by ASPSERVICE_TEST_POSTGRES; skipped without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ado/connection.h"
#include "platform/ado/detail/backends.h"
#include "platform/ado/detail/prefetch_cursor.h"
#include "platform/ado/recordset.h"
#include "src/automation/operations.h"
#include "tests/support/error_of.h"

namespace asp::ado {
namespace {

// Rows the server hands over in one batch (postgres_session.cpp).
constexpr int kBatch = 1000;

// Rows 1..rows: the row number and a text naming it.
std::string seriesSql(int rows) {
  return "SELECT i, 'row ' || i AS label FROM generate_series(1, " + std::to_string(rows) +
         ") AS i";
}

using asp::test::errorOf;

// Public: the cases' tables call the helpers from lambdas.
class PostgresCursorTest : public testing::Test {
 public:
  void SetUp() override {
    const char* url = std::getenv("ASPSERVICE_TEST_POSTGRES");
    if (url == nullptr || *url == '\0') {
      GTEST_SKIP() << "ASPSERVICE_TEST_POSTGRES is not set; scripts/test starts a server";
    }
    url_ = url;
    session_ = openPostgresSession({url_});
  }

  std::unique_ptr<Cursor> open(const std::string& sql, CursorKind kind = CursorKind::Forward) {
    return session_->execute(sql, {}, kind).cursor;
  }
  // The single value of a statement's single row, as text.
  std::string valueOf(const std::string& sql) {
    std::unique_ptr<Cursor> c = open(sql);
    Variant v;
    c->readValue(0, v);
    return std::string(textOf(v).utf8());
  }
  // Whether `cursor` stands on row `row` of seriesSql.
  static void expectRow(Cursor& cursor, int row) {
    ASSERT_TRUE(cursor.onRow()) << "row " << row;
    Variant v;
    cursor.readValue(0, v);
    ASSERT_EQ(toLong(v), row);
    cursor.readValue(1, v);
    ASSERT_EQ(v.asText().utf8(), "row " + std::to_string(row));
  }
  // Steps `cursor` from row `from` of seriesSql through row `to`, checking each.
  static void expectRows(Cursor& cursor, int from, int to) {
    for (int row = from; row <= to; ++row) {
      expectRow(cursor, row);
      cursor.next();
    }
  }

  std::string url_;
  std::unique_ptr<Session> session_;
};

TEST_F(PostgresCursorTest, EveryRowOfManyBatchesArrivesOnceInOrder) {
  // Around the batch's size, where the batch asked for ahead is empty or short, and well past it.
  static constexpr int kRows[] = {0,          1,          kBatch - 1,     kBatch,
                                  kBatch + 1, 2 * kBatch, 3 * kBatch + 7, 12 * kBatch};
  for (const CursorKind kind : {CursorKind::Forward, CursorKind::Static}) {
    for (const int rows : kRows) {
      SCOPED_TRACE(std::to_string(rows) + (kind == CursorKind::Static ? " rows, static" : " rows"));
      std::unique_ptr<Cursor> c = open(seriesSql(rows), kind);
      expectRows(*c, 1, rows);
      EXPECT_FALSE(c->onRow());
      EXPECT_FALSE(c->next());
      c->close();
      EXPECT_TRUE(session_->idle());
    }
  }
}

TEST_F(PostgresCursorTest, OtherStatementsMidWayLeaveTheCursorWhereItWas) {
  constexpr int kRows = 5 * kBatch;
  struct Case {
    const char* name;
    int at;  // the row the first cursor stands on
    // Runs on the session while the first cursor stands there.
    void (*meanwhile)(PostgresCursorTest&);
    // 0, or the last row the first cursor reads: the statement failed the transaction, and the
    // cursor's next batch meets that.
    int failsAfter = 0;
  };
  static constexpr Case kCases[] = {
      {"a one-row statement", 1,
       [](PostgresCursorTest& t) { EXPECT_EQ(t.valueOf("SELECT 6 * 7"), "42"); }},
      {"a one-row statement on a batch's last row", kBatch,
       [](PostgresCursorTest& t) { EXPECT_EQ(t.valueOf("SELECT 6 * 7"), "42"); }},
      {"a one-row statement on a batch's first row", kBatch + 1,
       [](PostgresCursorTest& t) { EXPECT_EQ(t.valueOf("SELECT 6 * 7"), "42"); }},
      {"a second cursor read through", 2500,
       [](PostgresCursorTest& t) {
         std::unique_ptr<Cursor> c = t.open(seriesSql(3 * kBatch + 1));
         expectRows(*c, 1, 3 * kBatch + 1);
         EXPECT_FALSE(c->onRow());
       }},
      {"a second cursor of the same query, left part way", 1500,
       [](PostgresCursorTest& t) {
         std::unique_ptr<Cursor> c = t.open(seriesSql(kRows));
         expectRows(*c, 1, kBatch + 10);
       }},
      // DEALLOCATE ALL, as the statement changes what prepared statements were planned against.
      {"a statement that forgets the prepared ones", 3 * kBatch,
       [](PostgresCursorTest& t) {
         t.session_->execute("CREATE TEMPORARY TABLE IF NOT EXISTS meanwhile (n INTEGER)", {},
                             CursorKind::Forward);
         EXPECT_EQ(t.valueOf("SELECT count(*) FROM meanwhile"), "0");
       }},
      {"a failing statement", 2 * kBatch - 1,
       [](PostgresCursorTest& t) {
         EXPECT_NE(errorOf([&] { t.valueOf("SELECT * FROM no_such_table"); }), "");
       },
       2 * kBatch},
  };
  for (const bool inTransaction : {false, true})
    for (const Case& k : kCases) {
      SCOPED_TRACE(std::string(k.name) + (inTransaction ? ", in the page's transaction" : ""));
      {
        if (inTransaction) session_->execute("BEGIN", {}, CursorKind::Forward);
        std::unique_ptr<Cursor> c = open(seriesSql(kRows));
        expectRows(*c, 1, k.at - 1);
        expectRow(*c, k.at);
        k.meanwhile(*this);
        // Streamed, the rest of the rows were read off for the statement, which ran on its own: a
        // failure of it is its own. In a transaction it fails the transaction, and the cursor's
        // next batch meets that.
        if (inTransaction && k.failsAfter != 0) {
          expectRows(*c, k.at, k.failsAfter - 1);
          expectRow(*c, k.failsAfter);
          EXPECT_EQ(errorOf([&] { c->next(); }),
                    "current transaction is aborted, commands ignored until end of transaction "
                    "block");
        } else {
          expectRows(*c, k.at, kRows);
          EXPECT_FALSE(c->onRow());
        }
      }
      if (inTransaction) session_->execute("ROLLBACK", {}, CursorKind::Forward);
      EXPECT_TRUE(session_->idle());
    }
}

TEST_F(PostgresCursorTest, TwoCursorsSteppedInTurnEachReadTheirOwnRows) {
  std::unique_ptr<Cursor> a = open(seriesSql(4 * kBatch + 3));
  std::unique_ptr<Cursor> b = open("SELECT -i, 'row ' || -i FROM generate_series(1, " +
                                   std::to_string(3 * kBatch) + ") AS i");
  for (int row = 1; row <= 4 * kBatch + 3; ++row) {
    expectRow(*a, row);
    a->next();
    if (row > 3 * kBatch) continue;
    expectRow(*b, -row);
    b->next();
  }
  EXPECT_FALSE(a->onRow());
  EXPECT_FALSE(b->onRow());
  a.reset();
  b.reset();
  EXPECT_TRUE(session_->idle());
}

TEST_F(PostgresCursorTest, ACursorClosedPartWayGivesTheSessionBackIdle) {
  static constexpr int kReadBeforeClose[] = {0, 1, kBatch - 1, kBatch, kBatch + 1, 2 * kBatch + 5};
  for (const bool destroyed : {false, true}) {
    for (const int read : kReadBeforeClose) {
      SCOPED_TRACE(std::to_string(read) + (destroyed ? " read, destroyed" : " read, closed"));
      std::unique_ptr<Cursor> c = open(seriesSql(10 * kBatch));
      for (int i = 0; i < read; ++i) c->next();
      if (destroyed) {
        c.reset();
      } else {
        c->close();
        c->close();
      }
      EXPECT_TRUE(session_->idle());
      // The same query declares the same cursor again, which the close must have closed.
      std::unique_ptr<Cursor> again = open(seriesSql(3 * kBatch));
      expectRows(*again, 1, 3 * kBatch);
      EXPECT_FALSE(again->onRow());
    }
  }
}

TEST_F(PostgresCursorTest, SkipsLandWhereSteppingDoes) {
  constexpr int kRows = 6 * kBatch;
  // Rows stepped with next() ("n"), or skipped over ("+K"), from the first row.
  static constexpr const char* kMoves[] = {
      "+998",
      "+999",
      "+1000",
      "+1001",
      "+1999",
      "+2000",
      "+2001",
      "+3500",
      "+5999",
      "+6000",
      "+7000",
      "n,+998,n,+1",
      "+500,+500",
      "+1500,+1500",
      "+0,n",
      "n,n,+4997",
      "+999,+1000,+1000",
      "+2999,n,+2999",
  };
  for (const CursorKind kind : {CursorKind::Forward, CursorKind::Static}) {
    for (const char* moves : kMoves) {
      SCOPED_TRACE(std::string(moves) + (kind == CursorKind::Static ? ", static" : ""));
      std::unique_ptr<Cursor> c = open(seriesSql(kRows), kind);
      int row = 1;
      std::string_view steps = moves;
      while (!steps.empty()) {
        const std::string_view step = steps.substr(0, steps.find(','));
        steps.remove_prefix(std::min(steps.size(), step.size() + 1));
        if (step == "n") {
          c->next();
          ++row;
        } else {
          const int by = std::stoi(std::string(step.substr(1)));
          c->skip(static_cast<std::uint64_t>(by));
          row += by;
        }
      }
      if (row > kRows) {
        EXPECT_FALSE(c->onRow());
        continue;
      }
      // The rows after the landing place follow on, to the end.
      expectRows(*c, row, kRows);
      EXPECT_FALSE(c->onRow());
    }
  }
}

// A batch whose rows fail (division by zero in row 2500, of the third batch): the cursor reads the
// two batches before it, and raises the server's own message when it moves onto the third.
TEST_F(PostgresCursorTest, ABatchThatFailsRaisesItsErrorWhereItsRowsAreNeeded) {
  const std::string failing =
      "SELECT i, 'row ' || i || 1 / (i - 2500) FROM generate_series(1, 3000) i";
  const std::string expected = errorOf([&] { valueOf("SELECT 1 / (2500 - 2500)"); });
  ASSERT_EQ(expected, "division by zero");
  const auto expectNumber = [](Cursor& c, int row) {
    Variant v;
    c.readValue(0, v);
    ASSERT_EQ(toLong(v), row);
  };
  struct Case {
    const char* name;
    int at;               // the row where `meanwhile` runs, with that batch in hand
    bool otherStatement;  // runs a statement there
    bool skipOver;        // skips from `at` over the failing row instead of stepping
  };
  static constexpr Case kCases[] = {
      {"stepped", 1, false, false},
      {"a statement while the failing batch is asked for", 1500, true, false},
      {"a statement on the last good row", 2 * kBatch, true, false},
      {"skipped over", 1, false, true},
      {"skipped over after a statement", 1500, true, true},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    session_->execute("BEGIN", {}, CursorKind::Forward);  // batches are a server cursor's
    std::unique_ptr<Cursor> c = open(failing);
    for (int row = 1; row < k.at; ++row) c->next();
    expectNumber(*c, k.at);
    if (k.otherStatement) {
      // Runs as it would with the failing batch not yet fetched.
      EXPECT_EQ(valueOf("SELECT 6 * 7"), "42");
    }
    if (k.skipOver) {
      EXPECT_EQ(errorOf([&] { c->skip(static_cast<std::uint64_t>(2600 - k.at)); }), expected);
    } else {
      for (int row = k.at; row < 2 * kBatch; ++row) {
        c->next();
        expectNumber(*c, row + 1);
      }
      EXPECT_EQ(errorOf([&] { c->next(); }), expected);
    }
    // The failure ended the transaction: the session's statements fail until it is ended, a
    // query with the connection's last error, a command with the server's refusal.
    EXPECT_EQ(errorOf([&] { valueOf("SELECT 6 * 7"); }), "ERROR:  " + expected);
    EXPECT_EQ(errorOf([&] { session_->execute("SHOW DateStyle", {}, CursorKind::Forward); }),
              "current transaction is aborted, commands ignored until end of transaction block");
    c.reset();
    session_->execute("ROLLBACK", {}, CursorKind::Forward);
    EXPECT_TRUE(session_->idle());
    EXPECT_TRUE(session_->healthy());
    EXPECT_EQ(valueOf("SELECT 6 * 7"), "42");
  }
}

// In the page's own transaction, a statement run while a failing batch was asked for stays part of
// the transaction that the failure then ends: it is undone with it.
TEST_F(PostgresCursorTest, AFailureAskedForAheadStillEndsThePagesTransaction) {
  session_->execute("CREATE TABLE IF NOT EXISTS fetch_ahead_marks (n INTEGER)", {},
                    CursorKind::Forward);
  session_->execute("DELETE FROM fetch_ahead_marks", {}, CursorKind::Forward);
  session_->execute("BEGIN", {}, CursorKind::Forward);
  std::unique_ptr<Cursor> c = open("SELECT 1 / (i - 2500) FROM generate_series(1, 3000) i");
  for (int row = 1; row < 1500; ++row) c->next();
  session_->execute("INSERT INTO fetch_ahead_marks VALUES (1)", {}, CursorKind::Forward);
  EXPECT_EQ(errorOf([&] {
              for (;;) c->next();
            }),
            "division by zero");
  c.reset();
  session_->execute("COMMIT", {}, CursorKind::Forward);
  EXPECT_EQ(valueOf("SELECT count(*) FROM fetch_ahead_marks"), "0");
  session_->execute("DROP TABLE fetch_ahead_marks", {}, CursorKind::Forward);
  EXPECT_TRUE(session_->idle());
}

// Through a connection, where rows past PrefetchCursor::kStartAfter are read on a second thread:
// every row, or the error at its batch, and the session back in the pool idle.
TEST_F(PostgresCursorTest, ARecordsetReadAheadGetsEveryBatchOrItsError) {
  constexpr int kRows = static_cast<int>(PrefetchCursor::kStartAfter) + 9 * kBatch + 5;
  struct Case {
    const char* name;
    int failAt;  // 0: nowhere
  };
  static constexpr Case kCases[] = {
      {"every row", 0},
      {"fails far into reading ahead", kRows - 2 * kBatch},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    std::string sql = seriesSql(kRows);
    if (k.failAt != 0) {
      sql = "SELECT i, 'row ' || i || CASE WHEN 1 / (i - " + std::to_string(k.failAt) +
            ") = 1 THEN '' ELSE '' END FROM generate_series(1, " + std::to_string(kRows) + ") AS i";
    }
    Connection connection = Connection::open(url_);
    ComPtr<Recordset> rs = connection.execute(sql);
    int row = 1;
    const std::string error = errorOf([&] {
      for (; !rs->eof(); rs->moveNext(), ++row) {
        ASSERT_EQ(toLong(rs->fields().at(0).value()), row);
        ASSERT_EQ(rs->fields().at(1).value().asText().utf8(), "row " + std::to_string(row));
      }
    });
    if (k.failAt == 0) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(row, kRows + 1);
    } else {
      EXPECT_EQ(error, "division by zero");
      // Streamed: raised moving onto the failing row, from the one before it.
      EXPECT_EQ(row, k.failAt - 1);
    }
  }
}

// Streamed rows: a failure comes where its row would be, the statements run meanwhile are on their
// own, and a stream left part way (short or long) gives the session back idle.
TEST_F(PostgresCursorTest, AStreamedQueryFailsAtItsRowAndLeavesTheSessionIdle) {
  std::unique_ptr<Cursor> c =
      open("SELECT i, 'row ' || i || 1 / (i - 2500) FROM generate_series(1, 3000) i");
  for (int row = 1; row < 1500; ++row) c->next();
  EXPECT_EQ(valueOf("SELECT 6 * 7"), "42");  // the rest read off for it
  for (int row = 1500; row < 2499; ++row) c->next();
  EXPECT_EQ(errorOf([&] { c->next(); }), "division by zero");
  c.reset();
  EXPECT_TRUE(session_->idle());
  EXPECT_TRUE(session_->healthy());
  for (const int rows : {10, 5'000'000}) {
    SCOPED_TRACE(rows);
    std::unique_ptr<Cursor> part = open(seriesSql(rows));
    expectRows(*part, 1, 5);
    part.reset();  // a long rest is cancelled, not read
    EXPECT_TRUE(session_->idle());
    EXPECT_EQ(valueOf("SELECT 6 * 7"), "42");
  }
}

}  // namespace
}  // namespace asp::ado
