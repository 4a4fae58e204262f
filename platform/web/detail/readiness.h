// Readiness: whether the host can serve its pages now, as a load balancer asks it.
//
// Each connection of the site has a probe, run in the background on a thread of its own once per
// `interval` (timed from the end of the last run, so a slow database is not probed back to back).
// report() gives the state the probes last saw, at once: it never waits on a probe or a database,
// so any thread may ask it, as often as it likes, for no cost to the databases.
//
// Ready means every *needed* connection is up and no drain has started. A connection is needed
// when the host's reads depend on it; one that is not (a connection to the primary for writes)
// is reported with its state but never makes the host unready: its pages answer their database
// error while it is down, and a balancer taking every host out for it would take the reads down
// with it. A probe that has not answered within `timeout` counts as down from then on (it may be
// stuck in a driver that ignores its own time-outs); its result, when it comes, is taken. Before
// a needed connection's first result the host is not ready. Once `draining()` has been called the
// answer is "not ready" for good.
//
// A failure is told by the connection's name alone: a probe's own message may carry a URL, a
// host name or a password and goes only to the caller's log, once when the connection goes down
// (and again if the message changes), once when it comes back.
//
// Thread safety: any thread may call every member. The probes' threads are started by start()
// and ended by stop() (or the destructor), which waits for a probe running then only if it has
// not passed its time-out (a stuck one is left to end on its own, and must own what it uses).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asp::web {

class Readiness {
 public:
  struct Probe {
    std::string name;
    // Whether the host's readiness depends on this connection (see above).
    bool needed = true;
    // Opens a session of the connection and runs a statement on it; gives the server it reached
    // ("10.0.0.5:5432", or empty when there is none to name). Raises (anything) when it cannot.
    std::function<std::string()> check;
  };
  using Clock = std::chrono::steady_clock;
  using WallClock = std::chrono::system_clock;
  // A connection as its probe last saw it.
  struct Connection {
    std::string name;
    bool needed = true;
    bool probed = false;  // a result has come (or the probe is past its time-out)
    bool up = false;
    std::string server;           // where the last good probe reached
    WallClock::time_point since;  // when it last went up or down
  };
  struct Answer {
    bool ready = true;
    // When not ready: "draining", "connection 'NAME' is not available" or "connection 'NAME' is
    // not probed yet", for the first needed connection that is not up ("the component is ..."
    // for the probe named kComponentProbe, host.h).
    std::string reason;
    std::vector<Connection> connections;  // in the order of the probes
  };
  // Receives a probe's name and its message when the connection goes down ("" when it comes back
  // up), for the host's log.
  using Log = std::function<void(const std::string& name, const std::string& message)>;

  explicit Readiness(std::vector<Probe> probes, Log log = {},
                     Clock::duration interval = std::chrono::seconds(1),
                     Clock::duration timeout = std::chrono::seconds(5));
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Starts the probes' threads; each runs its first probe at once. Idempotent.
  void start();
  // Ends the probes' threads; report() gives the last state seen from then on. Idempotent; called
  // from the thread that called start().
  void stop();
  // The state last seen, without waiting (a short lock while it is copied).
  Answer report() const;
  // From the moment a drain starts.
  void draining() noexcept { draining_.store(true); }

  // The text of the ready page: "ready" or "not ready: REASON", then a line per connection:
  //   connection 'NAME': up at SERVER since TIME
  //   connection 'NAME': down since TIME (last up at SERVER)
  //   connection 'NAME': not probed yet
  // each followed by ", not needed for readiness" for a connection that is not needed. TIME is
  // UTC, "2027-01-04T20:11:03Z".
  static std::string text(const Answer& answer);

 private:
  struct Slot;
  static void run(const std::shared_ptr<Slot>& slot);

  std::vector<std::shared_ptr<Slot>> slots_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;  // by stop(): no start() after it
  std::atomic<bool> draining_{false};
};

}  // namespace asp::web
