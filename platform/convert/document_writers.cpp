#include "platform/convert/document_writers.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace asp::convert {

namespace {

// ---- scanning for the bytes a format has to escape ----
//
// Most values hold none of them, so the scans look at sixteen bytes at a time where the machine
// can; the answer is the same as the byte-by-byte loop's.

bool isCsvSpecial(unsigned char c) { return c == ',' || c == '"' || c == '\n' || c == '\r'; }
bool isJsonSpecial(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The first index at or after `from` whose byte a CSV field has to quote, or text.size().
std::size_t findCsvSpecial(std::string_view text, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, comma), _mm_cmpeq_epi8(bytes, quote)),
                     _mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, cr)));
    if (const int mask = _mm_movemask_epi8(hit))
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < text.size(); ++i) {
    if (isCsvSpecial(static_cast<unsigned char>(text[i]))) return i;
  }
  return i;
}

// The first index at or after `from` whose byte a JSON string has to escape, or text.size().
std::size_t findJsonSpecial(std::string_view text, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i control = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // A byte is at most 0x1F, unsigned, when the smaller of it and 0x1F is itself.
    const __m128i hit =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(bytes, control), bytes),
                     _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
    if (const int mask = _mm_movemask_epi8(hit))
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < text.size(); ++i) {
    if (isJsonSpecial(static_cast<unsigned char>(text[i]))) return i;
  }
  return i;
}

// ---- JSON ----

