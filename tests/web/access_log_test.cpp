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

// Formats one fixed access record in each log format and compares the result with the exact text
// expected, then drives a real log file through two renames. sample() is the base of every record
// here: a test changes a field or two and leaves the rest, so an expected line differs only in the
// part under test. The formatting tests call formatAccessLine directly and touch no file. The last
// test goes through AccessLog and counts lines instead of comparing text.
AccessRecord sample() {
  AccessRecord record;
  record.remoteAddress = "127.0.0.1";
  record.requestLine = "GET /data/list.asp?x=\"1\" HTTP/1.1";
  record.method = "GET";
  record.target = "/data/list.asp?x=\"1\"";
  record.status = 200;
  record.bodyBytes = 2326;
  // 1728568536 is 13:55:36 UTC on 10 October 2024. The 7 ms show up as .007Z in the JSON time,
  // while the text formats stop at whole seconds.
  record.received =
      std::chrono::system_clock::from_time_t(1728568536) + std::chrono::milliseconds(7);
  // 1234 µs prints as 1.234ms in the text formats and as 0.001234 in JSON, which counts in seconds
  // with six decimals. The 500 µs to the first byte appear in JSON alone, as 0.000500.
  record.taken = std::chrono::microseconds(1234);
  record.firstByte = std::chrono::microseconds(500);
  return record;
}

TEST(AccessLogTest, CommonLogFormatWithDuration) {
  AccessRecord record = sample();
  EXPECT_EQ(formatAccessLine(record),
            "127.0.0.1 - - [10/Oct/2024:13:55:36 +0000] \"GET /data/list.asp?x=\\x221\\x22 "
            "HTTP/1.1\" 200 2326 \"-\" \"-\" 1.234ms");
  // An empty body is logged as "-", not 0. The newline in the request line must come out as \x0A,
  // or one request would take two lines of the log.
  record.bodyBytes = 0;
  record.requestLine = "GET /a\n";
  EXPECT_EQ(formatAccessLine(record),
            "127.0.0.1 - - [10/Oct/2024:13:55:36 +0000] \"GET /a\\x0A\" 200 - \"-\" \"-\" 1.234ms");
}

TEST(AccessLogTest, CombinedCarriesRefererAndUserAgentEscaped) {
  AccessRecord record = sample();
  record.referer = "http://example.test/";
  // The CR and LF are followed by text that looks like the start of another entry. Escaped, it
  // stays inside the quoted user agent of its own line.
  record.userAgent = "agent \"x\"\r\n127.0.0.1 - forged";
  EXPECT_EQ(formatAccessLine(record, AccessLogFormat::Combined),
            "127.0.0.1 - - [10/Oct/2024:13:55:36 +0000] \"GET /data/list.asp?x=\\x221\\x22 "
            "HTTP/1.1\" 200 2326 \"http://example.test/\" "
            "\"agent \\x22x\\x22\\x0D\\x0A127.0.0.1 - forged\" 1.234ms");
}

TEST(AccessLogTest, JsonLines) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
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

// Whatever bytes a client sends, a JSON line is valid UTF-8 and a combined line printable ASCII:
// each field's bytes as the two formats must write them.
TEST(AccessLogTest, EveryLineIsValidWhateverTheClientSent) {
  struct Case {
    const char* what;
    const char* bytes;
    const char* json;      // the target as the JSON line writes it
    const char* combined;  // the user agent as the combined line writes it
  };
  const Case cases[] = {
      {"two bytes at the end", "/a\xc3\xa9", "/a\xc3\xa9", "/a\\xC3\\xA9"},
      {"four bytes at the end", "/\xf0\x9f\x98\x80", "/\xf0\x9f\x98\x80", "/\\xF0\\x9F\\x98\\x80"},
      {"three bytes in the middle", "/\xe2\x82\xac/", "/\xe2\x82\xac/", "/\\xE2\\x82\\xAC/"},
      {"cut at the end", "/a\xc3", "/a\\u00C3", "/a\\xC3"},
      {"four bytes cut at the end", "/\xf0\x9f\x98", "/\\u00F0\\u009F\\u0098", "/\\xF0\\x9F\\x98"},
      {"an encoded surrogate", "/\xed\xa0\x80", "/\\u00ED\\u00A0\\u0080", "/\\xED\\xA0\\x80"},
      {"the last character before surrogates", "/\xed\x9f\xbf", "/\xed\x9f\xbf",
       "/\\xED\\x9F\\xBF"},
      {"above U+10FFFF", "/\xf4\x90\x80\x80", "/\\u00F4\\u0090\\u0080\\u0080",
       "/\\xF4\\x90\\x80\\x80"},
      {"U+10FFFF itself", "/\xf4\x8f\xbf\xbf", "/\xf4\x8f\xbf\xbf", "/\\xF4\\x8F\\xBF\\xBF"},
      {"an overlong three", "/\xe0\x80\xaf", "/\\u00E0\\u0080\\u00AF", "/\\xE0\\x80\\xAF"},
      {"an overlong four", "/\xf0\x80\x80\xaf", "/\\u00F0\\u0080\\u0080\\u00AF",
       "/\\xF0\\x80\\x80\\xAF"},
      {"an overlong two", "/\xc0\xaf", "/\\u00C0\\u00AF", "/\\xC0\\xAF"},
      {"a lead byte past F4", "/\xf5\x80", "/\\u00F5\\u0080", "/\\xF5\\x80"},
      {"a lone continuation byte", "/\x80", "/\\u0080", "/\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AccessRecord record = sample();
    record.target = c.bytes;
    record.userAgent = c.bytes;
    const std::string json = formatAccessLine(record, AccessLogFormat::Json);
    EXPECT_NE(json.find(std::string("\"target\":\"") + c.json + "\""), std::string::npos) << json;
    const std::string combined = formatAccessLine(record, AccessLogFormat::Combined);
    // The closing quote and space pin the whole field, so a value with extra bytes at its end does
    // not match. The request line still holds the sample's text, so the match can come only from
    // the user agent.
    EXPECT_NE(combined.find(std::string("\"") + c.combined + "\" "), std::string::npos) << combined;
    // Holds whether char is signed or not: a byte from 0x80 up is either negative and fails the
    // first test, or too large and fails the second.
    EXPECT_TRUE(std::all_of(combined.begin(), combined.end(), [](char b) {
      return b >= 0x20 && b < 0x7F;
    })) << combined;
  }
  // The client's address is escaped as any field is, were it ever not an address.
  AccessRecord record = sample();
  record.remoteAddress = "\"x1 \xc3";
  EXPECT_TRUE(formatAccessLine(record).starts_with("\\x22x1 \\xC3 - - ["));
}

// A file that cannot be opened reads as "", which the line counts below see as 0 lines.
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
  // The log's open file follows the rename, so the next write lands in access.log.1. That makes
  // two lines there and leaves one for the file that reopen() creates.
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
  // A folder under the log's name makes opening it for writing fail, even for root, whom file
  // permissions would not stop. The third write and the one after the failed reopen() give
  // access.log.2 its two lines.
  std::filesystem::create_directory(file);
  EXPECT_FALSE(log.reopen());
  log.write(sample());
  EXPECT_EQ(lines(readFile(folder.path() / "access.log.2")), 2);
}

}  // namespace
}  // namespace asp::web
