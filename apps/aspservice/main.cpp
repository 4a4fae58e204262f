// aspservice: serve a site of pages, register, unregister or describe component modules,
// convert the documents pages send, and keep the users and tokens files of a site's access rules.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>

#include "apps/aspservice/commands.h"
#include "apps/aspservice/version.h"

int main(int argc, char** argv) {
  CLI::App app{"aspservice: dataXML pages over HTTP"};
  app.set_version_flag("--version", asp::app::versionText(), "print the version, the commit and the libraries' versions");
  app.require_subcommand(1);
  asp::app::addServeCommand(app);
  asp::app::addCheckCommand(app);
  asp::app::addRegistryCommands(app);
  asp::app::addCredentialCommands(app);
  asp::app::addFetchCommand(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  } catch (const asp::app::CommandFailure& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return e.status();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "aspservice: %s\n", e.what());
    return 1;
  }
  return 0;
}
