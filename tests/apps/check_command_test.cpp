// `aspservice check` as a process: a good site passes; each kind of fault serve would stop on
// fails it with serve's message; a SQL typo is found only with --connect, naming the page file and
// the database's message, and a driver that holds whole results is a warning; a component that
// cannot be created stops both with the command that mends it; --help on every command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/serve_process.h"
#include "tests/support/temp_folder.h"
#include "tests/web/http_client.h"
#include "tests/web/tls_files.h"

namespace asp::app {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string output;  // standard output and standard error together
};

Outcome run(const std::string& arguments) {
  Outcome outcome;
  // Bounded: a serve that finds no fault would otherwise serve on.
  const std::string command =
      "timeout 20 " + std::string(ASPSERVICE_BINARY) + " " + arguments + " 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return outcome;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    outcome.output.append(buffer, n);
  const int status = ::pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

std::string readText(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Registers the built module in `registry`.
void registerModule(const fs::path& registry, const fs::path& module = ASPSERVICE_MODULE) {
  const std::string command = std::string(ASPSERVICE_BINARY) + " register --registry " +
                              registry.string() + " " + module.string() + " >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

class CheckCommandTest : public ::testing::Test {
 protected:
  CheckCommandTest() {
    // The commands run below find the registry through the environment they inherit.
    ::setenv("ASPSERVICE_REGISTRY", registry_.c_str(), 1);
    registerModule(registry_);
    write(site_ / "site.toml", "[connections]\nmain = \"sqlite:shop.db\"\n");
    write(site_ / "data" / "items.asp.page",
          "connection = \"main\"\nsql = \"SELECT id, title FROM items WHERE id > :after\"\n"
          "writer = \"result\"\n[params]\nafter = { var = \"after\" }\n");
    const std::string made = "sqlite3 " + (site_ / "shop.db").string() +
                             " 'CREATE TABLE items (id INTEGER, title TEXT)'";
    EXPECT_EQ(std::system(made.c_str()), 0);
  }
  Outcome check(const std::string& extra = {}) {
    return run("check --site " + site_.string() + (extra.empty() ? "" : " " + extra));
  }

  asp::test::TempFolder folder_{"check-command"};
  const fs::path site_ = folder_.path() / "site";
  const fs::path registry_ = folder_.path() / "registry";
};

TEST_F(CheckCommandTest, AGoodSitePassesWithAndWithoutConnecting) {
  for (const char* extra : {"", "--connect"}) {
    SCOPED_TRACE(extra);
    const Outcome outcome = check(extra);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("the site is good"), std::string::npos) << outcome.output;
  }
}

TEST_F(CheckCommandTest, EachKindOfFaultFailsWithServesMessage) {
  struct Case {
    const char* name;
    const char* file;  // written below the site folder
    const char* text;
    const char* message;
  };
  static const Case cases[] = {
      {"an unknown site.toml key", "site.toml", "workerz = 2\n",
       "site.toml:1:1: key 'workerz': unknown key: did you mean 'workers'?"},
      {"a bad listen address", "site.toml", "listen = \"nowhere\"\n",
       "key 'listen': listen address \"nowhere\" is not HOST:PORT"},
      {"a page file's fault", "data/broken.asp.page", "connection = \"main\"\nsql = 5\n",
       "the site's page files have faults:\n  "},
      {"a page naming no connection", "data/lost.asp.page",
       "connection = \"missing\"\nsql = \"SELECT 1\"\nwriter = \"result\"\n", "lost.asp.page:1:"},
      {"an access log that cannot be written", "site.toml",
       "access_log = \"no/such/folder/access.log\"\n", "cannot open the access log"},
      // The folder is data/: a rule for /Data would never apply and leave data/ open.
      {"an access rule matching no page or folder", "site.toml",
       "[[access]]\npath = \"/Data\"\nfrom = [\"::1\"]\n",
       "site.toml:2:8: key 'access[0].path': /Data matches no page or folder of the site"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = site_ / c.file;
    std::string before;
    if (fs::exists(file)) {
      std::ifstream in(file);
      before.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Before what the file holds: a key after [connections] would be one of its entries.
    write(file, c.text + before);
    const Outcome checked = check();
    EXPECT_EQ(checked.status, 1) << checked.output;
    EXPECT_NE(checked.output.find(c.message), std::string::npos) << checked.output;
    // serve stops on the same fault with the same message, before it listens.
    const Outcome served = run("serve --site " + site_.string() + " --listen 127.0.0.1:0");
    EXPECT_EQ(served.status, 1) << served.output;
    EXPECT_NE(served.output.find(c.message), std::string::npos) << served.output;
    if (before.empty()) {
      fs::remove(file);
    } else {
      write(file, before);
    }
  }
}

// A TLS pair serve would refuse fails check too; one serve would warn of is warned of.
TEST_F(CheckCommandTest, TheTlsPairIsCheckedAsServeLoadsIt) {
  const web::test::TlsPair one = web::test::makeTlsPair(site_, "one");
  const web::test::TlsPair two = web::test::makeTlsPair(site_, "two");
  const auto withTls = [&](const fs::path& certificate, const fs::path& key) {
    write(site_ / "site.toml", "[tls]\nlisten = \"127.0.0.1:0\"\ncertificate = \"" +
                                   certificate.string() + "\"\nkey = \"" + key.string() +
                                   "\"\n[connections]\nmain = \"sqlite:shop.db\"\n");
  };
  withTls(one.certificate, one.key);
  const Outcome good = check();
  EXPECT_EQ(good.status, 0) << good.output;
  withTls(one.certificate, two.key);
  const Outcome mismatched = check();
  EXPECT_EQ(mismatched.status, 1) << mismatched.output;
  EXPECT_NE(mismatched.output.find(two.key.string()), std::string::npos) << mismatched.output;
  ::chmod(one.key.c_str(), 0640);
  withTls(one.certificate, one.key);
  const Outcome readable = check();
  EXPECT_EQ(readable.status, 0) << readable.output;
  EXPECT_NE(readable.output.find("warning"), std::string::npos) << readable.output;
}

// What would serve but is weaker than it looks is told, by check as by serve.
TEST_F(CheckCommandTest, WeakCredentialsAreWarnedOf) {
  write(site_ / "users",
        "sha:$6$saltsalt$qFmFH.bQmmtXzyBY0s9v7Oicd2z4XSIecDzlB5KiA2/jctKu9YterLp8wwnSq.qc.eoxq"
        "OmSuNp2xS0ktL3nh/\nstrong:$y$j9T$abc$def\n");
  ::chmod((site_ / "users").c_str(), 0644);
  write(site_ / "site.toml",
        "listen = \"0.0.0.0:0\"\n[[access]]\npath = \"/data\"\nusers = \"users\"\n"
        "[connections]\nmain = \"sqlite:shop.db\"\n");
  const Outcome outcome = check();
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  const std::string users = (site_ / "users").string();
  for (const std::string& expected :
       {std::string("access rules take Basic passwords over plain HTTP on 0.0.0.0"),
        users + " is readable by others than its owner (mode 0644)",
        users + ": user sha: a $6$ (SHA-512) hash of 5000 rounds"}) {
    EXPECT_NE(outcome.output.find(expected), std::string::npos) << expected << "\n"
                                                                << outcome.output;
  }
  EXPECT_EQ(outcome.output.find("user strong"), std::string::npos) << outcome.output;
  EXPECT_EQ(outcome.output.find("qFmFH"), std::string::npos) << "a hash in a message";
}

TEST_F(CheckCommandTest, ASqlTypoIsFoundOnlyWhenConnecting) {
  write(site_ / "data" / "typo.asp.page",
        "connection = \"main\"\nsql = \"SELECT id, titel FROM items\"\nwriter = \"result\"\n");
  const Outcome offline = check();
  EXPECT_EQ(offline.status, 0) << offline.output;
  const Outcome connected = check("--connect");
  EXPECT_EQ(connected.status, 1) << connected.output;
  EXPECT_NE(connected.output.find("the site's databases have faults:\n  data/typo.asp.page: "
                                  "connection 'main': no such column: titel"),
            std::string::npos)
      << connected.output;
  EXPECT_EQ(connected.output.find("items.asp.page"), std::string::npos) << connected.output;
}

TEST_F(CheckCommandTest, AConnectionThatDoesNotOpenIsNamedOnce) {
  write(site_ / "site.toml",
        "[connections]\nmain = \"sqlite:shop.db\"\ngone = \"sqlite:gone.db?mode=ro\"\n");
  write(site_ / "data" / "gone.asp.page",
        "connection = \"gone\"\nsql = \"SELECT 1\"\nwriter = \"result\"\n");
  const Outcome outcome = check("--connect");
  EXPECT_EQ(outcome.status, 1) << outcome.output;
  EXPECT_NE(outcome.output.find("connection 'gone': "), std::string::npos) << outcome.output;
  EXPECT_EQ(outcome.output.find("gone.asp.page"), std::string::npos) << outcome.output;
}

// A driver that reads whole results is a warning of --connect, not a fault: ODBC's SQLite driver
// without StepAPI=1, and none with it or natively.
TEST_F(CheckCommandTest, ADriverThatHoldsWholeResultsIsAWarning) {
  const std::string file = (site_ / "shop.db").string();
  std::string connections =
      "[connections]\nmain = \"sqlite:shop.db\"\nheld = \"odbc:Driver={SQLite3};Database=" + file +
      "\"\nstreamed = \"odbc:Driver={SQLite3};Database=" + file + ";StepAPI=1\"\n";
  // MariaDB's ODBC driver and the native backend on the same server, where scripts/test starts
  // one; TOML's literal strings take the connection strings as they are.
  const char* maria = std::getenv("ASPSERVICE_TEST_MARIADB");
  const char* native = std::getenv("ASPSERVICE_TEST_MARIADB_NATIVE");
  if (maria != nullptr && native != nullptr) {
    connections += std::string("maria = '") + maria + "'\nnative = '" + native + "'\n";
  }
  write(site_ / "site.toml", connections);
  const Outcome outcome = check("--connect");
  if (maria != nullptr && native != nullptr) {
    EXPECT_NE(outcome.output.find("warning: connection 'maria': the MariaDB/MySQL ODBC driver "
                                  "reads a query's whole result"),
              std::string::npos)
        << outcome.output;
    EXPECT_EQ(outcome.output.find("'native'"), std::string::npos) << outcome.output;
  }
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("warning: connection 'held': the SQLite ODBC driver reads a "
                                "query's whole result into memory"),
            std::string::npos)
      << outcome.output;
  EXPECT_EQ(outcome.output.find("'streamed'"), std::string::npos) << outcome.output;
  EXPECT_EQ(outcome.output.find("'main'"), std::string::npos) << outcome.output;
}

// Without the component every page would answer a bare 500: check and serve stop at once, saying
// why and how to mend it.
TEST_F(CheckCommandTest, AComponentThatCannotBeCreatedStopsCheckAndServe) {
  const fs::path moved = folder_.path() / "moved.so";
  struct Case {
    const char* name;
    std::function<void()> arrange;  // spoils the registry
    std::string reason;
  };
  const std::string registry = registry_.string();
  const Case cases[] = {
      {"no registry", [&] { fs::remove(registry_); },
       "the registry " + registry + " does not exist"},
      {"an empty registry", [&] { write(registry_, ""); },
       "the registry " + registry + " is empty"},
      {"a registry without it", [&] { write(registry_, "[Other\\Key]\n@=\"x\"\n"); },
       "the registry " + registry + " does not register quorl_aspservice.aspservice"},
      {"its module moved",
       [&] {
         fs::copy_file(ASPSERVICE_MODULE, moved, fs::copy_options::overwrite_existing);
         registerModule(registry_, moved);
         fs::remove(moved);
       },
       "the module " + moved.string() + " the registry " + registry + " names is not there"},
  };
  const std::string mend = "\n  register it: aspservice register --registry " + registry + " " +
                           fs::canonical(ASPSERVICE_MODULE).string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    for (const std::string& command :
         {"check --site " + site_.string(),
          "serve --site " + site_.string() + " --listen 127.0.0.1:0"}) {
      SCOPED_TRACE(command);
      const Outcome outcome = run(command);
      EXPECT_EQ(outcome.status, 1) << outcome.output;
      EXPECT_NE(outcome.output.find(
                    "the component quorl_aspservice.aspservice cannot be created: " + c.reason),
                std::string::npos)
          << outcome.output;
      EXPECT_NE(outcome.output.find(mend), std::string::npos) << outcome.output;
    }
    registerModule(registry_);
  }
}

// A folder that is not the site meant (no site.toml, no page file) is told, and still passes.
TEST_F(CheckCommandTest, AFolderWithoutSiteFileOrPagesIsWarnedOf) {
  const fs::path empty = folder_.path() / "empty";
  fs::create_directories(empty);
  const Outcome outcome = run("check --site " + empty.string());
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("warning: no site.toml in " + empty.string()), std::string::npos)
      << outcome.output;
  EXPECT_NE(outcome.output.find("warning: no page file (*.page) below " + empty.string()),
            std::string::npos)
      << outcome.output;
}

// While serving, the readiness page tells a component that can no longer be created (its
// registration removed), and the log says why and what mends it.
TEST_F(CheckCommandTest, ServeReportsTheComponentGoneAsNotReady) {
  write(site_ / "site.toml",
        "[limits]\ndrain_delay = 0\n[connections]\nmain = \"sqlite:shop.db\"\n");
  test::ServeProcess server(ASPSERVICE_BINARY, site_, folder_.path() / "serve.err");
  ASSERT_TRUE(server.listening()) << readText(folder_.path() / "serve.err");
  const auto port =
      static_cast<std::uint16_t>(std::stoi(server.url().substr(server.url().rfind(':') + 1)));
  // The probes run in the background, about once a second: wait for each state.
  const auto readyWhen = [&](unsigned status) {
    web::test::Reply ready;
    for (int i = 0; i < 1000; ++i) {
      ready = web::test::fetch(port, web::test::getRequest("/_aspservice/ready"));
      if (ready.status == status) break;
      ::usleep(10'000);
    }
    return ready;
  };
  const web::test::Reply up = readyWhen(200u);
  EXPECT_EQ(up.status, 200u) << up.body;
  EXPECT_NE(up.body.find("\nthe component: up at its module since "), std::string::npos) << up.body;
  write(registry_, "");
  const web::test::Reply down = readyWhen(503u);
  EXPECT_EQ(down.status, 503u);
  EXPECT_TRUE(down.body.starts_with("not ready: the component is not available\n")) << down.body;
  EXPECT_EQ(server.stop(), 0);
  const std::string log = readText(folder_.path() / "serve.err");
  EXPECT_NE(log.find("the registry " + registry_.string() + " is empty"), std::string::npos) << log;
  EXPECT_NE(log.find("register it: aspservice register"), std::string::npos) << log;
}

// A SQLite file that is not there fails every page of its connection: serve says so at start,
// naming the connection, and serves on.
TEST_F(CheckCommandTest, ServeWarnsOfADatabaseFileThatCannotBeOpened) {
  write(site_ / "site.toml",
        "[limits]\ndrain_delay = 0\n[connections]\nmain = \"sqlite:shop.db\"\n"
        "gone = \"sqlite:gone.db\"\n");
  test::ServeProcess server(ASPSERVICE_BINARY, site_, folder_.path() / "serve.err");
  ASSERT_TRUE(server.listening()) << readText(folder_.path() / "serve.err");
  EXPECT_EQ(server.stop(), 0);
  const std::string log = readText(folder_.path() / "serve.err");
  EXPECT_NE(log.find("warning: connection 'gone': cannot open the SQLite database " +
                     (site_ / "gone.db").string()),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("connection 'main'"), std::string::npos) << log;
}

TEST(CommandLineTest, EveryCommandHasHelp) {
  for (const char* command :
       {"", "serve", "check", "register", "unregister", "describe", "fetch"}) {
    SCOPED_TRACE(command);
    const Outcome outcome = run(std::string(command) + " --help");
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("Usage:"), std::string::npos) << outcome.output;
  }
}

}  // namespace
}  // namespace asp::app
