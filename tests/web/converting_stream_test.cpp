// ConvertingStream over a recording stream, alone and in front of a CompressingStream: what each
// send hands on, whole and cut.
#include "platform/web/converting_stream.h"

#include <gtest/gtest.h>

#include "platform/web/compressing_stream.h"
#include "src/automation/status.h"
#include "tests/web/decoder.h"
#include "tests/web/recording_stream.h"

namespace asp::web {
namespace {

using convert::OutputFormat;
using test::RecordingStream;

// Feeds dataXML text through a ConvertingStream and compares the csv, json or ndjson that reaches
// the RecordingStream behind it. The helpers build a document from a start tag, rows and an end
// tag, and sendPieces passes it on in chosen pieces. The tests call finish() after the sends and
// before they read the body. A response is whole only if its final send had `last` set; otherwise
// the output must be recognisably cut, also after compression.
const std::string kStart = "<dataXML version='2004' type='Recordset' functionName='f'>";
const std::string kEnd = "</dataXML>";

std::string row(int id) {
  // The value a,"b" holds a comma and quotes, so each format has to escape it: csv gives "a,""b"""
  // and json gives "a,\"b\"".
  return "<item><id type='int'>" + std::to_string(id) +
         "</id><t type='nvarchar'><![CDATA[a,\"b\"]]></t></item>";
}

ResponseHead xmlHead() {
  ResponseHead head;
  head.contentType = "text/xml; charset=utf-8";
  return head;
}

void sendPieces(ResponseStream& stream, const std::vector<std::string>& pieces, bool last) {
  const ResponseHead head = xmlHead();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    // The head goes with the first piece only, and only the final piece can be the last send.
    // Three pieces with `last` true give the flags false, false, true; with `last` false the
    // response ends without a last send.
    stream.send(i == 0 ? &head : nullptr, std::span<const std::string_view>(&piece, 1),
                last && i + 1 == pieces.size());
  }
}

struct Case {
  const char* name;
  OutputFormat format;
  std::vector<std::string> pieces;
  bool last;
  std::string body;
  std::string_view contentType;
};

TEST(ConvertingStreamTest, ConvertsAsItStreamsAndLeavesACutOutputCut) {
  const std::string csvType = "text/csv; charset=utf-8; header=present";
  // The ndjson case splits row 2 after 9 characters, at "<item><id", so the reader must carry a
  // half-read tag over to the next send. The cut cases show what is missing from an unfinished
  // output: csv lacks its final line end, json its closing brackets. An error record becomes an
  // error object instead of an empty table.
  const Case cases[] = {
      {"whole in one send, csv",
       OutputFormat::Csv,
       {kStart + row(1) + row(2) + kEnd},
       true,
       "id,t\r\n1,\"a,\"\"b\"\"\"\r\n2,\"a,\"\"b\"\"\"\r\n",
       csvType},
      {"streamed, ndjson",
       OutputFormat::Ndjson,
       {kStart + row(1), row(2).substr(0, 9), row(2).substr(9) + kEnd},
       true,
       "{\"id\":1,\"t\":\"a,\\\"b\\\"\"}\n{\"id\":2,\"t\":\"a,\\\"b\\\"\"}\n",
       "application/x-ndjson"},
      {"cut, csv: no last line end",
       OutputFormat::Csv,
       {kStart + row(1), row(2)},
       false,
       "id,t\r\n1,\"a,\"\"b\"\"\"\r\n2,\"a,\"\"b\"\"\"",
       csvType},
      {"cut, json: unclosed",
       OutputFormat::Json,
       {kStart + row(1)},
       false,
       "{\"version\":\"2004\",\"type\":\"Recordset\",\"functionName\":\"f\",\"paging\":null,"
       "\"columns\":[{\"name\":"
       "\"id\",\"type\":\"int\"},{\"name\":\"t\",\"type\":\"nvarchar\"}],\"rows\":[\n{\"id\":1,"
       "\"t\":\"a,\\\"b\\\"\"}",
       "application/json"},
      {"the error record",
       OutputFormat::Json,
       {"<dataXML version='2004' type='Empty' functionName='f'><![CDATA[errNumber:-1||"
        "errDescription:no]]></dataXML>"},
       true,
       "{\"error\":{\"number\":-1,\"description\":\"no\"}}\n",
       "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStream out;
    ConvertingStream converting(out, c.format);
    sendPieces(converting, c.pieces, c.last);
    // A send may return before a failure in its piece is known, so finish() comes before the
    // recording is read.
    converting.finish();
    // Sends are neither merged nor split: a piece that ends inside a tag still leads to one send
    // of its own.
    ASSERT_EQ(out.sends.size(), c.pieces.size());
    ASSERT_TRUE(out.sends[0].head);
    EXPECT_EQ(out.sends[0].head->contentType, c.contentType);
    // Only a response sent whole knows its converted length.
    if (c.last && c.pieces.size() == 1) {
      EXPECT_EQ(out.sends[0].head->contentLength, c.body.size());
    } else {
      EXPECT_FALSE(out.sends[0].head->contentLength);
    }
    EXPECT_EQ(out.bodySoFar(), c.body);
    // A cut response must not be marked as last further on, or the client would take it for
    // complete.
    EXPECT_EQ(out.sends.back().last, c.last);
  }
}

// A later send the converter cannot read fails the send after it: the worker learns of it at
// its next hand-over, and the last send waits for the whole response either way.
TEST(ConvertingStreamTest, AFailureOfTheConverterComesBackToThePage) {
  RecordingStream out;
  ConvertingStream converting(out, OutputFormat::Csv);
  const ResponseHead head = xmlHead();
  const std::string first = kStart + row(1);
  const std::string_view firstPiece = first;
  converting.send(&head, std::span<const std::string_view>(&firstPiece, 1), false);
  const std::string_view broken = "<nope>";
  EXPECT_THROW(
      {
        for (int i = 0; i < 10; ++i) {
          // Which send throws is left open, since a failure shows at a later hand-over. The tenth
          // is marked last and waits for the whole response, so the error must have come out by
          // then.
          converting.send(nullptr, std::span<const std::string_view>(&broken, 1), i == 9);
        }
      },
      AutomationError);
  converting.finish();
  // Even if the broken text was sent up to the last piece, nothing marked last may go out after
  // the failure.
  EXPECT_FALSE(out.sends.back().last);
}

TEST(ConvertingStreamTest, AnAnswerThatIsNoDocumentGoesAsItIs) {
  RecordingStream out;
  ConvertingStream converting(out, OutputFormat::Json);
  ResponseHead head;
  head.status = 500;
  // The content type decides here: a plain text answer passes through with its type and body
  // unchanged, although Json was asked for.
  head.contentType = "text/plain; charset=utf-8";
  const std::string_view text = "The page failed.\n";
  converting.send(&head, std::span<const std::string_view>(&text, 1), true);
  ASSERT_EQ(out.sends.size(), 1u);
  EXPECT_EQ(out.sends[0].head->contentType, head.contentType);
  EXPECT_EQ(out.sends[0].body, text);
}

TEST(ConvertingStreamTest, APageOutputTheReaderCannotReadFailsTheSend) {
  RecordingStream out;
  ConvertingStream converting(out, OutputFormat::Csv);
  const std::string_view html = "<html><body>hello</body></html>";
  const ResponseHead head = xmlHead();
  // The head says XML, so the body is read as a document. It fails in this very first send, not in
  // a later one as in the test of the broken piece above.
  EXPECT_THROW(converting.send(&head, std::span<const std::string_view>(&html, 1), false),
               AutomationError);
}

// The conversion comes first and the coding after: the decoded body is the converted one, and a
// cut stays cut in both.
TEST(ConvertingStreamTest, CombinesWithCompression) {
  Compression settings;
  for (const bool last : {true, false}) {
    SCOPED_TRACE(last ? "whole" : "cut");
    RecordingStream out;
    CompressingStream compressing(out, CodingChoice{ContentCoding::Gzip, true}, settings);
    // Data runs from converting to compressing to out. Each stream refers to the next, so they are
    // declared in the opposite order and destroyed before what they write to.
    ConvertingStream converting(compressing, OutputFormat::Csv);
    std::string rows;
    for (int i = 0; i < 2000; ++i) rows += row(i);
    // The first piece ends 14 characters into row 396, inside its id tag, so both stages have to
    // continue from the middle of a row.
    sendPieces(converting, {kStart + rows.substr(0, 30000), rows.substr(30000) + kEnd}, last);
    converting.finish();
    ASSERT_TRUE(out.sends[0].head);
    EXPECT_EQ(out.sends[0].head->contentEncoding, "gzip");
    const test::Decoded decoded = test::decode(ContentCoding::Gzip, out.bodySoFar());
    EXPECT_TRUE(decoded.valid);
    EXPECT_EQ(decoded.ended, last);
    EXPECT_TRUE(decoded.text.starts_with("id,t\r\n0,\"a,\"\"b\"\"\"\r\n"));
    // The closing tag is sent in both rounds and only `last` differs. The converter must therefore
    // hold back the final line end until the last send, not until it has read the end of the
    // document.
    EXPECT_EQ(decoded.text.ends_with("\r\n"), last);
  }
}

}  // namespace
}  // namespace asp::web