// For each byte: 0 when it stands for itself in a JSON string, else the letter of its escape
// ('u' for \u00XX).
constexpr std::array<char, 256> kJsonEscapes = [] {
  std::array<char, 256> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

// Builds a text the way an OutputBuffer is written, for what is made once per document.
struct TextOut {
  std::string& text;
  void write(std::string_view piece) { text.append(piece); }
  void put(char c) { text += c; }
};

template <typename Out>
void writeJsonString(Out& out, std::string_view text) {
  out.put('"');
  std::size_t run = 0;
  for (std::size_t i = findJsonSpecial(text, 0); i < text.size();
       i = findJsonSpecial(text, i + 1)) {
    const char escape = kJsonEscapes[static_cast<unsigned char>(text[i])];
    out.write(text.substr(run, i - run));
    run = i + 1;
    if (escape == 'u') {
      const auto c = static_cast<unsigned char>(text[i]);
      const char code[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
      out.write(std::string_view(code, sizeof code));
    } else {
      const char code[] = {'\\', escape};
      out.write(std::string_view(code, sizeof code));
    }
  }
  out.write(text.substr(run));
  out.put('"');
}

bool isTrue(std::string_view text) {
  return text.size() == 4 && (text[0] == 'T' || text[0] == 't') && text.substr(1) == "rue";
}
bool isFalse(std::string_view text) {
  return text.size() == 5 && (text[0] == 'F' || text[0] == 'f') && text.substr(1) == "alse";
}

void writeJsonValue(OutputBuffer& out, const Value& value) {
  if (value.null) {
    out.write("null");
    return;
  }
  switch (value.kind) {
    case ValueKind::Integer:
      if (isJsonSafeInteger(value.text)) {
        out.write(value.text);
        return;
      }
      break;
    case ValueKind::Number:
      if (isJsonNumber(value.text)) {
        out.write(value.text);
        return;
      }
      break;
    case ValueKind::Boolean:
      if (isTrue(value.text)) {
        out.write("true");
        return;
      }
      if (isFalse(value.text)) {
        out.write("false");
        return;
      }
      break;
    case ValueKind::Decimal:
    case ValueKind::Text:
    case ValueKind::Other:
      break;
  }
  writeJsonString(out, value.text);
}

// A summary value: a number, null when the element was empty, else its text.
void writeJsonSummaryValue(OutputBuffer& out, const std::string& text) {
  writeJsonValue(out, Value{text, ValueKind::Integer, text.empty()});
}

// `"name":` for each column, built once per document.
std::vector<std::string> jsonKeys(std::span<const Column> columns) {
  std::vector<std::string> keys(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    TextOut key{keys[i]};
    writeJsonString(key, columns[i].name);
    key.put(':');
  }
  return keys;
}

void writeJsonRow(OutputBuffer& out, const std::vector<std::string>& keys,
                  std::span<const Value> values) {
  out.put('{');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out.put(',');
    out.write(keys[i]);
    writeJsonValue(out, values[i]);
  }
  out.put('}');
}

class JsonWriter final : public DocumentSink {
 public:
  explicit JsonWriter(OutputBuffer& out) : out_(out) {}

  void begin(const DocumentHead& head) override { head_ = head; }
  void summary(const PagingSummary& summary) override { summary_ = summary; }
  void columns(std::span<const Column> columns) override {
    keys_ = jsonKeys(columns);
    writeHead(columns);
  }
  void row(std::span<const Value> values) override {
    out_.write(rows_++ ? ",\n" : "\n");
    writeJsonRow(out_, keys_, values);
  }
  void end() override {
    if (!headWritten_) writeHead({});
    out_.write(rows_ ? "\n]}\n" : "]}\n");
  }
  void abandon() override {}

 private:
  void writeHead(std::span<const Column> columns) {
    headWritten_ = true;
    // The shape of the explorer's JSON download, with the JavaScript reader's names.
    out_.write("{\"version\":");
    writeJsonString(out_, head_.version);
    out_.write(",\"type\":");
    writeJsonString(out_, head_.type);
    out_.write(",\"functionName\":");
    writeJsonString(out_, head_.functionName);
    out_.write(",\"paging\":");
    if (summary_) {
      // The document's `pages` is the current page, its `pagecount` the count of pages.
      out_.write("{\"size\":");
      writeJsonSummaryValue(out_, summary_->pagesizes);
      out_.write(",\"page\":");
      writeJsonSummaryValue(out_, summary_->pages);
      out_.write(",\"pages\":");
      writeJsonSummaryValue(out_, summary_->pagecount);
      out_.write(",\"recordCount\":");
      writeJsonSummaryValue(out_, summary_->recordcount);
      out_.put('}');
    } else {
      out_.write("null");
    }
    out_.write(",\"columns\":[");
    for (std::size_t i = 0; i < columns.size(); ++i) {
      out_.write(i ? ",{\"name\":" : "{\"name\":");
      writeJsonString(out_, columns[i].name);
      out_.write(",\"type\":");
      writeJsonString(out_, columns[i].type);
      out_.put('}');
    }
    out_.write("],\"rows\":[");
  }

  OutputBuffer& out_;
  DocumentHead head_;
  std::optional<PagingSummary> summary_;
  std::vector<std::string> keys_;
  bool headWritten_ = false;
  std::uint64_t rows_ = 0;
};

// The line formats end each line when the next begins or the document ends, so that an output cut
// short (a page that failed part way, an input that stopped) lacks its last line end and no reader
// takes its last line, or the whole, for complete.
class NdjsonWriter final : public DocumentSink {
 public:
  explicit NdjsonWriter(OutputBuffer& out) : out_(out) {}

  void begin(const DocumentHead&) override {}
  void summary(const PagingSummary&) override {}
  void columns(std::span<const Column> columns) override { keys_ = jsonKeys(columns); }
  void row(std::span<const Value> values) override {
    if (lineOpen_) out_.put('\n');
    writeJsonRow(out_, keys_, values);
    lineOpen_ = true;
  }
  void end() override {
    if (lineOpen_) out_.put('\n');
  }
  void abandon() override {}

 private:
  OutputBuffer& out_;
  std::vector<std::string> keys_;
  bool lineOpen_ = false;
};

// ---- CSV ----

void writeCsvField(OutputBuffer& out, std::string_view text) {
  if (findCsvSpecial(text, 0) == text.size()) {
    out.write(text);
    return;
  }
  out.put('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    out.write(text.substr(run, i + 1 - run));  // the quote, then its double below
    out.put('"');
    run = i + 1;
  }
  out.write(text.substr(run));
  out.put('"');
}

class CsvWriter final : public DocumentSink {
 public:
  explicit CsvWriter(OutputBuffer& out) : out_(out) {}

  void begin(const DocumentHead&) override {}
  void summary(const PagingSummary&) override {}
  void columns(std::span<const Column> columns) override {
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) out_.put(',');
      writeCsvField(out_, columns[i].name);
    }
    lineOpen_ = true;
  }
  void row(std::span<const Value> values) override {
    out_.write("\r\n");
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out_.put(',');
      if (!values[i].null) writeCsvField(out_, values[i].text);
    }
  }
  void end() override {
    if (lineOpen_) out_.write("\r\n");
  }
  void abandon() override {}

 private:
  OutputBuffer& out_;
  bool lineOpen_ = false;  // the header is written: every line so far but its last is ended
};

// ---- table ----

