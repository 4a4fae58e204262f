// resultpage: one page of a recordset, after a paging summary item, in a dataXML document.
//
// The page size is used only through its 16-bit conversion, made anew at each use; the page
// number asked for is corrected in the caller's own Variant, which holds the number of the page
// written when the call returns. Every step runs on Variants with the run time's rules, so the
// kinds of what is written back (a 16-bit 1, a 32-bit number, a copy of the page count) are the
// ones a page sees from the script run time.
#include "src/component/aspservice.h"
#include "src/dataxml/recordset_access.h"
#include "src/dataxml/xml_text.h"
#include "src/automation/operations.h"

namespace asp::component {

namespace {

Variant pageSizeNumber(const Variant& pageSize) { return Variant::integer(toInteger(pageSize)); }

}  // namespace

Variant aspservice::resultpageImpl(Variant& resultContent, Variant& pagesizes,
                                   Variant& currentPage) {
  static const Text kNothing;
  static const Variant kOne = Variant::integer(1);

  writeEnvelopeOpen(resultContent);

  Dispatch* const recordset = dataxml::objectIn(resultContent);
  dataxml::RecordsetCalls& calls = dataxml::recordsetCalls();
  const Variant recordCount = calls.recordCount(recordset);

  const Variant pageSize =
      condition(compareNumber(pagesizes, Relation::Greater, 0)) ? pagesizes : recordCount;

  const Variant fieldCount = calls.fieldCountOf(recordset);

  if (condition(compareText(currentPage, Relation::Equal, kNothing))) {
    currentPage = kOne;
  } else {
    Variant digitsOnly;
    check(own().isChkInteger(&currentPage, &digitsOnly));
    if (condition(logicalNot(digitsOnly))) currentPage = kOne;
    currentPage = Variant::longInt(toLong(currentPage));
  }

  Variant pageCount;
  const Variant remainder = modulo(recordCount, pageSizeNumber(pageSize));
  if (condition(compareNumber(remainder, Relation::Equal, 0))) {
    pageCount = intDivide(recordCount, pageSizeNumber(pageSize));
  } else {
    pageCount = add(intDivide(recordCount, pageSizeNumber(pageSize)), kOne);
  }

  const Variant bof = calls.bof(recordset);
  const Variant eof = calls.eof(recordset);
  if (condition(logicalNot(logicalAnd(bof, eof)))) {
    if (condition(compare(currentPage, Relation::Greater, pageCount))) currentPage = pageCount;
    if (condition(compareNumber(currentPage, Relation::Less, 1))) currentPage = kOne;
    Variant offset = multiply(subtract(currentPage, kOne), pageSizeNumber(pageSize));
    Variant* const moveArgs[] = {&offset};
    calls.move(recordset, moveArgs);

    dataxml::WriterScratch& scratch = dataxml::writerScratch();
    std::string& piece = scratch.piece;
    piece.assign("<item><pagesizes type='numeric'>");
    dataxml::appendXmlPiece(piece, pagesizes);
    piece += "</pagesizes><pages type='numeric'>";
    dataxml::appendXmlPiece(piece, currentPage);
    piece += "</pages><pagecount type='numeric'>";
    dataxml::appendXmlPiece(piece, pageCount);
    piece += "</pagecount><recordcount type='numeric'>";
    dataxml::appendXmlPiece(piece, recordCount);
    piece += "</recordcount></item>";
    check(response().Write(scratch.pieceAsText()));

    Variant rowsWritten;
    for (;;) {
      const Variant withinPage = compare(rowsWritten, Relation::Less, pageSizeNumber(pageSize));
      const Variant notAtEnd = logicalNot(calls.eof(recordset));
      if (!condition(logicalAnd(withinPage, notAtEnd))) break;
      rowsWritten = add(rowsWritten, kOne);
      writeRecordItem(resultContent, fieldCount, scratch, calls);
    }
  }

  writeEnvelopeClose();
  return Variant();
}

}  // namespace asp::component
