// WorkerPool: a fixed number of threads running jobs from a bounded queue.
//
// `tryPost` never blocks: when every worker is busy and the queue is full it refuses, so the
// caller can answer at once instead of piling work up. Any thread may post. Each job is posted
// for a client (a key): while jobs wait, the workers take them in turns between the clients
// waiting, each client's in the order posted, so that one client with many jobs queued delays
// another's next job by at most one of its own. `drain` stops taking
// jobs and waits, up to a deadline, for the queued and running ones to finish.
//
// A post wakes the worker that went idle last: its stack, its thread's caches and its processor
// are the warmest. A worker going idle with no other worker spinning waits a few microseconds for
// a job before it sleeps, so a steady stream of short pages is handed over without a wake-up (a
// futex call for the poster and a switch of thread for the worker). No worker spins longer than
// that: an idle pool sleeps. A wake never waits: the poster neither takes a lock a woken worker
// holds nor signals a condition variable (which may wait for woken threads that have no processor
// yet, and the I/O thread that posts every request must not stop for them).
#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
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

  // Queues `job` for `client`; false when the queue is full or the pool is draining. A job must
  // not raise.
  bool tryPost(std::function<void()> job, std::uint64_t client = 0);

  // Called by a job on a worker thread when what is left of it is short and never waits (after it
  // handed its result on): the next job posted is then left to this worker, which takes it as it
  // ends, instead of waking another. Once per job; does nothing elsewhere.
  static void endingJob() noexcept;

  // How a linger ended.
  enum class Linger { Readable, TimedOut, Wanted };
  // Called by a job on a worker thread that may have more work of its own soon (the next request
  // on its connection): waits, asleep, until `fd` is readable, `until` passes, or the pool has a
  // job that no other worker is free to take (Wanted, also given at once when one is queued, the
  // pool drains, or the thread is not a worker). The job still holds its worker meanwhile.
  static Linger linger(int fd, std::chrono::steady_clock::time_point until) noexcept;
  // Whether a linger by this worker could last: no job is queued and at least half the other
  // workers are free to take the next ones. False off a worker.
  static bool mayLinger() noexcept;

  // Refuses new jobs, then waits until every queued and running job is done or `deadline` passes.
  // Gives whether all finished. Workers still busy afterwards are left to finish on their own
  // (detached); they keep the pool's shared state alive.
  bool drain(std::chrono::steady_clock::time_point deadline);

  // Jobs posted and not yet taken by a worker, at this moment. Takes the pool's lock: for a scrape,
  // not for every request.
  std::size_t queued() const;

 private:
  // Where one idle worker waits to be given a job: spinning on `state`, then asleep on `sleep`.
  class Slot {
   public:
    Slot() { sem_init(&sleep_, 0, 0); }
    ~Slot() { sem_destroy(&sleep_); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // By the worker, under the pool's lock, before it lists itself as idle.
    void arm() noexcept { state_.store(kWaiting, std::memory_order_relaxed); }
    // Returns once `give` was called; spins for `spin` first.
    void wait(std::chrono::nanoseconds spin) noexcept;
    // By a poster, after it took the slot off the idle list.
    void give() noexcept {
      if (state_.exchange(kGiven, std::memory_order_acq_rel) == kSleeping) sem_post(&sleep_);
    }

   private:
    static constexpr int kWaiting = 0;
    static constexpr int kSleeping = 1;
    static constexpr int kGiven = 2;
    std::atomic<int> state_{kGiven};
    sem_t sleep_;
  };

  struct State {
    State() = default;
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    std::mutex mutex;
    std::condition_variable idle;
    // The jobs waiting, each client's in its own line, and the clients with a job waiting in the
    // order they take their turns. A client's line is kept once empty, so that a client posting
    // one job at a time allocates nothing, until there are many lines.
    std::unordered_map<std::uint64_t, std::deque<std::function<void()>>> lines;
    std::deque<std::uint64_t> turns;
    std::size_t queueSize = 0;
    // One per worker, kept with the state so that a giver never outlives the slot it gives to.
    std::vector<std::unique_ptr<Slot>> slots;
    // The workers waiting for a job, the one that went idle last at the back.
    std::vector<Slot*> waiting;
    std::size_t queueLength = 0;
    std::size_t running = 0;
    // Workers whose job said it is ending: each takes a queued job, if there is one, as it ends.
    std::atomic<std::size_t> ending{0};
    // Set under the lock; read without it by a lingering worker.
    std::atomic<bool> draining{false};
    bool stopping = false;
    // Whether a waiting worker is spinning: one at a time, as only the last to go idle is woken
    // first.
    std::atomic<bool> spinning{false};
    // Jobs in the queue, readable without the lock; changes only under it.
    std::atomic<std::size_t> queued{0};
    std::atomic<std::size_t> waitingCount{0};  // waiting.size(), readable without the lock
    // The workers that must be waiting for a linger: while half the pool is idle, a job posted
    // meanwhile has a worker, and the linger seldom has to end for it.
    std::size_t lingerFloor = 1;
    // Workers in `linger`, and the event (a count, one per job they are wanted for) that ends it.
    std::atomic<std::size_t> lingering{0};
    int wanted = -1;
  };
  // Wakes every waiting worker. Requires: the lock held.
  static void wakeAll(State& state);
  // The next job: the first of the client whose turn it is. Requires: the lock held, a job queued.
  static std::function<void()> takeJob(State& state);
  static void work(const std::shared_ptr<State>& state, Slot& slot);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace asp::web
