/*
 * Turns the bytes of a dataXML document into calls on a DocumentSink. Each piece fed goes to
 * libxml2's push parser, whose callbacks move State from one position in the document to the next;
 * that position decides what a tag or a text means. Field texts collect in buffers reused by every
 * record, and the sink gets views of them when the record closes. A fault met inside a callback is
 * parked and thrown once the parser has returned. Finishing must come last: it tells a cut input
 * from a malformed one, delivers a single value and ends the sink.
 */
#include "platform/convert/dataxml_reader.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

namespace asp::convert {

namespace {

// What each field adds to a record's size besides its text, so that a record of very many empty
// fields is bounded as well.
constexpr std::size_t kFieldCost = 64;

// Requires a non-null, NUL-terminated text; callers test an optional prefix before they pass it.
std::string_view view(const xmlChar* text) { return reinterpret_cast<const char*>(text); }
// For attribute values, which libxml2 gives as a begin and an end pointer into its own buffer,
// with no NUL after the value.
std::string_view view(const xmlChar* begin, const xmlChar* end) {
  return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
}

// An attribute's value as written. Without entity substitution libxml2 hands each '&' of a value
// (from &amp; or &#38;) on as "&#38;", for a tree builder to read again; no other '&' can be in
// what it hands on, so each "&#38;" stands for one '&'.
std::string attributeValue(const xmlChar* begin, const xmlChar* end) {
  const std::string_view value = view(begin, end);
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    out += value[i];
    // The '&' is already copied, so the four bytes "#38;" are skipped and the loop's own step
    // passes the '&': "A&#38;B" gives "A&B". Near the end of the value substr just returns fewer
    // bytes, which cannot match.
    if (value[i] == '&' && value.substr(i, 5) == "&#38;") i += 4;
  }
  return out;
}

// White space here is the four characters XML counts as such; an empty text is blank too.
bool isBlank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

std::string qualifiedName(const xmlChar* localname, const xmlChar* prefix) {
  std::string name;
  if (prefix) {
    name = view(prefix);
    name += ':';
  }
  name += view(localname);
  return name;
}

// The error record's parts when `text` is one ("errNumber:N||errDescription:TEXT", N an integer).
bool parseErrorRecord(std::string_view text, std::string& number, std::string& description) {
  constexpr std::string_view kNumber = "errNumber:";
  constexpr std::string_view kDescription = "||errDescription:";
  if (!text.starts_with(kNumber)) return false;
  text.remove_prefix(kNumber.size());
  // A leading minus counts as part of the number but not as a digit. For "-5||errDescription:x"
  // the scan starts at 1 and stops at 2, giving "-5" and "x"; a lone "-" leaves digits equal to
  // first and is no error record.
  std::size_t digits = text.starts_with('-') ? 1 : 0;
  const std::size_t first = digits;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == first || !text.substr(digits).starts_with(kDescription)) return false;
  number = text.substr(0, digits);
  description = text.substr(digits + kDescription.size());
  return true;
}

}  // namespace

// Switching on the length first means a type is compared only with names of its own length, so a
// new name has to go under the case for its length or it is never matched. The match is exact and
// case-sensitive: "int" is Integer, "Int" is Other.
ValueKind kindOfFieldType(std::string_view type) {
  switch (type.size()) {
    case 3:
      if (type == "int") return ValueKind::Integer;
      break;
    case 4:
      if (type == "real") return ValueKind::Number;
      if (type == "char" || type == "text") return ValueKind::Text;
      break;
    case 5:
      if (type == "float") return ValueKind::Number;
      if (type == "money") return ValueKind::Decimal;
      if (type == "nchar" || type == "ntext") return ValueKind::Text;
      break;
    case 6:
      if (type == "bigint") return ValueKind::Integer;
      break;
    case 7:
      if (type == "tinyint") return ValueKind::Integer;
      if (type == "numeric") return ValueKind::Decimal;
      if (type == "varchar") return ValueKind::Text;
      if (type == "unknown") return ValueKind::Boolean;
      break;
    case 8:
      if (type == "smallint") return ValueKind::Integer;
      if (type == "nvarchar") return ValueKind::Text;
      break;
    default:
      break;
  }
  return ValueKind::Other;
}

