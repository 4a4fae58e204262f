// The host's counts and their Prometheus text.
#include "platform/web/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace asp::web {

namespace {

// Counts gathered by many threads become one Prometheus text page here. HostMetrics adds each
// finished request into the shard of the calling thread; render sums the shards into plain totals
// first and then writes them through MetricsText. MetricsText appends to one string, so a family
// has to be started before its samples are written. The process figures take a separate path: they
// are read from /proc at each scrape and nothing is kept between scrapes.
constexpr std::string_view kTypeNames[] = {"counter", "gauge", "histogram"};

// Label values are escaped as the format asks: backslash, double quote and line feed.
void appendEscaped(std::string& out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
}

// Infinities and NaN are spelled out first because to_chars would write "inf" and "nan", while the
// format's own spellings are "+Inf", "-Inf" and "NaN". Finite values get the shortest text that
// reads back to the same double, at most 24 characters, so the buffer of 32 holds it.
void appendNumber(std::string& out, double value) {
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  char buffer[32];
  // A count stays an integer in the text; a figure of seconds keeps its precision.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, ec == std::errc() ? end : buffer);
}

// Upper limit on the shards: each one holds a full set of page cells, so memory and scrape work
// grow with shards times pages.
constexpr std::size_t kShardLimit = 16;

}  // namespace

// The help text has only backslash and line feed escaped; unlike in a label value, a double quote
// stands as it is.
void MetricsText::family(std::string_view name, Type type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  for (const char c : help) {
    if (c == '\\') {
      text_ += "\\\\";
    } else if (c == '\n') {
      text_ += "\\n";
    } else {
      text_.push_back(c);
    }
  }
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  // The enumerator's value is the index, so kTypeNames must keep the order of MetricsText::Type.
  text_ += kTypeNames[static_cast<int>(type)];
  text_ += '\n';
}

// Writes a sample's name and labels without its value. The extra pair lets histogram() add "le"
// after the caller's labels without building a new array, as in
// name_bucket{page="/a.asp",le="0.1"}. An empty extraName means there is no such pair.
void MetricsText::series(std::string_view name, Labels labels, std::string_view extraName,
                         std::string_view extraValue) {
  text_ += name;
  if (labels.empty() && extraName.empty()) return;
  text_ += '{';
  bool first = true;
  const auto label = [&](std::string_view key, std::string_view value) {
    if (!first) text_ += ',';
    first = false;
    text_ += key;
    text_ += "=\"";
    appendEscaped(text_, value);
    text_ += '"';
  };
  for (const auto& [key, value] : labels) label(key, value);
  if (!extraName.empty()) label(extraName, extraValue);
  text_ += '}';
}

void MetricsText::sample(std::string_view name, Labels labels, double value) {
  series(name, labels, {}, {});
  text_ += ' ';
  appendNumber(text_, value);
  text_ += '\n';
}

void MetricsText::histogram(std::string_view name, Labels labels, std::span<const double> bounds,
                            std::span<const std::uint64_t> counts, double sum) {
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  // The loop runs one past the bounds to reach the overflow bucket, whose bound is written as
  // "+Inf". Bucket values are running totals: bounds {0.1, 1} with counts {2, 0, 3} give 2, 2 and
  // 5, and the last also serves as _count.
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    cumulative += counts[i];
    std::string le;
    appendNumber(le, i < bounds.size() ? bounds[i] : HUGE_VAL);
    series(bucket, labels, "le", le);
    text_ += ' ';
    appendNumber(text_, static_cast<double>(cumulative));
    text_ += '\n';
  }
  sample(std::string(name) + "_sum", labels, sum);
  sample(std::string(name) + "_count", labels, static_cast<double>(cumulative));
}

