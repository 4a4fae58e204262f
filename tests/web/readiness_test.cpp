// Readiness: background probes, a report that never waits on them, the needed connections alone
// deciding, the failing connection named without its message, and a drain not ready at once.
#include "platform/web/detail/readiness.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "platform/web/host.h"

namespace asp::web {
namespace {

using namespace std::chrono_literals;

// The test thread flips `up` and reads `probes` while background probes use them, so both are
// atomic.
struct Database {
  std::atomic<bool> up{true};
  std::atomic<int> probes{0};
};

// The probe holds `db` by reference, so each test declares its Database before the Readiness that
// probes it; locals are destroyed in reverse order, and the Database goes last. Returning an
// address reports the connection as up, and throwing reports it as down.
Readiness::Probe probeOf(const std::string& name, Database& db, bool needed = true) {
  return {name, needed, [&db]() -> std::string {
            // Counted before the throw, so failed probes are in the number too.
            ++db.probes;
            // The word `secret` in this message is what the tests search for in the report's text.
            if (!db.up) throw std::runtime_error("could not connect to postgresql://u:secret@db");
            return "10.0.0.5:5432";
          }};
}

// Waits (bounded) for the report to satisfy `wanted`, and gives the last one seen.
template <class Wanted>
Readiness::Answer waitFor(const Readiness& readiness, Wanted wanted) {
  // When the 10 s run out, the last answer is returned although it doesn't satisfy `wanted`, so
  // callers must check the result themselves.
  const auto end = std::chrono::steady_clock::now() + 10s;
  Readiness::Answer answer = readiness.report();
  while (!wanted(answer) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
    answer = readiness.report();
  }
  return answer;
}

// A connection counts as probed whether it is up or down, and also once its probe has run past its
// time-out. An empty list gives true.
bool allProbed(const Readiness::Answer& a) {
  for (const auto& c : a.connections) {
    if (!c.probed) return false;
  }
  return true;
}

TEST(ReadinessTest, OnlyTheNeededConnectionsDecide) {
  struct Case {
    const char* name;
    bool readsUp;
    bool writesUp;
    bool ready;
    const char* reason;
  };
  // `writes` is registered below as not needed, so the second case stays ready with that database
  // down, while the third is not ready although `writes` is up.
  const Case cases[] = {
      {"both up", true, true, true, ""},
      {"the primary for writes down", true, false, true, ""},
      {"the reads' database down", false, true, false, "connection 'reads' is not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Database reads;
    Database writes;
    reads.up = c.readsUp;
    writes.up = c.writesUp;
    // The log callback captures the list and its mutex by reference, so both are declared ahead of
    // `readiness` and outlive it.
    std::vector<std::string> logged;
    std::mutex loggedMutex;
    Readiness readiness(
        {probeOf("reads", reads), probeOf("writes", writes, false)},
        [&](const std::string& name, const std::string& message) {
          std::lock_guard lock(loggedMutex);
          logged.push_back(name + ": " + message);
        },
        5ms);
    readiness.start();
    // Waiting for `ready` would run to the time limit in the third case, which never becomes
    // ready; waiting until both are probed ends in every case.
    const Readiness::Answer answer = waitFor(readiness, allProbed);
    EXPECT_EQ(answer.ready, c.ready);
    EXPECT_EQ(answer.reason, c.reason);
    ASSERT_EQ(answer.connections.size(), 2u);
    EXPECT_EQ(answer.connections[0].up, c.readsUp);
    EXPECT_EQ(answer.connections[1].up, c.writesUp);
    const std::string text = Readiness::text(answer);
    // The match stops at "since " because the time after it differs from run to run.
    EXPECT_NE(text.find(c.writesUp ? "connection 'writes': up at 10.0.0.5:5432 since "
                                   : "connection 'writes': down since "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(", not needed for readiness\n"), std::string::npos) << text;
    // The password of the message never reaches the page, only the log, and once per going down.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    // At a 5 ms interval, logging on every failed probe would add further entries during this
    // pause and break the count below.
    std::this_thread::sleep_for(30ms);  // several more probes
    std::lock_guard lock(loggedMutex);
    // The three cases expect 0, 1 and 1 entries: a connection not needed for readiness is still
    // logged when it goes down, and a first successful probe is not logged.
    EXPECT_EQ(logged.size(), (c.readsUp ? 0u : 1u) + (c.writesUp ? 0u : 1u));
  }
}

TEST(ReadinessTest, GoesDownAndUpWithTheDatabaseTellingWhen) {
  Database db;
  std::vector<std::string> logged;
  std::mutex loggedMutex;
  Readiness readiness(
      {probeOf("main", db)},
      [&](const std::string& name, const std::string& message) {
        std::lock_guard lock(loggedMutex);
        logged.push_back(name + ": " + message);
      },
      5ms);
  readiness.start();
  // The database must be seen up before it goes down, or the report would have no "last up at"
  // address to show.
  EXPECT_TRUE(waitFor(readiness, [](const auto& a) { return a.ready; }).ready);
  db.up = false;
  const Readiness::Answer down = waitFor(readiness, [](const auto& a) { return !a.ready; });
  EXPECT_FALSE(down.ready);
  // 76 is the length of the expected text, 46 characters for the first line with its line end and
  // 30 for the start of the second; the time follows.
  EXPECT_EQ(Readiness::text(down).substr(0, 76),
            "not ready: connection 'main' is not available\nconnection 'main': down since ");
  EXPECT_NE(Readiness::text(down).find("Z (last up at 10.0.0.5:5432)\n"), std::string::npos);
  db.up = true;
  EXPECT_TRUE(waitFor(readiness, [](const auto& a) { return a.ready; }).ready);
  // Probes are still running here, so the list is read under the lock.
  std::lock_guard lock(loggedMutex);
  // Only the changes are logged: going down with the probe's message, coming back with the name
  // and no message. The first time up leaves no entry.
  EXPECT_EQ(logged, (std::vector<std::string>{"main: could not connect to postgresql://u:secret@db",
                                              "main: "}));
}

// The component's probe is told as the component, not as a connection; its reason (a registry
// path) stays in the log.
TEST(ReadinessTest, TellsTheComponentAsSuch) {
  Database module;
  module.up = false;
  // The probe's name, `kComponentProbe`, is what selects the component wording in the reason and
  // the text.
  Readiness readiness({probeOf(std::string(kComponentProbe), module)}, {}, 5ms);
  readiness.start();
  const Readiness::Answer down = waitFor(readiness, allProbed);
  EXPECT_FALSE(down.ready);
  EXPECT_EQ(down.reason, "the component is not available");
  const std::string text = Readiness::text(down);
  EXPECT_TRUE(
      text.starts_with("not ready: the component is not available\nthe component: down "
                       "since "))
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

// A probe stuck in its driver: the report answers at once all along, "not probed yet" before the
// first result, down once the probe is past its time-out, and up when it answers after all.
TEST(ReadinessTest, AStuckProbeNeverHoldsTheReport) {
  std::promise<void> gate;
  // A shared future can be waited on repeatedly, so once the gate is set, later probes return at
  // once as well.
  std::shared_future<void> open = gate.get_future().share();
  Readiness readiness({{"main", true,
                        [open]() -> std::string {
                          open.wait();
                          return "";
                        }}},
                      {}, 5ms, 50ms);
  readiness.start();
  const auto before = std::chrono::steady_clock::now();
  const Readiness::Answer first = readiness.report();
  // 20 ms is below the probe's 50 ms time-out, so a report that waited for the probe to finish or
  // time out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20ms);
  EXPECT_FALSE(first.ready);
  EXPECT_EQ(first.reason, "connection 'main' is not probed yet");
  // The gate is still closed, so `probed` can only become true through the time-out.
  const Readiness::Answer late =
      waitFor(readiness, [](const auto& a) { return a.connections[0].probed; });
  EXPECT_FALSE(late.ready);
  EXPECT_EQ(late.reason, "connection 'main' is not available");
  gate.set_value();
  const Readiness::Answer up = waitFor(readiness, [](const auto& a) { return a.ready; });
  EXPECT_TRUE(up.ready);
  EXPECT_NE(Readiness::text(up).find("connection 'main': up at its database since "),
            std::string::npos);
}

TEST(ReadinessTest, ADrainIsNotReadyAtOnce) {
  Database db;
  // With 10 s between probes, the first result is the only one the test expects to see.
  Readiness readiness({probeOf("main", db)}, {}, 10s);
  readiness.start();
  EXPECT_TRUE(waitFor(readiness, [](const auto& a) { return a.ready; }).ready);
  readiness.draining();
  const Readiness::Answer answer = readiness.report();
  EXPECT_FALSE(answer.ready);
  EXPECT_EQ(answer.reason, "draining");
  // The database is still up and was probed just once, so the drain alone changed the answer,
  // without waiting for another probe.
  EXPECT_EQ(db.probes, 1);
}

}  // namespace
}  // namespace asp::web