// Documents use other type names than fields do ("Integer" here, "int" there), so the two lookups
// are not interchangeable. "Date", "Null" and "Numeric" are among those that end up as Other.
ValueKind kindOfDocumentType(std::string_view type) {
  if (type == "String") return ValueKind::Text;
  if (type == "Boolean") return ValueKind::Boolean;
  if (type == "Integer" || type == "Long" || type == "Byte") return ValueKind::Integer;
  if (type == "Single" || type == "Double") return ValueKind::Number;
  if (type == "Currency" || type == "Decimal") return ValueKind::Decimal;
  return ValueKind::Other;
}

// The base class is initialised first, so the message is built from both strings before they are
// moved into the members.
ErrorRecord::ErrorRecord(std::string number, std::string description)
    : std::runtime_error("error " + number + ": " + description),
      number_(std::move(number)),
      description_(std::move(description)) {}

class DataXmlReader::State {
 public:
  explicit State(DocumentSink& sink) : sink_(sink) {
    static std::once_flag once;
    // Runs once per process even when several threads make their first reader at the same moment.
    std::call_once(once, [] { xmlInitParser(); });
    xmlSAXHandler handler;
    std::memset(&handler, 0, sizeof handler);
    // Without this mark libxml2 would ignore the namespace-aware element callbacks and the
    // structured error callback set below.
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = &State::onStart;
    handler.endElementNs = &State::onEnd;
    handler.characters = &State::onText;
    handler.cdataBlock = &State::onText;
    handler.serror = &State::onError;
    handler.internalSubset = &State::onDoctype;
    // Passing `this` as user data is how the static callbacks find their State, so a State must
    // stay at one address. The handler can be a local because libxml2 copies it into the context.
    ctxt_ = xmlCreatePushParserCtxt(&handler, this, nullptr, 0, nullptr);
    // Thrown before the generic handler is replaced: the destructor does not run for a constructor
    // that throws, so nothing would put the old handler back.
    if (!ctxt_) throw std::bad_alloc();
    // libxml2 tells some faults (an encoding it cannot convert) through its per-thread generic
    // handler, which prints them, instead of the context's; the reader reports faults itself.
    previousGeneric_ = xmlGenericError;
    previousGenericContext_ = xmlGenericErrorContext;
    xmlSetGenericErrorFunc(nullptr, &State::ignoreGeneric);
    // No XML_PARSE_NOENT, DTDLOAD or HUGE: entities stay unexpanded, no DTD is read, and
    // libxml2 keeps its bounds on names and nesting.
    xmlCtxtUseOptions(ctxt_, XML_PARSE_NONET);
    // Element and attribute names reach the callbacks interned in this same dictionary, so the
    // checks below compare pointers instead of characters. The -1 has libxml2 measure the string.
    rootName_ = xmlDictLookup(ctxt_->dict, BAD_CAST "dataXML", -1);
    itemName_ = xmlDictLookup(ctxt_->dict, BAD_CAST "item", -1);
    typeName_ = xmlDictLookup(ctxt_->dict, BAD_CAST "type", -1);
    versionName_ = xmlDictLookup(ctxt_->dict, BAD_CAST "version", -1);
    functionNameName_ = xmlDictLookup(ctxt_->dict, BAD_CAST "functionName", -1);
  }
  // Puts back the handler that was in force at construction. As that handler is per thread, a
  // reader has to be destroyed on the thread that made it, and readers overlapping on one thread
  // in reverse order of their creation.
  ~State() {
    xmlFreeParserCtxt(ctxt_);
    xmlSetGenericErrorFunc(previousGenericContext_, previousGeneric_);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void feed(std::string_view bytes) {
    // Judged once, on the first byte that is not white space, however many blank pieces come
    // before it. Only raiseWhatStopped uses the result, to tell broken XML from input that was
    // never XML.
    if (!sawByte_) {
      const std::size_t first = bytes.find_first_not_of(" \t\r\n");
      if (first != std::string_view::npos) {
        sawByte_ = true;
        startsLikeXml_ = bytes[first] == '<' || bytes[first] == '\xEF';  // '<', or a UTF-8 BOM
      }
    }
    bytesFed_ += bytes.size();
    // libxml2 takes an int length: a larger piece goes in several.
    while (!bytes.empty()) {
      const std::size_t piece = std::min<std::size_t>(bytes.size(), 1 << 30);
      xmlParseChunk(ctxt_, bytes.data(), static_cast<int>(piece), 0);
      bytes.remove_prefix(piece);
      // The parser's return value is not looked at: faults arrive through the callbacks. Checking
      // after each piece stops the loop before more input goes to a parser that has already
      // failed.
      raiseWhatStopped(false);
    }
  }

  // The order matters. The last chunk makes libxml2 report what is still open, then faults are
  // raised, then a missing end tag; only after that can a single value be delivered, since its
  // text is known to be whole. The sink's end comes last, so it is never reached after a fault.
  void finish() {
    xmlParseChunk(ctxt_, nullptr, 0, 1);
    raiseWhatStopped(true);
    if (!complete_) raiseCut();
    if (!records_) finishSingleValue();
    sink_.end();
  }

  std::uint64_t rows() const noexcept { return rows_; }

 private:
  // The position in the document. A start tag moves it inwards (BeforeRoot, Body, Item, Field) and
  // an end tag back out by one, except that closing the root leads to AfterRoot, which is never
  // left.
  enum class Where : std::uint8_t { BeforeRoot, Body, Item, Field, AfterRoot };

  struct FieldName {
    const xmlChar* localname;  // interned in the parser's dictionary, so compared by address
    const xmlChar* prefix;
  };

  // ---- SAX callbacks: none lets an exception through libxml2; the first is kept and raised
  // once xmlParseChunk has returned.

  static void onStart(void* data, const xmlChar* localname, const xmlChar* prefix,
                      const xmlChar* /*uri*/, int /*nbNamespaces*/, const xmlChar** /*namespaces*/,
                      int nbAttributes, int /*nbDefaulted*/, const xmlChar** attributes) {
    auto* self = static_cast<State*>(data);
    self->guard([&] { self->start(localname, prefix, nbAttributes, attributes); });
  }
  static void onEnd(void* data, const xmlChar* /*localname*/, const xmlChar* /*prefix*/,
                    const xmlChar* /*uri*/) {
    auto* self = static_cast<State*>(data);
    self->guard([&] { self->end(); });
  }
  static void onText(void* data, const xmlChar* text, int length) {
    auto* self = static_cast<State*>(data);
    self->guard([&] {
      self->text(
          std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)));
    });
  }
  // Runs under guard like the other callbacks, because building the message allocates and may
  // throw.
  static void onError(void* data, xmlErrorPtr error) {
    // Namespace complaints (a field named "a:b") are not fatal: the name is kept as written.
    if (!error || error->level != XML_ERR_FATAL) return;
    auto* self = static_cast<State*>(data);
    self->guard([&] { self->keepError(*error); });
  }
  static void ignoreGeneric(void*, const char*, ...) {}
  static void onDoctype(void* data, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* self = static_cast<State*>(data);
    self->guard([&] { self->fail("a dataXML document has no DOCTYPE"); });
  }

  void keepError(const xmlError& error) {
    std::string message = error.message ? error.message : "not well-formed";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
      message.pop_back();
    }
    // Other internal faults share this code, so the message text is what singles out the lookup
    // bound.
    if (error.code == XML_ERR_INTERNAL_ERROR &&
        message.find("Huge input lookup") != std::string::npos) {
      message = "a text or name longer than libxml2's bound of " +
                std::to_string(XML_MAX_LOOKUP_LIMIT) + " bytes";
    }
    xmlError_ = "line " + std::to_string(error.line) + ", column " + std::to_string(error.int2) +
                ": " + message;
    // libxml2 reports a start tag only once it has read all of it, so a fault inside a field's tag
    // is met while the position is still Item. That is why the hint about column names is added
    // here.
    if (where_ == Where::Item) {
      xmlError_ +=
          " (a field's element name is its column's name: a column needs a name that XML allows, "
          "so give an expression a plain one with AS)";
    }
  }

  template <typename F>
  void guard(F&& body) {
    // Once an exception is parked, later callbacks do nothing: the parser may still make some
    // before it stops, and they would act on a half-updated state or replace the first fault.
    if (pending_) return;
    try {
      body();
    } catch (...) {
      pending_ = std::current_exception();
      xmlStopParser(ctxt_);
    }
  }

  // Called only from code that runs under guard, so the throw ends there and never crosses
  // libxml2's C frames. The position is the parser's at that moment.
  [[noreturn]] void fail(const std::string& what) {
    throw MalformedDocument("line " + std::to_string(xmlSAX2GetLineNumber(ctxt_)) + ", column " +
                            std::to_string(xmlSAX2GetColumnNumber(ctxt_)) + ": " + what);
  }

  // Raises what a callback kept, or libxml2's error. libxml2 reads every complete piece as it
  // arrives, so a fault found only once the input is finished belongs to an input that stopped
  // inside the document (unless its end tag was read, or it never looked like XML): even a start
  // tag libxml2 hands on with only the attributes it got before the end. That is a cut.
  void raiseWhatStopped(bool finishing) {
    // Always false while feeding. On finishing, `<dataXML ty` counts as cut since it starts like
    // XML, and so does blank input; "Not found" has a first byte that is not XML's and no root, so
    // it is reported as malformed.
    const bool stoppedShort =
        finishing && !complete_ && (where_ != Where::BeforeRoot || startsLikeXml_ || !sawByte_);
    if (pending_) {
      try {
        // Only a MalformedDocument can turn into a cut; whatever else was parked, such as an
        // exception from the sink, passes through unchanged. The exchange empties pending_ before
        // the throw.
        std::rethrow_exception(std::exchange(pending_, nullptr));
      } catch (const MalformedDocument&) {
        if (stoppedShort) raiseCut();
        throw;
      }
    }
    if (xmlError_.empty()) return;
    if (stoppedShort) raiseCut();
    throw MalformedDocument(xmlError_);
  }

  [[noreturn]] void raiseCut() {
    if (bytesFed_ == 0) throw CutDocument("the input is empty");
    std::string what = "the input ended before the document did, after " + std::to_string(rows_) +
                       (rows_ == 1 ? " record" : " records");
    if (where_ == Where::BeforeRoot) what = "the input ended before the document's start tag";
    throw CutDocument(what + " (no </dataXML>)");
  }

  void start(const xmlChar* localname, const xmlChar* prefix, int nbAttributes,
             const xmlChar** attributes) {
    switch (where_) {
      case Where::BeforeRoot:
        startRoot(localname, prefix, nbAttributes, attributes);
        return;
      case Where::Body:
        if (!records_) {
          fail("a single-value document of type '" + head_.type + "' holds an element <" +
               qualifiedName(localname, prefix) + ">");
        }
        if (localname != itemName_ || prefix) {
          fail("a record is an <item>, not <" + qualifiedName(localname, prefix) + ">");
        }
        // The per-record counters restart here, while texts_ is left alone: each field clears its
        // own buffer when it starts.
        where_ = Where::Item;
        fieldIndex_ = 0;
        recordBytes_ = 0;
        return;
      case Where::Item:
        startField(localname, prefix, nbAttributes, attributes);
        return;
      case Where::Field:
        fail("the field <" + columnNameAt(fieldIndex_) + "> holds an element <" +
             qualifiedName(localname, prefix) + ">");
      case Where::AfterRoot:
        return;  // libxml2 refuses a second root itself
    }
  }

  void startRoot(const xmlChar* localname, const xmlChar* prefix, int nbAttributes,
                 const xmlChar** attributes) {
    if (localname != rootName_ || prefix) {
      fail("not a dataXML document: its root element is <" + qualifiedName(localname, prefix) +
           ">");
    }
    bool typed = false;
    for (int i = 0; i < nbAttributes; ++i) {
      // libxml2 passes five pointers per attribute: local name, prefix, namespace URI, value begin
      // and value end. The third attribute thus starts at index 10.
      const xmlChar** attribute = attributes + std::ptrdiff_t{5} * i;
      if (attribute[1]) continue;
      std::string value = attributeValue(attribute[3], attribute[4]);
      if (attribute[0] == typeName_) {
        head_.type = std::move(value);
        typed = true;
      } else if (attribute[0] == versionName_) {
        head_.version = std::move(value);
      } else if (attribute[0] == functionNameName_) {
        head_.functionName = std::move(value);
      }
    }
    // A separate flag, because a type attribute that is present but empty is accepted and must not
    // be taken for a missing one.
    if (!typed) fail("the dataXML start tag has no type attribute");
    records_ = head_.type == "Recordset";
    where_ = Where::Body;
    sink_.begin(head_);
  }

  void startField(const xmlChar* localname, const xmlChar* prefix, int nbAttributes,
                  const xmlChar** attributes) {
    std::string_view type;
    for (int i = 0; i < nbAttributes; ++i) {
      const xmlChar** attribute = attributes + std::ptrdiff_t{5} * i;
      if (attribute[0] != typeName_ || attribute[1]) continue;
      type = view(attribute[3], attribute[4]);
      // Usually the type is a view into the parser's buffer and costs no copy. Only a value with
      // an escape is rewritten, into a member, so that the view outlives this loop.
      if (type.find('&') != std::string_view::npos) {
        typeText_ = attributeValue(attribute[3], attribute[4]);
        type = typeText_;
      }
    }
    recordBytes_ += kFieldCost;
    checkRecordSize();
    if (!columnsFixed_) {
      // The first record (or the summary item before it) makes the columns.
      recordBytes_ += view(localname).size() + type.size();
      checkRecordSize();
      names_.push_back({localname, prefix});
      columns_.push_back(
          {qualifiedName(localname, prefix), std::string(type), kindOfFieldType(type)});
      // Buffers may be left over from the summary item, so one is added only when there are fewer
      // than columns.
      if (texts_.size() < columns_.size()) texts_.emplace_back();
      kinds_.push_back(columns_.back().kind);
    } else {
      // Too many fields are caught here, before any per-column vector is indexed; too few can only
      // be noticed when the record ends, in endRecord.
      if (fieldIndex_ >= columns_.size()) {
        fail("record " + std::to_string(rows_ + 1) + " has more fields than the first record's " +
             std::to_string(columns_.size()));
      }
      const FieldName& expected = names_[fieldIndex_];
      if (localname != expected.localname || prefix != expected.prefix) {
        fail("record " + std::to_string(rows_ + 1) + " has the field <" +
             qualifiedName(localname, prefix) + "> where the first record has <" +
             columns_[fieldIndex_].name + ">");
      }
      const Column& column = columns_[fieldIndex_];
      // The kind follows this record's own type attribute, even where it differs from the first
      // record's. Comparing with the column's type first spares the lookup in the usual case.
      kinds_[fieldIndex_] = type == column.type ? column.kind : kindOfFieldType(type);
    }
    texts_[fieldIndex_].clear();
    where_ = Where::Field;
  }

  // Names need no check, since libxml2 has already matched the end tag to its start tag; the
  // position alone tells what closes.
  void end() {
    switch (where_) {
      case Where::Field:
        ++fieldIndex_;
        where_ = Where::Item;
        return;
      case Where::Item:
        where_ = Where::Body;
        endRecord();
        return;
      case Where::Body:
        where_ = Where::AfterRoot;
        complete_ = true;
        return;
      case Where::BeforeRoot:
      case Where::AfterRoot:
        return;
    }
  }

  void endRecord() {
    if (!columnsFixed_) {
      // Tried for one item only, and only before the columns are fixed; a second item of the same
      // shape is an ordinary record.
      if (!summarySeen_ && isSummary()) {
        summarySeen_ = true;
        sink_.summary(PagingSummary{texts_[0], texts_[1], texts_[2], texts_[3]});
        // Forgets the summary's fields, so that the next item defines the columns from scratch.
        names_.clear();
        columns_.clear();
        kinds_.clear();
        return;
      }
      columnsFixed_ = true;
      sink_.columns(columns_);
      values_.resize(columns_.size());
    } else if (fieldIndex_ != columns_.size()) {
      fail("record " + std::to_string(rows_ + 1) + " has " + std::to_string(fieldIndex_) +
           (fieldIndex_ == 1 ? " field" : " fields") + " where the first record has " +
           std::to_string(columns_.size()));
    }
    for (std::size_t i = 0; i < values_.size(); ++i) {
      const std::string& text = texts_[i];
      // The value is a view into texts_, which the next record overwrites. An empty "int" field
      // becomes null, an empty "varchar" field stays an empty text.
      values_[i] = Value{text, kinds_[i], text.empty() && kinds_[i] != ValueKind::Text};
    }
    // Counted before the sink is called, so a row on which the sink throws is included in rows().
    // Until here, messages name the current record as rows_ + 1, leaving the summary out.
    ++rows_;
    sink_.row(values_);
  }

  // Demands exactly these four names in this order, each typed "numeric"; endRecord relies on that
  // order when it fills PagingSummary by index.
  bool isSummary() const {
    static constexpr std::string_view kNames[] = {"pagesizes", "pages", "pagecount", "recordcount"};
    if (columns_.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
      if (columns_[i].name != kNames[i] || columns_[i].type != "numeric") return false;
    }
    return true;
  }

  void text(std::string_view text) {
    switch (where_) {
      case Where::Field:
        // libxml2 may deliver one element's text in several calls, so pieces are appended, and the
        // size is checked before the buffer grows.
        recordBytes_ += text.size();
        checkRecordSize();
        texts_[fieldIndex_].append(text);
        return;
      case Where::Body:
        if (!records_) {
          if (singleText_.size() + text.size() > kMaxRecordBytes) {
            fail("the value is longer than " + std::to_string(kMaxRecordBytes >> 20) + " MiB");
          }
          singleText_.append(text);
          return;
        }
        if (!isBlank(text)) fail("text between records, outside any field");
        return;
      case Where::Item:
        if (!isBlank(text)) fail("text inside a record, outside any field");
        return;
      case Where::BeforeRoot:
      case Where::AfterRoot:
        return;
    }
  }

  // The bound covers texts plus kFieldCost per field, and for the record that makes the columns
  // also names and types. At 64 bytes each, 1,048,576 empty fields reach 64 MiB exactly, which is
  // still accepted.
  void checkRecordSize() {
    if (recordBytes_ > kMaxRecordBytes) {
      fail("record " + std::to_string(rows_ + 1) + " is longer than " +
           std::to_string(kMaxRecordBytes >> 20) + " MiB");
    }
  }

  std::string columnNameAt(std::size_t index) const {
    return index < columns_.size() ? columns_[index].name : std::string("?");
  }

  void finishSingleValue() {
    const std::string& type = head_.type;
    // For these four types, text that looks like an error record is kept as the value. For others
    // the throw comes before the sink gets columns, so it has had only begin.
    if (type != "String" && type != "Date" && type != "Null" && type != "Numeric") {
      std::string number;
      std::string description;
      if (parseErrorRecord(singleText_, number, description)) {
        throw ErrorRecord(std::move(number), std::move(description));
      }
    }
    const ValueKind kind = kindOfDocumentType(type);
    const Column column{"value", type, kind};
    sink_.columns(std::span<const Column>(&column, 1));
    // A Null document is null whatever text it holds. Otherwise the rule is the one for fields: an
    // empty "Integer" is null, an empty "String" is an empty text.
    const Value value{singleText_, kind,
                      type == "Null" || (singleText_.empty() && kind != ValueKind::Text)};
    ++rows_;
    sink_.row(std::span<const Value>(&value, 1));
  }

  DocumentSink& sink_;
  xmlParserCtxtPtr ctxt_ = nullptr;
  xmlGenericErrorFunc previousGeneric_ = nullptr;
  void* previousGenericContext_ = nullptr;
  const xmlChar* rootName_ = nullptr;
  const xmlChar* itemName_ = nullptr;
  const xmlChar* typeName_ = nullptr;
  const xmlChar* versionName_ = nullptr;
  const xmlChar* functionNameName_ = nullptr;

  Where where_ = Where::BeforeRoot;
  DocumentHead head_;
  bool records_ = false;
  bool complete_ = false;
  bool summarySeen_ = false;
  bool columnsFixed_ = false;
  std::vector<FieldName> names_;
  std::vector<Column> columns_;
  // The current record: texts_ keep their capacity from record to record.
  std::vector<std::string> texts_;
  std::vector<ValueKind> kinds_;
  std::vector<Value> values_;
  // Index of the current field while inside one; between fields, the number of fields closed so
  // far in this record.
  std::size_t fieldIndex_ = 0;
  std::size_t recordBytes_ = 0;
  std::string singleText_;
  std::string typeText_;
  std::uint64_t rows_ = 0;
  std::uint64_t bytesFed_ = 0;
  bool sawByte_ = false;
  bool startsLikeXml_ = false;

  // The first exception thrown in a callback; it takes precedence over xmlError_, which holds
  // libxml2's own last fatal error as text.
  std::exception_ptr pending_;
  std::string xmlError_;
};

DataXmlReader::DataXmlReader(DocumentSink& sink) : state_(std::make_unique<State>(sink)) {}
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that class.
DataXmlReader::~DataXmlReader() = default;
void DataXmlReader::feed(std::string_view bytes) { state_->feed(bytes); }
void DataXmlReader::finish() { state_->finish(); }
std::uint64_t DataXmlReader::rows() const noexcept { return state_->rows(); }

}  // namespace asp::convert
