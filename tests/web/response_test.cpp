// The Response object over a recording stream: what each Write does to the buffer and the sends,
// at the buffer's limit, after End, past the page's time-out, on a broken stream and once detached.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/web/page_objects.h"

namespace asp::web {
namespace {

// Renders every send as a line: "{head STATUS[ length N]}" when the head goes, the body pieces
// joined by '|', then "{last}" when the response ends; a send that fails reads "{failed}".
class RecordingStream final : public ResponseStream {
 public:
  // Sends from the `failFrom`th on (counted from 0) fail; -1 never.
  explicit RecordingStream(int failFrom) : failFrom_(failFrom) {}

  void send(const ResponseHead* head, std::span<const std::string_view> body, bool last) override {
    // The first test short-circuits, so sends are counted only when a failure is planned. With
    // `failFrom_` 1, the first send compares 0 and passes and the second compares 1 and fails.
    if (failFrom_ >= 0 && sends_++ >= failFrom_) {
      transcript += "{failed}\n";
      throw AutomationError(kFail, "The client has gone away");
    }
    // `head` is null on the sends after the one that carried it, so a transcript shows at most one
    // head.
    if (head) {
      transcript += "{head " + std::to_string(head->status);
      // The length is there only when the whole response leaves in a single send; once a flush has
      // gone before the end, the head reads `{head 200}`.
      if (head->contentLength) transcript += " length " + std::to_string(*head->contentLength);
      transcript += "}";
    }
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (i > 0) transcript += '|';
      transcript += body[i];
    }
    transcript += last ? "{last}\n" : "\n";
  }

  std::string transcript;

 private:
  int failFrom_;
  int sends_ = 0;
};

enum class Op { Write, WriteText, End, Detach };

// One call on the response and the result it must return; detach returns nothing, so its
// `expected` is not looked at.
struct Step {
  Op op;
  Variant value;  // Write's value; WriteText writes this String's bytes
  HResult expected = kOk;
};

struct Case {
  const char* name;
  std::size_t bufferLimit;
  // Puts the deadline a second before the start instead of an hour after it.
  bool pastDeadline;
  int failFrom;
  std::vector<Step> steps;
  // After the steps, the page's end as the host completes it (unless detached).
  std::string transcript;
};

// The bytes travel in a String Variant so that both kinds of write fit one Step; the test takes
// them out again for WriteText.
Step text(const std::string& bytes, HResult expected = kOk) {
  return {Op::WriteText, Variant::string(bytes), expected};
}
Step write(Variant value, HResult expected = kOk) {
  return {Op::Write, std::move(value), expected};
}
Step end(HResult expected = kOk) { return {Op::End, Variant(), expected}; }
Step detach() { return {Op::Detach, Variant(), kOk}; }

std::vector<Step> manyPieces(int count, const std::string& piece) {
  return std::vector<Step>(static_cast<std::size_t>(count), text(piece));
}
// Lets a case in the table join generated steps with written ones. `a` is a copy, so the caller's
// vector is untouched.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string repeated(int count, const std::string& piece) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(ResponseTest, WritesHoldFlushAndFailAsTheResponseStands) {
  // 100 pieces of 200 bytes fill the 20'000-byte limit exactly, so they are all still held and the
  // `!` after them causes the flush.
  const std::string piece200 = std::string(199, 'x') + "\n";
  // With a limit of 8, `1234` and `5678` make 8 bytes and are held; `9` makes 9 and sends them all
  // as one piece. Likewise `123456` and `-42` make 9 and go out, leaving `0.5!` for the end. A
  // piece that is itself over the limit is sent beside the held bytes, hence the `|` in
  // `12|abcdefghij`.
  const Case cases[] = {
      {"a write after End appends nothing, an empty one included",
       16,
       false,
       -1,
       {text("kept"), end(), text("after"), write(Variant::string("after")),
        write(Variant::longInt(12)), text(""), write(Variant::string("")), end()},
       "{head 200 length 4}kept{last}\n"},
      {"a write that reaches the limit is held, the one that passes it flushes",
       8,
       false,
       -1,
       {text("1234"), write(Variant::string("5678")), text("9"), text("ab")},
       "{head 200}123456789\nab{last}\n"},
      {"a number that may not fit the room is rendered and then flushes",
       8,
       false,
       -1,
       {text("123456"), write(Variant::longInt(-42)), write(Variant::dbl(0.5)), text("!")},
       "{head 200}123456-42\n0.5!{last}\n"},
      {"a piece larger than the limit goes out behind what is held",
       8,
       false,
       -1,
       {text("12"), text("abcdefghij"), text("z")},
       "{head 200}12|abcdefghij\nz{last}\n"},
      {"a buffer that grows past its first room keeps every byte", 20'000, false, -1,
       manyPieces(100, piece200) + std::vector<Step>{text("!"), text("tail")},
       "{head 200}" + repeated(100, piece200) + "!\ntail{last}\n"},
      {"past the time-out every write fails, an empty one included",
       64,
       true,
       -1,
       {text("late", kFail), write(Variant::string("late"), kFail),
        write(Variant::longInt(1), kFail), text("", kFail)},
       "{head 200 length 0}{last}\n"},
      {"on a broken stream every write fails, one that would fit too",
       8,
       false,
       0,
       {text("123456789", kFail), text("a", kFail), write(Variant::string("a"), kFail),
        write(Variant::longInt(1), kFail), text("", kFail), end(kFail)},
       "{failed}\n"},
      {"a flush that fails leaves the response broken",
       8,
       false,
       1,
       {text("12345678"), text("9"), text("abc"), text("defghi", kFail), text("j", kFail),
        text("", kFail)},
       "{head 200}123456789\n{failed}\n"},
      {"once detached every write fails, an empty one included",
       64,
       false,
       -1,
       {text("held"), detach(), text("a", kUnexpected), write(Variant::string("a"), kUnexpected),
        write(Variant::longInt(1), kUnexpected), text("", kUnexpected)},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the response, which writes to it, so it is destroyed after it.
    RecordingStream stream(c.failFrom);
    const auto now = std::chrono::steady_clock::now();
    const auto response = makeObject<WebResponse>(
        stream, c.bufferLimit,
        c.pastDeadline ? now - std::chrono::seconds(1) : now + std::chrono::hours(1));
    bool detached = false;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      switch (step.op) {
        case Op::Write:
          EXPECT_EQ(response->Write(step.value), step.expected);
          break;
        case Op::WriteText:
          EXPECT_EQ(response->WriteText(step.value.asText().utf8()), step.expected);
          break;
        case Op::End:
          EXPECT_EQ(response->End(), step.expected);
          break;
        case Op::Detach:
          response->detach();
          detached = true;
          break;
      }
    }
    // A detached response is not completed, so what it held is dropped: that case expects an empty
    // transcript although `held` was written.
    if (!detached) {
      // Completing a broken response may throw, and the transcript is judged either way. The
      // broken cases expect a single `{failed}`, so after a failed send neither later writes nor
      // complete() may try the stream again. A passed deadline does not stop completion: that case
      // still sends its head with length 0.
      try {
        response->complete();
      } catch (const AutomationError&) {
      }
    }
    EXPECT_EQ(stream.transcript, c.transcript);
  }
}

