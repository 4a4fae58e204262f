// Readiness, probed at most once per interval.
#include "platform/web/detail/readiness.h"

#include <exception>

namespace asp::web {

Readiness::Readiness(std::vector<Probe> probes, Log log, Clock::duration interval)
    : probes_(std::move(probes)), log_(std::move(log)), interval_(interval) {}

Readiness::Answer Readiness::check() {
  if (draining_.load()) return {false, "draining"};
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  if (checked_ && now - checkedAt_ < interval_) return last_;
  Answer answer;
  for (const Probe& probe : probes_) {
    std::string message;
    try {
      probe.check();
      continue;
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown failure";
    }
    if (log_) log_(probe.name, message);
    answer = {false, "connection '" + probe.name + "' is not available"};
    break;
  }
  // Timed from the end of the probes, so a slow database is not probed back to back.
  checked_ = true;
  checkedAt_ = Clock::now();
  last_ = answer;
  return answer;
}

}  // namespace asp::web
