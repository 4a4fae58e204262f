// aspservice fetch run as the built binary: against the built `aspservice serve` on a temporary
// site, against a file and standard input, and against small loopback servers (plain and TLS)
// that answer what a host sends when something goes wrong: a body cut short, a chunked body
// without its last chunk, silence, a bad status, a certificate that does not fit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/aspservice/document_source.h"
#include "apps/aspservice/netrc.h"
#include "platform/ado/connection.h"
#include "platform/ado/recordset.h"
#include "tests/support/serve_process.h"
#include "tests/support/shell.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_host.h"
#include "tests/web/tls_files.h"

namespace asp::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::quoted;
using test::readFile;
using test::runShell;
using test::writeFile;

fs::path buildDir() {
  if (const char* dir = std::getenv("ASPSERVICE_BUILD_DIR"); dir && *dir) return dir;
  return ASPSERVICE_BUILD_DIR_DEFAULT;
}
fs::path binary() { return buildDir() / "bin" / "aspservice"; }

struct FetchRun {
  int code = -1;
  std::string out;
  std::string err;
};

// `aspservice fetch ARGS`, standard input from `input` (else /dev/null), bounded by `timeout`.
FetchRun fetch(const fs::path& scratch, const std::vector<std::string>& args,
               const std::string& input = "/dev/null") {
  std::string command = "timeout 60 " + quoted(binary().string()) + " fetch";
  for (const std::string& arg : args) command += " " + quoted(arg);
  const fs::path err = scratch / "fetch.err";
  command += " <" + quoted(input) + " 2>" + quoted(err.string());
  FetchRun run;
  std::tie(run.code, run.out) = runShell(command);
  run.err = readFile(err);
  return run;
}

// That `run` exited `code` having written `out`, and standard error held `err` (empty: nothing).
void expectRun(const FetchRun& run, int code, const std::string& out, const std::string& err) {
  EXPECT_EQ(run.code, code) << run.err;
  EXPECT_EQ(run.out, out);
  if (err.empty()) {
    EXPECT_EQ(run.err, "");
  } else {
    EXPECT_NE(run.err.find(err), std::string::npos) << run.err;
  }
}

// ---- a loopback server that answers one connection with fixed bytes ----

class CannedServer {
 public:
  // After the response: Close the connection, or Hold it open (silent) until the server goes.
  enum class Then { Close, Hold };

  explicit CannedServer(std::string response, Then then = Then::Close, SSL_CTX* tls = nullptr)
      : response_(std::move(response)), then_(then), tls_(tls) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The request the client sent, once the exchange is over.
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  std::string url(const std::string& path = "/doc.asp") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Each wait is bounded, so a client that never comes or never reads cannot hold a test.
  bool waitFor(int fd, short events) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, events, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void serve() {
    if (!waitFor(listener_, POLLIN)) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    const auto receive = [&](char* data, int size) {
      return ssl ? SSL_read(ssl, data, size)
                 : static_cast<int>(::recv(fd, data, static_cast<std::size_t>(size), 0));
    };
    const auto send = [&](const char* data, int size) {
      return ssl ? SSL_write(ssl, data, size)
                 : static_cast<int>(::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL));
    };
    std::string& request = request_;
    char piece[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      const int n = receive(piece, sizeof piece);
      if (n <= 0) break;
      request.append(piece, static_cast<std::size_t>(n));
    }
    for (std::size_t sent = 0; sent < response_.size();) {
      const int n = send(response_.data() + sent, static_cast<int>(response_.size() - sent));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (then_ == Then::Hold) waitFor(fd, 0);
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }

  std::string response_;
  std::string request_;
  Then then_;
  SSL_CTX* tls_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string header(const std::string& extra, int status = 200, const char* reason = "OK") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: text/xml; charset=utf-8\r\nConnection: close\r\n" + extra + "\r\n";
}

std::string chunked(const std::string& body, std::size_t size, bool last) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += size) {
    const std::string piece = body.substr(i, size);
    char length[16];
    std::snprintf(length, sizeof length, "%zx\r\n", piece.size());
    out += length + piece + "\r\n";
  }
  return last ? out + "0\r\n\r\n" : out;
}

