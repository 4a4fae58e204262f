// The explorer: a page in the browser, under the admin prefix, that lists the site's page files,
// runs them and shows what they send (site.toml `[explorer] enabled = true`).
//
// Its files (HTML, CSS, its scripts and the JavaScript dataXML reader) are built into the binary,
// so a build, an installed tree and a moved one serve the same files with no path to find; beside
// them it serves `pages.json`, the index of the site's page files read afresh at each request.
//
// Usage (the serve command):
//
//   if (config.explorer) addExplorer(host, site, config.connections);
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/pages/page_file.h"
#include "platform/web/host.h"

namespace asp::pages {

// The route under the admin prefix: "/_aspservice/explorer/" by default.
inline constexpr std::string_view kExplorerRoute = "explorer/";

// Adds the explorer's route to `host`. Requires: the host not started.
void addExplorer(web::Host& host, std::filesystem::path site, Connections connections);

// The index of the page files below `site`, as JSON:
//   {"pages": [{"path": "/data/items.asp", "file": "data/items.asp.page", "connection": "main",
//               "sql": "...", "writer": "result", "cursor": "forward",
//               "params": [{"name": "cat", "source": {"var": "cat"}}],
//               "paging": {"pagesizes": SOURCE, "currentPage": SOURCE} (resultpage only),
//               "log": SOURCE, "result": SOURCE (without sql), "variables": ["cat"],
//               "faults": ["file:line:col: key 'k': ..."]}, ...]}
// A SOURCE is {"var": NAME}, {"server": NAME}, {"value": TEXT, "type": TYPE}, {"null": true} or
// {"empty": true}.
// `variables` are the request variables the page reads, each once, in the order written. A file
// with faults has only path, file and faults. Connection URLs show with their passwords masked.
std::string explorerIndex(const std::filesystem::path& site, const Connections& connections);

// The file of the explorer at `name` ("" for its page): its bytes and content type; false when
// there is none.
bool explorerFile(std::string_view name, std::string_view& bytes, std::string_view& contentType);

}  // namespace asp::pages
