// HostSettings: how a page host listens, how many pages it runs at once and the limits it puts on
// every request. A plain value, copied into the Host when it is made; the defaults are the ones a
// site gets when its site.toml says nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/web/access_rules.h"
#include "platform/web/client_address.h"
#include "platform/web/content_coding.h"

namespace asp::web {

struct Limits {
  std::size_t requestLine = 8 * 1024;               // longer: 414
  std::size_t headers = 32 * 1024;                  // all header lines together; more: 431
  std::size_t body = 1024 * 1024;                   // more: 413
  std::chrono::milliseconds readTimeout{30'000};    // to receive one whole request
  std::chrono::milliseconds headerTimeout{10'000};  // for a request's line and headers
  // A client that takes no byte of the response for this long is cut; a slow one is not.
  std::chrono::milliseconds writeTimeout{30'000};
  std::chrono::milliseconds keepAlive{15'000};     // idle time between requests on a connection
  std::chrono::milliseconds pageTimeout{300'000};  // a page's Write fails after this
  std::chrono::milliseconds drainTimeout{10'000};  // how long stop() waits for running pages
  // Open at once; beyond it a new connection takes the place of the one waiting longest for its
  // request (or the rest of its head), and is answered 503 only when none waits.
  std::size_t connections = 1024;
  // Each client address's share of the connections open at once; more are answered 503.
  // Connections from trusted proxies are not counted. 0: no share of its own, only `connections`.
  std::size_t connectionsPerClient = 0;
  // Read and kept for the site files that set it; pages take no share of their client's (a page
  // may use any idle worker, and the queue takes its clients in turns).
  std::size_t pagesPerClient = 0;
};

// How responses are compressed for the clients that accept it.
struct Compression {
  // The codings offered, the most preferred first; empty: bodies always go uncompressed and
  // Accept-Encoding is not looked at.
  std::vector<ContentCoding> encodings{ContentCoding::Zstd, ContentCoding::Gzip};
  int gzipLevel = 1;           // 1 (fastest) to 9
  int zstdLevel = 1;           // 1 (fastest) to 19
  std::size_t minSize = 1024;  // a response of known length below this goes uncompressed
};
// How the access log writes a line (detail/access_log.h).
enum class AccessLogFormat { Combined, Json };

// The reserved prefix of the host's own pages (the explorer; later health, readiness, metrics):
// never a page of the site, and open only to the clients it names.
struct AdminSettings {
  std::string path = "/_aspservice/";  // starts and ends with '/'
  // Addresses ("10.1.2.3", "::1") or networks ("10.0.0.0/8", "fd00::/8") let in beside loopback.
  std::vector<std::string> from;
};

// [cors]: the other origins whose scripts may read the pages (cors.h).
struct CorsSettings {
  std::vector<std::string> origins;  // exact origins, or "*"; empty: no cross-origin reads
};

// A listener speaking HTTP over TLS, beside the plain one or instead of it.
struct TlsSettings {
  std::string listenHost = "127.0.0.1";
  std::uint16_t listenPort = 8443;    // 0 picks a free port (Host::tlsPort() tells which)
  std::filesystem::path certificate;  // PEM: the server's certificate, then its chain
  std::filesystem::path key;          // PEM, unencrypted
};

struct HostSettings {
  // The site folder: pages are found below it and nothing outside it is ever served or mapped.
  std::filesystem::path site;
  std::string listenHost = "127.0.0.1";
  std::uint16_t listenPort = 8080;  // 0 picks a free port (Host::port() tells which)
  bool listenPlain = true;          // false: only the TLS listener
  std::optional<TlsSettings> tls;
  unsigned workers = 0;                    // threads running pages; 0: one per core, at least 4
  std::size_t queue = 256;                 // accepted requests waiting for a worker; beyond it: 503
  unsigned ioThreads = 0;                  // accepting, parsing, writing; 0: cores / 4, at least 2
  std::size_t responseBuffer = 64 * 1024;  // a response is held back until it grows past this
  // Access log: empty for none, "-" for standard output, else a file appended to.
  std::string accessLog;
  AccessLogFormat accessLogFormat = AccessLogFormat::Combined;
  // Peers whose X-Forwarded-For or Forwarded header names the client (see client_address.h).
  std::vector<Network> trustedProxies;
  // site.toml's allowed_hosts: the names a request's Host may give (allowed_hosts.h); unset: the
  // default for the listeners.
  std::optional<std::vector<std::string>> allowedHosts;
  Limits limits;
  AdminSettings admin;
  CorsSettings cors;
  Compression compression;
  // site.toml's [[access]] rules; none: every page is open.
  AccessSettings access;
};

}  // namespace asp::web
