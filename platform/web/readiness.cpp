// Readiness: a background probe per connection, and the state they last saw.
#include "platform/web/detail/readiness.h"

#include <ctime>
#include <exception>

#include "platform/web/host.h"

namespace asp::web {

namespace {

// How the ready page names a probe: the component's (kComponentProbe) as such, a connection's by
// its name.
std::string subjectOf(const std::string& name) {
  return name == kComponentProbe ? std::string(kComponentProbe) : "connection '" + name + "'";
}

}  // namespace

// One probe's thread and what it saw. The thread owns it with the Readiness, so that a probe left
// running past the destructor (stuck beyond its time-out) still has it.
struct Readiness::Slot {
  Probe probe;
  Log log;
  Clock::duration interval;
  Clock::duration timeout;

  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  // probing and the two start times describe the check now running. The first start time is
  // measured against the time-out; the second is the same moment on the wall clock, for the times
  // shown to people.
  bool probing = false;
  Clock::time_point probeStarted{};
  WallClock::time_point probeStartedWall{};
  bool probed = false;
  // Means something only once probed is true; before that, false is not a report of failure.
  bool up = false;
  // From the last check that succeeded, and kept while the connection is down so that the page can
  // say where it was last up.
  std::string server;
  WallClock::time_point since{};
  std::string message;  // the last failure's, as logged

  // Whether the probe in progress has passed its time-out. Requires: `mutex` held.
  bool stuck(Clock::time_point now) const { return probing && now - probeStarted > timeout; }
};

// Only prepares the slots; no probe runs until start().
Readiness::Readiness(std::vector<Probe> probes, Log log, Clock::duration interval,
                     Clock::duration timeout) {
  for (Probe& probe : probes) {
    auto slot = std::make_shared<Slot>();
    slot->probe = std::move(probe);
    slot->log = log;
    slot->interval = interval;
    slot->timeout = timeout;
    slots_.push_back(std::move(slot));
  }
}

Readiness::~Readiness() { stop(); }

// Safe to repeat, as the destructor does: the threads are cleared at the end. stopped_ also keeps
// a later start() from launching new ones.
void Readiness::stop() {
  stopped_ = true;
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    Slot& slot = *slots_[i];
    bool stuck = false;
    {
      std::lock_guard lock(slot.mutex);
      slot.stopping = true;
      stuck = slot.stuck(Clock::now());
    }
    slot.wake.notify_all();
    // A probe past its time-out might never return, so its thread is let go, and its own shared
    // reference keeps the slot alive. Any other thread is joined, which waits for a check still in
    // progress.
    if (stuck) {
      threads_[i].detach();
    } else {
      threads_[i].join();
    }
  }
  threads_.clear();
}

void Readiness::start() {
  if (!threads_.empty() || stopped_) return;
  // The slot is captured by value, so each thread owns a share of it and does not depend on this
  // object.
  for (const auto& slot : slots_) threads_.emplace_back([slot] { run(slot); });
}

void Readiness::run(const std::shared_ptr<Slot>& shared) {
  Slot& slot = *shared;
  for (;;) {
    {
      std::lock_guard lock(slot.mutex);
      if (slot.stopping) return;
      slot.probing = true;
      slot.probeStarted = Clock::now();
      slot.probeStartedWall = WallClock::now();
    }
    std::string server;
    std::optional<std::string> failure;
    try {
      // The check runs without the lock, so report() can read the slot, and see that the probe is
      // stuck, while it is still going on.
      server = slot.probe.check();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    std::optional<std::string> logged;
    std::unique_lock lock(slot.mutex);
    slot.probing = false;
    const bool wasUp = slot.probed && slot.up;
    if (!failure) {
      if (!wasUp) slot.since = WallClock::now();
      // An empty message stands for recovery. The first success of all is not logged, since
      // nothing was down before it.
      if (slot.probed && !wasUp) logged = "";
      slot.up = true;
      slot.server = std::move(server);
      slot.message.clear();
    } else {
      // Down from when report() began to say so, if the probe took that long.
      if (wasUp || !slot.probed) {
        // With a time-out of 5 seconds, a probe that fails after 30 is down from second 5, when
        // report() first showed it so; one that fails after 2 is down from second 2.
        slot.since = std::min(
            WallClock::now(),
            slot.probeStartedWall + std::chrono::duration_cast<WallClock::duration>(slot.timeout));
      }
      // A failure that repeats with the same message is logged once; a changed message is logged
      // again.
      if (wasUp || !slot.probed || *failure != slot.message) logged = *failure;
      slot.up = false;
      slot.message = *failure;
    }
    slot.probed = true;
    if (logged && slot.log) {
      // The log is called unlocked so that a slow one does not hold up report() or stop(). The
      // lock is taken again because the wait below needs it held.
      lock.unlock();
      slot.log(slot.probe.name, *logged);
      lock.lock();
    }
    // The predicate is tested before waiting, so a stop that came during the log call, whose
    // notification nobody was waiting for, is still seen at once.
    slot.wake.wait_for(lock, slot.interval, [&] { return slot.stopping; });
  }
}

Readiness::Answer Readiness::report() const {
  Answer answer;
  const Clock::time_point now = Clock::now();
  for (const auto& shared : slots_) {
    const Slot& slot = *shared;
    Connection connection;
    connection.name = slot.probe.name;
    connection.needed = slot.probe.needed;
    {
      std::lock_guard lock(slot.mutex);
      connection.probed = slot.probed;
      connection.up = slot.up;
      connection.server = slot.server;
      connection.since = slot.since;
      if (slot.stuck(now)) {
        // A connection already known to be down keeps its earlier time; only one that was up, or
        // had no result yet, counts as down from the moment the time-out passed.
        if (connection.up || !connection.probed) {
          connection.since =
              slot.probeStartedWall + std::chrono::duration_cast<WallClock::duration>(slot.timeout);
        }
        connection.probed = true;
        connection.up = false;
      }
    }
    // Only the first needed connection that is not up gives the reason. The loop goes on, since
    // the answer lists every connection.
    if (answer.ready && connection.needed && !connection.up) {
      answer.ready = false;
      answer.reason = subjectOf(connection.name) + " is " +
                      (connection.probed ? "not available" : "not probed yet");
    }
    answer.connections.push_back(std::move(connection));
  }
  // Draining overrides even a ready answer and replaces its reason, but keeps the connections'
  // states for the page.
  if (draining_.load()) answer = {false, "draining", std::move(answer.connections)};
  return answer;
}

namespace {

std::string utc(Readiness::WallClock::time_point at) {
  const std::time_t seconds = Readiness::WallClock::to_time_t(at);
  std::tm parts{};
  // The caller's own buffer is used, because gmtime would share a static one between threads.
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

std::string Readiness::text(const Answer& answer) {
  std::string out = answer.ready ? "ready\n" : "not ready: " + answer.reason + "\n";
  for (const Connection& c : answer.connections) {
    out += subjectOf(c.name) + ": ";
    if (!c.probed) {
      out += "not probed yet";
    } else if (c.up) {
      out += "up at " + (c.server.empty() ? std::string("its database") : c.server) + " since " +
             utc(c.since);
    } else {
      out += "down since " + utc(c.since);
      if (!c.server.empty()) out += " (last up at " + c.server + ")";
    }
    if (!c.needed) out += ", not needed for readiness";
    out += "\n";
  }
  return out;
}

}  // namespace asp::web
