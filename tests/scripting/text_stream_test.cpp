/*
 * These tests exercise the stream that OpenTextFile returns: what it writes for each kind of
 * value, how it reads lines, and which calls its mode allows. The fixture supplies one path and
 * one file-system object, and a test opens as many streams on that path as it needs. Written text
 * is held back until Close or until the last reference is cleared, so the order of write, release
 * and read-back matters throughout. The last test has many threads append to one file, and relies
 * on that late write to keep entries whole.
 */
#include "platform/scripting/text_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/automation/operations.h"
#include "tests/scripting/scripting_fixture.h"

namespace asp::scripting::test {
namespace {

// A file in a fresh folder and the file-system object to open it with.
class TextStreamTest : public testing::Test {
 protected:
  // `create` defaults to true, so the tests can append to or write a file that does not exist yet.
  Variant open(int mode, bool create = true) {
    return call(
        fso_, "OpenTextFile",
        {text(path_), Variant::integer(static_cast<std::int16_t>(mode)), Variant::boolean(create)});
  }
  // Writes the content first and then opens for reading without `create`, so a failed set-up shows
  // as an error and not as an empty stream.
  Variant openWith(const std::string& content) {
    writeFile(path_, content);
    return open(1, false);
  }

  TempFolder folder_;
  // Built from `folder_`, so it has to be declared after it. Members are destroyed in reverse
  // order, which lets go of the object before the folder.
  std::string path_ = folder_ / "log.txt";
  Variant fso_ = newFileSystemObject();
};

TEST_F(TextStreamTest, WritesTheTextFormOfEachValue) {
  struct Case {
    const char* name;
    Variant value;
    const char* expected;
  };
  // -70000 does not fit an Integer of 16 bits, and the last text has characters of two, three and
  // four UTF-8 bytes. Empty gives no text, whereas Null, tested further down, is an error.
  const Case kCases[] = {
      {"Integer", Variant::integer(42), "42"},
      {"Long", Variant::longInt(-70000), "-70000"},
      {"Double", Variant::dbl(3.5), "3.5"},
      {"Boolean", Variant::boolean(true), "True"},
      {"empty text", text(""), ""},
      {"Empty", Variant(), ""},
      {"text beyond ASCII", text("gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"),
       "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Mode 2 truncates, so each case starts from an empty file although all share one path.
    Variant stream = open(2);
    call(stream, "Write", {c.value});
    call(stream, "WriteLine", {c.value});
    call(stream, "Close");
    // The value is there twice, once from Write and once from WriteLine: 42 gives "4242\n".
    EXPECT_EQ(readFile(path_), std::string(c.expected) + c.expected + "\n");
  }
}

// The first WriteLine ends the line that holds "a"; the second adds an empty one.
TEST_F(TextStreamTest, WriteLineWithoutTextEndsTheLine) {
  Variant stream = open(2);
  call(stream, "Write", {text("a")});
  call(stream, "WriteLine");
  call(stream, "WriteLine");
  call(stream, "Close");
  EXPECT_EQ(readFile(path_), "a\n\n");
}

// A value without a text form fails and adds nothing; what came before it is still written, and
// the file the open created stays.
TEST_F(TextStreamTest, ValuesWithoutTextFailAndKeepWhatCameBefore) {
  struct Case {
    const char* name;
    Variant value;
    int error;
  };
  const Case kCases[] = {
      {"Null", Variant::null(), errors::kInvalidUseOfNull},
      {"array", Variant::array(Array::variants(Kind::Variant, {text("a")})), errors::kTypeMismatch},
      {"byte array", Variant::array(Array::bytes(std::vector<std::uint8_t>{1, 2})),
       errors::kTypeMismatch},
      {"object without a default value", newFileSystemObject(), errors::kObjectDoesntSupport},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* member : {"Write", "WriteLine"}) {
      SCOPED_TRACE(member);
      // The file is removed so that this open has to create it, which the existence check below
      // then proves.
      std::filesystem::remove(path_);
      Variant stream = open(8);
      const auto error = errorOf([&] { call(stream, member, {c.value}); });
      ASSERT_TRUE(error);
      EXPECT_EQ(error->number(), c.error);
      stream.clear();
      EXPECT_TRUE(std::filesystem::exists(path_));
      // For WriteLine this also shows that no line ending is written when the value fails.
      EXPECT_EQ(readFile(path_), "");

      // The second round has a good line waiting in the stream when the bad value arrives. The
      // failure must neither discard that line nor stop the release from writing it.
      stream = open(8);
      call(stream, "WriteLine", {text("first")});
      EXPECT_TRUE(errorOf([&] { call(stream, member, {c.value}); }));
      stream.clear();
      EXPECT_EQ(readFile(path_), "first\n");
    }
  }
}

TEST_F(TextStreamTest, MembersAreFoundByNameInAnyCase) {
  Variant stream =
      call(fso_, "opentextfile", {text(path_), Variant::integer(8), Variant::boolean(true)});
  call(stream, "writeline", {text("a")});
  call(stream, "WRITELINE", {text("b")});
  call(stream, "wRiTe", {text("c")});
  call(stream, "close");
  EXPECT_EQ(readFile(path_), "a\nb\nc");

  // With the path alone the stream opens for reading. The file holds "a\nb\nc", so after ReadLine
  // takes "a", ReadAll gives "b\nc".
  stream = call(fso_, "OPENTEXTFILE", {text(path_)});
  EXPECT_FALSE(call(stream, "atendofstream").asBoolean());
  EXPECT_EQ(textOf(call(stream, "READLINE")).utf8(), "a");
  EXPECT_EQ(textOf(call(stream, "readall")).utf8(), "b\nc");
  EXPECT_TRUE(call(stream, "AtEndOfStream").asBoolean());
}

// As the log writer uses it: three lines, then the stream is let go without Close. Nothing reaches
// the file before the release, and everything does after it.
TEST_F(TextStreamTest, ReleaseWithoutCloseWritesTheEntry) {
  writeFile(path_, "earlier\n");
  for (const char* value : {"a", "b"}) {
    Variant stream = open(8);
    call(stream, "writeline", {text(value)});
    call(stream, "writeline", {text("2024-05-01 12:00:00")});
    call(stream, "writeline", {text("")});
    // Looks for the value's own line and not for an unchanged file, since on the second pass the
    // first entry is already there.
    EXPECT_EQ(readFile(path_).find(std::string(value) + "\n"), std::string::npos);
    stream.clear();
  }
  EXPECT_EQ(readFile(path_), "earlier\na\n2024-05-01 12:00:00\n\nb\n2024-05-01 12:00:00\n\n");
}

TEST_F(TextStreamTest, FailingWriteIsRaisedByCloseAndReportedByRelease) {
  // On Linux, writing to /dev/full fails as if the disk were full, while opening it succeeds.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const Variant args[] = {text("/dev/full"), Variant::integer(8), Variant::boolean(false)};

  Variant stream = call(fso_, "OpenTextFile", {args[0], args[1], args[2]});
  call(stream, "WriteLine", {text("x")});
  // WriteLine above only stores the text and succeeds; the failure appears when Close writes it
  // out.
  const auto error = errorOf([&] { call(stream, "Close"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->number(), 61);
  EXPECT_NE(error->description().find("/dev/full"), std::string::npos) << error->description();

  stream = call(fso_, "OpenTextFile", {args[0], args[1], args[2]});
  call(stream, "WriteLine", {text("x")});
  testing::internal::CaptureStderr();
  // Letting go of a stream has no caller to raise an error to, so the failure goes to standard
  // error, and must still name the path.
  stream.clear();
  const std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_NE(reported.find("/dev/full"), std::string::npos) << reported;
}

// Covers both ways a member can be unusable: the stream was opened for the other direction, or it
// has been closed. Both give the same error number, and the message names the file even after
// Close.
TEST_F(TextStreamTest, MembersOutsideTheStreamsModeAreBadFileMode) {
  writeFile(path_, "line\n");
  struct Case {
    const char* name;
    int mode;
    bool closed;
    const char* member;
    std::vector<Variant> args;
  };
  const Case kCases[] = {
      {"reading stream, Write", 1, false, "Write", {text("x")}},
      {"reading stream, WriteLine", 1, false, "WriteLine", {}},
      {"appending stream, ReadLine", 8, false, "ReadLine", {}},
      {"writing stream, ReadAll", 2, false, "ReadAll", {}},
      {"appending stream, AtEndOfStream", 8, false, "AtEndOfStream", {}},
      {"closed, Write", 8, true, "Write", {text("x")}},
      {"closed, ReadLine", 1, true, "ReadLine", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The mode 2 case empties the file part-way through the table. Later cases do not mind, as
    // their calls must fail before any content matters.
    Variant stream = open(c.mode);
    if (c.closed) call(stream, "Close");
    const auto error = errorOf([&] { call(stream, c.member, c.args); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->number(), 54);
    EXPECT_NE(error->description().find(path_), std::string::npos) << error->description();
  }
}

// Neither the second Close nor the release after it may raise an error or write the line again.
TEST_F(TextStreamTest, SecondCloseDoesNothing) {
  Variant stream = open(8);
  call(stream, "WriteLine", {text("once")});
  call(stream, "Close");
  call(stream, "Close");
  stream.clear();
  EXPECT_EQ(readFile(path_), "once\n");
}

TEST_F(TextStreamTest, ReadsLinesOfEitherEnding) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> lines;
  };
  // A final newline ends a line and does not start another, so "a\n" is one line and "\n\nc\n" is
  // three. A leading byte-order mark is dropped, and the invalid byte FF comes back as U+FFFD. The
  // mark stands in a literal of its own because the "a" after it would otherwise be read as part
  // of the hex escape.
  const Case kCases[] = {
      {"empty file", "", {}},
      {"one line", "a\n", {"a"}},
      {"no final newline", "a\nb", {"a", "b"}},
      {"carriage returns", "a\r\nb\r\n", {"a", "b"}},
      {"empty lines", "\n\nc\n", {"", "", "c"}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a\n",
       {"a"}},
      {"invalid bytes", "a\xFFz\n", {"a\xEF\xBF\xBDz"}},
      {"line longer than a read",
       std::string(200000, 'x') + "\ny",
       {std::string(200000, 'x'), "y"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Variant stream = openWith(c.content);
    std::vector<std::string> lines;
    // AtEndOfStream has to be true at once for the empty file, or the loop would call ReadLine and
    // fail.
    while (!call(stream, "AtEndOfStream").asBoolean()) {
      lines.emplace_back(textOf(call(stream, "ReadLine")).utf8());
    }
    EXPECT_EQ(lines, c.lines);
    // ReadLine past the end is an error, not an empty line, so a caller can tell the end from a
    // blank line.
    const auto error = errorOf([&] { call(stream, "ReadLine"); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->number(), 62);
  }
}

TEST_F(TextStreamTest, ReadAllGivesTheRestUnchanged) {
  Variant stream = openWith(
      "\xEF\xBB\xBF"
      "first\r\nsecond\nthird");
  EXPECT_EQ(textOf(call(stream, "ReadLine")).utf8(), "first");
  // ReadAll continues where ReadLine stopped and keeps the line ending inside the rest. At the end
  // it gives empty text, where ReadLine would raise.
  EXPECT_EQ(textOf(call(stream, "ReadAll")).utf8(), "second\nthird");
  EXPECT_EQ(textOf(call(stream, "ReadAll")).utf8(), "");
}

// Pages logging at the same moment: each thread appends its entries through streams of its own,
// one stream per entry as the log writer does. Every entry must come out whole, in three
// consecutive lines.
TEST_F(TextStreamTest, EntriesAppendedByManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads are running.
    threads.emplace_back([this, t] {
      const Variant fso = newFileSystemObject();
      // Lines of different lengths, so that torn writes could not line up by chance.
      const std::string padding(static_cast<std::size_t>(10 + 37 * t), static_cast<char>('a' + t));
      for (int n = 0; n < kEntries; ++n) {
        const std::string id = std::to_string(t) + ":" + std::to_string(n);
        // Declared inside the loop, so the stream is released at the end of each pass. That
        // release writes the three lines together; a stream kept across passes would not test one
        // write per entry.
        Variant stream =
            call(fso, "OpenTextFile", {text(path_), Variant::integer(8), Variant::boolean(true)});
        call(stream, "writeline", {text("entry " + id)});
        call(stream, "writeline", {text("detail " + id + " " + padding)});
        call(stream, "writeline", {text("")});
      }
    });
  }
  // The file may be read only after all threads have finished, and they use the fixture through
  // `this`.
  for (std::thread& thread : threads) thread.join();

  std::vector<std::string> lines;
  const std::string content = readFile(path_);
  std::size_t start = 0;
  // `start` ends up just past the last newline, so it equals the file's size exactly when the last
  // line is complete.
  for (std::size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(content.substr(start, end - start));
  }
  EXPECT_EQ(start, content.size()) << "the file ends inside a line";
  // 3 lines for each of 8 × 1000 entries makes 24000. Stopping here on any other count also keeps
  // `i + 1` and `i + 2` below within range.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(3 * kThreads * kEntries));

  std::set<std::string> seen;
  for (std::size_t i = 0; i < lines.size(); i += 3) {
    SCOPED_TRACE(testing::Message() << "entry at line " << i + 1);
    ASSERT_TRUE(lines[i].starts_with("entry ")) << lines[i];
    const std::string id = lines[i].substr(6);
    // The id alone is enough to rebuild the detail line: "3:17" gives t = 3, so the padding is 10
    // + 37 × 3 = 121 times the letter "d".
    const int t = std::stoi(id.substr(0, id.find(':')));
    const std::string padding(static_cast<std::size_t>(10 + 37 * t), static_cast<char>('a' + t));
    ASSERT_EQ(lines[i + 1], "detail " + id + " " + padding);
    ASSERT_EQ(lines[i + 2], "");
    ASSERT_TRUE(seen.insert(id).second) << "entry " << id << " twice";
  }
  // No id came twice and there are 8000 of them, so no entry was lost or repeated.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEntries));
}

}  // namespace
}  // namespace asp::scripting::test
