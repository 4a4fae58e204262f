// The converters of `aspservice fetch` and of the host's format filter: DocumentSinks that write
// what a DataXmlReader hands them as CSV, JSON, NDJSON or a table for a terminal, into an
// OutputBuffer.
//
// Every format keeps a value's text as the document has it, so bigint, numeric and money stay
// exact; they differ in how a value is marked:
//
// - csv: RFC 4180. A header row of the column names, CRLF line ends, a field quoted (with its
//   quotes doubled) when it holds a comma, a quote, CR or LF. Null is an empty field. The last
//   line end comes with the document's end: a cut output lacks it.
// - json: one object {"version", "type", "functionName", "paging", "columns", "rows"}, one row a
//   line, as the explorer downloads a recordset. The paging of a paged document is {"size",
//   "page", "pages", "recordCount"} (the page size, the current page, the count of pages, the
//   count of records), as the JavaScript reader names them; null without one.
//   The values are typed as the JavaScript reader types them, so that a browser reads them
//   without losing a digit: an integer (int, smallint, tinyint, bigint, the summary's values) is
//   a JSON number when it is a safe integer (at most 2^53 - 1 either way), else a string of its
//   digits; real and float are JSON numbers written with the document's own digits (NaN and
//   Infinity, which JSON cannot hold, are strings); numeric and money are strings of their exact
//   digits. True and False of a boolean column are true and false. Null is null (an empty text
//   element is the empty string: the document cannot tell it from Null); everything else, dates
//   and base64 binary included, is a string.
// - ndjson: one such row object a line, nothing else; the last line end comes with the
//   document's end, as in csv.
// - table: aligned columns, their widths from the first kTableSampleRows rows (at most
//   kTableMaxWidth characters each). No value is ever cut: a wider one later widens its column
//   from its row on (up to kTableMaxWidth), and a value wider than kTableMaxWidth wraps onto
//   further lines of its row. Only those first rows are held; control characters show as escapes.
//
// The writers never flush: the caller does, once the reader is done.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/convert/dataxml_reader.h"
#include "platform/convert/output_buffer.h"

namespace asp::convert {

enum class OutputFormat { Csv, Json, Ndjson, Table };

inline constexpr std::size_t kTableSampleRows = 100;
inline constexpr std::size_t kTableMaxWidth = 40;

// "csv", "json", "ndjson" or "table".
std::optional<OutputFormat> parseOutputFormat(std::string_view name);

// Requires: `out` outlives the writer.
std::unique_ptr<DocumentSink> makeDocumentWriter(OutputFormat format, OutputBuffer& out);

// The error record in `format`: {"error":{"number":N,"description":TEXT}} and a line end in
// json and ndjson; a header errNumber,errDescription and one line in csv; a line in table.
void writeErrorRecord(OutputFormat format, OutputBuffer& out, const ErrorRecord& error);

// Appends `text` as a JSON string (quoted, escaped; UTF-8 left as it is) to `out`.
void appendJsonString(std::string& out, std::string_view text);

// Whether `text` is a number as JSON writes one.
bool isJsonNumber(std::string_view text);
// Whether `text` is an integer in JSON's form whose value a double holds exactly as every other
// integer near it (|value| <= 2^53 - 1), so that any JSON reader gets its digits back.
bool isJsonSafeInteger(std::string_view text);

}  // namespace asp::convert
