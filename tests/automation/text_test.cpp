/*
 * Checks how Text stores UTF-8 and how it reports lengths, order and offsets in UTF-16 code units
 * for the same bytes. The table tests put each input in a trace so that a failure names its row.
 * The sharing tests compare the addresses returned by utf8(), because equal contents alone would
 * not tell a shared buffer from a copy.
 */
#include "src/automation/text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace asp {
namespace {

TEST(TextTest, StoresValidUtf8AndReplacesInvalidSequences) {
  struct Case {
    std::string_view input;
    std::string_view stored;
    // Counted in UTF-16 code units: the five bytes of "caf\xC3\xA9" make 4, and a single four-byte
    // character makes 2.
    std::size_t units;
    bool ascii;
  };
  static const Case kCases[] = {
      {"", "", 0, true},
      {"abc", "abc", 3, true},
      {"caf\xC3\xA9", "caf\xC3\xA9", 4, false},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 2, false},  // outside the BMP: two units
      {"\xED\xA0\x80", "\xED\xA0\x80", 1, false},          // a lone surrogate is kept
      // A pair written as two three-byte surrogates is the one character they stand for.
      {"\xED\xA0\xBD\xED\xB8\x80", "\xF0\x9F\x98\x80", 2, false},
      {"a\xFFz", "a\xEF\xBF\xBDz", 3, false},
      {"\xE2\x82", "\xEF\xBF\xBD", 1, false},              // truncated: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", 2, false},  // overlong form
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 4, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    Text t(c.input);
    EXPECT_EQ(t.utf8(), c.stored);
    EXPECT_EQ(t.length(), c.units);
    EXPECT_EQ(t.isAscii(), c.ascii);
    // Valid means that storing changes nothing. The pair written as two surrogates is therefore
    // invalid although it loses no character, while the lone surrogate is valid.
    EXPECT_EQ(isValidUtf8(c.input), c.input == c.stored);
    std::string appended = "x";
    appendValidUtf8(appended, c.input);
    EXPECT_EQ(appended, "x" + std::string(c.stored));
  }
}

// Plain ASCII is what a document carries as it is; the flag comes from the scan for ASCII, whose
// word-at-a-time step must see a control in any position, in the last partial word too.
TEST(TextTest, PlainAsciiHasNoControlButTabLineFeedAndCarriageReturn) {
  struct Case {
    // Owned strings, because the row with an embedded NUL needs an explicit length; as a bare
    // literal it would end at the NUL.
    std::string text;
    bool plain;
  };
  const Case cases[] = {
      {"", true},
      {"plain words, 7 ~ DEL\x7F", true},
      {"tab\tline\ncr\r and more than a word", true},
      {std::string("a\0b", 3), false},
      {"\x01", false},
      {"12345678\x1F", false},         // in the bytes after the last whole word
      {"1234567\x1Bxxxxxxxx", false},  // in a whole word
      {"\x0B\x0C", false},
      {"caf\xC3\xA9", false},  // not ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(Text(c.text).isPlainAscii(), c.plain);
    // The flag of a join must agree with a scan of the whole. The cut is by bytes: the five bytes
    // of "caf\xC3\xA9" split into two and three.
    const std::string_view halves[] = {std::string_view(c.text).substr(0, c.text.size() / 2),
                                       std::string_view(c.text).substr(c.text.size() / 2)};
    EXPECT_EQ(Text::joinValid(halves).isPlainAscii(), c.plain);
  }
}

TEST(TextTest, Utf16RoundTripKeepsLoneSurrogates) {
  // The last two strings hold half a pair each: a low surrogate with nothing before it, and a high
  // one followed by a letter.
  const std::u16string units[] = {
      u"", u"plain", u"\u00E9\U0001F600", {u'a', char16_t(0xDC00)}, {char16_t(0xD83D), u'x'}};
  for (const std::u16string& u : units) {
    SCOPED_TRACE(u.size());
    Text t = Text::fromUtf16(u);
    EXPECT_EQ(t.utf16(), u);
    EXPECT_EQ(t.length(), u.size());
  }
}

TEST(TextTest, OrdinalComparisonIsByUtf16CodeUnit) {
  struct Case {
    std::u16string a, b;
  };
  // Several of these pairs sort differently by UTF-8 byte; the code units decide.
  static const Case kCases[] = {
      {u"", u"a"},
      {u"a", u"ab"},
      {u"B", u"a"},
      {u"10", u"9"},
      {u"\U0001F600", u"\uFFFD"},  // a pair's D83D sorts before FFFD
      {u"\U00010000", u"\uE000"},
      {{char16_t(0xD800)}, u"\uE000"},
      {{char16_t(0xDBFF)}, u"\U00010000x"},
      {u"x\u00E9", u"x\u00EA"},
  };
  for (const Case& c : kCases) {
    Text a = Text::fromUtf16(c.a), b = Text::fromUtf16(c.b);
    SCOPED_TRACE(std::string(a.utf8()) + " vs " + std::string(b.utf8()));
    // std::u16string compares unit by unit, which gives a reference independent of Text. Swapped
    // operands must give the mirrored order, and 0 <=> expected produces that.
    auto expected = c.a <=> c.b;
    EXPECT_EQ(compareOrdinal(a, b), expected);
    EXPECT_EQ(compareOrdinal(b, a), 0 <=> expected);
    EXPECT_EQ(compareOrdinal(a, a), std::strong_ordering::equal);
  }
}

