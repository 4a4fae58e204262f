// DataXmlReader: reads a dataXML document as its bytes arrive and hands it on, record by record,
// to a DocumentSink (the writers of document_writers.h, behind `aspservice fetch` and the host's
// format filter).
//
// The reader holds one record at a time, never the document: memory stays the same whatever the
// number of records. It is libxml2's SAX2 push parser underneath, fed whatever piece of the input
// is at hand, so it works the same over a socket, a pipe or a file. A DOCTYPE is refused (no
// entity of the sender's is ever expanded) and nothing is fetched from the network.
//
// What it understands: the start tag's attributes; for a document of type "Recordset", `item`
// elements whose child elements are fields (a type attribute, texts and CDATA sections inside),
// the first `item` read as the paging summary when its four fields are those a paged document
// carries; for any other type, one value. The columns are the first record's fields; every later
// record must have the same fields in the same order.
//
// Thread safety: one thread per reader. Views handed to the sink are valid only during the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace asp::convert {

// How a converter writes a value, from the element's type attribute (or the single value's type).
enum class ValueKind : std::uint8_t {
  Text,     // char, nchar, varchar, text, nvarchar, ntext, String: a text; empty is the empty text
  Integer,  // smallint, int, tinyint, bigint; Integer, Long, Byte
  Number,   // real, float; Single, Double
  Decimal,  // numeric, money; Currency, Decimal: exact decimals
  Boolean,  // unknown (a boolean column), Boolean: True or False
  Other,    // dates, times, uniqueidentifier, binary/image (base64) and anything else
};

// Whether values of `kind` are numbers (written right-aligned, say).
constexpr bool isNumeric(ValueKind kind) {
  return kind == ValueKind::Integer || kind == ValueKind::Number || kind == ValueKind::Decimal;
}

// The kind of a field by its type attribute ("int", "nvarchar", ...).
ValueKind kindOfFieldType(std::string_view type);
// The kind of a single value by the document's type ("String", "Integer", ...).
ValueKind kindOfDocumentType(std::string_view type);

struct DocumentHead {
  std::string version;
  std::string type;          // "Recordset", "String", "Null", ...
  std::string functionName;  // unescaped
};

// The summary item of a paged document, its texts as written; an empty text is an empty element.
struct PagingSummary {
  std::string pagesizes;
  std::string pages;
  std::string pagecount;
  std::string recordcount;
};

struct Column {
  std::string name;  // the element's name as written, "prefix:local" included
  std::string type;  // the type attribute, or the single value's document type
  ValueKind kind = ValueKind::Other;
};

struct Value {
  std::string_view text;  // the element's texts and CDATA sections joined
  ValueKind kind = ValueKind::Other;
  bool null = false;  // an empty element of a kind other than Text, or the Null document
};

// What the reader hands on, in this order: begin; at most one summary; columns once, before the
// first record (not at all for a document without records); one row per record; then end once
// the document is whole. A single-value document gives one column "value" and one row.
class DocumentSink {
 public:
  virtual ~DocumentSink() = default;
  virtual void begin(const DocumentHead& head) = 0;
  virtual void summary(const PagingSummary& summary) = 0;
  virtual void columns(std::span<const Column> columns) = 0;
  virtual void row(std::span<const Value> values) = 0;
  virtual void end() = 0;
  // Instead of end, when the document stops short or breaks: writes out what is held back (the
  // table's first rows), adding nothing that would pass the output off as whole.
  virtual void abandon() = 0;
};

// The document is not one this reader understands: not XML, not dataXML, or records whose fields
// differ from the first record's. The message names the line and column.
class MalformedDocument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The input ended before the document did (no end tag, or a tag or section cut in half).
class CutDocument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The document is the error record: the server's error in place of a value.
class ErrorRecord : public std::runtime_error {
 public:
  ErrorRecord(std::string number, std::string description);
  const std::string& number() const noexcept { return number_; }
  const std::string& description() const noexcept { return description_; }

 private:
  std::string number_;
  std::string description_;
};

class DataXmlReader {
 public:
  // One record (its texts and fields) may hold at most this many bytes; a longer one is refused
  // as malformed, which keeps the reader's memory bounded.
  static constexpr std::size_t kMaxRecordBytes = std::size_t{64} << 20;

  // Requires: `sink` outlives the reader.
  explicit DataXmlReader(DocumentSink& sink);
  ~DataXmlReader();
  DataXmlReader(const DataXmlReader&) = delete;
  DataXmlReader& operator=(const DataXmlReader&) = delete;

  // The next piece of the input. Raises MalformedDocument, or whatever the sink raises.
  // Requires: no earlier call of feed or finish raised.
  void feed(std::string_view bytes);
  // The input has ended: raises CutDocument when the document has not, ErrorRecord when it is the
  // error record, MalformedDocument as feed does; else the sink has had end.
  // Requires: no earlier call of feed or finish raised.
  void finish();

  // The records handed to the sink so far (the summary not counted).
  std::uint64_t rows() const noexcept;

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace asp::convert
