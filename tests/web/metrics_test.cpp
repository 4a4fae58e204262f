// The host's counts and their Prometheus text: the format's details, the label bounds, counts
// from many threads, and promtool's own check of what a host renders.
#include "platform/web/metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/temp_folder.h"

namespace asp::web {
namespace {

using namespace std::chrono_literals;
using Label = std::pair<std::string_view, std::string_view>;

// HELP text escapes the backslash and the line feed, while a label value escapes the double quote
// as well, so the value given here needs all three escapes.
TEST(MetricsTextTest, FamiliesSamplesAndHistograms) {
  MetricsText out;
  out.family("a_total", MetricsText::Type::Counter, "What a counts.\nSecond line \\ here.");
  const Label labels[] = {{"page", "/x\"y\\z\n.asp"}};
  out.sample("a_total", labels, 3);
  out.family("b_seconds", MetricsText::Type::Histogram, "B.");
  const double bounds[] = {0.5, 1};
  // One count more than there are bounds: the last is for values above every bound. The input is
  // per bucket but the text is cumulative, so 1, 0, 2 is written as 1, 1 + 0 = 1 and 1 + 0 + 2 =
  // 3, and the `+Inf` bucket equals `_count`.
  const std::uint64_t counts[] = {1, 0, 2};
  out.histogram("b_seconds", {}, bounds, counts, 4.25);
  EXPECT_EQ(out.text(),
            "# HELP a_total What a counts.\\nSecond line \\\\ here.\n"
            "# TYPE a_total counter\n"
            "a_total{page=\"/x\\\"y\\\\z\\n.asp\"} 3\n"
            "# HELP b_seconds B.\n"
            "# TYPE b_seconds histogram\n"
            "b_seconds_bucket{le=\"0.5\"} 1\n"
            "b_seconds_bucket{le=\"1\"} 1\n"
            "b_seconds_bucket{le=\"+Inf\"} 3\n"
            "b_seconds_sum 4.25\n"
            "b_seconds_count 3\n");
}

// The sample line of `series` (name and labels as written) in `text`, or "" when there is none.
std::string valueOf(const std::string& text, const std::string& series) {
  // The space makes the match end at the series' full name, so a longer name that begins the same
  // way is not taken for it.
  const std::string start = series + " ";
  for (std::size_t at = 0; (at = text.find(start, at)) != std::string::npos; ++at) {
    // A sample starts its line. The `# HELP` and `# TYPE` lines also hold the family's name
    // followed by a space, and are skipped because the name is not at their start.
    if (at == 0 || text[at - 1] == '\n') {
      const std::size_t end = text.find('\n', at);
      // If the last line lacks a line feed, `end` is npos and the count comes out far larger than
      // what is left; substr then stops at the end of the text.
      return text.substr(at + start.size(), end - at - start.size());
    }
  }
  return "";
}

TEST(HostMetricsTest, PagesOutsideTheListAreOtherAndCodesOutsideTheTableTheirClass) {
  HostMetrics metrics({"/b.asp", "/a.asp"});
  // The constructor gets the pages out of alphabetical order, so this round trip fails if an index
  // and its label are taken from differently ordered lists.
  EXPECT_EQ(metrics.pageLabel(metrics.pageIndex("/a.asp")), "/a.asp");
  struct Case {
    const char* path;
    unsigned status;
  };
  // Two requests reach `/a.asp`, giving 2 × 10 = 20 rows and 2 × 2 ms = 0.004 s. `/nope.asp` and
  // `/x/../a.asp` both count as `other`, since paths are compared as given, for 2 × 100 = 200
  // bytes. 599 and 299 fall back to `5xx` and `2xx`.
  static constexpr Case cases[] = {{"/a.asp", 200},      {"/a.asp", 200}, {"/nope.asp", 404},
                                   {"/x/../a.asp", 404}, {"/b.asp", 599}, {"/b.asp", 299}};
  for (const Case& c : cases) {
    RequestSample sample;
    sample.page = metrics.pageIndex(c.path);
    sample.status = c.status;
    // 2 ms lies between the bounds 0.001 and 0.0025, so the first of these buckets stays at 0 and
    // the second reaches 2. The first byte's 1 ms sits exactly on a bound and must count in that
    // bucket, since `le` includes its bound.
    sample.duration = 2ms;
    sample.firstByte = 1ms;
    sample.rows = 10;
    sample.bytes = 100;
    metrics.record(sample);
  }
  MetricsText out;
  metrics.render(out);
  const std::string& text = out.text();
  EXPECT_EQ(valueOf(text, R"(aspservice_http_requests_total{page="/a.asp",code="200"})"), "2");
  EXPECT_EQ(valueOf(text, R"(aspservice_http_requests_total{page="other",code="404"})"), "2");
  EXPECT_EQ(valueOf(text, R"(aspservice_http_requests_total{page="/b.asp",code="5xx"})"), "1");
  EXPECT_EQ(valueOf(text, R"(aspservice_http_requests_total{page="/b.asp",code="2xx"})"), "1");
  // A path that is not in the list must appear nowhere in the text, or requests for made-up paths
  // would add series without limit.
  EXPECT_EQ(text.find("nope"), std::string::npos);
  EXPECT_EQ(valueOf(text, R"(aspservice_rows_written_total{page="/a.asp"})"), "20");
  EXPECT_EQ(valueOf(text, R"(aspservice_http_response_bytes_total{page="other"})"), "200");
  EXPECT_EQ(
      valueOf(text, R"(aspservice_http_request_duration_seconds_bucket{page="/a.asp",le="0.001"})"),
      "0");
  EXPECT_EQ(
      valueOf(text,
              R"(aspservice_http_request_duration_seconds_bucket{page="/a.asp",le="0.0025"})"),
      "2");
  EXPECT_EQ(
      valueOf(text,
              R"(aspservice_http_time_to_first_byte_seconds_bucket{page="/a.asp",le="0.001"})"),
      "2");
  EXPECT_EQ(valueOf(text, R"(aspservice_http_request_duration_seconds_sum{page="/a.asp"})"),
            "0.004");
}

TEST(HostMetricsTest, CountsFromManyThreadsAddUpAndGaugesComeBackToZero) {
  HostMetrics metrics({"/a.asp"});
  constexpr int kThreads = 8;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // All threads share one HostMetrics without a lock of their own, so an update that is not
    // atomic would lose counts and miss the total of 8 × 20000 = 160000.
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        metrics.requestStarted();
        metrics.workerBusy();
        RequestSample sample;
        sample.page = 0;
        sample.status = 200;
        sample.bytes = 1;
        metrics.record(sample);
        metrics.workerIdle();
        metrics.requestEnded();
      }
    });
  }
  // Rendering waits for the joins, so no count is still on its way when the totals are compared.
  for (std::thread& thread : threads) thread.join();
  MetricsText out;
  metrics.render(out);
  EXPECT_EQ(valueOf(out.text(), R"(aspservice_http_requests_total{page="/a.asp",code="200"})"),
            std::to_string(kThreads * kEach));
  EXPECT_EQ(valueOf(out.text(), R"(aspservice_http_response_bytes_total{page="/a.asp"})"),
            std::to_string(kThreads * kEach));
  // Every start is paired with an end and every busy with an idle, so any remainder here means an
  // update was lost.
  EXPECT_EQ(valueOf(out.text(), "aspservice_http_requests_running"), "0");
  EXPECT_EQ(valueOf(out.text(), "aspservice_workers_busy"), "0");
}

