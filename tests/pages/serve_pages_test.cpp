// Declarative pages served for real: the built `aspservice serve` on a temporary site with a SQLite
// database and a registry holding the built module, fetched over loopback with curl.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ado/connection.h"
#include "platform/ado/recordset.h"
#include "tests/support/serve_process.h"
#include "tests/support/shell.h"
#include "tests/support/test_host.h"

namespace asp::pages {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::quoted;
using test::readFile;
using test::runShell;
using test::writeFile;
using Serve = test::ServeProcess;

fs::path buildDir() {
  if (const char* dir = std::getenv("ASPSERVICE_BUILD_DIR"); dir && *dir) return dir;
  return ASPSERVICE_BUILD_DIR_DEFAULT;
}

struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// `options` go to curl before the URL.
Reply fetch(const std::string& url, const std::string& options = "") {
  const auto [code, out] =
      runShell("curl -sS --max-time 30 " + options + " -w '\\n%{http_code} %{content_type}' " +
               quoted(url) + " 2>&1");
  Reply reply;
  const std::size_t last = out.rfind('\n');
  if (code != 0 || last == std::string::npos) {
    reply.body = out;
    return reply;
  }
  reply.body = out.substr(0, last);
  const std::string tail = out.substr(last + 1);
  reply.status = std::atoi(tail.c_str());
  if (const std::size_t space = tail.find(' '); space != std::string::npos) {
    reply.contentType = tail.substr(space + 1);
  }
  return reply;
}

const char* const kSiteToml =
    "registry = \"registry\"\n"
    "access_log = \"\"\n"
    "[limits]\n"
    "drain_delay = 0\n"
    "[connections]\n"
    "main = \"sqlite:test.db\"\n"
    "readonly_missing = \"sqlite:no/such/folder.db?mode=ro\"\n"
    "published = \"sqlite:published.db\"\n"
    "pg_down = \"postgresql://bob:secret@127.0.0.1:1/payroll\"\n"
    "maria_down = \"mariadb://bob:secret@127.0.0.1:1/payroll\"\n"
    "odbc_down = \"odbc:Driver=NoSuchDriver;Server=db.internal;Port=3306;UID=bob;PWD=secret;"
    "Database=payroll\"\n";

// The pages of the test site, by path below the site folder.
const std::pair<const char*, const char*> kPages[] = {
    {"data/list.asp.page",
     "connection = \"main\"\n"
     "sql = \"SELECT id, title FROM items WHERE id <= 2 ORDER BY id\"\n"
     "writer = \"result\"\n"},
    {"data/paged.asp.page",
     "connection = \"main\"\n"
     "sql = \"SELECT id FROM items ORDER BY id\"\n"
     "writer = \"resultpage\"\n"
     "[paging]\npagesizes = { var = \"size\" }\ncurrentPage = { var = \"page\" }\n"},
    {"data/forward.asp.page",
     "connection = \"main\"\n"
     "sql = \"SELECT id FROM items ORDER BY id\"\n"
     "writer = \"resultpage\"\ncursor = \"forward\"\n"
     "[paging]\npagesizes = { value = 10 }\ncurrentPage = { value = 3 }\n"},
    {"data/filter.asp.page",
     "connection = \"main\"\n"
     "sql = \"SELECT id, title FROM items WHERE title = :t ORDER BY id\"\n"
     "writer = \"result\"\n[params]\nt = { var = \"t\" }\n"},
    {"data/value.asp.page", "result = { var = \"text\" }\n"},
    {"data/number.asp.page", "result = { value = 42 }\n"},
    {"data/nothing.asp.page", "result = { null = true }\n"},
    {"data/broken.asp.page",
     "connection = \"main\"\nsql = \"SELECT * FROM nosuch\"\nwriter = \"result\"\n"},
    {"data/brokenpaged.asp.page",
     "connection = \"main\"\nsql = \"SELECT * FROM nosuch\"\nwriter = \"resultpage\"\n"},
    {"data/unopened.asp.page",
     "connection = \"readonly_missing\"\nsql = \"SELECT 1\"\nwriter = \"result\"\n"},
    {"data/pgdown.asp.page", "connection = \"pg_down\"\nsql = \"SELECT 1\"\nwriter = \"result\"\n"},
    {"data/mariadown.asp.page",
     "connection = \"maria_down\"\nsql = \"SELECT 1\"\nwriter = \"result\"\n"},
    {"data/odbcdown.asp.page",
     "connection = \"odbc_down\"\nsql = \"SELECT 1\"\nwriter = \"result\"\n"},
    {"data/log.asp.page",
     "connection = \"main\"\nsql = \"SELECT id FROM items WHERE id = 1\"\nwriter = \"result\"\n"
     "log = { var = \"note\" }\n"},
    {"data/changing.asp.page", "result = { value = \"one\" }\n"},
    {"data/edition.asp.page",
     "connection = \"published\"\nsql = \"SELECT edition FROM rows WHERE n = 1\"\n"
     "writer = \"result\"\n"},
    {"data/editionrows.asp.page",
     "connection = \"published\"\nsql = \"SELECT n, edition FROM rows ORDER BY n\"\n"
     "writer = \"result\"\n"},
    {"data/swapped.asp.page", "result = { value = \"old\" }\n"},
    {"data/emptied.asp.page", "result = { value = \"kept\" }\n"},
    {"data/elsewhere.asp.page",
     "connection = \"sqlite:/nonexistent-folder/x.db\"\nsql = \"SELECT 1\"\nwriter = \"result\"\n"},
};

class ServePagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test::TempFolder();
    site_ = folder_->path() / "site";
    writeFile(site_ / "site.toml", kSiteToml);
    for (const auto& [path, text] : kPages) writeFile(site_ / path, text);
    {
      ado::Connection db = ado::Connection::open("sqlite:test.db?mode=rwc", site_);
      db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, title NVARCHAR(40))");
      db.execute("CREATE TABLE secrets (word TEXT)");
      db.execute("INSERT INTO secrets VALUES ('swordfish')");
      for (int i = 1; i <= 25; ++i) {
        db.execute(
            "INSERT INTO items VALUES (:id, :title)",
            {{"id", Variant::longInt(i)}, {"title", Variant::string("t" + std::to_string(i))}});
      }
      db.execute("INSERT INTO items VALUES (26, 'O''Brien')");
    }
    const auto [code, out] =
        runShell("XDG_CONFIG_HOME=" + quoted((folder_->path() / "config").string()) + " " +
                 quoted((buildDir() / "bin" / "aspservice").string()) + " register --registry " +
                 quoted((site_ / "registry").string()) + " " +
                 quoted(test::ModuleRegistration::modulePath().string()) + " 2>&1");
    ASSERT_EQ(code, 0) << out;
    server_ = new Serve(buildDir() / "bin" / "aspservice", site_, folder_->path() / "serve.err");
    ASSERT_TRUE(server_->listening()) << readFile(folder_->path() / "serve.err");
  }
  static void TearDownTestSuite() {
    // SIGTERM drains and exits 0: no crash or leak report on the way out.
    if (server_) {
      EXPECT_EQ(server_->stop(), 0) << readFile(folder_->path() / "serve.err");
    }
    delete server_;
    delete folder_;
  }

  static Reply get(const std::string& pathAndQuery, const std::string& curlOptions = "") {
    return fetch(server_->url() + pathAndQuery, curlOptions);
  }

  static test::TempFolder* folder_;
  static fs::path site_;
  static Serve* server_;
};