TEST(TextTest, CopiesShareOneBuffer) {
  Text a("shared characters");
  Text b = a;
  Text c;
  c = b;
  EXPECT_EQ(a.utf8().data(), b.utf8().data());
  EXPECT_EQ(a.utf8().data(), c.utf8().data());
  // The move has to carry the buffer along, so the address still matches the one that a holds.
  Text moved = std::move(b);
  EXPECT_EQ(moved.utf8().data(), a.utf8().data());
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
}

TEST(TextTest, AssignReusesAnUnsharedBufferThatIsLargeEnough) {
  Text t("a value of some length");
  const char* buffer = t.utf8().data();
  t.assign("shorter");
  EXPECT_EQ(t.utf8(), "shorter");
  EXPECT_EQ(t.utf8().data(), buffer);
  t.assign("caf\xC3\xA9");
  EXPECT_EQ(t.length(), 4u);
  EXPECT_FALSE(t.isAscii());
  // The argument points into the buffer being overwritten, so assign() has to cope with source and
  // target overlapping.
  t.assign(t.utf8().substr(1));  // from its own bytes
  EXPECT_EQ(t.utf8(), "af\xC3\xA9");
}

TEST(TextTest, AssignLeavesOtherHoldersUnchanged) {
  Text t("first value");
  Text copy = t;
  // copy still holds the old buffer here, so t must take another one instead of writing in place.
  t.assign("second");
  EXPECT_EQ(copy.utf8(), "first value");
  EXPECT_EQ(t.utf8(), "second");
  EXPECT_NE(t.utf8().data(), copy.utf8().data());

  static const Text constant = Text::immortal("constant");
  Text fromConstant = constant;
  fromConstant.assign("changed");
  EXPECT_EQ(constant.utf8(), "constant");
}

TEST(TextTest, JoinValidJoinsASurrogatePairSplitAcrossPieces) {
  // Stored alone, the halves are ED A0 BD and ED B8 80. Plain concatenation would keep them as two
  // lone surrogates; joinValid() must merge them at the seam, giving 1 + 2 + 1 = 4 units.
  Text high = Text::fromUtf16(std::u16string{char16_t(0xD83D)});
  Text low = Text::fromUtf16(std::u16string{char16_t(0xDE00)});
  std::string_view pieces[] = {"a", high.utf8(), low.utf8(), "b"};
  Text joined = Text::joinValid(pieces);
  EXPECT_EQ(joined.utf8(),
            "a\xF0\x9F\x98\x80"
            "b");
  EXPECT_EQ(joined.length(), 4u);
  std::string_view ascii[] = {"ab", "", "cd"};
  EXPECT_EQ(Text::joinValid(ascii).utf8(), "abcd");
  EXPECT_TRUE(Text::joinValid(ascii).isAscii());
}

TEST(TextTest, UnitAndByteOffsets) {
  // The characters start at bytes 0, 1, 5 and 7 and at units 0, 1, 3 and 4; the text ends at byte
  // 8, unit 5.
  Text t("a\xF0\x9F\x98\x80\xC3\xA9z");  // a, U+1F600 (2 units), é, z
  bool split = false;
  EXPECT_EQ(unitOffsetToByte(t, 1, &split), 1u);
  EXPECT_FALSE(split);
  // Unit 2 is the second half of the pair and has no byte of its own, so the character's first
  // byte comes back and split is set.
  EXPECT_EQ(unitOffsetToByte(t, 2, &split), 1u);
  EXPECT_TRUE(split);
  EXPECT_EQ(unitOffsetToByte(t, 3, &split), 5u);
  EXPECT_EQ(unitOffsetToByte(t, 4, &split), 7u);
  // An offset beyond the end is clamped to the size in bytes.
  EXPECT_EQ(unitOffsetToByte(t, 99, &split), 8u);
  EXPECT_EQ(byteOffsetToUnit(t, 5), 3u);
  EXPECT_EQ(byteOffsetToUnit(t, 8), 5u);
}

TEST(TextTest, CopiesMayCrossThreads) {
  Text shared("text read by several threads at once");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Capturing by value gives each thread its own holder of the one buffer, so holders are copied
    // and dropped concurrently.
    threads.emplace_back([shared] {
      for (int k = 0; k < 10000; ++k) {
        Text copy = shared;
        ASSERT_EQ(copy.utf8().data(), shared.utf8().data());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.utf8(), "text read by several threads at once");
}

}  // namespace
}  // namespace asp
