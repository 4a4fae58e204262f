// Response formats: the form a page's answer takes for a client, chosen from the request's Accept
// header and from the host's own query parameter, which a plain link can carry.
//
// A page writes a dataXML document; a client may ask for it converted (platform/convert) to JSON,
// NDJSON or CSV instead. Without such an ask, with `*/*` or `text/xml`, the answer is the document
// as the page wrote it. The query parameter `_aspservice.format` (json, ndjson, csv, xml) decides
// before Accept; the names under `_aspservice.` are the host's, as the paths under its admin
// prefix are, and no page file may read a variable under them, so the parameter never takes a
// page's own variable.
//
// Plain functions of their arguments, safe on any thread; they allocate nothing.
#pragma once

#include <optional>
#include <string_view>

#include "platform/convert/document_writers.h"

namespace asp::web {

inline constexpr std::string_view kFormatParameter = "_aspservice.format";
// The prefix of the variable names the host keeps for itself.
inline constexpr std::string_view kReservedVariablePrefix = "_aspservice.";

struct FormatChoice {
  enum class Kind {
    Document,       // the dataXML document as the page writes it
    Converted,      // converted to `format`
    NotAcceptable,  // the client accepts none of the formats: 406
  };
  Kind kind = Kind::Document;
  convert::OutputFormat format = convert::OutputFormat::Json;
};

// The formats the host answers in, by media type: text/xml (the document; application/xml too),
// application/json, application/x-ndjson (application/ndjson too), text/csv.
//
// `accept`: the request's Accept value, nullopt without one. HTTP's rules: each media range with
// a weight from 0 to 1 (q, 1 when left out), q=0 refusing; the most specific range that matches a
// format gives its weight (`text/csv` before `text/*` before `*/*`). The heaviest format wins, the
// document on a tie, so that `*/*`, `text/*` and a browser's list answer the document. Nothing the
// client weighs above 0: NotAcceptable. An empty header asks for nothing.
//
// `parameter`: the value of kFormatParameter in the query, nullopt without one; it decides alone
// ("xml" the document, an unknown name NotAcceptable).
FormatChoice chooseFormat(std::optional<std::string_view> accept,
                          std::optional<std::string_view> parameter);

// The value of kFormatParameter in `query` (the target's part after '?'), as written: the first
// such parameter; nullopt without one.
std::optional<std::string_view> formatParameterOf(std::string_view query) noexcept;

// The Content-Type of a converted answer.
std::string_view contentTypeOf(convert::OutputFormat format) noexcept;

// The formats' names and media types, for a 406's text and the API's description.
struct FormatName {
  std::string_view name;       // as kFormatParameter takes it
  std::string_view mediaType;  // as Accept names it
};
inline constexpr FormatName kFormatNames[] = {
    {"xml", "text/xml"},
    {"json", "application/json"},
    {"ndjson", "application/x-ndjson"},
    {"csv", "text/csv"},
};

}  // namespace asp::web
