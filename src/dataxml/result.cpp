// result: one complete dataXML document for a recordset or a single value.
//
// The body follows the type name of the value. A value of no expected kind is the page's way of
// saying that its query failed: when an error is pending, the error record is written in place of
// the value.
#include "src/component/aspservice.h"
#include "src/dataxml/recordset_access.h"
#include "src/dataxml/xml_text.h"
#include "src/automation/error_state.h"
#include "src/automation/operations.h"

namespace asp::component {

namespace {

// "<![CDATA[" & text & "]]>", the text made safe inside the section.
void buildWrapped(std::string& piece, const Variant& value) {
  piece.assign("<![CDATA[");
  dataxml::appendCdataPiece(piece, value);
  piece += "]]>";
}

}  // namespace

Variant aspservice::resultImpl(Variant& resultContent) {
  static const Text kRecordset = Text::immortal("Recordset");
  static const Text kString = Text::immortal("String");
  static const Text kNumeric = Text::immortal("Numeric");
  static const Text kDate = Text::immortal("Date");
  static const Text kNull = Text::immortal("Null");

  writeEnvelopeOpen(resultContent);

  const Text typeName = typeNameOf(resultContent);
  dataxml::WriterScratch& scratch = dataxml::writerScratch();
  if (typeName == kRecordset) {
    Dispatch* const recordset = dataxml::objectIn(resultContent);
    dataxml::RecordsetCalls& calls = dataxml::recordsetCalls();
    const Variant fieldCount = calls.fieldCountOf(recordset);
    while (condition(logicalNot(calls.eof(recordset)))) {
      writeRecordItem(resultContent, fieldCount, scratch, calls);
    }
  } else if (typeName == kString) {
    buildWrapped(scratch.piece, resultContent);
    check(response().Write(scratch.pieceAsText()));
  } else if (typeName == kNumeric || typeName == kDate) {
    check(response().Write(resultContent));
  } else if (typeName == kNull) {
    check(response().Write(Variant(kNull)));
  } else if (errorState().number != 0) {
    const ErrorState& pending = errorState();
    std::string& piece = scratch.piece;
    piece.assign("<![CDATA[errNumber:");
    piece += std::to_string(pending.number);
    piece += "||errDescription:";
    dataxml::appendCdataContent(piece, pending.description.utf8());
    piece += "]]>";
    check(response().Write(scratch.pieceAsText()));
  } else {
    buildWrapped(scratch.piece, resultContent);
    check(response().Write(scratch.pieceAsText()));
  }

  writeEnvelopeClose();
  return Variant();
}

}  // namespace asp::component
