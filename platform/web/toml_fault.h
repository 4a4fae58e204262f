// TomlFault: one fault of a site's TOML file (site.toml or a page file), in the one form every such
// fault takes, so that a user goes from any message straight to the place in the file.
//
// A plain value; any thread may read it. TomlReader (toml_reader.h) makes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace asp::web {

struct TomlFault {
  std::filesystem::path file;
  // 1-based; 0 when the fault has no place in the file (it cannot be read, it lacks sql and result)
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string key;  // dotted, "params.cat"; empty when the fault concerns no key
  std::string message;

  // "FILE:LINE:COLUMN: key 'KEY': MESSAGE", the parts that are unknown left out.
  std::string text() const;
};

// The texts of `faults`, one a line, without a newline after the last.
std::string textOf(const std::vector<TomlFault>& faults);

}  // namespace asp::web
