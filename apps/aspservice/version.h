// What `aspservice --version` prints: the project's version and commit, and the versions of the
// libraries the binary runs on (those loaded, where the library can tell).
#pragma once

#include <string>

namespace asp::app {

std::string versionText();

}  // namespace asp::app
