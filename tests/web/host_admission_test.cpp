// The host's admission policy over real loopback sockets, from several client addresses: pages
// whose clients stopped reading hold at most half the workers, a connection at the limit takes the
// place of the one waiting longest, and the operations pages answer while every worker is busy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

class HostAdmissionTest : public test::HostFixture {
 protected:
  HostAdmissionTest() : HostFixture("web-admission") {}
};

// Waits up to `limit` for `done`.
template <typename Done>
bool within(std::chrono::milliseconds limit, Done done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Three clients ask for a response far larger than the sockets hold and never read. With four
// workers the bound is two: the page that waited longest is cut long before the write time-out,
// and the others keep waiting; a client that reads is served meanwhile.
TEST_F(HostAdmissionTest, PagesWaitingForTheirClientsAreBoundedByCuttingTheLongest) {
  std::atomic<int> cut{0};
  std::atomic<int> waiting{0};
  start(
      [&](Host& host) {
        host.addPage("/big.asp", [&](PageObjects& page) {
          // A write the client does not take fails, and the page ends with it.
          struct Waiting {
            std::atomic<int>& waiting;
            std::atomic<int>& ended;
            ~Waiting() {
              --waiting;
              ++ended;
            }
          } counted{waiting, cut};
          ++waiting;
          const Variant piece = Variant::string(std::string(64 * 1024, 'z'));
          for (int i = 0; i < 4096; ++i) check(page.Response->Write(piece));
        });
        host.addPage("/ok.asp",
                     [](PageObjects& page) { check(page.Response->Write(Variant::string("ok"))); });
      },
      settings(4));  // the write time-out as shipped: 30 s
  std::vector<std::unique_ptr<Client>> readers;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    readers.push_back(std::make_unique<Client>(port(), 20'000ms, from));
    readers.back()->send(getRequest("/big.asp"));
    ASSERT_TRUE(
        within(10'000ms, [&] { return waiting.load() + cut.load() == int(readers.size()); }));
  }
  EXPECT_TRUE(within(10'000ms, [&] { return cut.load() == 1; }));
  const Reply reply = fetch(port(), getRequest("/ok.asp"), "127.0.0.5");
  EXPECT_EQ(reply.body, "ok");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(cut.load(), 1);  // the other two are within the bound
  EXPECT_EQ(waiting.load(), 2);
  readers.clear();  // their clients go: their pages end
  EXPECT_TRUE(within(10'000ms, [&] { return waiting.load() == 0; }));
}

// At the limit, a new connection closes the one that has waited longest, for its first request or
// for the rest of its head; one whose request is being served is never taken.
TEST_F(HostAdmissionTest, AConnectionAtTheLimitTakesThePlaceOfTheOneWaitingLongest) {
  HostSettings s = settings(2);
  s.limits.connections = 3;
  start(
      [](Host& host) {
        host.addPage("/p.asp",
                     [](PageObjects& page) { check(page.Response->Write(Variant::string("p"))); });
      },
      s);
  Client idle(port(), 5'000ms, "127.0.0.2");
  std::this_thread::sleep_for(50ms);
  Client dripping(port(), 5'000ms, "127.0.0.3");
  dripping.send("GET /p.asp HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);
  Client busy(port(), 5'000ms, "127.0.0.4");
  busy.send("POST /p.asp HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\n");
  std::this_thread::sleep_for(50ms);

  Client kept(port(), 5'000ms, "127.0.0.5");  // takes the place of `idle`, and stays open
  kept.send(getRequest("/p.asp"));
  EXPECT_EQ(kept.read().body, "p");
  EXPECT_TRUE(idle.closedByHost());
  EXPECT_EQ(fetch(port(), getRequest("/p.asp"), "127.0.0.6").body, "p");
  EXPECT_TRUE(dripping.closedByHost());  // it waited longer than `kept`
  busy.send("body");
  EXPECT_EQ(busy.read().body, "p");
  kept.send(getRequest("/p.asp"));
  EXPECT_EQ(kept.read().body, "p");
}

// Health, metrics and ready answer on the I/O thread while the only worker is held and requests
// wait for it.
TEST_F(HostAdmissionTest, TheOperationsPagesAnswerWhileEveryWorkerIsBusy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> probes{0};
  std::atomic<int> running{0};
  start(
      [&](Host& host) {
        host.addReadinessProbe("main", true, [&] {
          ++probes;
          return std::string("db");
        });
        host.addPage("/block.asp", [&, released](PageObjects& page) {
          ++running;
          released.wait();
          check(page.Response->Write(Variant::string("done")));
        });
      },
      settings(1));
  ASSERT_TRUE(within(
      10'000ms, [&] { return fetch(port(), getRequest("/_aspservice/ready")).status == 200u; }));
  Client blocked(port(), 20'000ms, "127.0.0.2");
  blocked.send(getRequest("/block.asp"));
  Client waiting(port(), 20'000ms, "127.0.0.3");
  waiting.send(getRequest("/block.asp"));
  ASSERT_TRUE(within(10'000ms, [&] { return running.load() == 1; }));
  std::this_thread::sleep_for(1100ms);  // new probes are due meanwhile
  for (int round = 0; round < 2; ++round) {
    for (const char* target :
         {"/_aspservice/health", "/_aspservice/metrics", "/_aspservice/ready"}) {
      SCOPED_TRACE(target);
      const auto asked = std::chrono::steady_clock::now();
      Client client(port(), 2'000ms);
      client.send(getRequest(target));
      const Reply reply = client.read();
      EXPECT_EQ(reply.status, 200u);
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 1'000ms);
    }
  }
  EXPECT_EQ(running.load(), 1);
  release.set_value();
  EXPECT_EQ(blocked.read().body, "done");
  EXPECT_EQ(waiting.read().body, "done");
  EXPECT_TRUE(within(10'000ms, [&] { return probes.load() >= 2; }));  // probed in the background
}

}  // namespace
}  // namespace asp::web
