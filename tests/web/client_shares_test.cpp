// The admission policy's parts: each client's own count of connections, given back as they close;
// the pages waiting for their clients, bounded by cutting the one that waited longest.
#include "platform/web/detail/client_shares.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

namespace asp::web::detail {
namespace {

TEST(ClientSharesTest, EachClientHasItsOwnCountUpToTheLimit) {
  ClientShares shares(2);
  EXPECT_TRUE(shares.connectionOpened("10.0.0.1"));
  EXPECT_TRUE(shares.connectionOpened("10.0.0.1"));
  EXPECT_FALSE(shares.connectionOpened("10.0.0.1"));
  EXPECT_TRUE(shares.connectionOpened("10.0.0.2"));  // another client, its own count
  shares.connectionClosed("10.0.0.1");
  EXPECT_TRUE(shares.connectionOpened("10.0.0.1"));
}

// A client whose last connection closed starts again from nothing; giving back what was never
// taken changes no one's count.
TEST(ClientSharesTest, AClientHoldingNothingStartsFromNothing) {
  ClientShares shares(1);
  EXPECT_TRUE(shares.connectionOpened("a"));
  shares.connectionClosed("a");
  shares.connectionClosed("a");
  shares.connectionClosed("b");
  EXPECT_TRUE(shares.connectionOpened("a"));
  EXPECT_FALSE(shares.connectionOpened("a"));
}

// A socket pair standing for a page's connection: a cut shuts the page's side for writing.
struct PageSocket {
  PageSocket() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0);
    ticket.setSocket(fds[0]);
  }
  ~PageSocket() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  bool writable() const { return ::send(fds[0], "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1; }
  std::array<int, 2> fds{};
  StalledPages::Ticket ticket;
};

// Which pages are cut, as pages begin to wait (+N) and go on (-N) in turn, with a bound of 2.
TEST(StalledPagesTest, TheBoundCutsThePageThatWaitedLongest) {
  struct Case {
    const char* name;
    std::vector<int> steps;  // +N: page N waits; -N: page N goes on
    std::vector<bool> cut;   // of pages 1..4
  };
  const Case cases[] = {
      {"within the bound", {+1, +2}, {false, false, false, false}},
      {"past it: the first", {+1, +2, +3}, {true, false, false, false}},
      {"one that went on waits again last", {+1, +2, -1, +1, +3}, {false, true, false, false}},
      {"one that went on is not counted", {+1, +2, -2, +3}, {false, false, false, false}},
      {"waiting twice counts once", {+1, +1, +2}, {false, false, false, false}},
      {"each past the bound", {+1, +2, +3, +4}, {true, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StalledPages stalls(2);
    std::vector<std::unique_ptr<PageSocket>> pages;
    for (int i = 0; i < 4; ++i) pages.push_back(std::make_unique<PageSocket>());
    for (const int step : c.steps) {
      StalledPages::Ticket& ticket = pages[static_cast<std::size_t>(std::abs(step) - 1)]->ticket;
      if (step > 0) {
        stalls.stalled(ticket);
      } else {
        stalls.moving(ticket);
      }
    }
    std::size_t cuts = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i + 1);
      EXPECT_EQ(pages[i]->ticket.cut(), c.cut[i]);
      EXPECT_EQ(pages[i]->writable(), !c.cut[i]);  // a cut page's socket takes no more
      cuts += c.cut[i];
    }
    EXPECT_EQ(stalls.cuts(), cuts);
    EXPECT_LE(stalls.waiting(), stalls.bound());
    for (auto& page : pages) stalls.moving(page->ticket);
    EXPECT_EQ(stalls.waiting(), 0u);
  }
}

}  // namespace
}  // namespace asp::web::detail
