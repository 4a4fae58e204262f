#include "src/dataxml/xml_text.h"

#include "src/automation/operations.h"

namespace asp::dataxml {

namespace {

constexpr std::string_view kCdataEnd = "]]>";
constexpr std::string_view kCdataSplit = "]]]]><![CDATA[>";

// The helpers below are written once for both buffers, a std::string and a ByteBuffer.
template <class Out>
void appendCdataContentTo(Out& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t at = text.find(kCdataEnd); at != std::string_view::npos;
       at = text.find(kCdataEnd, start)) {
    out.append(text.substr(start, at - start));
    out.append(kCdataSplit);
    start = at + kCdataEnd.size();
  }
  out.append(text.substr(start));
}

template <class Out>
void escapeCdataIn(Out& out, std::size_t from) {
  const std::string_view all(out.data(), out.size());
  if (all.find(kCdataEnd, from) == std::string_view::npos) return;
  const std::string tail(all.substr(from));
  out.resize(from);
  appendCdataContentTo(out, tail);
}

template <class Out>
void appendEscapedCharactersTo(Out& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t at = text.find_first_of("&<>"); at != std::string_view::npos;
       at = text.find_first_of("&<>", start)) {
    out.append(text.substr(start, at - start));
    switch (text[at]) {
      case '&':
        out.append(std::string_view("&amp;"));
        break;
      case '<':
        out.append(std::string_view("&lt;"));
        break;
      default:
        out.append(std::string_view("&gt;"));
        break;
    }
    start = at + 1;
  }
  out.append(text.substr(start));
}

}  // namespace

void appendConcatPiece(std::string& out, const Variant& value) {
  if (value.isEmpty() || value.isNull()) return;
  if (value.isString()) {
    out += value.asText().utf8();
    return;
  }
  appendTextOf(out, value);
}

void appendConcatPieceOfNonText(ByteBuffer& out, const Variant& value) {
  if (value.isEmpty() || value.isNull()) return;
  if (isPlainKind(value)) {
    char text[kPlainTextBytes];
    out.append(std::string_view(text, writePlainText(text, value)));
    return;
  }
  std::string text;
  appendTextOf(text, value);
  out.append(text);
}

void appendCdataContent(std::string& out, std::string_view text) {
  appendCdataContentTo(out, text);
}
void appendCdataContent(ByteBuffer& out, std::string_view text) { appendCdataContentTo(out, text); }

void escapeCdataFrom(std::string& out, std::size_t from) { escapeCdataIn(out, from); }
void escapeCdataFrom(ByteBuffer& out, std::size_t from) { escapeCdataIn(out, from); }

bool needsCharacterEscape(std::string_view text) noexcept {
  return text.find_first_of("&<>") != std::string_view::npos;
}

void appendEscapedCharacters(std::string& out, std::string_view text) {
  appendEscapedCharactersTo(out, text);
}
void appendEscapedCharacters(ByteBuffer& out, std::string_view text) {
  appendEscapedCharactersTo(out, text);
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