// A value as a terminal shows it, in lines at most `limit` characters wide (a character wider than
// the limit has a line of its own): control characters as escapes, nothing left out.
class CellText {
 public:
  struct Line {
    std::string text;
    std::size_t width = 0;
  };
  // The display lines go to `out` (replaced; one empty line for an empty text); returns the width
  // of the widest in terminal columns.
  static std::size_t make(std::string_view text, std::size_t limit, std::vector<Line>& out) {
    out.assign(1, Line{});
    std::size_t widest = 0;
    std::string piece;
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t w = 0;
      piece.clear();
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c < 0x7F) {
        piece += static_cast<char>(c);
        w = 1;
        ++i;
      } else if (c < 0x80) {
        w = appendEscape(piece, c);
        ++i;
      } else {
        std::size_t length = 0;
        const char32_t point = decode(text.substr(i), length);
        if (point >= 0x80 && point < 0xA0) {
          w = appendEscape(piece, point);
        } else {
          piece.append(text.substr(i, length));
          const int cw = ::wcwidth(static_cast<wchar_t>(point));
          w = cw < 0 ? 1 : static_cast<std::size_t>(cw);
        }
        i += length;
      }
      if (out.back().width > 0 && out.back().width + w > limit) out.emplace_back();
      out.back().text += piece;
      out.back().width += w;
      widest = std::max(widest, out.back().width);
    }
    return widest;
  }

 private:
  static std::size_t appendEscape(std::string& out, char32_t c) {
    switch (c) {
      case '\n':
        out += "\\n";
        return 2;
      case '\r':
        out += "\\r";
        return 2;
      case '\t':
        out += "\\t";
        return 2;
      default:
        break;
    }
    if (c < 0x80) {
      const char code[] = {'\\', 'x', kHexDigits[c >> 4], kHexDigits[c & 15]};
      out.append(code, sizeof code);
      return 4;
    }
    const char code[] = {'\\', 'u', '0', '0', kHexDigits[(c >> 4) & 15], kHexDigits[c & 15]};
    out.append(code, sizeof code);
    return 6;
  }

  // One UTF-8 sequence (libxml2 has checked the text); a broken one reads as U+FFFD.
  static char32_t decode(std::string_view text, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (need == 0 || need > text.size()) {
      length = 1;
      return 0xFFFD;
    }
    char32_t point = lead & (0x7F >> need);
    for (std::size_t k = 1; k < need; ++k) {
      const auto next = static_cast<unsigned char>(text[k]);
      if ((next & 0xC0) != 0x80) {
        length = k;
        return 0xFFFD;
      }
      point = (point << 6) | (next & 0x3F);
    }
    length = need;
    return point;
  }
};

