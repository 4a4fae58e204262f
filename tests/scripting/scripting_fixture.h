// Shared by the scripting tests: the temporary folder, whole-file reads, and late-bound calls as a
// page makes them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scripting/file_system_object.h"
#include "src/automation/status.h"
#include "src/automation/variant.h"
#include "src/com/class_table.h"
#include "src/com/late_bound.h"
#include "tests/support/temp_folder.h"

namespace asp::scripting::test {

namespace fs = std::filesystem;

using ::asp::test::TempFolder;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Calls `name` on the object `target` holds, by name, with copies of `args` as the page's
// Variants; gives the result.
inline Variant call(const Variant& target, std::string_view name, std::vector<Variant> args = {}) {
  std::vector<Variant*> pointers;
  for (Variant& arg : args) pointers.push_back(&arg);
  return getByName(target.asObject(), name, pointers);
}

// A new file-system object, created by ProgID as a page's Server.CreateObject would.
inline Variant newFileSystemObject() {
  registerClasses();
  ComPtr<Dispatch> object = createInstanceAs<Dispatch>(kProgIdFileSystemObject, kIidDispatch);
  return Variant::object(object);
}

inline Variant text(std::string_view utf8) { return Variant::string(utf8); }

// The error `body` raises, or nullopt when it raises none.
inline std::optional<AutomationError> errorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const AutomationError& e) {
    return e;
  }
  return std::nullopt;
}

inline bool runningAsRoot() { return ::geteuid() == 0; }

}  // namespace asp::scripting::test
