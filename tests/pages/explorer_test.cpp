// The explorer's index of the site's page files, and the files it serves from the binary.
#include "platform/pages/explorer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/temp_folder.h"

namespace asp::pages {
namespace {

// Checks the two things the explorer offers: a JSON index of the page files under a site folder,
// and its own built-in files fetched by name. The index tests write pages into a temporary folder
// through writePage and look for each page's entry in the text that explorerIndex returns. The
// file tests call explorerFile, which returns whether the name is known and fills in the bytes and
// content type. The fixture's folder and connection list are used by the index tests alone.
class ExplorerTest : public ::testing::Test {
 protected:
  void writePage(const std::string& name, std::string_view text) {
    const std::filesystem::path file = site_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  asp::test::TempFolder folder_{"explorer"};
  const std::filesystem::path site_ = folder_.path();
  const Connections connections_ = {{"main", "sqlite:main.db"}};
};

TEST_F(ExplorerTest, IndexesEveryPageFileWithItsSourcesAndTheSql) {
  struct Case {
    const char* name;
    const char* file;
    const char* text;
    const char* json;  // the page's entry
  };
  // The first page goes through three layers of escaping: the TOML text has t\\x, the SQL it
  // stands for has t\x, and the JSON writes t\\x again. Its two parameters read the same variable,
  // which is listed once. In the paged one, 70000 does not fit in 16 bits and comes out as a Long,
  // the cursor is static instead of forward, and the page sizes it leaves out show as empty.
  // Variables follow the order parameters, paging, log, hence "page" before "note".
  const Case cases[] = {
      {"a result page, its SQL escaped", "data/items.asp.page",
       "connection = \"main\"\nsql = \"\"\"SELECT id, \"t\\\\x\" FROM items\n"
       "WHERE c = :cat AND k = :kind\"\"\"\nwriter = \"result\"\n"
       "[params]\ncat = { var = \"cat\" }\nkind = { var = \"cat\" }\n",
       R"({"path":"/data/items.asp","file":"data/items.asp.page","connection":"main",)"
       R"("sql":"SELECT id, \"t\\x\" FROM items\nWHERE c = :cat AND k = :kind","writer":"result",)"
       R"("cursor":"forward","params":[{"name":"cat","source":{"var":"cat"}},)"
       R"({"name":"kind","source":{"var":"cat"}}],"variables":["cat"]})"},
      {"a paged page with constants, a Null and a log", "paged.asp.page",
       "connection = \"main\"\nsql = \"SELECT :n, :z\"\nwriter = \"resultpage\"\n"
       "log = { var = \"note\" }\n[params]\nn = { value = 70000 }\nz = { null = true }\n"
       "[paging]\ncurrentPage = { var = \"page\" }\n",
       R"({"path":"/paged.asp","file":"paged.asp.page","connection":"main","sql":"SELECT :n, :z",)"
       R"("writer":"resultpage","cursor":"static","params":[{"name":"n","source":)"
       R"({"value":"70000","type":"Long"}},{"name":"z","source":{"null":true}}],)"
       R"("paging":{"pagesizes":{"empty":true},"currentPage":{"var":"page"}},)"
       R"("log":{"var":"note"},"variables":["page","note"]})"},
      {"a single value", "value.asp.page", "result = { var = \"text\" }\n",
       R"({"path":"/value.asp","file":"value.asp.page","result":{"var":"text"},)"
       R"("variables":["text"]})"},
      {"a server variable, which no request variable stands in for", "who.asp.page",
       "result = { server = \"AUTH_USER\" }\n",
       R"({"path":"/who.asp","file":"who.asp.page","result":{"server":"AUTH_USER"},)"
       R"("variables":[]})"},
      {"a connection URL, its password masked", "url.asp.page",
       "connection = \"postgresql://app:hunter2@db/site\"\nsql = \"SELECT 1\"\nwriter = "
       "\"result\"\n",
       R"("connection":"postgresql://app:***@db/site")"},
      {"a page file with faults", "bad.asp.page",
       "connection = \"main\"\nsql = \"SELECT :x\"\nwriter = \"result\"\n",
       R"({"path":"/bad.asp","file":"bad.asp.page","faults":["*/bad.asp.page:2:7: key 'sql': )"
       R"(the parameter :x has no source in [params]"]})"},
  };
  for (const Case& c : cases) writePage(c.file, c.text);
  // Lacks the .asp.page ending, so the index must leave it out.
  writePage("notes.txt", "not a page");
  const std::string index = explorerIndex(site_, connections_);
  // Entries are sorted by path, not by when they were written: bad.asp comes first although its
  // file was the last page written. A page with faults stays in the index and lists them.
  EXPECT_TRUE(index.starts_with("{\"pages\":[{\"path\":\"/bad.asp\"")) << index;
  EXPECT_TRUE(index.ends_with("}]}\n")) << index;
  EXPECT_EQ(index.find("notes.txt"), std::string::npos);
  // Searches the whole index, so the password may not turn up in another field either.
  EXPECT_EQ(index.find("hunter2"), std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json = c.json;
    // A fault names the file by its full path, which the fixture does not know.
    if (const std::size_t star = json.find("\"*"); star != std::string::npos) {
      const std::size_t end = json.find("/bad.asp.page:", star);
      // star is the position of the quote, so star + 1 is the asterisk, and the length up to the
      // slash is 1: only the asterisk gives way to the folder's path.
      json.replace(star + 1, end - star - 1, site_.string());
    }
    // Looks for a part of the index, so a case may give only the piece it is about, as the
    // connection URL does.
    EXPECT_NE(index.find(json), std::string::npos) << index;
  }
}

