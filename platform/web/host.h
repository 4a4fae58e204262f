// Host: the page host. It serves a site folder over HTTP/1.1 (keep-alive, pipelining, HTTP/1.0),
// runs one page per request on a bounded worker pool and hands each page its Server, Request,
// Response, Application and Session objects through the worker thread's object context.
//
// A request for `/a/b.asp` runs the native page registered under that path, else the page file
// `SITE/a/b.asp` + the extension of a registered page kind; anything else is 404. Paths under the
// admin prefix (settings.admin) are the host's own pages and never the site's (AdminRoutes).
// Nothing outside the site folder is ever reached. Only GET, HEAD and POST are served.
//
// Under the admin prefix the host answers for itself: `health` (200 "ok" while it serves),
// `ready` (200 while every needed connection's background probe last passed, 503 naming the first
// that did not, and 503 from the moment stop() begins; each connection's state follows, see
// detail/readiness.h) and `metrics` (the Prometheus text format: the host's counts,
// the process's and those of every source added).
//
// Usage (a test, or the serve command):
//
//   Host host(settings);
//   host.addPage("/hello.asp", [](PageObjects& page) { check(page.Response->Write(...)); });
//   host.start();                  // listening once it returns; host.port() tells where
//   ...
//   host.stop();                   // stops accepting, lets running pages finish (bounded)
//
// Pages and kinds are added before start(), on the thread that calls it: each add asserts that the
// host has not started (the builds with asserts stop there). start() and stop() are called from one
// thread; stop() may also come from another thread while one waits in wait(). The destructor stops
// the host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/admin_routes.h"
#include "platform/web/page_kinds.h"
#include "platform/web/settings.h"

namespace asp::web {

class MetricsText;
// Writes families of the metrics page beside the host's own, at each scrape, on the scraping
// thread.
using MetricsSource = std::function<void(MetricsText& out)>;

// The readiness probe's name for the component the page files run through (addReadinessProbe).
inline constexpr std::string_view kComponentProbe = "the component";

class Host {
 public:
  // Raises std::runtime_error when the site folder does not exist, the access log cannot be
  // opened or the admin settings are not valid.
  explicit Host(HostSettings settings);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Requires: not started. `path` is the virtual path, "/a/b.asp".
  void addPage(std::string path, Page page);
  // A page under the reserved admin prefix (AdminRoutes). Requires: not started.
  void addAdminRoute(std::string name, AdminPage page);
  // Requires: not started.
  void addPageKind(std::string extension, PageLoader loader);
  // Requires: not started.
  void addMetrics(MetricsSource source);
  // How the rows a page writes are counted: `counter` gives a figure of the calling thread that
  // grows by one for each row written; a page's rows are its growth across the page's run.
  // Without one, no rows are counted. Requires: not started.
  void countRowsWith(std::uint64_t (*counter)() noexcept);
  // A probe of the readiness page (detail/readiness.h), run in the background once a second:
  // whether the connection `name` can give a session now, raising when it cannot, and which server
  // it reached; with kComponentProbe as `name`, whether the component can be created. `needed`:
  // whether the host is ready only while it passes (a connection the reads need), or is only
  // reported (one for the writes). Requires: not started.
  void addReadinessProbe(std::string name, bool needed, std::function<std::string()> check);

  // Binds and listens, then returns. Raises std::runtime_error when an address cannot be used or
  // the TLS certificate and key cannot serve (loadTlsContext); prints its warnings to stderr.
  void start();
  // The address and port listened on (the chosen one when the settings asked for port 0); 0 and
  // empty without a plain listener.
  std::uint16_t port() const;
  std::string address() const;
  // The same for the TLS listener; 0 and empty without one.
  std::uint16_t tlsPort() const;
  std::string tlsAddress() const;

  // Reads the TLS certificate and key again: connections accepted from now on use the new pair,
  // open ones go on with theirs. Raises std::runtime_error (loadTlsContext's) when the new pair
  // cannot serve, and then the old one goes on serving. Returns the warnings about the new pair.
  // May be called from any thread while the host runs.
  std::vector<std::string> reloadTls();

  // The host is about to stop: from now on it reports itself not ready to whatever checks its
  // readiness (draining() is true), and each connection is closed after the exchange it is in,
  // while every request that comes is still served. A balancer thus stops sending to it before
  // stop() closes the listener. Idempotent; stop() implies it.
  void beginDrain();
  bool draining() const;

  // Stops accepting, waits for running and queued pages up to the drain time-out, closes the
  // remaining connections. Idempotent.
  void stop();
  // Blocks until stop() has finished (at once when the host is not running).
  void wait();

  // Opens the access log file again by its name, after a rotation renamed it. False, and the old
  // file kept, when it cannot be opened.
  bool reopenAccessLog();

  // The running state, defined with the connections in host.cpp.
  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace asp::web
