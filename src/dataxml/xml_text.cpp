#include "src/dataxml/xml_text.h"

#include "src/variant/operations.h"

namespace asp::dataxml {

namespace {
constexpr std::string_view kCdataEnd = "]]>";
constexpr std::string_view kCdataSplit = "]]]]><![CDATA[>";
}  // namespace

void appendConcatPiece(std::string& out, const Variant& value) {
  if (value.isEmpty() || value.isNull()) return;
  if (value.isString()) {
    out += value.asText().utf8();
    return;
  }
  appendTextOf(out, value);
}

void appendCdataContent(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t at = text.find(kCdataEnd); at != std::string_view::npos;
       at = text.find(kCdataEnd, start)) {
    out.append(text, start, at - start);
    out += kCdataSplit;
    start = at + kCdataEnd.size();
  }
  out.append(text, start);
}

void escapeCdataFrom(std::string& out, std::size_t from) {
  if (std::string_view(out).find(kCdataEnd, from) == std::string_view::npos) return;
  const std::string tail = out.substr(from);
  out.resize(from);
  appendCdataContent(out, tail);
}

bool needsCharacterEscape(std::string_view text) noexcept {
  return text.find_first_of("&<>") != std::string_view::npos;
}

void appendEscapedCharacters(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t at = text.find_first_of("&<>"); at != std::string_view::npos;
       at = text.find_first_of("&<>", start)) {
    out.append(text, start, at - start);
    switch (text[at]) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      default:
        out += "&gt;";
        break;
    }
    start = at + 1;
  }
  out.append(text, start);
}

void appendEscapedAttribute(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
        break;
    }
  }
}

WriterScratch& writerScratch() noexcept {
  thread_local WriterScratch scratch;
  return scratch;
}

}  // namespace asp::dataxml
