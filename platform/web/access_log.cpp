// The access log in the Common Log Format.
#include "platform/web/detail/access_log.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <stdexcept>

namespace asp::web {

std::string formatAccessLine(const AccessRecord& record) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(record.received);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char when[40];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S +0000", &utc);
  std::string line(record.remoteAddress.empty() ? std::string_view("-") : record.remoteAddress);
  line += " - ";
  // A user name is printable ASCII without spaces (credential_files.h), so the field stays one.
  line += record.user.empty() ? std::string_view("-") : record.user;
  line += " [";
  line += when;
  line += "] \"";
  // A request line is the client's text: quotes and control bytes are escaped so that a line of
  // the log cannot be forged.
  for (const char byte : record.requestLine) {
    const auto c = static_cast<unsigned char>(byte);
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      line += escaped;
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  line += "\" ";
  line += std::to_string(record.status);
  line += ' ';
  line += record.bodyBytes == 0 ? std::string("-") : std::to_string(record.bodyBytes);
  char taken[32];
  std::snprintf(taken, sizeof taken, " %.3fms",
                std::chrono::duration<double, std::milli>(record.taken).count());
  line += taken;
  return line;
}

AccessLog::AccessLog(const std::string& target) {
  if (target.empty()) return;
  if (target == "-") {
    out_ = &std::cout;
    return;
  }
  file_.open(target, std::ios::app);
  if (!file_) throw std::runtime_error("cannot open the access log " + target);
  out_ = &file_;
}

void AccessLog::write(const AccessRecord& record) {
  if (!out_) return;
  const std::string line = formatAccessLine(record) + '\n';
  std::lock_guard lock(mutex_);
  out_->write(line.data(), static_cast<std::streamsize>(line.size()));
  out_->flush();
}

}  // namespace asp::web
