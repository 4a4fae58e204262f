// The converter of `aspservice fetch` over documents held in strings: DataXmlReader fed in pieces
// of several sizes (one byte, a few, all at once), each writer's output compared with a literal.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/convert/dataxml_reader.h"
#include "platform/convert/document_writers.h"
#include "platform/convert/output_buffer.h"

namespace asp::convert {
namespace {

using namespace std::string_literals;

// What a conversion gave: the output, and "" or the failure ("cut: ...", "malformed: ...",
// "error N: TEXT").
struct Converted {
  // The buffer writes into this string, so it also holds whatever came out before a failure.
  std::string output;
  std::string failure;
};

// Chains buffer, writer and reader, then feeds the document in slices of `piece` bytes, which must
// not be zero or the loop would not advance. After a cut or malformed document the writer is
// abandoned instead of ended, so the output stays visibly incomplete. An error record is only
// reported here, not written, which is why its cases expect no output.
Converted convert(std::string_view document, OutputFormat format, std::size_t piece) {
  Converted result;
  OutputBuffer out(result.output);
  const auto writer = makeDocumentWriter(format, out);
  DataXmlReader reader(*writer);
  try {
    // The last slice is simply shorter: 8 bytes in pieces of 7 are fed as 7 and 1. An empty
    // document is not fed at all.
    for (std::size_t i = 0; i < document.size(); i += piece) {
      reader.feed(document.substr(i, piece));
    }
    // Only the end of the input can show that a document was cut, so finish() is what reports it;
    // for an empty input it is the one call made.
    reader.finish();
  } catch (const CutDocument& e) {
    writer->abandon();
    result.failure = "cut: "s + e.what();
  } catch (const MalformedDocument& e) {
    writer->abandon();
    result.failure = "malformed: "s + e.what();
  } catch (const ErrorRecord& e) {
    result.failure = "error " + e.number() + ": " + e.description();
  }
  // Flushed after a failure too, since the tests compare what a broken document had already
  // produced.
  out.flush();
  return result;
}

// Pieces of one byte split tags, entities and multi-byte characters at each possible place, 7
// splits them unevenly, and 1 << 20 exceeds the documents looped over here, so they arrive in one
// call.
constexpr std::size_t kPieces[] = {1, 7, 1 << 20};

// Type, name and body go in as they are, without escaping. A caller who wants a quote or an
// ampersand in the function name passes it as an entity.
std::string document(std::string_view type, std::string_view body,
                     std::string_view functionName = "f") {
  return "<dataXML version='2004' type='"s.append(type) + "' functionName='" +
         std::string(functionName) + "'>" + std::string(body) + "</dataXML>";
}

// The content is raw markup: texts come wrapped by cdata(), while numbers, dates, entities and
// deliberately broken content are given directly.
std::string field(std::string_view name, std::string_view type, std::string_view content) {
  return "<"s.append(name) + " type='" + std::string(type) + "'>" + std::string(content) + "</" +
         std::string(name) + ">";
}

// A section ends at the first "]]>", so a text containing it has to be split over two sections:
// cdata("a ]]") + cdata("> b") reads back as "a ]]> b". Several cases do this to check that
// neighbouring sections are joined into one value.
std::string cdata(std::string_view text) { return "<![CDATA["s.append(text) + "]]>"; }

// With no fields it gives an empty record, <item></item>.
std::string item(std::initializer_list<std::string> fields) {
  std::string out = "<item>";
  for (const std::string& f : fields) out += f;
  return out + "</item>";
}

// A record with a field of every type the server writes, and one of the same columns all null.
const std::string kEveryType =
    document("Recordset",
             item({field("id", "int", "1"),
                   field("qty", "smallint", "-2"),
                   field("rank", "tinyint", "3"),
                   field("views", "bigint", "9223372036854775807"),
                   field("weight", "real", "0.25"),
                   field("score", "float", "1E+21"),
                   field("price", "money", "922337203685477.5807"),
                   field("amount", "numeric", "12345678901234567890.123456789"),
                   field("active", "unknown", "True"),
                   field("born", "date", "1991-02-02"),
                   field("opens", "time", "01:01:00"),
                   field("updated", "dateTime", "2001-02-02 01:01:01"),
                   field("code", "char", cdata("C1")),
                   field("ncode", "nchar", cdata("N1")),
                   field("title", "nvarchar", cdata("東京 ends ]]") + cdata("> early")),
                   field("label", "varchar", cdata("a,b")),
                   field("note", "text", cdata("say \"hi\"")),
                   field("memo", "ntext", cdata("Crème\nbrûlée")),
                   field("guid", "uniqueidentifier", "{00000001-0000-4000-8000-000000000007}"),
                   field("bin", "binary", "AAEC"),
                   field("thumb", "image", "aW1n")}) +
                 item({field("id", "int", ""),
                       field("qty", "smallint", ""),
                       field("rank", "tinyint", ""),
                       field("views", "bigint", ""),
                       field("weight", "real", ""),
                       field("score", "float", ""),
                       field("price", "money", ""),
                       field("amount", "numeric", ""),
                       field("active", "unknown", ""),
                       field("born", "date", ""),
                       field("opens", "time", ""),
                       field("updated", "dateTime", ""),
                       field("code", "char", cdata("")),
                       field("ncode", "nchar", cdata("")),
                       field("title", "nvarchar", cdata("")),
                       field("label", "varchar", cdata("")),
                       field("note", "text", cdata("")),
                       field("memo", "ntext", cdata("")),
                       field("guid", "uniqueidentifier", ""),
                       field("bin", "binary", ""),
                       field("thumb", "image", "")}),
             "all");

// The first item is the paging summary, recognised by its four field names together with their
// numeric type. The numbers agree with each other: 26 records at 2 a page are 13 pages, and page 3
// begins with record (3 - 1) * 2 + 1 = 5.
const std::string kPaged = document(
    "Recordset",
    "<item><pagesizes type='numeric'>2</pagesizes><pages type='numeric'>3</pages>"
    "<pagecount type='numeric'>13</pagecount><recordcount type='numeric'>26</recordcount></item>" +
        item({field("id", "int", "5"), field("title", "nvarchar", cdata("t5"))}) +
        item({field("id", "int", "6"), field("title", "nvarchar", cdata("t6"))}),
    "paged");

// `output` is the complete expected text, not a part of it, so a missing or extra line end fails
// the case.
struct Case {
  const char* name;
  std::string document;
  OutputFormat format;
  std::string output;
};

TEST(FetchConvertTest, EachDocumentInEachFormat) {
  // The column list comes before the rows in the JSON output and keeps the server's type names as
  // they were written. It is taken from the first record, so a Recordset without records has an
  // empty list.
  const std::string everyTypeColumns =
      R"("columns":[{"name":"id","type":"int"},{"name":"qty","type":"smallint"},)"
      R"({"name":"rank","type":"tinyint"},{"name":"views","type":"bigint"},)"
      R"({"name":"weight","type":"real"},{"name":"score","type":"float"},)"
      R"({"name":"price","type":"money"},{"name":"amount","type":"numeric"},)"
      R"({"name":"active","type":"unknown"},{"name":"born","type":"date"},)"
      R"({"name":"opens","type":"time"},{"name":"updated","type":"dateTime"},)"
      R"({"name":"code","type":"char"},{"name":"ncode","type":"nchar"},)"
      R"({"name":"title","type":"nvarchar"},{"name":"label","type":"varchar"},)"
      R"({"name":"note","type":"text"},{"name":"memo","type":"ntext"},)"
      R"({"name":"guid","type":"uniqueidentifier"},{"name":"bin","type":"binary"},)"
      R"({"name":"thumb","type":"image"}])";
  // bigint, money and numeric values that a double could not hold exactly are written as strings,
  // so a JSON reader keeps their digits. Plain numbers are copied as spelled, 1E+21 included, and
  // the True of an "unknown" column becomes a JSON true.
  const std::string everyTypeRow =
      R"({"id":1,"qty":-2,"rank":3,"views":"9223372036854775807","weight":0.25,"score":1E+21,)"
      R"("price":"922337203685477.5807","amount":"12345678901234567890.123456789","active":true,)"
      R"("born":"1991-02-02","opens":"01:01:00","updated":"2001-02-02 01:01:01","code":"C1",)"
      R"("ncode":"N1","title":"東京 ends ]]> early","label":"a,b","note":"say \"hi\"",)"
      R"("memo":"Crème\nbrûlée","guid":"{00000001-0000-4000-8000-000000000007}","bin":"AAEC",)"
      R"("thumb":"aW1n"})";
  // An empty element is null for numbers, dates, booleans, identifiers and binary data. For the
  // six text types it is an empty string, because the document has no way to tell the two apart
  // there.
  const std::string nullRow =
      R"({"id":null,"qty":null,"rank":null,"views":null,"weight":null,"score":null,)"
      R"("price":null,"amount":null,"active":null,"born":null,"opens":null,"updated":null,)"
      R"("code":"","ncode":"","title":"","label":"","note":"","memo":"","guid":null,)"
      R"("bin":null,"thumb":null})";
  // CSV has no null: the all-null record of 21 columns is just 20 commas. A document holding a
  // single value is treated as one record with one column named "value", in each format. An error
  // record is looked for by the document's type too: the same text in a String document stays a
  // string. Names and types both decide whether a first record is the paging summary, so four int
  // fields with those names are ordinary data.
  const Case cases[] = {
      {"every type, csv", kEveryType, OutputFormat::Csv,
       "id,qty,rank,views,weight,score,price,amount,active,born,opens,updated,code,ncode,title,"
       "label,note,memo,guid,bin,thumb\r\n"
       "1,-2,3,9223372036854775807,0.25,1E+21,922337203685477.5807,"
       "12345678901234567890.123456789,True,1991-02-02,01:01:00,2001-02-02 01:01:01,C1,N1,"
       "東京 ends ]]> early,\"a,b\",\"say \"\"hi\"\"\",\"Crème\nbrûlée\","
       "{00000001-0000-4000-8000-000000000007},AAEC,aW1n\r\n" +
           std::string(20, ',') + "\r\n"},
      {"every type, json", kEveryType, OutputFormat::Json,
       R"({"version":"2004","type":"Recordset","functionName":"all","paging":null,)" +
           everyTypeColumns + ",\"rows\":[\n" + everyTypeRow + ",\n" + nullRow + "\n]}\n"},
      {"every type, ndjson", kEveryType, OutputFormat::Ndjson,
       everyTypeRow + "\n" + nullRow + "\n"},
      {"paged, json", kPaged, OutputFormat::Json,
       R"({"version":"2004","type":"Recordset","functionName":"paged",)"
       R"("paging":{"size":2,"page":3,"pages":13,"recordCount":26},)"
       R"("columns":[{"name":"id","type":"int"},{"name":"title","type":"nvarchar"}],"rows":[)"
       "\n{\"id\":5,\"title\":\"t5\"},\n{\"id\":6,\"title\":\"t6\"}\n]}\n"},
      {"paged, csv: the summary is no record", kPaged, OutputFormat::Csv,
       "id,title\r\n5,t5\r\n6,t6\r\n"},
      {"paged, table", kPaged, OutputFormat::Table,
       " id | title\n"
       "----+-------\n"
       "  5 | t5\n"
       "  6 | t6\n"
       "(2 rows; page 3 of 13, 26 records, 2 a page)\n"},
      {"a summary of empty elements (pagesizes Empty), json",
       document(
           "Recordset",
           "<item><pagesizes type='numeric'></pagesizes><pages type='numeric'>1</pages>"
           "<pagecount type='numeric'>1</pagecount><recordcount type='numeric'>-1</recordcount>"
           "</item>"),
       OutputFormat::Json,
       R"({"version":"2004","type":"Recordset","functionName":"f",)"
       R"("paging":{"size":null,"page":1,"pages":1,"recordCount":-1},)"
       R"("columns":[],"rows":[]})"
       "\n"},
      {"no records, csv", document("Recordset", ""), OutputFormat::Csv, ""},
      {"no records, json", document("Recordset", ""), OutputFormat::Json,
       R"({"version":"2004","type":"Recordset","functionName":"f","paging":null,"columns":[],"rows":[]})"
       "\n"},
      {"no records, table", document("Recordset", ""), OutputFormat::Table, "(0 rows)\n"},
      {"records without fields, ndjson", document("Recordset", "<item></item><item></item>"),
       OutputFormat::Ndjson, "{}\n{}\n"},
      {"a string, json", document("String", cdata("hello ]]") + cdata("> there"), "value"),
       OutputFormat::Json,
       R"({"version":"2004","type":"String","functionName":"value","paging":null,)"
       R"("columns":[{"name":"value","type":"String"}],"rows":[)"
       "\n{\"value\":\"hello ]]> there\"}\n]}\n"},
      {"a string, csv", document("String", cdata("a \"b\", c")), OutputFormat::Csv,
       "value\r\n\"a \"\"b\"\", c\"\r\n"},
      {"an empty string is a text", document("String", cdata("")), OutputFormat::Ndjson,
       "{\"value\":\"\"}\n"},
      {"an integer", document("Integer", cdata("42")), OutputFormat::Ndjson, "{\"value\":42}\n"},
      {"a decimal keeps its digits", document("Decimal", cdata("79228162514264337593543950335")),
       OutputFormat::Ndjson, "{\"value\":\"79228162514264337593543950335\"}\n"},
      {"a boolean", document("Boolean", cdata("False")), OutputFormat::Ndjson,
       "{\"value\":false}\n"},
      {"a date", document("Date", "2004-05-06 07:08:09"), OutputFormat::Ndjson,
       "{\"value\":\"2004-05-06 07:08:09\"}\n"},
      {"Null", document("Null", "Null"), OutputFormat::Ndjson, "{\"value\":null}\n"},
      {"Null, csv", document("Null", "Null"), OutputFormat::Csv, "value\r\n\r\n"},
      {"Empty with no error pending", document("Empty", cdata("")), OutputFormat::Ndjson,
       "{\"value\":null}\n"},
      {"a String that reads like the error record is a String",
       document("String", cdata("errNumber:1||errDescription:x")), OutputFormat::Ndjson,
       "{\"value\":\"errNumber:1||errDescription:x\"}\n"},
      {"numbers JSON cannot hold as numbers are strings",
       document("Recordset", item({field("a", "float", "NaN"), field("b", "float", "-Infinity"),
                                   field("c", "int", "007"), field("d", "real", "-0.5E-3")})),
       OutputFormat::Ndjson,
       R"({"a":"NaN","b":"-Infinity","c":"007","d":-0.5E-3})"
       "\n"},
      {"a boolean column with a text that is no boolean",
       document("Recordset", item({field("a", "unknown", "maybe")})), OutputFormat::Ndjson,
       "{\"a\":\"maybe\"}\n"},
      {"json escapes quotes, backslashes and line ends; non-ASCII stays UTF-8",
       document("Recordset",
                item({field("t", "text", cdata("q\" b\\ t\t n\n r\r é 東 \xF0\x9F\x99\x82")),
                      field("k\xC3\xA9y", "int", "1")})),
       OutputFormat::Ndjson,
       "{\"t\":\"q\\\" b\\\\ t\\t n\\n r\\r é 東 \xF0\x9F\x99\x82\",\"k\xC3\xA9y\":1}\n"},
      {"csv quotes a comma, a quote, CR and LF, in names too",
       document("Recordset",
                item({field("a", "text", cdata("x\ry")), field("b", "text", cdata("x\ny")),
                      field("c", "text", cdata("x,y")), field("d", "text", cdata("\"")),
                      field("e", "text", cdata(" plain ")), field("f_g", "int", "1")})),
       OutputFormat::Csv, "a,b,c,d,e,f_g\r\n\"x\ry\",\"x\ny\",\"x,y\",\"\"\"\", plain ,1\r\n"},
      {"entities in texts and attributes are read",
       document("Recordset", item({field("t", "int", "a&lt;b&amp;c")}), "a&apos;b&lt;c&amp;amp;"),
       OutputFormat::Json,
       R"({"version":"2004","type":"Recordset","functionName":"a'b<c&amp;","paging":null,)"
       R"("columns":[{"name":"t","type":"int"}],"rows":[)"
       "\n{\"t\":\"a<b&c\"}\n]}\n"},
      {"a field name with a colon keeps it",
       document("Recordset", item({field("a:b", "int", "1")})), OutputFormat::Csv, "a:b\r\n1\r\n"},
      {"blanks between records and fields are layout",
       "<dataXML version='2004' type='Recordset' functionName=''>\n  <item>\n    " +
           field("id", "int", "1") + "\n  </item>\n</dataXML>\n",
       OutputFormat::Csv, "id\r\n1\r\n"},
      {"a first record shaped like the summary but typed otherwise is a record",
       document("Recordset",
                item({field("pagesizes", "int", "1"), field("pages", "int", "2"),
                      field("pagecount", "int", "3"), field("recordcount", "int", "4")})),
       OutputFormat::Csv, "pagesizes,pages,pagecount,recordcount\r\n1,2,3,4\r\n"},
  };
  // The expected output is the same for the three piece sizes, so how the input happens to arrive
  // must not show in the result.
  for (const Case& c : cases) {
    for (const std::size_t piece : kPieces) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Converted converted = convert(c.document, c.format, piece);
      // Checked before the output, so that a conversion that stopped early names its reason first.
      EXPECT_EQ(converted.failure, "");
      EXPECT_EQ(converted.output, c.output);
    }
  }
}

