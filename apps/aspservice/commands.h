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
// check --site DIR [--connect] (serve_command.cpp).
void addCheckCommand(CLI::App& app);

}  // namespace asp::app
