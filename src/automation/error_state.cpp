/*
 * Keeps the last recorded error in storage local to each thread, so recording needs no lock.
 */
#include "src/automation/error_state.h"

namespace asp {

void ErrorState::record(const AutomationError& error) {
  number = error.number();
  description = Text(error.description());
  source = Text(error.source());
}

ErrorState& errorState() noexcept {
  thread_local ErrorState state;
  return state;
}

}  // namespace asp
