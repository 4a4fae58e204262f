// Operations of aspservice whose real bodies have not landed yet. Each one is removed from here
// as its own file arrives; until then a call fails with a clear error instead of a link failure.
#include "src/component/aspservice.h"

namespace asp::component {

namespace {
[[noreturn]] void notImplemented(const char* name) {
  throw AutomationError(kNotImplemented, std::string(name) + " is not implemented");
}
}  // namespace

Variant aspservice::writelogImpl(Variant&) { notImplemented("writelog"); }

}  // namespace asp::component
