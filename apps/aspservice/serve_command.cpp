// serve --site DIR [--listen HOST:PORT] [--registry FILE]: the page host over a site folder.
// SIGTERM and SIGINT stop it (draining); SIGHUP reloads its TLS certificate and key; SIGUSR1
// reopens its access log. check --site DIR [--connect]: the same checks, without serving.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "apps/aspservice/build_info.h"
#include "apps/aspservice/commands.h"
#include "apps/aspservice/site_setup.h"
#include "platform/ado/connection.h"
#include "platform/ado/open_error.h"
#include "platform/ado/recordset.h"
#include "platform/pages/component_check.h"
#include "platform/pages/explorer.h"
#include "platform/pages/openapi.h"
#include "platform/web/client_address.h"
#include "platform/web/host.h"
#include "platform/web/host_log.h"
#include "platform/web/metrics.h"
#include "platform/web/tls_context.h"
#include "src/automation/status.h"

namespace asp::app {

namespace {

using web::MetricsText;

// Which server of a several-host PostgreSQL URL a page's session goes to, as libpq chooses it by
// the URL's target_session_attrs: "any" (the first that answers) unless the URL says otherwise.
// Every other URL names one database.
std::string targetOf(std::string_view url) {
  constexpr std::string_view key = "target_session_attrs=";
  const std::size_t at = url.find(key);
  if (at == std::string_view::npos) return "any";
  const std::string_view rest = url.substr(at + key.size());
  return std::string(rest.substr(0, rest.find_first_of("& ")));
}

// The families only the command knows of: the build, the page files' reloads, the databases'
// sessions by connection name.
void addSiteMetrics(web::Host& host, const PreparedSite& site) {
  const auto pages = site.pages;
  const auto connections = site.config.connections;
  host.addMetrics([pages, connections](MetricsText& out) {
    using Type = MetricsText::Type;
    out.family("aspservice_build_info", Type::Gauge, "The version and commit of the build.");
    const std::pair<std::string_view, std::string_view> build[] = {{"version", kVersion},
                                                                   {"commit", kCommit}};
    out.sample("aspservice_build_info", build, 1);
    out.family("aspservice_page_reload_faults_total", Type::Counter,
               "Changed page files found faulty when a request read them.");
    out.sample("aspservice_page_reload_faults_total", {},
               static_cast<double>(pages->reloadFaults()));

    std::vector<std::pair<std::string, ado::PoolStats>> pools;
    for (const auto& [name, url] : connections) {
      try {
        pools.emplace_back(name, ado::poolStats(url, pages->siteFolder()));
      } catch (const AutomationError&) {
        // A URL no backend reads has no pool; its pages fail and say why.
      }
    }
    const auto gauge = [&](std::string_view name, Type type, std::string_view help, auto value) {
      out.family(name, type, help);
      for (const auto& [connection, stats] : pools) {
        const std::pair<std::string_view, std::string_view> labels[] = {{"connection", connection}};
        out.sample(name, labels, static_cast<double>(value(stats)));
      }
    };
    out.family("aspservice_db_target", Type::Gauge,
               "The servers a connection's sessions may go to (target_session_attrs).");
    for (const auto& [name, url] : connections) {
      const std::string target = targetOf(url);
      const std::pair<std::string_view, std::string_view> labels[] = {{"connection", name},
                                                                      {"target", target}};
      out.sample("aspservice_db_target", labels, 1);
    }
    gauge("aspservice_db_sessions_in_use", Type::Gauge, "Database sessions leased by pages.",
          [](const ado::PoolStats& s) { return s.inUse; });
    gauge("aspservice_db_sessions_idle", Type::Gauge, "Database sessions open and unused.",
          [](const ado::PoolStats& s) { return s.idle; });
    gauge("aspservice_db_session_waits_total", Type::Counter,
          "Leases that waited for a database session to come free.",
          [](const ado::PoolStats& s) { return s.waits; });
    out.family("aspservice_db_session_wait_seconds", Type::Histogram,
               "Time a lease waited for a database session to come free.");
    for (const auto& [connection, stats] : pools) {
      const std::pair<std::string_view, std::string_view> labels[] = {{"connection", connection}};
      out.histogram("aspservice_db_session_wait_seconds", labels, ado::kLeaseWaitBounds,
                    stats.waitCounts, stats.waitSeconds);
    }
  });
}

// Ready while each connection the reads need gives a session that answers. A connection that
// goes only to a primary (target_session_attrs read-write or primary) is for writes: it is probed
// and reported, but a host whose primary is gone still serves every read. A site with page files
// is ready only while their component can be created too (its module may be removed or moved
// while the host serves).
void addReadinessProbes(web::Host& host, const PreparedSite& site) {
  const std::filesystem::path folder = site.pages->siteFolder();
  if (site.hasPageFiles) {
    host.addReadinessProbe(std::string(web::kComponentProbe), true, []() -> std::string {
      if (const auto fault = pages::componentFault()) throw std::runtime_error(*fault);
      return "its module";
    });
  }
  for (const auto& [name, url] : site.config.connections) {
    const std::string target = targetOf(url);
    const bool needed = target != "read-write" && target != "primary";
    host.addReadinessProbe(name, needed, [url, folder] {
      try {
        ado::Connection connection = ado::Connection::open(url, folder);
        connection.execute("SELECT 1");
        return connection.server();
      } catch (const AutomationError& e) {
        // The driver's message goes to the log: never with a password in it.
        throw std::runtime_error(ado::maskPassword(e.description()));
      }
    });
  }
}

// A SQLite database file that cannot be opened fails every page of its connection: told at the
// start, by the connection's name (the pages' readers see only that name).
void warnOfUnopenedDatabaseFiles(const PreparedSite& site) {
  for (const auto& [name, url] : site.config.connections) {
    if (!url.starts_with("sqlite:")) continue;
    try {
      ado::Connection::open(url, site.pages->siteFolder());
    } catch (const ado::DatabaseFileError& e) {
      web::logMessage(web::LogLevel::Warning, "connection '" + name + "': " + e.description());
    } catch (const AutomationError&) {
      // Any other fault is the page's to tell when it runs.
    }
  }
}

void serve(const SiteOptions& options) {
  const PreparedSite site = prepareSite(options);

  // The signals are taken by sigwait below; every thread the host starts inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  warnOfUnopenedDatabaseFiles(site);
  web::Host host(site.config.host);
  host.addPageKind(std::string(pages::kPageExtension), pages::PageSite::loader(site.pages));
  addSiteMetrics(host, site);
  host.countRowsWith(&ado::rowsSteppedOnThisThread);
  addReadinessProbes(host, site);
  if (site.config.explorer) pages::addExplorer(host, options.site, site.config.connections);
  pages::addOpenApi(host, options.site, site.config.connections, site.config.host.access);
  host.start();
  const auto announce = [](const char* scheme, const std::string& address, std::uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    std::printf("listening on %s://%s%s%s:%u\n", scheme, v6 ? "[" : "", address.c_str(),
                v6 ? "]" : "", static_cast<unsigned>(port));
  };
  if (site.config.host.listenPlain) announce("http", host.address(), host.port());
  if (site.config.host.tls) announce("https", host.tlsAddress(), host.tlsPort());
  std::fflush(stdout);
  web::logMessage(web::LogLevel::Info, "serving " + site.pages->siteFolder().string());

  const auto reopenLog = [&] {
    // logrotate has renamed the file: lines go on into a new one under the configured name.
    if (host.reopenAccessLog()) {
      web::logMessage(web::LogLevel::Info, "access log reopened");
    } else {
      web::logMessage(web::LogLevel::Error, "cannot reopen the access log " +
                                                site.config.host.accessLog +
                                                "; lines go on into the old file");
    }
  };
  // A renewed certificate: new connections take the new pair, open ones go on with theirs.
  const auto reloadTls = [&] {
    if (!site.config.host.tls) return;
    try {
      for (const std::string& warning : host.reloadTls()) {
        web::logMessage(web::LogLevel::Warning, warning);
      }
      web::logMessage(web::LogLevel::Info, "TLS certificate and key reloaded");
    } catch (const std::exception& e) {
      web::logMessage(
          web::LogLevel::Error,
          std::string("TLS certificate and key not reloaded, the old pair serves on: ") + e.what());
    }
  };
  // Whether `signal` was one that asks for something besides stopping, now done.
  const auto handled = [&](int signal) {
    if (signal == SIGUSR1) {
      reopenLog();
    } else if (signal == SIGHUP) {
      reloadTls();
    } else {
      return false;
    }
    return true;
  };
  int received = 0;
  while (sigwait(&signals, &received) == 0 && handled(received)) {
  }
  // SIGTERM is how a supervisor or a rolling restart stops a host behind a balancer: it is first
  // reported not ready for drain_delay, still serving, so that the balancer's checks take it out
  // before it stops accepting. SIGINT, or a second signal during the delay, stops it at once.
  if (received == SIGTERM && site.config.drainDelay.count() > 0) {
    host.beginDrain();
    web::logMessage(web::LogLevel::Info, "not ready: serving on for the drain delay");
    const auto until = std::chrono::steady_clock::now() + site.config.drainDelay;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timespec wait{};
      wait.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
      const int got = sigtimedwait(&signals, nullptr, &wait);
      if (got >= 0 && handled(got)) continue;
      if (got >= 0 || errno != EINTR) {
        break;  // the delay is over, or a second signal
      }
    }
  }
  web::logMessage(web::LogLevel::Info, "stopping");
  host.stop();
  web::logMessage(web::LogLevel::Info, "stopped");
}

struct CheckOptions {
  SiteOptions site;
  bool connect = false;
};

void check(const CheckOptions& options) {
  const PreparedSite site = prepareSite(options.site);
  // The TLS pair as serve loads it at start: a pair that does not match, or has expired, fails.
  if (site.config.host.tls) {
    std::vector<std::string> warnings;
    web::loadTlsContext(*site.config.host.tls, warnings);
    for (const std::string& warning : warnings) web::logMessage(web::LogLevel::Warning, warning);
  }
  if (options.connect) checkDatabases(site);
  std::printf("%s: the site is good%s\n", options.site.site.c_str(),
              options.connect ? ", its databases open and its statements prepare" : "");
}

}  // namespace