struct FailureCase {
  const char* name;
  std::string document;
  std::string failure;  // what the failure starts with
  std::string within;   // a part of its message
  std::string csv;      // what the CSV writer wrote before it
};

TEST(FetchConvertTest, BrokenDocumentsFailWithWhatTheyLeft) {
  // Two whole records that come before the fault in many cases. They show that what was complete
  // before the failure is written and that the broken part is not.
  const std::string two = item({field("id", "int", "1")}) + item({field("id", "int", "2")});
  // Has no end tag on purpose: a case adds one only when the document should be complete apart
  // from its other fault.
  const std::string start = "<dataXML version='2004' type='Recordset' functionName=''>";
  // A row's line end is written with what follows it, so a failure after records 1 and 2 leaves
  // "id\r\n1\r\n2" with no final line end. A record still being read is dropped whole. The
  // description of an error record runs to the end of the text, later "||" included. The trailing
  // blank in "after 1 record " rules out the plural. The last document needs the s suffix, since
  // an ordinary literal would be cut at its first zero byte.
  const FailureCase cases[] = {
      {"the error record",
       document("Empty", cdata("errNumber:-2147467259||errDescription:no such "
                               "table: nosuch || really")),
       "error -2147467259: no such table: nosuch || really", "", ""},
      {"the error record in a number's document",
       document("Integer", cdata("errNumber:5||errDescription:")), "error 5: ", "", ""},
      {"cut after two records", start + two, "cut: ", "after 2 records (no </dataXML>)",
       "id\r\n1\r\n2"},
      {"cut inside a field", start + two + "<item><id type='int'>3", "cut: ", "after 2 records",
       "id\r\n1\r\n2"},
      {"cut inside a CDATA section",
       start + item({field("t", "text", cdata("a"))}) + "<item><t type='text'><![CDATA[abc",
       "cut: ", "after 1 record ", "t\r\na"},
      {"cut inside the end tag", start + two + "</dataX", "cut: ", "after 2 records",
       "id\r\n1\r\n2"},
      {"cut inside the start tag", "<dataXML version='2004' ty", "cut: ", "start tag", ""},
      // libxml2 hands the start tag on with the attributes it has, no type among them.
      {"cut inside the start tag, after an attribute", "<dataXML version='2004' ",
       "cut: ", "start tag", ""},
      {"an empty input", "", "cut: ", "the input is empty", ""},
      {"a column name XML does not allow",
       start + "<item><count(*) type='int'>3</count(*)></item></dataXML>", "malformed: line 1",
       "give an expression a plain one with AS", ""},
      {"a later record with other fields", start + two + item({field("no", "int", "3")}),
       "malformed: ", "record 3 has the field <no> where the first record has <id>",
       "id\r\n1\r\n2"},
      {"a later record with fewer fields",
       start + item({field("a", "int", "1"), field("b", "int", "2")}) +
           item({field("a", "int", "1")}) + "</dataXML>",
       "malformed: ", "record 2 has 1 field where the first record has 2", "a,b\r\n1,2"},
      {"a later record with more fields",
       start + item({field("a", "int", "1")}) +
           item({field("a", "int", "1"), field("b", "int", "2")}) + "</dataXML>",
       "malformed: ", "record 2 has more fields than the first record's 1", "a\r\n1"},
      {"a field holding an element", start + "<item><a type='int'><b/></a></item></dataXML>",
       "malformed: ", "the field <a> holds an element <b>", ""},
      {"text inside a record", start + "<item>x<a type='int'>1</a></item></dataXML>",
       "malformed: ", "text inside a record", ""},
      {"another root", "<html><body>Not Found</body></html>", "malformed: line 1",
       "its root element is <html>", ""},
      {"not XML at all", "Internal Server Error", "malformed: ", "", ""},
      {"a DOCTYPE", "<!DOCTYPE dataXML [<!ENTITY e 'x'>]>" + document("String", "&e;"),
       "malformed: ", "a dataXML document has no DOCTYPE", ""},
      {"an undeclared entity", document("String", "&e;"), "malformed: ", "Entity 'e' not defined",
       ""},
      {"no type attribute", "<dataXML version='2004'></dataXML>",
       "malformed: ", "no type attribute", ""},
      {"something after the document", document("Recordset", two) + "<dataXML/>", "malformed: ", "",
       "id\r\n1\r\n2"},
      {"bytes that are not UTF-8", document("String", cdata("\xFF")), "malformed: ", "UTF-8", ""},
      {"an encoding libxml2 cannot convert", "\0\0\0<\0\0\0d\xFF\xFF\xFF\xFF"s, "", "", ""},
  };
  for (const FailureCase& c : cases) {
    for (const std::size_t piece : kPieces) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      // The reader tells every fault itself; libxml2 prints none of its own.
      testing::internal::CaptureStderr();
      // CSV is used throughout because it has no closing part of its own, so the expected text is
      // just the header and the rows that got out.
      const Converted converted = convert(c.document, OutputFormat::Csv, piece);
      // Reading the captured text also ends the capture, which has to happen before the next round
      // starts a new one.
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      EXPECT_FALSE(converted.failure.empty());
      // An empty expectation matches anything here and in the search below. The encoding case
      // leaves both empty: it asks only for some failure, nothing on stderr and no output.
      EXPECT_TRUE(converted.failure.starts_with(c.failure)) << converted.failure;
      EXPECT_NE(converted.failure.find(c.within), std::string::npos) << converted.failure;
      EXPECT_EQ(converted.output, c.csv);
    }
  }
}

