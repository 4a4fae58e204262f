// The text pieces of a dataXML document, built into a caller's buffer.
//
// The writers build each piece of the document (a tag, a CDATA section, the summary item) into one
// reusable byte buffer and hand it to the response as one text. These helpers append to that
// buffer; they allocate only when the buffer has to grow. Texts are UTF-8 as Text stores them, so
// every helper works on bytes and keeps the characters it is given, but for those XML 1.0 cannot
// carry (below).
//
// Thread safety: plain functions on the caller's buffer. `WriterScratch` is per thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/automation/byte_buffer.h"
#include "src/automation/variant.h"

namespace asp::dataxml {

// The text that `value` adds to a Variant concatenation: nothing for Empty and Null, else its text
// form (raises as textOf does: an array, an object without a default value).
void appendConcatPiece(std::string& out, const Variant& value);
void appendConcatPieceOfNonText(ByteBuffer& out, const Variant& value);
inline void appendConcatPiece(ByteBuffer& out, const Variant& value) {
  if (value.isString()) {
    out.append(value.asText().utf8());
  } else {
    appendConcatPieceOfNonText(out, value);
  }
}

// Every helper below writes each character that XML 1.0 cannot carry (a C0 control other than tab,
// LF and CR; U+FFFE; U+FFFF) as U+FFFD, so that whatever a request or a database holds, a parser
// can read the document. Every other character stays as it is.

// Whether the text `value` adds to a concatenation may hold a character XML 1.0 cannot carry: false
// for Empty, Null, numbers, dates and ASCII text without such controls (Text::isPlainAscii).
bool mayHoldUnsafeXml(const Variant& value) noexcept;

// The text `value` adds to a concatenation (appendConcatPiece), unescaped, each character XML 1.0
// cannot carry as U+FFFD: for the names in tags and the envelope's attributes.
void appendXmlPiece(std::string& out, const Variant& value);
void appendXmlPiece(ByteBuffer& out, const Variant& value);
void appendXmlText(std::string& out, std::string_view text);

// `text` for the inside of a CDATA section: each "]]>" becomes "]]]]><![CDATA[>", which ends the
// section after "]]" and opens a new one for ">", so a parser reads back exactly `text`.
void appendCdataContent(std::string& out, std::string_view text);
void appendCdataContent(ByteBuffer& out, std::string_view text);
// The text `value` adds to a concatenation, as the inside of a CDATA section.
void appendCdataPiece(std::string& out, const Variant& value);
void appendCdataPiece(ByteBuffer& out, const Variant& value);

// `text` as character data: & < > as &amp; &lt; &gt;.
void appendEscapedCharacters(std::string& out, std::string_view text);
void appendEscapedCharacters(ByteBuffer& out, std::string_view text);
// Whether `text` must go through appendEscapedCharacters, that is, whether it differs from what
// appendEscapedCharacters gives. Plain ASCII costs one search for & < >.
bool needsCharacterEscape(const Text& text) noexcept;

// `text` as an attribute value: & < > ' " as &amp; &lt; &gt; &apos; &quot;, in one pass.
void appendEscapedAttribute(std::string& out, std::string_view text);

// The start and end tags of one field of a record item, kept for the next record: a result's
// fields keep their names and types from row to row, and a recordset hands out the same texts for
// them, so each field's tags are built once. The copies of the texts they were built from keep
// those texts' buffers alive, so a text with the same bytes at the same address is the same text.
struct FieldTags {
  bool kept = false;
  Text name;
  Text description;
  std::string open;   // <name type='description'>
  std::string close;  // </name>
};

// A buffer and a Variant reused for every piece a writer builds on this thread: once they have
// grown, a piece costs no allocation as long as the response does not keep the text it was handed
// (Variant::assignText copies when the text is still shared).
struct WriterScratch {
  std::string piece;
  ByteBuffer record;  // a record item's pieces
  std::string key;
  Variant text;
  // Whether each whole-number type code below 256 is in the CDATA list `listedIn`, once asked:
  // -1 not yet, else 0 or 1. A record asks for every field, with few distinct codes. Kept as the
  // list's own Text, so that while it is the same one its bytes are known equal by their address.
  Text listedIn;
  bool listedKnown = false;  // whether `listed` belongs to `listedIn` yet
  std::array<std::int8_t, 256> listed{};
  // By field index, for the first kKeptFieldTags fields of a record.
  static constexpr std::size_t kKeptFieldTags = 64;
  std::array<FieldTags, kKeptFieldTags> fieldTags;

  // Makes `text` hold `piece` and gives it.
  const Variant& pieceAsText() {
    text.assignText(piece);
    return text;
  }
};
WriterScratch& writerScratch() noexcept;

}  // namespace asp::dataxml
