/*
 * Checks resultpage(), which writes one page of a recordset as XML: a start tag, a summary item,
 * the records of the page and an end tag. The page number is corrected in the caller's own
 * Variant, so its kind and text after the call are checked along with the body. A fake recordset
 * supplies records numbered from 1, logs its calls and can fail at a chosen one. Output goes out
 * while the work proceeds, so the failure tests read from the kept writes, the page number and the
 * recordset's position how far the call got.
 */
#include <algorithm>
#include <optional>
#include <string>

#include "tests/support/writer_fixture.h"

namespace asp::test {
namespace {

const std::string kStartTag = "<dataXML version='2004' type='Recordset' functionName='list'>";

// Builds the expected summary item. The arguments are text because the page size appears as the
// caller gave it: 3.5 stays "3.5" and Empty becomes an empty element.
std::string summary(const std::string& pagesizes, const std::string& page,
                    const std::string& pageCount, const std::string& recordCount) {
  return "<item><pagesizes type='numeric'>" + pagesizes + "</pagesizes><pages type='numeric'>" +
         page + "</pages><pagecount type='numeric'>" + pageCount +
         "</pagecount><recordcount type='numeric'>" + recordCount + "</recordcount></item>";
}

// The record items of makeNumberedRecordset's records `first` to `last`.
std::string numberedItems(int first, int last) {
  // Both ends are included, and a first above last gives an empty string, which the cases without
  // records rely on by passing 1 and 0.
  std::string items;
  for (int i = first; i <= last; ++i) {
    items += "<item><n type='int'>" + std::to_string(i) + "</n></item>";
  }
  return items;
}

class ResultpageTest : public PageFixture {
 protected:
  // Passes the caller's Variants by address, so a corrected page number is visible to the test
  // afterwards. The result is expected to stay Empty whether the call succeeds or fails.
  HResult resultpage(Variant& content, Variant& pagesizes, Variant& currentPage) {
    Variant out;
    const HResult status = service->resultpage(&content, &pagesizes, &currentPage, &out);
    EXPECT_TRUE(out.isEmpty());
    return status;
  }
};

// Follows page size and page number through to the records written. With 25 records at 10 a page
// there are 3 pages; page 3 moves by (3 - 1) * 10 = 20 and writes records 21 to 25, and page 7 is
// brought down to 3.
TEST_F(ResultpageTest, WorkedCases) {
  struct Case {
    const char* label;
    int records;
    std::optional<std::int32_t> recordCount;  // what recordcount reports, when not `records`
    Variant pagesizes;
    Variant currentPage;
    const char* pageAfter;  // "Kind:text" of currentPage after the call
    const char* moveBy;     // nullptr when Move is not called
    int first, last;        // records written; none when first > last
    std::string summaryItem;
  };
  // A fractional page size is rounded for the arithmetic: 3.5 counts as 4, so page 2 moves by 4,
  // writes records 5 to 8, and 25 records make 7 pages. With page size 0 or Empty the record count
  // takes its place: a count of 25 gives all 25 records on one page, a count of -1 gives none.
  // With a count of -1 and page size 10, there is one page, holding the first 10 records.
  const Case cases[] = {
      {"first page",
       25,
       {},
       Variant::integer(10),
       Variant::integer(1),
       "Long:1",
       "0",
       1,
       10,
       summary("10", "1", "3", "25")},
      {"last page",
       25,
       {},
       Variant::integer(10),
       Variant::integer(3),
       "Long:3",
       "20",
       21,
       25,
       summary("10", "3", "3", "25")},
      {"beyond the last page",
       25,
       {},
       Variant::integer(10),
       Variant::integer(7),
       "Long:3",
       "20",
       21,
       25,
       summary("10", "3", "3", "25")},
      {"page 0",
       25,
       {},
       Variant::integer(10),
       Variant::integer(0),
       "Integer:1",
       "0",
       1,
       10,
       summary("10", "1", "3", "25")},
      {"page not a number",
       25,
       {},
       Variant::integer(10),
       Variant::string("abc"),
       "Long:1",
       "0",
       1,
       10,
       summary("10", "1", "3", "25")},
      {"exact pages",
       20,
       {},
       Variant::integer(10),
       Variant::integer(2),
       "Long:2",
       "10",
       11,
       20,
       summary("10", "2", "2", "20")},
      {"page size above the count",
       25,
       {},
       Variant::integer(100),
       Variant::integer(2),
       "Long:1",
       "0",
       1,
       25,
       summary("100", "1", "1", "25")},
      {"page size 0",
       25,
       {},
       Variant::integer(0),
       Variant::integer(2),
       "Long:1",
       "0",
       1,
       25,
       summary("0", "1", "1", "25")},
      {"page size Empty",
       25,
       {},
       Variant(),
       Variant::integer(1),
       "Long:1",
       "0",
       1,
       25,
       summary("", "1", "1", "25")},
      {"page size as text",
       25,
       {},
       Variant::string("10"),
       Variant::integer(2),
       "Long:2",
       "10",
       11,
       20,
       summary("10", "2", "3", "25")},
      {"fractional page size",
       25,
       {},
       Variant::dbl(3.5),
       Variant::integer(2),
       "Long:2",
       "4",
       5,
       8,
       summary("3.5", "2", "7", "25")},
      {"uncounted records", 25, -1, Variant::integer(10), Variant::integer(3), "Long:1", "0", 1, 10,
       summary("10", "1", "1", "-1")},
      {"uncounted records, no page size", 25, -1, Variant::integer(0), Variant::integer(1),
       "Long:1", "0", 1, 0, summary("0", "1", "1", "-1")},
      {"no records", 0, {}, Variant::integer(10), Variant::integer(5), "Long:5", nullptr, 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServicePage fresh;
    RecordsetVariant records = makeNumberedRecordset(c.records);
    // Changes only the number the recordset reports. The records themselves stay, so a count of -1
    // can go with 25 readable records.
    if (c.recordCount) records.fake->setRecordCount(Variant::longInt(*c.recordCount));
    Variant pagesizes = c.pagesizes;
    Variant currentPage = c.currentPage;
    Variant out;

    ASSERT_EQ(fresh.service->resultpage(&records.value, &pagesizes, &currentPage, &out), kOk);

    EXPECT_TRUE(out.isEmpty());
    // The number of records on the page, both ends included: 21 to 25 gives 5, and 1 to 0 gives 0.
    const int written = c.last >= c.first ? c.last - c.first + 1 : 0;
    EXPECT_EQ(fresh.page.response().body(),
              kStartTag + c.summaryItem + numberedItems(c.first, c.last) + "</dataXML>");
    EXPECT_EQ(describeWrite(currentPage), c.pageAfter);
    EXPECT_EQ(describeWrite(pagesizes), describeWrite(c.pagesizes));
    if (c.moveBy) {
      EXPECT_EQ(records.fake->calls(RecordsetMember::Move), 1);
      // The log shows the distance passed to Move, which the call count alone would not; a first
      // page still calls Move, with 0.
      EXPECT_NE(std::find(records.fake->log().begin(), records.fake->log().end(),
                          std::string("Recordset.Move(") + c.moveBy + ")"),
                records.fake->log().end());
      // Three writes for the start tag, summary and end tag, then five for each record: three for
      // its single field and two for the item around it. A page of 10 records makes 3 + 10 * 5 =
      // 53.
      EXPECT_EQ(fresh.page.response().writes().size(), 3u + static_cast<unsigned>(written) * (3 * 1 + 2));
    } else {
      EXPECT_EQ(records.fake->calls(RecordsetMember::Move), 0);
      // A recordset without records gets neither a Move nor a summary, which leaves the start tag
      // and the end tag.
      EXPECT_EQ(fresh.page.response().writes().size(), 2u);
    }
    // MoveNext follows each written record, the last one included, so the recordset ends up just
    // behind the page.
    EXPECT_EQ(records.fake->calls(RecordsetMember::MoveNext), written);
    EXPECT_EQ(fresh.page.host().callsStartingWith("Response.End").size(), 1u);
  }
}

// The cases fit a rule on the value's text: digits alone are accepted and become a Long, so "02"
// gives 2 and Double 2 passes, while a blank, a sign, a fraction, Null or True gives Long 1.
// Empty, empty text and zero come out as an Integer 1 instead, and "007" is 7 before it is limited
// to the 3 pages.
TEST_F(ResultpageTest, CurrentPageIsCorrectedInTheCallersVariable) {
  struct Case {
    const char* label;
    Variant given;
    const char* after;
  };
  const Case cases[] = {
      {"Empty", Variant(), "Integer:1"},
      {"empty text", Variant::string(""), "Integer:1"},
      {"text 02", Variant::string("02"), "Long:2"},
      {"text 007, beyond the last", Variant::string("007"), "Long:3"},
      {"text 0", Variant::string("0"), "Integer:1"},
      {"Integer 2", Variant::integer(2), "Long:2"},
      {"Double 2", Variant::dbl(2.0), "Long:2"},
      {"text with a blank", Variant::string(" 2"), "Long:1"},
      {"negative text", Variant::string("-2"), "Long:1"},
      {"fractional text", Variant::string("1.5"), "Long:1"},
      {"Null", Variant::null(), "Long:1"},
      {"fractional number", Variant::dbl(1.5), "Long:1"},
      {"negative number", Variant::integer(-3), "Long:1"},
      {"Boolean", Variant::boolean(true), "Long:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordsetVariant records = makeNumberedRecordset(25);
    Variant pagesizes = Variant::integer(10);
    Variant currentPage = c.given;
    ASSERT_EQ(resultpage(records.value, pagesizes, currentPage), kOk);
    EXPECT_EQ(describeWrite(currentPage), c.after);
  }
}

TEST_F(ResultpageTest, PageBeyondTheLastTakesTheKindOfThePageCount) {
  RecordsetVariant records = makeNumberedRecordset(25);
  // The count is given as an Integer here. The page count worked out from it is an Integer too,
  // and replaces the caller's Long 9 as it is, kind included.
  records.fake->setRecordCount(Variant::integer(25));
  Variant pagesizes = Variant::integer(10);
  Variant currentPage = Variant::longInt(9);
  ASSERT_EQ(resultpage(records.value, pagesizes, currentPage), kOk);
  EXPECT_EQ(describeWrite(currentPage), "Integer:3");
}

// Shows which corrections come before the test for records. Text that is no number still becomes 1
// and "12" still becomes a Long, but 0 stays 0 and 12 is not limited, because those two steps are
// reached only when there are records.
TEST_F(ResultpageTest, RecordsetWithoutRecordsCorrectsThePageButDoesNotClampIt) {
  struct Case {
    Variant given;
    const char* after;
  };
  const Case cases[] = {
      {Variant::string("abc"), "Long:1"},
      {Variant::integer(0), "Long:0"},
      {Variant::string("12"), "Long:12"},
      {Variant(), "Integer:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describeWrite(c.given));
    ServicePage fresh;
    RecordsetVariant records = makeNumberedRecordset(0);
    Variant pagesizes = Variant::integer(10);
    Variant currentPage = c.given;
    Variant out;
    ASSERT_EQ(fresh.service->resultpage(&records.value, &pagesizes, &currentPage, &out), kOk);
    EXPECT_EQ(fresh.page.response().body(), kStartTag + "</dataXML>");
    EXPECT_EQ(describeWrite(currentPage), c.after);
    EXPECT_EQ(fresh.page.response().writes().size(), 2u);
    EXPECT_TRUE(fresh.page.response().ended());
  }
}

// Move counts from where the recordset stands, not from its first record. Starting at index 5,
// page 1 moves by 0 and writes records 6 to 15, although the summary still says page 1.
TEST_F(ResultpageTest, PageLandsWhereTheRecordsetStands) {
  RecordsetVariant records = makeNumberedRecordset(25);
  records.fake->setPosition(5);
  Variant pagesizes = Variant::integer(10);
  Variant currentPage = Variant::integer(1);
  ASSERT_EQ(resultpage(records.value, pagesizes, currentPage), kOk);
  EXPECT_EQ(body(),
            kStartTag + summary("10", "1", "3", "25") + numberedItems(6, 15) + "</dataXML>");
  EXPECT_EQ(records.fake->position(), 15);
}

// Checks the cost of a page for several field counts. Three fields and 5 records make 3 + 5 * (3 *
// 3 + 2) = 58 writes; with no fields each record still costs its 2 item writes, so 3 records make
// 9.
TEST_F(ResultpageTest, WriteCountIsThreePlusRecordsTimesFieldWrites) {
  struct Case {
    int fields;
    int records;
    int pageSize;
    int page;
    int onPage;
  };
  static const Case cases[] = {
      {3, 25, 10, 3, 5}, {0, 4, 3, 1, 3}, {6, 7, 7, 1, 7}, {2, 9, 4, 2, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE("fields " + std::to_string(c.fields) + ", page " + std::to_string(c.page));
    ServicePage fresh;
    std::vector<FakeColumn> columns;
    std::vector<Variant> row;
    for (int i = 0; i < c.fields; ++i) {
      columns.emplace_back("f" + std::to_string(i), 3);
      row.push_back(Variant::longInt(i));
    }
    RecordsetVariant records = makeRecordset(columns, {row});
    // One row is repeated to make up the wanted number of records, so their number can vary
    // without building separate rows.
    records.fake->cycleRows(static_cast<std::size_t>(c.records));
    Variant pagesizes = Variant::integer(static_cast<std::int16_t>(c.pageSize));
    Variant currentPage = Variant::integer(static_cast<std::int16_t>(c.page));
    Variant out;
    ASSERT_EQ(fresh.service->resultpage(&records.value, &pagesizes, &currentPage, &out), kOk);
    EXPECT_EQ(static_cast<int>(fresh.page.response().writes().size()),
              3 + c.onPage * (3 * c.fields + 2));
    EXPECT_EQ(fresh.page.host().callsStartingWith("Response.End").size(), 1u);
    // Each field of each written record is fetched five times: 3 fields on 5 records make 75. A
    // change to how a field is written is likely to alter this number.
    EXPECT_EQ(records.fake->fieldFetches(), 5 * c.fields * c.onPage);
  }
}

// Every failure here comes after the start tag and before the summary, so one write is kept. The
// kind of the page number dates the failure: still an Integer when Count or recordcount fails, a
// Long by the time Bof is asked, and already limited from 9 to 3 when Move fails.
TEST_F(ResultpageTest, FailuresLeaveTheResponseAndCurrentPageAsFarAsTheyGot) {
  struct Case {
    const char* label;
    int records;
    std::optional<Variant> recordCount;
    Variant content;  // Empty: the recordset
    Variant pagesizes;
    Variant currentPage;
    std::optional<RecordsetMember> failing;
    std::int32_t number;
    const char* pageAfter;
    int writesKept;
    long positionAfter;
  };
  // The page number must fit 32 bits and the page size 16. A record count that stands in for page
  // size 0 must fit 16 bits as well, so 40000 overflows either way. A size of 0.5 is not zero when
  // tested but rounds to 0 as a divisor, and a count of 0 in place of page size 0 divides by zero
  // too.
  const Case cases[] = {
      {"no recordset",
       3,
       {},
       Variant::string("x"),
       Variant::integer(10),
       Variant::integer(1),
       {},
       errors::kObjectRequired,
       "Integer:1",
       1,
       0},
      {"page size text",
       3,
       {},
       Variant(),
       Variant::string("abc"),
       Variant::integer(1),
       {},
       errors::kTypeMismatch,
       "Integer:1",
       1,
       0},
      {"page size empty text",
       3,
       {},
       Variant(),
       Variant::string(""),
       Variant::integer(1),
       {},
       errors::kTypeMismatch,
       "Integer:1",
       1,
       0},
      {"page beyond 32 bits",
       3,
       {},
       Variant(),
       Variant::integer(10),
       Variant::string("2147483648"),
       {},
       errors::kOverflow,
       "String:2147483648",
       1,
       0},
      {"page size beyond 16 bits",
       3,
       {},
       Variant(),
       Variant::longInt(40000),
       Variant::integer(2),
       {},
       errors::kOverflow,
       "Long:2",
       1,
       0},
      {"record count beyond 16 bits",
       3,
       Variant::longInt(40000),
       Variant(),
       Variant::integer(0),
       Variant::integer(2),
       {},
       errors::kOverflow,
       "Long:2",
       1,
       0},
      {"page size rounds to 0",
       3,
       {},
       Variant(),
       Variant::dbl(0.5),
       Variant::integer(2),
       {},
       errors::kDivisionByZero,
       "Long:2",
       1,
       0},
      {"no records and no page size",
       0,
       {},
       Variant(),
       Variant::integer(0),
       Variant::string("3"),
       {},
       errors::kDivisionByZero,
       "Long:3",
       1,
       0},
      {"Move fails",
       25,
       {},
       Variant(),
       Variant::integer(10),
       Variant::integer(9),
       RecordsetMember::Move,
       3001,
       "Long:3",
       1,
       0},
      {"bof fails",
       25,
       {},
       Variant(),
       Variant::integer(10),
       Variant::integer(2),
       RecordsetMember::Bof,
       3001,
       "Long:2",
       1,
       0},
      {"recordcount fails",
       25,
       {},
       Variant(),
       Variant::integer(10),
       Variant::integer(2),
       RecordsetMember::RecordCount,
       3001,
       "Integer:2",
       1,
       0},
      {"Count fails",
       25,
       {},
       Variant(),
       Variant::integer(10),
       Variant::integer(2),
       RecordsetMember::Count,
       3001,
       "Integer:2",
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServicePage fresh;
    RecordsetVariant records = makeNumberedRecordset(c.records);
    if (c.recordCount) records.fake->setRecordCount(*c.recordCount);
    if (c.failing) records.fake->failCall(*c.failing, 0, c.number);
    // An Empty content in the table stands for the recordset, which is made anew for each case and
    // so cannot be written in the table itself.
    Variant content = c.content.isEmpty() ? records.value : c.content;
    Variant pagesizes = c.pagesizes;
    Variant currentPage = c.currentPage;
    Variant out;
    const HResult status = fresh.service->resultpage(&content, &pagesizes, &currentPage, &out);
    ASSERT_TRUE(failed(status));
    EXPECT_EQ(pageErrorOf(status).number, c.number);
    EXPECT_EQ(describeWrite(currentPage), c.pageAfter);
    EXPECT_EQ(static_cast<int>(fresh.page.response().writes().size()), c.writesKept);
    EXPECT_FALSE(fresh.page.response().ended());
    // The position stays at the first record in these cases, including the one where Move itself
    // fails.
    EXPECT_EQ(records.fake->position(), c.positionAfter);
  }
}

TEST_F(ResultpageTest, FailuresAfterTheSummaryKeepTheRecordsetWhereItWasMoved) {
  struct Case {
    const char* label;
    RecordsetMember failing;
    int nth;
    int writesKept;
    long positionAfter;
  };
  // Page 2 of 25 records at 10 a page: Move takes the recordset to record 11 (index 10).
  static const Case cases[] = {
      {"EOF of the first test", RecordsetMember::Eof, 2, 2, 10},
      {"Value of the third record", RecordsetMember::Value, 3, 2 + 2 * 5 + 2, 12},
      {"MoveNext of the first record", RecordsetMember::MoveNext, 1, 2 + 5, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServicePage fresh;
    RecordsetVariant records = makeNumberedRecordset(25);
    records.fake->failCall(c.failing, c.nth, 3001);
    Variant pagesizes = Variant::integer(10);
    Variant currentPage = Variant::string("2");
    Variant out;
    const HResult status =
        fresh.service->resultpage(&records.value, &pagesizes, &currentPage, &out);
    ASSERT_TRUE(failed(status));
    EXPECT_EQ(pageErrorOf(status).number, 3001);
    EXPECT_EQ(describeWrite(currentPage), "Long:2");
    EXPECT_EQ(static_cast<int>(fresh.page.response().writes().size()), c.writesKept);
    EXPECT_EQ(records.fake->position(), c.positionAfter);
    EXPECT_FALSE(fresh.page.response().ended());
  }
}

// The start tag gets through and the next write, the summary, fails. The recordset already stands
// at index 20, the start of page 3, so the Move must come before the summary.
TEST_F(ResultpageTest, SummaryWriteFailureComesAfterTheMove) {
  page.host().failCall("Response.Write", 70, "gone", 1);
  RecordsetVariant records = makeNumberedRecordset(25);
  Variant pagesizes = Variant::integer(10);
  Variant currentPage = Variant::integer(3);
  const HResult status = resultpage(records.value, pagesizes, currentPage);
  ASSERT_TRUE(failed(status));
  EXPECT_EQ(pageErrorOf(status).number, 70);
  EXPECT_EQ(response().writes().size(), 1u);
  EXPECT_EQ(records.fake->position(), 20);
}

TEST_F(ResultpageTest, ObjectWithoutRecordCountFailsAfterTheStartTag) {
  RecordsetVariant records = makeNumberedRecordset(1);
  // The Fields collection is a real object but has no recordcount. That gives
  // kObjectDoesntSupport, where a plain text as content gives kObjectRequired.
  Variant fields = getByName(records.fake, "Fields");
  Variant pagesizes = Variant::integer(10);
  Variant currentPage = Variant::integer(1);
  const HResult status = resultpage(fields, pagesizes, currentPage);
  ASSERT_TRUE(failed(status));
  EXPECT_EQ(pageErrorOf(status).number, errors::kObjectDoesntSupport);
  EXPECT_EQ(response().writes().size(), 1u);
}

}  // namespace
}  // namespace asp::test
