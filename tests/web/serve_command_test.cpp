// `aspservice serve` as a process: it announces where it listens, serves, and stops cleanly on
// SIGTERM and SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "tests/support/shell.h"
#include "tests/support/temp_folder.h"
#include "tests/web/http_client.h"
#include "tests/web/tls_files.h"

namespace asp::web {
namespace {

// Runs one host process at a time. launch() sets `pid_` and `out_`; a test that has waited for the
// process sets `pid_` back to -1, and whatever is still set is cleaned up by the destructor.
class ServeCommandTest : public ::testing::Test {
 protected:
  ~ServeCommandTest() override {
    // Reached with a live process when an assertion has left the test early. It is killed and
    // reaped here, before the members are destroyed and the folder goes with them.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }

  // Starts the command with `args` and reads its first line of standard output.
  std::string launch(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      // execv wants pointers to non-const char but does not write through them. The argument
      // strings stay alive in `args`, and the list must end with a null pointer.
      std::vector<char*> argv{const_cast<char*>(ASPSERVICE_BINARY)};
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(ASPSERVICE_BINARY, argv.data());
      // Reached only if execv fails. _exit ends the child without running the test program's exit
      // handlers a second time.
      _exit(127);
    }
    // The parent's copy of the write end must go, or fgets would wait forever on a child that
    // ended without a word instead of seeing the end of the pipe.
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[256] = {};
    // Blocks until the host announces itself, so a returned line also tells the caller that it may
    // connect. An empty string means it ended first.
    if (!std::fgets(line, sizeof line, out_)) return {};
    return line;
  }

