// WorkerPool: a fixed number of threads running jobs from a bounded queue.
//
// `tryPost` never blocks: when every worker is busy and the queue is full it refuses, so the
// caller can answer at once instead of piling work up. Any thread may post. `drain` stops taking
// jobs and waits, up to a deadline, for the queued and running ones to finish.
//
// A post wakes a worker through a counting semaphore, whose post never waits. (Signalling a
// condition variable may: it can wait for woken threads that have not yet run, and the I/O thread
// that posts every request must not stop for a worker that has no processor yet.)
#pragma once

#include <semaphore.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace asp::web {

class WorkerPool {
 public:
  // Requires: workers >= 1.
  WorkerPool(unsigned workers, std::size_t queueLength);
  // Drains without a deadline and joins every worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`; false when the queue is full or the pool is draining. A job must not raise.
  bool tryPost(std::function<void()> job);

  // Refuses new jobs, then waits until every queued and running job is done or `deadline` passes.
  // Gives whether all finished. Workers still busy afterwards are left to finish on their own
  // (detached); they keep the pool's shared state alive.
  bool drain(std::chrono::steady_clock::time_point deadline);

  // Jobs posted and not yet taken by a worker, at this moment. Takes the pool's lock: for a scrape,
  // not for every request.
  std::size_t queued() const;

 private:
  // One permit per job posted, and one per worker when the pool stops; a worker takes one before it
  // looks at the queue.
  class Permits {
   public:
    Permits() { sem_init(&sem_, 0, 0); }
    ~Permits() { sem_destroy(&sem_); }
    Permits(const Permits&) = delete;
    Permits& operator=(const Permits&) = delete;
    void give(unsigned count = 1) noexcept {
      for (unsigned i = 0; i < count; ++i) sem_post(&sem_);
    }
    void take() noexcept {
      while (sem_wait(&sem_) != 0) {
      }
    }

   private:
    sem_t sem_;
  };

  struct State {
    std::mutex mutex;
    Permits wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> queue;
    std::size_t queueLength = 0;
    std::size_t running = 0;
    bool draining = false;
    bool stopping = false;
  };
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace asp::web
