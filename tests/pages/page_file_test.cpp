// Page files: which files are refused and with what message, what the good ones say, and which
// Variant each kind of value source gives.
#include "platform/pages/page_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pages/detail/writers.h"
#include "src/automation/operations.h"

namespace asp::pages {
namespace {

const Connections kConnections = {{"main", "sqlite:main.db"}};

std::vector<std::string> faultsOf(std::string_view page) {
  std::vector<std::string> texts;
  for (const PageError& e : readPage(page, "data/bad.asp.page", kConnections).errors) {
    texts.push_back(e.text());
  }
  return texts;
}

struct BadPage {
  const char* name;
  const char* page;
  std::vector<std::string> faults;
};

TEST(PageFileTest, FaultsNameTheFileTheLineAndTheKey) {
  const BadPage cases[] = {
      {"unknown key",
       "connection = \"main\"\nsql = \"SELECT 1\"\nwriter = \"result\"\nsqll = \"x\"\n",
       {"data/bad.asp.page:4:1: key 'sqll': unknown key: did you mean 'sql'?"}},
      {"sql of the wrong type",
       "connection = \"main\"\nsql = 5\nwriter = \"result\"\n",
       {"data/bad.asp.page:2:7: key 'sql': must be a string"}},
      {"parameter without a source",
       "connection = \"main\"\nsql = \"SELECT * FROM t WHERE a = :a AND b = :b\"\n"
       "writer = \"result\"\n[params]\na = { var = \"a\" }\n",
       {"data/bad.asp.page:2:7: key 'sql': the parameter :b has no source in [params]"}},
      {"connection that site.toml lacks",
       "connection = \"other\"\nsql = \"SELECT 1\"\nwriter = \"result\"\n",
       {"data/bad.asp.page:1:14: key 'connection': site.toml [connections] has no connection "
        "named 'other'"}},
      {"sql without a writer",
       "connection = \"main\"\nsql = \"SELECT 1\"\n",
       {"data/bad.asp.page:2:7: key 'sql': sql needs a writer (\"result\" or \"resultpage\")"}},
      {"sql without a connection",
       "sql = \"SELECT 1\"\nwriter = \"result\"\n",
       {"data/bad.asp.page:1:7: key 'sql': sql needs a connection"}},
      {"both sql and result",
       "connection = \"main\"\nsql = \"SELECT 1\"\nwriter = \"result\"\nresult = { value = 1 }\n",
       {"data/bad.asp.page:4:10: key 'result': a page has either sql or result, not both"}},
      {"invalid TOML",
       "connection = \"main\"\nsql = \"SELECT 1\nwriter = \"result\"\n",
       {"data/bad.asp.page:2:16: invalid TOML: Error while parsing string: unescaped control "
        "characters other than TAB (U+0009) are explicitly prohibited"}},
      {"unknown writer",
       "connection = \"main\"\nsql = \"SELECT 1\"\nwriter = \"xml\"\n",
       {"data/bad.asp.page:3:10: key 'writer': must be \"result\" or \"resultpage\""}},
      {"unknown cursor",
       "connection = \"main\"\nsql = \"SELECT 1\"\nwriter = \"result\"\ncursor = \"keyset\"\n",
       {"data/bad.asp.page:4:10: key 'cursor': must be \"static\" or \"forward\""}},
      {"a source that is not a table",
       "result = \"hello\"\n",
       {"data/bad.asp.page:1:10: key 'result': must be a value source: { var = \"NAME\" }, "
        "{ server = \"NAME\" }, { value = X } or { null = true }"}},
      {"a variable under the host's reserved names",
       "result = { var = \"_ASPService.format\" }\n",
       {"data/bad.asp.page:1:18: key 'result.var': _ASPService.format is under _aspservice., the "
        "names the host keeps for itself (_aspservice.format chooses the response's format)"}},
      {"an empty file",
       "",
       {"data/bad.asp.page: a page needs sql or result, and this one has neither"}},
      {"only comments and blank lines",
       "# result = { value = 1 }\n\n",
       {"data/bad.asp.page: a page needs sql or result, and this one has neither"}},
      {"a log and nothing else",
       "log = { var = \"note\" }\n",
       {"data/bad.asp.page: a page needs sql or result, and this one has neither"}},
      {"an empty source",
       "result = {}\n",
       {"data/bad.asp.page:1:10: key 'result': a value source needs one of var, server, value, "
        "null"}},
      {"a source with two kinds",
       "result = { var = \"a\", value = 1 }\n",
       {"data/bad.asp.page:1:10: key 'result': a value source takes exactly one of var, server, "
        "value, null"}},
      {"a source key that does not exist",
       "log = { variable = \"a\" }\nresult = { value = 1 }\n",
       {"data/bad.asp.page:1:9: key 'log.variable': unknown key (a value source takes var, server, "
        "value or null)"}},
      {"null that is not true",
       "result = { null = false }\n",
       {"data/bad.asp.page:1:19: key 'result.null': must be true"}},
      {"var that is not a string",
       "result = { var = 3 }\n",
       {"data/bad.asp.page:1:18: key 'result.var': must be a string"}},
      {"an array as a constant",
       "result = { value = [1, 2] }\n",
       {"data/bad.asp.page:1:20: key 'result.value': must be an integer, float, string, boolean "
        "or date-time"}},
      {"a date-time with an offset",
       "result = { value = 2024-01-02T03:04:05Z }\n",
       {"data/bad.asp.page:1:20: key 'result.value': a date-time with a time offset has no Date "
        "value; write a local one"}},
      {"paging with the whole-result writer",
       "connection = \"main\"\nsql = \"SELECT 1\"\nwriter = \"result\"\n"
       "[paging]\npagesizes = { value = 10 }\n",
       {"data/bad.asp.page:4:1: key 'paging': [paging] is for the resultpage writer only"}},
      {"an unknown paging key",
       "connection = \"main\"\nsql = \"SELECT 1\"\nwriter = \"resultpage\"\n"
       "[paging]\npagesize = { var = \"n\" }\n",
       {"data/bad.asp.page:5:1: key 'paging.pagesize': unknown key: did you mean 'pagesizes'? "
        "([paging] takes pagesizes and "
        "currentPage)"}},
      {"keys that need sql",
       "connection = \"main\"\nwriter = \"result\"\nresult = { value = 1 }\n",
       {"data/bad.asp.page:1:14: key 'connection': has no effect without sql",
        "data/bad.asp.page:2:10: key 'writer': has no effect without sql"}},
      {"every fault, not only the first",
       "connection = \"nope\"\nsql = \"SELECT :x\"\nwriter = \"result\"\ncolour = 1\n",
       {"data/bad.asp.page:1:14: key 'connection': site.toml [connections] has no connection "
        "named 'nope'",
        "data/bad.asp.page:2:7: key 'sql': the parameter :x has no source in [params]",
        "data/bad.asp.page:4:1: key 'colour': unknown key"}},
  };
  for (const BadPage& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(faultsOf(c.page), c.faults);
  }
}

TEST(PageFileTest, ParametersInsideQuotesCommentsAndCastsNeedNoSource) {
  const char* page =
      "connection = \"main\"\n"
      "sql = \"\"\"SELECT ':a', \"b:c\", x::text -- :d\n/* :e */ FROM t WHERE y = :y\"\"\"\n"
      "writer = \"result\"\n[params]\ny = { var = \"y\" }\n";
  EXPECT_EQ(faultsOf(page), std::vector<std::string>{});
}

TEST(PageFileTest, AGoodPageGivesItsSpec) {
  const char* page =
      "connection = \"main\"\n"
      "sql = \"SELECT id FROM items WHERE cat = :cat\"\n"
      "writer = \"resultpage\"\n"
      "log = { var = \"note\" }\n"
      "[params]\ncat = { var = \"cat\" }\n"
      "[paging]\npagesizes = { value = 20 }\ncurrentPage = { var = \"page\" }\n";
  const PageReading reading = readPage(page, "p.asp.page", kConnections);
  ASSERT_TRUE(reading.errors.empty()) << reading.errors.front().text();
  const PageSpec& spec = reading.spec;
  EXPECT_EQ(spec.connectionUrl, "sqlite:main.db");
  EXPECT_EQ(spec.connectionName, "main");
  EXPECT_EQ(spec.sql, "SELECT id FROM items WHERE cat = :cat");
  EXPECT_EQ(spec.writer, Writer::ResultPage);
  ASSERT_TRUE(spec.params.contains("cat"));
  EXPECT_EQ(spec.params.at("cat").variableName(), "cat");
  ASSERT_TRUE(spec.log.has_value());
  EXPECT_EQ(spec.log->variableName(), "note");
  EXPECT_EQ(spec.pagesizes.fixedValue().asInteger(), 20);
  EXPECT_EQ(spec.currentPage.variableName(), "page");
}

TEST(PageFileTest, CursorDefaultsFollowTheWriter) {
  struct Case {
    const char* writer;
    const char* cursor;  // nullptr: not written
    Cursor expected;
  };
  const Case cases[] = {
      {"result", nullptr, Cursor::Forward},
      {"resultpage", nullptr, Cursor::Static},
      {"result", "static", Cursor::Static},
      {"resultpage", "forward", Cursor::Forward},
  };
  for (const Case& c : cases) {
    std::string page = "connection = \"sqlite:/tmp/x.db\"\nsql = \"SELECT 1\"\nwriter = \"" +
                       std::string(c.writer) + "\"\n";
    if (c.cursor) page += "cursor = \"" + std::string(c.cursor) + "\"\n";
    SCOPED_TRACE(page);
    const PageReading reading = readPage(page, "p.asp.page", {});
    ASSERT_TRUE(reading.errors.empty()) << reading.errors.front().text();
    EXPECT_EQ(reading.spec.cursor, c.expected);
    EXPECT_EQ(reading.spec.connectionUrl, "sqlite:/tmp/x.db");
  }
}

// A row of the writers' table is the whole of a writer for the checker: its name gives its Writer
// and its cursor, and [paging] is accepted exactly when the row takes it.
TEST(PageFileTest, EveryRowOfTheWritersTableIsAWriterAPageCanName) {
  for (const WriterEntry& row : kWriters) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(findWriter(row.name), &row);
    EXPECT_EQ(&writerEntry(row.writer), &row);
    const std::string page = "connection = \"main\"\nsql = \"SELECT 1\"\nwriter = \"" +
                             std::string(row.name) + "\"\n[paging]\npagesizes = { value = 10 }\n";
    const PageReading reading = readPage(page, "w.asp.page", kConnections);
    EXPECT_EQ(reading.spec.writer, row.writer);
    EXPECT_EQ(reading.spec.cursor, row.defaultCursor);
    EXPECT_EQ(reading.errors.empty(), row.paged());
  }
}

TEST(PageFileTest, ConnectionsWrittenAsUrlsNeedNoName) {
  struct Case {
    const char* connection;
    bool url;
  };
  const Case cases[] = {
      {"sqlite:demo.db", true},
      {"postgresql://user@127.0.0.1:5432/demo", true},
      {"postgres://127.0.0.1/demo", true},
      {"host=127.0.0.1 dbname=demo", true},
      {"main", false},
      {"demo.db", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    EXPECT_EQ(isConnectionUrl(c.connection), c.url);
  }
}

TEST(PageFileTest, AConnectionWrittenAsAUrlIsNamedWithoutItsPassword) {
  const char* page =
      "connection = \"postgresql://app:hunter2@127.0.0.1/demo\"\n"
      "sql = \"SELECT 1\"\nwriter = \"result\"\n";
  const PageReading reading = readPage(page, "data/url.asp.page", kConnections);
  ASSERT_TRUE(reading.errors.empty());
  EXPECT_EQ(reading.spec.connectionUrl, "postgresql://app:hunter2@127.0.0.1/demo");
  EXPECT_EQ(reading.spec.connectionName, "postgresql://app:***@127.0.0.1/demo");
}

TEST(PageFileTest, ConstantsBecomeTheVariantKindOfTheirValue) {
  struct Case {
    const char* source;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"{ value = 1 }", Kind::Integer, "1"},
      {"{ value = 32767 }", Kind::Integer, "32767"},
      {"{ value = -32768 }", Kind::Integer, "-32768"},
      {"{ value = 32768 }", Kind::Long, "32768"},
      {"{ value = -32769 }", Kind::Long, "-32769"},
      {"{ value = 2147483647 }", Kind::Long, "2147483647"},
      {"{ value = -2147483648 }", Kind::Long, "-2147483648"},
      {"{ value = 2147483648 }", Kind::Double, "2147483648"},
      {"{ value = 3.5 }", Kind::Double, "3.5"},
      {"{ value = \"10\" }", Kind::String, "10"},
      {"{ value = \"\" }", Kind::String, ""},
      {"{ value = true }", Kind::Boolean, "True"},
      {"{ value = false }", Kind::Boolean, "False"},
      {"{ value = 2024-05-06T07:08:09 }", Kind::Date, "2024-05-06 07:08:09"},
      {"{ value = 2024-05-06 }", Kind::Date, "2024-05-06"},
      {"{ value = 07:08:09 }", Kind::Date, "07:08:09"},
      {"{ null = true }", Kind::Null, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const PageReading reading =
        readPage("result = " + std::string(c.source) + "\n", "v.asp.page", {});
    ASSERT_TRUE(reading.errors.empty()) << reading.errors.front().text();
    ASSERT_FALSE(reading.spec.result.isVariable());
    const Variant& value = reading.spec.result.fixedValue();
    EXPECT_EQ(value.kind(), c.kind);
    if (c.text) {
      EXPECT_EQ(textOf(value).utf8(), c.text);
    }
  }
}

TEST(PageFileTest, AMissingSourceIsEmptyAndAVariableKeepsItsExactName) {
  const PageReading empty =
      readPage("connection = \"sqlite:/tmp/x.db\"\nsql = \"SELECT 1\"\nwriter = \"resultpage\"\n",
               "v.asp.page", {});
  ASSERT_TRUE(empty.errors.empty());
  ASSERT_FALSE(empty.spec.pagesizes.isVariable());
  EXPECT_TRUE(empty.spec.pagesizes.fixedValue().isEmpty());
  EXPECT_TRUE(empty.spec.currentPage.fixedValue().isEmpty());
  EXPECT_FALSE(empty.spec.log.has_value());

  const PageReading variable = readPage("result = { var = \"amp;Sub Name\" }\n", "v.asp.page", {});
  ASSERT_TRUE(variable.errors.empty());
  ASSERT_TRUE(variable.spec.result.isVariable());
  EXPECT_EQ(variable.spec.result.variableName(), "amp;Sub Name");
}

TEST(PageFileTest, AFileThatCannotBeReadIsOneFault) {
  const PageReading reading = readPageFile("/nonexistent/folder/x.asp.page", {});
  ASSERT_EQ(reading.errors.size(), 1u);
  EXPECT_EQ(reading.errors[0].text(), "/nonexistent/folder/x.asp.page: cannot be read");
}

}  // namespace
}  // namespace asp::pages
