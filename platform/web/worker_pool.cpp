// The bounded worker pool that runs pages.
#include "platform/web/detail/worker_pool.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace asp::web {

namespace {

// How long a worker going idle looks for a job before it sleeps: about the time a client on
// loopback takes to answer a response with its next request, so that a page handed over by the
// I/O thread finds its worker awake; short enough that a pool left idle stops spending at once.
constexpr std::chrono::nanoseconds kSpin = std::chrono::microseconds(50);

// The pool whose job this worker thread runs, and whether that job said it is ending.
struct CurrentJob {
  std::atomic<std::size_t>* ending = nullptr;
  bool said = false;
  void* state = nullptr;  // the pool's State
};
thread_local CurrentJob currentJob;

}  // namespace

void WorkerPool::endingJob() noexcept {
  if (!currentJob.ending || currentJob.said) return;
  currentJob.said = true;
  currentJob.ending->fetch_add(1);
}

bool WorkerPool::mayLinger() noexcept {
  const auto* state = static_cast<const State*>(currentJob.state);
  return state && state->queued.load() == 0 && state->waitingCount.load() >= state->lingerFloor &&
         !state->draining.load();
}

WorkerPool::Linger WorkerPool::linger(int fd,
                                      std::chrono::steady_clock::time_point until) noexcept {
  auto* state = static_cast<State*>(currentJob.state);
  if (!state) return Linger::Wanted;
  // Listed first, then the queue looked at: a post either sees this worker lingering or queued
  // its job before the look below.
  state->lingering.fetch_add(1);
  struct Unlist {
    State& state;
    ~Unlist() { state.lingering.fetch_sub(1); }
  } unlist{*state};
  if (!mayLinger()) return Linger::Wanted;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return Linger::TimedOut;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
    const timespec timeout{static_cast<time_t>(left.count() / 1'000'000'000),
                           static_cast<long>(left.count() % 1'000'000'000)};
    pollfd watched[2] = {{fd, POLLIN, 0}, {state->wanted, POLLIN, 0}};
    const int ready = ppoll(watched, 2, &timeout, nullptr);
    if (ready < 0 && errno != EINTR) return Linger::Wanted;
    if (ready <= 0) continue;
    if (watched[1].revents & POLLIN) {
      // One count per job: of several lingering workers, one leaves for each.
      std::uint64_t count = 0;
      if (read(state->wanted, &count, sizeof count) == sizeof count) return Linger::Wanted;
    }
    if (watched[0].revents != 0) return Linger::Readable;
    if (state->queued.load() > 0 || state->draining.load()) return Linger::Wanted;
  }
}

void WorkerPool::Slot::wait(std::chrono::nanoseconds spin) noexcept {
  if (spin.count() > 0) {
    const auto until = std::chrono::steady_clock::now() + spin;
    for (unsigned round = 1;; ++round) {
      if (state_.load(std::memory_order_acquire) == kGiven) return;
      __builtin_ia32_pause();
      if (round % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
  }
  int expected = kWaiting;
  if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) return;
  // The giver saw kSleeping and posts exactly once.
  while (sem_wait(&sleep_) != 0) {
  }
}

WorkerPool::WorkerPool(unsigned workers, std::size_t queueLength)
    : state_(std::make_shared<State>()) {
  state_->queueLength = queueLength;
  state_->lingerFloor = std::max(1U, workers / 2);
  state_->wanted = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  state_->waiting.reserve(workers);
  state_->slots.reserve(workers);
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    Slot& slot = *state_->slots.emplace_back(std::make_unique<Slot>());
    threads_.emplace_back([state = state_, &slot] { work(state, slot); });
  }
}

WorkerPool::~WorkerPool() {
  // After a drain that timed out the workers are detached and nothing is left to wait for.
  if (threads_.empty()) return;
  drain(std::chrono::steady_clock::time_point::max());
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    wakeAll(*state_);
  }
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

WorkerPool::State::~State() {
  if (wanted >= 0) close(wanted);
}

void WorkerPool::wakeAll(State& state) {
  for (Slot* slot : state.waiting) slot->give();
  state.waiting.clear();
  state.waitingCount.store(0);
}

std::function<void()> WorkerPool::takeJob(State& state) {
  // Lines emptied are kept for their clients' next jobs while they are few.
  constexpr std::size_t kLinesKept = 256;
  const std::uint64_t client = state.turns.front();
  state.turns.pop_front();
  const auto line = state.lines.find(client);
  std::function<void()> job = std::move(line->second.front());
  line->second.pop_front();
  if (!line->second.empty()) {
    state.turns.push_back(client);
  } else if (state.lines.size() > kLinesKept) {
    state.lines.erase(line);
  }
  --state.queueSize;
  state.queued.store(state.queueSize);
  return job;
}

bool WorkerPool::tryPost(std::function<void()> job, std::uint64_t client) {
  Slot* worker = nullptr;
  bool wanted = false;  // a lingering worker is asked to leave its linger for the job
  {
    std::lock_guard lock(state_->mutex);
    if (state_->draining) return false;
    // A job waits only when no worker is free to take it at once.
    const std::size_t free = threads_.size() - state_->running;
    if (state_->queueSize >= free + state_->queueLength) return false;
    auto& line = state_->lines[client];
    if (line.empty()) state_->turns.push_back(client);
    line.push_back(std::move(job));
    ++state_->queueSize;
    state_->queued.store(state_->queueSize);
    // An ending worker counted here has not yet looked at the queue: it does so under this lock.
    if (state_->queueSize > state_->ending.load()) {
      if (!state_->waiting.empty()) {
        worker = state_->waiting.back();
        state_->waiting.pop_back();
        state_->waitingCount.store(state_->waiting.size());
      } else {
        wanted = state_->lingering.load() > 0;
      }
    }
  }
  // A worker not waiting is running a job or about to look at the queue, under the lock.
  if (worker) worker->give();
  if (wanted) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(state_->wanted, &one, sizeof one);
  }
  return true;
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queueSize;
}

bool WorkerPool::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  state_->draining.store(true);
  // A lingering worker holds a job the drain waits for: it is told to end its linger.
  if (const std::uint64_t lingering = state_->lingering.load(); lingering > 0) {
    [[maybe_unused]] const auto written = write(state_->wanted, &lingering, sizeof lingering);
  }
  const bool done = state_->idle.wait_until(
      lock, deadline, [&] { return state_->queueSize == 0 && state_->running == 0; });
  if (!done) {
    state_->stopping = true;
    // Jobs that never started are dropped: their requests end with the connection.
    auto dropped = std::move(state_->lines);
    state_->lines.clear();
    state_->turns.clear();
    state_->queueSize = 0;
    state_->queued.store(0);
    wakeAll(*state_);
    lock.unlock();
    dropped.clear();
    for (std::thread& thread : threads_) thread.detach();
    threads_.clear();
  }
  return done;
}

void WorkerPool::work(const std::shared_ptr<State>& state, Slot& slot) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->queueSize == 0) {
      if (state->stopping) return;
      slot.arm();
      state->waiting.push_back(&slot);
      state->waitingCount.store(state->waiting.size());
      lock.unlock();
      const bool spin = !state->spinning.exchange(true, std::memory_order_acquire);
      slot.wait(spin ? kSpin : std::chrono::nanoseconds(0));
      if (spin) state->spinning.store(false, std::memory_order_release);
      lock.lock();
      // Given for a job, for stopping, or for a job a drain dropped when it gave up.
      continue;
    }
    std::function<void()> job = takeJob(*state);
    ++state->running;
    lock.unlock();
    currentJob = {&state->ending, false, state.get()};
    job();
    job = nullptr;
    const bool said = currentJob.said;
    currentJob = {};
    lock.lock();
    if (said) state->ending.fetch_sub(1);
    --state->running;
    if (state->queueSize == 0 && state->running == 0) state->idle.notify_all();
  }
}

}  // namespace asp::web
