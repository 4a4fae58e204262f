#include "platform/web/deadline.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace asp::web {

// The registered deadlines, earliest first, and the thread that raises them when due. Never
// destroyed: its thread sleeps in it until the process ends.
class DeadlineList {
 public:
  static DeadlineList& instance() {
    static DeadlineList* list = new DeadlineList;
    return *list;
  }

  void add(Deadline& deadline) {
    std::lock_guard lock(mutex_);
    // Pages share one time-out, so a new deadline is nearly always the latest: look from the end.
    Deadline* before = latest_;
    while (before && before->when_ > deadline.when_) before = before->earlier_;
    deadline.earlier_ = before;
    deadline.later_ = before ? before->later_ : earliest_;
    (deadline.later_ ? deadline.later_->earlier_ : latest_) = &deadline;
    (before ? before->later_ : earliest_) = &deadline;
    deadline.listed_ = true;
    if (!started_) {
      std::thread([this] { raiseWhenDue(); }).detach();
      started_ = true;
    }
    // The thread wakes by itself at the time it sleeps until, even when the deadline it slept for
    // is gone by then; only an earlier one needs it woken. Pages share one time-out, so a page's
    // deadline nearly always comes after the time the thread already sleeps until: a wake-up
    // per page (a futex call on each side and two switches of thread) would be most of a short
    // page's hand-offs.
    if (deadline.when_ < wakeAt_) {
      wakeAt_ = deadline.when_;
      due_.notify_one();
    }
  }

  void remove(Deadline& deadline) noexcept {
    std::lock_guard lock(mutex_);
    if (deadline.listed_) unlink(deadline);
  }

 private:
  DeadlineList() = default;

  // Requires: mutex_ held, `deadline` listed.
  void unlink(Deadline& deadline) noexcept {
    (deadline.earlier_ ? deadline.earlier_->later_ : earliest_) = deadline.later_;
    (deadline.later_ ? deadline.later_->earlier_ : latest_) = deadline.earlier_;
    deadline.earlier_ = deadline.later_ = nullptr;
    deadline.listed_ = false;
  }

  [[noreturn]] void raiseWhenDue() {
    // A wait is never longer than this, so that a time far ahead never overflows the wait's own
    // arithmetic.
    constexpr auto kLongestWait = std::chrono::hours(1);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!earliest_) {
        wakeAt_ = Deadline::Clock::time_point::max();
        due_.wait(lock);
        continue;
      }
      const Deadline::Clock::time_point now = Deadline::Clock::now();
      while (earliest_ && earliest_->when_ <= now) {
        Deadline& due = *earliest_;
        due.passed_.store(true, std::memory_order_relaxed);
        unlink(due);
      }
      if (!earliest_) continue;
      // A copy: the wait reads its time again after waking, when that deadline may be gone.
      const Deadline::Clock::time_point until = std::min(earliest_->when_, now + kLongestWait);
      wakeAt_ = until;
      due_.wait_until(lock, until);
    }
  }

  std::mutex mutex_;
  std::condition_variable due_;
  Deadline* earliest_ = nullptr;
  Deadline* latest_ = nullptr;
  // When the thread wakes without being told: the time it waits until, or never.
  Deadline::Clock::time_point wakeAt_ = Deadline::Clock::time_point::max();
  bool started_ = false;
};

Deadline::Deadline(Clock::time_point when) : when_(when) {
  if (when_ <= Clock::now()) {
    passed_.store(true, std::memory_order_relaxed);
    return;
  }
  DeadlineList::instance().add(*this);
}

Deadline::~Deadline() { DeadlineList::instance().remove(*this); }

}  // namespace asp::web