TEST(HostMetricsTest, ProcessFiguresAreThere) {
  MetricsText out;
  renderProcessMetrics(out);
  struct Figure {
    const char* name;
    double least;  // a process just started may have used less than a tick of CPU
  };
  static constexpr Figure figures[] = {{"process_resident_memory_bytes", 1},
                                       {"process_open_fds", 1},
                                       {"process_cpu_seconds_total", 0},
                                       {"process_start_time_seconds", 1}};
  for (const Figure& figure : figures) {
    SCOPED_TRACE(figure.name);
    const std::string value = valueOf(out.text(), figure.name);
    // Stops the test before std::stod, which throws on an empty string.
    ASSERT_FALSE(value.empty());
    EXPECT_GE(std::stod(value), figure.least);
  }
  const double start = std::stod(valueOf(out.text(), "process_start_time_seconds"));
  const double now = static_cast<double>(std::time(nullptr));
  // std::time drops the fraction of the current second, so a start time that keeps its fraction
  // may lie slightly ahead of it.
  EXPECT_LE(start, now + 1);
  // A start time counted from boot instead of from the epoch would be far too small and fail here.
  EXPECT_GT(start, now - 24 * 3600);
}

#ifdef ASPSERVICE_PROMTOOL
TEST(HostMetricsTest, PromtoolAcceptsTheText) {
  // The quotes in the second page's name put an escaped label value before promtool's parser.
  HostMetrics metrics({"/a.asp", "/odd \"name\".asp"});
  RequestSample sample;
  sample.status = 200;
  metrics.record(sample);
  // With two pages listed at 0 and 1, 2 is the index just past them.
  sample.page = 2;
  sample.status = 404;
  metrics.record(sample);
  MetricsText out;
  metrics.render(out);
  renderProcessMetrics(out);
  asp::test::TempFolder folder("metrics");
  const auto file = folder.path() / "metrics.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the command reads it.
  std::ofstream(file) << out.text();
  // `2>&1` comes after the redirection to `out`, so promtool's error output lands in that file too
  // and can be shown on failure.
  const std::string command = std::string(ASPSERVICE_PROMTOOL) + " check metrics < " +
                              file.string() + " > " + (folder.path() / "out").string() + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream said(folder.path() / "out");
  const std::string message((std::istreambuf_iterator<char>(said)), {});
  EXPECT_EQ(status, 0) << message << out.text();
}
#endif

}  // namespace
}  // namespace asp::web
