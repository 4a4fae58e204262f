// What the host's counting adds to each request: the calls one exchange makes on HostMetrics,
// from one thread and from many at once (the cells are sharded per thread, so threads should not
// slow each other down).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/web/metrics.h"

namespace {

using namespace asp::web;

HostMetrics& metrics() {
  static HostMetrics instance([] {
    std::vector<std::string> pages;
    for (int i = 0; i < 50; ++i) pages.push_back("/data/page" + std::to_string(i) + ".asp");
    return pages;
  }());
  return instance;
}

// One exchange: started, its page found, a worker busy and idle, the sample, ended.
void BM_OneExchange(benchmark::State& state) {
  HostMetrics& counts = metrics();
  const std::string path = "/data/page17.asp";
  for (auto _ : state) {
    counts.requestStarted();
    const std::size_t page = counts.pageIndex(path);
    counts.workerBusy();
    counts.workerIdle();
    counts.record({.page = page,
                   .status = 200,
                   .duration = std::chrono::microseconds(180),
                   .firstByte = std::chrono::microseconds(150),
                   .rows = 20,
                   .bytes = 2326});
    counts.requestEnded();
  }
}
BENCHMARK(BM_OneExchange)->ThreadRange(1, 8)->UseRealTime();

void BM_Scrape(benchmark::State& state) {
  for (auto _ : state) {
    MetricsText out;
    metrics().render(out);
    benchmark::DoNotOptimize(out.text().data());
  }
}
BENCHMARK(BM_Scrape);

}  // namespace
