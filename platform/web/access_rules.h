// Access rules: which requests of a site need what, as site.toml's `[[access]]` tables say, and the
// credentials a request's Authorization header carries.
//
// A rule applies to a URL path prefix matched on whole segments ("/private" covers "/private" and
// "/private/a.asp", never "/privateer.asp"); of the rules that cover a path the longest prefix
// wins; a path no rule covers is open. The host checks every request path against them, pages and
// the reserved admin paths alike, on the decoded path parseRequestTarget gives (no empty, "." or
// ".." segment is left to slip past a prefix).
//
// Plain values and pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/client_address.h"
#include "platform/web/toml_fault.h"

namespace asp::web {

struct AccessRule {
  // Decoded as a request path is (parseRequestTarget), matched byte for byte as request paths are;
  // begins with '/'; no trailing '/' except for the root rule "/".
  std::string path;
  // Open: no credentials, neither its own nor inherited, to open a sub-path under a closed one;
  // with `from`, to those networks only.
  bool open = false;
  // When not empty, a client outside every one of them is refused (403). A rule that names only
  // `from` asks for the credentials of the nearest rule above it (a shorter prefix covering it)
  // that asks for any, unless it is open: narrowing a closed folder to a network never opens it.
  std::vector<Network> from;
  // A users file: Basic credentials of one of its users are required.
  std::optional<std::filesystem::path> users;
  // When given, only these of the users file (or of the tokens file) are accepted.
  std::optional<std::vector<std::string>> allowUsers;
  // A tokens file: `Authorization: Bearer TOKEN` of one of its tokens is required. With `users`
  // too, either is enough.
  std::optional<std::filesystem::path> tokens;

  // tls = true: a request over plain HTTP is refused (403, naming https), credentials or not.
  // Holds for every path below it, whatever rule decides there.
  bool tls = false;
  // compress = false: responses are never compressed, so that a secret in a page cannot be read
  // from compressed sizes (BREACH). Holds for every path below it too.
  bool compress = true;

  // Where site.toml wrote the rule's path (no message), for faults found after reading.
  TomlFault origin;

  bool needsCredentials() const noexcept { return users || tokens; }
};

// A site's rules and how its access checks behave; a plain value in the host's settings.
struct AccessSettings {
  std::vector<AccessRule> rules;     // no two with the same path
  std::string realm = "aspservice";  // the Basic challenge's realm: the site's name
  unsigned failureLimit = 10;
  std::chrono::steady_clock::duration failureWindow = std::chrono::minutes(1);
  std::chrono::steady_clock::duration cacheLifetime = std::chrono::minutes(1);
  // Password checks run at once, at most: a yescrypt check holds about 16 MB while it runs, so
  // one per worker would let wrong passwords take the host's memory up by as many times that.
  unsigned hashesAtOnce = 4;
};

// "/private/" and "/private" are the same prefix; the root is "/". Requires: `path` begins with
// '/'.
std::string normalizedRulePath(std::string_view path);

// What rules take from the rules above them (a shorter prefix covering theirs): each rule that
// names only `from` the credentials (users, tokens, allow_users) of the nearest one that asks for
// credentials or is open (an open one gives none); every rule `tls = true` and `compress = false`
// from any. Calling it again changes nothing.
void inheritRules(std::vector<AccessRule>& rules);

// The rule that decides for `path` (a decoded request path beginning with '/'): the one with the
// longest prefix covering it, or null when none does. Rules are assumed to have distinct paths.
const AccessRule* findRule(std::span<const AccessRule> rules, std::string_view path) noexcept;

// What an Authorization header holds.
struct Credentials {
  enum class Scheme { None, Basic, Bearer, Malformed };
  Scheme scheme = Scheme::None;
  std::string name;    // Basic: the user name
  std::string secret;  // Basic: the password; Bearer: the token
};

// Reads an Authorization header value: `Basic BASE64(name:password)` or `Bearer TOKEN`, the scheme
// in any case, one or more spaces after it. A scheme this host does not take, base64 that is not
// valid, a decoded text without ':' or with a control character, or an empty token is Malformed;
// an absent header (null) is None.
Credentials parseAuthorization(const std::string* header);

}  // namespace asp::web