TEST(FetchConvertTest, TextsAndRecordsBeyondTheBoundsAreRefused) {
  // libxml2 bounds a CDATA section (without XML_PARSE_HUGE); the reader bounds a whole record,
  // here one long base64 text, which libxml2 hands on in pieces.
  const std::string first = item({field("t", "image", "c2hvcnQ=")});
  struct BoundCase {
    const char* name;
    std::string document;
    std::string within;
  };
  // 11,000,000 bytes in one CDATA section pass libxml2's bound of 10,000,000. The second text is
  // plain and reaches the reader in pieces that libxml2 accepts, so there it is the reader's own
  // count over the record that stops it.
  const BoundCase cases[] = {
      {"a CDATA section",
       document("Recordset",
                first + item({field("t", "image", cdata(std::string(11'000'000, 'x')))})),
       "a text or name longer than libxml2's bound of 10000000 bytes"},
      {"a record",
       document(
           "Recordset",
           first + item({field("t", "image", std::string(DataXmlReader::kMaxRecordBytes, 'x'))})),
       "record 2 is longer than 64 MiB"},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces of 262,144 bytes: a 64 MiB text takes a few hundred calls, where single bytes would
    // take tens of millions.
    const Converted converted = convert(c.document, OutputFormat::Csv, 256 << 10);
    EXPECT_TRUE(converted.failure.starts_with("malformed: line 1, column ")) << converted.failure;
    EXPECT_NE(converted.failure.find(c.within), std::string::npos) << converted.failure;
    // Compared inside EXPECT_TRUE and reported by size, so that a failure does not print megabytes
    // of output.
    EXPECT_TRUE(converted.output == "t\r\nc2hvcnQ=") << converted.output.size() << " bytes";
  }
}

