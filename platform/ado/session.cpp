// What every backend's session does the same way (see detail/session.h).
#include "platform/ado/detail/session.h"

#include <string>

#include "src/automation/ascii.h"

namespace asp::ado {

// The reference returned points into `params`, so it is good only while that entry exists.
const Variant& parameterValue(const Parameters& params, std::string_view name) {
  const auto it = params.find(name);
  if (it == params.end())
    throw databaseError("no value was given for the parameter :" + std::string(name));
  return it->second;
}

// The message gives the type of the value, not its content.
void failUnbindable(const Variant& value, std::string_view name) {
  throw databaseError("the parameter :" + std::string(name) + " holds a " +
                      std::string(typeNameOf(value).utf8()) + ", which cannot be bound");
}

void failNulInText(std::string_view name) {
  throw databaseError("the parameter :" + std::string(name) +
                      " holds a NUL character, which this database cannot store in text");
}

// Words are runs of letters, digits and underscores, whatever blank, quote or comment stands
// between them; a "to" or "chain" inside a comment or a name keeps the transaction counted as
// open, which only costs the session its place in the pool.
bool endsTransaction(std::string_view statement) noexcept {
  const auto isWordByte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  std::string_view before;  // the word before the one looked at
  for (std::size_t i = 0; i < statement.size();) {
    if (!isWordByte(statement[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < statement.size() && isWordByte(statement[end])) ++end;
    const std::string_view word = statement.substr(i, end - i);
    if (equalsIgnoringAsciiCase(word, "TO")) return false;
    if (equalsIgnoringAsciiCase(word, "CHAIN") && equalsIgnoringAsciiCase(before, "AND")) {
      return false;
    }
    before = word;
    i = end;
  }
  return true;
}

bool pageTransactionAfter(std::string_view keyword, std::string_view statement,
                          bool wasOpen) noexcept {
  if (keyword == "BEGIN" || keyword == "START") return true;
  if ((keyword == "COMMIT" || keyword == "END" || keyword == "ROLLBACK") &&
      endsTransaction(statement)) {
    return false;
  }
  return wasOpen;
}

std::string countingQuery(std::string_view query) {
  std::string sql = "SELECT count(*) FROM (";
  sql += query;
  // The newline ends a "--" comment on the query's last line, which would otherwise swallow the
  // closing parenthesis. The alias is there because MySQL, for one, refuses a derived table
  // without a name.
  sql += "\n) AS aspservice_rows";
  return sql;
}

}  // namespace asp::ado