// A value equal to a bound belongs to that bound's bucket, as "le" means less or equal: 3 ms and
// exactly 5 ms both land in index 3 (0.005), and 11 s goes past the last bound to index 14. A
// negative duration is counted in the first bucket but adds nothing to the sum, which is unsigned
// and would wrap.
void HistogramCells::observe(std::chrono::nanoseconds value) noexcept {
  const double seconds = std::chrono::duration<double>(value).count();
  std::size_t bucket = 0;
  while (bucket < kDurationBounds.size() && seconds > kDurationBounds[bucket]) ++bucket;
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(value.count(), 0)),
                      std::memory_order_relaxed);
}

void HistogramCells::addTo(std::array<std::uint64_t, kBuckets>& counts,
                           std::uint64_t& sumNanos) const noexcept {
  for (std::size_t i = 0; i < kBuckets; ++i)
    counts[i] += counts_[i].load(std::memory_order_relaxed);
  sumNanos += sumNanos_.load(std::memory_order_relaxed);
}

// Sorting brings duplicates together so that unique can drop them, and each page gets one index.
// "other" is appended last, so its index is labels_.size() - 1, which pageIndex and record rely
// on.
HostMetrics::HostMetrics(std::vector<std::string> pages) : labels_(std::move(pages)) {
  std::sort(labels_.begin(), labels_.end());
  labels_.erase(std::unique(labels_.begin(), labels_.end()), labels_.end());
  labels_.emplace_back("other");
  // The map's keys are views into the strings of labels_, so it is filled only once the vector has
  // its final content. Growing or reordering labels_ afterwards would leave the keys dangling.
  // "other" is kept out of the map.
  for (std::size_t i = 0; i + 1 < labels_.size(); ++i) byPath_.emplace(labels_[i], i);
  // hardware_concurrency may return 0 when the number is unknown; the clamp then gives one shard,
  // so the modulo in shard() never divides by zero. With 64 hardware threads it gives 16.
  const std::size_t shards =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kShardLimit);
  // A Shard holds atomics and can be neither copied nor moved, so the vector is created at its
  // full size instead of grown.
  shards_ = std::vector<Shard>(shards);
  for (Shard& shard : shards_) shard.pages = std::make_unique<PageCells[]>(labels_.size());
}

std::size_t HostMetrics::pageIndex(std::string_view path) const {
  const auto found = byPath_.find(path);
  return found == byPath_.end() ? labels_.size() - 1 : found->second;
}

// A thread takes its number on first use and keeps it for life; with 4 shards, threads 1 and 5
// share shard 1. The counter is shared by all HostMetrics objects, and each applies its own shard
// count to the number. The const_cast serves the non-const callers, which write to the shard they
// get.
HostMetrics::Shard& HostMetrics::shard() const noexcept {
  static std::atomic<std::size_t> nextThread{0};
  thread_local const std::size_t thread = nextThread.fetch_add(1, std::memory_order_relaxed);
  return const_cast<Shard&>(shards_[thread % shards_.size()]);
}

// Codes outside kStatusCodes share a cell per class, placed after the 27 listed ones: 418 gives 27
// + 4 - 1 = 30. The clamp keeps odd values inside the array, so 0 counts as 1xx and 700 as 5xx.
std::size_t HostMetrics::codeCell(unsigned status) noexcept {
  const auto known = std::find(kStatusCodes.begin(), kStatusCodes.end(), status);
  if (known != kStatusCodes.end()) return static_cast<std::size_t>(known - kStatusCodes.begin());
  const unsigned statusClass = std::clamp(status / 100, 1u, 5u);
  return kStatusCodes.size() + statusClass - 1;
}

// The inverse of codeCell: cell 30 gives 30 - 27 + 1 = 4, thus "4xx". The last cell is "cut",
// which codeCell never returns; record picks it directly.
std::string HostMetrics::codeLabel(std::size_t cell) {
  if (cell < kStatusCodes.size()) return std::to_string(kStatusCodes[cell]);
  if (cell == kCodeCells - 1) return "cut";
  return std::to_string(cell - kStatusCodes.size() + 1) + "xx";
}