// What `format` writes for one text column `c` holding `text` in one row, handed straight to the
// writer.
std::string writeOneText(OutputFormat format, const std::string& text) {
  std::string output;
  OutputBuffer out(output);
  const auto writer = makeDocumentWriter(format, out);
  const Column column{"c", "text", ValueKind::Text};
  // The columns have to be announced before the first row: the CSV header comes from them, and the
  // JSON keys are their names.
  writer->columns(std::span<const Column>(&column, 1));
  const Value value{text, ValueKind::Text, false};
  writer->row(std::span<const Value>(&value, 1));
  // end() completes the output. Had the writer been abandoned instead, the last row would lack its
  // line end, as the cut cases show.
  writer->end();
  out.flush();
  return output;
}

// Values handed straight to the writers: control characters a document cannot carry (XML 1.0
// has no way to write them) must still come out as valid JSON and CSV.
TEST(FetchConvertTest, JsonEscapesEveryControlCharacter) {
  std::string controls;
  // Appended one character at a time, so the NUL at the start counts as a character instead of
  // ending a string.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += "\x7F";
  EXPECT_EQ(writeOneText(OutputFormat::Ndjson, controls),
            "{\"c\":\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f"
            "\\r\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018"
            "\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\x7F\"}\n");
}

// Fields long enough for the sixteen-byte scan, with one byte that must be quoted at each place a
// scan can meet it: the first and last byte of a block, and the tail after the last block.
TEST(FetchConvertTest, CsvQuotesALongFieldWhereverItsOneSpecialByteIs) {
  const auto csv = [](const std::string& text) { return writeOneText(OutputFormat::Csv, text); };
  // The lengths surround the block size: 16 is one full block, 17 leaves a tail of one byte, 31 a
  // tail of 15, 32 is two blocks and 47 is two blocks with a tail of 15.
  for (const std::size_t length : {16u, 17u, 31u, 32u, 47u}) {
    const std::string plain(length, 'x');
    // The plain text must come out without quotes; otherwise a writer that quoted everything would
    // pass the checks below.
    EXPECT_EQ(csv(plain), "c\r\n" + plain + "\r\n");
    for (const char special : {'\r', '\n', ',', '"'}) {
      for (const std::size_t at :
           {std::size_t{0}, std::size_t{7}, std::size_t{15}, std::size_t{16}, length - 1}) {
        // Position 16 does not exist in a text of 16 bytes.
        if (at >= length) continue;
        // The char is promoted to an int, so the trace shows the byte's number, such as 44 for a
        // comma, and not a raw line break.
        SCOPED_TRACE("byte " + std::to_string(special) + " at " + std::to_string(at) + " of " +
                     std::to_string(length));
        std::string text = plain;
        text[at] = special;
        // A quote is doubled inside the quoted field, while a comma, CR or LF stays as it is. With
        // a quote at 7 of 16 the content grows to 17 characters before the outer quotes are added.
        const std::string quoted =
            special == '"' ? plain.substr(0, at) + "\"\"" + plain.substr(at + 1) : text;
        EXPECT_EQ(csv(text), "c\r\n\"" + quoted + "\"\r\n");
      }
    }
  }
}

