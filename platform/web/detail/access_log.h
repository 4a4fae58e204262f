// AccessLog: one line per answered request, in the Common Log Format followed by the time taken:
//
//   127.0.0.1 - - [10/Oct/2024:13:55:36 +0000] "GET /data/list.asp?x=1 HTTP/1.1" 200 2326 1.234ms
//   127.0.0.1 - alice [10/Oct/2024:13:55:36 +0000] "GET /private/a.asp HTTP/1.1" 200 88 0.412ms
//
// The third field is the user an access rule authenticated ("-" for none); never a password.
// The byte count is that of the body ("-" for none). Lines are written whole under a lock, so any
// thread may log.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace asp::web {

struct AccessRecord {
  std::string_view remoteAddress;
  std::string_view requestLine;  // as received: method, target, protocol
  unsigned status = 0;
  std::uint64_t bodyBytes = 0;
  std::chrono::system_clock::time_point received;
  std::chrono::steady_clock::duration taken{};
  std::string_view user;  // the authenticated user; empty: "-"
};

// The line for `record`, without the line end.
std::string formatAccessLine(const AccessRecord& record);

class AccessLog {
 public:
  // `target` empty: no log; "-": standard output; otherwise a file, appended to. Raises
  // std::runtime_error naming the file when it cannot be opened.
  explicit AccessLog(const std::string& target);
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void write(const AccessRecord& record);

 private:
  std::mutex mutex_;
  std::ofstream file_;
  std::ostream* out_ = nullptr;
};

}  // namespace asp::web
