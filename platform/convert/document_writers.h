// The converters of `aspservice fetch`: DocumentSinks that write what a DataXmlReader hands them
// as CSV, JSON, NDJSON or a table for a terminal, into an OutputBuffer.
//
// Every format keeps a value's text as the document has it, so bigint, numeric and money stay
// exact; they differ in how a value is marked:
//
// - csv: RFC 4180. A header row of the column names, CRLF line ends, a field quoted (with its
//   quotes doubled) when it holds a comma, a quote, CR or LF. Null is an empty field.
// - json: one object {"type", "functionName", "summary", "columns", "rows"}, one row a line.
//   Numbers (every number type, the summary's values) are JSON numbers written with the
//   document's own digits, never rounded through a double; a number text that JSON cannot hold
//   as a number (NaN, Infinity) is a string. True and False of a boolean column are true and
//   false. Null is null; everything else, dates and base64 binary included, is a string.
// - ndjson: one such row object a line, nothing else.
// - table: aligned columns, their widths from the first kTableSampleRows rows (at most
//   kTableMaxWidth characters each); a longer value later is cut with an ellipsis. Only those
//   first rows are held; control characters show as escapes.
//
// The writers never flush: the caller does, once the reader is done.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/convert/dataxml_reader.h"
#include "platform/convert/output_buffer.h"

namespace asp::app {

enum class OutputFormat { Csv, Json, Ndjson, Table };

inline constexpr std::size_t kTableSampleRows = 100;
inline constexpr std::size_t kTableMaxWidth = 40;

// "csv", "json", "ndjson" or "table".
std::optional<OutputFormat> parseOutputFormat(std::string_view name);

// Requires: `out` outlives the writer.
std::unique_ptr<DocumentSink> makeDocumentWriter(OutputFormat format, OutputBuffer& out);

// Whether `text` is a number as JSON writes one.
bool isJsonNumber(std::string_view text);

}  // namespace asp::app