class TableWriter final : public DocumentSink {
 public:
  explicit TableWriter(OutputBuffer& out) : out_(out) {
    // Character widths (東 takes two columns) follow the thread's LC_CTYPE; the document is UTF-8
    // whatever the user's locale.
    utf8_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8_) previous_ = ::uselocale(utf8_);
  }
  ~TableWriter() override {
    if (utf8_) {
      ::uselocale(previous_);
      ::freelocale(utf8_);
    }
  }
  TableWriter(const TableWriter&) = delete;
  TableWriter& operator=(const TableWriter&) = delete;

  void begin(const DocumentHead&) override {}
  void summary(const PagingSummary& summary) override { summary_ = summary; }
  void columns(std::span<const Column> columns) override {
    columns_.assign(columns.begin(), columns.end());
  }
  void row(std::span<const Value> values) override {
    ++rows_;
    if (laidOut_) {
      writeLine(values);
      return;
    }
    std::vector<Cell>& cells = sample_.emplace_back();
    cells.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!values[i].null) {
        cells[i].width = CellText::make(values[i].text, kTableMaxWidth, cells[i].lines);
      }
    }
    if (sample_.size() == kTableSampleRows) layOut();
  }
  void end() override {
    if (!laidOut_) layOut();
    std::string footer = rows_ == 1 ? "(1 row" : "(" + std::to_string(rows_) + " rows";
    if (summary_) {
      footer += "; page " + summary_->pages + " of " + summary_->pagecount + ", " +
                summary_->recordcount + " records";
      if (!summary_->pagesizes.empty()) footer += ", " + summary_->pagesizes + " a page";
    }
    footer += ")\n";
    out_.write(footer);
  }
  void abandon() override {
    if (!laidOut_) layOut();
  }

 private:
  struct Cell {
    std::vector<CellText::Line> lines;  // none for a null
    std::size_t width = 0;
  };

  void layOut() {
    laidOut_ = true;
    widths_.assign(columns_.size(), 0);
    std::vector<Cell> header(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      header[i].width = CellText::make(columns_[i].name, kTableMaxWidth, header[i].lines);
      widths_[i] = std::max<std::size_t>(header[i].width, 1);
    }
    for (const std::vector<Cell>& cells : sample_) {
      for (std::size_t i = 0; i < cells.size() && i < widths_.size(); ++i) {
        widths_[i] = std::max(widths_[i], cells[i].width);
      }
    }
    if (columns_.empty()) {
      sample_.clear();
      return;
    }
    writeCells(header);
    for (std::size_t i = 0; i < widths_.size(); ++i) {
      if (i) out_.put('+');
      line_.assign(widths_[i] + 2, '-');
      out_.write(line_);
    }
    out_.put('\n');
    for (const std::vector<Cell>& cells : sample_) writeCells(cells);
    sample_.clear();
    sample_.shrink_to_fit();
  }

  void writeLine(std::span<const Value> values) {
    if (columns_.empty()) return;
    cells_.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      cells_[i].width = 0;
      cells_[i].lines.clear();
      if (!values[i].null && i < widths_.size()) {
        cells_[i].width = CellText::make(values[i].text, kTableMaxWidth, cells_[i].lines);
        // Wider than the first rows were: the column widens from here on, never cutting it.
        widths_[i] = std::max(widths_[i], cells_[i].width);
      }
    }
    writeCells(cells_);
  }

  // One row: as many lines as its tallest cell, each cell's lines aligned in its column.
  void writeCells(const std::vector<Cell>& cells) {
    const std::size_t count = std::min(cells.size(), widths_.size());
    std::size_t height = 1;
    for (std::size_t i = 0; i < count; ++i) height = std::max(height, cells[i].lines.size());
    for (std::size_t k = 0; k < height; ++k) {
      for (std::size_t i = 0; i < count; ++i) {
        const std::vector<CellText::Line>& lines = cells[i].lines;
        const CellText::Line* line = k < lines.size() ? &lines[k] : nullptr;
        const std::size_t width = line ? line->width : 0;
        const std::size_t pad = widths_[i] - std::min(widths_[i], width);
        const bool right = isNumeric(columns_[i].kind);
        const bool last = i + 1 == count;
        out_.write(i ? "| " : " ");
        if (right && line) spaces(pad);
        if (line) out_.write(line->text);
        if (!last && (!right || !line)) spaces(pad);
        if (!last) out_.put(' ');
      }
      out_.put('\n');
    }
  }

  void spaces(std::size_t count) {
    line_.assign(count, ' ');
    out_.write(line_);
  }

  OutputBuffer& out_;
  locale_t utf8_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
  std::vector<Column> columns_;
  std::optional<PagingSummary> summary_;
  std::vector<std::vector<Cell>> sample_;
  std::vector<std::size_t> widths_;
  std::vector<Cell> cells_;
  std::string line_;
  std::uint64_t rows_ = 0;
  bool laidOut_ = false;
};

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  TextOut to{out};
  writeJsonString(to, text);
}

void writeErrorRecord(OutputFormat format, OutputBuffer& out, const ErrorRecord& error) {
  switch (format) {
    case OutputFormat::Json:
    case OutputFormat::Ndjson:
      out.write("{\"error\":{\"number\":");
      writeJsonValue(out, Value{error.number(), ValueKind::Integer, false});
      out.write(",\"description\":");
      writeJsonString(out, error.description());
      out.write("}}\n");
      return;
    case OutputFormat::Csv:
      out.write("errNumber,errDescription\r\n");
      writeCsvField(out, error.number());
      out.put(',');
      writeCsvField(out, error.description());
      out.write("\r\n");
      return;
    case OutputFormat::Table:
      out.write("error " + error.number() + ": " + error.description() + "\n");
      return;
  }
}

std::optional<OutputFormat> parseOutputFormat(std::string_view name) {
  if (name == "csv") return OutputFormat::Csv;
  if (name == "json") return OutputFormat::Json;
  if (name == "ndjson") return OutputFormat::Ndjson;
  if (name == "table") return OutputFormat::Table;
  return std::nullopt;
}

std::unique_ptr<DocumentSink> makeDocumentWriter(OutputFormat format, OutputBuffer& out) {
  switch (format) {
    case OutputFormat::Csv:
      return std::make_unique<CsvWriter>(out);
    case OutputFormat::Json:
      return std::make_unique<JsonWriter>(out);
    case OutputFormat::Ndjson:
      return std::make_unique<NdjsonWriter>(out);
    case OutputFormat::Table:
      return std::make_unique<TableWriter>(out);
  }
  return nullptr;
}

bool isJsonSafeInteger(std::string_view text) {
  // 2^53 - 1 has 16 digits: a shorter run of digits always fits, a longer one never does.
  constexpr std::string_view kLargest = "9007199254740991";
  const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits.size() > kLargest.size()) return false;
  if (digits[0] == '0' && digits.size() > 1) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return digits.size() < kLargest.size() || digits <= kLargest;
}

bool isJsonNumber(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

}  // namespace asp::convert