const std::string kTwoRecords =
    "<dataXML version='2004' type='Recordset' functionName=''><item><id type='int'>1</id></item>"
    "<item><id type='int'>2</id></item></dataXML>";
const std::string kHalf = kTwoRecords.substr(0, kTwoRecords.size() - 20);

// ---- the suite: a served site, a scratch folder and two TLS certificates ----

const char* const kSiteToml =
    "registry = \"registry\"\naccess_log = \"\"\n[limits]\ndrain_delay = 0\n"
    "[connections]\nmain = \"sqlite:test.db\"\n";
// A certificate issued through an intermediate authority, as most are.
const char* const kSiteTls =
    "[tls]\nlisten = \"127.0.0.1:0\"\ncertificate = \"served.crt\"\nkey = \"served.key\"\n";

const std::pair<const char*, const char*> kPages[] = {
    {"data/items.asp.page",
     "connection = \"main\"\n"
     "sql = \"SELECT id, title, price, views, active, born, thumb FROM items ORDER BY id\"\n"
     "writer = \"result\"\n"},
    {"data/paged.asp.page",
     "connection = \"main\"\nsql = \"SELECT id FROM items ORDER BY id\"\nwriter = \"resultpage\"\n"
     "[paging]\npagesizes = { var = \"size\" }\ncurrentPage = { var = \"page\" }\n"},
    {"data/value.asp.page", "result = { var = \"text\" }\n"},
    {"data/broken.asp.page",
     "connection = \"main\"\nsql = \"SELECT * FROM nosuch\"\nwriter = \"result\"\n"},
    {"data/counted.asp.page",
     "connection = \"main\"\nsql = \"SELECT count(*) FROM items\"\nwriter = \"result\"\n"},
    // Far past the host's response buffer, so the body goes out chunked.
    {"data/many.asp.page",
     "connection = \"main\"\n"
     "sql = \"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
     "SELECT i AS id, 'row ' || i AS label FROM n\"\n"
     "writer = \"result\"\n"},
};

class FetchCommandTest : public ::testing::Test {
 protected:
  // The site is made and served once, by the first case; a fault there fails every case (a
  // failure in SetUpTestSuite would report them all as skipped).
  void SetUp() override {
    if (!folder_) makeSite();
    ASSERT_TRUE(server_ && server_->listening()) << "the served site could not be set up";
  }
  static void makeSite() {
    folder_ = new test::TempFolder();
    const fs::path site = folder_->path() / "site";
    writeFile(site / "site.toml", std::string(kSiteToml) + kSiteTls);
    chain_ = new web::test::TlsChain(web::test::makeTlsChain(site, "served"));
    for (const auto& [path, text] : kPages) writeFile(site / path, text);
    {
      ado::Connection db = ado::Connection::open("sqlite:test.db?mode=rwc", site);
      db.execute(
          "CREATE TABLE items (id INTEGER PRIMARY KEY, title NVARCHAR(40), price MONEY, "
          "views BIGINT, active BOOLEAN, born DATE, thumb BLOB)");
      db.execute(
          "INSERT INTO items VALUES (1, 'Fish & Chips', 4.25, 9007199254740993, 1, "
          "'1994-05-05', x'00ff')");
      db.execute("INSERT INTO items VALUES (2, '東京 \"quoted\", comma', 8.5, -1, 0, NULL, NULL)");
      db.execute("INSERT INTO items VALUES (3, NULL, NULL, NULL, NULL, NULL, NULL)");
    }
    const auto [code, out] = runShell(
        "XDG_CONFIG_HOME=" + quoted((folder_->path() / "config").string()) + " " +
        quoted(binary().string()) + " register --registry " + quoted((site / "registry").string()) +
        " " + quoted(test::ModuleRegistration::modulePath().string()) + " 2>&1");
    ASSERT_EQ(code, 0) << out;
    server_ = new test::ServeProcess(binary(), site, folder_->path() / "serve.err");
    ASSERT_TRUE(server_->listening()) << readFile(folder_->path() / "serve.err");
    tlsUrl_ = server_->nextUrl();
  }
  static void TearDownTestSuite() {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0) << readFile(folder_->path() / "serve.err");
    }
    delete server_;
    delete chain_;
    delete folder_;
  }

  static const fs::path& scratch() { return folder_->path(); }
  static std::string page(const std::string& pathAndQuery) { return server_->url() + pathAndQuery; }
  static FetchRun fetchArgs(const std::vector<std::string>& args) { return fetch(scratch(), args); }

  static test::TempFolder* folder_;
  static test::ServeProcess* server_;
  static web::test::TlsChain* chain_;  // what the site's TLS listener serves
  static std::string tlsUrl_;
};

