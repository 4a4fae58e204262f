// The dataXML envelope and record items, shared by result and resultpage.
//
// Every piece goes to Response.Write as soon as it is built, one call per piece, so a failure
// leaves exactly what was written before it. A record of N fields takes 3N + 2 calls of Write, five
// fetches of each field (reading Type, Name, Type, Value, Name) and one MoveNext: the fields are
// fetched anew for every use, as the recordset may hand out a different object each time. Where
// the recordset's classes read a member in place (MemberCall::read), the writer uses the Variant
// the object keeps instead of a copy, so such a fetch steps no reference count.
//
// The pieces are built in the thread's writer scratch (xml_text.h), so a record costs no
// allocation of the component's own once the buffers have grown. A record's pieces go to the
// Response as the bytes they are (WriteText: a Write of the String holding them); a field value
// written as it is goes as the Variant it is.
#include <cstdint>
#include <cstring>

#include "src/automation/operations.h"
#include "src/com/late_bound.h"
#include "src/component/aspservice.h"
#include "src/dataxml/recordset_access.h"
#include "src/dataxml/xml_text.h"

namespace asp::component {

using dataxml::appendXmlPiece;

namespace {

// Whether `part` occurs in `whole`, compared byte for byte (ordinal, case-sensitive). Asked five
// times per field of a record, with a list of a few dozen bytes and a key of a handful: the first
// bytes of the key are compared as one word at every position, which seldom matches and so seldom
// branches wrongly, and only a match compares the rest.
template <class Word>
bool containsByWord(std::string_view whole, std::string_view part) noexcept {
  Word head;
  std::memcpy(&head, part.data(), sizeof head);
  const std::size_t last = whole.size() - part.size();
  for (std::size_t i = 0; i <= last; ++i) {
    Word at;
    std::memcpy(&at, whole.data() + i, sizeof at);
    if (at != head) continue;
    std::size_t j = sizeof head;
    while (j < part.size() && whole[i + j] == part[j]) ++j;
    if (j == part.size()) return true;
  }
  return false;
}

bool contains(std::string_view whole, std::string_view part) noexcept {
  if (part.empty()) return true;
  if (part.size() > whole.size()) return false;
  if (part.size() >= 4) return containsByWord<std::uint32_t>(whole, part);
  if (part.size() >= 2) return containsByWord<std::uint16_t>(whole, part);
  return whole.find(part[0]) != std::string_view::npos;
}

// Whether the text of the type code `code`, between semicolons, occurs in `list`. The answer for a
// whole-number code below 256 is kept in the scratch with the list it was found in, so each code
// is looked for once per thread and list.
bool isListed(dataxml::WriterScratch& scratch, const Text& listText, const Variant& code) {
  const std::string_view list = listText.utf8();
  std::int32_t number = -1;
  if (code.kind() == Kind::Long) number = code.asLong();
  if (code.kind() == Kind::Integer) number = code.asInteger();
  const bool kept = number >= 0 && number < static_cast<std::int32_t>(scratch.listed.size());
  if (kept) {
    // The kept Text holds its buffer, so no other text has it while it is kept.
    const bool sameText = scratch.listedIn.sharesBuffer(listText);
    if (!scratch.listedKnown || (!sameText && scratch.listedIn.utf8() != list)) {
      scratch.listed.fill(-1);
      scratch.listedKnown = true;
    }
    if (!sameText) scratch.listedIn = listText;
    const auto slot = static_cast<std::size_t>(number);
    if (scratch.listed[slot] >= 0) return scratch.listed[slot] != 0;
  }
  std::string& key = scratch.key;
  key.clear();
  key += ';';
  appendTextOf(key, code);
  key += ';';
  const bool listed = contains(list, key);
  if (kept) scratch.listed[static_cast<std::size_t>(number)] = listed ? 1 : 0;
  return listed;
}

// The loop counter's step and test over the field indexes, with the outcome of add and compare:
// an Integer counter against a whole-number bound takes the short way, anything else the general
// rules.
Variant nextIndex(const Variant& index, const Variant& one) {
  if (index.kind() == Kind::Integer && index.asInteger() < INT16_MAX) {
    return Variant::integer(static_cast<std::int16_t>(index.asInteger() + 1));
  }
  return add(index, one);
}

// The last index, the count less one, with the outcome of subtract: a Long count (what a fields
// collection gives) takes the short way, anything else the general rules.
Variant lastIndexOf(const Variant& count, const Variant& one) {
  if (count.kind() == Kind::Long && count.asLong() > INT32_MIN) {
    return Variant::longInt(count.asLong() - 1);
  }
  return subtract(count, one);
}

bool atOrBelow(const Variant& index, const Variant& last) {
  if (index.kind() == Kind::Integer) {
    if (last.kind() == Kind::Long) return index.asInteger() <= last.asLong();
    if (last.kind() == Kind::Integer) return index.asInteger() <= last.asInteger();
  }
  return condition(compare(index, Relation::LessEqual, last));
}

// The kept tags of the field at `index`, or nullptr past the first few fields or for an index that
// is not a small whole number.
dataxml::FieldTags* keptTagsAt(dataxml::WriterScratch& scratch, const Variant& index) {
  if (index.kind() != Kind::Integer) return nullptr;
  const std::int32_t i = index.asInteger();
  if (i < 0 || static_cast<std::size_t>(i) >= dataxml::WriterScratch::kKeptFieldTags) {
    return nullptr;
  }
  return &scratch.fieldTags[static_cast<std::size_t>(i)];
}

// Keeps the start tag `open` built from `name` and `description`, and the end tag for `name`; texts
// only, as another kind's text form may change between two looks at the same Variant.
[[gnu::noinline]] void keepTags(dataxml::FieldTags& tags, const Variant& name,
                                const Variant& description, std::string_view open) {
  tags.kept = false;
  if (!name.isString() || !description.isString()) return;
  tags.name = name.asText();
  tags.description = description.asText();
  tags.open.assign(open);
  tags.close.assign("</");
  appendXmlPiece(tags.close, name);
  tags.close.push_back('>');
  tags.kept = true;
}

// Whether `value` is the very text `kept`: its buffer, which `kept` keeps alive and so unchanged.
bool isKeptText(const Variant& value, const Text& kept) noexcept {
  return value.isString() && value.asText().sharesBuffer(kept);
}

}  // namespace

void aspservice::writeEnvelopeOpen(Variant& resultContent) {
  static const Text kSubName = Text::immortal("subName");
  const Text version = dataxmlVar;
  const Text typeName = typeNameOf(resultContent);

  Variant name(kSubName);
  Variant functionName;
  check(own().getVar(&name, &functionName));

  dataxml::WriterScratch& scratch = dataxml::writerScratch();
  std::string& piece = scratch.piece;
  piece.clear();
  piece += "<dataXML version='";
  dataxml::appendXmlText(piece, version.utf8());
  piece += "' type='";
  dataxml::appendXmlText(piece, typeName.utf8());
  piece += "' functionName='";
  if (!functionName.isEmpty() && !functionName.isNull()) {
    dataxml::appendEscapedAttribute(piece, textOf(functionName).utf8());
  }
  piece += "'>";
  check(response().Write(scratch.pieceAsText()));
}

void aspservice::writeRecordItem(Variant& resultContent, const Variant& fieldCount,
                                 dataxml::WriterScratch& scratch, dataxml::RecordsetCalls& calls) {
  static const Variant kOne = Variant::integer(1);

  Dispatch* const recordset = dataxml::objectIn(resultContent);
  ByteBuffer& piece = scratch.record;

  check(response().WriteText("<item>"));

  const Variant lastIndex = lastIndexOf(fieldCount, kOne);
  // Where a fetch keeps what comes as a copy; each value is done with before the next fetch.
  Variant held;
  Variant heldField;
  for (Variant index = Variant::integer(0); atOrBelow(index, lastIndex);
       index = nextIndex(index, kOne)) {
    Variant type = calls.fieldMember(recordset, index, calls.type, held, heldField);
    Variant description;
    check(own().getPropertyTypeDsc(&type, &description));

    const Variant& name = calls.fieldMember(recordset, index, calls.name, held, heldField);
    dataxml::FieldTags* const tags = keptTagsAt(scratch, index);
    if (tags && tags->kept && isKeptText(name, tags->name) &&
        isKeptText(description, tags->description)) {
      check(response().WriteText(tags->open));
    } else {
      piece.clear();
      piece += '<';
      appendXmlPiece(piece, name);
      piece += " type='";
      appendXmlPiece(piece, description);
      piece += "'>";
      if (tags) keepTags(*tags, name, description, piece.view());
      check(response().WriteText(piece.view()));
    }

    const Variant& typeAgain = calls.fieldMember(recordset, index, calls.type, held, heldField);
    const bool listed = isListed(scratch, cdataTypeList, typeAgain);

    const Variant& value = calls.fieldMember(recordset, index, calls.value, held, heldField);
    if (listed) {
      piece.clear();
      piece += "<![CDATA[";
      dataxml::appendCdataPiece(piece, value);
      piece += "]]>";
      check(response().WriteText(piece.view()));
    } else if (value.isString() && dataxml::needsCharacterEscape(value.asText())) {
      piece.clear();
      dataxml::appendEscapedCharacters(piece, value.asText().utf8());
      check(response().WriteText(piece.view()));
    } else {
      check(response().Write(value));
    }

    const Variant& nameAgain = calls.fieldMember(recordset, index, calls.name, held, heldField);
    if (tags && tags->kept && isKeptText(nameAgain, tags->name)) {
      check(response().WriteText(tags->close));
    } else {
      piece.clear();
      piece += "</";
      appendXmlPiece(piece, nameAgain);
      piece += '>';
      check(response().WriteText(piece.view()));
    }
  }
  // Copies of a record's fields go before the recordset moves on.
  held = Variant();
  heldField = Variant();

  check(response().WriteText("</item>"));
  calls.moveNext(recordset);
}

void aspservice::writeEnvelopeClose() {
  static const Text kEnvelopeClose = Text::immortal("</dataXML>");
  check(response().Write(Variant(kEnvelopeClose)));
  check(response().End());
}

}  // namespace asp::component
