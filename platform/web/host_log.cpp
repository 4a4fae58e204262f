// Leveled lines on standard error.
#include "platform/web/host_log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace asp::web {

namespace {

// Indexed by the value of LogLevel: logLevelNamed() turns a position into a level and logMessage()
// turns a level back into its name, so the order here must stay that of the enum.
constexpr std::string_view kLevelNames[] = {"debug", "info", "warning", "error"};

// Stands alone, guarding no other data, so logs() can read it relaxed; a change may reach other
// threads a moment late.
std::atomic<LogLevel> gLevel{LogLevel::Info};

}  // namespace

std::optional<LogLevel> logLevelNamed(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (kLevelNames[i] == name) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

void setLogLevel(LogLevel level) noexcept { gLevel.store(level); }

bool logs(LogLevel level) noexcept { return level >= gLevel.load(std::memory_order_relaxed); }

void logMessage(LogLevel level, std::string_view text) {
  if (!logs(level)) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // The part below a second, 0 to 999: 1234567 ms since the epoch gives 567, printed as ".567Z".
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char when[40];
  const std::size_t n = std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(when + n, sizeof when - n, ".%03dZ ", static_cast<int>(millis));
  std::string line = when;
  line += kLevelNames[static_cast<int>(level)];
  line += ": ";
  line += text;
  line += '\n';
  // write() may take only part of the line, so the loop goes on from the first unsent byte. An
  // interrupted call is repeated; another failure drops the rest of the line.
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t sent = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    written += static_cast<std::size_t>(sent);
  }
}

}  // namespace asp::web
