// CompressingStream over a recording stream: what each send hands on, and what a decoder makes of
// it, sent by sent.
#include "platform/web/compressing_stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/web/decoder.h"
#include "tests/web/recording_stream.h"

namespace asp::web {
namespace {

using test::decode;
using test::RecordingStream;
using test::Sent;

// Rows of a document, alike enough to compress and unlike enough not to vanish.
std::string rows(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) {
    // The second number makes the rows differ without randomness: 10007 is prime, so ids 0 to
    // 10006 give different values, such as 7919 for 1 and 5831 for 2. The escaped bytes are two
    // three-byte UTF-8 characters, so the text is not plain ASCII.
    text += "<item><id type='int'>" + std::to_string(i) + "</id><name type='nvarchar'><![CDATA[" +
            std::to_string(i * 7919 % 10007) + " \xE6\x9D\xB1\xE4\xBA\xAC]]></name></item>";
  }
  return text;
}

struct Coding {
  const char* name;
  ContentCoding coding;
  int level;
};
constexpr Coding kCodings[] = {
    {"gzip 1", ContentCoding::Gzip, 1},
    {"gzip 9", ContentCoding::Gzip, 9},
    {"zstd 1", ContentCoding::Zstd, 1},
    {"zstd 19", ContentCoding::Zstd, 19},
};

Compression settingsFor(const Coding& c) {
  Compression settings;
  // The level goes into both fields, so the coding under test finds it whichever of the two it
  // reads.
  settings.gzipLevel = c.level;
  settings.zstdLevel = c.level;
  return settings;
}

// The length is nullopt because a streamed response does not know its size when the head goes out.
ResponseHead streamedHead() { return {200, {}, "text/xml; charset=utf-8", std::nullopt}; }

TEST(CompressingStreamTest, EverySendDecodesToAllThatWasSentSoFar) {
  for (const Coding& c : kCodings) {
    SCOPED_TRACE(c.name);
    const Compression settings = settingsFor(c);
    RecordingStream out;
    std::string sent;
    {
      // The inner scope destroys the stream before the final checks, so anything its destructor
      // might send would show up in the count of five.
      CompressingStream stream(out, {c.coding, true}, settings);
      const ResponseHead head = streamedHead();
      for (int round = 0; round < 4; ++round) {
        // Rounds do not repeat ids: round 1 sends 2000 to 2999 here and 3000 to 3999 in `extra`.
        // Text lost, doubled or swapped between sends would therefore change the decoded result.
        const std::string buffer = rows(round * 2000, 1000);
        const std::string extra = rows(round * 2000 + 1000, 1000);
        const std::string_view pieces[] = {buffer, extra};
        stream.send(round == 0 ? &head : nullptr, pieces, false);
        sent += buffer + extra;
        // One send in must give one send out, at once. A compressor that kept text back until its
        // buffer filled would fail here or in the comparison of the text below.
        ASSERT_EQ(out.sends.size(), static_cast<std::size_t>(round + 1));
        const test::Decoded decoded = decode(c.coding, out.bodySoFar());
        EXPECT_TRUE(decoded.valid);
        // The stream is flushed but not ended: the client can read all the text so far and can
        // still tell that more is to come.
        EXPECT_FALSE(decoded.ended);
        EXPECT_EQ(decoded.text, sent);
      }
      const std::string_view tail[] = {"</dataXML>"};
      stream.send(nullptr, tail, true);
      sent += tail[0];
    }
    ASSERT_EQ(out.sends.size(), 5u);
    ASSERT_TRUE(out.sends[0].head);
    EXPECT_EQ(out.sends[0].head->contentEncoding, codingToken(c.coding));
    EXPECT_EQ(out.sends[0].head->contentType, "text/xml; charset=utf-8");
    // No length may be announced, since the compressed size is unknown while later pieces are
    // still to be made.
    EXPECT_FALSE(out.sends[0].head->contentLength);
    for (std::size_t i = 1; i < out.sends.size(); ++i) EXPECT_FALSE(out.sends[i].head);
    EXPECT_TRUE(out.sends.back().last);
    // Flushing at each send costs some compression; this bounds the cost, so that the result still
    // stays under a third of the text.
    EXPECT_LT(out.bodySoFar().size(), sent.size() / 3);
    const test::Decoded decoded = decode(c.coding, out.bodySoFar());
    EXPECT_TRUE(decoded.valid);
    EXPECT_TRUE(decoded.ended);
    EXPECT_EQ(decoded.text, sent);
  }
}

// A response known whole goes in one send with its compressed length, or as it is when it is short
// and the client takes it so.
TEST(CompressingStreamTest, AWholeResponseGoesWithItsCompressedLength) {
  struct Case {
    const char* what;
    std::size_t size;
    bool identityAcceptable;
    bool compressed;
  };
  // The two sizes around 1024 pin the default threshold, which counts only while the client
  // accepts identity. With identity refused even 10 bytes are compressed, but an empty body has
  // nothing to encode and goes without a coding.
  const Case cases[] = {
      {"below min_size", 1023, true, false},
      {"at min_size", 1024, true, true},
      {"large", 60'000, true, true},
      {"empty", 0, true, false},
      {"below min_size, identity refused", 10, false, true},
      {"empty, identity refused", 0, false, false},
  };
  for (const Coding& c : kCodings) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + k.what);
      const Compression settings = settingsFor(c);
      // A row is over 80 bytes, so 1000 rows are enough for the largest case of 60,000. The cut
      // may fall inside a tag or a character, which does not matter to a compressor of bytes.
      const std::string body = rows(0, 1000).substr(0, k.size);
      RecordingStream out;
      {
        CompressingStream stream(out, {c.coding, k.identityAcceptable}, settings);
        const ResponseHead head{404, "Gone", "text/plain", body.size()};
        const std::string_view pieces[] = {body};
        stream.send(&head, pieces, true);
      }
      ASSERT_EQ(out.sends.size(), 1u);
      const Sent& sent = out.sends[0];
      ASSERT_TRUE(sent.head);
      EXPECT_TRUE(sent.last);
      EXPECT_EQ(sent.head->status, 404u);
      EXPECT_EQ(sent.head->reason, "Gone");
      ASSERT_TRUE(sent.head->contentLength);
      // The head went in with the plain size, so for a compressed body this shows that the length
      // was replaced by that of the bytes really sent.
      EXPECT_EQ(*sent.head->contentLength, sent.body.size());
      if (!k.compressed) {
        EXPECT_EQ(sent.head->contentEncoding, "");
        EXPECT_EQ(sent.body, body);
        continue;
      }
      EXPECT_EQ(sent.head->contentEncoding, codingToken(c.coding));
      const test::Decoded decoded = decode(c.coding, sent.body);
      EXPECT_TRUE(decoded.valid);
      EXPECT_TRUE(decoded.ended);
      EXPECT_EQ(decoded.text, body);
      // compressWhole with the same settings must give the very same bytes as the stream, not
      // merely bytes that decode alike.
      EXPECT_EQ(compressWhole(c.coding, settings, body), sent.body);
    }
  }
}

