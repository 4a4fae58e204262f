// fetch URL|FILE|- [--format csv|json|ndjson|table] [--output FILE]: reads a dataXML document as
// it arrives and writes it out converted, one record at a time.
//
// A URL behind an access rule is fetched as curl does: --user NAME[:PASSWORD] (the password asked
// on the terminal, without echo, when left out), or the login a netrc file gives for the host
// (--netrc for ~/.netrc, --netrc-file FILE), sent as Basic credentials; --header "Name: value"
// adds a request header or replaces one of fetch's own ("Name:" takes it out). A header given
// wins over --user, and --user over a netrc file.
//
// Exit status: 0 the whole document was converted; 1 no document (a bad URL, no connection, an
// HTTP status other than 200, an unreadable file), one that is not readable dataXML, or a failed
// write; 2 the document is the error record (its number and text on standard error); 3 the
// document was cut off (the records before the cut are written out, and standard error says the
// output is partial).
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/aspservice/commands.h"
#include "apps/aspservice/document_source.h"
#include "apps/aspservice/netrc.h"
#include "apps/aspservice/no_echo.h"
#include "platform/convert/dataxml_reader.h"
#include "platform/convert/document_writers.h"
#include "platform/convert/output_buffer.h"
#include "platform/web/client_address.h"
#include "src/automation/ascii.h"
#include "src/com/replace_file.h"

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
  std::string user;
  std::vector<std::string> headers;
  bool netrc = false;
  std::string netrcFile;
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

// "Name: value" as a request header; a name without a value takes fetch's own header out.
std::pair<std::string, std::string> headerOf(const std::string& given) {
  const std::size_t colon = given.find(':');
  const std::string name = given.substr(0, colon);
  const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
  });
  if (colon == std::string::npos || !token) {
    failWith(1, "--header '" + given + "' is not \"Name: value\"");
  }
  std::string value = given.substr(colon + 1);
  value.erase(0, value.find_first_not_of(" \t"));
  value.erase(value.find_last_not_of(" \t") + 1);
  if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    failWith(1, "--header " + name + ": a value holds no line break");
  }
  return {name, value};
}

// A password typed at the controlling terminal, without echo: standard input may be the
// document itself.
std::string askPassword(const std::string& user, const std::string& host) {
  const int terminal = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (terminal < 0) {
    failWith(1, "--user " + user + " without a password needs a terminal to ask it on");
  }
  std::string password;
  try {
    const std::string prompt = "Enter host password for user '" + user + "' at " + host + ": ";
    NoEcho quiet(terminal);
    if (::write(terminal, prompt.data(), prompt.size()) < 0) throw std::runtime_error("no prompt");
    char c;
    while (::read(terminal, &c, 1) == 1 && c != '\n') password += c;
  } catch (const std::runtime_error& e) {
    ::close(terminal);
    failWith(1, std::string("cannot ask for the password: ") + e.what());
  }
  ::close(terminal);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

// The Basic credentials to send to `url`, from --user or a netrc file; none without either.
std::optional<std::string> credentialsFor(const FetchOptions& options, const HttpUrl& url) {
  std::string login;
  std::string password;
  if (!options.user.empty()) {
    const std::size_t colon = options.user.find(':');
    login = options.user.substr(0, colon);
    password =
        colon == std::string::npos ? askPassword(login, url.host) : options.user.substr(colon + 1);
  } else if (options.netrc || !options.netrcFile.empty()) {
    std::string file = options.netrcFile;
    if (file.empty()) {
      const char* home = std::getenv("HOME");
      if (!home || !*home) failWith(1, "--netrc: $HOME is not set");
      file = std::string(home) + "/.netrc";
    }
    std::string text;
    if (!readWholeFile(file, text)) failWith(1, "cannot read the netrc file " + file);
    const std::optional<NetrcLogin> entry = netrcLogin(text, url.host);
    if (!entry) return std::nullopt;  // curl too goes on without credentials
    login = entry->login;
    password = entry->password;
  } else {
    return std::nullopt;
  }
  const std::string pair = login + ":" + password;
  std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(pair.data()),
                                static_cast<int>(pair.size()));
  encoded.resize(static_cast<std::size_t>(n));
  return "Basic " + encoded;
}

// --user, --netrc and --header as request headers for `location`.
void addRequestHeaders(const FetchOptions& options, SourceOptions& source) {
  const bool asked = !options.user.empty() || options.netrc || !options.netrcFile.empty() ||
                     !options.headers.empty();
  if (!asked) return;
  if (!isUrl(options.location)) {
    failWith(1, "--user, --netrc and --header are for an http:// or https:// URL");
  }
  HttpUrl url;
  try {
    url = parseHttpUrl(options.location);
  } catch (const SourceError& e) {
    failWith(1, e.what());
  }
  for (const std::string& given : options.headers) source.headers.push_back(headerOf(given));
  const bool ownAuthorization =
      std::any_of(source.headers.begin(), source.headers.end(),
                  [](const auto& h) { return equalsIgnoringAsciiCase(h.first, "Authorization"); });
  if (ownAuthorization) return;
  if (const std::optional<std::string> credentials = credentialsFor(options, url)) {
    if (!url.tls && !web::isLoopbackHost(url.host)) {
      std::fprintf(stderr,
                   "%sthe password goes to %s over plain http, readable on the way; use https\n",
                   kPrefix, url.host.c_str());
    }
    source.headers.insert(source.headers.begin(), {"Authorization", *credentials});
  }
}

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
  addRequestHeaders(options, sourceOptions);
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
  command
      ->add_option("-u,--user", options->user,
                   "Basic credentials NAME[:PASSWORD]; the password is asked (without echo) when "
                   "left out")
      ->type_name("NAME[:PASSWORD]");
  command
      ->add_option("-H,--header", options->headers,
                   "a request header \"Name: value\" (repeatable); \"Name:\" takes one of "
                   "fetch's own out")
      ->type_name("HEADER")
      ->allow_extra_args(false);  // one value a flag, as curl's
  command->add_flag("-n,--netrc", options->netrc,
                    "the login ~/.netrc gives for the URL's host, as Basic credentials");
  command
      ->add_option("--netrc-file", options->netrcFile, "--netrc with this file instead of ~/.netrc")
      ->type_name("FILE");
  command->callback([options] { fetch(*options); });
}

}  // namespace asp::app
