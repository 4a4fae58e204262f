// The registry file: parsing, writing, and its locked atomic replacement (replace_file.h).
#include "src/com/registry.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "src/automation/ascii.h"
#include "src/automation/status.h"
#include "src/com/replace_file.h"

namespace asp {

namespace {

// True for strict descendants only: `A\B` is below `a`, while `AB` and `A` itself are not. The
// size test comes first because it keeps the index `tree.size()` in range.
bool isBelow(std::string_view key, std::string_view tree) noexcept {
  return key.size() > tree.size() && key[tree.size()] == '\\' &&
         equalsIgnoringAsciiCase(key.substr(0, tree.size()), tree);
}

// The file spells the unnamed value `@`, while memory holds it as an empty name. Lookups, changes
// and parsing all pass through here, so both spellings reach the same value.
std::string_view valueName(std::string_view name) noexcept { return name == "@" ? "" : name; }

bool hasLineBreak(std::string_view text) noexcept {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

[[noreturn]] void invalid(std::string what) { throw AutomationError(kInvalidArg, std::move(what)); }

// What the file format cannot hold is refused here, so that serialize() always writes a file that
// parses back to the same registry.
void checkKey(std::string_view key) {
  // Refuses the empty path parts that `parse` refuses too. A `]` inside a key is allowed, because
  // `parse` takes everything between the first character and the last: `[a]b]` reads back as
  // `a]b`.
  if (key.empty() || hasLineBreak(key) || key.front() == '\\' || key.back() == '\\' ||
      key.find("\\\\") != std::string_view::npos) {
    invalid("Not a usable registry key: \"" + std::string(key) + "\"");
  }
}

void checkValueName(std::string_view name) {
  // Each refused form would read back as something else: `parse` ends the name at the first `=`,
  // takes a leading `#` for a comment and `[` for a key line, and rejects quotes and leading
  // blanks. An empty name passes, being the unnamed value.
  if (hasLineBreak(name) || name.find_first_of("=\"") != std::string_view::npos ||
      (!name.empty() && (name.front() == '#' || name.front() == '[' || name.front() == ' ' ||
                         name.front() == '\t'))) {
    invalid("Not a usable registry value name: \"" + std::string(name) + "\"");
  }
}

// Escapes just the backslash and the quote, the two escapes `parse` accepts: `a\b` is written as
// `"a\\b"`.
void appendQuoted(std::string& out, std::string_view value) {
  out += '"';
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

[[noreturn]] void corrupt(std::string_view origin, std::size_t line, std::string_view why) {
  throw AutomationError(kFail, "Corrupt registry file " + std::string(origin) + ", line " +
                                   std::to_string(line) + ": " + std::string(why));
}

std::int32_t numberOfErrno(int error) {
  switch (error) {
    case ENOENT:
      return errors::kFileNotFound;
    case ENOTDIR:
      return errors::kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return errors::kPermissionDenied;
    default:
      return kFail;
  }
}

// `error` is passed by value, so building the message cannot alter the code being reported.
[[noreturn]] void fileError(std::string_view doing, const std::filesystem::path& file, int error) {
  throw AutomationError(numberOfErrno(error), "Cannot " + std::string(doing) + " registry file " +
                                                  file.string() + ": " + std::strerror(error));
}

// Guards `chosenPath`, where an empty path means that none was set.
std::mutex pathMutex;
std::filesystem::path chosenPath;

// `storage` holds the folder when it has to be copied out of the password database.
std::string_view homeFolder(std::string& storage) {
  // An empty HOME counts as unset. The result may point into the environment, into `storage` or at
  // a literal, so `storage` must outlive it.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return storage = pw->pw_dir;
  return ".";
}

// The file the registry is when neither the setting nor $ASPSERVICE_REGISTRY names one: `below`
// inside `folder`, kept apart so that the path can be compared without being built.
struct DefaultPlace {
  // Both are views, valid only while the environment and the `storage` given to `defaultPlace`
  // stay unchanged.
  std::string_view folder;
  std::string_view below;
};

DefaultPlace defaultPlace(std::string& storage) {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    return {xdg, "aspservice/registry"};
  }
  return {homeFolder(storage), ".config/aspservice/registry"};
}

// Whether `file` is `folder / below`, joined as std::filesystem::path joins a relative path: with
// a separator unless `folder` ends in one.
bool isJoined(std::string_view file, std::string_view folder, std::string_view below) {
  // Compares characters without normalizing: `/x` with `a/b` matches `/x/a/b` but not `/x//a/b`,
  // and a folder spelled `/x/` matches `/x/a/b` as well.
  if (!file.starts_with(folder)) return false;
  file.remove_prefix(folder.size());
  if (!folder.ends_with('/')) {
    if (!file.starts_with('/')) return false;
    file.remove_prefix(1);
  }
  return file == below;
}

}  // namespace

// Scans in order, ignoring ASCII case. The pointer leads into `keys_`, so adding or removing a key
// may invalidate it.
Registry::Key* Registry::find(std::string_view key) {
  for (Key& k : keys_) {
    if (equalsIgnoringAsciiCase(k.name, key)) return &k;
  }
  return nullptr;
}

const Registry::Key* Registry::find(std::string_view key) const {
  // The cast only reuses the scan above, which changes nothing; the result is const again.
  return const_cast<Registry*>(this)->find(key);
}

// std::nullopt stands for a missing key or a missing value; a value that is present but empty
// comes back as an empty string.
std::optional<std::string> Registry::get(std::string_view key, std::string_view name) const {
  const Key* k = find(key);
  if (!k) return std::nullopt;
  name = valueName(name);
  for (const auto& [n, v] : k->values) {
    if (equalsIgnoringAsciiCase(n, name)) return v;
  }
  return std::nullopt;
}

void Registry::set(std::string_view key, std::string_view name, std::string_view value) {
  name = valueName(name);
  // Name and value are checked before `addKey`, so that a refused call does not leave a new, empty
  // key behind.
  checkValueName(name);
  if (hasLineBreak(value)) invalid("A registry value cannot hold a line break");
  addKey(key);
  // Looked up after `addKey`, which may have moved the keys; it cannot be null, since `addKey`
  // either found the key or appended it.
  Key* k = find(key);
  for (auto& [n, v] : k->values) {
    if (equalsIgnoringAsciiCase(n, name)) {
      // Only the text changes: the value keeps its place and the spelling its name was first
      // given.
      v = value;
      return;
    }
  }
  k->values.emplace_back(std::string(name), std::string(value));
}

// An existing key keeps its first spelling. Parents are not created: adding `A\B` gives no entry
// for `A`.
void Registry::addKey(std::string_view key) {
  checkKey(key);
  if (!find(key)) keys_.push_back(Key{std::string(key), {}});
}

// Removes descendants even when `key` has no entry of its own: with only `A\B` present, removing
// `a` drops it and returns true.
bool Registry::removeTree(std::string_view key) {
  const auto removed = std::erase_if(keys_, [&](const Key& k) {
    return equalsIgnoringAsciiCase(k.name, key) || isBelow(k.name, key);
  });
  return removed != 0;
}

// Asks for an entry of the key itself; with only `A\B` present, `A` is not reported.
bool Registry::hasKey(std::string_view key) const { return find(key) != nullptr; }

std::vector<std::string> Registry::keys() const {
  std::vector<std::string> names;
  names.reserve(keys_.size());
  for (const Key& k : keys_) names.push_back(k.name);
  return names;
}

// An unknown key and a key without values both give an empty list; `hasKey` tells them apart.
std::vector<std::pair<std::string, std::string>> Registry::values(std::string_view key) const {
  const Key* k = find(key);
  return k ? k->values : std::vector<std::pair<std::string, std::string>>{};
}

// Reads line by line and throws at the first malformed one, so no partial registry is returned.
// `origin` serves only the messages. A repeated key continues the earlier one, and a repeated
// value name replaces the earlier text, both ignoring ASCII case.
Registry Registry::parse(std::string_view text, std::string_view origin) {
  Registry registry;
  Key* current = nullptr;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a final newline `end` is npos: the line is then all the remaining text, and removing
    // it ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    // A comment may be indented, but a key line may not: with a blank before its `[` it falls
    // through to the value rules and is refused.
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    // Drops the carriage return of a CRLF ending. The line still holds a visible character, as
    // blank lines were skipped above, so `front()` and `back()` below are valid.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (line.front() == '[') {
      // The size test refuses `[]`, so `key` has at least one character when its ends are
      // examined.
      if (line.back() != ']' || line.size() < 3) corrupt(origin, lineNumber, "malformed key line");
      const std::string_view key = line.substr(1, line.size() - 2);
      if (key.front() == '\\' || key.back() == '\\' || key.find("\\\\") != std::string_view::npos) {
        corrupt(origin, lineNumber, "a key with an empty name in its path");
      }
      current = registry.find(key);
      if (!current) {
        registry.keys_.push_back(Key{std::string(key), {}});
        // Taken after the append, which may have moved the vector's elements and left older
        // pointers dangling.
        current = &registry.keys_.back();
      }
      continue;
    }

