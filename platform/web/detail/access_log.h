// AccessLog: one line per answered request, in one of two formats (site.toml access_log_format).
//
// "combined", as web servers write it, followed by the time taken:
//
//   127.0.0.1 - - [10/Oct/2024:13:55:36 +0000] "GET /data/list.asp?x=1 HTTP/1.1" 200 2326 "-" "curl/8.0" 1.234ms
//
// The third field is the user an access rule authenticated ("-" for none); never a password.
// The byte count is that of the body ("-" for none); referer and user agent are "-" when the
// request had none. "json": one object a line, with the keys time, client, user, method, target,
// status, bytes, duration and ttfb (seconds), page, rows and encoding. Whatever came from the
// client (the request line, the target, the headers) is escaped in both, so that a line of the
// log cannot be forged.
//
// `reopen()` closes the file and opens it again by its name, for a rotation that renamed it
// (SIGUSR1 after logrotate). Lines are written whole under a lock, so any thread may log or reopen.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/web/settings.h"

namespace asp::web {

struct AccessRecord {
  std::string_view remoteAddress;
  std::string_view requestLine;  // as received: method, target, protocol
  unsigned status = 0;
  std::uint64_t bodyBytes = 0;
  std::chrono::system_clock::time_point received;
  std::chrono::steady_clock::duration taken{};
  std::string_view method;
  std::string_view target;
  std::string_view referer;
  std::string_view userAgent;
  std::string_view user;      // the authenticated user; empty for none
  std::string_view page;      // the page label (HostMetrics), empty for none
  std::string_view encoding;  // the response's content coding; empty for identity
  std::chrono::steady_clock::duration firstByte{};
  std::uint64_t rows = 0;
  bool cut = false;  // the response ended before its end (" cut" after the time; "cut":true)
};

// The line for `record`, without the line end.
std::string formatAccessLine(const AccessRecord& record,
                             AccessLogFormat format = AccessLogFormat::Combined);

class AccessLog {
 public:
  // `target` empty: no log; "-": standard output; otherwise a file, appended to. Raises
  // std::runtime_error naming the file when it cannot be opened.
  explicit AccessLog(const std::string& target, AccessLogFormat format = AccessLogFormat::Combined);
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void write(const AccessRecord& record);
  // Opens the file again by its name. False (and the old file kept) when it cannot be opened; a
  // log to standard output or to none is left as it is.
  bool reopen();

 private:
  std::mutex mutex_;
  std::string path_;
  AccessLogFormat format_;
  std::ofstream file_;
  std::ostream* out_ = nullptr;
};

}  // namespace asp::web
