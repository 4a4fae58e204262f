// The format a request asks for: Accept weighed as HTTP weighs it, and the host's query parameter.
#include "platform/web/response_format.h"

#include <gtest/gtest.h>

namespace asp::web {
namespace {

using convert::OutputFormat;
using Kind = FormatChoice::Kind;

// `accept` tells a missing header (nullopt) from one that is present but empty. `format` matters
// only for Kind::Converted; rows of another kind leave it at its default.
struct Case {
  const char* name;
  std::optional<std::string_view> accept;
  std::optional<std::string_view> parameter;
  Kind kind;
  OutputFormat format = OutputFormat::Json;
};

TEST(ResponseFormatTest, ChoosesAsHttpWeighs) {
  const Case cases[] = {
      {"no ask", std::nullopt, std::nullopt, Kind::Document},
      {"an empty Accept", "", std::nullopt, Kind::Document},
      {"*/*", "*/*", std::nullopt, Kind::Document},
      {"text/xml", "text/xml", std::nullopt, Kind::Document},
      {"application/xml", "application/xml", std::nullopt, Kind::Document},
      {"text/*: the document wins the tie with csv", "text/*", std::nullopt, Kind::Document},
      {"a browser's list", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
       std::nullopt, Kind::Document},
      {"json", "application/json", std::nullopt, Kind::Converted, OutputFormat::Json},
      {"json in another case, with a charset", "Application/JSON; charset=utf-8", std::nullopt,
       Kind::Converted, OutputFormat::Json},
      {"ndjson", "application/x-ndjson", std::nullopt, Kind::Converted, OutputFormat::Ndjson},
      {"ndjson's other name", "application/ndjson", std::nullopt, Kind::Converted,
       OutputFormat::Ndjson},
      {"csv", "text/csv", std::nullopt, Kind::Converted, OutputFormat::Csv},
      {"the heavier wins", "text/csv;q=0.5, application/json;q=0.8", std::nullopt, Kind::Converted,
       OutputFormat::Json},
      {"json, then anything", "application/json, */*;q=0.1", std::nullopt, Kind::Converted,
       OutputFormat::Json},
      {"the document refused, anything else taken", "text/xml;q=0, */*", std::nullopt,
       Kind::Converted, OutputFormat::Json},
      {"the specific range overrides the wider one", "text/*;q=0.2, text/csv", std::nullopt,
       Kind::Converted, OutputFormat::Csv},
      {"a refused specific range under a taken wide one", "text/csv;q=0, text/*", std::nullopt,
       Kind::Document},
      {"an unknown type alone", "image/png", std::nullopt, Kind::NotAcceptable},
      {"everything refused", "*/*;q=0", std::nullopt, Kind::NotAcceptable},
      {"an unreadable weight counts for nothing", "application/json;q=2, text/csv;q=0.5",
       std::nullopt, Kind::Converted, OutputFormat::Csv},
      {"nothing readable asks for nothing", "application/json;q=2", std::nullopt, Kind::Document},
      {"the parameter decides before Accept", "application/json", "csv", Kind::Converted,
       OutputFormat::Csv},
      {"the parameter asks for the document", "application/json", "xml", Kind::Document},
      {"the parameter's ndjson", std::nullopt, "ndjson", Kind::Converted, OutputFormat::Ndjson},
      {"an unknown parameter", std::nullopt, "yaml", Kind::NotAcceptable},
      {"an empty parameter", std::nullopt, "", Kind::NotAcceptable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FormatChoice choice = chooseFormat(c.accept, c.parameter);
    EXPECT_EQ(choice.kind, c.kind);
    // For the other kinds the format carries no meaning, so it is not compared.
    if (c.kind == Kind::Converted) {
      EXPECT_EQ(choice.format, c.format);
    }
  }
}

// The name must start a pair and run right up to its "=". A longer name on either side doesn't
// match, nor does the name appearing inside another parameter's value.
TEST(ResponseFormatTest, FindsTheParameterOnlyUnderItsWholeName) {
  // nullopt means the parameter is not given, which leaves the choice to Accept. An empty value is
  // a given parameter, and the test above expects chooseFormat to answer that with NotAcceptable.
  struct ParameterCase {
    std::string_view query;
    std::optional<std::string_view> value;
  };
  // The name without "=" counts as not given, while the name with "=" and nothing after it gives
  // an empty value. When the parameter is repeated, the first one counts, so csv followed by json
  // gives csv.
  const ParameterCase cases[] = {
      {"", std::nullopt},
      {"cat=books", std::nullopt},
      {"_aspservice.format=csv", "csv"},
      {"cat=books&_aspservice.format=json&page=2", "json"},
      {"x_aspservice.format=json", std::nullopt},
      {"_aspservice.formats=json", std::nullopt},
      {"_aspservice.format", std::nullopt},
      {"a=_aspservice.format=json", std::nullopt},
      {"_aspservice.format=csv&_aspservice.format=json", "csv"},
      {"_aspservice.format=", ""},
  };
  for (const ParameterCase& c : cases) {
    SCOPED_TRACE(std::string(c.query));
    EXPECT_EQ(formatParameterOf(c.query), c.value);
  }
}

}  // namespace
}  // namespace asp::web