// A stream that stops without its last send leaves the compressed stream open, and the thread's
// compressor that served it starts the next response clean.
TEST(CompressingStreamTest, AStreamCutShortNeverDecodesWhole) {
  for (const Coding& c : kCodings) {
    SCOPED_TRACE(c.name);
    const Compression settings = settingsFor(c);
    const ResponseHead head = streamedHead();
    const std::string first = rows(0, 3000);
    RecordingStream cut;
    {
      CompressingStream stream(cut, {c.coding, true}, settings);
      const std::string_view pieces[] = {first};
      // `last` stays false and the scope then ends, so the stream is destroyed with its compressed
      // stream unfinished.
      stream.send(&head, pieces, false);
    }
    const test::Decoded partial = decode(c.coding, cut.bodySoFar());
    EXPECT_TRUE(partial.valid);
    EXPECT_FALSE(partial.ended);
    EXPECT_EQ(partial.text, first);

    // Ids 5000 to 5099 do not occur in the first response, so anything left over in the compressor
    // would be visible in the decoded text.
    const std::string second = rows(5000, 100);
    RecordingStream next;
    {
      CompressingStream stream(next, {c.coding, true}, settings);
      const std::string_view pieces[] = {second};
      stream.send(&head, pieces, false);
      // A last send without pieces must still write the end of the compressed stream, or the body
      // would look cut.
      stream.send(nullptr, {}, true);
    }
    const test::Decoded whole = decode(c.coding, next.bodySoFar());
    EXPECT_TRUE(whole.valid);
    EXPECT_TRUE(whole.ended);
    EXPECT_EQ(whole.text, second);
  }
}

}  // namespace
}  // namespace asp::web
