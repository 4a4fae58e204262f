// TomlReader: the strict reading every TOML file of a site goes through (site.toml, page files).
//
// A reader parses one document and collects faults while its caller walks the table: a key the
// caller does not accept, a value of the wrong type or out of range. Reading never stops at the
// first fault; every one found names the file, the line and column and the dotted key it concerns
// (TomlFault), so that a typo never passes for a default and one run shows them all.
//
// Usage:
//
//   TomlReader reader(file);
//   if (const auto table = reader.parseFile()) {
//     reader.readKeys(*table, "", {{"workers", [&](auto& node, auto& key) { ... }}, ...});
//   }
//   if (reader.failed()) report(reader.takeFaults());
//
// One reader per document, used by one thread. The readers below record a fault and give nothing
// when a value does not fit, so that the caller goes on with the next key.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/toml_fault.h"

namespace asp::web {

class TomlReader {
 public:
  explicit TomlReader(std::filesystem::path file) : file_(std::move(file)) {}

  // The document `source` as a table. Invalid TOML is one fault, "invalid TOML: ...", at the place
  // the parser stopped, and gives nothing.
  std::optional<toml::table> parse(std::string_view source);
  // Reads the file and parses it; a file that cannot be read is one fault with no place.
  std::optional<toml::table> parseFile();

  void fault(const toml::source_region& where, std::string key, std::string message);
  void fault(const toml::node& node, std::string key, std::string message) {
    fault(node.source(), std::move(key), std::move(message));
  }

  // The value of `node`, or a fault naming `key` and nothing.
  std::optional<std::string> text(const toml::node& node, const std::string& key);
  std::optional<std::int64_t> integer(const toml::node& node, const std::string& key);
  // A view of the table `node` is, valid while the parsed table lives; or a fault and null.
  const toml::table* table(const toml::node& node, const std::string& key);

  // A name a table accepts and how its value is read: read(value, the value's dotted key).
  struct Key {
    std::string_view name;
    std::function<void(const toml::node& value, const std::string& key)> read;
  };
  // Reads each entry of `table`, the table at the dotted `key` ("" for the document), with the Key
  // of its name. A name no Key has is a fault at the name: "unknown key", then ": did you mean
  // 'NAME'?" when an accepted name is one or two typing slips away (one for a name of up to four
  // letters), then `hint` in parentheses when one is given. Whether every name had a Key.
  bool readKeys(const toml::table& table, std::string_view key, std::initializer_list<Key> keys,
                std::string_view hint = {});

  bool failed() const noexcept { return !faults_.empty(); }
  // The faults found so far in the order of the file (a table does not keep the order its keys
  // were written in); the reader keeps none.
  std::vector<TomlFault> takeFaults();

 private:
  std::filesystem::path file_;
  std::vector<TomlFault> faults_;
};

// The dotted key of the entry `name` of the table at `key` ("" for the document).
std::string dottedKey(std::string_view key, const toml::key& name);

}  // namespace asp::web
