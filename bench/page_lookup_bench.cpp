// What finding a page file costs a request: a lookup of the file system (a path walk in the
// kernel, then a stat) against a remembered answer (one ioctl), from one thread and from many at
// once (each thread's answers sit in a shard of their own; the watch's ioctl takes a lock in the
// kernel, and the walk takes references on the folders' entries).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/web/detail/site_path.h"

namespace {

using asp::web::PageLookupCache;

// A site as deep as a served one usually is, made once for the whole run and removed at its end.
struct Site {
  std::filesystem::path folder;
  std::filesystem::path root;
  Site() {
    std::string pattern = (std::filesystem::temp_directory_path() / "page-lookup-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    folder = pattern;
    const std::filesystem::path site = folder / "srv" / "www" / "site";
    std::filesystem::create_directories(site / "data");
    for (int i = 0; i < 64; ++i) {
      std::ofstream(site / "data" / ("page" + std::to_string(i) + ".asp.page")) << "page";
    }
    root = std::filesystem::canonical(site);
  }
  ~Site() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

const std::filesystem::path& siteRoot() {
  static const Site site;
  return site.root;
}

const std::vector<std::string> kKinds{".page"};

void lookUp(benchmark::State& state, PageLookupCache& cache) {
  const std::filesystem::path& root = siteRoot();
  // Each thread asks for its own few pages, as clients of different pages would.
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back("/data/page" + std::to_string(state.thread_index() * 4 + i) + ".asp");
  }
  std::size_t next = 0;
  for (auto _ : state) {
    auto found = cache.find(root, paths[next++ % paths.size()], kKinds);
    if (!found) state.SkipWithError("page not found");
    benchmark::DoNotOptimize(found);
  }
}

void BM_LookupOfTheFileSystem(benchmark::State& state) {
  static PageLookupCache none(0);
  lookUp(state, none);
}
BENCHMARK(BM_LookupOfTheFileSystem)->ThreadRange(1, 8)->UseRealTime();

void BM_RememberedLookup(benchmark::State& state) {
  static PageLookupCache cache;
  lookUp(state, cache);
}
BENCHMARK(BM_RememberedLookup)->ThreadRange(1, 8)->UseRealTime();

// The floor of a remembered lookup: the watch's ioctl alone. The kernel takes the inotify
// instance's lock for it, which is where threads asking at once slow each other down.
void BM_WatchAskedAlone(benchmark::State& state) {
  static asp::FileWatch watch;
  static const auto mark = watch.arm((siteRoot() / "data" / "page0.asp.page").native());
  if (!mark) state.SkipWithError("the temporary folder cannot be watched");
  for (auto _ : state) {
    if (watch.now() != mark) state.SkipWithError("the page changed");
  }
}
BENCHMARK(BM_WatchAskedAlone)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
