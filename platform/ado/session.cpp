// What every backend's session does the same way (see detail/session.h).
#include "platform/ado/detail/session.h"

#include <string>

#include "src/automation/ascii.h"

namespace asp::ado {

const Variant& parameterValue(const Parameters& params, std::string_view name) {
  const auto it = params.find(name);
  if (it == params.end())
    throw databaseError("no value was given for the parameter :" + std::string(name));
  return it->second;
}

void failUnbindable(const Variant& value, std::string_view name) {
  throw databaseError("the parameter :" + std::string(name) + " holds a " +
                      std::string(typeNameOf(value).utf8()) + ", which cannot be bound");
}

void failNulInText(std::string_view name) {
  throw databaseError("the parameter :" + std::string(name) +
                      " holds a NUL character, which this database cannot store in text");
}

bool rollsBackToASavepoint(std::string_view statement) noexcept {
  for (std::size_t i = 0; i + 2 <= statement.size(); ++i) {
    const bool before =
        i == 0 || statement[i - 1] == ' ' || statement[i - 1] == '\n' || statement[i - 1] == '\t';
    const bool after = i + 2 == statement.size() || statement[i + 2] == ' ' ||
                       statement[i + 2] == '\n' || statement[i + 2] == '\t';
    if (before && after && equalsIgnoringAsciiCase(statement.substr(i, 2), "TO")) return true;
  }
  return false;
}

std::string countingQuery(std::string_view query) {
  std::string sql = "SELECT count(*) FROM (";
  sql += query;
  sql += "\n) AS aspservice_rows";
  return sql;
}

}  // namespace asp::ado
