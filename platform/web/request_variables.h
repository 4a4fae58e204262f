// RequestVariables: one collection of request variables (query string, form, cookies or server
// variables) and the decoders that fill them from the bytes of a request.
//
// Names and values are kept as the request gave them after decoding: `+` read as a space (query
// strings and form bodies), percent escapes resolved, the resulting bytes read as UTF-8 with each
// invalid sequence replaced by U+FFFD. Names are looked up without regard to ASCII case; a name
// sent several times gives its values joined with ", ". A collection is a value, filled once by the
// thread that parses the request and then only read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/automation/text.h"

namespace asp::web {

class RequestVariables {
 public:
  // Adds one occurrence. Both texts are made valid UTF-8 (U+FFFD for bad bytes).
  void add(std::string_view name, std::string_view value);
  // Room for `count` entries in all, so that adding them moves none of those already held.
  void reserve(std::size_t count) { entries_.reserve(count); }

  // The values of `name` joined with ", ", or nullopt when the collection lacks it.
  std::optional<Text> find(std::string_view name) const;

  // The distinct names, in the order of their first occurrence.
  std::vector<std::string> names() const;
  bool empty() const noexcept { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Resolves percent escapes (and, with `plusIsSpace`, '+' as a space). A '%' not followed by two hex
// digits stays as it is.
std::string percentDecode(std::string_view encoded, bool plusIsSpace);

// Splits `name=value&name=value` on '&' only: a ';' is part of a name or value, so a client's
// "amp;subName" arrives under that name. A part without '=' is a name with an empty value; empty
// parts are skipped.
void addUrlEncoded(RequestVariables& into, std::string_view encoded);

// The pairs of a Cookie header (`a=1; b=2`), values percent-decoded.
void addCookies(RequestVariables& into, std::string_view header);

}  // namespace asp::web
