// Streaming a million rows through each database: rows per second and what the process's resident
// memory does meanwhile. `rss_growth_MiB` is the resident size after the last row less the size
// after the first 10,000 (when every buffer has grown); flat streaming keeps it near 0 whatever the
// row count. PostgreSQL runs when ASPSERVICE_TEST_POSTGRES names a server.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/ado/connection.h"
#include "platform/ado/recordset.h"

namespace {

using namespace asp;
using namespace asp::ado;

// A line of /proc/self/status, in MiB.
double statusMiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0)
      return std::strtod(line.c_str() + std::strlen(key), nullptr) / 1024.0;
  }
  return 0;
}

constexpr int kRows = 1'000'000;

void stream(benchmark::State& state, const std::string& url, const std::string& sql) {
  double growth = 0;
  for (auto _ : state) {
    Connection connection = Connection::open(url);
    ComPtr<Recordset> rs = connection.execute(sql);
    Fields& fields = rs->fields();
    double warm = 0;
    long rows = 0;
    while (!rs->eof()) {
      for (std::size_t i = 0; i < fields.count(); ++i)
        benchmark::DoNotOptimize(&fields.at(i).value());
      rs->moveNext();
      if (++rows == 10'000) warm = statusMiB("VmRSS:");
    }
    growth = statusMiB("VmRSS:") - warm;
    if (rows != kRows) state.SkipWithError("wrong row count");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["rss_growth_MiB"] = growth;
  state.counters["peak_rss_MiB"] = statusMiB("VmHWM:");
}

const std::string kSql =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
    std::to_string(kRows) + ") SELECT i, 'row number ' || i AS label, i * 0.25 AS amount FROM n";

void BM_StreamSqlite(benchmark::State& state) {
  stream(state,
         "sqlite:" + std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
             "/ado_stream_bench.db?mode=rwc",
         kSql);
}

void BM_StreamPostgres(benchmark::State& state) {
  const char* url = std::getenv("ASPSERVICE_TEST_POSTGRES");
  if (url == nullptr || *url == '\0') {
    state.SkipWithError("ASPSERVICE_TEST_POSTGRES is not set");
    for (auto _ : state) {
    }
    return;
  }
  stream(state, url,
         "SELECT i, 'row number ' || i AS label, i * 0.25 AS amount FROM generate_series(1, " +
             std::to_string(kRows) + ") AS g(i)");
}

BENCHMARK(BM_StreamSqlite)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StreamPostgres)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
