/*
 * Scans SQL text just far enough to rewrite or classify a statement without parsing it in full.
 * The helpers find where quoted runs and comments end, so that colons, semicolons, parentheses and
 * keywords inside them are not mistaken for structure. On top of them, two functions turn :name
 * parameters into $1 or ? and list the names to bind, one cuts a final ORDER BY, and the rest tell
 * whether a statement only reads. The ORDER BY cut follows SQLite's quoting rules, the WITH scan
 * PostgreSQL's.
 */
#include "platform/ado/sql_names.h"

#include <algorithm>

#include "src/automation/ascii.h"

namespace asp::ado {

namespace {

// Bytes from 0x80 up count as letters, so a UTF-8 name is never split inside a character. The cast
// matters where char is signed and such bytes are negative.
bool isNameStart(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool isNameChar(char c) noexcept { return isNameStart(c) || (c >= '0' && c <= '9'); }

// The end of a quoted run that starts at `pos` (the opening quote); a doubled quote stands for
// itself, and with `backslashes` a backslash escapes the next character. An unclosed run ends the
// text: the server reports it.
std::size_t endOfQuoted(std::string_view sql, std::size_t pos, char quote, bool backslashes) {
  // For 'it''s' with the opening quote at 0, the pair at 3 and 4 is stepped over as one and the
  // quote at 6 ends the run, giving 7.
  std::size_t i = pos + 1;
  while (i < sql.size()) {
    if (backslashes && sql[i] == '\\') {
      // This can step past the end when the backslash is the last character; the loop then stops
      // and the text's size is returned.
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
  // The length covers both dollar signs: 2 for $$ and 4 for $fn$.
  return i < sql.size() && sql[i] == '$' ? i + 1 - pos : 0;
}

// The end of the PostgreSQL literal, quoted name or comment that starts at `pos`, or `pos` when
// none starts there. An unclosed one runs to the end of the text: the server reports it.
std::size_t endOfPostgresRun(std::string_view sql, std::size_t pos) {
  const char c = sql[pos];
  const char next = pos + 1 < sql.size() ? sql[pos + 1] : '\0';
  if (c == '\'') {
    // Backslashes escape only in E'...' literals. The E must stand alone: in TYPE'x' it is the end
    // of a longer word, and the backslash is an ordinary character.
    const bool escapes = pos > 0 && (sql[pos - 1] == 'E' || sql[pos - 1] == 'e') &&
                         (pos < 2 || !isNameChar(sql[pos - 2]));
    return endOfQuoted(sql, pos, '\'', escapes);
  }
  if (c == '"') return endOfQuoted(sql, pos, '"', false);
  // The newline itself is left for the caller. Without one, find gives npos, which min turns into
  // the end of the text.
  if (c == '-' && next == '-') return std::min(sql.find('\n', pos), sql.size());
  if (c == '/' && next == '*') return endOfBlockComment(sql, pos);
  // A dollar sign after a name character belongs to that name, as in a$b$c, and opens no literal.
  if (c == '$' && (pos == 0 || !isNameChar(sql[pos - 1]))) {
    if (const std::size_t tag = dollarTagLength(sql, pos); tag > 0) {
      // Only the very same tag closes the literal, so a $$ inside $fn$ ... $fn$ is plain content.
      // The search starts behind the opening tag so that it does not find itself.
      const std::size_t close = sql.find(sql.substr(pos, tag), pos + tag);
      return close == std::string_view::npos ? sql.size() : close + tag;
    }
  }
  return pos;
}

// The tokens of a PostgreSQL statement that tell its structure: words, quoted names, parentheses
// and commas. Comments are skipped; literals, numbers and operators are `Other`.
class PostgresTokens {
 public:
  enum class Kind { End, Word, QuotedName, Open, Close, Comma, Other };
  struct Token {
    Kind kind;
    std::string_view text;
    bool is(std::string_view keyword) const noexcept {
      // Quoted names never match, so a column called "update" is not taken for the keyword.
      return kind == Kind::Word && equalsIgnoringAsciiCase(text, keyword);
    }
  };

  explicit PostgresTokens(std::string_view sql) : sql_(sql) {}

  Token next() {
    while (i_ < sql_.size()) {
      const std::size_t start = i_;
      const char c = sql_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        ++i_;
        continue;
      }
      if (const std::size_t end = endOfPostgresRun(sql_, i_); end > i_) {
        i_ = end;
        // The only runs that begin with - or / are comments. A lone minus or slash starts no run
        // and comes out below as Other.
        if (c == '-' || c == '/') continue;
        return {c == '"' ? Kind::QuotedName : Kind::Other, sql_.substr(start, end - start)};
      }
      ++i_;
      if (isNameChar(c)) {
        while (i_ < sql_.size() && (isNameChar(sql_[i_]) || sql_[i_] == '$')) ++i_;
        // The E of E'...' comes out as a word of its own; the literal after it is still read with
        // escapes, because endOfPostgresRun looks back at the text and not at the tokens.
        return {isNameStart(c) ? Kind::Word : Kind::Other, sql_.substr(start, i_ - start)};
      }
      const Kind kind = c == '('   ? Kind::Open
                        : c == ')' ? Kind::Close
                        : c == ',' ? Kind::Comma
                                   : Kind::Other;
      return {kind, sql_.substr(start, 1)};
    }
    // Asking again after the end gives End again, so callers may read ahead without a test.
    return {Kind::End, {}};
  }

 private:
  std::string_view sql_;
  std::size_t i_ = 0;
};

bool isDataChangingWord(const PostgresTokens::Token& t) noexcept {
  return t.is("INSERT") || t.is("UPDATE") || t.is("DELETE") || t.is("MERGE");
}

enum class Body { Reads, ChangesData, Unknown };

// Reads a parenthesised statement whose "(" has just been read, through its ")": what its first
// word says it does.
Body readParenthesised(PostgresTokens& tokens) {
  using Kind = PostgresTokens::Kind;
  int depth = 1;
  PostgresTokens::Token t = tokens.next();
  while (t.kind == Kind::Open) {
    ++depth;
    t = tokens.next();
  }
  const Body body = isDataChangingWord(t) ? Body::ChangesData : Body::Reads;
  // The depth drops only on a ")", as the right side is evaluated for nothing else. For (SELECT
  // (1)) it goes 1, 2, 1, 0, and the scan stops with the matching parenthesis consumed.
  while (t.kind != Kind::Close || --depth > 0) {
    if (t.kind == Kind::End) return Body::Unknown;
    if (t.kind == Kind::Open) ++depth;
    t = tokens.next();
  }
  return body;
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

// Strips blanks and semicolons from both ends but not comments. The result is a view into `sql`
// and lives no longer than its text.
std::string_view trimStatement(std::string_view sql) noexcept {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';';
  };
  while (!sql.empty() && blank(sql.back())) sql.remove_suffix(1);
  while (!sql.empty() && blank(sql.front())) sql.remove_prefix(1);
  return sql;
}

// Gives the text back unchanged whenever the cut is not plainly possible: an unclosed quote or
// comment, unbalanced parentheses, a LIMIT or OFFSET, or a parenthesis after the ORDER BY.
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
      // Anything parenthesised after a top-level ORDER BY keeps the whole text, so ORDER BY
      // lower(a) is not cut.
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
      // Words inside parentheses are passed over, so the ORDER BY of a subquery or of OVER (...)
      // is never the one cut.
      if (depth > 0) continue;
      const std::string_view word = sql.substr(start, i - start);
      // With a limit or offset the order decides which rows are returned, so it cannot be dropped.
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

// True when a WITH statement changes data in one of its parenthesised bodies or in its main
// statement. Text that does not follow the expected shape gives false.
bool withChangesData(std::string_view sql) {
  using Kind = PostgresTokens::Kind;
  PostgresTokens tokens(sql);
  PostgresTokens::Token t = tokens.next();
  while (t.kind == Kind::Open) t = tokens.next();
  if (!t.is("WITH")) return false;
  t = tokens.next();
  if (t.is("RECURSIVE")) t = tokens.next();
  for (;;) {
    // name [(columns)] AS [[NOT] MATERIALIZED] (body) [SEARCH ... SET name] [CYCLE ... USING name]
    if (t.kind != Kind::Word && t.kind != Kind::QuotedName) return false;
    t = tokens.next();
    if (t.kind == Kind::Open) {
      // This is the column list. Only a missing ")" matters here; a first column with a name such
      // as "delete" changes nothing.
      if (readParenthesised(tokens) == Body::Unknown) return false;
      t = tokens.next();
    }
    if (!t.is("AS")) return false;
    t = tokens.next();
    if (t.is("NOT")) t = tokens.next();
    if (t.is("MATERIALIZED")) t = tokens.next();
    if (t.kind != Kind::Open) return false;
    switch (readParenthesised(tokens)) {
      case Body::ChangesData:
        return true;
      case Body::Unknown:
        return false;
      case Body::Reads:
        break;
    }
    t = tokens.next();
    while (t.is("SEARCH") || t.is("CYCLE")) {
      // CYCLE has a SET of its own before its USING, so waiting for SET there would stop too
      // early.
      const std::string_view last = t.is("SEARCH") ? "SET" : "USING";
      do {
        t = tokens.next();
        // The End test also keeps the loop finite, since the tokens repeat End forever.
        if (t.kind == Kind::End || t.kind == Kind::Open) return false;
      } while (!t.is(last));
      tokens.next();  // the column the clause adds
      t = tokens.next();
    }
    if (t.kind != Kind::Comma) break;
    t = tokens.next();
  }
  while (t.kind == Kind::Open) t = tokens.next();
  // With no comma after the last body, `t` is the first word of the main statement: WITH a AS
  // (SELECT 1) DELETE FROM t gives true here.
  return isDataChangingWord(t);
}

// A repeated name shares one number: a = :x AND b = :y AND c = :x becomes a = $1 AND b = $2 AND c
// = $1, with names x and y. Names are compared exactly, so :id and :Id are two parameters.
NumberedSql numberParameters(std::string_view sql) {
  NumberedSql out;
  out.text.reserve(sql.size() + 8);
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    // A literal, quoted name or comment goes out as it is.
    std::size_t end = endOfPostgresRun(sql, i);
    if (end == i && c == ':' && isNameStart(next)) {
      std::size_t j = i + 1;
      while (j < sql.size() && isNameChar(sql[j])) ++j;
      const std::string name(sql.substr(i + 1, j - i - 1));
      const auto found = std::find(out.names.begin(), out.names.end(), name);
      // For a new name `found` is the end, which gives the number the name gets once it is
      // appended. It is worked out first because push_back may invalidate the iterator.
      const std::size_t number = static_cast<std::size_t>(found - out.names.begin()) + 1;
      if (found == out.names.end()) out.names.push_back(name);
      out.text += '$';
      out.text += std::to_string(number);
      i = j;
      continue;
    }
    // A cast such as x::int is copied with both colons at once; otherwise the second colon would
    // start a parameter called "int".
    if (end == i) end = c == ':' && next == ':' ? i + 2 : i + 1;
    out.text.append(sql.substr(i, end - i));
    i = end;
  }
  return out;
}

// Opening parentheses are skipped like blanks, so "(select 1)" gives SELECT. The result is empty
// when the text ends first or something other than a letter comes next.
std::string leadingKeyword(std::string_view sql) {
  std::size_t i = 0;
  for (;;) {
    while (i < sql.size() &&
           (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r' || sql[i] == '(')) {
      ++i;
    }
    if (sql.substr(i, 2) == "--") {
      i = sql.find('\n', i);
      if (i == std::string_view::npos) return {};
    } else if (sql.substr(i, 2) == "/*") {
      i = sql.find("*/", i);
      if (i == std::string_view::npos) return {};
      i += 2;
    } else {
      break;
    }
  }
  std::string word;
  while (i < sql.size() && ((sql[i] >= 'a' && sql[i] <= 'z') || (sql[i] >= 'A' && sql[i] <= 'Z'))) {
    word += upperAscii(sql[i]);
    ++i;
  }
  return word;
}

// `keyword` is compared exactly, so it must be in upper case, as leadingKeyword returns it. WITH
// alone settles nothing, since the statement behind it may write.
bool isPlainQuery(std::string_view keyword, std::string_view statement) {
  if (keyword == "WITH") return !withChangesData(statement);
  return keyword == "SELECT" || keyword == "VALUES" || keyword == "TABLE";
}

PositionedSql positionParameters(std::string_view sql, bool backslashEscapes) {
  PositionedSql out;
  out.text.reserve(sql.size());
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    std::size_t end = i;
    if (backslashEscapes && (c == '\'' || c == '"')) {
      end = endOfQuoted(sql, i, c, true);
    } else if (c == '`') {
      end = endOfQuoted(sql, i, '`', false);
    } else {
      end = endOfPostgresRun(sql, i);
    }
    if (end == i && c == ':' && isNameStart(next)) {
      std::size_t j = i + 1;
      while (j < sql.size() && isNameChar(sql[j])) ++j;
      // A question mark carries no number, so each occurrence is listed: :x, :y, :x gives the
      // names x, y, x, in the order the values must be bound.
      out.names.emplace_back(sql.substr(i + 1, j - i - 1));
      out.text += '?';
      i = j;
      continue;
    }
    // Only a semicolon outside quotes and comments counts, and one at the very end of the text
    // counts too.
    if (end == i && c == ';') out.severalStatements = true;
    if (end == i) end = c == ':' && next == ':' ? i + 2 : i + 1;
    out.text.append(sql.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace asp::ado
