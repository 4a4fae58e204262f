#include "platform/ado/sql_names.h"

#include <algorithm>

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

}  // namespace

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
