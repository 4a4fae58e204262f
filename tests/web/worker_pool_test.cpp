// The worker pool: every job taken runs once, a full pool refuses at once, and a drain that gives
// up drops what never started and leaves the busy workers to finish and stop on their own.
#include "platform/web/detail/worker_pool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace asp::web {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, EveryJobTakenFromManyThreadsRunsOnce) {
  constexpr int kPosters = 4;
  constexpr int kJobsEach = 2000;
  std::atomic<int> ran{0};
  std::atomic<int> taken{0};
  {
    WorkerPool pool(3, kPosters * kJobsEach);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&] {
        for (int i = 0; i < kJobsEach; ++i) {
          if (pool.tryPost([&] { ran.fetch_add(1); })) taken.fetch_add(1);
        }
      });
    }
    for (std::thread& t : posters) t.join();
    EXPECT_TRUE(pool.drain(std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(ran.load(), taken.load());
  }
  EXPECT_EQ(taken.load(), kPosters * kJobsEach);
}

// A worker going idle spins a moment before it sleeps: a job must reach it at either stage, and
// when it is still between its last job and the idle list. A job that said it is ending leaves the
// next job to its worker only while it has not ended: afterwards a post must wake a worker again.
TEST(WorkerPoolTest, AJobReachesAWorkerSpinningOrAsleep) {
  WorkerPool::endingJob();  // off the pool's threads: nothing to do
  WorkerPool pool(2, 4);
  for (const bool ending : {false, true}) {
    for (const auto pause : {0us, 20us, 200us, 5000us}) {
      SCOPED_TRACE(std::to_string(pause.count()) + " us between jobs" +
                   (ending ? ", each saying it is ending" : ""));
      for (int i = 0; i < 20; ++i) {
        std::promise<void> done;
        ASSERT_TRUE(pool.tryPost([&done, ending] {
          if (ending) WorkerPool::endingJob();
          done.set_value();
        }));
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
        std::this_thread::sleep_for(pause);
      }
    }
  }
  EXPECT_TRUE(pool.drain(std::chrono::steady_clock::now() + 30s));
}

// Holds a worker until released.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::function<void()> job(std::atomic<int>& started) {
    return [&started, opened = opened] {
      started.fetch_add(1);
      opened.wait();
    };
  }
};

TEST(WorkerPoolTest, AFullPoolRefusesAndADrainRefusesNewJobs) {
  Gate gate;
  std::atomic<int> started{0};
  WorkerPool pool(2, 1);
  EXPECT_TRUE(pool.tryPost(gate.job(started)));
  EXPECT_TRUE(pool.tryPost(gate.job(started)));
  while (started.load() < 2) std::this_thread::yield();
  EXPECT_TRUE(pool.tryPost(gate.job(started)));   // waits in the queue
  EXPECT_FALSE(pool.tryPost(gate.job(started)));  // the queue is full
  gate.open.set_value();
  EXPECT_TRUE(pool.drain(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(started.load(), 3);
  EXPECT_FALSE(pool.tryPost([] {}));
}

// While jobs wait, the worker takes the clients in turns: a client that queued many first delays
// another's jobs by one of its own each, not by all of them.
TEST(WorkerPoolTest, WaitingJobsAreTakenInTurnsBetweenClients) {
  Gate gate;
  std::atomic<int> started{0};
  WorkerPool pool(1, 16);
  ASSERT_TRUE(pool.tryPost(gate.job(started)));
  while (started.load() < 1) std::this_thread::yield();
  std::mutex mutex;
  std::string order;
  const auto job = [&](char name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      order += name;
    };
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.tryPost(job('a'), 1));
  ASSERT_TRUE(pool.tryPost(job('b'), 2));
  ASSERT_TRUE(pool.tryPost(job('b'), 2));
  ASSERT_TRUE(pool.tryPost(job('c'), 3));
  gate.open.set_value();
  ASSERT_TRUE(pool.drain(std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(order, "abcabaa");
}

TEST(WorkerPoolTest, ADrainThatGivesUpDropsWhatNeverStarted) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> started{0};
  std::atomic<int> dropped{0};
  auto pool = std::make_unique<WorkerPool>(1, 4);
  ASSERT_TRUE(pool->tryPost(gate->job(started)));
  while (started.load() < 1) std::this_thread::yield();
  // A job destroyed without having run counts as dropped.
  struct Counter {
    std::atomic<int>& dropped;
    bool ran = false;
    ~Counter() {
      if (!ran) dropped.fetch_add(1);
    }
  };
  for (int i = 0; i < 3; ++i) {
    auto counter = std::make_shared<Counter>(dropped);
    ASSERT_TRUE(pool->tryPost([counter] { counter->ran = true; }));
  }
  EXPECT_FALSE(pool->drain(std::chrono::steady_clock::now() + 50ms));
  EXPECT_EQ(dropped.load(), 3);
  // The destructor does not wait for the busy worker, which stops once its job ends.
  pool.reset();
  gate->open.set_value();
}

// A job waiting for more work of its own (a connection's next request) ends its wait as soon as
// its descriptor is readable, its time is up, or the pool has a job no other worker is free for.
TEST(WorkerPoolTest, ALingerEndsForItsDescriptorItsTimeOrAJobOfThePool) {
  enum class Then { Nothing, Write, PostTwoJobs, Drain };
  struct Case {
    const char* what;
    Then then;
    WorkerPool::Linger expected;
  };
  const Case cases[] = {
      {"readable", Then::Write, WorkerPool::Linger::Readable},
      {"time up", Then::Nothing, WorkerPool::Linger::TimedOut},
      {"a job for which no worker is free", Then::PostTwoJobs, WorkerPool::Linger::Wanted},
      {"a drain", Then::Drain, WorkerPool::Linger::Wanted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    WorkerPool pool(2, 8);
    std::promise<WorkerPool::Linger> outcome;
    std::promise<void> lingering;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    const auto wait = c.then == Then::Nothing ? 50ms : 20s;
    ASSERT_TRUE(pool.tryPost([&] {
      // The other worker must be idle for a linger to start at all.
      while (!WorkerPool::mayLinger()) std::this_thread::sleep_for(1ms);
      lingering.set_value();
      outcome.set_value(WorkerPool::linger(pair[0], std::chrono::steady_clock::now() + wait));
    }));
    lingering.get_future().wait();
    std::this_thread::sleep_for(20ms);
    std::thread drainer;
    switch (c.then) {
      case Then::Nothing:
        break;
      case Then::Write:
        ASSERT_EQ(write(pair[1], "x", 1), 1);
        break;
      case Then::PostTwoJobs:
        // The first takes the free worker; the second has none.
        ASSERT_TRUE(pool.tryPost([released] { released.wait(); }));
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(pool.tryPost([] {}));
        break;
      case Then::Drain:
        drainer = std::thread([&] { pool.drain(std::chrono::steady_clock::now() + 20s); });
        break;
    }
    auto result = outcome.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), c.expected);
    release.set_value();
    if (drainer.joinable()) drainer.join();
    close(pair[0]);
    close(pair[1]);
  }
  // Off a worker there is no job to linger for.
  EXPECT_FALSE(WorkerPool::mayLinger());
  EXPECT_EQ(WorkerPool::linger(-1, std::chrono::steady_clock::now() + 1s),
            WorkerPool::Linger::Wanted);
}

}  // namespace
}  // namespace asp::web