// A page index out of range is counted under "other" instead of writing past the cells. A cut
// response still adds its duration, rows and bytes; only its code differs. It does not touch
// streamsCut, which streamCut() counts separately.
void HostMetrics::record(const RequestSample& sample) noexcept {
  PageCells& cells = shard().pages[std::min(sample.page, labels_.size() - 1)];
  cells.byCode[sample.cut ? kCodeCells - 1 : codeCell(sample.status)].fetch_add(
      1, std::memory_order_relaxed);
  cells.duration.observe(sample.duration);
  cells.firstByte.observe(sample.firstByte);
  if (sample.rows) cells.rows.fetch_add(sample.rows, std::memory_order_relaxed);
  if (sample.bytes) cells.bytes.fetch_add(sample.bytes, std::memory_order_relaxed);
}

void HostMetrics::render(MetricsText& out) const {
  using Type = MetricsText::Type;
  const std::size_t pages = labels_.size();
  struct PageSums {
    std::array<std::uint64_t, kCodeCells> byCode{};
    std::array<std::uint64_t, HistogramCells::kBuckets> duration{};
    std::uint64_t durationNanos = 0;
    std::array<std::uint64_t, HistogramCells::kBuckets> firstByte{};
    std::uint64_t firstByteNanos = 0;
    std::uint64_t rows = 0;
    std::uint64_t bytes = 0;
  };
  std::vector<PageSums> sums(pages);
  std::int64_t running = 0;
  std::int64_t busy = 0;
  std::uint64_t cut = 0;
  // The gauges are summed signed, because a request may start on one thread and end on another:
  // one shard then holds +1 and the other -1, and only their total has a meaning.
  for (const Shard& shard : shards_) {
    for (std::size_t p = 0; p < pages; ++p) {
      const PageCells& cells = shard.pages[p];
      PageSums& sum = sums[p];
      for (std::size_t c = 0; c < kCodeCells; ++c)
        sum.byCode[c] += cells.byCode[c].load(std::memory_order_relaxed);
      cells.duration.addTo(sum.duration, sum.durationNanos);
      cells.firstByte.addTo(sum.firstByte, sum.firstByteNanos);
      sum.rows += cells.rows.load(std::memory_order_relaxed);
      sum.bytes += cells.bytes.load(std::memory_order_relaxed);
    }
    running += shard.running.load(std::memory_order_relaxed);
    busy += shard.busy.load(std::memory_order_relaxed);
    cut += shard.streamsCut.load(std::memory_order_relaxed);
  }

  out.family("aspservice_http_requests_total", Type::Counter,
             "Requests answered, by page and status code.");
  for (std::size_t p = 0; p < pages; ++p) {
    for (std::size_t c = 0; c < kCodeCells; ++c) {
      // Pairs of page and code that never occurred are left out, which keeps the page short: each
      // label has 33 code cells.
      if (sums[p].byCode[c] == 0) continue;
      // The labels hold views, so the code text needs a named string that lives until sample() has
      // copied it.
      const std::string code = codeLabel(c);
      const std::pair<std::string_view, std::string_view> labels[] = {{"page", labels_[p]},
                                                                      {"code", code}};
      out.sample("aspservice_http_requests_total", labels, static_cast<double>(sums[p].byCode[c]));
    }
  }
  // The two pointers to members choose which histogram of PageSums is written, so both families
  // share this code. Sums are kept in nanoseconds and divided by 1e9 to give seconds.
  const auto histogramFamily = [&](std::string_view name, std::string_view help, auto counts,
                                   auto nanos) {
    out.family(name, Type::Histogram, help);
    for (std::size_t p = 0; p < pages; ++p) {
      const std::pair<std::string_view, std::string_view> labels[] = {{"page", labels_[p]}};
      out.histogram(name, labels, kDurationBounds, sums[p].*counts,
                    static_cast<double>(sums[p].*nanos) / 1e9);
    }
  };
  histogramFamily("aspservice_http_request_duration_seconds",
                  "Time from a request read to its response's last byte, by page.",
                  &PageSums::duration, &PageSums::durationNanos);
  histogramFamily("aspservice_http_time_to_first_byte_seconds",
                  "Time from a request read to its response's first byte, by page.",
                  &PageSums::firstByte, &PageSums::firstByteNanos);
  const auto perPage = [&](std::string_view name, std::string_view help,
                           std::uint64_t PageSums::*field) {
    out.family(name, Type::Counter, help);
    for (std::size_t p = 0; p < pages; ++p) {
      const std::pair<std::string_view, std::string_view> labels[] = {{"page", labels_[p]}};
      out.sample(name, labels, static_cast<double>(sums[p].*field));
    }
  };
  perPage("aspservice_rows_written_total", "Rows written into dataXML documents, by page.",
          &PageSums::rows);
  perPage("aspservice_http_response_bytes_total", "Body bytes sent, by page.", &PageSums::bytes);
  out.family("aspservice_http_requests_running", Type::Gauge,
             "Requests read and not yet answered in full.");
  // The shards are read one after another while requests run, so a scrape can see an end without
  // its start; the clamp keeps such a passing -1 out of the text.
  out.sample("aspservice_http_requests_running", {},
             static_cast<double>(std::max<std::int64_t>(running, 0)));
  out.family("aspservice_workers_busy", Type::Gauge, "Workers running a page.");
  out.sample("aspservice_workers_busy", {}, static_cast<double>(std::max<std::int64_t>(busy, 0)));
  out.family("aspservice_http_streams_cut_total", Type::Counter,
             "Responses cut after their first bytes went out (a failed page, a client gone).");
  out.sample("aspservice_http_streams_cut_total", {}, static_cast<double>(cut));
}

