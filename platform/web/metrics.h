// Metrics: what the host counts of its requests, and the Prometheus text format (0.0.4) it is
// scraped in.
//
// `MetricsText` renders families of samples: a `# HELP` and `# TYPE` line, then the samples, with
// label values escaped. `HostMetrics` holds the host's own counts: requests by page and status
// code, the request-duration and time-to-first-byte histograms, rows and bytes by page, requests
// running, workers busy and streams cut.
//
// Counting never takes a lock: the cells are atomics added to with relaxed order, spread over
// shards of their own cache lines, one shard per thread in turn, so that threads counting at once
// seldom share a line. A scrape sums the shards; a sum read while requests run is a moment's
// value, each cell exact.
//
// The page label is one of the page names given at construction (the site's page files, by their
// request path) or `other`, so a client inventing paths cannot grow the output. The code label is
// one of the usual status codes, or its class ("5xx") for any other.
//
// Thread safety: after construction any thread may call every member of HostMetrics.
// MetricsText is used by one thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace asp::web {

using Labels = std::span<const std::pair<std::string_view, std::string_view>>;

class MetricsText {
 public:
  enum class Type { Counter, Gauge, Histogram };

  // Starts the family `name`. Requires: a name not started before.
  void family(std::string_view name, Type type, std::string_view help);
  // One sample of the family last started (or one of its _bucket, _sum, _count series).
  void sample(std::string_view name, Labels labels, double value);
  // The series of a histogram: `counts[i]` observations at most `bounds[i]`, not cumulative, and
  // `counts[bounds.size()]` those above the last bound. Requires: counts.size() == bounds.size()+1.
  void histogram(std::string_view name, Labels labels, std::span<const double> bounds,
                 std::span<const std::uint64_t> counts, double sum);

  const std::string& text() const noexcept { return text_; }

 private:
  void series(std::string_view name, Labels labels, std::string_view extraName,
              std::string_view extraValue);
  std::string text_;
};

// Upper bounds, in seconds, of the duration histograms' buckets.
inline constexpr std::array<double, 14> kDurationBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// A histogram's cells: counts by bucket (not cumulative) and the sum of what was observed.
class HistogramCells {
 public:
  static constexpr std::size_t kBuckets = kDurationBounds.size() + 1;
  void observe(std::chrono::nanoseconds value) noexcept;
  // Adds these cells into `counts` and `sumNanos`.
  void addTo(std::array<std::uint64_t, kBuckets>& counts, std::uint64_t& sumNanos) const noexcept;

 private:
  std::array<std::atomic<std::uint64_t>, kBuckets> counts_{};
  std::atomic<std::uint64_t> sumNanos_{0};
};

// The status codes with a label of their own; any other is counted under its class.
inline constexpr std::array<unsigned, 27> kStatusCodes = {
    200, 201, 204, 206, 301, 302, 303, 304, 307, 308, 400, 401, 403, 404,
    405, 408, 411, 413, 414, 415, 429, 431, 500, 501, 502, 503, 504};

// One answered request, as the host counts it.
struct RequestSample {
  std::size_t page = 0;  // HostMetrics::pageIndex
  unsigned status = 0;
  std::chrono::nanoseconds duration{};
  std::chrono::nanoseconds firstByte{};
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  bool cut = false;  // its response ended before its end: counted under code "cut", not its status
};

class HostMetrics {
 public:
  // `pages`: the page label values, each a request path ("/data/list.asp").
  explicit HostMetrics(std::vector<std::string> pages);
  HostMetrics(const HostMetrics&) = delete;
  HostMetrics& operator=(const HostMetrics&) = delete;

  // The index of the page label of `path`; that of `other` when it is none of the pages.
  std::size_t pageIndex(std::string_view path) const;
  // The label of an index pageIndex gave; valid while the metrics live.
  std::string_view pageLabel(std::size_t index) const noexcept { return labels_[index]; }

  void record(const RequestSample& sample) noexcept;
  // Gauges, moved up and down by the thread doing the work.
  void requestStarted() noexcept { shard().running.fetch_add(1, std::memory_order_relaxed); }
  void requestEnded() noexcept { shard().running.fetch_sub(1, std::memory_order_relaxed); }
  void workerBusy() noexcept { shard().busy.fetch_add(1, std::memory_order_relaxed); }
  void workerIdle() noexcept { shard().busy.fetch_sub(1, std::memory_order_relaxed); }
  // A response whose beginning went out and whose end never will: the client saw a cut document.
  void streamCut() noexcept { shard().streamsCut.fetch_add(1, std::memory_order_relaxed); }

  // Every family of the counts above, into `out`.
  void render(MetricsText& out) const;

 private:
  static constexpr std::size_t kCodeCells = kStatusCodes.size() + 6;  // + 1xx .. 5xx, cut
  struct alignas(64) PageCells {
    std::array<std::atomic<std::uint64_t>, kCodeCells> byCode{};
    HistogramCells duration;
    HistogramCells firstByte;
    std::atomic<std::uint64_t> rows{0};
    std::atomic<std::uint64_t> bytes{0};
  };
  struct alignas(64) Shard {
    std::unique_ptr<PageCells[]> pages;
    std::atomic<std::int64_t> running{0};
    std::atomic<std::int64_t> busy{0};
    std::atomic<std::uint64_t> streamsCut{0};
  };

  Shard& shard() const noexcept;
  static std::size_t codeCell(unsigned status) noexcept;
  static std::string codeLabel(std::size_t cell);

  std::vector<std::string> labels_;  // the pages', then "other"
  std::unordered_map<std::string_view, std::size_t> byPath_;
  std::vector<Shard> shards_;
};

// The process's own families (process_resident_memory_bytes, process_open_fds,
// process_cpu_seconds_total, process_start_time_seconds), read from /proc; a figure that cannot
// be read is left out.
void renderProcessMetrics(MetricsText& out);

}  // namespace asp::web
