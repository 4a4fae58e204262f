// errorOf: the description of the AutomationError a piece of a test raises, or "" when it raises
// none, for a test to compare with the text a caller would see. Anything else it raises goes on.
#pragma once

#include <string>

#include "src/automation/status.h"

namespace asp::test {

template <class Body>
std::string errorOf(Body&& body) {
  try {
    body();
  } catch (const AutomationError& e) {
    return e.description();
  }
  return {};
}

}  // namespace asp::test
