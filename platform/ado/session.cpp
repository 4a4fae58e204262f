// What every backend's session does the same way (see detail/session.h).
#include "platform/ado/detail/session.h"

#include <string>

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
