// The host's own messages (start, faults, reloads, drain): one line each on standard error, with
// the time and the level, below the level site.toml `log_level` sets ("info" by default) left out.
//
//   2026-12-25T01:10:09.123Z warning: pages still running after the drain time-out
//
// Any thread may log; a line goes out in one write, so lines of threads logging at once do not mix.
#pragma once

#include <optional>
#include <string_view>

namespace asp::web {

enum class LogLevel { Debug, Info, Warning, Error };

// The level named `name` ("debug", "info", "warning", "error"); nothing for another name.
std::optional<LogLevel> logLevelNamed(std::string_view name);

void setLogLevel(LogLevel level) noexcept;
bool logs(LogLevel level) noexcept;

void logMessage(LogLevel level, std::string_view text);

}  // namespace asp::web
