// The subcommands of the aspservice command line, each adding itself to the CLI11 application.
#pragma once

namespace CLI {
class App;
}

namespace asp::app {

// register MODULE, unregister MODULE, describe MODULE (registry_commands.cpp).
void addRegistryCommands(CLI::App& app);
// serve --site DIR (serve_command.cpp).
void addServeCommand(CLI::App& app);
// user add|remove|list, token new|remove|list --file FILE (credential_commands.cpp).
void addCredentialCommands(CLI::App& app);

}  // namespace asp::app
