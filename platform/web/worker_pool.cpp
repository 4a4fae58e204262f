// The bounded worker pool that runs pages.
#include "platform/web/detail/worker_pool.h"

namespace asp::web {

WorkerPool::WorkerPool(unsigned workers, std::size_t queueLength)
    : state_(std::make_shared<State>()) {
  state_->queueLength = queueLength;
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([state = state_] { work(state); });
}

WorkerPool::~WorkerPool() {
  // After a drain that timed out the workers are detached and nothing is left to wait for.
  if (threads_.empty()) return;
  drain(std::chrono::steady_clock::time_point::max());
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.give(static_cast<unsigned>(threads_.size()));
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

bool WorkerPool::tryPost(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->draining) return false;
    // A job waits only when no worker is free to take it at once.
    const std::size_t free = threads_.size() - state_->running;
    if (state_->queue.size() >= free + state_->queueLength) return false;
    state_->queue.push_back(std::move(job));
  }
  state_->wake.give();
  return true;
}

std::size_t WorkerPool::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

bool WorkerPool::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  state_->draining = true;
  const bool done = state_->idle.wait_until(
      lock, deadline, [&] { return state_->queue.empty() && state_->running == 0; });
  if (!done) {
    state_->stopping = true;
    // Jobs that never started are dropped: their requests end with the connection.
    std::deque<std::function<void()>> dropped = std::move(state_->queue);
    state_->queue.clear();
    lock.unlock();
    dropped.clear();
    state_->wake.give(static_cast<unsigned>(threads_.size()));
    for (std::thread& thread : threads_) thread.detach();
    threads_.clear();
  }
  return done;
}

void WorkerPool::work(const std::shared_ptr<State>& state) {
  for (;;) {
    state->wake.take();
    std::unique_lock lock(state->mutex);
    // A permit without a job was given for stopping, or for a job dropped when a drain gave up.
    if (state->queue.empty()) {
      if (state->stopping) return;
      continue;
    }
    std::function<void()> job = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->running;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    --state->running;
    if (state->queue.empty() && state->running == 0) state->idle.notify_all();
  }
}

}  // namespace asp::web
