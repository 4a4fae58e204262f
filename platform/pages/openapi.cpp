// The API's description, written as JSON text in one pass over the page files.
#include "platform/pages/openapi.h"

#include <map>
#include <utility>

#include "platform/convert/dataxml_reader.h"
#include "platform/convert/document_writers.h"
#include "platform/pages/detail/page_runner.h"
#include "platform/pages/page_site.h"
#include "platform/web/response_format.h"
#include "src/automation/operations.h"
#include "src/automation/status.h"
#include "src/com/late_bound.h"

namespace asp::pages {

namespace {

namespace fs = std::filesystem;

// Uses the converters' string escaping, so names in the description are escaped by the same code
// as converted documents.
std::string json(std::string_view text) {
  std::string out;
  convert::appendJsonString(out, text);
  return out;
}

// A request variable a page reads and what it goes to, in the order the page file has them.
struct VariableUse {
  // Compared exactly, so names that differ in case are described as separate parameters.
  std::string name;
  std::vector<std::string> uses;
};

// Adds `use` to the variable's existing entry or starts a new one at the end. A constant or a
// server variable is skipped, since a client has nothing to send for it.
void noteUse(std::vector<VariableUse>& variables, const ValueSource& source, std::string use) {
  if (!source.isVariable()) return;
  for (VariableUse& variable : variables) {
    if (variable.name == source.variableName()) {
      variable.uses.push_back(std::move(use));
      return;
    }
  }
  variables.push_back({source.variableName(), {std::move(use)}});
}

// Collects uses in a fixed order: log, then either the result or the SQL parameters and paging.
// With `cat` as both the log and the parameter :cat, one entry comes out with two uses, the note
// first.
std::vector<VariableUse> variablesOf(const PageSpec& spec) {
  std::vector<VariableUse> variables;
  if (spec.log) noteUse(variables, *spec.log, "the note handed to writelog");
  // Without sql the page sends only its result, so parameters and paging are not looked at.
  if (!spec.sql) {
    noteUse(variables, spec.result, "the value the page sends");
    return variables;
  }
  for (const auto& [name, source] : spec.params) {
    noteUse(variables, source, "the SQL parameter :" + name);
  }
  if (spec.writer == Writer::ResultPage) {
    noteUse(variables, spec.pagesizes, "the page size (resultpage's pagesizes)");
    noteUse(variables, spec.currentPage, "the page number (resultpage's currentPage)");
  }
  return variables;
}

// Joins phrases as a sentence lists them. Two uses give "a and b"; with three, i = 1 adds a comma
// and i = 2, the last, adds " and ", giving "a, b and c". No uses give an empty text.
std::string joined(const std::vector<std::string>& uses) {
  std::string out;
  for (std::size_t i = 0; i < uses.size(); ++i) {
    if (i > 0) out += i + 1 == uses.size() ? " and " : ", ";
    out += uses[i];
  }
  return out;
}

// A column's values in the JSON the host converts to, by its dataXML type (document_writers.h):
// every type but the texts may also be null, and any value a text, as SQLite keeps whatever a
// column is given.
std::string columnSchema(const std::string& type) {
  // `types` holds the JSON value of the "type" keyword, brackets or quotes included. `more` is
  // either empty or starts with its own comma, so the two can be put together without further
  // checks.
  std::string types;
  std::string more;
  switch (convert::kindOfFieldType(type)) {
    case convert::ValueKind::Integer:
      types = R"(["integer","string","null"])";
      // 2^53 - 1 is the largest integer up to which a double holds every integer exactly, and many
      // JSON readers keep numbers as doubles.
      more = R"(,"description":"a string of its digits past 2^53 - 1")";
      break;
    case convert::ValueKind::Number:
      types = R"(["number","string","null"])";
      break;
    case convert::ValueKind::Decimal:
      types = R"(["string","null"])";
      more = R"(,"description":"the exact decimal digits")";
      break;
    case convert::ValueKind::Boolean:
      types = R"(["boolean","string","null"])";
      break;
    case convert::ValueKind::Text:
      types = R"("string")";
      more =
          R"(,"description":"a Null text is the empty text: the document cannot tell them apart")";
      break;
    case convert::ValueKind::Other:
      types = R"(["string","null"])";
      // Only these two type names carry the base64 note; the other types of this kind are
      // described as plain strings or null.
      if (type == "binary" || type == "image") more = R"(,"contentEncoding":"base64")";
      break;
  }
  return "{\"type\":" + types + more + ",\"x-dataxml-type\":" + json(type) + "}";
}

// The responses' content: the document, and the three conversions with the row's shape.
std::string contentOf(
    const std::optional<std::vector<std::pair<std::string, std::string>>>& columns) {
  // `row` is the schema of one row as an object. It is used twice below: as the items of the JSON
  // document's rows and alone for NDJSON, where each line is a row. Without known columns it stays
  // a plain object with no properties listed.
  std::string row = R"({"type":"object")";
  if (columns) {
    row += R"(,"properties":{)";
    for (std::size_t i = 0; i < columns->size(); ++i) {
      if (i > 0) row += ',';
      // An empty type name means the type is not known; the empty schema {} accepts every value,
      // so nothing untrue is promised about the column.
      row +=
          json((*columns)[i].first) + ":" +
          ((*columns)[i].second.empty() ? std::string("{}") : columnSchema((*columns)[i].second));
    }
    row += "}";
  }
  row += "}";
  // This text stops right after "items":, so `row` completes it and the three closing braces end
  // rows, properties and the document in turn.
  const std::string document =
      R"({"type":"object","properties":{"version":{"type":"string"},"type":{"type":"string"},)"
      R"("functionName":{"type":"string"},"paging":{"type":["object","null"]},)"
      R"("columns":{"type":"array","items":{"type":"object",)"
      R"("properties":{"name":{"type":"string"},"type":{"type":"string"}}}},"rows":{"type":"array",)"
      R"("items":)" +
      row + "}}}";
  // The schemas are matched to the formats by position in kFormatNames: 0 the dataXML document, 1
  // JSON, 2 NDJSON, 3 CSV. Reordering that table without changing these lines would put a schema
  // under the wrong media type, and a format added to it needs an entry here.
  return "{" + json(web::kFormatNames[0].mediaType) +
         R"(:{"schema":{"type":"string","description":"the dataXML document"}},)" +
         json(web::kFormatNames[1].mediaType) + ":{\"schema\":" + document + "}," +
         json(web::kFormatNames[2].mediaType) + ":{\"schema\":" + row + "}," +
         json(web::kFormatNames[3].mediaType) +
         R"(:{"schema":{"type":"string","description":"RFC 4180, a header row of the column names"}}})";
}

// The accepted names are read from kFormatNames, so this list follows the table by itself, unlike
// the schemas in contentOf.
std::string formatParameter() {
  std::string names;
  for (const web::FormatName& format : web::kFormatNames) {
    if (!names.empty()) names += ',';
    names += json(format.name);
  }
  return "{\"name\":" + json(web::kFormatParameter) +
         R"(,"in":"query","required":false,"description":"the response's format, before Accept",)"
         R"("schema":{"type":"string","enum":[)" +
         names + "]}}";
}

// Returns a fragment that starts with its own comma, or an empty text when the page has no rule,
// an open one or one without credentials. The caller also takes the empty text to mean that no 401
// is described.
std::string securityOf(const web::AccessSettings& access, const std::string& path) {
  const web::AccessRule* rule = web::findRule(access.rules, path);
  if (!rule || rule->open || !rule->needsCredentials()) return "";
  std::string out = ",\"security\":[";
  if (rule->users) out += R"({"basic":[]})";
  // Each scheme is its own object in the list, which OpenAPI reads as alternatives: with both
  // users and tokens, either Basic or Bearer is enough. The comma is needed only when the basic
  // entry came first.
  if (rule->tokens) out += std::string(rule->users ? "," : "") + R"({"bearer":[]})";
  return out + "]";
}

// Describes one page as a GET and a POST. Both share summary, responses, security and columns;
// they differ in where the variables go, the query for GET and the form body for POST.
std::string operationsOf(const std::string& path, const PageSpec& spec,
                         const web::AccessSettings& access, const OpenApiSources& sources) {
  const std::vector<VariableUse> variables = variablesOf(spec);
  // Stays unset when the page has no sql, no column source was given or the statement could not be
  // described. The page is then still listed, only without its row's shape.
  std::optional<std::vector<std::pair<std::string, std::string>>> columns;
  if (spec.sql && sources.columns) {
    if (const auto described = sources.columns(spec)) {
      columns.emplace();
      for (const ado::StatementColumn& column : *described) {
        // A column without a type code, or with no function to name it, gets an empty type name,
        // which becomes {} in the row's schema and null in the columns note.
        columns->emplace_back(column.name, column.typeCode && sources.typeName
                                               ? sources.typeName(*column.typeCode)
                                               : std::string());
      }
    }
  }
  // The statement itself is not told: the description is on whenever the admin pages are, the
  // explorer (which shows it) only when it is enabled.
  const std::string summary =
      !spec.sql ? json("A single value")
                : json(spec.writer == Writer::ResultPage ? "A page of rows (resultpage)"
                                                         : "Rows (result)");

  // The format parameter comes first, so each variable that follows can start with a comma; the
  // form has no such first entry and checks the index instead.
  std::string query = "[" + formatParameter();
  std::string form = R"({"type":"object","properties":{)";
  for (std::size_t i = 0; i < variables.size(); ++i) {
    const std::string description =
        json("Request.Item: the query, a form field with POST, or a cookie of the name; goes to " +
             joined(variables[i].uses));
    query += ",{\"name\":" + json(variables[i].name) +
             R"(,"in":"query","required":false,"schema":{"type":"string"},"description":)" +
             description + "}";
    if (i > 0) form += ',';
    form += json(variables[i].name) + R"(:{"type":"string","description":)" + description + "}";
  }
  query += "]";
  form += "}}";

  const std::string security = securityOf(access, path);
  // The object stays open here so that the 401 can be put in when it applies; the text of the 500
  // entry ends with the brace that closes it.
  std::string responses =
      R"({"200":{"description":"the page's answer","content":)" + contentOf(columns) + "}";
  if (!security.empty()) responses += R"(,"401":{"description":"credentials are needed"})";
  responses += R"(,"403":{"description":"the client may not read the page"})"
               R"(,"406":{"description":"none of the formats the client accepts"})"
               R"(,"500":{"description":"the page failed before it sent anything"}})";
  // Stays empty when the columns are unknown, which leaves the key out altogether instead of
  // claiming that the page has no columns.
  std::string columnsNote;
  if (columns) {
    columnsNote = ",\"x-aspservice-columns\":[";
    for (std::size_t i = 0; i < columns->size(); ++i) {
      if (i > 0) columnsNote += ',';
      columnsNote +=
          "{\"name\":" + json((*columns)[i].first) + ",\"type\":" +
          ((*columns)[i].second.empty() ? std::string("null") : json((*columns)[i].second)) + "}";
    }
    columnsNote += "]";
  }
  // Starts with a comma because it follows the parameters in GET and the request body in POST, and
  // leaves the operation's closing brace to the text below.
  const std::string common =
      ",\"summary\":" + summary + ",\"responses\":" + responses + security + columnsNote;
  // OpenAPI wants each operationId to be unique in the document, so the method goes before the
  // path: "get /a.asp" and "post /a.asp".
  return "{\"get\":{\"operationId\":" + json("get " + path) + ",\"parameters\":" + query + common +
         "},\"post\":{\"operationId\":" + json("post " + path) + ",\"parameters\":[" +
         formatParameter() +
         R"(],"requestBody":{"required":false,"content":{"application/x-www-form-urlencoded":{"schema":)" +
         form + "}}}" + common + "}}";
}

}  // namespace

// Reads every page file once and sorts it into one of two lists, paths or faults, which are put
// into the frame at the end. Both lists add commas by testing whether they are still empty, so a
// skipped file leaves no stray comma.
std::string openApiDocument(const fs::path& site, const Connections& connections,
                            const web::AccessSettings& access, const OpenApiSources& sources) {
  std::string paths;
  std::string faults;
  for (const fs::path& file : pageFilesBelow(site)) {
    const std::string path = pagePathOf(site, file);
    const PageReading reading = readPageFile(file, connections);
    if (!reading.errors.empty()) {
      // Taken by copy, because the file name is rewritten below while the reading stays const.
      // With the site at /srv/site, /srv/site/data/a.asp.page is shown as data/a.asp.page.
      for (PageError error : reading.errors) {
        // Named from the site folder, as the explorer's index names a page's file.
        error.file = error.file.lexically_relative(site);
        if (!faults.empty()) faults += ',';
        faults += json(error.text());
      }
      // A file with faults gets no path entry, since its spec may be incomplete.
      continue;
    }
    if (!paths.empty()) paths += ',';
    paths += json(path) + ":" + operationsOf(path, reading.spec, access, sources);
  }
  return R"({"openapi":"3.1.0","info":{"title":)" + json(access.realm) +
         R"(,"version":"1","description":"The site's pages. Each answers a dataXML document, or )"
         R"(JSON, NDJSON or CSV converted from it as it streams."},"paths":{)" +
         paths +
         R"(},"components":{"securitySchemes":{"basic":{"type":"http","scheme":"basic"},)"
         R"("bearer":{"type":"http","scheme":"bearer"}}},"x-aspservice-faults":[)" +
         faults + "]}\n";
}