test::TempFolder* FetchCommandTest::folder_ = nullptr;
test::ServeProcess* FetchCommandTest::server_ = nullptr;
web::test::TlsChain* FetchCommandTest::chain_ = nullptr;
std::string FetchCommandTest::tlsUrl_;

const std::string kItemsCsv =
    "id,title,price,views,active,born,thumb\r\n"
    "1,Fish & Chips,4.25,9007199254740993,True,1994-05-05,AP8=\r\n"
    "2,\"東京 \"\"quoted\"\", comma\",8.5,-1,False,,\r\n"
    "3,,,,,,\r\n";

// Money as a string of its exact digits, a bigint past 2^53 - 1 as a string of its digits.
const std::string kItemsRows =
    "{\"id\":1,\"title\":\"Fish & Chips\",\"price\":\"4.25\",\"views\":\"9007199254740993\","
    "\"active\":true,\"born\":\"1994-05-05\",\"thumb\":\"AP8=\"}\n"
    "{\"id\":2,\"title\":\"東京 \\\"quoted\\\", comma\",\"price\":\"8.5\",\"views\":-1,"
    "\"active\":false,\"born\":null,\"thumb\":null}\n"
    "{\"id\":3,\"title\":\"\",\"price\":null,\"views\":null,\"active\":null,\"born\":null,"
    "\"thumb\":null}\n";

TEST_F(FetchCommandTest, APageInEachFormat) {
  struct Case {
    const char* format;
    std::string output;
  };
  const Case cases[] = {
      {"csv", kItemsCsv},
      {"ndjson", kItemsRows},
      {"json",
       "{\"version\":\"2004\",\"type\":\"Recordset\",\"functionName\":\"items\",\"paging\":null,"
       "\"columns\":["
       "{\"name\":\"id\",\"type\":\"int\"},{\"name\":\"title\",\"type\":\"nvarchar\"},"
       "{\"name\":\"price\",\"type\":\"money\"},{\"name\":\"views\",\"type\":\"bigint\"},"
       "{\"name\":\"active\",\"type\":\"unknown\"},{\"name\":\"born\",\"type\":\"date\"},"
       "{\"name\":\"thumb\",\"type\":\"image\"}],\"rows\":[\n" +
           [] {
             // The NDJSON lines, joined as the rows of one array.
             std::string rows = kItemsRows;
             for (std::size_t at = rows.find("}\n{"); at != std::string::npos;
                  at = rows.find("}\n{", at)) {
               rows.replace(at, 3, "},\n{");
             }
             return rows;
           }() +
           "]}\n"},
      {"table",
       " id | title                | price |            views | active | born       | thumb\n"
       "----+----------------------+-------+------------------+--------+------------+-------\n"
       "  1 | Fish & Chips         |  4.25 | 9007199254740993 | True   | 1994-05-05 | AP8=\n"
       "  2 | 東京 \"quoted\", comma |   8.5 |               -1 | False  |            | \n"
       "  3 |                      |       |                  |        |            | \n"
       "(3 rows)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const FetchRun run =
        fetchArgs({page("/data/items.asp?&amp;subName=items"), "--format", c.format});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, c.output);
  }
}

