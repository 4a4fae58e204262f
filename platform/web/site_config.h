// SiteConfig: a site's settings as its folder's site.toml gives them.
//
// Every key is optional; a missing file means the defaults. Keys:
//   listen = "HOST:PORT"   registry = "FILE"   workers = N   queue = N   io_threads = N
//   response_buffer = BYTES   access_log = "-" | "FILE" | ""   (standard output by default)
//   access_log_format = "combined" | "json"   log_level = "debug" | "info" | "warning" | "error"
//   [limits]  request_line, headers, body (bytes); read_timeout, write_timeout, keep_alive,
//             page_timeout, drain_timeout (seconds); connections (open at once);
//             drain_delay (seconds, 0 or more: how long serve stays up not ready after SIGTERM);
//             database_sessions (sessions kept or leased per database URL);
//             database_idle (seconds a database session may wait unused before it is closed);
//             database_lifetime (seconds a database session may serve before it is replaced);
//             database_timeout (seconds, 1 or more: the longest a page waits on a database)
//   [compression]  encodings = ["zstd", "gzip"] (offered, preferred first; [] for none),
//                  gzip_level (1-9), zstd_level (1-19), min_size (bytes)
//   [tls]  listen = "HOST:PORT", certificate = "FILE" (PEM chain), key = "FILE" (PEM); all three
//          required. listen = "" at the top turns the plain listener off (then [tls] is needed).
//   [connections]  NAME = "URL"   (databases the site's pages open)
//   [[access]]  path = "/PREFIX" (percent-decoded), and from = [NETWORK...], users = "FILE",
//               allow_users = [NAME...], tokens = "FILE" or open = true (with from or alone)
//               (access_rules.h; the files must exist)
//   allowed_hosts = ["NAME", ...]   (the names a request's Host may give; allowed_hosts.h)
//   [admin]  path = "/_aspservice/"   from = ["ADDRESS" | "NETWORK/BITS", ...]   (AdminRoutes)
//   [explorer]  enabled = false   (the explorer page under the admin path)
// Relative paths are relative to the site folder. An unknown key, or a value of the wrong type or
// out of range, is a fault naming the file, its line and column and the key, as a page file's
// faults do (TomlReader): a typo never passes for a default.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/host_log.h"
#include "platform/web/settings.h"
#include "platform/web/toml_fault.h"

namespace asp::web {

struct SiteConfig {
  HostSettings host;
  std::optional<std::filesystem::path> registry;
  std::map<std::string, std::string> connections;
  // How many sessions of one database the pages may hold at once; more wait for one to come back.
  std::size_t databaseSessions = 16;
  // Whether the host serves the explorer under the admin path.
  bool explorer = false;
  // How long a database session may wait unused in the pool before it is closed.
  std::chrono::milliseconds databaseIdle{60000};
  // How long a database session may serve before it is closed on its way back to the pool.
  std::chrono::milliseconds databaseLifetime{300000};
  // The longest a page waits on a database, to connect or for each exchange (ado::databaseTimeout).
  std::chrono::milliseconds databaseTimeout{10000};
  // The least level of the host's messages that is written (host_log.h).
  LogLevel logLevel = LogLevel::Info;
  // After SIGTERM, how long the host reports itself not ready while it goes on serving, so that a
  // balancer checking readiness stops sending to it before it stops accepting. 0: stop at once.
  std::chrono::milliseconds drainDelay{2000};
};

// Reads `site`/site.toml. Raises std::runtime_error listing every fault, one a line (TomlFault's
// text), when the file cannot be read or parsed or has a key it does not accept.
SiteConfig loadSiteConfig(const std::filesystem::path& site);

// The access rules of `settings` whose path names no folder of the site folder, no page file (the
// path with one of `extensions` appended) and nothing under the admin path: a rule that can never
// apply, which would leave open what its author meant to close. Each fault is at the rule's path
// in site.toml. Touches the file system; any thread.
std::vector<TomlFault> rulesMatchingNothing(const HostSettings& settings,
                                            std::span<const std::string> extensions);

// Sets listenHost and listenPort from "HOST:PORT" ("[::1]:PORT" for IPv6) and turns the plain
// listener on. Raises std::runtime_error on anything else.
void parseListenAddress(std::string_view text, HostSettings& settings);
// The same for any listener's host and port.
void parseListenAddress(std::string_view text, std::string& host, std::uint16_t& port);

}  // namespace asp::web
