#include "platform/web/deadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace asp::web {
namespace {

using namespace std::chrono_literals;
using Clock = Deadline::Clock;

// Waits, a bounded while, for `deadline` to pass.
bool passesWithin(const Deadline& deadline, Clock::duration limit) {
  const Clock::time_point end = Clock::now() + limit;
  while (!deadline.passed()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(DeadlineTest, ATimeAlreadyPastIsPassedAtOnce) {
  const Deadline now(Clock::now());
  const Deadline before(Clock::now() - 1s);
  EXPECT_TRUE(now.passed());
  EXPECT_TRUE(before.passed());
}

TEST(DeadlineTest, ADeadlinePassesAfterItsTimeAndNotBefore) {
  const Deadline deadline(Clock::now() + 50ms);
  const Deadline far(Clock::now() + 1h);
  ASSERT_TRUE(passesWithin(deadline, 10s));
  EXPECT_GE(Clock::now(), deadline.when());
  EXPECT_FALSE(far.passed());
}

// The thread sleeps until the earliest time it knows: one that comes in earlier than that, and
// ones listed in any order, must still pass in time.
TEST(DeadlineTest, DeadlinesInAnyOrderEachPass) {
  const Clock::time_point start = Clock::now();
  const Deadline far(start + 1h);
  std::vector<std::unique_ptr<Deadline>> near;
  for (const auto offset : {120ms, 40ms, 80ms, 40ms, 160ms}) {
    near.push_back(std::make_unique<Deadline>(start + offset));
  }
  for (const auto& deadline : near) {
    SCOPED_TRACE((deadline->when() - start) / 1ms);
    EXPECT_TRUE(passesWithin(*deadline, 10s));
  }
  EXPECT_FALSE(far.passed());
}

TEST(DeadlineTest, ADeadlineGoneBeforeItsTimeLeavesTheOthers) {
  const Clock::time_point start = Clock::now();
  auto first = std::make_unique<Deadline>(start + 60ms);
  auto middle = std::make_unique<Deadline>(start + 80ms);
  const Deadline last(start + 120ms);
  // The thread has gone to sleep until the first one by now, which then goes before its time:
  // the thread must wake without touching it.
  std::this_thread::sleep_for(20ms);
  first.reset();
  middle.reset();
  EXPECT_TRUE(passesWithin(last, 10s));
}

// The thread is woken only for a time earlier than the one it sleeps until, which may belong to
// a deadline gone since: a deadline after that time, and one before it, must each pass.
TEST(DeadlineTest, ADeadlineAfterTheGoneOneTheThreadSleptForPasses) {
  const struct {
    const char* name;
    Clock::duration gone;
    Clock::duration next;
  } cases[] = {
      {"next after the gone one's time", 40ms, 120ms},
      {"next before the gone one's time", 1h, 60ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start = Clock::now();
    auto gone = std::make_unique<Deadline>(start + c.gone);
    std::this_thread::sleep_for(10ms);
    gone.reset();
    const Deadline next(start + c.next);
    EXPECT_TRUE(passesWithin(next, 10s));
    EXPECT_GE(Clock::now(), next.when());
  }
}

TEST(DeadlineTest, ManyThreadsMakeAndDropDeadlines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        const Deadline deadline(Clock::now() + std::chrono::microseconds((i * 7 + t) % 300));
        (void)deadline.passed();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const Deadline after(Clock::now() + 20ms);
  EXPECT_TRUE(passesWithin(after, 10s));
}

}  // namespace
}  // namespace asp::web
