// Access rules' path matching and the Authorization header.
#include "platform/web/access_rules.h"

#include <openssl/evp.h>

#include <algorithm>

#include "src/automation/ascii.h"

namespace asp::web {

namespace {

// Whether `prefix` covers `path` on whole segments.
bool covers(std::string_view prefix, std::string_view path) noexcept {
  // The root needs its own case: it ends in the slash the test below looks for after the prefix,
  // so "/a" would fail at path[1].
  if (prefix == "/") return true;
  if (!path.starts_with(prefix)) return false;
  // The size comparison guards the index. With the prefix "/private", "/privateer" has 'e' at
  // index 8 and is not covered, while "/private/a" has '/'.
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

bool isToken68(std::string_view token) noexcept {
  std::size_t end = token.size();
  while (end > 0 && token[end - 1] == '=') --end;
  // '=' is accepted only as a trailing run and not on its own: "abc==" passes, "a=b" and "==" do
  // not.
  if (end == 0) return false;
  for (std::size_t i = 0; i < end; ++i) {
    const char c = token[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '.' && c != '_' && c != '~' && c != '+' && c != '/') {
      return false;
    }
  }
  return true;
}

// Strict base64 (padding required): nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // Checked here because EVP_DecodeBlock is laxer, for instance skipping white space around the
  // text.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // '=' may stand only in the last two places, and in the first of them only before another '='.
    // "QQ==" passes; "Q===" fails at index 1 and "QQ=A" at index 2.
    const bool padding =
        c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alnum && c != '+' && c != '/' && !padding) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes padding stands for as decoded zeros.
  std::size_t size = static_cast<std::size_t>(n);
  // "QQ==" decodes to a count of 3, of which only the first byte is real, so 2 come off.
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with('=')) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

}  // namespace

std::string normalizedRulePath(std::string_view path) {
  std::string out(path);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The result points into `rules`, so it is valid only as long as that storage is.
const AccessRule* findRule(std::span<const AccessRule> rules, std::string_view path) noexcept {
  const AccessRule* best = nullptr;
  for (const AccessRule& rule : rules) {
    if (covers(rule.path, path) && (!best || rule.path.size() > best->path.size())) best = &rule;
  }
  return best;
}

void inheritRules(std::vector<AccessRule>& rules) {
  // Shorter paths first, so that a rule's parent has its own credentials before it gives them.
  std::vector<AccessRule*> order;
  for (AccessRule& rule : rules) order.push_back(&rule);
  std::stable_sort(order.begin(), order.end(), [](const AccessRule* a, const AccessRule* b) {
    return a->path.size() < b->path.size();
  });
  // With credentials on "/a" and only `from` on "/a/b" and "/a/b/c", "/a/b" is filled in first and
  // can then serve as the parent of "/a/b/c".
  for (AccessRule* rule : order) {
    const AccessRule* parent = nullptr;
    for (const AccessRule* other : order) {
      // From here on paths are as long or longer and cannot be a shorter prefix; this also stops
      // the scan before the rule itself.
      if (other->path.size() >= rule->path.size()) break;
      if (!covers(other->path, rule->path)) continue;
      // Inheritance only tightens: a rule cannot switch off `tls` or switch `compress` back on
      // below a parent that decided otherwise.
      rule->tls = rule->tls || other->tls;
      rule->compress = rule->compress && other->compress;
      if (other->open || other->needsCredentials()) parent = other;  // `order` goes by length
    }
    // Only a rule with `from` and nothing else takes credentials, which is also why a second call
    // finds nothing left to copy.
    if (rule->open || rule->needsCredentials() || rule->from.empty()) continue;
    if (!parent || parent->open) continue;
    rule->users = parent->users;
    rule->tokens = parent->tokens;
    rule->allowUsers = parent->allowUsers;
  }
}

Credentials parseAuthorization(const std::string* header) {
  Credentials out;
  if (!header) return out;
  // Set before any parsing, so each early return below reports Malformed; only a header that
  // passes every check replaces it.
  out.scheme = Credentials::Scheme::Malformed;
  const std::string_view value(*header);
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos) return out;
  const std::string_view scheme = value.substr(0, space);
  std::string_view rest = value.substr(space);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  if (equalsIgnoringAsciiCase(scheme, "Bearer")) {
    if (!isToken68(rest)) return out;
    out.scheme = Credentials::Scheme::Bearer;
    out.secret = std::string(rest);
    return out;
  }
  if (!equalsIgnoringAsciiCase(scheme, "Basic")) return out;
  std::optional<std::string> decoded = decodeBase64(rest);
  if (!decoded) return out;
  for (const char c : *decoded) {
    // Tested on the decoded text before it is split, so it covers name and password alike.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return out;
  }
  const std::size_t colon = decoded->find(':');
  // The split is at the first colon, so a password may contain more: "bob:a:b" gives "bob" and
  // "a:b". An empty name is refused, an empty password is not.
  if (colon == std::string::npos || colon == 0) return out;
  out.scheme = Credentials::Scheme::Basic;
  out.name = decoded->substr(0, colon);
  out.secret = decoded->substr(colon + 1);
  return out;
}

}  // namespace asp::web