// The host's TLS listener sends its whole chain: fetch, trusting the root alone, verifies it.
TEST_F(FetchCommandTest, APageOverTheHostsTlsListener) {
  ASSERT_TRUE(tlsUrl_.starts_with("https://127.0.0.1:")) << tlsUrl_;
  struct Case {
    const char* name;
    std::vector<std::string> trust;
    int code;
    std::string out;
    std::string err;  // a part of standard error, "" when it must be empty
  };
  const Case cases[] = {
      {"trusting the root", {"--cacert", chain_->rootAuthority.string()}, 0, kItemsCsv, ""},
      {"trusting the system's authorities", {}, 1, "", "the TLS handshake failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {tlsUrl_ + "/data/items.asp?&amp;subName=items", "-f", "csv"};
    args.insert(args.end(), c.trust.begin(), c.trust.end());
    const FetchRun run = fetchArgs(args);
    expectRun(run, c.code, c.out, c.err);
  }
}

TEST_F(FetchCommandTest, PagedSingleAndLongDocuments) {
  struct Case {
    std::string request;
    const char* format;
    std::string output;
  };
  std::string many = "id,label\r\n";
  for (int i = 1; i <= 20000; ++i) many += std::to_string(i) + ",row " + std::to_string(i) + "\r\n";
  const Case cases[] = {
      {"/data/paged.asp?size=2&page=2", "json",
       "{\"version\":\"2004\",\"type\":\"Recordset\",\"functionName\":\"\",\"paging\":{\"size\":2,"
       "\"page\":2,"
       "\"pages\":2,\"recordCount\":3},\"columns\":[{\"name\":\"id\",\"type\":\"int\"}],"
       "\"rows\":[\n{\"id\":3}\n]}\n"},
      {"/data/value.asp?text=hello%2C+world&amp;subName=v", "csv", "value\r\n\"hello, world\"\r\n"},
      {"/data/value.asp?text=%E6%9D%B1", "ndjson", "{\"value\":\"東\"}\n"},
      {"/data/many.asp", "csv", many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const FetchRun run = fetchArgs({page(c.request), "--format", c.format});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out == c.output) << run.out.substr(0, 400);
  }
}

TEST_F(FetchCommandTest, AFileStandardInputAndAnOutputFileGiveTheSameRecords) {
  const fs::path document = scratch() / "items.xml";
  writeFile(document, test::runShell("curl -s --max-time 30 " +
                                     quoted(page("/data/items.asp?&amp;subName=items")))
                          .second);
  const fs::path output = scratch() / "items.csv";
  fs::remove(output);
  EXPECT_EQ(fetchArgs({document.string(), "--format", "csv"}).out, kItemsCsv);
  EXPECT_EQ(fetch(scratch(), {"-", "-f", "csv"}, document.string()).out, kItemsCsv);
  const FetchRun toFile =
      fetchArgs({page("/data/items.asp"), "-f", "csv", "--output", output.string()});
  EXPECT_EQ(toFile.code, 0) << toFile.err;
  EXPECT_EQ(toFile.out, "");
  EXPECT_EQ(readFile(output), kItemsCsv);
}

TEST_F(FetchCommandTest, TheErrorRecordExitsTwoAndLeavesTheOutputFileAlone) {
  const fs::path output = scratch() / "kept.csv";
  writeFile(output, "what was there\n");
  const FetchRun run =
      fetchArgs({page("/data/broken.asp?&amp;subName=b"), "--output", output.string()});
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "aspservice fetch: error -2147467259: no such table: nosuch\n");
  EXPECT_EQ(readFile(output), "what was there\n");
}

TEST_F(FetchCommandTest, FailuresBeforeAnyRecordExitOne) {
  std::uint16_t closedPort = 0;
  {
    // Its port is free again once it has gone: nothing listens there.
    CannedServer gone("");
    closedPort = gone.port();
  }
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {{page("/data/nosuch.asp")}, 1, "aspservice fetch: HTTP status 404 Not Found from http://"},
      {{page("/data/counted.asp")},
       1,
       "line 1, column 70: Couldn't find end of Start Tag count (a field's element name is its "
       "column's name"},
      {{"http://127.0.0.1:" + std::to_string(closedPort) + "/x"}, 1, "cannot connect"},
      {{"ftp://127.0.0.1/x"}, 1, "the scheme is ftp, not http or https"},
      {{"http://user:secret@127.0.0.1/x"},
       1,
       "a user name or password in the URL is not supported"},
      {{"ftp://user:secret@127.0.0.1/x"}, 1, "a user name or password"},
      {{(scratch() / "no-such-file.xml").string()}, 1, "cannot open"},
      {{scratch().string()}, 1, "cannot read"},
      {{page("/data/items.asp"), "--output", scratch().string()}, 1, "cannot open"},
      {{page("/data/items.asp"), "--format", "yaml"}, 105, "--format: yaml not in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const FetchRun run = fetchArgs(c.args);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
  }
}

