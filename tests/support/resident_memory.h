// The resident memory of the test process, for tests that show a response streams in constant
// memory.
#pragma once

#include <fstream>
#include <string>

namespace asp::test {

// VmRSS from /proc/self/status in KiB; -1 when it cannot be read.
inline long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace asp::test
