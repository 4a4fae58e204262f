// The clients' shares: each client's own count against each limit, given back as it ends.
#include "platform/web/detail/client_shares.h"

#include <gtest/gtest.h>

namespace asp::web::detail {
namespace {

TEST(ClientSharesTest, EachClientHasItsOwnCountsUpToTheLimits) {
  ClientShares shares(2, 1);
  EXPECT_TRUE(shares.connectionOpened("10.0.0.1"));
  EXPECT_TRUE(shares.connectionOpened("10.0.0.1"));
  EXPECT_FALSE(shares.connectionOpened("10.0.0.1"));
  EXPECT_TRUE(shares.connectionOpened("10.0.0.2"));  // another client, its own count
  EXPECT_TRUE(shares.mayRun("10.0.0.1"));            // pages are counted apart from connections
  EXPECT_FALSE(shares.mayRun("10.0.0.1"));
  shares.ended("10.0.0.1");
  EXPECT_TRUE(shares.mayRun("10.0.0.1"));
  shares.connectionClosed("10.0.0.1");
  EXPECT_TRUE(shares.connectionOpened("10.0.0.1"));
}

// A client refused while it holds nothing, and one whose last share came back, start again from
// nothing; giving back what was never taken changes no one's count.
TEST(ClientSharesTest, AClientHoldingNothingStartsFromNothing) {
  ClientShares shares(1, 0);
  EXPECT_FALSE(shares.mayRun("a"));
  EXPECT_TRUE(shares.connectionOpened("a"));
  shares.connectionClosed("a");
  shares.connectionClosed("a");
  shares.ended("b");
  EXPECT_TRUE(shares.connectionOpened("a"));
  EXPECT_FALSE(shares.connectionOpened("a"));
}

}  // namespace
}  // namespace asp::web::detail