TEST_F(ExplorerTest, AnEmptySiteHasAnEmptyIndex) {
  // A folder without pages is no error: the list is empty and the closing newline is still there.
  EXPECT_EQ(explorerIndex(site_, connections_), "{\"pages\":[]}\n");
}

TEST_F(ExplorerTest, ServesItsOwnFilesAndTheReaderAndNothingElse) {
  struct Case {
    const char* name;
    const char* contentType;  // null: none
  };
  // The empty name gives the start page, like index.html. Names are relative and must match a
  // built-in file: a leading slash, a bare folder or a path that climbs out with ".." finds
  // nothing.
  const Case cases[] = {
      {"", "text/html; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"explorer.js", "text/javascript; charset=utf-8"},
      {"explorer.css", "text/css; charset=utf-8"},
      {"reader/index.js", "text/javascript; charset=utf-8"},
      {"reader/parser.js", "text/javascript; charset=utf-8"},
      {"missing.js", nullptr},
      {"reader/", nullptr},
      {"../CMakeLists.txt", nullptr},
      {"/index.html", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view bytes;
    std::string_view contentType;
    // The result must agree with the table in both directions. For a name that is refused, the
    // bytes and the type are not looked at.
    ASSERT_EQ(explorerFile(c.name, bytes, contentType), c.contentType != nullptr);
    if (!c.contentType) continue;
    EXPECT_EQ(contentType, c.contentType);
    EXPECT_FALSE(bytes.empty());
  }
  // The files are the sources' bytes, whole.
  std::string_view page;
  std::string_view type;
  ASSERT_TRUE(explorerFile("index.html", page, type));
  // Checking both the first and the last characters would reveal a file cut short or with
  // something added at its end, such as a closing NUL.
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_TRUE(page.ends_with("</html>\n"));
  ASSERT_TRUE(explorerFile("reader/index.js", page, type));
  // The reader is a script module that the explorer's page loads, so this export has to be in the
  // bytes served.
  EXPECT_NE(page.find("export { readDataXML"), std::string_view::npos);
}

}  // namespace
}  // namespace asp::pages