test::TempFolder* ServePagesTest::folder_ = nullptr;
fs::path ServePagesTest::site_;
Serve* ServePagesTest::server_ = nullptr;

std::string items(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i)
    out += "<item><id type='int'>" + std::to_string(i) + "</id></item>";
  return out;
}

std::string summary(const std::string& pagesizes, int pages, int pagecount, int recordcount) {
  return "<item><pagesizes type='numeric'>" + pagesizes + "</pagesizes><pages type='numeric'>" +
         std::to_string(pages) + "</pages><pagecount type='numeric'>" + std::to_string(pagecount) +
         "</pagecount><recordcount type='numeric'>" + std::to_string(recordcount) +
         "</recordcount></item>";
}

TEST_F(ServePagesTest, EachWriterSendsItsDocument) {
  struct Case {
    const char* request;
    std::string document;
  };
  const Case cases[] = {
      {"/data/list.asp?&amp;subName=list",
       "<dataXML version='2004' type='Recordset' functionName='list'>"
       "<item><id type='int'>1</id><title type='nvarchar'><![CDATA[t1]]></title></item>"
       "<item><id type='int'>2</id><title type='nvarchar'><![CDATA[t2]]></title></item>"
       "</dataXML>"},
      {"/data/paged.asp?size=10&page=2&amp;subName=paged",
       "<dataXML version='2004' type='Recordset' functionName='paged'>" + summary("10", 2, 3, 26) +
           items(11, 20) + "</dataXML>"},
      {"/data/value.asp?text=hello+there&amp;subName=value",
       "<dataXML version='2004' type='String' functionName='value'><![CDATA[hello there]]>"
       "</dataXML>"},
      {"/data/value.asp",
       "<dataXML version='2004' type='Empty' functionName=''><![CDATA[]]></dataXML>"},
      {"/data/number.asp",
       "<dataXML version='2004' type='Integer' functionName=''><![CDATA[42]]></dataXML>"},
      {"/data/nothing.asp", "<dataXML version='2004' type='Null' functionName=''>Null</dataXML>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Reply reply = get(c.request);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "text/xml; charset=utf-8");
    EXPECT_EQ(reply.body, c.document);
  }
}

TEST_F(ServePagesTest, PagingArgumentsComeFromRequestVariables) {
  struct Case {
    const char* query;
    std::string body;  // between the start tag and the end tag
  };
  const Case cases[] = {
      {"size=10&page=3", summary("10", 3, 3, 26) + items(21, 26)},
      {"size=10&page=7", summary("10", 3, 3, 26) + items(21, 26)},
      {"size=10&page=0", summary("10", 1, 3, 26) + items(1, 10)},
      {"size=10&page=abc", summary("10", 1, 3, 26) + items(1, 10)},
      {"size=10&page=02", summary("10", 2, 3, 26) + items(11, 20)},
      {"size=13&page=2", summary("13", 2, 2, 26) + items(14, 26)},
      {"page=2", summary("", 1, 1, 26) + items(1, 26)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply reply = get(std::string("/data/paged.asp?") + c.query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              "<dataXML version='2004' type='Recordset' functionName=''>" + c.body + "</dataXML>");
  }
}

TEST_F(ServePagesTest, AForwardCursorCannotCountSoOnlyItsFirstPageIsReached) {
  EXPECT_EQ(get("/data/forward.asp").body,
            "<dataXML version='2004' type='Recordset' functionName=''>" + summary("10", 1, 1, -1) +
                items(1, 10) + "</dataXML>");
}

TEST_F(ServePagesTest, OnlyTheAmpPrefixedSubNameBecomesTheFunctionName) {
  struct Case {
    const char* query;
    const char* functionName;
  };
  const Case cases[] = {
      {"?&amp;subName=list", "list"},
      {"?x=1&amp;subName=%20padded%20", "padded"},
      {"?subName=bare", ""},
      {"?&amp;subName=a%27b%3Cc", "a&apos;b&lt;c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Reply reply = get(std::string("/data/value.asp") + c.query);
    EXPECT_EQ(reply.body, std::string("<dataXML version='2004' type='Empty' functionName='") +
                              c.functionName + "'><![CDATA[]]></dataXML>");
  }
}

TEST_F(ServePagesTest, ADatabaseErrorArrivesAsTheErrorRecord) {
  const std::string prefix = "<![CDATA[errNumber:-2147467259||errDescription:";
  struct Case {
    const char* request;
    const char* inDescription;
  };
  const Case cases[] = {
      {"/data/broken.asp?&amp;subName=b", "nosuch"},
      {"/data/brokenpaged.asp?&amp;subName=b", "nosuch"},
      {"/data/unopened.asp?&amp;subName=b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Reply reply = get(c.request);
    EXPECT_EQ(reply.status, 200);
    const std::string start = "<dataXML version='2004' type='Empty' functionName='b'>" + prefix;
    ASSERT_TRUE(reply.body.starts_with(start)) << reply.body;
    EXPECT_TRUE(reply.body.ends_with("]]></dataXML>")) << reply.body;
    const std::string description =
        reply.body.substr(start.size(), reply.body.size() - start.size() - 13);
    EXPECT_FALSE(description.empty());
    EXPECT_NE(description.find(c.inDescription), std::string::npos) << description;
  }
  // The error stays with its request: the next page on the same host starts clean.
  EXPECT_EQ(get("/data/value.asp?text=x").body,
            "<dataXML version='2004' type='String' functionName=''><![CDATA[x]]></dataXML>");
}

// The client learns which connection failed, never where the server keeps its files: those go to
// the host's log.
TEST_F(ServePagesTest, ADatabaseThatCannotBeOpenedIsNamedWithoutTheServersPaths) {
  const fs::path site = fs::canonical(site_);
  struct Case {
    const char* request;
    std::string described;
    std::string logged;
  };
  const std::string missing =
      "unable to open database file (the file does not exist; a URL ending in ?mode=rwc creates "
      "an empty one)";
  const Case cases[] = {
      {"/data/unopened.asp",
       "cannot open the SQLite database of the connection 'readonly_missing' "
       "(no/such/folder.db): " +
           missing,
       "connection 'readonly_missing': cannot open the SQLite database " +
           (site / "no/such/folder.db").string() + ": " + missing},
      {"/data/elsewhere.asp",
       "cannot open the SQLite database of the page's connection: " + missing,
       "connection 'sqlite:/nonexistent-folder/x.db': cannot open the SQLite database "
       "/nonexistent-folder/x.db: " +
           missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(get(c.request).body,
              std::string("<dataXML version='2004' type='Empty' functionName=''><![CDATA[") +
                  "errNumber:-2147467259||errDescription:" + c.described + "]]></dataXML>");
    const std::string err = readFile(folder_->path() / "serve.err");
    EXPECT_NE(err.find(c.logged), std::string::npos) << err;
  }
}

// A database server that is down or refuses the login: the client learns which connection and the
// database's message, never the server's host, port, user or database; the host's log keeps them.
TEST_F(ServePagesTest, AServerThatCannotBeReachedIsNamedWithoutItsConnectionString) {
  struct Case {
    const char* request;
    const char* described;  // how the description begins
    const char* logged;     // in the host's log
  };
  const Case cases[] = {
      {"/data/pgdown.asp", "cannot connect to the database of the connection 'pg_down': ",
       "connection 'pg_down': connection to server at \"127.0.0.1\", port 1 failed"},
      {"/data/mariadown.asp", "cannot connect to the database of the connection 'maria_down': ",
       "connection 'maria_down': cannot connect to the MariaDB server of "
       "mariadb://bob:***@127.0.0.1:1/payroll: "},
      {"/data/odbcdown.asp", "cannot connect to the database of the connection 'odbc_down': ",
       "connection 'odbc_down': cannot connect to the ODBC data source "
       "odbc:Driver=NoSuchDriver;Server=db.internal;Port=3306;UID=bob;PWD=***;Database=payroll: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::string body = get(c.request).body;
    const std::string start =
        std::string("<dataXML version='2004' type='Empty' functionName=''><![CDATA[") +
        "errNumber:-2147467259||errDescription:" + c.described;
    EXPECT_TRUE(body.starts_with(start)) << body;
    EXPECT_GT(body.size(), start.size() + 13) << "the database's message is missing";
    for (const char* hidden : {"127.0.0.1", "port 1", "db.internal", "3306", "bob", "payroll",
                               "secret", "postgresql:", "odbc:"}) {
      EXPECT_EQ(body.find(hidden), std::string::npos) << hidden << " in " << body;
    }
    const std::string err = readFile(folder_->path() / "serve.err");
    EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  }
}

TEST_F(ServePagesTest, InjectionPayloadsInRequestVariablesAreData) {
  const char* const payloads[] = {
      "t1%27%20OR%20%271%27%3D%271",                                // t1' OR '1'='1
      "%27%20OR%201%3D1%20--",                                      // ' OR 1=1 --
      "%27)%3B%20DROP%20TABLE%20items%3B%20--",                     // '); DROP TABLE items; --
      "t1%3B%20DELETE%20FROM%20items",                              // t1; DELETE FROM items
      "x%27%20UNION%20SELECT%201%2C%20word%20FROM%20secrets%20--",  // ' UNION SELECT ...
      ":t",
  };
  for (const char* payload : payloads) {
    SCOPED_TRACE(payload);
    const Reply reply = get(std::string("/data/filter.asp?t=") + payload);
    EXPECT_EQ(reply.body, "<dataXML version='2004' type='Recordset' functionName=''></dataXML>");
  }
  // A quote in the data is matched as itself, and the table is still whole.
  EXPECT_EQ(get("/data/filter.asp?t=O%27Brien").body,
            "<dataXML version='2004' type='Recordset' functionName=''><item><id type='int'>26</id>"
            "<title type='nvarchar'><![CDATA[O'Brien]]></title></item></dataXML>");
  EXPECT_EQ(get("/data/paged.asp?size=100").body,
            "<dataXML version='2004' type='Recordset' functionName=''>" + summary("100", 1, 1, 26) +
                items(1, 26) + "</dataXML>");
}

TEST_F(ServePagesTest, ALoggingPageAppendsToLogTxtInTheSiteFolder) {
  const fs::path log = site_ / "log.txt";
  fs::remove(log);
  EXPECT_EQ(get("/data/log.asp?note=first+entry").body,
            "<dataXML version='2004' type='Recordset' functionName=''><item><id type='int'>1</id>"
            "</item></dataXML>");
  get("/data/log.asp?note=second");
  std::istringstream lines(readFile(log));
  std::vector<std::string> entry;
  for (std::string line; std::getline(lines, line);) entry.push_back(line);
  ASSERT_EQ(entry.size(), 6u) << readFile(log);
  EXPECT_EQ(entry[0], "first entry");
  EXPECT_FALSE(entry[1].empty());
  EXPECT_EQ(entry[2], "");
  EXPECT_EQ(entry[3], "second");
  EXPECT_EQ(entry[5], "");
  EXPECT_FALSE(fs::exists(site_ / "data" / "log.txt"));
}

TEST_F(ServePagesTest, AChangedPageIsReadAgainAndABrokenChangeKeepsTheLastGoodVersion) {
  const fs::path page = site_ / "data" / "changing.asp.page";
  const std::string one =
      "<dataXML version='2004' type='String' functionName=''><![CDATA[one]]></dataXML>";
  EXPECT_EQ(get("/data/changing.asp").body, one);

  writeFile(page, "result = { value = \"one\" \n");
  EXPECT_EQ(get("/data/changing.asp").body, one);
  EXPECT_NE(readFile(folder_->path() / "serve.err").find("changing.asp.page:1:"),
            std::string::npos);

  writeFile(page, "result = { value = \"two, changed\" }\n");
  EXPECT_EQ(get("/data/changing.asp").body,
            "<dataXML version='2004' type='String' functionName=''><![CDATA[two, changed]]>"
            "</dataXML>");
}

// A file cut to nothing, or to comments, is what an editor or a copy leaves while it writes the
// page: a fault, not a page answering an Empty document.
TEST_F(ServePagesTest, APageFileLeftWithoutSqlOrResultKeepsTheLastGoodVersion) {
  const fs::path page = site_ / "data" / "emptied.asp.page";
  const std::string kept =
      "<dataXML version='2004' type='String' functionName=''><![CDATA[kept]]></dataXML>";
  EXPECT_EQ(get("/data/emptied.asp").body, kept);
  for (const char* text : {"", "# being written\n"}) {
    SCOPED_TRACE(testing::PrintToString(text));
    writeFile(page, text);
    EXPECT_EQ(get("/data/emptied.asp").body, kept);
  }
  const std::string err = readFile(folder_->path() / "serve.err");
  EXPECT_NE(err.find("emptied.asp.page: a page needs sql or result, and this one has neither "
                     "(the page keeps its last good version)"),
            std::string::npos)
      << err;
}

TEST_F(ServePagesTest, APageRenamedOverWithTheSameTimeAndSizeIsReadAgain) {
  const fs::path page = site_ / "data" / "swapped.asp.page";
  const auto answer = [](const char* value) {
    return "<dataXML version='2004' type='String' functionName=''><![CDATA[" + std::string(value) +
           "]]></dataXML>";
  };
  EXPECT_EQ(get("/data/swapped.asp").body, answer("old"));
  // How an editor or a deployment replaces a file: a new one beside it, renamed over the old.
  const fs::path replacement = site_ / "data" / "swapped.tmp";
  writeFile(replacement, "result = { value = \"new\" }\n");
  ASSERT_EQ(fs::file_size(replacement), fs::file_size(page));
  fs::last_write_time(replacement, fs::last_write_time(page));
  fs::rename(replacement, page);
  EXPECT_EQ(get("/data/swapped.asp").body, answer("new"));
}

TEST_F(ServePagesTest, TheExplorerIsOffUnlessTheSiteTurnsItOn) {
  for (const char* path : {"/_aspservice/explorer/", "/_aspservice/explorer/pages.json"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(path).status, 404);
  }
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A database published as deployments do (a new file renamed over the old one) under the running
// host: missing at first, then put in place, replaced while a page reads it, removed, put back.
TEST_F(ServePagesTest, ADatabaseFilePublishedUnderTheHostIsReadFromTheNextPageOn) {
  const fs::path published = site_ / "published.db";
  const auto publish = [&](const std::string& edition, int rows) {
    const fs::path built = site_ / (edition + ".db");
    {
      ado::Connection db = ado::Connection::open("sqlite:" + built.string() + "?mode=rwc");
      db.execute("CREATE TABLE rows (n INTEGER PRIMARY KEY, edition TEXT)");
      db.execute(
          "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < :rows) "
          "INSERT INTO rows SELECT i, :edition FROM k",
          {{"rows", Variant::longInt(rows)}, {"edition", Variant::string(edition)}});
    }
    fs::rename(built, published);
  };
  const auto edition = [] { return get("/data/edition.asp?&amp;subName=e").body; };
  const auto serves = [](const std::string& body, const std::string& value) {
    return body.find("<![CDATA[" + value + "]]>") != std::string::npos;
  };

  std::string body = edition();
  EXPECT_NE(body.find("errDescription:"), std::string::npos) << body;
  EXPECT_NE(body.find("does not exist"), std::string::npos) << body;
  EXPECT_FALSE(fs::exists(published)) << "an empty database was made in its place";

  // More rows than the socket buffers of loopback hold, read at a bounded rate: the page is still
  // reading them when the next edition is published.
  constexpr int kRows = 300000;
  publish("first", kRows);
  EXPECT_TRUE(serves(edition(), "first")) << edition();
  Reply running;
  std::thread reader([&] { running = get("/data/editionrows.asp", "--limit-rate 8M"); });
  std::this_thread::sleep_for(300ms);
  publish("second", 10);
  // The very next page reads it.
  EXPECT_TRUE(serves(body = edition(), "second")) << body;
  reader.join();
  EXPECT_EQ(running.status, 200);
  EXPECT_TRUE(running.body.ends_with("</item></dataXML>"));
  EXPECT_EQ(occurrences(running.body, "<![CDATA[first]]>"), static_cast<std::size_t>(kRows));
  EXPECT_EQ(occurrences(running.body, "second"), 0u);

  fs::remove(published);
  EXPECT_NE((body = edition()).find("does not exist"), std::string::npos) << body;
  EXPECT_FALSE(fs::exists(published));
  publish("third", 1);
  EXPECT_TRUE(serves(body = edition(), "third")) << body;
}

TEST(ServePagesStartTest, ABadPageFileKeepsTheHostFromStarting) {
  struct Case {
    const char* label;
    const char* bad;
    const char* fault;
  };
  const Case cases[] = {
      {"unknown key", "connection = \"main\"\nsqll = \"SELECT 1\"\nwriter = \"result\"\n",
       "bad.asp.page:2:1: key 'sqll': unknown key"},
      {"empty file", "", "bad.asp.page: a page needs sql or result, and this one has neither"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempFolder folder;
    const fs::path site = folder.path() / "site";
    writeFile(site / "site.toml", kSiteToml);
    writeFile(site / "data" / "good.asp.page", "result = { value = 1 }\n");
    writeFile(site / "data" / "bad.asp.page", c.bad);
    Serve serve(buildDir() / "bin" / "aspservice", site, folder.path() / "serve.err");
    EXPECT_FALSE(serve.listening());
    EXPECT_NE(serve.stop(), 0);
    const std::string err = readFile(folder.path() / "serve.err");
    EXPECT_NE(err.find(c.fault), std::string::npos) << err;
    EXPECT_EQ(err.find("good.asp.page"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace asp::pages
