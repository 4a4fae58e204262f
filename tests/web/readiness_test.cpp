// Readiness: probes at most once per interval, names the failing connection alone, and turns
// not-ready at once when a drain starts.
#include "platform/web/detail/readiness.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace asp::web {
namespace {

using namespace std::chrono_literals;

// `up` is flipped by a test between checks; `probes` tells a fresh probe from a kept answer.
struct Database {
  bool up = true;
  int probes = 0;
};

Readiness::Probe probeOf(const std::string& name, Database& db) {
  // The probe holds `db` by reference, so the Database has to outlive the Readiness. It counts
  // before it can throw, so failed probes are counted too.
  return {name, [&db] {
            ++db.probes;
            if (!db.up) throw std::runtime_error("could not connect to postgresql://u:secret@db");
          }};
}

TEST(ReadinessTest, NamesTheFailingConnectionButNeverItsMessage) {
  Database main;
  Database other;
  std::string logged;
  // An interval of 0 ms makes each check probe again, so a change of `up` shows in the next
  // answer. The exception's text reaches the log callback alone, while the answer carries just the
  // connection's name.
  Readiness readiness(
      {probeOf("main", main), probeOf("other", other)},
      [&](const std::string& name, const std::string& message) { logged = name + ": " + message; },
      0ms);
  EXPECT_TRUE(readiness.check().ready);
  other.up = false;
  const Readiness::Answer answer = readiness.check();
  EXPECT_FALSE(answer.ready);
  EXPECT_EQ(answer.reason, "connection 'other' is not available");
  EXPECT_EQ(logged, "other: could not connect to postgresql://u:secret@db");
  other.up = true;
  EXPECT_TRUE(readiness.check().ready);
}

TEST(ReadinessTest, TheAnswerIsKeptForTheInterval) {
  Database db;
  // No log callback is given, and the failing check below has to cope with that.
  Readiness readiness({probeOf("main", db)}, {}, 200ms);
  EXPECT_TRUE(readiness.check().ready);
  db.up = false;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(readiness.check().ready);
  EXPECT_EQ(db.probes, 1);
  // 250 ms outlasts the 200 ms interval, so the next check probes for the second time.
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(readiness.check().ready);
  EXPECT_EQ(db.probes, 2);
}

TEST(ReadinessTest, ADrainIsNotReadyAtOnceWithoutAProbe) {
  Database db;
  // With 10 s the kept answer is still fresh, so only the drain can turn it to not ready.
  Readiness readiness({probeOf("main", db)}, {}, 10s);
  EXPECT_TRUE(readiness.check().ready);
  readiness.draining();
  const Readiness::Answer answer = readiness.check();
  EXPECT_FALSE(answer.ready);
  EXPECT_EQ(answer.reason, "draining");
  EXPECT_EQ(db.probes, 1);
}

}  // namespace
}  // namespace asp::web
