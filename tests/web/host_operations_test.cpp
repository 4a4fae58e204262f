// The host's own pages over real loopback sockets: health, readiness (a database gone, a drain)
// and metrics moving with the requests made, the page label bounded whatever the paths asked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "platform/web/host.h"
#include "src/automation/operations.h"
#include "tests/web/host_fixture.h"
#include "tests/web/http_client.h"

namespace asp::web {
namespace {

using test::Client;
using test::fetch;
using test::getRequest;
using test::Reply;
using namespace std::chrono_literals;

// The value of the sample line `series` in `text`, or "" when there is none.
std::string valueOf(const std::string& text, const std::string& series) {
  const std::string start = series + " ";
  for (std::size_t at = 0; (at = text.find(start, at)) != std::string::npos; ++at) {
    if (at == 0 || text[at - 1] == '\n') {
      const std::size_t end = text.find('\n', at);
      return text.substr(at + start.size(), end - at - start.size());
    }
  }
  return "";
}

class HostOperationsTest : public test::HostFixture {
 protected:
  HostOperationsTest() : HostFixture("web-operations") {}
  HostSettings settings() const {
    HostSettings s = HostFixture::settings(2);
    s.limits.drainTimeout = 5s;
    return s;
  }
  using HostFixture::start;
  void start(const std::function<void(Host&)>& setup) { start(setup, settings()); }
  Reply get(std::string_view target) { return fetch(port(), getRequest(target)); }
};

TEST_F(HostOperationsTest, HealthAnswersWithoutAnyProbe) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  start([&](Host& host) {
    host.addReadinessProbe("main", true, [open] {
      open.wait();  // a probe stuck on its database
      return std::string();
    });
  });
  const Reply reply = get("/_aspservice/health");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "ok\n");
  // Nor does ready wait for it: it answers with what it has.
  EXPECT_EQ(get("/_aspservice/ready").body,
            "not ready: connection 'main' is not probed yet\nconnection 'main': not probed yet\n");
  gate.set_value();
}

TEST_F(HostOperationsTest, ReadyFollowsTheConnectionsTheReadsNeed) {
  std::atomic<bool> readsUp{true};
  std::atomic<bool> writesUp{true};
  start([&](Host& host) {
    host.addReadinessProbe("reads", true, [&] {
      if (!readsUp) throw std::runtime_error("connection to postgresql://app:secret@db refused");
      return std::string("10.0.0.6:5432");
    });
    host.addReadinessProbe("writes", false, [&] {
      if (!writesUp) throw std::runtime_error("refused");
      return std::string("10.0.0.5:5432");
    });
  });
  const auto waitFor = [&](unsigned status) {
    Reply reply = get("/_aspservice/ready");
    for (int i = 0; i < 500 && reply.status != status; ++i) {
      std::this_thread::sleep_for(10ms);
      reply = get("/_aspservice/ready");
    }
    return reply;
  };
  const Reply up = waitFor(200);
  EXPECT_EQ(up.status, 200u);
  EXPECT_EQ(up.body.find("ready\nconnection 'reads': up at 10.0.0.6:5432 since "), 0u) << up.body;
  writesUp = false;
  // The primary gone: still ready, the writes' connection shown down.
  Reply writesDown = get("/_aspservice/ready");
  for (int i = 0; i < 500 && writesDown.body.find("'writes': down") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    writesDown = get("/_aspservice/ready");
  }
  EXPECT_EQ(writesDown.status, 200u);
  EXPECT_NE(writesDown.body.find("connection 'writes': down since "), std::string::npos)
      << writesDown.body;
  EXPECT_NE(writesDown.body.find("(last up at 10.0.0.5:5432), not needed for readiness\n"),
            std::string::npos)
      << writesDown.body;
  readsUp = false;
  const Reply down = waitFor(503);
  EXPECT_EQ(down.status, 503u);
  EXPECT_EQ(down.body.find("not ready: connection 'reads' is not available\n"), 0u) << down.body;
  EXPECT_EQ(down.body.find("secret"), std::string::npos);
  readsUp = true;
  EXPECT_EQ(waitFor(200).status, 200u);
  host_->stop();  // its probes end with it, before the flags they read
}

