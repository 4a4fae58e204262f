// Access log lines, combined and JSON, and the reopen a rotation needs.
#include "platform/web/detail/access_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_folder.h"

namespace asp::web {
namespace {

// Checks access log lines character for character against literals, then follows a log file
// through a rotation. The formatting tests each start from the record made here, change a few
// fields and compare one format's text. The last test drives a log through writes, renames and
// reopens, and counts newlines to see which file took which line, so it relies on a record taking
// exactly one line.
AccessRecord sample() {
  AccessRecord record;
  record.remoteAddress = "127.0.0.1";
  record.requestLine = "GET /data/list.asp?x=\"1\" HTTP/1.1";
  record.method = "GET";
  record.target = "/data/list.asp?x=\"1\"";
  record.status = 200;
  record.bodyBytes = 2326;
  // The 7 ms show up in the JSON time alone (13:55:36.007Z); the other formats stop at whole
  // seconds.
  record.received =
      std::chrono::system_clock::from_time_t(1728568536) + std::chrono::milliseconds(7);
  // 1234 microseconds are expected as "1.234ms" in the text formats and as 0.001234 seconds in
  // JSON.
  record.taken = std::chrono::microseconds(1234);
  record.firstByte = std::chrono::microseconds(500);
  return record;
}

TEST(AccessLogTest, CommonLogFormatWithDuration) {
  AccessRecord record = sample();
  EXPECT_EQ(formatAccessLine(record),
            "127.0.0.1 - - [10/Oct/2024:13:55:36 +0000] \"GET /data/list.asp?x=\\x221\\x22 "
            "HTTP/1.1\" 200 2326 \"-\" \"-\" 1.234ms");
  // A body of 0 bytes is written as "-", not "0", and the newline as \x0A, so the record cannot
  // spread over two lines.
  record.bodyBytes = 0;
  record.requestLine = "GET /a\n";
  EXPECT_EQ(formatAccessLine(record),
            "127.0.0.1 - - [10/Oct/2024:13:55:36 +0000] \"GET /a\\x0A\" 200 - \"-\" \"-\" 1.234ms");
}

TEST(AccessLogTest, CombinedCarriesRefererAndUserAgentEscaped) {
  AccessRecord record = sample();
  record.referer = "http://example.test/";
  // Written raw, the quote would end the field early and the CR LF would begin a second line that
  // reads like a record of its own.
  record.userAgent = "agent \"x\"\r\n127.0.0.1 - forged";
  EXPECT_EQ(formatAccessLine(record, AccessLogFormat::Combined),
            "127.0.0.1 - - [10/Oct/2024:13:55:36 +0000] \"GET /data/list.asp?x=\\x221\\x22 "
            "HTTP/1.1\" 200 2326 \"http://example.test/\" "
            "\"agent \\x22x\\x22\\x0D\\x0A127.0.0.1 - forged\" 1.234ms");
}

TEST(AccessLogTest, JsonLines) {
  struct Case {
    const char* name;
    void (*change)(AccessRecord&);
    const char* line;
  };
  static const Case cases[] = {
      {"a page",
       [](AccessRecord& r) {
         r.page = "/data/list.asp";
         r.rows = 20;
         r.encoding = "gzip";
       },
       R"({"time":"2024-10-10T13:55:36.007Z","client":"127.0.0.1","user":null,"method":"GET",)"
       R"("target":"/data/list.asp?x=\"1\"","status":200,"bytes":2326,"duration":0.001234,)"
       R"("ttfb":0.000500,"page":"/data/list.asp","rows":20,"encoding":"gzip"})"},
      {"no page, identity", [](AccessRecord&) {},
       R"({"time":"2024-10-10T13:55:36.007Z","client":"127.0.0.1","user":null,"method":"GET",)"
       R"("target":"/data/list.asp?x=\"1\"","status":200,"bytes":2326,"duration":0.001234,)"
       R"("ttfb":0.000500,"page":null,"rows":0,"encoding":"identity"})"},
      {"control bytes and broken UTF-8 in the target",
       [](AccessRecord& r) {
         r.target = "/a\n\x7f\\\xc3\xa9\xff";
         r.user = "bob";
       },
       R"({"time":"2024-10-10T13:55:36.007Z","client":"127.0.0.1","user":"bob","method":"GET",)"
       R"("target":"/a\u000A\u007F\\)"
       "\xc3\xa9"
       R"(\u00FF","status":200,"bytes":2326,)"
       R"("duration":0.001234,"ttfb":0.000500,"page":null,"rows":0,"encoding":"identity"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessRecord record = sample();
    c.change(record);
    EXPECT_EQ(formatAccessLine(record, AccessLogFormat::Json), c.line);
  }
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AccessLogTest, ReopenStartsANewFileUnderTheSameName) {
  asp::test::TempFolder folder("access-log");
  const std::filesystem::path file = folder.path() / "access.log";
  AccessLog log(file.string(), AccessLogFormat::Json);
  log.write(sample());
  // The open log follows the file rather than its name, so the rename alone does not redirect it.
  std::filesystem::rename(file, folder.path() / "access.log.1");
  log.write(sample());  // still into the renamed file, as a rotation expects until the signal
  ASSERT_TRUE(log.reopen());
  log.write(sample());
  const auto lines = [](const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_EQ(lines(readFile(folder.path() / "access.log.1")), 2);
  EXPECT_EQ(lines(readFile(file)), 1);

  // A file that cannot be made keeps the lines going into the old one.
  std::filesystem::rename(file, folder.path() / "access.log.2");
  // A directory under the log's name makes opening it for writing fail. The old file must stay
  // open: it held one line and ends with two.
  std::filesystem::create_directory(file);
  EXPECT_FALSE(log.reopen());
  log.write(sample());
  EXPECT_EQ(lines(readFile(folder.path() / "access.log.2")), 2);
}

}  // namespace
}  // namespace asp::web
