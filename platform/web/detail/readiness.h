// Readiness: whether the host can serve its pages now, as a load balancer asks it.
//
// Ready means every probe (one per connection of the site, each by its name) passes and no drain
// has started. The probes run at most once per `interval`; in between, the answer last found is
// given again, so a scraper asking many times a second costs the databases nothing more. Once
// `draining()` has been called the answer is "not ready" for good, at once, without a probe.
//
// A failure is told by the connection's name alone: a probe's own message may carry a URL, a
// host name or a password and goes only to the caller's log.
//
// Thread safety: any thread may call every member. One caller runs the probes while others asking
// at that moment wait for its answer.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace asp::web {

class Readiness {
 public:
  struct Probe {
    std::string name;
    // Raises (anything) when the connection cannot give a session.
    std::function<void()> check;
  };
  struct Answer {
    bool ready = true;
    std::string reason;  // when not ready: "draining", or "connection 'NAME' is not available"
  };
  // Receives a failed probe's name and its own message, for the host's log.
  using Log = std::function<void(const std::string& name, const std::string& message)>;
  using Clock = std::chrono::steady_clock;

  explicit Readiness(std::vector<Probe> probes, Log log = {},
                     Clock::duration interval = std::chrono::seconds(1));

  Answer check();
  // From the moment a drain starts.
  void draining() noexcept { draining_.store(true); }

 private:
  std::vector<Probe> probes_;
  Log log_;
  Clock::duration interval_;
  std::atomic<bool> draining_{false};
  std::mutex mutex_;
  bool checked_ = false;
  Clock::time_point checkedAt_{};
  Answer last_;
};

}  // namespace asp::web