    // The first `=` ends the name, so a value may hold more of them: `a="b=c"` gives `a` the text
    // `b=c`.
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos)
      corrupt(origin, lineNumber, "not a key, value or comment");
    std::string_view name = line.substr(0, equals);
    if (name.empty()) corrupt(origin, lineNumber, "a value without a name");
    if (name.find('"') != std::string_view::npos || name.front() == ' ' || name.front() == '\t') {
      corrupt(origin, lineNumber, "malformed value name");
    }
    // Comes after the test for an empty name, so a file can spell the unnamed value only as `@`.
    name = valueName(name);
    std::string_view rest = line.substr(equals + 1);
    // The quote must follow the `=` directly; `a= "x"` is refused.
    if (rest.size() < 2 || rest.front() != '"')
      corrupt(origin, lineNumber, "a value not in quotes");
    std::string value;
    std::size_t i = 1;
    bool closed = false;
    for (; i < rest.size(); ++i) {
      const char c = rest[i];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\') {
        if (i + 1 >= rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != '"')) {
          corrupt(origin, lineNumber, "a bad escape in a value");
        }
        // Takes the escaped character and steps past it, so an escaped quote does not close the
        // value: `"a\"b"` yields `a"b`.
        value += rest[++i];
        continue;
      }
      value += c;
    }
    if (!closed) corrupt(origin, lineNumber, "a value without its closing quote");
    // `i` is at the closing quote, which must be the last character: for `"ab"` the size is 4 and
    // `i` is 3. Even a trailing blank is refused.
    if (i + 1 != rest.size()) corrupt(origin, lineNumber, "text after the closing quote");
    if (!current) corrupt(origin, lineNumber, "a value before any key");

    auto existing =
        std::find_if(current->values.begin(), current->values.end(),
                     [&](const auto& v) { return equalsIgnoringAsciiCase(v.first, name); });
    if (existing != current->values.end()) {
      existing->second = std::move(value);
    } else {
      current->values.emplace_back(std::string(name), std::move(value));
    }
  }
  return registry;
}

