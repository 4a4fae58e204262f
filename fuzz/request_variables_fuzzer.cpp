// Request-variable decoding over arbitrary bytes, read as a query string or form body and as a
// Cookie header. Every name and value that comes out is valid UTF-8, every name is found again
// (in any ASCII case), decoding never makes a text longer, and any bytes percent-encoded and
// decoded come back as they were.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/web/request_variables.h"

namespace {

using asp::fuzz::require;

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void checkCollection(const asp::web::RequestVariables& variables, std::string_view from) {
  for (const std::string& name : variables.names()) {
    require(asp::isValidUtf8(name), "a decoded name is valid UTF-8", from);
    const std::optional<asp::Text> value = variables.find(name);
    require(value.has_value(), "every listed name is found", name);
    require(asp::isValidUtf8(value->utf8()), "a decoded value is valid UTF-8", name);
    const std::optional<asp::Text> again = variables.find(upperAscii(name));
    require(again.has_value() && *again == *value, "names are found in any ASCII case", name);
  }
}

std::string percentEncodeAll(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  asp::web::RequestVariables query;
  asp::web::addUrlEncoded(query, input);
  checkCollection(query, "query string");

  asp::web::RequestVariables cookies;
  asp::web::addCookies(cookies, input);
  checkCollection(cookies, "cookie header");

  for (bool plus : {false, true}) {
    require(asp::web::percentDecode(input, plus).size() <= input.size(),
            "decoding never makes a text longer");
  }

  const std::string encoded = percentEncodeAll(input);
  require(asp::web::percentDecode(encoded, true) == input, "encoded bytes decode to themselves");
  asp::web::RequestVariables one;
  asp::web::addUrlEncoded(one, "n=" + encoded);
  const std::optional<asp::Text> value = one.find("n");
  require(value.has_value() && *value == asp::Text(input),
          "an encoded value arrives as its bytes, made valid UTF-8");
  return 0;
}
