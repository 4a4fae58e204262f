// Cross-origin reads (CORS): which other origins' scripts may read the site's pages, as site.toml's
// `[cors] origins` lists them, and the header fields that tell a browser so.
//
// An exact origin ("https://app.example", "http://127.0.0.1:5173") may read every page, with the
// user's credentials (cookies, Authorization) too. "*" lets any origin read the pages that need no
// credentials, the ones under no access rule, and never with credentials (browsers refuse "*"
// with them anyway). A preflight OPTIONS is answered with the methods and request headers the
// host takes. Responses of a host with origins listed say `Vary: Origin`, as they depend on it.
//
// Built once from the settings, then only read (by any thread).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/settings.h"

namespace asp::web {

// Why `text` is no entry of `[cors] origins`; empty when it is one ("*" or
// scheme://host[:port], scheme http or https, in lower case, without a path).
std::string corsOriginFault(std::string_view text);

// What the host lets a request's origin do.
struct CorsGrant {
  std::string_view allowOrigin;  // the Access-Control-Allow-Origin value; empty: nothing allowed
  bool credentials = false;      // with Access-Control-Allow-Credentials: true
};

class CorsPolicy {
 public:
  explicit CorsPolicy(CorsSettings settings);

  // Whether any origin is listed: only then are the fields written at all.
  bool enabled() const noexcept { return any_ || !origins_.empty(); }

  // The grant for a request from `origin` (its Origin header; nullopt without one) to a page
  // that is (`ruled`) or is not under an access rule. The view is valid while the policy is.
  CorsGrant grant(std::optional<std::string_view> origin, bool ruled) const noexcept;

  using AddField = std::function<void(std::string_view name, std::string_view value)>;

  // The fields of an answer with `grant`, handed to `add`: the grant's, and Vary: Origin when the
  // policy is enabled.
  void fields(const CorsGrant& grant, const AddField& add) const;
  // fields() appended to `out` as a head writes them, each "Name: value\r\n".
  void appendFields(std::string& out, const CorsGrant& grant) const;

  // The fields the answer (204) to a preflight with `grant` that asks for `method`
  // (Access-Control-Request-Method) has besides fields(grant), handed to `add`; false, with
  // nothing handed, when the preflight is refused: no origin allowed, or a method the host does
  // not take.
  bool preflightFields(const CorsGrant& grant, std::string_view method, const AddField& add) const;

 private:
  std::vector<std::string> origins_;
  bool any_ = false;
};

}  // namespace asp::web
