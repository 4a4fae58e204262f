/*
 * Turns values and texts into the bytes of an XML document, appended to a buffer the caller owns.
 * Output takes one of two routes. Raw text goes through a single copying pass that swaps
 * characters for entities or U+FFFD as it goes. A Variant's text is appended first and then
 * repaired in place from the offset where it began, so that markup already in the buffer is left
 * alone. The in-place route first asks whether the value's kind or text could hold a forbidden
 * character, which spares numbers and plain ASCII the scan.
 */
#include "src/dataxml/xml_text.h"

#include "src/automation/operations.h"

namespace asp::dataxml {

namespace {

constexpr std::string_view kCdataEnd = "]]>";
// The first "]]" stays in the old section, the next "]]>" closes it, and the ">" starts the new
// one, so neither section holds the full end mark as content.
constexpr std::string_view kCdataSplit = "]]]]><![CDATA[>";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the character at byte `at` of stored text when XML 1.0 cannot carry it, else 0: a
// C0 control other than tab (9), LF (10) and CR (13), or U+FFFE / U+FFFF (EF BF BE, EF BF BF).
std::size_t unsafeAt(std::string_view text, std::size_t at) noexcept {
  const auto c = static_cast<unsigned char>(text[at]);
  // 0x2600 has bits 9, 10 and 13 set, so shifting by c leaves a 1 for tab, LF and CR: c = 10 gives
  // 0x2600 >> 10 = 9, whose low bit is 1.
  if (c < 0x20) return ((0x2600u >> c) & 1u) != 0 ? 0 : 1;
  // The size test comes before the two later bytes are read; a sequence cut off at the end of the
  // text counts as carriable.
  if (c == 0xEF && at + 2 < text.size() && text[at + 1] == '\xBF' &&
      (text[at + 2] == '\xBE' || text[at + 2] == '\xBF')) {
    return 3;
  }
  return 0;
}

// Stepping by bytes is enough: UTF-8 continuation bytes lie in 0x80 to 0xBF, so none is taken for
// a control or for the lead byte EF.
std::size_t findUnsafe(std::string_view text, std::size_t from) noexcept {
  for (std::size_t at = from; at < text.size(); ++at) {
    if (unsafeAt(text, at) != 0) return at;
  }
  return std::string_view::npos;
}

// Appends `text`, each byte for which `entityOf` gives a text as that text and each character XML
// 1.0 cannot carry as U+FFFD. The helpers below are written once for both buffers, a std::string
// and a ByteBuffer.
template <class Out, class EntityOf>
void appendSafe(Out& out, std::string_view text, EntityOf entityOf) {
  // Bytes from `start` to `at` are passed but not yet copied, so unchanged runs go out in one
  // append. With characterEntity, "a<b" appends "a", then "&lt;", and the final append adds "b".
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view entity = entityOf(text[at]);
    const std::size_t unsafe = entity.empty() ? unsafeAt(text, at) : 0;
    if (entity.empty() && unsafe == 0) {
      ++at;
      continue;
    }
    out.append(text.substr(start, at - start));
    out.append(entity.empty() ? kReplacement : entity);
    // An entity stands for one byte, while an unsafe character spans one or three; skipping all of
    // them gives one U+FFFD per character.
    at += entity.empty() ? unsafe : 1;
    start = at;
  }
  out.append(text.substr(start));
}

constexpr std::string_view noEntity(char) noexcept { return {}; }

constexpr std::string_view characterEntity(char c) noexcept {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    default:
      return {};
  }
}

constexpr std::string_view attributeEntity(char c) noexcept {
  switch (c) {
    case '\'':
      return "&apos;";
    case '"':
      return "&quot;";
    default:
      return characterEntity(c);
  }
}