TEST_F(FetchCommandTest, WhatALoopbackServerSends) {
  struct Case {
    const char* name;
    std::string response;
    CannedServer::Then then;
    int code;
    std::string out;
    std::string err;  // a part of standard error, "" when it must be empty
  };
  const std::string sized =
      header("Content-Length: " + std::to_string(kTwoRecords.size()) + "\r\n");
  const Case cases[] = {
      {"a whole document ended by the close", header("") + kTwoRecords, CannedServer::Then::Close,
       0, "id\r\n1\r\n2\r\n", ""},
      {"a whole chunked document in small chunks",
       header("Transfer-Encoding: chunked\r\n") + chunked(kTwoRecords, 5, true),
       CannedServer::Then::Close, 0, "id\r\n1\r\n2\r\n", ""},
      {"half a document ended by the close", header("") + kHalf, CannedServer::Then::Close, 3,
       "id\r\n1",
       "aspservice fetch: the document is cut off: the input ended before the document did, after "
       "1 record (no </dataXML>); the output is partial: 1 record was written\n"},
      {"a body shorter than its Content-Length", sized + kHalf, CannedServer::Then::Close, 3,
       "id\r\n1",
       "the connection closed before the Content-Length bytes arrived; the output is partial"},
      {"a chunked body without its last chunk",
       header("Transfer-Encoding: chunked\r\n") + chunked(kTwoRecords, 40, false),
       CannedServer::Then::Close, 3, "id\r\n1\r\n2",
       "the connection closed before the body's last chunk; the output is partial: 2 records were "
       "written"},
      {"silence after the header", header("Transfer-Encoding: chunked\r\n"),
       CannedServer::Then::Hold, 3, "", "the document is cut off: no data for 0.5 s"},
      {"a status other than 200",
       header("Content-Length: 5\r\n", 500, "Internal Server Error") + "oops!",
       CannedServer::Then::Close, 1, "", "HTTP status 500 Internal Server Error from http://"},
      {"a redirect", header("Location: /elsewhere.asp\r\nContent-Length: 0\r\n", 302, "Found"),
       CannedServer::Then::Close, 1, "", "/doc.asp (Location: /elsewhere.asp)\n"},
      {"a coded body", header("Content-Encoding: gzip\r\n") + kTwoRecords,
       CannedServer::Then::Close, 1, "", "the content coding 'gzip', which fetch does not decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(c.response, c.then);
    const FetchRun run = fetchArgs({server.url(), "--format", "csv", "--timeout", "0.5"});
    expectRun(run, c.code, c.out, c.err);
  }
}

// A self-signed certificate for `names` (a subjectAltName value), made by the openssl tool.
struct Certificate {
  fs::path cert;
  fs::path key;
};
Certificate makeCertificate(const fs::path& folder, const std::string& stem,
                            const std::string& names) {
  Certificate made{folder / (stem + ".pem"), folder / (stem + ".key")};
  const auto [code, out] = runShell(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=aspservice-test -addext " +
      quoted("subjectAltName=" + names) + " -keyout " + quoted(made.key.string()) + " -out " +
      quoted(made.cert.string()) + " 2>&1");
  EXPECT_EQ(code, 0) << out;
  return made;
}

SSL_CTX* serverContext(const Certificate& certificate) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(context, certificate.cert.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context, certificate.key.c_str(), SSL_FILETYPE_PEM), 1);
  return context;
}

