#include "platform/ado/sql_names.h"

#include <algorithm>

#include "src/variant/ascii.h"

namespace asp::ado {

namespace {

bool isNameStart(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool isNameChar(char c) noexcept { return isNameStart(c) || (c >= '0' && c <= '9'); }

// The end of a quoted run that starts at `pos` (the opening quote); a doubled quote stands for
// itself, and with `backslashes` a backslash escapes the next character. An unclosed run ends the
// text: the server reports it.
std::size_t endOfQuoted(std::string_view sql, std::size_t pos, char quote, bool backslashes) {
  std::size_t i = pos + 1;
  while (i < sql.size()) {
    if (backslashes && sql[i] == '\\') {
      i += 2;
    } else if (sql[i] == quote) {
      if (i + 1 < sql.size() && sql[i + 1] == quote) {
        i += 2;
      } else {
        return i + 1;
      }
    } else {
      ++i;
    }
  }
  return sql.size();
}

std::size_t endOfBlockComment(std::string_view sql, std::size_t pos) {
  int depth = 0;
  std::size_t i = pos;
  while (i + 1 < sql.size()) {
    if (sql[i] == '/' && sql[i + 1] == '*') {
      ++depth;
      i += 2;
    } else if (sql[i] == '*' && sql[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return sql.size();
}

// `$tag$` at `pos`, when there is one: its length; else 0.
std::size_t dollarTagLength(std::string_view sql, std::size_t pos) {
  std::size_t i = pos + 1;
  if (i < sql.size() && sql[i] >= '0' && sql[i] <= '9') return 0;  // $1 is a parameter
  while (i < sql.size() && isNameChar(sql[i]) && sql[i] != '$') ++i;
  return i < sql.size() && sql[i] == '$' ? i + 1 - pos : 0;
}

// SQLite's quoted runs: '..' literals and "..", `..` names with the quote doubled inside, [..]
// names without any escape. npos when the run is not closed.
std::size_t endOfSqliteQuoted(std::string_view sql, std::size_t pos) {
  const char open = sql[pos];
  if (open == '[') {
    const std::size_t close = sql.find(']', pos + 1);
    return close == std::string_view::npos ? close : close + 1;
  }
  std::size_t i = pos + 1;
  while (true) {
    const std::size_t close = sql.find(open, i);
    if (close == std::string_view::npos) return close;
    if (close + 1 < sql.size() && sql[close + 1] == open) {
      i = close + 2;
    } else {
      return close + 1;
    }
  }
}

}  // namespace

std::string_view withoutTrailingOrderBy(std::string_view sql) {
  constexpr std::size_t npos = std::string_view::npos;
  int depth = 0;
  std::size_t orderAt = npos;     // where the last top-level ORDER BY starts
  std::size_t lastWordAt = npos;  // the previous top-level word, to pair ORDER with BY
  std::string_view lastWord;
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      i = endOfSqliteQuoted(sql, i);
      if (i == npos) return sql;
    } else if (c == '-' && next == '-') {
      i = std::min(sql.find('\n', i), sql.size());
    } else if (c == '/' && next == '*') {
      // SQLite's block comments do not nest.
      const std::size_t close = sql.find("*/", i + 2);
      if (close == npos) return sql;
      i = close + 2;
    } else if (c == '(') {
      if (orderAt != npos) return sql;
      ++depth;
      ++i;
    } else if (c == ')') {
      if (--depth < 0) return sql;
      ++i;
    } else if ((c == ':' || c == '@' || c == '$' || c == '#') && isNameChar(next)) {
      // A parameter: its name is no keyword.
      i += 2;
      while (i < sql.size() && (isNameChar(sql[i]) || sql[i] == '$')) ++i;
    } else if (isNameChar(c)) {
      const std::size_t start = i;
      while (i < sql.size() && (isNameChar(sql[i]) || sql[i] == '$')) ++i;
      if (depth > 0) continue;
      const std::string_view word = sql.substr(start, i - start);
      if (equalsIgnoringAsciiCase(word, "LIMIT") || equalsIgnoringAsciiCase(word, "OFFSET"))
        return sql;
      if (equalsIgnoringAsciiCase(word, "BY") && equalsIgnoringAsciiCase(lastWord, "ORDER"))
        orderAt = lastWordAt;
      lastWord = word;
      lastWordAt = start;
    } else {
      ++i;
    }
  }
  if (depth != 0 || orderAt == npos) return sql;
  std::string_view kept = sql.substr(0, orderAt);
  while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t' || kept.back() == '\n' ||
                           kept.back() == '\r')) {
    kept.remove_suffix(1);
  }
  return kept;
}

NumberedSql numberParameters(std::string_view sql) {
  NumberedSql out;
  out.text.reserve(sql.size() + 8);
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    std::size_t end = i + 1;
    if (c == '\'') {
      const bool escapes =
          i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && (i < 2 || !isNameChar(sql[i - 2]));
      end = endOfQuoted(sql, i, '\'', escapes);
    } else if (c == '"') {
      end = endOfQuoted(sql, i, '"', false);
    } else if (c == '-' && next == '-') {
      end = std::min(sql.find('\n', i), sql.size());
    } else if (c == '/' && next == '*') {
      end = endOfBlockComment(sql, i);
    } else if (c == '$' && (i == 0 || !isNameChar(sql[i - 1]))) {
      if (const std::size_t tag = dollarTagLength(sql, i); tag > 0) {
        const std::size_t close = sql.find(sql.substr(i, tag), i + tag);
        end = close == std::string_view::npos ? sql.size() : close + tag;
      }
    } else if (c == ':' && next == ':') {
      end = i + 2;
    } else if (c == ':' && isNameStart(next)) {
      std::size_t j = i + 1;
      while (j < sql.size() && isNameChar(sql[j])) ++j;
      const std::string name(sql.substr(i + 1, j - i - 1));
      const auto found = std::find(out.names.begin(), out.names.end(), name);
      const std::size_t number = static_cast<std::size_t>(found - out.names.begin()) + 1;
      if (found == out.names.end()) out.names.push_back(name);
      out.text += '$';
      out.text += std::to_string(number);
      i = j;
      continue;
    }
    out.text.append(sql.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace asp::ado
