/*
 * Runs the component's writelog against a temporary site folder and reads back the log.txt it
 * leaves there. An entry is three lines: the value's text with control characters escaped, a date
 * and time, and a blank line. The fixture places the page in a subfolder, so that the "../" which
 * writelog maps through the host lands on the temporary folder. The tests then check the file's
 * lines, the host calls and their order, the error numbers of failed calls, and what a failure
 * leaves on disk. The last test has several pages append to one file from separate threads.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/scripting/file_system_object.h"
#include "tests/support/writer_fixture.h"

namespace asp::test {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they were written. A file that cannot be opened reads as an empty
// string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits at each line feed and drops it, so "a\n\n" gives "a" and "". Text after the last line
// feed is not returned but fails the expectation below. A carriage return would stay in its line
// and show up in the comparisons.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "the file ends with a line break";
  return lines;
}

// Accepts a date, a date with a time, or a time alone. The whole line has to match, so extra text
// before or after the stamp is an error.
bool isDateTimeText(const std::string& line) {
  static const std::regex dateTime(R"(\d{4}-\d{2}-\d{2}( \d{2}:\d{2}:\d{2})?|\d{2}:\d{2}:\d{2})");
  return std::regex_match(line, dateTime);
}

// A page whose folder is `site/pages`, so that "../" maps to the site folder.
void placePage(TestPage& page, const fs::path& site) {
  // Only paths are set here; no folder is created, which lets a test point the page at a site that
  // does not exist.
  page.host().server().siteFolder = site;
  page.host().server().pageFolder = site / "pages";
}

class WritelogTest : public PageFixture {
 protected:
  void SetUp() override {
    // writelog creates a Scripting.FileSystemObject through the host, so the scripting classes are
    // registered before a test can call it.
    scripting::registerClasses();
    PageFixture::SetUp();
    placePage(page, site.path());
  }

  // Checks on success and on failure alike that the result stays Empty. It is an EXPECT, so the
  // status still reaches the caller.
  HResult writelog(Variant& text) {
    Variant out;
    const HResult status = service->writelog(&text, &out);
    EXPECT_TRUE(out.isEmpty());
    return status;
  }
  fs::path logFile() const { return site.path() / "log.txt"; }

  TempFolder site;
};

TEST_F(WritelogTest, AppendsEntriesOfThreeLinesAfterEarlierContent) {
  // The temporary stream closes at the end of the statement, so the line is on disk before
  // writelog opens the file.
  std::ofstream(logFile()) << "earlier\n";
  Variant a = Variant::string("a");
  Variant b = Variant::string("b");
  ASSERT_EQ(writelog(a), kOk);
  ASSERT_EQ(writelog(b), kOk);

  const std::vector<std::string> lines = linesOf(readFile(logFile()));
  // One earlier line and two entries of three lines: 1 + 2 * 3 = 7.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "earlier");
  EXPECT_EQ(lines[1], "a");
  EXPECT_TRUE(isDateTimeText(lines[2])) << lines[2];
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4], "b");
  EXPECT_TRUE(isDateTimeText(lines[5])) << lines[5];
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(describeWrite(a), "String:a") << "wrstr is left unchanged";
  EXPECT_TRUE(response().writes().empty()) << "the response is not touched";
}

TEST_F(WritelogTest, CallsTheHostInOrder) {
  // Drops the calls recorded during set-up, because the comparison below is with the complete
  // list.
  page.host().clearCalls();
  Variant text = Variant::string("x");
  ASSERT_EQ(writelog(text), kOk);
  EXPECT_EQ(page.host().calls(), (std::vector<std::string>{
                                     "Server.CreateObject(Scripting.FileSystemObject)",
                                     "Server.MapPath(../)",
                                 }));
}

TEST_F(WritelogTest, FirstLineIsTheValuesText) {
  struct Case {
    const char* label;
    Variant value;
    const char* firstLine;
  };
  // The backslash is doubled so that a value holding a backslash and an "n" differs in the log
  // from one holding a real line feed. LF and CR have short escapes, while other controls, the tab
  // included, become \x and two hex digits. A C1 control is two bytes in UTF-8 but one escape: C2
  // 85 gives \x85. The NUL case passes its length, 7, since a plain literal would end at the NUL.
  const Case cases[] = {
      {"missing file is created", Variant::string("first"), "first"},
      {"number", Variant::longInt(42), "42"},
      {"empty text", Variant::string(""), ""},
      {"Empty", Variant(), ""},
      {"Boolean", Variant::boolean(false), "False"},
      {"non-ASCII text", Variant::string("caf\xc3\xa9"), "caf\xc3\xa9"},
      // A value from the request must not add lines of its own (a forged entry) nor a terminal's
      // escape sequences: each control character is written as an escape, and the backslash too,
      // so that the escapes read back to the value.
      {"a forged entry", Variant::string("real\n2026-01-01 00:00:00\n\nFORGED"),
       "real\\n2026-01-01 00:00:00\\n\\nFORGED"},
      {"CR LF", Variant::string("a\r\nb"), "a\\r\\nb"},
      {"ESC, BEL and NUL", Variant::string(std::string("\x1B[31m\x07\0", 7)),
       "\\x1B[31m\\x07\\x00"},
      {"tab and DEL", Variant::string("a\tb\x7F"), "a\\x09b\\x7F"},
      {"C1 controls: NEL, CSI", Variant::string("x\xC2\x85y\xC2\x9B"), "x\\x85y\\x9B"},
      {"a backslash", Variant::string("C:\\n\\x41"), "C:\\\\n\\\\x41"},
      {"other non-ASCII kept", Variant::string("\xC2\xA0\xE2\x80\xA8"), "\xC2\xA0\xE2\x80\xA8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts without a log, so the file holds exactly one entry of three lines. Removing
    // a file that is not there is no error.
    fs::remove(logFile());
    Variant value = c.value;
    ASSERT_EQ(writelog(value), kOk);
    const std::vector<std::string> lines = linesOf(readFile(logFile()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], c.firstLine);
    EXPECT_TRUE(isDateTimeText(lines[1])) << lines[1];
    EXPECT_EQ(lines[2], "");
  }
}

TEST_F(WritelogTest, ValueTheStreamCannotTakeLeavesTheCreatedFileEmpty) {
  struct Case {
    const char* label;
    Variant value;
    std::int32_t number;
  };
  const Case cases[] = {
      {"Null", Variant::null(), errors::kInvalidUseOfNull},
      {"array", Variant::array(Array::variants(Kind::Variant, {Variant::integer(1)})),
       errors::kTypeMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(logFile());
    Variant value = c.value;
    const HResult status = writelog(value);
    ASSERT_TRUE(failed(status));
    EXPECT_EQ(pageErrorOf(status).number, c.number);
    // The file is created before the value is turned into text, so a refused value leaves it
    // behind with no bytes in it.
    ASSERT_TRUE(fs::exists(logFile()));
    EXPECT_EQ(fs::file_size(logFile()), 0u);
  }
}

TEST_F(WritelogTest, MissingFolderFailsNamingThePathAndCreatesNothing) {
  // "../" now maps to the folder "gone", which does not exist. The error has to name the full path
  // of the log, and the folder must not be created on the way.
  placePage(page, site.path() / "gone");
  Variant text = Variant::string("x");
  const HResult status = writelog(text);
  ASSERT_TRUE(failed(status));
  const PageError error = pageErrorOf(status);
  EXPECT_EQ(error.number, errors::kPathNotFound);
  EXPECT_NE(error.description.find((site.path() / "gone" / "log.txt").string()), std::string::npos)
      << error.description;
  EXPECT_FALSE(fs::exists(site.path() / "gone"));
}

TEST_F(WritelogTest, FolderThatCannotBeWrittenFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: the superuser writes anywhere";
  // Read and search without write: the folder can be looked into, but no file can be created in
  // it.
  fs::permissions(site.path(), fs::perms::owner_read | fs::perms::owner_exec);
  Variant text = Variant::string("x");
  const HResult status = writelog(text);
  // Restored before the ASSERT, which would otherwise leave the test with the folder still locked.
  fs::permissions(site.path(), fs::perms::owner_all);
  ASSERT_TRUE(failed(status));
  EXPECT_EQ(pageErrorOf(status).number, errors::kPermissionDenied);
  EXPECT_FALSE(fs::exists(logFile()));
}

TEST_F(WritelogTest, HostRefusalsFailBeforeAnythingIsWritten) {
  struct Case {
    const char* label;
    const char* call;
    std::int32_t number;
    bool mapped;
  };
  // CreateObject comes first, so refusing it means MapPath is not called. A refused MapPath is
  // still recorded, hence one call.
  static const Case cases[] = {
      {"CreateObject refused", "Server.CreateObject", 429, false},
      {"MapPath refused", "Server.MapPath", 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without clearing, the CreateObject refusal of the first case would also stop the second one
    // before it reached MapPath.
    page.host().clearFailures();
    page.host().clearCalls();
    page.host().failCall(c.call, c.number);
    Variant text = Variant::string("x");
    const HResult status = writelog(text);
    ASSERT_TRUE(failed(status));
    EXPECT_EQ(pageErrorOf(status).number, c.number);
    EXPECT_EQ(page.host().callsStartingWith("Server.MapPath").size(), c.mapped ? 1u : 0u);
    EXPECT_FALSE(fs::exists(logFile()));
  }
}

TEST_F(WritelogTest, EntriesOfPagesLoggingAtOnceStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 1000;
  const fs::path sitePath = site.path();
  std::vector<std::thread> threads;
  // Each thread writes its own element, so no lock is needed, and the main thread reads them after
  // the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. Each thread has
    // its own page and instance; what they share is the log file.
    threads.emplace_back([&, t] {
      TestPage threadPage;
      placePage(threadPage, sitePath);
      ComPtr<component::_aspservice> instance = threadPage.create();
      for (int e = 0; e < kEntries; ++e) {
        Variant text = Variant::string("thread " + std::to_string(t) + " entry " +
                                       std::to_string(e) + " " + std::string(40, 'x'));
        Variant out;
        if (failed(instance->writelog(&text, &out))) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << "thread " << t;
  }

  const std::vector<std::string> lines = linesOf(readFile(logFile()));
  // 3 lines * 8 threads * 1000 entries = 24000 lines; a lost or split entry changes the count or
  // breaks a match below.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(3 * kThreads * kEntries));
  static const std::regex entry(R"(thread (\d+) entry (\d+) x{40})");
  std::vector<int> nextEntry(kThreads, 0);
  for (std::size_t i = 0; i < lines.size(); i += 3) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, entry)) << "line " << i << ": " << lines[i];
    ASSERT_TRUE(isDateTimeText(lines[i + 1])) << "line " << i + 1 << ": " << lines[i + 1];
    ASSERT_EQ(lines[i + 2], "") << "line " << i + 2;
    const int t = std::stoi(match[1]);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // Threads may interleave in any way, but within one thread the entries must read 0, 1, 2 and
    // so on, so a counter is kept for each.
    int& next = nextEntry[static_cast<std::size_t>(t)];
    EXPECT_EQ(std::stoi(match[2]), next) << "each page's entries in its own order";
    ++next;
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(nextEntry[static_cast<std::size_t>(t)], kEntries) << "thread " << t;
  }
}

}  // namespace
}  // namespace asp::test