  int stopWith(int signal) {
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    // The number is free for another process once reaped, so the destructor must not signal it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Must stay above `site_`, whose initializer reads it: members are initialized in the order they
  // are declared.
  asp::test::TempFolder folder_{"serve"};
  const std::filesystem::path site_ = folder_.path();
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

TEST_F(ServeCommandTest, AnnouncesServesAndStopsOnSignals) {
  std::ofstream(site_ / "site.toml")
      << "workers = 2\naccess_log = \"access.log\"\n[limits]\ndrain_delay = 0\n";
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const std::string line = launch({"serve", "--site", site_.string(), "--listen", "127.0.0.1:0"});
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(line, match, std::regex("listening on http://127\\.0\\.0\\.1:(\\d+)\n")))
        << line;
    const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));
    EXPECT_EQ(test::fetch(port, test::getRequest("/missing.asp")).status, 404u);
    EXPECT_EQ(test::fetch(port, test::getRequest("/site.toml")).status, 404u);
    EXPECT_EQ(stopWith(signal), 0);
    std::fclose(out_);
    out_ = nullptr;
  }
  // Each request's line is written once its response is out, so the second request's line may
  // come first: two workers serve them.
  std::ifstream log(site_ / "access.log");
  const std::string lines{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
  EXPECT_NE(lines.find("\"GET /missing.asp HTTP/1.1\" 404"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"GET /site.toml HTTP/1.1\" 404"), std::string::npos) << lines;
}

// A file that does not exist reads as an empty string, so a waiting loop can call this before the
// host has written anything.
std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A rotation renames the file; SIGUSR1 has the host open a new one under the configured name.
TEST_F(ServeCommandTest, Sigusr1ReopensTheAccessLogAfterARotation) {
  std::ofstream(site_ / "site.toml")
      << "workers = 2\naccess_log = \"access.log\"\naccess_log_format = \"json\"\n"
         "[limits]\ndrain_delay = 0\n";
  const std::string line = launch({"serve", "--site", site_.string(), "--listen", "127.0.0.1:0"});
  std::smatch match;
  ASSERT_TRUE(
      std::regex_match(line, match, std::regex("listening on http://127\\.0\\.0\\.1:(\\d+)\n")))
      << line;
  const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));
  EXPECT_EQ(test::fetch(port, test::getRequest("/before.asp")).status, 404u);
  // The line is written once the response is out, which the client may see first.
  for (int i = 0; i < 200 && readFile(site_ / "access.log").find("before.asp") == std::string::npos;
       ++i)
    usleep(10'000);
  std::filesystem::rename(site_ / "access.log", site_ / "access.log.1");
  kill(pid_, SIGUSR1);
  for (int i = 0; i < 200 && !std::filesystem::exists(site_ / "access.log"); ++i) usleep(10'000);
  EXPECT_EQ(test::fetch(port, test::getRequest("/after.asp")).status, 404u);
  EXPECT_EQ(stopWith(SIGTERM), 0);

  const std::string rotated = readFile(site_ / "access.log.1");
  const std::string fresh = readFile(site_ / "access.log");
  EXPECT_NE(rotated.find(R"("method":"GET","target":"/before.asp","status":404,)"),
            std::string::npos)
      << rotated;
  EXPECT_EQ(rotated.find("after.asp"), std::string::npos) << rotated;
  EXPECT_NE(fresh.find(R"("target":"/after.asp","status":404,)"), std::string::npos) << fresh;
  EXPECT_TRUE(fresh.starts_with("{\"time\":\"")) << fresh;
}

// Between SIGTERM and the stop the host goes on serving for drain_delay, closing each connection
// after its exchange: a balancer's pooled connection then ends with a response, not in a race with
// the stop. A connection opened before the signal is served and closed too. A second SIGTERM ends
// the delay at once.
TEST_F(ServeCommandTest, ServesThroughTheDrainDelayAfterSigterm) {
  // Longer than any slow (sanitized) run needs to get through the requests below, which the
  // second signal cuts short.
  std::ofstream(site_ / "site.toml")
      << "workers = 2\naccess_log = \"\"\n[limits]\ndrain_delay = 60\n";
  const std::string line = launch({"serve", "--site", site_.string(), "--listen", "127.0.0.1:0"});
  std::smatch match;
  ASSERT_TRUE(
      std::regex_match(line, match, std::regex("listening on http://127\\.0\\.0\\.1:(\\d+)\n")))
      << line;
  const auto port = static_cast<std::uint16_t>(std::stoi(match[1]));
  test::Client pooled(port);
  pooled.send(test::getRequest("/missing.asp"));
  const test::Reply before = pooled.read();
  EXPECT_EQ(before.status, 404u);
  EXPECT_NE(before.header("connection"), "close");

  kill(pid_, SIGTERM);
  // The signal is taken on the host's own time: the drain is there once ready says so.
  test::Reply ready;
  for (int i = 0; i < 1000; ++i) {
    ready = test::fetch(port, test::getRequest("/_aspservice/ready"));
    if (ready.status == 503u) break;
    usleep(10'000);
  }
  ASSERT_EQ(ready.status, 503u) << ready.body;
  EXPECT_EQ(ready.body, "not ready: draining\n");
  const test::Reply fresh = test::fetch(port, test::getRequest("/missing.asp"));
  EXPECT_EQ(fresh.status, 404u);
  EXPECT_EQ(fresh.header("connection"), "close");
  pooled.send(test::getRequest("/missing.asp"));
  const test::Reply after = pooled.read();
  EXPECT_EQ(after.status, 404u);
  EXPECT_EQ(after.header("connection"), "close");
  EXPECT_TRUE(pooled.closedByHost());

  EXPECT_EQ(stopWith(SIGTERM), 0);
}

TEST_F(ServeCommandTest, ABadSiteFileStopsItNamingTheKey) {
  std::ofstream(site_ / "site.toml") << "listen = \"127.0.0.1:0\"\nworkerz = 2\n";
  int errors[2];
  ASSERT_EQ(pipe(errors), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(errors[1], STDERR_FILENO);
    close(errors[0]);
    close(errors[1]);
    const std::string site = site_.string();
    execl(ASPSERVICE_BINARY, ASPSERVICE_BINARY, "serve", "--site", site.c_str(), nullptr);
    _exit(127);
  }
  close(errors[1]);
  std::string message;
  char buffer[256];
  for (ssize_t n; (n = read(errors[0], buffer, sizeof buffer)) > 0;)
    message.append(buffer, static_cast<std::size_t>(n));
  close(errors[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
  EXPECT_NE(message.find("site.toml:2:1: key 'workerz': unknown key: did you mean 'workers'?"),
            std::string::npos)
      << message;
}

TEST_F(ServeCommandTest, ServesTlsAndReloadsItsPairOnSighup) {
  const test::TlsPair first = test::makeTlsPair(site_, "first");
  const test::TlsPair renewed = test::makeTlsPair(site_, "renewed");
  std::filesystem::copy_file(first.certificate, site_ / "site.crt");
  std::filesystem::copy_file(first.key, site_ / "site.key");
  std::ofstream(site_ / "site.toml") << "listen = \"\"\nworkers = 2\naccess_log = \"\"\n[tls]\n"
                                        "listen = \"127.0.0.1:0\"\ncertificate = \"site.crt\"\n"
                                        "key = \"site.key\"\n[limits]\ndrain_delay = 0\n";
  const std::string line = launch({"serve", "--site", site_.string()});
  std::smatch match;
  ASSERT_TRUE(
      std::regex_match(line, match, std::regex("listening on https://127\\.0\\.0\\.1:(\\d+)\n")))
      << line;
  const std::string url = "https://localhost:" + std::string(match[1]) + "/missing.asp";
  const auto status = [&](const test::TlsPair& trusted) {
    return asp::test::runShell("curl -s -m 10 -o /dev/null -w '%{http_code}' --cacert " +
                               asp::test::quoted(trusted.certificate.string()) + " " + url)
        .second;
  };
  EXPECT_EQ(status(first), "404");

  std::filesystem::copy_file(renewed.certificate, site_ / "site.crt",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(renewed.key, site_ / "site.key",
                             std::filesystem::copy_options::overwrite_existing);
  kill(pid_, SIGHUP);
  std::string seen;
  for (int i = 0; i < 50 && (seen = status(renewed)) != "404"; ++i) usleep(100'000);
  EXPECT_EQ(seen, "404");
  EXPECT_EQ(status(first), "000");

  // A bad pair is refused and the renewed one serves on.
  asp::test::writeFile(site_ / "site.key", "not a key");
  kill(pid_, SIGHUP);
  usleep(300'000);
  EXPECT_EQ(status(renewed), "404");
  EXPECT_EQ(stopWith(SIGTERM), 0);
}

TEST_F(ServeCommandTest, ATlsPairThatCannotServeStopsItInOneLine) {
  const test::TlsPair one = test::makeTlsPair(site_, "one");
  const test::TlsPair other = test::makeTlsPair(site_, "other");
  std::ofstream(site_ / "site.toml")
      << "listen = \"127.0.0.1:0\"\n[tls]\nlisten = \"127.0.0.1:0\"\n"
         "certificate = \"one.crt\"\nkey = \"other.key\"\n";
  const auto [code, out] = asp::test::runShell(std::string(ASPSERVICE_BINARY) + " serve --site " +
                                               asp::test::quoted(site_.string()) + " 2>&1");
  EXPECT_NE(code, 0);
  // After the warning that the folder holds no page file.
  const std::string fault = "aspservice: the TLS key " + other.key.string() +
                            " does not match the certificate " + one.certificate.string() + "\n";
  EXPECT_TRUE(out.ends_with("\n" + fault)) << out;
  EXPECT_EQ(out.find("aspservice:"), out.size() - fault.size()) << out;
}

}  // namespace
}  // namespace asp::web
