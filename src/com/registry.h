// The registry: a text file of keys and named values, the process-wide record of which module
// serves which class.
//
// File format, one item a line (UTF-8, '\n'):
//   # comment              ignored, as are blank lines
//   [CLSID\{...}\InprocServer32]   a key: a path of names separated by '\'
//   @="..."                 the key's default value
//   ThreadingModel="..."    a named value; '\' and '"' inside a value are written \\ and \"
// Keys and value names compare without regard to ASCII case; a key keeps the spelling it was first
// written with. A line that fits none of these forms is an error naming the file and line, never
// guessed at.
//
// The file is read whole into a `Registry` value. `RegistryFile::update` takes an exclusive lock on
// FILE.lock, reads the current file, applies the change, writes FILE.tmp, fsyncs it and renames it
// over FILE, so a reader sees either the old or the new registry, never half of one.
//
// Which file: `RegistryFile::setPath` (from --registry), else $ASPSERVICE_REGISTRY, else
// $XDG_CONFIG_HOME/aspservice/registry (~/.config/aspservice/registry when XDG_CONFIG_HOME is
// unset).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace asp {

class Registry {
 public:
  // The value `name` of `key` ("" or "@" for the default value).
  std::optional<std::string> get(std::string_view key, std::string_view name = {}) const;
  void set(std::string_view key, std::string_view name, std::string_view value);
  // Creates the key with no values (when it is missing).
  void addKey(std::string_view key);
  // Removes the key and every key below it. Returns whether anything was removed.
  bool removeTree(std::string_view key);
  bool hasKey(std::string_view key) const;
  // Keys in file order.
  std::vector<std::string> keys() const;
  // Values of one key in file order, the default value as "".
  std::vector<std::pair<std::string, std::string>> values(std::string_view key) const;

  // Parses the file format. Raises AutomationError naming `origin` and the line on a corrupt line.
  static Registry parse(std::string_view text, std::string_view origin);
  std::string serialize() const;

  friend bool operator==(const Registry&, const Registry&);

 private:
  struct Key {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
  };
  std::vector<Key> keys_;
  Key* find(std::string_view key);
  const Key* find(std::string_view key) const;
};

class RegistryFile {
 public:
  // The registry file this process uses (see above).
  static std::filesystem::path path();
  static void setPath(std::filesystem::path path);
  // Whether `file` is `path().native()`, told without building the path, for a caller that looks
  // at the registry per request.
  static bool isPath(std::string_view file);

  // Reads the registry. A missing or unreadable file raises an AutomationError naming it.
  static Registry load(const std::filesystem::path& file);
  // Reads it when it exists; a missing file gives an empty registry.
  static Registry loadIfPresent(const std::filesystem::path& file);
  // Changes the registry under the lock, atomically (see above). Creates the file and its folder
  // when missing. A file that cannot be written raises an AutomationError naming it.
  static void update(const std::filesystem::path& file,
                     const std::function<void(Registry&)>& change);
};

}  // namespace asp