// A lone surrogate (stored as ED A0 80) goes out as U+FFFD wherever it sits in a piece, in every
// length the in-place check reads in its own way: bytes, overlapping halves, words and chunks.
TEST(ResponseTest, ALoneSurrogateAnywhereInAPieceGoesOutReplaced) {
  // A high surrogate with no low one after it; the pieces below put only `a` and `b` around it.
  const std::u16string surrogate(1, char16_t(0xD800));
  for (const std::size_t size :
       {3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 49u, 255u, 256u, 257u}) {
    const std::size_t units = size - 2;  // the surrogate's three bytes stand for one unit
    // Start, middle and end of the piece. For size 17 there are 15 units and the places are 0, 7
    // and 14; for size 3 there is one unit and all three are 0.
    for (const std::size_t at : {std::size_t{0}, units / 2, units - 1}) {
      SCOPED_TRACE("size " + std::to_string(size) + ", at " + std::to_string(at));
      const std::u16string piece =
          std::u16string(at, u'a') + surrogate + std::u16string(units - 1 - at, u'b');
      const Text text = Text::fromUtf16(piece);
      // The stored surrogate and U+FFFD both take three bytes, so the replacement leaves the
      // length at `size`, which the expected head relies on.
      ASSERT_EQ(text.bytes(), size);
      const std::string expected = "{head 200 length " + std::to_string(size) + "}" +
                                   std::string(at, 'a') + "\xEF\xBF\xBD" +
                                   std::string(units - 1 - at, 'b') + "{last}\n";
      for (const bool asText : {true, false}) {
        SCOPED_TRACE(asText ? "WriteText" : "Write");
        RecordingStream stream(-1);
        // 1024 is above the largest size, 257, so the piece is held and leaves in one send with
        // its length.
        const auto response = makeObject<WebResponse>(
            stream, std::size_t{1024}, std::chrono::steady_clock::now() + std::chrono::hours(1));
        EXPECT_EQ(asText ? response->WriteText(text.utf8()) : response->Write(Variant(text)), kOk);
        response->complete();
        EXPECT_EQ(stream.transcript, expected);
      }
    }
  }
}

}  // namespace
}  // namespace asp::web
