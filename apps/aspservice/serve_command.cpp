// serve --site DIR [--listen HOST:PORT] [--registry FILE]: the page host over a site folder.
// SIGTERM and SIGINT stop it (draining); SIGHUP reloads its TLS certificate and key.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "apps/aspservice/commands.h"
#include "platform/ado/connection.h"
#include "platform/com/registry.h"
#include "platform/mts/context.h"
#include "platform/pages/explorer.h"
#include "platform/pages/page_site.h"
#include "platform/web/client_address.h"
#include "platform/scripting/file_system_object.h"
#include "platform/web/host.h"
#include "platform/web/site_config.h"

namespace asp::app {

namespace {

struct ServeOptions {
  std::string site;
  std::string listen;
  std::string registry;
};

void registerHostClasses() {
  mts::registerClasses();
  scripting::registerClasses();
}

// Basic credentials cross the network readable by anyone on the way unless TLS carries them; on
// loopback they never leave the machine.
void warnOfPlainBasic(const web::HostSettings& settings) {
  const auto& rules = settings.access.rules;
  if (std::none_of(rules.begin(), rules.end(), [](const web::AccessRule& r) { return r.users; })) {
    return;
  }
  const auto address = web::IpAddress::parse(settings.listenHost);
  const bool loopback = settings.listenHost == "localhost" ||
                        (address && (web::Network::parse("127.0.0.0/8")->contains(*address) ||
                                     web::Network::parse("::1")->contains(*address)));
  if (loopback) return;
  std::fprintf(stderr,
               "aspservice: warning: access rules take Basic credentials over plain HTTP on %s, "
               "a non-loopback address: passwords cross the network readable; put a TLS proxy in "
               "front\n",
               settings.listenHost.c_str());
}

void serve(const ServeOptions& options) {
  web::SiteConfig config = web::loadSiteConfig(options.site);
  if (!options.listen.empty()) web::parseListenAddress(options.listen, config.host);
  if (!options.registry.empty()) {
    RegistryFile::setPath(options.registry);
  } else if (config.registry) {
    RegistryFile::setPath(*config.registry);
  }
  registerHostClasses();
  ado::setPoolLimit(config.databaseSessions);
  ado::setIdleLimit(config.databaseIdle);

  // Every page file is checked before the host listens: a faulty one keeps the site from starting.
  auto pages = std::make_shared<pages::PageSite>(options.site, config.connections);
  if (const auto faults = pages->check(); !faults.empty()) {
    std::string message = "the site's page files have faults:";
    for (const pages::PageError& fault : faults) message += "\n  " + fault.text();
    throw std::runtime_error(message);
  }

  // The signals are taken by sigwait below; every thread the host starts inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  warnOfPlainBasic(config.host);
  web::Host host(config.host);
  host.addPageKind(std::string(pages::kPageExtension), pages::PageSite::loader(pages));
  if (config.explorer) pages::addExplorer(host, options.site, config.connections);
  host.start();
  const auto announce = [](const char* scheme, const std::string& address, std::uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    std::printf("listening on %s://%s%s%s:%u\n", scheme, v6 ? "[" : "", address.c_str(),
                v6 ? "]" : "", static_cast<unsigned>(port));
  };
  if (config.host.listenPlain) announce("http", host.address(), host.port());
  if (config.host.tls) announce("https", host.tlsAddress(), host.tlsPort());
  std::fflush(stdout);

  // SIGHUP: the TLS pair is read again (a renewed certificate); the host goes on either way.
  int received = 0;
  const auto reloadTls = [&] {
    if (!config.host.tls) return;
    try {
      for (const std::string& warning : host.reloadTls()) {
        std::fprintf(stderr, "aspservice: warning: %s\n", warning.c_str());
      }
      std::fprintf(stderr, "aspservice: TLS certificate and key reloaded\n");
    } catch (const std::exception& e) {
      std::fprintf(stderr,
                   "aspservice: TLS certificate and key not reloaded, the old pair serves on: %s\n",
                   e.what());
    }
  };
  while (sigwait(&stopSignals, &received) == 0 && received == SIGHUP) reloadTls();
  // SIGTERM is how a supervisor or a rolling restart stops a host behind a balancer: it is first
  // reported not ready for drain_delay, still serving, so that the balancer's checks take it out
  // before it stops accepting. SIGINT, or a second stop signal during the delay, stops it at once.
  if (received == SIGTERM && config.drainDelay.count() > 0) {
    host.beginDrain();
    const auto until = std::chrono::steady_clock::now() + config.drainDelay;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timespec wait{};
      wait.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
      const int got = sigtimedwait(&stopSignals, nullptr, &wait);
      if (got == SIGHUP) {
        reloadTls();
      } else if (got >= 0 || errno != EINTR) {
        break;  // a second stop signal, or the delay is over
      }
    }
  }
  host.stop();
}

}  // namespace

void addServeCommand(CLI::App& app) {
  auto options = std::make_shared<ServeOptions>();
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

}  // namespace asp::app
