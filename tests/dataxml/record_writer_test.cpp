/*
 * Checks the dataXML document that the service writes to a page for a recordset, a single value or
 * a pending error. A test hands `result` a Variant, usually one holding a fake recordset, and then
 * looks at what the fakes noted: the writes on the response, the calls made and the row the
 * recordset stands on. The numbers expected throughout come from one fixed order of steps per
 * field, which appendRecordItemCalls spells out. Tests that loop over cases build a new page for
 * each, so writes and failures of one case do not count in the next. A last group parses the
 * document with libxml2 to show that texts survive markup and characters XML cannot carry.
 */
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <vector>

#include "tests/support/writer_fixture.h"
#include "tests/support/xml_reading.h"

namespace asp::test {
namespace {

// Holds the one page used by tests that need a single document; a test with several cases calls
// `result` on the service of its own ServicePage instead, because the fixture's page would gather
// the writes of them all.
class RecordWriterTest : public PageFixture {
 protected:
  // Takes the content by reference since the service is given its address. The status is handed
  // back unchecked, so that tests of failures can use this too.
  HResult result(Variant& content) {
    Variant out;
    const HResult status = service->result(&content, &out);
    // The document goes out through Response.Write, so the result Variant must stay empty, on
    // failure as well as on success.
    EXPECT_TRUE(out.isEmpty());
    return status;
  }
};

// The two-field recordset the document format is usually shown with.
RecordsetVariant fishAndChips() {
  // Type code 3 is written as int and 202 as nvarchar, so one row passes both ways a value is
  // written. The ampersand shows that CDATA text is not escaped, and the Null in the second row
  // gives an empty CDATA section.
  return makeRecordset({FakeColumn("id", 3), FakeColumn("title", 202)},
                       {{Variant::longInt(7), Variant::string("Fish & Chips")},
                        {Variant::longInt(8), Variant::null()}});
}

// The host and recordset calls of one record item of `fields` fields.
void appendRecordItemCalls(std::vector<std::string>& calls, int fields) {
  // The write of the item's start tag.
  calls.push_back("Response.Write");
  for (int i = 0; i < fields; ++i) {
    const std::string fetch = "Recordset.Fields(" + std::to_string(i) + ")";
    const std::string field = "Field(" + std::to_string(i) + ").";
    // The steps of one field in order: Type and Name for the start tag, Type again to choose
    // between CDATA and plain content, Value for the content, Name again for the end tag. That
    // makes five reads and three writes.
    for (const char* step : {"Type", "Name", "Write", "Type", "Value", "Write", "Name", "Write"}) {
      // Compared as a std::string because `==` on two `const char*` would compare addresses.
      if (std::string(step) == "Write") {
        calls.push_back("Response.Write");
      } else {
        // The field is fetched from the recordset anew before each read of a member, so each read
        // adds two entries to the log: the fetch and the member.
        calls.push_back(fetch);
        calls.push_back(field + step);
      }
    }
  }
  // The item's end tag is written before the recordset moves on, so a failing write leaves it on
  // the record being written.
  calls.push_back("Response.Write");
  calls.push_back("Recordset.MoveNext");
}

// Pins the whole exchange for two records of two fields: the separate writes with their kinds, the
// joined body, and the order of host and recordset calls.
TEST_F(RecordWriterTest, WritesTheExampleDocumentCallByCall) {
  RecordsetVariant records = fishAndChips();
  // Puts the recordset's calls into the host's own log, so that one list shows how the two kinds
  // of call interleave.
  records.fake->logInto(page.host().state());
  // Empties the log after the setup, so that the expected list can start at the service's first
  // call.
  page.host().clearCalls();

  ASSERT_EQ(result(records.value), kOk);

  // The kind in front of each write matters: the id goes out as a Long, not as text made from it,
  // which the joined body below could not tell apart.
  EXPECT_EQ(writes(), (std::vector<std::string>{
                          "String:<dataXML version='2004' type='Recordset' functionName='list'>",
                          "String:<item>",
                          "String:<id type='int'>",
                          "Long:7",
                          "String:</id>",
                          "String:<title type='nvarchar'>",
                          "String:<![CDATA[Fish & Chips]]>",
                          "String:</title>",
                          "String:</item>",
                          "String:<item>",
                          "String:<id type='int'>",
                          "Long:8",
                          "String:</id>",
                          "String:<title type='nvarchar'>",
                          "String:<![CDATA[]]>",
                          "String:</title>",
                          "String:</item>",
                          "String:</dataXML>",
                      }));
  EXPECT_EQ(
      body(),
      "<dataXML version='2004' type='Recordset' functionName='list'><item><id "
      "type='int'>7</id><title type='nvarchar'><![CDATA[Fish & Chips]]></title></item><item><id "
      "type='int'>8</id><title type='nvarchar'><![CDATA[]]></title></item></dataXML>");

  // Fields and Count are asked for once, ahead of the first EOF test; the loop over the records
  // does not read them again.
  std::vector<std::string> expected = {"Request.Item(amp;subName)",
                                       "RequestItem(amp;subName)",
                                       "Response.Write",
                                       "Recordset.Fields",
                                       "Fields.Count",
                                       "Recordset.EOF"};
  appendRecordItemCalls(expected, 2);
  // EOF is tested before each item and once more after the last, so two records give three tests.
  expected.push_back("Recordset.EOF");
  appendRecordItemCalls(expected, 2);
  expected.push_back("Recordset.EOF");
  expected.push_back("Response.Write");
  expected.push_back("Response.End");
  EXPECT_EQ(page.host().calls(), expected);
  // Both rows were passed: the recordset stands behind the last one, at index 2.
  EXPECT_EQ(records.fake->position(), 2);
}

// Counts calls for several sizes, so that an extra or a saved call per field or per record shows
// up as a wrong factor. No fields and no records are both among the cases.
TEST_F(RecordWriterTest, CallsPerRecordFollowTheFieldCount) {
  struct Case {
    int fields;
    int records;
  };
  static const Case cases[] = {{0, 3}, {1, 1}, {2, 4}, {6, 5}, {3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("fields " + std::to_string(c.fields) + ", records " + std::to_string(c.records));
    std::vector<FakeColumn> columns;
    std::vector<Variant> row;
    for (int i = 0; i < c.fields; ++i) {
      // Even columns are int with a Long, odd ones nvarchar with a String, so from two fields on
      // both ways of writing content are mixed within a record.
      columns.emplace_back("f" + std::to_string(i), i % 2 ? 202 : 3);
      row.push_back(i % 2 ? Variant::string("t") : Variant::longInt(i));
    }
    // One row is enough: cycleRows makes the recordset give it `records` times, and with 0 the
    // recordset is at its end from the start.
    RecordsetVariant records = makeRecordset(columns, {row});
    records.fake->cycleRows(static_cast<std::size_t>(c.records));
    ServicePage fresh;
    Variant out;

    ASSERT_EQ(fresh.service->result(&records.value, &out), kOk);

    const int n = c.fields;
    const int k = c.records;
    // Two writes for the document's tags, two per record for the item's tags and three per field.
    // With 2 fields and 4 records that is 2 + 4 * (3 * 2 + 2) = 34.
    EXPECT_EQ(static_cast<int>(fresh.page.response().writes().size()), 2 + k * (3 * n + 2));
    // Five fetches per field and record, one before each of the two Type, two Name and one Value
    // reads; 2 fields and 4 records give 40.
    EXPECT_EQ(records.fake->fieldFetches(), 5 * n * k);
    EXPECT_EQ(records.fake->calls(RecordsetMember::Type), 2 * n * k);
    EXPECT_EQ(records.fake->calls(RecordsetMember::Name), 2 * n * k);
    EXPECT_EQ(records.fake->calls(RecordsetMember::Value), n * k);
    EXPECT_EQ(records.fake->calls(RecordsetMember::MoveNext), k);
    EXPECT_EQ(records.fake->calls(RecordsetMember::Fields), 1);
    EXPECT_EQ(records.fake->calls(RecordsetMember::Count), 1);
    // One test per record and the one that finds the end, so an empty recordset is still asked
    // once.
    EXPECT_EQ(records.fake->calls(RecordsetMember::Eof), k + 1);
  }
}

// The writer keeps each field's tags from one record to the next while the recordset hands out the
// same texts; any other name or type, even one with the same bytes, gets tags of its own.
TEST_F(RecordWriterTest, FieldTagsFollowNamesAndTypesThatChangeBetweenRecords) {
  RecordsetVariant records = makeRecordset({FakeColumn("a", 3), FakeColumn("b", 202)},
                                           {{Variant::longInt(1), Variant::string("x")}});
  // Seven records from the single row: the values stay 1 and "x" while the columns change around
  // them, so each difference in the output comes from a name or a type.
  records.fake->cycleRows(7);
  // The index counts records from 0, so this changes the second item. Only the first column's name
  // differs; its type stays.
  records.fake->changeColumnsAt(1, {FakeColumn("c", 3), FakeColumn("b", 202)});
  // Now the types swap while both names stay. The Long 1 moves into a CDATA section and "x" goes
  // out bare, so tags kept by name alone would be caught.
  records.fake->changeColumnsAt(2, {FakeColumn("c", 202), FakeColumn("b", 3)});
  records.fake->changeColumnsAt(3, {FakeColumn("c", 202), FakeColumn("b", 3)});  // new texts
  // A Null name gives an empty one and a Long name its digits. The `< type='int'>` that results is
  // no XML, which is why this test compares the body as text and does not parse it.
  records.fake->changeColumnsAt(4, {FakeColumn(Variant::null(), Variant::longInt(3)),
                                    FakeColumn(Variant::longInt(9), Variant::longInt(202))});
  // Returns to the first names and types, which then hold for the last two records.
  records.fake->changeColumnsAt(5, {FakeColumn("a", 3), FakeColumn("b", 202)});
  ASSERT_EQ(result(records.value), kOk);
  EXPECT_EQ(body(),
            "<dataXML version='2004' type='Recordset' functionName='list'>"
            "<item><a type='int'>1</a><b type='nvarchar'><![CDATA[x]]></b></item>"
            "<item><c type='int'>1</c><b type='nvarchar'><![CDATA[x]]></b></item>"
            "<item><c type='nvarchar'><![CDATA[1]]></c><b type='int'>x</b></item>"
            "<item><c type='nvarchar'><![CDATA[1]]></c><b type='int'>x</b></item>"
            "<item>< type='int'>1</><9 type='nvarchar'><![CDATA[x]]></9></item>"
            "<item><a type='int'>1</a><b type='nvarchar'><![CDATA[x]]></b></item>"
            "<item><a type='int'>1</a><b type='nvarchar'><![CDATA[x]]></b></item>"
            "</dataXML>");
}

// Two rows without columns still give two items, each a start and an end tag with nothing between.
TEST_F(RecordWriterTest, RecordWithoutFieldsIsAnEmptyItem) {
  RecordsetVariant records = makeRecordset({}, {{}, {}});
  ASSERT_EQ(result(records.value), kOk);
  EXPECT_EQ(
      body(),
      "<dataXML version='2004' type='Recordset' functionName='list'><item></item><item></item>"
      "</dataXML>");
}

// The content is Null throughout, so the start tag has type='Null' and the cases differ in the
// function name and the version alone. Escaping does not look for entities already there: `&amp;`
// becomes `&amp;amp;`.
TEST_F(RecordWriterTest, FunctionNameIsEscapedAndNothingElseIs) {
  struct Case {
    const char* label;
    Variant subName;
    const char* version;
    const char* startTag;
  };
  const Case cases[] = {
      {"plain", Variant::string("list"), "2004",
       "<dataXML version='2004' type='Null' functionName='list'>"},
      {"empty", Variant::string(""), "2004",
       "<dataXML version='2004' type='Null' functionName=''>"},
      {"missing variable", Variant(), "2004",
       "<dataXML version='2004' type='Null' functionName=''>"},
      {"Null variable", Variant::null(), "2004",
       "<dataXML version='2004' type='Null' functionName=''>"},
      {"apostrophe and less-than", Variant::string("a'b<c"), "2004",
       "<dataXML version='2004' type='Null' functionName='a&apos;b&lt;c'>"},
      {"an entity is escaped again", Variant::string("&amp;"), "2004",
       "<dataXML version='2004' type='Null' functionName='&amp;amp;'>"},
      {"quotation marks and greater-than", Variant::string("\"x\">"), "2004",
       "<dataXML version='2004' type='Null' functionName='&quot;x&quot;&gt;'>"},
      {"trimmed", Variant::string("  list "), "2004",
       "<dataXML version='2004' type='Null' functionName='list'>"},
      {"version written unchanged", Variant::string("list"), "it's <new>",
       "<dataXML version='it's <new>' type='Null' functionName='list'>"},
      {"empty version", Variant::string("list"), "",
       "<dataXML version='' type='Null' functionName='list'>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServicePage fresh;
    // Set before `result` runs, since the function name is read from the request during that call.
    fresh.page.host().request().setVariable("amp;subName", c.subName);
    ASSERT_EQ(fresh.service->put_dataxmlVar(Text(c.version)), kOk);
    Variant content = Variant::null();
    Variant out;
    ASSERT_EQ(fresh.service->result(&content, &out), kOk);
    // Stops the case here if nothing was written, because `front()` on an empty vector is
    // undefined.
    ASSERT_FALSE(fresh.page.response().writes().empty());
    EXPECT_EQ(describeWrite(fresh.page.response().writes().front()),
              std::string("String:") + c.startTag);
  }
}

// The type code, not the kind of the value, decides how content is written. For a listed code even
// a number or Null goes into a CDATA section; for others a text is escaped and a number, date or
// Null is passed on with its kind. A section end inside CDATA is split: `x]]>y` becomes
// `<![CDATA[x]]]]><![CDATA[>y]]>`, so no section contains `]]>` itself.
TEST_F(RecordWriterTest, FieldContentFollowsTheListOfCdataCodes) {
  struct Case {
    const char* label;
    FakeColumn column;
    Variant value;
    // The three writes of the field alone: start tag, content, end tag.
    std::vector<std::string> fieldWrites;
  };
  // Longer than a piece buffer holds at first.
  const std::string longText = std::string(600, 'a') + "]]>" + std::string(600, 'b');
  // Each `<` grows to the four characters of `&lt;`, so 700 of them make 2800 characters, and the
  // escaped text is far longer than its source.
  std::string escapedLong;
  for (int i = 0; i < 700; ++i) escapedLong += "&lt;";
  const Case cases[] = {
      {"listed long text with a section end",
       FakeColumn("f", 201),
       Variant::string(longText),
       {"String:<f type='text'>",
        "String:<![CDATA[" + std::string(600, 'a') + "]]]]><![CDATA[>" + std::string(600, 'b') +
            "]]>",
        "String:</f>"}},
      {"unlisted long text is escaped",
       FakeColumn("f", 3),
       Variant::string(std::string(700, '<')),
       {"String:<f type='int'>", "String:" + escapedLong, "String:</f>"}},
      {"listed Null",
       FakeColumn("f", 202),
       Variant::null(),
       {"String:<f type='nvarchar'>", "String:<![CDATA[]]>", "String:</f>"}},
      {"listed text with markup",
       FakeColumn("f", 129),
       Variant::string("a<b&c"),
       {"String:<f type='char'>", "String:<![CDATA[a<b&c]]>", "String:</f>"}},
      {"listed text with a section end",
       FakeColumn("f", 200),
       Variant::string("x]]>y]]>"),
       {"String:<f type='varchar'>", "String:<![CDATA[x]]]]><![CDATA[>y]]]]><![CDATA[>]]>",
        "String:</f>"}},
      {"listed number",
       FakeColumn("f", 201),
       Variant::longInt(5),
       {"String:<f type='text'>", "String:<![CDATA[5]]>", "String:</f>"}},
      {"every listed code: 130",
       FakeColumn("f", 130),
       Variant::string("v"),
       {"String:<f type='nchar'>", "String:<![CDATA[v]]>", "String:</f>"}},
      {"every listed code: 203",
       FakeColumn("f", 203),
       Variant::string("v"),
       {"String:<f type='ntext'>", "String:<![CDATA[v]]>", "String:</f>"}},
      {"type code given as text",
       FakeColumn(Variant::string("f"), Variant::string("202")),
       Variant::string("v"),
       {"String:<f type='nvarchar'>", "String:<![CDATA[v]]>", "String:</f>"}},
      {"20 is not listed",
       FakeColumn("f", 20),
       Variant::longInt(9),
       {"String:<f type='bigint'>", "Long:9", "String:</f>"}},
      {"listed code as an Integer",
       FakeColumn(Variant::string("f"), Variant::integer(202)),
       Variant::string("v"),
       {"String:<f type='nvarchar'>", "String:<![CDATA[v]]>", "String:</f>"}},
      {"20 as an Integer is not listed either",
       FakeColumn(Variant::string("f"), Variant::integer(20)),
       Variant::longInt(9),
       {"String:<f type='bigint'>", "Long:9", "String:</f>"}},
      {"2 is not listed",
       FakeColumn("f", 2),
       Variant::longInt(9),
       {"String:<f type='smallint'>", "Long:9", "String:</f>"}},
      {"a listed code plus 8192 is not listed",
       FakeColumn("f", 8192 + 202),
       Variant::string("<"),
       {"String:<f type='unknown'>", "String:&lt;", "String:</f>"}},
      {"unlisted number goes unchanged",
       FakeColumn("f", 5),
       Variant::dbl(2.5),
       {"String:<f type='float'>", "Double:2.5", "String:</f>"}},
      {"unlisted date goes unchanged",
       FakeColumn("f", 135),
       Variant::date(36526.5),
       {"String:<f type='dateTime'>", "Date:2000-01-01 12:00:00", "String:</f>"}},
      {"unlisted Null goes unchanged",
       FakeColumn("f", 3),
       Variant::null(),
       {"String:<f type='int'>", "Null:", "String:</f>"}},
      {"unlisted plain text goes unchanged",
       FakeColumn("f", 72),
       Variant::string("{A-B}"),
       {"String:<f type='uniqueidentifier'>", "String:{A-B}", "String:</f>"}},
      {"unlisted text is escaped",
       FakeColumn("f", 3),
       Variant::string("a<b&c>d]]>"),
       {"String:<f type='int'>", "String:a&lt;b&amp;c&gt;d]]&gt;", "String:</f>"}},
      {"unknown code is not listed",
       FakeColumn("f", 999),
       Variant::string("<"),
       {"String:<f type='unknown'>", "String:&lt;", "String:</f>"}},
      {"name with a blank unchanged",
       FakeColumn("my field", 3),
       Variant::longInt(1),
       {"String:<my field type='int'>", "Long:1", "String:</my field>"}},
      {"name case kept",
       FakeColumn("CamelCase", 3),
       Variant::longInt(1),
       {"String:<CamelCase type='int'>", "Long:1", "String:</CamelCase>"}},
  };
  // One thread writes every case, so a code met before is answered from what the writer kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // One column and one row, so the case's field is the whole record.
    RecordsetVariant records = makeRecordset({c.column}, {{c.value}});
    ServicePage fresh;
    Variant out;
    ASSERT_EQ(fresh.service->result(&records.value, &out), kOk);
    const std::vector<std::string> all = fresh.writes();
    // One record of one field gives 2 + (3 + 2) = 7 writes. Checking this first also keeps the
    // range taken below inside the vector.
    ASSERT_EQ(all.size(), 7u);
    // Writes 0 and 1 are the document's and the item's start tags, 5 and 6 the matching end tags;
    // 2 to 4 belong to the field.
    EXPECT_EQ(std::vector<std::string>(all.begin() + 2, all.begin() + 5), c.fieldWrites);
  }
}

// Fails one recordset call at a time inside the first record. What was written before it stays on
// the page, nothing is added to close the open tags, and the error reaches the caller with its
// number and description.
TEST_F(RecordWriterTest, FailureInsideARecordLeavesWhatWasWrittenAndTheRecordsetUnmoved) {
  const std::string start = "String:<dataXML version='2004' type='Recordset' functionName='list'>";
  struct Case {
    const char* label;
    RecordsetMember member;  // switched to fail at call `nth`, unless `type` says otherwise
    // Counted from 1 over the calls of that member alone. The second Type is the first field's
    // test for CDATA, the second Value belongs to the second field, and the sixth FieldsItem is
    // the second field's first fetch, since the first field takes five.
    int nth;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"first Type", RecordsetMember::Type, 1, {start, "String:<item>"}},
      {"first Name", RecordsetMember::Name, 1, {start, "String:<item>"}},
      {"Type for the list test",
       RecordsetMember::Type,
       2,
       {start, "String:<item>", "String:<id type='int'>"}},
      {"Value", RecordsetMember::Value, 1, {start, "String:<item>", "String:<id type='int'>"}},
      {"Name for the end tag",
       RecordsetMember::Name,
       2,
       {start, "String:<item>", "String:<id type='int'>", "Long:7"}},
      {"fetch of the second field",
       RecordsetMember::FieldsItem,
       6,
       {start, "String:<item>", "String:<id type='int'>", "Long:7", "String:</id>"}},
      {"Value of the second field",
       RecordsetMember::Value,
       2,
       {start, "String:<item>", "String:<id type='int'>", "Long:7", "String:</id>",
        "String:<title type='nvarchar'>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServicePage fresh;
    RecordsetVariant records = fishAndChips();
    records.fake->failCall(c.member, c.nth, 3021, "no current record");
    Variant out;
    const HResult status = fresh.service->result(&records.value, &out);
    ASSERT_TRUE(failed(status));
    const PageError error = pageErrorOf(status);
    EXPECT_EQ(error.number, 3021);
    EXPECT_EQ(error.description, "no current record");
    std::vector<std::string> written;
    for (const Variant& v : fresh.page.response().writes()) written.push_back(describeWrite(v));
    EXPECT_EQ(written, c.written);
    // The response is not ended either, so the caller can still write to the page after the error.
    EXPECT_FALSE(fresh.page.response().ended());
    EXPECT_EQ(records.fake->calls(RecordsetMember::MoveNext), 0);
    // The recordset still stands on the record that failed, whichever of its fields the failure
    // was in.
    EXPECT_EQ(records.fake->position(), 0);
  }
}

// A Null type passes the first read, which gives the name `unknown` in the start tag, and fails at
// the second, where it is tested against the CDATA codes. The Value is therefore never asked for.
TEST_F(RecordWriterTest, TypeThatHasNoTextStopsAfterTheStartTagOfTheField) {
  RecordsetVariant records =
      makeRecordset({FakeColumn(Variant::string("f"), Variant::null())}, {{Variant::longInt(1)}});
  const HResult status = result(records.value);
  ASSERT_TRUE(failed(status));
  EXPECT_EQ(pageErrorOf(status).number, errors::kInvalidUseOfNull);
  EXPECT_EQ(writes().back(), "String:<f type='unknown'>");
  EXPECT_EQ(records.fake->calls(RecordsetMember::Value), 0);
  EXPECT_EQ(records.fake->position(), 0);
}

// A type of "abc" fails already while the type name is looked up for the start tag. That comes
// before the read of the field's name, so the item's start tag is the last write. Compare "202"
// given as text, which is accepted as a number.
TEST_F(RecordWriterTest, TypeThatIsNoNumberFailsBeforeTheField) {
  RecordsetVariant records =
      makeRecordset({FakeColumn(Variant::string("f"), Variant::string("abc"))}, {{Variant()}});
  const HResult status = result(records.value);
  ASSERT_TRUE(failed(status));
  EXPECT_EQ(pageErrorOf(status).number, errors::kTypeMismatch);
  EXPECT_EQ(writes().back(), "String:<item>");
  EXPECT_EQ(records.fake->calls(RecordsetMember::Name), 0);
}

// Here the page fails and not the recordset. The cases go through the document from the first
// request read to the final End.
TEST_F(RecordWriterTest, HostFailuresStopTheDocumentWhereTheyHappen) {
  struct Case {
    const char* label;
    const char* call;
    // How many calls of that name succeed before the failing one. With two records of two fields
    // the document's tag and one item's tags and fields up to its end tag are 1 + 1 + 2 * 3 = 8
    // writes, and both whole items with the document's start tag are 1 + 2 * 8 = 17.
    int skip;
    int writesKept;
    // True when the failure comes after both records, with the recordset at 2. A failure at the
    // first item's end tag still leaves it at 0, because MoveNext follows that write.
    bool moved;
  };
  static const Case cases[] = {
      {"getVar", "Request.Item", 0, 0, false},
      {"start tag", "Response.Write", 0, 0, false},
      {"a field's content", "Response.Write", 3, 3, false},
      {"the item's end tag", "Response.Write", 8, 8, false},
      {"the end tag", "Response.Write", 17, 17, true},
      {"End", "Response.End", 0, 18, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServicePage fresh;
    fresh.page.host().failCall(c.call, 70, "the client has gone", c.skip);
    RecordsetVariant records = fishAndChips();
    Variant out;
    const HResult status = fresh.service->result(&records.value, &out);
    ASSERT_TRUE(failed(status));
    EXPECT_EQ(pageErrorOf(status).number, 70);
    EXPECT_EQ(static_cast<int>(fresh.page.response().writes().size()), c.writesKept);
    EXPECT_EQ(records.fake->position(), c.moved ? 2 : 0);
    // When End is itself the failing call it may stand in the log, so the check that End was not
    // reached is left to the other cases.
    if (std::string(c.call) != "Response.End") {
      EXPECT_TRUE(fresh.page.host().callsStartingWith("Response.End").empty());
    }
  }
}

// The move is the last step of a record, so its failure leaves a complete item on the page, but
// neither the document's end tag nor the end of the response follows.
TEST_F(RecordWriterTest, MoveNextFailureComesAfterTheWholeItem) {
  RecordsetVariant records = fishAndChips();
  records.fake->failCall(RecordsetMember::MoveNext, 1, 3021);
  const HResult status = result(records.value);
  ASSERT_TRUE(failed(status));
  EXPECT_EQ(writes().back(), "String:</item>");
  EXPECT_EQ(records.fake->position(), 0);
  EXPECT_FALSE(response().ended());
}

// ---- the document read back by an XML parser ----

struct ParsedField {
  std::string name;
  std::string type;
  std::string text;
  // Lets EXPECT_EQ compare whole vectors of fields at once.
  friend bool operator==(const ParsedField&, const ParsedField&) = default;
};

// The records of a dataXML document; fails the test when the parser rejects it.
std::vector<std::vector<ParsedField>> parseRecords(const std::string& document) {
  std::vector<std::vector<ParsedField>> records;
  // NONET keeps the parser off the network, and the other two options silence its own messages;
  // the document is printed by the check below instead.
  xmlDoc* doc = xmlReadMemory(document.data(), static_cast<int>(document.size()), "dataxml.xml",
                              "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
  // that returns one. The early return below then keeps the null document from being used.
  EXPECT_NE(doc, nullptr) << document;
  if (!doc) return records;
  xmlNode* root = xmlDocGetRootElement(doc);
  EXPECT_STREQ(reinterpret_cast<const char*>(root->name), "dataXML");
  for (xmlNode* item = root->children; item; item = item->next) {
    // Children that are not elements, such as text between tags, are passed over.
    if (item->type != XML_ELEMENT_NODE) continue;
    // The reference stays good for the inner loop because nothing is added to `records` until the
    // next item.
    std::vector<ParsedField>& fields = records.emplace_back();
    for (xmlNode* field = item->children; field; field = field->next) {
      if (field->type != XML_ELEMENT_NODE) continue;
      fields.push_back({reinterpret_cast<const char*>(field->name), attributeOf(field, "type"),
                        contentOf(field)});
    }
  }
  // The tree belongs to this function, and the names were copied into strings above, so the result
  // does not point into it.
  xmlFreeDoc(doc);
  return records;
}

// Puts the same text into two CDATA fields of different types and one escaped field, so the parser
// must get the original back from both forms. The texts include section ends alone, doubled and
// inside others, an entity, and a whole CDATA section as data.
TEST_F(RecordWriterTest, DocumentWithMarkupInTextsParsesToTheOriginalValues) {
  const std::vector<std::string> texts = {"]]>",    "a]]>b",           "]]]]>",
                                          "x<y&z>", "&amp;",           "]]",
                                          ">",      "caf\xc3\xa9 <b>", "<![CDATA[inner]]>"};
  std::vector<std::vector<Variant>> rows;
  for (const std::string& t : texts) {
    rows.push_back({Variant::string(t), Variant::string(t), Variant::string(t)});
  }
  RecordsetVariant records = makeRecordset(
      {FakeColumn("listed", 202), FakeColumn("alsoListed", 129), FakeColumn("unlisted", 3)}, rows);

  ASSERT_EQ(result(records.value), kOk);

  const auto parsed = parseRecords(body());
  // An ASSERT, because the loop below indexes `parsed` by the position in `texts`.
  ASSERT_EQ(parsed.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(parsed[i], (std::vector<ParsedField>{{"listed", "nvarchar", texts[i]},
                                                   {"alsoListed", "char", texts[i]},
                                                   {"unlisted", "int", texts[i]}}));
  }
}

// Single values follow the same splitting of section ends as fields do. The last two cases have
// the same empty Variant as content; the pending error is what makes the second give an error
// record.
TEST_F(RecordWriterTest, SingleValuesWithSectionEndsParseToTheOriginalText) {
  struct Case {
    const char* label;
    Variant value;
    std::string text;
    bool pendingError;
  };
  const Case cases[] = {
      {"text", Variant::string("p]]>q<r&"), "p]]>q<r&", false},
      {"wrapped value", Variant(), "", false},
      {"error record", Variant(), "errNumber:5||errDescription:bad ]]> input", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServicePage fresh;
    if (c.pendingError) {
      errorState().number = 5;
      errorState().description = Text("bad ]]> input");
    }
    Variant content = c.value;
    Variant out;
    ASSERT_EQ(fresh.service->result(&content, &out), kOk);
    // Cleared after the call so that the next case starts with no error pending.
    errorState().clear();
    xmlDoc* doc = xmlReadMemory(fresh.page.response().body().data(),
                                static_cast<int>(fresh.page.response().body().size()), "value.xml",
                                "UTF-8", XML_PARSE_NONET | XML_PARSE_NOERROR);
    ASSERT_NE(doc, nullptr) << fresh.page.response().body();
    EXPECT_EQ(contentOf(xmlDocGetRootElement(doc)), c.text);
    xmlFreeDoc(doc);
  }
}

// ---- characters XML 1.0 cannot carry ----

const std::string kReplacement = "\xEF\xBF\xBD";

// Pairs a source text with the form the document must hold. Control characters and the two
// noncharacters U+FFFE and U+FFFF turn into U+FFFD one for one, so "\x0B\x0C" gives two
// replacements.
struct UnsafeCase {
  const char* label;
  std::string text;     // as the request or the database holds it
  std::string written;  // as the document carries it
};

// The NUL case passes its length of 3, since a plain literal would end at the NUL. One case has
// its control at offset 20, behind ordinary letters. The last two must come through unchanged: tab
// and LF are allowed in XML, and so are DEL and U+FFFC, whose bytes EF BF BC differ from those of
// U+FFFE in the last one alone.
const std::vector<UnsafeCase>& unsafeCases() {
  static const std::vector<UnsafeCase> cases = {
      {"SOH", "a\x01-", "a" + kReplacement + "-"},
      {"NUL", std::string("a\0b", 3), "a" + kReplacement + "b"},
      {"unit separator alone", "\x1F", kReplacement},
      {"ESC and BEL", "\x1B[2J\x07", kReplacement + "[2J" + kReplacement},
      {"vertical tab and form feed", "\x0B\x0C", kReplacement + kReplacement},
      {"U+FFFE", "x\xEF\xBF\xBE", "x" + kReplacement},
      {"U+FFFF after non-ASCII", "\xC3\xA9\xEF\xBF\xBF", "\xC3\xA9" + kReplacement},
      {"past the first words", std::string(20, 'a') + "\x02", std::string(20, 'a') + kReplacement},
      {"tab and LF kept", "a\tb\nc", "a\tb\nc"},
      {"DEL, U+FFFD and U+FFFD's neighbours kept", "\x7F\xEF\xBF\xBD\xEF\xBF\xBC\xEF\xBE\xBF",
       "\x7F\xEF\xBF\xBD\xEF\xBF\xBC\xEF\xBE\xBF"},
  };
  return cases;
}

// A request variable and database texts holding such characters give a document a parser reads,
// with each of them as U+FFFD in the attribute, the CDATA section and the escaped text alike.
TEST_F(RecordWriterTest, CharactersXmlCannotCarryParseAsReplacementCharacters) {
  for (const UnsafeCase& c : unsafeCases()) {
    SCOPED_TRACE(c.label);
    ServicePage fresh;
    fresh.page.host().request().setVariable("amp;subName", Variant::string(c.text));
    // The `<` added to the unlisted field makes sure it needs escaping, even for texts that
    // contain nothing else to escape.
    RecordsetVariant records =
        makeRecordset({FakeColumn("listed", 202), FakeColumn("unlisted", 3)},
                      {{Variant::string(c.text), Variant::string(c.text + "<")}});
    Variant out;
    ASSERT_EQ(fresh.service->result(&records.value, &out), kOk);
    const std::string& body = fresh.page.response().body();

    EXPECT_EQ(parseRecords(body),
              (std::vector<std::vector<ParsedField>>{
                  {{"listed", "nvarchar", c.written}, {"unlisted", "int", c.written + "<"}}}));
    // The function name is compared as written rather than parsed, because an XML parser turns a
    // tab or line feed in an attribute value into a blank.
    EXPECT_EQ(describeWrite(fresh.page.response().writes().front()),
              "String:<dataXML version='2004' type='Recordset' functionName='" + c.written + "'>");
    // The parsed values alone would not tell a CDATA section from escaped text, so these two
    // searches confirm that each field took its own form.
    EXPECT_NE(body.find("<![CDATA[" + c.written + "]]>"), std::string::npos) << body;
    EXPECT_NE(body.find(">" + c.written + "&lt;</unlisted>"), std::string::npos) << body;
  }
}

// Every other place a text reaches: a value written as it is, field names, the version, a single
// String, a section end beside a control, the error record.
TEST_F(RecordWriterTest, CharactersXmlCannotCarryAreReplacedWhereverTheTextGoes) {
  const std::string r = kReplacement;
  // Code 72 with "\x03" has nothing to escape and would go out as it is, yet the control must
  // still be replaced. The name "plain\x01" is changed in the start and the end tag alike, so the
  // two still match.
  RecordsetVariant records = makeRecordset({FakeColumn("plain\x01", 72), FakeColumn("t", 3)},
                                           {{Variant::string("\x03"), Variant::string("]]>\x04")}});
  ASSERT_EQ(service->put_dataxmlVar(Text("2004\x05")), kOk);

  ASSERT_EQ(result(records.value), kOk);

  EXPECT_EQ(body(), "<dataXML version='2004" + r + "' type='Recordset' functionName='list'><item>" +
                        "<plain" + r + " type='uniqueidentifier'>" + r + "</plain" + r + ">" +
                        "<t type='int'>]]&gt;" + r + "</t></item></dataXML>");

  struct Single {
    const char* label;
    Variant value;
    // Null when no error is pending; the case then writes its value instead of an error record.
    const char* errorDescription;
    std::string written;
  };
  const Single singles[] = {
      {"String", Variant::string("a]]>\x06"), nullptr, "<![CDATA[a]]]]><![CDATA[>" + r + "]]>"},
      {"error record", Variant(), "near \"\x07\": syntax error",
       "<![CDATA[errNumber:5||errDescription:near \"" + r + "\": syntax error]]>"},
  };
  for (const Single& c : singles) {
    SCOPED_TRACE(c.label);
    ServicePage fresh;
    if (c.errorDescription) {
      errorState().number = 5;
      errorState().description = Text(c.errorDescription);
    }
    Variant content = c.value;
    Variant out;
    ASSERT_EQ(fresh.service->result(&content, &out), kOk);
    errorState().clear();
    const std::vector<std::string> all = fresh.writes();
    // A single value takes three writes: start tag, content and end tag; the middle one is
    // compared.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1], "String:" + c.written);
  }
}

}  // namespace
}  // namespace asp::test