// The handler owns copies of all three settings, as it runs at each request after this call has
// returned.
void addOpenApi(web::Host& host, fs::path site, Connections connections,
                web::AccessSettings access) {
  host.addAdminRoute(
      std::string(kOpenApiRoute),
      [site = std::move(site), connections = std::move(connections), access = std::move(access)](
          web::PageObjects& page, std::string_view) {
        // Created anew for each request and used only to name type codes; it must live until
        // openApiDocument returns, because the functions below hold references to it.
        ComPtr<Dispatch> component;
        check(page.Server->CreateObject(Text(kComponentProgId), component.put()));
        // Type names already asked for in this request, by code, so a code shared by many columns
        // costs one call to the component.
        std::map<std::int32_t, std::string> names;
        const OpenApiSources sources{
            [&](const PageSpec& spec) -> std::optional<std::vector<ado::StatementColumn>> {
              try {
                // Opens a connection for each page described. The dereference of spec.sql relies
                // on operationsOf, which asks for columns only when the page has sql.
                return ado::Connection::open(spec.connectionUrl, site).describeStatement(*spec.sql);
              } catch (const std::exception&) {
                // A database that cannot be opened, or a statement that cannot be prepared, costs
                // this page its columns and leaves the rest of the description whole.
                return std::nullopt;
              }
            },
            [&](std::int32_t code) {
              // Looks the code up and makes room for it in one step; `added` is true only the
              // first time, when the empty text must still be filled in.
              auto [at, added] = names.try_emplace(code);
              if (added) {
                Variant argument = Variant::longInt(code);
                Variant* args[] = {&argument};
                at->second = textOf(invokeByName(component.get(), "getPropertyTypeDsc",
                                                 InvokeKind::Method, Args(args)))
                                 .utf8();
              }
              return at->second;
            }};
        // Set before the document is written, as the content type belongs to the response's
        // headers.
        check(page.Response->put_ContentType(Text("application/json; charset=utf-8")));
        check(page.Response->WriteText(openApiDocument(site, connections, access, sources)));
      });
}

}  // namespace asp::pages
