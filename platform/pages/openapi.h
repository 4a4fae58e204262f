// The API's description: `/_aspservice/openapi.json`, an OpenAPI 3.1 document of every page file of
// the site, made afresh at each request as the explorer's index is.
//
// For each page it tells the path and its methods (GET, POST); the request variables the page
// reads, where a client puts them (the query, or a form body with POST; Request.Item also finds a
// cookie of the name) and what each binds to; the formats the page answers in (the dataXML
// document, JSON, NDJSON, CSV, by Accept or by the host's `_aspservice.format` parameter); the
// columns with their dataXML types where the page's backend can describe its statement without
// running it (SQLite prepares it and reads no row); and the scheme its access rule asks for
// (Basic, Bearer). A page file with faults is listed under `x-aspservice-faults` instead.
//
// Usage (the serve command):
//
//   addOpenApi(host, site, config.connections, settings.access);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ado/connection.h"
#include "platform/pages/page_file.h"
#include "platform/web/access_rules.h"
#include "platform/web/host.h"

namespace asp::pages {

// The route under the admin prefix: "/_aspservice/openapi.json" by default.
inline constexpr std::string_view kOpenApiRoute = "openapi.json";

struct OpenApiSources {
  // The columns of a page's statement, or nullopt when they cannot be told without running it
  // (or the statement cannot be prepared).
  std::function<std::optional<std::vector<ado::StatementColumn>>(const PageSpec&)> columns;
  // The dataXML type name of a type code ("int", "nvarchar").
  std::function<std::string(std::int32_t)> typeName;
};

// The document for the page files below `site`.
std::string openApiDocument(const std::filesystem::path& site, const Connections& connections,
                            const web::AccessSettings& access, const OpenApiSources& sources);

// Adds the route to `host`; its columns come from the site's databases, its type names from the
// component. Requires: the host not started.
void addOpenApi(web::Host& host, std::filesystem::path site, Connections connections,
                web::AccessSettings access);

}  // namespace asp::pages
