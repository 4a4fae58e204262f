// Reading SQL text without a database: the parameter names a statement uses, and the few facts
// about a statement that a backend needs before it runs it.
//
// A public header on purpose. Page files read the names a statement uses to check each has a
// source before any database is opened, and every backend reads its statements with these
// scanners: a server that only numbers parameters (PostgreSQL, and ODBC's `?`) takes the numbered
// text, the names giving the order to bind the values in. The scanners know PostgreSQL's and
// SQLite's quoting; what a backend's dialect adds belongs with that backend.
//
// `trimStatement` gives a statement without the blanks and semicolons around it: what a backend
// runs, counts and caches by.
//
// `numberParameters` rewrites each `:name` of a PostgreSQL statement as `$n`, the same name always
// getting the same number, and lists the names in number order. It leaves alone what is not a
// parameter: string literals ('...', E'...' with backslash escapes, $tag$...$tag$), quoted
// identifiers ("..."), comments (-- to the line end, nested /* */) and `::` casts.
//
// `positionParameters` does the same for a server that takes `?` markers (ODBC): each `:name`
// becomes a `?` of its own, a name used twice taking two positions, and the names are listed by
// position. It leaves alone what numberParameters leaves alone, and `...` quoted names as well;
// with `backslashEscapes` (the MySQL dialect) a backslash escapes the next character inside '...'
// and "...". It also tells whether a `;` stands outside those runs: a second statement in the
// text.
//
// `withoutTrailingOrderBy` gives a SQLite query without its last top-level ORDER BY clause, for
// counting its rows: SQLite flattens `SELECT count(*) FROM (query)` into a plain count only when
// the query has no ORDER BY, and the order never changes how many rows there are. It keeps the
// query as it is whenever it is not sure: a top-level LIMIT or OFFSET (the order then picks the
// rows), a parenthesis after the ORDER BY (an expression it does not read), unbalanced
// parentheses, or a string, quoted name or comment left open.
//
// `leadingKeyword` gives a statement's first keyword in upper case, after blanks, comments and
// opening parentheses; empty when there is none. `isPlainQuery` tells, from that keyword, whether
// the statement reads rows that a query may select from or a cursor stream: SELECT, VALUES, TABLE,
// and a WITH that changes no data.
//
// `withChangesData` tells whether a PostgreSQL statement that starts with WITH changes data: its
// main statement, or the body of one of its common table expressions, starts with INSERT, UPDATE,
// DELETE or MERGE. The server declares no cursor over such a statement. It reads quotes, dollar
// quotes, comments and parentheses as `numberParameters` does, and says false (a query) for any
// other statement and whenever the text does not read as it expects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace asp::ado {

struct NumberedSql {
  std::string text;
  std::vector<std::string> names;  // names[n - 1] is bound to $n
};

NumberedSql numberParameters(std::string_view sql);

struct PositionedSql {
  std::string text;
  std::vector<std::string> names;  // names[i] is bound to the (i + 1)th `?`
  bool severalStatements = false;
};

PositionedSql positionParameters(std::string_view sql, bool backslashEscapes);

std::string_view trimStatement(std::string_view sql) noexcept;

std::string_view withoutTrailingOrderBy(std::string_view sql);

bool withChangesData(std::string_view sql);

std::string leadingKeyword(std::string_view sql);

bool isPlainQuery(std::string_view keyword, std::string_view statement);

}  // namespace asp::ado