// SIGTERM's drain delay: still serving, no longer ready.
TEST_F(HostOperationsTest, ReadyIsUnavailableThroughTheDrainDelay) {
  start([&](Host& host) { host.addReadinessProbe("main", true, [] { return std::string(); }); });
  Reply ready = get("/_aspservice/ready");
  for (int i = 0; i < 500 && ready.status != 200; ++i) {
    std::this_thread::sleep_for(10ms);
    ready = get("/_aspservice/ready");
  }
  EXPECT_EQ(ready.status, 200u);
  host_->beginDrain();
  ready = get("/_aspservice/ready");
  EXPECT_EQ(ready.status, 503u);
  EXPECT_EQ(ready.body.find("not ready: draining\nconnection 'main': up at its database"), 0u)
      << ready.body;
  EXPECT_EQ(get("/_aspservice/health").status, 200u);
}

TEST_F(HostOperationsTest, ReadyIsUnavailableFromTheStartOfADrain) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> running{false};
  start([&](Host& host) {
    host.addPage("/block.asp", [&, open](PageObjects& page) {
      running = true;
      open.wait();
      check(page.Response->Write(Variant::string("done")));
    });
  });
  Client idle(host_->port(), 10s);
  idle.send(getRequest("/_aspservice/ready"));
  EXPECT_EQ(idle.read().status, 200u);
  Client blocked(host_->port(), 10s);
  blocked.send(getRequest("/block.asp"));
  while (!running) std::this_thread::sleep_for(5ms);
  std::thread stopper([&] { host_->stop(); });
  // Ready until the stop has begun, then never again: 503, or, once the drain has closed the idle
  // connection, no answer at all (0).
  unsigned status = 200;
  for (int i = 0; i < 300 && status == 200; ++i) {
    idle.send(getRequest("/_aspservice/ready"));
    status = idle.read().status;
    if (status == 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(status == 503u || status == 0u) << status;
  gate.set_value();
  EXPECT_EQ(blocked.read().status, 200u);
  stopper.join();
}

TEST_F(HostOperationsTest, MetricsMoveWithTheRequestsAndKeepThePageLabelBounded) {
  std::ofstream(site() / "list.asp.kind") << "a page file";
  start([&](Host& host) {
    host.addPageKind(".kind", [](const std::filesystem::path&, const FileStamp*) -> Page {
      return [](PageObjects& page) { check(page.Response->Write(Variant::string("rows"))); };
    });
    host.addMetrics([](MetricsText&) {});
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/list.asp").status, 200u);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(get("/made-up-" + std::to_string(i) + ".asp").status, 404u);

  // An exchange is counted just after its last bytes go out, which the client may see first.
  Reply reply;
  for (int i = 0; i < 100; ++i) {
    reply = get("/_aspservice/metrics");
    if (valueOf(reply.body, R"(aspservice_http_requests_total{page="other",code="404"})") == "40" &&
        valueOf(reply.body, R"(aspservice_http_requests_total{page="/list.asp",code="200"})") ==
            "3")
      break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = reply.body;
  EXPECT_EQ(valueOf(text, R"(aspservice_http_requests_total{page="/list.asp",code="200"})"), "3");
  EXPECT_EQ(valueOf(text, R"(aspservice_http_requests_total{page="other",code="404"})"), "40");
  EXPECT_EQ(valueOf(text, R"(aspservice_http_response_bytes_total{page="/list.asp"})"), "12");
  EXPECT_EQ(valueOf(text, R"(aspservice_http_request_duration_seconds_count{page="/list.asp"})"),
            "3");
  EXPECT_EQ(text.find("made-up"), std::string::npos);
  // This scrape at least; an earlier one may still be finishing. The scrape holds no worker.
  EXPECT_EQ(valueOf(text, "aspservice_workers_busy"), "0");
  for (const char* gauge :
       {"aspservice_http_requests_running", "aspservice_http_connections_open"}) {
    SCOPED_TRACE(gauge);
    const std::string value = valueOf(text, gauge);
    ASSERT_FALSE(value.empty());
    EXPECT_GE(std::stoi(value), 1);
    EXPECT_LE(std::stoi(value), 2);
  }
  EXPECT_FALSE(valueOf(text, "process_open_fds").empty());

  // The scrapes are counted under their own page (each just after its last bytes, as above).
  constexpr const char* kScrapes =
      R"(aspservice_http_requests_total{page="/_aspservice/metrics",code="200"})";
  std::string again;
  for (int i = 0; i < 100 && valueOf(again, kScrapes).empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(20ms);
    again = get("/_aspservice/metrics").body;
  }
  EXPECT_FALSE(valueOf(again, kScrapes).empty());
}

// A response cut mid-stream is no 200 for the metrics or the log: counted under code "cut" and
// logged with " cut" after its time.
TEST_F(HostOperationsTest, ACutResponseIsCountedAndLoggedAsCut) {
  HostSettings s = settings();
  s.accessLog = (root() / "access.log").string();
  start(
      [](Host& host) {
        host.addPage("/cut.asp", [](PageObjects& page) {
          // Past the response buffer: the head and the first bytes go out.
          check(page.Response->Write(Variant::string(std::string(1'000'000, 'x'))));
          throw std::runtime_error("the page failed half way");
        });
      },
      s);
  Client client(port());
  client.send(getRequest("/cut.asp"));
  const Reply cut = client.read();
  EXPECT_EQ(cut.status, 200u);
  EXPECT_FALSE(cut.complete);
  std::string metrics;
  for (int i = 0; i < 100 && metrics.empty(); ++i) {
    const std::string text = get("/_aspservice/metrics").body;
    if (!valueOf(text, R"(aspservice_http_requests_total{page="/cut.asp",code="cut"})").empty()) {
      metrics = text;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(valueOf(metrics, R"(aspservice_http_requests_total{page="/cut.asp",code="cut"})"), "1");
  EXPECT_EQ(valueOf(metrics, R"(aspservice_http_requests_total{page="/cut.asp",code="200"})"), "");
  host_.reset();
  std::ifstream in(root() / "access.log");
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("\"GET /cut.asp HTTP/1.1\" 200 "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("ms cut")) << line;
}

// A request whose body never comes whole leaves the running gauge as it found it.
TEST_F(HostOperationsTest, BodiesThatNeverCompleteLeaveNoRequestRunning) {
  start([](Host& host) {
    host.addPage("/post.asp",
                 [](PageObjects& page) { check(page.Response->Write(Variant::string("p"))); });
  });
  for (int i = 0; i < 20; ++i) {
    Client client(port());
    client.send("POST /post.asp HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\npart");
  }
  std::string running;
  for (int i = 0; i < 200; ++i) {
    const std::string text = get("/_aspservice/metrics").body;
    running = valueOf(text, "aspservice_http_requests_running");
    if (valueOf(text, "aspservice_http_connections_open") == "1") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(running, "1");  // the scrape itself
}

// Heads whose body the host would read otherwise than another reader might, or not at all.
TEST_F(HostOperationsTest, FoldedFramingAndCodedBodiesAreRefused) {
  start([](Host& host) {
    host.addPage("/post.asp",
                 [](PageObjects& page) { check(page.Response->Write(Variant::string("p"))); });
  });
  struct Case {
    const char* name;
    const char* request;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"folded Transfer-Encoding",
       "POST /post.asp HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding:\r\n chunked\r\n\r\n"
       "0\r\n\r\n",
       400, "The request's Transfer-Encoding is folded over lines.\n"},
      {"a gzip body",
       "POST /post.asp HTTP/1.1\r\nHost: localhost\r\nContent-Encoding: gzip\r\nContent-Length: "
       "4\r\n\r\n"
       "abcd",
       415, "The request body's content coding is not supported.\n"},
      {"a plain body",
       "POST /post.asp HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\nabcd", 200, "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply reply = fetch(port(), c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
}

// On a keep-alive connection whose page's worker reads the next request itself, an operations
// page asked next is still answered (on the I/O thread, the socket given back first).
TEST_F(HostOperationsTest, AnOperationsPageAfterAPageOnOneConnectionIsAnswered) {
  start([](Host& host) {
    host.addPage("/p.asp",
                 [](PageObjects& page) { check(page.Response->Write(Variant::string("p"))); });
  });
  Client client(port());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    client.send(getRequest("/p.asp") + getRequest("/_aspservice/health"));
    EXPECT_EQ(client.read().body, "p");
    const Reply health = client.read();
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.body, "ok\n");
  }
}

}  // namespace
}  // namespace asp::web