void addServeCommand(CLI::App& app) {
  auto options = std::make_shared<SiteOptions>();
  CLI::App* command = app.add_subcommand("serve", "Serve the pages of a site folder over HTTP");
  command->add_option("--site", options->site, "The site folder (its site.toml is read)")
      ->required()
      ->check(CLI::ExistingDirectory);
  command->add_option("--listen", options->listen,
                      "HOST:PORT to listen on (port 0 picks a free one); overrides site.toml");
  command->add_option("--registry", options->registry,
                      "The registry file; overrides site.toml and $ASPSERVICE_REGISTRY");
  command->callback([options] { serve(*options); });
}

void addCheckCommand(CLI::App& app) {
  auto options = std::make_shared<CheckOptions>();
  CLI::App* command = app.add_subcommand(
      "check", "Check a site folder as serve does at start, without serving; exit 1 on a fault");
  command->add_option("--site", options->site.site, "The site folder (its site.toml is read)")
      ->required()
      ->check(CLI::ExistingDirectory);
  command->add_option("--listen", options->site.listen, "HOST:PORT, checked as serve reads it");
  command->add_option("--registry", options->site.registry,
                      "The registry file; overrides site.toml and $ASPSERVICE_REGISTRY");
  command->add_flag("--connect", options->connect,
                    "Also open every connection and prepare every page's statement");
  command->callback([options] { check(*options); });
}

}  // namespace asp::app
