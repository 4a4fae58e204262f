/*
 * Turns the list of allowed origins into a per-request decision and then into response header
 * fields. The constructor splits "*" from the exact origins and does not run corsOriginFault() on
 * them. A request's origin goes through grant() first, and the resulting CorsGrant is what
 * fields() and preflightFields() work from. Both hand their fields to a callback, so one set of
 * rules serves any form of output.
 */
#include "platform/web/cors.h"

#include <algorithm>

#include "platform/web/detail/response_head.h"

namespace asp::web {

namespace {

using detail::appendField;

constexpr std::string_view kMethods = "GET, HEAD, POST";
// The request headers a page reads or a client of the host sends: the negotiation, the
// credentials, a form's type.
constexpr std::string_view kRequestHeaders = "Accept, Authorization, Content-Type";
// How long a browser may keep a preflight's answer, in seconds.
constexpr std::string_view kMaxAge = "600";

}  // namespace

std::string corsOriginFault(std::string_view text) {
  if (text == "*") return {};
  std::string_view rest;
  if (text.starts_with("https://")) {
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return "\"" + std::string(text) +
           "\" is no origin: \"*\" or scheme://host[:port], the scheme http or https";
  }
  if (rest.empty()) return "\"" + std::string(text) + "\" names no host";
  for (const char c : rest) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                         c == ':' || c == '[' || c == ']';
    if (!allowed) {
      return "\"" + std::string(text) +
             "\" is no origin as a browser sends it: lower case, no path, no trailing '/'";
    }
  }
  return {};
}

CorsPolicy::CorsPolicy(CorsSettings settings) {
  for (std::string& origin : settings.origins) {
    if (origin == "*") {
      any_ = true;
    } else {
      origins_.push_back(std::move(origin));
    }
  }
}

CorsGrant CorsPolicy::grant(std::optional<std::string_view> origin, bool ruled) const noexcept {
  if (!origin) return {};
  const auto listed = std::find(origins_.begin(), origins_.end(), *origin);
  // An exact entry is tried before "*", so a listed origin keeps its credentials even when "*" is
  // listed too. The view is of the policy's own string, not of the request's header.
  if (listed != origins_.end()) return {*listed, true};
  if (any_ && !ruled) return {"*", false};
  return {};
}

void CorsPolicy::fields(const CorsGrant& grant, const AddField& add) const {
  if (!enabled()) return;
  if (!grant.allowOrigin.empty()) {
    add("Access-Control-Allow-Origin", grant.allowOrigin);
    if (grant.credentials) add("Access-Control-Allow-Credentials", "true");
  }
  // Added even when the grant is empty: a cache must not serve the answer made for one origin to
  // another.
  add("Vary", "Origin");
}

void CorsPolicy::appendFields(std::string& out, const CorsGrant& grant) const {
  fields(grant,
         [&](std::string_view name, std::string_view value) { appendField(out, name, value); });
}

bool CorsPolicy::preflightFields(const CorsGrant& grant, std::string_view method,
                                 const AddField& add) const {
  // Both refusals come before the first add, so a refused preflight leaves nothing half written.
  if (grant.allowOrigin.empty()) return false;
  if (method != "GET" && method != "HEAD" && method != "POST") return false;
  add("Access-Control-Allow-Methods", kMethods);
  add("Access-Control-Allow-Headers", kRequestHeaders);
  add("Access-Control-Max-Age", kMaxAge);
  return true;
}

}  // namespace asp::web
