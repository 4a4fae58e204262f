// The run-time errors of file access, shared by the file-system object and its streams.
//
// Each description starts with the run time's standard text and names the path, so a page's error
// says which file failed: "Path not found: /srv/site/logs/log.txt".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "src/automation/status.h"
#include "src/automation/unknown.h"

namespace asp::scripting {

namespace fileErrors {
inline constexpr std::int32_t kBadFileMode = 54;
inline constexpr std::int32_t kDeviceIo = 57;
inline constexpr std::int32_t kDiskFull = 61;
inline constexpr std::int32_t kInputPastEnd = 62;
inline constexpr std::int32_t kPathFileAccess = 75;
}  // namespace fileErrors

inline constexpr std::string_view kErrorSource = "Scripting.FileSystemObject";

// The error for `number` (one of the file numbers above, or 53, 70, 76) naming `path`.
AutomationError fileError(std::int32_t number, std::string_view path);
// The error for a failing system call on `path`: its errno read as a run-time number. ENOENT gives
// 53; callers that know the folder is missing raise 76 themselves.
AutomationError fileErrorOfErrno(int err, std::string_view path);

// Whether argument `index` was given: present, and not the "missing" marker a caller may pass for
// a skipped optional argument.
bool hasArgument(Args args, std::size_t index) noexcept;

}  // namespace asp::scripting
