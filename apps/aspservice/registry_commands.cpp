// Placeholder until the component module lands.
#include <CLI/CLI.hpp>

#include "apps/aspservice/commands.h"

namespace asp::app {
void addRegistryCommands(CLI::App&) {}
}  // namespace asp::app
