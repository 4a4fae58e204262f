// The built `aspservice serve` as a child process on a site folder, for tests that fetch pages
// from it over loopback: started on a free port, its URL read from the line it prints, stopped
// with SIGTERM (and killed if it does not stop in time).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace asp::test {

// `aspservice serve --site SITE --listen 127.0.0.1:0`, its standard error kept in a file.
class ServeProcess {
 public:
  ServeProcess(const std::filesystem::path& binaryPath, const std::filesystem::path& site,
               const std::filesystem::path& errFile) {
    int out[2];
    if (::pipe(out) != 0) return;
    const std::string binary = binaryPath.string();
    const std::string siteArg = site.string();
    const std::string errPath = errFile.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(binary.c_str(), binary.c_str(), "serve", "--site", siteArg.c_str(), "--listen",
              "127.0.0.1:0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    readUntilListening();
  }
  ~ServeProcess() { stop(); }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  bool listening() const { return !url_.empty(); }
  // The first listener's URL (the plain one, when the site has both).
  const std::string& url() const { return url_; }
  // The URL of the next listener the host printed (the TLS one after the plain one); empty when
  // it printed no more.
  std::string nextUrl() { return readListening(); }

  // SIGTERM, then the exit code (bounded: a host that does not stop is killed, giving -1).
  int stop() {
    if (pid_ <= 0) return exitCode_;
    if (exitCode_ == kRunning) ::kill(pid_, SIGTERM);
    waitForExit(std::chrono::seconds(15));
    if (out_ >= 0) ::close(out_);
    out_ = -1;
    pid_ = -1;
    return exitCode_;
  }

 private:
  static constexpr int kRunning = -2;

  void readUntilListening() {
    url_ = readListening();
    if (url_.empty()) waitForExit(std::chrono::seconds(15));
  }

  // The URL of the next "listening on URL" line; empty when the output ends before one.
  std::string readListening() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      if (::read(out_, &c, 1) != 1) break;  // the host ended before it listened
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.starts_with("listening on ")) return line.substr(13);
      line.clear();
    }
    return {};
  }

  void waitForExit(std::chrono::seconds limit) {
    if (exitCode_ != kRunning) return;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        exitCode_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string url_;
  int exitCode_ = kRunning;
};

}  // namespace asp::test
