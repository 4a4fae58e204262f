// The database time-out: a PostgreSQL server that takes the connection but never answers (a
// listening socket nobody accepts on, as a host whose database process hangs) fails the page's
// open within the time-out, with the database's error, and a URL's own connect_timeout wins over
// the setting. The dropped-packets case (a link gone dead under an open session) is in
// tests/cluster/run, which can black-hole a namespace's traffic.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/ado/connection.h"
#include "src/automation/status.h"

namespace asp::ado {
namespace {

using namespace std::chrono_literals;

// A loopback port whose connections the kernel completes but nobody ever reads.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  unsigned port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

class DatabaseTimeoutTest : public testing::Test {
 protected:
  void TearDown() override { setDatabaseTimeout(10s); }
};

TEST_F(DatabaseTimeoutTest, ASilentServerFailsTheOpenWithinTheTimeout) {
  struct Case {
    const char* name;
    std::chrono::milliseconds setting;
    std::string extra;  // the URL's own keys
  };
  const Case cases[] = {
      {"the setting", 2s, ""},
      {"the URL's own connect_timeout over a long setting", 600s, " connect_timeout=2"},
  };
  SilentServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setDatabaseTimeout(c.setting);
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    try {
      Connection::open("host=127.0.0.1 port=" + std::to_string(server.port()) +
                       " dbname=none user=none" + c.extra);
    } catch (const AutomationError& e) {
      error = e.description();
    }
    const auto taken = std::chrono::steady_clock::now() - start;
    EXPECT_NE(error.find("timeout"), std::string::npos) << error;
    EXPECT_GE(taken, 1500ms);
    EXPECT_LT(taken, 8s);
  }
}

}  // namespace
}  // namespace asp::ado