// Replaces, in place, each character XML 1.0 cannot carry from byte `from` of `out` on.
template <class Out>
void replaceUnsafeIn(Out& out, std::size_t from) {
  const std::string_view all(out.data(), out.size());
  const std::size_t first = findUnsafe(all, from);
  if (first == std::string_view::npos) return;
  // The tail must be copied before the resize, because `all` views the very bytes that the appends
  // then overwrite or reallocate.
  const std::string tail(all.substr(first));
  out.resize(first);
  appendSafe(out, tail, noEntity);
}

template <class Out>
void appendCdataContentTo(Out& out, std::string_view text) {
  // The search runs over the source, not the output, so the "]]>" inside an inserted split is
  // never split again. "a]]>b" becomes "a]]]]><![CDATA[>b".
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
  // Usual content has no end mark and returns here without a copy.
  if (all.find(kCdataEnd, from) == std::string_view::npos) return;
  const std::string tail(all.substr(from));
  out.resize(from);
  appendCdataContentTo(out, tail);
}

template <class Out>
void appendXmlPieceTo(Out& out, const Variant& value) {
  const std::size_t start = out.size();
  appendConcatPiece(out, value);
  if (mayHoldUnsafeXml(value)) replaceUnsafeIn(out, start);
}

// A section end is never part of a character XML cannot carry, nor the reverse: the two rewrites
// leave each other's work alone.
template <class Out>
void appendCdataPieceTo(Out& out, const Variant& value) {
  const std::size_t start = out.size();
  appendConcatPiece(out, value);
  // `start` still marks the value's first byte afterwards, since the rewrite cuts the buffer back
  // to that offset and no further.
  escapeCdataIn(out, start);
  if (mayHoldUnsafeXml(value)) replaceUnsafeIn(out, start);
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
  // The text is formed apart from `out`, so a conversion that raises leaves the buffer as it was.
  std::string text;
  appendTextOf(text, value);
  out.append(text);
}

// True is only a hint, as harmless non-ASCII text gives it too; false must be certain, because the
// callers then skip the scan.
bool mayHoldUnsafeXml(const Variant& value) noexcept {
  if (value.isString()) return !value.asText().isPlainAscii();
  return !(value.isEmpty() || value.isNull() || isPlainKind(value));
}

void appendXmlPiece(std::string& out, const Variant& value) { appendXmlPieceTo(out, value); }
void appendXmlPiece(ByteBuffer& out, const Variant& value) { appendXmlPieceTo(out, value); }
void appendXmlText(std::string& out, std::string_view text) { appendSafe(out, text, noEntity); }

void appendCdataContent(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  appendCdataContentTo(out, text);
  replaceUnsafeIn(out, start);
}
void appendCdataContent(ByteBuffer& out, std::string_view text) {
  const std::size_t start = out.size();
  appendCdataContentTo(out, text);
  replaceUnsafeIn(out, start);
}

void appendCdataPiece(std::string& out, const Variant& value) { appendCdataPieceTo(out, value); }
void appendCdataPiece(ByteBuffer& out, const Variant& value) { appendCdataPieceTo(out, value); }

bool needsCharacterEscape(const Text& text) noexcept {
  const std::string_view bytes = text.utf8();
  // Plain ASCII has no forbidden controls, so the three markup characters are all that can force a
  // change.
  if (text.isPlainAscii()) return bytes.find_first_of("&<>") != std::string_view::npos;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    if (!characterEntity(bytes[at]).empty() || unsafeAt(bytes, at) != 0) return true;
  }
  return false;
}

void appendEscapedCharacters(std::string& out, std::string_view text) {
  appendSafe(out, text, characterEntity);
}
void appendEscapedCharacters(ByteBuffer& out, std::string_view text) {
  appendSafe(out, text, characterEntity);
}

void appendEscapedAttribute(std::string& out, std::string_view text) {
  appendSafe(out, text, attributeEntity);
}

// Callers on one thread share this object, so assigning a new `piece` discards whatever was being
// built there.
WriterScratch& writerScratch() noexcept {
  thread_local WriterScratch scratch;
  return scratch;
}

}  // namespace asp::dataxml