// Writes keys and values in their stored order, with a blank line between keys. Names need no
// escaping, because `checkKey` and `checkValueName` refuse what would not read back. Comments are
// not stored by `parse`, so rewriting a file drops them.
std::string Registry::serialize() const {
  std::string out;
  for (const Key& k : keys_) {
    if (!out.empty()) out += '\n';
    out += '[';
    out += k.name;
    out += "]\n";
    for (const auto& [name, value] : k.values) {
      out += name.empty() ? std::string_view("@") : std::string_view(name);
      out += '=';
      appendQuoted(out, value);
      out += '\n';
    }
  }
  return out;
}

// Stricter than lookup: order and letter case count, so registries holding `A` and `a` differ
// although `find` treats those names alike.
bool operator==(const Registry& a, const Registry& b) {
  if (a.keys_.size() != b.keys_.size()) return false;
  for (std::size_t i = 0; i < a.keys_.size(); ++i) {
    if (a.keys_[i].name != b.keys_[i].name || a.keys_[i].values != b.keys_[i].values) return false;
  }
  return true;
}

// The path given to `setPath` wins, then the environment variable, then the default place. It
// returns a copy, since another thread may replace `chosenPath` once the lock is released.
std::filesystem::path RegistryFile::path() {
  {
    std::lock_guard lock(pathMutex);
    if (!chosenPath.empty()) return chosenPath;
  }
  if (const char* env = std::getenv("ASPSERVICE_REGISTRY"); env && *env) return env;
  std::string storage;
  const DefaultPlace place = defaultPlace(storage);
  return std::filesystem::path(place.folder) / place.below;
}

// Must follow the same precedence as `path()`, or the two would disagree about which file is the
// registry. The text is compared as spelled, so another spelling of the same file gives false.
bool RegistryFile::isPath(std::string_view file) {
  {
    std::lock_guard lock(pathMutex);
    if (!chosenPath.empty()) return chosenPath.native() == file;
  }
  if (const char* env = std::getenv("ASPSERVICE_REGISTRY"); env && *env) return file == env;
  std::string storage;
  const DefaultPlace place = defaultPlace(storage);
  return isJoined(file, place.folder, place.below);
}

void RegistryFile::setPath(std::filesystem::path path) {
  std::lock_guard lock(pathMutex);
  // An empty `path` withdraws the setting, and the environment and default place apply again.
  chosenPath = std::move(path);
}

// Here a missing file is an error like any other, unlike in `loadIfPresent`.
Registry RegistryFile::load(const std::filesystem::path& file) {
  std::string text;
  if (!readWholeFile(file, text)) fileError("read", file, errno);
  return Registry::parse(text, file.string());
}

Registry RegistryFile::loadIfPresent(const std::filesystem::path& file) {
  std::string text;
  if (!readWholeFile(file, text)) {
    // Only a missing file counts as an empty registry. Other failures, such as denied access, must
    // raise, or `update` would go on to write a nearly empty registry over the existing one.
    if (errno == ENOENT) return Registry{};
    fileError("read", file, errno);
  }
  return Registry::parse(text, file.string());
}

void RegistryFile::update(const std::filesystem::path& file,
                          const std::function<void(Registry&)>& change) {
  try {
    // The file is read inside the callback, not beforehand, so that reading, changing and writing
    // belong to one replacement. If `parse` or `change` throws, no new text is produced; only a
    // FileError is translated here.
    replaceFile(file, [&] {
      Registry registry = loadIfPresent(file);
      change(registry);
      return registry.serialize();
    });
  } catch (const FileError& e) {
    fileError(e.doing(), file, e.error());
  }
}

}  // namespace asp
