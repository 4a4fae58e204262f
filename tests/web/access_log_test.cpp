// Access log lines in the Common Log Format, with the time taken.
#include "platform/web/detail/access_log.h"

#include <gtest/gtest.h>

namespace asp::web {
namespace {

TEST(AccessLogTest, CommonLogFormatWithDuration) {
  AccessRecord record;
  record.remoteAddress = "127.0.0.1";
  record.requestLine = "GET /data/list.asp?x=\"1\" HTTP/1.1";
  record.status = 200;
  record.bodyBytes = 2326;
  record.received = std::chrono::system_clock::from_time_t(1728568536);
  record.taken = std::chrono::microseconds(1234);
  EXPECT_EQ(formatAccessLine(record),
            "127.0.0.1 - - [10/Oct/2024:13:55:36 +0000] \"GET /data/list.asp?x=\\x221\\x22 "
            "HTTP/1.1\" 200 2326 1.234ms");
  record.bodyBytes = 0;
  record.requestLine = "GET /a\n";
  EXPECT_EQ(formatAccessLine(record),
            "127.0.0.1 - - [10/Oct/2024:13:55:36 +0000] \"GET /a\\x0A\" 200 - 1.234ms");
}

}  // namespace
}  // namespace asp::web
