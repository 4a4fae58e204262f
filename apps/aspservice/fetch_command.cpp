// fetch URL|FILE|- [--format csv|json|ndjson|table] [--output FILE]: reads a dataXML document as
// it arrives and writes it out converted, one record at a time.
//
// Exit status: 0 the whole document was converted; 1 no document (a bad URL, no connection, an
// HTTP status other than 200, an unreadable file), one that is not readable dataXML, or a failed
// write; 2 the document is the error record (its number and text on standard error); 3 the
// document was cut off (the records before the cut are written out, and standard error says the
// output is partial).
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "apps/aspservice/commands.h"
#include "apps/aspservice/document_source.h"
#include "platform/convert/dataxml_reader.h"
#include "platform/convert/document_writers.h"
#include "platform/convert/output_buffer.h"

namespace asp::app {

using namespace asp::convert;

namespace {

constexpr const char* kPrefix = "aspservice fetch: ";
constexpr std::size_t kReadSize = std::size_t{256} << 10;

struct FetchOptions {
  std::string location;
  std::string format;
  std::string output;
  double timeoutSeconds = 60;
  std::string caFile;
};

[[noreturn]] void failWith(int status, const std::string& message) {
  throw CommandFailure(status, kPrefix + message);
}

std::string plural(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The progress line on standard error: records, bytes read and the rate, redrawn in place a few
// times a second once the run has lasted a second. Only for a terminal, and not when the records
// themselves go to that terminal.
class Progress {
 public:
  explicit Progress(bool toTerminal) : enabled_(toTerminal) {}

  void update(std::uint64_t bytes, std::uint64_t rows) {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - drawn_ < std::chrono::milliseconds(250)) {
      return;
    }
    drawn_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double megabytes = static_cast<double>(bytes) / 1e6;
    char line[160];
    std::snprintf(line, sizeof line, "\r%llu records, %.1f MB, %.1f MB/s\033[K",
                  static_cast<unsigned long long>(rows), megabytes, megabytes / seconds);
    std::fputs(line, stderr);
    std::fflush(stderr);
    shown_ = true;
  }

  void clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  bool shown_ = false;
  Clock::time_point start_ = Clock::now();
  Clock::time_point drawn_{};
};

void fetch(const FetchOptions& options) {
  const bool toStdout = options.output.empty() || options.output == "-";
  const bool stdoutIsTerminal = ::isatty(STDOUT_FILENO) == 1;
  OutputFormat format = toStdout && stdoutIsTerminal ? OutputFormat::Table : OutputFormat::Csv;
  if (!options.format.empty()) {
    const std::optional<OutputFormat> named = parseOutputFormat(options.format);
    if (!named) failWith(1, "unknown format '" + options.format + "'");
    format = *named;
  }

  SourceOptions sourceOptions;
  sourceOptions.timeout = std::chrono::milliseconds(std::llround(options.timeoutSeconds * 1000));
  sourceOptions.caFile = options.caFile;
  std::unique_ptr<DocumentSource> source;
  try {
    source = openDocumentSource(options.location, sourceOptions);
  } catch (const SourceError& e) {
    failWith(1, e.what());
  }

  OutputBuffer out = toStdout ? OutputBuffer(STDOUT_FILENO, "standard output")
                              : OutputBuffer::file(options.output);
  const std::unique_ptr<DocumentSink> writer = makeDocumentWriter(format, out);
  DataXmlReader reader(*writer);
  Progress progress(::isatty(STDERR_FILENO) == 1 && !(toStdout && stdoutIsTerminal));

  // The records read so far are written out, then the failure is told with what it left.
  const auto partial = [&](int status, const std::string& what) {
    progress.clear();
    writer->abandon();
    try {
      out.flush();
    } catch (const std::exception& e) {
      failWith(1, e.what());
    }
    failWith(status, what + "; the output is partial: " +
                         plural(reader.rows(), "record was", "records were") + " written");
  };

  std::unique_ptr<char[]> buffer(new char[kReadSize]);
  std::uint64_t bytes = 0;
  try {
    for (;;) {
      const std::size_t n = source->read(buffer.get(), kReadSize);
      if (n == 0) break;
      bytes += n;
      reader.feed(std::string_view(buffer.get(), n));
      progress.update(bytes, reader.rows());
    }
    reader.finish();
  } catch (const ErrorRecord& e) {
    progress.clear();
    failWith(2, std::string("error ") + e.number() + ": " + e.description());
  } catch (const CutInput& e) {
    partial(3, std::string("the document is cut off: ") + e.what());
  } catch (const CutDocument& e) {
    partial(3, std::string("the document is cut off: ") + e.what());
  } catch (const MalformedDocument& e) {
    partial(1, std::string("not a dataXML document fetch can read: ") + e.what());
  } catch (const SourceError& e) {
    partial(1, e.what());
  } catch (const std::exception& e) {
    // The output itself failed (a full disk, a folder given as --output): nothing more to write.
    progress.clear();
    failWith(1, e.what());
  }
  progress.clear();
  try {
    out.flush();
  } catch (const std::exception& e) {
    failWith(1, e.what());
  }
}

}  // namespace

void addFetchCommand(CLI::App& app) {
  auto options = std::make_shared<FetchOptions>();
  CLI::App* command = app.add_subcommand(
      "fetch", "Convert a dataXML document (URL, file or -) to CSV, JSON, NDJSON or a table");
  command
      ->add_option("URL", options->location,
                   "http:// or https:// URL, a file, or - for standard input")
      ->required()
      ->type_name("URL|FILE|-");
  command
      ->add_option("-f,--format", options->format,
                   "csv, json, ndjson or table (default: table on a terminal, else csv)")
      ->type_name("FORMAT")
      ->check(CLI::IsMember({"csv", "json", "ndjson", "table"}));
  command
      ->add_option("-o,--output", options->output,
                   "write to FILE instead of standard output (created when output begins)")
      ->type_name("FILE");
  command
      ->add_option("--timeout", options->timeoutSeconds,
                   "seconds to wait for each step and each piece of the body (default 60)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.001, 86400.0));
  command
      ->add_option("--cacert", options->caFile,
                   "https: trust the certificates in this PEM file instead of the system's")
      ->type_name("PEM")
      ->check(CLI::ExistingFile);
  command->callback([options] { fetch(*options); });
}

}  // namespace asp::app
