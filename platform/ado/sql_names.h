// Named parameters for servers that only number them.
//
// `numberParameters` rewrites each `:name` of a PostgreSQL statement as `$n`, the same name always
// getting the same number, and lists the names in number order. It leaves alone what is not a
// parameter: string literals ('...', E'...' with backslash escapes, $tag$...$tag$), quoted
// identifiers ("..."), comments (-- to the line end, nested /* */) and `::` casts.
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

}  // namespace asp::ado