namespace {

// The fields of /proc/self/stat after the command name (which may hold spaces and parentheses).
std::vector<std::string> statFields() {
  std::ifstream file("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The search is for the last parenthesis, since the name may contain one: "12 (a) b) S 1" yields
  // "S" and "1". An unreadable file gives an empty text and so an empty list.
  const std::size_t close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(std::move(field));
  return fields;
}

// Gives the machine's boot time in seconds since the epoch, or -1 when /proc/stat has no such line
// or cannot be read.
double bootTime() {
  std::ifstream file("/proc/stat");
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("btime ")) return std::stod(line.substr(6));
  }
  return -1;
}

}  // namespace

void renderProcessMetrics(MetricsText& out) {
  using Type = MetricsText::Type;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const std::vector<std::string> stat = statFields();
  // After the name: state is field 3, utime 14, stime 15, starttime 22, rss 24 (man 5 proc).
  const auto field = [&](std::size_t number) -> double {
    // The process id and the name are not in the list, so field 3 is at index 0 and field 24 at
    // index 21.
    const std::size_t index = number - 3;
    return index < stat.size() ? std::stod(stat[index]) : -1;
  };
  // More than 21 entries means that field 24, the highest one used, is present, so none of the -1
  // fallbacks reaches the figures below.
  if (ticks > 0 && stat.size() > 21) {
    out.family("process_cpu_seconds_total", Type::Counter,
               "User and system CPU time spent, in seconds.");
    out.sample("process_cpu_seconds_total", {},
               (field(14) + field(15)) / static_cast<double>(ticks));
    if (const double boot = bootTime(); boot >= 0) {
      out.family("process_start_time_seconds", Type::Gauge,
                 "Start time of the process since the epoch, in seconds.");
      // The start time is counted in clock ticks since boot: 5000 ticks at 100 per second is 50
      // seconds after it.
      out.sample("process_start_time_seconds", {}, boot + field(22) / static_cast<double>(ticks));
    }
    out.family("process_resident_memory_bytes", Type::Gauge, "Resident memory size in bytes.");
    out.sample("process_resident_memory_bytes", {}, field(24) * static_cast<double>(pageSize));
  }
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(fds)) {
      // Skips "." and "..", as descriptor entries are named by their numbers.
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(fds);
    out.family("process_open_fds", Type::Gauge, "Open file descriptors.");
    out.sample("process_open_fds", {}, static_cast<double>(count - 1));  // less the listing's own
  }
}

}  // namespace asp::web
