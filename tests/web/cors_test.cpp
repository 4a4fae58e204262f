// Which origins may read which pages, and the fields that say so.
#include "platform/web/cors.h"

#include <gtest/gtest.h>

namespace asp::web {
namespace {

// Checks how a CorsPolicy turns a request's origin into response fields. grant() weighs the origin
// and whether the page is under a rule, and its result goes to appendFields for an ordinary
// response or first to preflightFields for a preflight. A listed origin gets its own name back
// together with credentials, while "*" gives access without them. corsOriginFault checks the
// spelling of an origin and returns an empty text when it is good.
TEST(CorsTest, GrantsListedOriginsWithCredentialsAndAnyOriginOnlyWithout) {
  const CorsPolicy listed(CorsSettings{{"https://app.example"}});
  const CorsPolicy any(CorsSettings{{"https://app.example", "*"}});
  const CorsPolicy none(CorsSettings{});
  struct Case {
    const char* name;
    const CorsPolicy& policy;
    std::optional<std::string_view> origin;
    // True for a page under a rule. Such a page gets nothing from "*", but a listed origin keeps
    // its full grant.
    bool ruled;
    std::string fields;
  };
  // Vary: Origin appears even when access is not granted, because the answer still depends on the
  // origin and a cache must not reuse it for another one. Without listed origins the answer is the
  // same for everyone, so no field is written. Origins match whole, not by prefix.
  const Case cases[] = {
      {"no origins listed", none, "https://app.example", false, ""},
      {"a listed origin", listed, "https://app.example", false,
       "Access-Control-Allow-Origin: https://app.example\r\n"
       "Access-Control-Allow-Credentials: true\r\nVary: Origin\r\n"},
      {"a listed origin, a page under a rule", listed, "https://app.example", true,
       "Access-Control-Allow-Origin: https://app.example\r\n"
       "Access-Control-Allow-Credentials: true\r\nVary: Origin\r\n"},
      {"an origin not listed", listed, "https://evil.example", false, "Vary: Origin\r\n"},
      {"an origin that only starts like a listed one", listed, "https://app.example.evil", false,
       "Vary: Origin\r\n"},
      {"no Origin", listed, std::nullopt, false, "Vary: Origin\r\n"},
      {"*, an open page", any, "https://other.example", false,
       "Access-Control-Allow-Origin: *\r\nVary: Origin\r\n"},
      {"*, a page under a rule", any, "https://other.example", true, "Vary: Origin\r\n"},
      {"*, the listed origin keeps its credentials", any, "https://app.example", true,
       "Access-Control-Allow-Origin: https://app.example\r\n"
       "Access-Control-Allow-Credentials: true\r\nVary: Origin\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fields;
    c.policy.appendFields(fields, c.policy.grant(c.origin, c.ruled));
    EXPECT_EQ(fields, c.fields);
  }
}

TEST(CorsTest, AnswersAPreflightOnlyForAnAllowedOriginAndMethod) {
  const CorsPolicy policy(CorsSettings{{"https://app.example"}});
  const auto preflight = [&](std::string_view origin, std::string_view method) {
    std::string out;
    const CorsGrant grant = policy.grant(origin, false);
    const bool answered =
        policy.preflightFields(grant, method, [&](std::string_view name, std::string_view value) {
          out.append(name).append(": ").append(value).append("\r\n");
        });
    // preflightFields returns false for a refusal, and the fields are then left out altogether;
    // otherwise the ordinary fields come first and the preflight's own after them.
    if (!answered) return std::string("refused");
    std::string fields;
    policy.appendFields(fields, grant);
    return fields + out;
  };
  EXPECT_EQ(preflight("https://app.example", "GET"),
            "Access-Control-Allow-Origin: https://app.example\r\n"
            "Access-Control-Allow-Credentials: true\r\nVary: Origin\r\n"
            "Access-Control-Allow-Methods: GET, HEAD, POST\r\n"
            "Access-Control-Allow-Headers: Accept, Authorization, Content-Type\r\n"
            "Access-Control-Max-Age: 600\r\n");
  // The origin is allowed here, so the refusal comes from the method alone; in the next check it
  // is the other way round.
  EXPECT_EQ(preflight("https://app.example", "DELETE"), "refused");
  EXPECT_EQ(preflight("https://evil.example", "GET"), "refused");
}

TEST(CorsTest, OriginsAsBrowsersSendThem) {
  for (const char* good : {"*", "https://app.example", "http://127.0.0.1:5173", "http://[::1]:8"}) {
    SCOPED_TRACE(good);
    EXPECT_EQ(corsOriginFault(good), "");
  }
  // An origin is scheme, host and optional port, so even a lone trailing slash is a fault.
  // Capitals are refused because browsers send the host in lower case and such an entry would not
  // match.
  for (const char* bad : {"", "app.example", "https://", "https://app.example/",
                          "https://A.example", "https://app.example/x", "null", "ftp://a"}) {
    SCOPED_TRACE(bad);
    EXPECT_NE(corsOriginFault(bad), "");
  }
}

}  // namespace
}  // namespace asp::web
