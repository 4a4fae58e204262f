// Placeholder until the page host lands.
#include <CLI/CLI.hpp>

#include "apps/aspservice/commands.h"

namespace asp::app {
void addServeCommand(CLI::App&) {}
}  // namespace asp::app
