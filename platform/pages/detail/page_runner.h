// Running a declarative page: what a script page would do, from a checked PageSpec.
//
// The page creates the component with Server.CreateObject("quorl_aspservice.aspservice"), hands
// the log value to `writelog` when the page logs, opens the connection and runs the SQL with its
// parameters bound, and calls `result` or `resultpage` by name with Variants of its own. When the
// database cannot be opened or the statement fails, the database's error is recorded in the
// thread's ErrorState and `result` receives Empty, so the client gets the error record in the
// document. Any other failure is raised to the host.
//
// The error record names no server path: a database file that cannot be opened is named by the
// page's connection and its path relative to the site folder (none when it lies outside), and the
// full message goes to the host's log.
//
// Runs on the thread of the page; `objects` are that page's host objects.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/pages/page_file.h"
#include "src/host/page_context.h"

namespace asp::pages {

inline constexpr std::string_view kComponentProgId = "quorl_aspservice.aspservice";

// The Variant a source gives for this request: a request variable's value (text, or Empty when
// the request lacks it), the constant, Null, or Empty.
Variant evaluate(const ValueSource& source, host::IRequest& request);

// The host's log, one line per call; called from the page's thread.
using HostLog = std::function<void(const std::string& line)>;

// Requires: `spec` read without faults; `siteFolder` the site the page belongs to (relative
// SQLite paths are taken from it).
void runPage(const PageSpec& spec, const host::PageContext& objects,
             const std::filesystem::path& siteFolder, const HostLog& log);

}  // namespace asp::pages