TEST(FetchConvertTest, JsonNumbers) {
  struct NumberCase {
    const char* text;
    bool number;
  };
  // A leading zero, a plus sign, a bare point, an exponent without digits and surrounding blanks
  // all disqualify a text, however readable it is as a number elsewhere. What fails here can still
  // be written, but as a JSON string.
  const NumberCase cases[] = {
      {"0", true},    {"-0", true},        {"12", true},   {"1.5", true},   {"-1.5E+21", true},
      {"2e-7", true}, {"", false},         {"-", false},   {"01", false},   {"1.", false},
      {".5", false},  {"1e", false},       {"1e+", false}, {"+1", false},   {" 1", false},
      {"NaN", false}, {"Infinity", false}, {"1,5", false}, {"0x1F", false},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isJsonNumber(c.text), c.number);
  }
}

TEST(FetchConvertTest, JsonIntegersPastTwoToTheFiftyThirdAreStrings) {
  struct IntegerCase {
    const char* text;
    const char* json;
  };
  // A double holds whole numbers without gaps up to 2^53 = 9007199254740992, and the bound is
  // exclusive: one less is a number, the power itself a string, with either sign. The 15-digit and
  // 17-digit cases lie clearly on each side, where the digit count alone decides. "007" is no JSON
  // number, and "1.5" is one but not an integer, so in these columns both are quoted.
  const IntegerCase cases[] = {
      {"9007199254740991", "9007199254740991"},
      {"-9007199254740991", "-9007199254740991"},
      {"9007199254740992", "\"9007199254740992\""},
      {"-9007199254740992", "\"-9007199254740992\""},
      {"999999999999999", "999999999999999"},
      {"10000000000000000", "\"10000000000000000\""},
      {"0", "0"},
      {"-0", "-0"},
      {"007", "\"007\""},
      {"1.5", "\"1.5\""},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The value decides, not the declared type: a small bigint is a number and a large int is a
    // string.
    for (const char* type : {"int", "bigint"}) {
      std::string output;
      OutputBuffer out(output);
      const auto writer = makeDocumentWriter(OutputFormat::Ndjson, out);
      DataXmlReader reader(*writer);
      reader.feed(document("Recordset", item({field("n", type, c.text)})));
      // Neither call is guarded: an exception from the reader would fail the test.
      reader.finish();
      out.flush();
      EXPECT_EQ(output, std::string("{\"n\":") + c.json + "}\n") << type;
    }
  }
}

