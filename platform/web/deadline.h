// Deadline: a flag that turns true once a point in time has passed, for a page's time-out.
//
// A page asks at every Write whether it has run past its time-out. Reading a clock that often
// costs a call per Write; a Deadline is asked with a plain load instead. One thread of the process
// (started with the first Deadline) sleeps until the earliest registered time and raises the
// flags that are due, a moment after their time, as a reader of the coarse clock would see it.
//
// A Deadline is registered from construction to destruction and does not move. Thread safety:
// Deadlines may be made and destroyed on any thread; `passed()` may be asked from any thread.
#pragma once

#include <atomic>
#include <chrono>

namespace asp::web {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // A time already past is passed at once.
  explicit Deadline(Clock::time_point when);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool passed() const noexcept { return passed_.load(std::memory_order_relaxed); }
  Clock::time_point when() const noexcept { return when_; }

 private:
  friend class DeadlineList;

  const Clock::time_point when_;
  std::atomic<bool> passed_{false};
  // The registered deadlines in the order of their times; guarded by the list's lock.
  Deadline* earlier_ = nullptr;
  Deadline* later_ = nullptr;
  bool listed_ = false;
};

}  // namespace asp::web
