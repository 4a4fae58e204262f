// The subcommands of the aspservice command line, each adding itself to the CLI11 application.
#pragma once

#include <stdexcept>
#include <string>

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
// user add|remove|list, token new|remove|list --file FILE (credential_commands.cpp).
void addCredentialCommands(CLI::App& app);
// fetch URL|FILE|- [--format F] [--output FILE] (fetch_command.cpp).
void addFetchCommand(CLI::App& app);

// A command's failure with an exit status of its own; main prints the message as it stands.
class CommandFailure : public std::runtime_error {
 public:
  CommandFailure(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

}  // namespace asp::app