// A cut input leaves every format without its end, so no reader takes it for whole; the error
// record is written in the format asked for.
TEST(FetchConvertTest, ACutOutputLacksItsEndAndTheErrorRecordIsWrittenInTheFormat) {
  const std::string two = item({field("id", "int", "1")}) + item({field("id", "int", "2")});
  // Written out by hand because document() always adds the end tag, whose absence is what makes
  // this input cut.
  const std::string cut = "<dataXML version='2004' type='Recordset' functionName='f'>" + two;
  const std::string error = document("Empty", cdata("errNumber:-5||errDescription:no \"x\", y"));
  // Each format shows the cut in its own way: CSV and NDJSON lack the last line end, and JSON
  // lacks the closing brackets, so it does not parse. The whole NDJSON document is listed beside
  // the cut one, and the two outputs differ by that single line feed.
  const Case cases[] = {
      {"cut, csv", cut, OutputFormat::Csv, "id\r\n1\r\n2"},
      {"cut, ndjson", cut, OutputFormat::Ndjson, "{\"id\":1}\n{\"id\":2}"},
      {"cut, json", cut, OutputFormat::Json,
       R"({"version":"2004","type":"Recordset","functionName":"f","paging":null,"columns":[{"name":"id",)"
       R"("type":"int"}],"rows":[)"
       "\n{\"id\":1},\n{\"id\":2}"},
      {"whole, ndjson", document("Recordset", two), OutputFormat::Ndjson,
       "{\"id\":1}\n{\"id\":2}\n"},
      {"error, json", error, OutputFormat::Json,
       R"({"error":{"number":-5,"description":"no \"x\", y"}})"
       "\n"},
      {"error, ndjson", error, OutputFormat::Ndjson,
       R"({"error":{"number":-5,"description":"no \"x\", y"}})"
       "\n"},
      {"error, csv", error, OutputFormat::Csv,
       "errNumber,errDescription\r\n-5,\"no \"\"x\"\", y\"\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    OutputBuffer out(output, 16);
    const auto writer = makeDocumentWriter(c.format, out);
    DataXmlReader reader(*writer);
    try {
      reader.feed(c.document);
      reader.finish();
    } catch (const CutDocument&) {
      // Called in place of an end, so the closing part is not written.
      writer->abandon();
    } catch (const ErrorRecord& e) {
      // Goes straight to the buffer, past the writer. That works because the writer has put out
      // nothing by then: no header and no opening bracket precede the error in the expected
      // outputs.
      writeErrorRecord(c.format, out, e);
    }
    out.flush();
    EXPECT_EQ(output, c.output);
  }
}

