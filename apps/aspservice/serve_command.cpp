// serve --site DIR [--listen HOST:PORT] [--registry FILE]: the page host over a site folder.
// SIGTERM and SIGINT stop it (draining); SIGHUP reloads its TLS certificate and key.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "apps/aspservice/commands.h"
#include "platform/ado/connection.h"
#include "platform/com/registry.h"
#include "platform/mts/context.h"
#include "platform/pages/page_site.h"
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

  web::Host host(config.host);
  host.addPageKind(std::string(pages::kPageExtension), pages::PageSite::loader(pages));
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
  while (sigwait(&stopSignals, &received) == 0 && received == SIGHUP) {
    if (!config.host.tls) continue;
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
