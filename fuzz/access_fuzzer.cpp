// The Authorization header and the access rules' path matching over arbitrary bytes. A header read
// as Basic gives a name without ':' or control bytes and a password without control bytes, and
// encoding them again reads back the same; Bearer gives a token of token68 characters; nothing
// else is taken. A rule found for a path covers it on whole segments, and no longer rule does.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/web/access_rules.h"

namespace {

using asp::fuzz::require;
using asp::web::AccessRule;
using asp::web::Credentials;

bool hasControl(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string basicOf(std::string_view plain) {
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

bool covers(std::string_view prefix, std::string_view path) {
  return prefix == "/" ||
         (path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/'));
}

void checkHeader(const std::string& header) {
  const Credentials got = asp::web::parseAuthorization(&header);
  switch (got.scheme) {
    case Credentials::Scheme::Basic: {
      require(!got.name.empty() && got.name.find(':') == std::string::npos,
              "a Basic name is not empty and holds no ':'", header);
      require(!hasControl(got.name) && !hasControl(got.secret),
              "Basic credentials hold no control bytes", header);
      const std::string again = basicOf(got.name + ":" + got.secret);
      const Credentials reread = asp::web::parseAuthorization(&again);
      require(reread.scheme == Credentials::Scheme::Basic && reread.name == got.name &&
                  reread.secret == got.secret,
              "Basic credentials encoded again read back the same", header);
      break;
    }
    case Credentials::Scheme::Bearer:
      require(!got.secret.empty() && got.secret.find_first_of(" \t\r\n") == std::string::npos,
              "a Bearer token is one word", header);
      require(got.name.empty(), "a Bearer token has no name", header);
      break;
    case Credentials::Scheme::Malformed:
      require(got.name.empty() && got.secret.empty(), "a malformed header gives nothing", header);
      break;
    case Credentials::Scheme::None:
      asp::fuzz::fail("a header that is there is never None", header);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkHeader(std::string(input));
  checkHeader("Basic " + std::string(input));
  checkHeader(basicOf(input));
  checkHeader("Bearer " + std::string(input));

  // The input's lines: the first is the path, the others rule prefixes.
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t end = std::min(input.find('\n', at), input.size());
    lines.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  const std::string path = "/" + std::string(lines.front());
  std::vector<AccessRule> rules;
  for (std::size_t i = 1; i < lines.size() && rules.size() < 16; ++i) {
    AccessRule rule;
    rule.path = asp::web::normalizedRulePath("/" + std::string(lines[i]));
    rules.push_back(std::move(rule));
  }
  const AccessRule* found = asp::web::findRule(rules, path);
  for (const AccessRule& rule : rules) {
    if (!covers(rule.path, path)) continue;
    require(found != nullptr, "a covered path finds a rule", path);
    require(rule.path.size() <= found->path.size(), "no covering rule is longer than the one found",
            path);
  }
  if (found) require(covers(found->path, path), "the rule found covers the path", path);
  return 0;
}