// Numbers the records from 1 and gives each the same text, so `count` alone sets the width of the
// number column: 100 rows make it three wide.
std::string rows(int count, const std::string& text) {
  std::string out;
  for (int i = 1; i <= count; ++i) {
    out += item({field("n", "int", std::to_string(i)), field("t", "nvarchar", cdata(text))});
  }
  return out;
}

TEST(FetchConvertTest, TheTableSizesItsColumnsFromTheFirstRows) {
  struct TableCase {
    const char* name;
    std::string document;
    std::string output;
  };
  // As wide as a table column may get, so one more character is enough to force a wrap.
  const std::string forty(40, 'a');
  // Widths count display cells: 東京 takes four, so it is padded by five to the nine of line\nend,
  // whose line feed is shown as two characters. The rule under a header is two longer than its
  // column, so 9 gives 11 dashes and the limit of 40 gives 42. The last column is not padded, and
  // a null and an empty text both show as blank. A text of 41 characters is split into 40 and 1,
  // and the footer still counts it as one row.
  const TableCase cases[] = {
      {"widths from header and values, numbers to the right, null blank, wide characters",
       document("Recordset",
                item({field("id", "int", "7"), field("name", "nvarchar", cdata("東京")),
                      field("note", "text", cdata("x"))}) +
                    item({field("id", "int", "1234"), field("name", "nvarchar", cdata("a")),
                          field("note", "text", cdata(""))}) +
                    item({field("id", "int", ""), field("name", "nvarchar", cdata("line\nend")),
                          field("note", "text", cdata("tab\there"))})),
       "   id | name      | note\n"
       "------+-----------+-----------\n"
       "    7 | 東京      | x\n"
       " 1234 | a         | \n"
       "      | line\\nend | tab\\there\n"
       "(3 rows)\n"},
      {"a value wider than the limit wraps onto further lines of its row",
       document("Recordset", item({field("t", "text", cdata(forty + "b"))}) +
                                 item({field("t", "text", cdata(forty))})),
       " t\n" + std::string(42, '-') + "\n " + forty + "\n b\n " + forty + "\n(2 rows)\n"},
      {"a wider value after the first rows widens its column from its row on",
       document("Recordset", rows(100, "abc") + item({field("n", "int", "3000"),
                                                      field("t", "nvarchar", cdata("abcdef"))})),
       ""},
      {"a single value", document("String", cdata("hello"), "v"),
       " value\n"
       "-------\n"
       " hello\n"
       "(1 row)\n"},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Converted converted = convert(c.document, OutputFormat::Table, 1 << 20);
    EXPECT_EQ(converted.failure, "");
    // An empty expected output marks the case that is too long to spell out, so a table that
    // should really be empty cannot be listed here.
    if (c.output.empty()) {
      // Only the tail matters: the 101st row, whole, wider than the first hundred made it.
      EXPECT_TRUE(converted.output.ends_with("\n 100 | abc\n 3000 | abcdef\n(101 rows)\n"))
          << converted.output.substr(converted.output.size() - 80);
    } else {
      EXPECT_EQ(converted.output, c.output);
    }
  }
}

TEST(FetchConvertTest, ACutTableStillShowsItsFirstRows) {
  // The writer holds back the first rows to measure their widths, so a cut can come before it has
  // printed anything. Abandoning it must still print the rows it holds, but without the "(2 rows)"
  // footer, whose absence shows that the table is incomplete.
  const Converted converted =
      convert("<dataXML version='2004' type='Recordset' functionName=''>" + rows(2, "x"),
              OutputFormat::Table, 7);
  EXPECT_TRUE(converted.failure.starts_with("cut: ")) << converted.failure;
  EXPECT_EQ(converted.output,
            " n | t\n"
            "---+---\n"
            " 1 | x\n"
            " 2 | x\n");
}

}  // namespace
}  // namespace asp::convert
