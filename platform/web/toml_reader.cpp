/*
 * Parses a TOML document and turns what is wrong with it into a list of faults that name their
 * place. Parsing gives a table or leaves one fault; the caller then passes the table to readKeys,
 * which hands each known entry to its callback, where the typed readers can check the value. All
 * of them add to the same faults_, in the order met, and takeFaults sorts and empties it at the
 * end. Unknown names are compared with the accepted ones by edit distance to offer a suggestion.
 */
#include "platform/web/toml_reader.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <tuple>
#include <utility>
#include <vector>

namespace asp::web {

namespace {

// The edits (a letter added, dropped, changed, or two neighbours swapped) that make `a` into `b`.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // Three rows of the distance table are enough: row i - 2, row i - 1 and the row being filled. A
  // swap is the one step that looks two rows back.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t changed = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + changed});
      // For "prot" against "port", at i = 3 and j = 3 the letters cross, so before[1] + 1 gives 1
      // where two changes would give 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    // The swaps rotate the rows: the finished one ends in previous, and the oldest becomes scratch
    // that the next round overwrites.
    before.swap(previous);
    previous.swap(current);
  }
  return previous[b.size()];
}

// The accepted name a mistyped `written` most likely meant: one or two edits away (one for a
// short name), the nearest first; empty when none is that near.
std::string_view nearKey(std::string_view written, std::initializer_list<TomlReader::Key> keys) {
  const std::size_t allowed = written.size() <= 4 ? 1 : 2;
  std::string_view nearest;
  // Starting one past the limit, the strict comparison below both refuses names too far away and
  // keeps the first of equally near ones.
  std::size_t best = allowed + 1;
  for (const TomlReader::Key& key : keys) {
    const std::size_t distance = editDistance(written, key.name);
    if (distance < best) {
      best = distance;
      nearest = key.name;
    }
  }
  return nearest;
}

}  // namespace

std::string TomlFault::text() const {
  std::string out = file.string();
  if (line != 0) {
    out += ':' + std::to_string(line);
    if (column != 0) out += ':' + std::to_string(column);
  }
  out += ": ";
  if (!key.empty()) out += "key '" + key + "': ";
  return out + message;
}

std::string textOf(const std::vector<TomlFault>& faults) {
  std::string out;
  for (const TomlFault& fault : faults) {
    if (!out.empty()) out += '\n';
    out += fault.text();
  }
  return out;
}

std::string dottedKey(std::string_view key, const toml::key& name) {
  std::string out(key);
  if (!out.empty()) out += '.';
  return out += name.str();
}

std::optional<toml::table> TomlReader::parse(std::string_view source) {
  try {
    return toml::parse(source, file_.string());
  } catch (const toml::parse_error& e) {
    fault(e.source(), "", "invalid TOML: " + std::string(e.description()));
    return std::nullopt;
  }
}

std::optional<toml::table> TomlReader::parseFile() {
  std::ifstream in(file_, std::ios::binary);
  std::ostringstream source;
  // An empty file is no fault: an insertion that copies nothing marks source as failed, not in.
  if (in) source << in.rdbuf();
  if (!in) {
    faults_.push_back({file_, 0, 0, "", "cannot be read"});
    return std::nullopt;
  }
  return parse(source.str());
}

void TomlReader::fault(const toml::source_region& where, std::string key, std::string message) {
  faults_.push_back({file_, static_cast<std::uint32_t>(where.begin.line),
                     static_cast<std::uint32_t>(where.begin.column), std::move(key),
                     std::move(message)});
}

std::optional<std::string> TomlReader::text(const toml::node& node, const std::string& key) {
  if (const auto* s = node.as_string()) return s->get();
  fault(node, key, "must be a string");
  return std::nullopt;
}

std::optional<std::int64_t> TomlReader::integer(const toml::node& node, const std::string& key) {
  if (const auto* i = node.as_integer()) return i->get();
  fault(node, key, "must be an integer");
  return std::nullopt;
}

const toml::table* TomlReader::table(const toml::node& node, const std::string& key) {
  if (const auto* t = node.as_table()) return t;
  fault(node, key, "must be a table");
  return nullptr;
}

bool TomlReader::readKeys(const toml::table& table, std::string_view key,
                          std::initializer_list<Key> keys, std::string_view hint) {
  bool known = true;
  for (auto&& [name, value] : table) {
    const std::string_view written = name.str();
    const auto entry =
        std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return k.name == written; });
    std::string itemKey = dottedKey(key, name);
    if (entry != keys.end()) {
      // Faults the callback records do not change the result, which speaks of names only; failed()
      // tells of both.
      entry->read(value, itemKey);
      continue;
    }
    known = false;
    std::string message = "unknown key";
    if (const std::string_view near = nearKey(written, keys); !near.empty()) {
      message += ": did you mean '" + std::string(near) + "'?";
    }
    if (!hint.empty()) message += " (" + std::string(hint) + ")";
    fault(name.source(), std::move(itemKey), std::move(message));
  }
  return known;
}

std::vector<TomlFault> TomlReader::takeFaults() {
  std::stable_sort(faults_.begin(), faults_.end(), [](const TomlFault& a, const TomlFault& b) {
    return std::tie(a.line, a.column) < std::tie(b.line, b.column);
  });
  return std::exchange(faults_, {});
}

}  // namespace asp::web
