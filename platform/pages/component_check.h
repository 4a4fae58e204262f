// Whether the component the page files run through can be created: what `check` and `serve` ask
// once at start-up, and the readiness page asks again while the host serves (a module removed or
// moved after the start).
//
// A fault is told with its reason (no registry file, a registry that does not name the component,
// a registered module file that is gone or does not load) and the command that mends it:
// `aspservice register --registry FILE MODULE`, the module being the one installed beside the
// automation library this process runs on when it is there.
//
// Thread safety: any thread may call it; it reads the registry and loads the module as object
// creation does.
#pragma once

#include <optional>
#include <string>

namespace asp::pages {

// Creates the component once and lets it go (outside a page it goes as far as its own refusal to
// bind without an object context, which shows its module loaded). The fault's text (several lines,
// the last the mending command), or nothing when the component was created.
std::optional<std::string> componentFault();

}  // namespace asp::pages