TEST_F(FetchCommandTest, HttpsChecksTheCertificateAndItsName) {
  const Certificate good = makeCertificate(scratch(), "good", "IP:127.0.0.1");
  const Certificate otherName = makeCertificate(scratch(), "other", "DNS:other.invalid");
  const web::test::TlsChain chain = web::test::makeTlsChain(scratch(), "chained");
  SSL_CTX* goodContext = serverContext(good);
  SSL_CTX* otherContext = serverContext(otherName);
  SSL_CTX* chainContext = serverContext({chain.served.certificate, chain.served.key});
  struct Case {
    const char* name;
    SSL_CTX* server;
    std::vector<std::string> extra;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"trusted", goodContext, {"--cacert", good.cert.string()}, 0, ""},
      {"not trusted", goodContext, {}, 1, "the TLS handshake failed"},
      {"trusted through an intermediate by its root",
       chainContext,
       {"--cacert", chain.rootAuthority.string()},
       0,
       ""},
      {"trusted but for another name",
       otherContext,
       {"--cacert", otherName.cert.string()},
       1,
       "the TLS handshake failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(
        header("Content-Length: " + std::to_string(kTwoRecords.size()) + "\r\n") + kTwoRecords,
        CannedServer::Then::Close, c.server);
    std::vector<std::string> args = {server.url(), "--format", "csv", "--timeout", "10"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const FetchRun run = fetchArgs(args);
    EXPECT_EQ(run.code, c.code) << run.err;
    if (c.code == 0) {
      EXPECT_EQ(run.out, "id\r\n1\r\n2\r\n");
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
  }
  SSL_CTX_free(goodContext);
  SSL_CTX_free(otherContext);
  SSL_CTX_free(chainContext);
}

// --user, --netrc-file and --header put into the request what curl's do; a header given wins over
// --user, --user over the netrc file.
TEST(FetchRequestTest, CredentialsAndHeadersAsCurlSendsThem) {
  const test::TempFolder scratch("fetch-request");
  const fs::path netrc = scratch / "netrc";
  writeFile(netrc, "machine 127.0.0.1 login bob password \"p w\"\n");
  const fs::path other = scratch / "other-netrc";
  writeFile(other, "machine elsewhere login x password y\ndefault login anon password guest\n");
  const std::string document =
      "<dataXML version='2004' type='Integer' functionName=''>"
      "<![CDATA[1]]></dataXML>";
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(document.size()) + "\r\n\r\n" +
      document;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> present;  // request lines
    std::vector<std::string> absent;   // nor any line starting so
  };
  const Case cases[] = {
      {"--user with its password",
       {"--user", "alice:s3:cret"},
       {"Authorization: Basic YWxpY2U6czM6Y3JldA=="},
       {}},
      {"a netrc entry for the host",
       {"--netrc-file", netrc.string()},
       {"Authorization: Basic Ym9iOnAgdw=="},
       {}},
      {"the netrc default entry",
       {"--netrc-file", other.string()},
       {"Authorization: Basic YW5vbjpndWVzdA=="},
       {}},
      {"--user over the netrc file",
       {"--netrc-file", netrc.string(), "-u", "carol:c"},
       {"Authorization: Basic Y2Fyb2w6Yw=="},
       {}},
      {"headers added, replaced and taken out",
       {"-H", "X-Trace:  42 ", "--header", "Accept: application/xml", "-H", "User-Agent:"},
       {"X-Trace: 42", "Accept: application/xml"},
       {"Accept: text/xml", "User-Agent"}},
      {"a header given wins over --user",
       {"-u", "alice:a", "-H", "Authorization: Bearer t"},
       {"Authorization: Bearer t"},
       {"Authorization: Basic"}},
      {"nothing asked, no credentials", {}, {"Accept: text/xml"}, {"Authorization"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(response);
    // The flags before the URL, as curl is called: a header flag takes one value, not the URL.
    std::vector<std::string> args{"-f", "csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(server.url());
    const FetchRun run = fetch(scratch.path(), args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "value\r\n1\r\n");
    const std::string request = server.request();
    for (const std::string& line : c.present) {
      EXPECT_NE(request.find("\r\n" + line + "\r\n"), std::string::npos) << request;
    }
    for (const std::string& line : c.absent) {
      EXPECT_EQ(request.find("\r\n" + line), std::string::npos) << request;
    }
  }
}

// What fetch refuses before it sends anything.
TEST(FetchRequestTest, BadHeadersAndAPasswordWithoutATerminalFailBeforeSending) {
  const test::TempFolder scratch("fetch-request");
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-H", "NoColon", "http://127.0.0.1:9/x.asp"}, "--header 'NoColon' is not \"Name: value\""},
      {{"-H", "Bad Name: x", "http://127.0.0.1:9/x.asp"}, "is not \"Name: value\""},
      {{"-u", "alice", "http://127.0.0.1:9/x.asp"},
       "--user alice without a password needs a terminal to ask it on"},
      {{"-u", "alice:a", "-"}, "--user, --netrc and --header are for an http:// or https:// URL"},
      {{"--netrc-file", (scratch / "none").string(), "http://127.0.0.1:9/x.asp"},
       "cannot read the netrc file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // setsid: no controlling terminal, as under a scheduler.
    std::string command = "setsid -w timeout 20 " + quoted(binary().string()) + " fetch";
    for (const std::string& arg : c.args) command += " " + quoted(arg);
    const auto [code, out] = runShell(command + " </dev/null 2>&1");
    EXPECT_EQ(code, 1) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

// The login a netrc file gives for a host, as curl reads the file.
TEST(NetrcTest, TheHostsEntryElseTheDefault) {
  const std::string text =
      "# ignored? no: netrc has no comments, but a word that is no keyword is passed over\n"
      "machine other.example login o password op\n"
      "machine Shop.Example\n  login alice\n  password \"s3 cr\\\"et\"\n  account x\n"
      "macdef init\nmachine shop.example login macro password inside\n\n"
      "machine shop.example login second password no\n"
      "machine nopass.example login nopass\n"
      "default login anon password guest\n";
  const struct {
    const char* host;
    std::optional<NetrcLogin> expected;
  } cases[] = {
      {"shop.example", NetrcLogin{"alice", "s3 cr\"et"}},
      {"other.example", NetrcLogin{"o", "op"}},
      {"nopass.example", NetrcLogin{"nopass", ""}},
      {"elsewhere.example", NetrcLogin{"anon", "guest"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::optional<NetrcLogin> got = netrcLogin(text, c.host);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    EXPECT_EQ(got->login, c.expected->login);
    EXPECT_EQ(got->password, c.expected->password);
  }
  EXPECT_FALSE(netrcLogin("machine a login b password c\n", "z").has_value());
  EXPECT_FALSE(netrcLogin("", "z").has_value());
}

TEST(FetchUrlTest, UrlsAndTheRequestsTheyMake) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
    const char* hostHeader;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/data/x.asp?a=1&amp;subName=y", false, "127.0.0.1", "8080",
       "/data/x.asp?a=1&amp;subName=y", "127.0.0.1:8080"},
      {"HTTP://Example.com", false, "Example.com", "80", "/", "Example.com"},
      {"http://h:80/", false, "h", "80", "/", "h"},
      {"https://h/p#fragment", true, "h", "443", "/p", "h"},
      {"https://h:8443", true, "h", "8443", "/", "h:8443"},
      {"http://[::1]:9/x", false, "::1", "9", "/x", "[::1]:9"},
      {"http://h?q=1", false, "h", "80", "/?q=1", "h"},
      {"http://h/a b/東?x=\"y\"&z=%41", false, "h", "80", "/a%20b/%E6%9D%B1?x=%22y%22&z=%41", "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const HttpUrl url = parseHttpUrl(c.url);
    EXPECT_EQ(url.tls, c.tls);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
    EXPECT_EQ(url.hostHeader, c.hostHeader);
  }
  const char* const bad[] = {
      "ftp://h/",
      "http://user:pw@h/",
      "http:///x",
      "http://h:0/",
      "http://h:65536/",
      "http://h:/",
      "http://h:x/",
      "http://[::1/",
      "http://::1/",
      "http://[host]/",
      "http://h:99999999999999999999/",
  };
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    EXPECT_THROW(parseHttpUrl(url), SourceError);
  }
}

}  // namespace
}  // namespace asp::app
