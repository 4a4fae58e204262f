/*
 * Turns a location into bytes the caller pulls piece by piece, from standard input, a file or the
 * body of one HTTP GET. For a URL, the text is split and checked first; the source's constructor
 * then resolves, connects, shakes hands for TLS, sends the request and reads the header, so a
 * constructed HTTP source already has its 200 answer and read only pulls body bytes. Each network
 * step is asynchronous but is run to its end on the source's private io_context, which makes it
 * blocking for the caller and still bounded in time. Failures up to the header raise SourceError,
 * and a body that breaks off raises CutInput once the bytes before the break have been handed
 * over.
 */
#include "apps/aspservice/document_source.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

// clang-format off
// Asio's headers of this Boost version use std::exchange without including it.
#include <utility>
// clang-format on
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include "src/automation/ascii.h"

namespace asp::app {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Bytes a request target may carry as they are: the unreserved and reserved characters of URIs,
// and '%' (an escape already made).
bool keptInTarget(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Escapes byte by byte: a space becomes %20, and the UTF-8 bytes C3 A9 become %C3%A9. As '%' is
// kept, an escape already in the text, such as %20, does not turn into %2520.
std::string encodeTarget(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte above 127 would be negative and the shift below would index
    // before the start of kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (keptInTarget(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string systemMessage(int error) { return std::system_category().message(error); }

// ---- files ----

class FileSource final : public DocumentSource {
 public:
  // `owned` decides whether the destructor closes the descriptor; it is false for standard input,
  // which belongs to the process.
  FileSource(int fd, std::string name, bool owned)
      : fd_(fd), name_(std::move(name)), owned_(owned) {}
  ~FileSource() override {
    if (owned_) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::size_t read(char* buffer, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      // A signal that arrives before any data is no failure, so the read is tried again.
      if (errno != EINTR) throw SourceError("cannot read " + name_ + ": " + systemMessage(errno));
    }
  }

 private:
  int fd_;
  std::string name_;
  bool owned_;
};

// ---- HTTP ----

constexpr std::size_t kSocketRead = std::size_t{64} << 10;

// One GET over a stream (a TCP stream, or TLS over one). Every step runs on the source's own
// io_context and is bounded by the time-out.
template <typename Stream>
class HttpExchange {
 public:
  HttpExchange(net::io_context& ioc, Stream& stream, const HttpUrl& url,
               const SourceOptions& options)
      : ioc_(ioc),
        stream_(stream),
        url_(url),
        timeout_(options.timeout),
        headers_(options.headers) {
    // The body is handed on as it arrives, so it has no limit of its own; the header has. (Beast
    // 1.74 compares a Content-Length with an empty limit as exceeding it: no boost::none here.)
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_.header_limit(64 * 1024);
    // Beast reads as much as the buffer has room for, and the body leaves it at once: without
    // room set aside it would read the body 512 bytes at a time.
    buffer_.reserve(kSocketRead);
  }

  // Makes one asynchronous operation blocking: `operation` receives a completion handler and
  // starts the work, then the context runs until nothing is left to do. The handler refers to
  // locals of this function, which are still alive because ioc_.run() returns only after the
  // handler has run or no work remains.
  template <typename Operation>
  error_code run(Operation operation) {
    error_code result = net::error::would_block;
    bool done = false;
    operation([&](error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    // A context that has run out of work counts as stopped, and without the restart the next run()
    // would return at once.
    ioc_.restart();
    ioc_.run();
    if (!done) result = net::error::operation_aborted;
    return result;
  }

  // The deadline belongs to the TCP stream, also underneath TLS. It is set again before each step,
  // so each one gets the full time-out instead of what the previous step left over.
  void expire() { beast::get_lowest_layer(stream_).expires_after(timeout_); }

  void sendRequest() {
    http::request<http::empty_body> request{http::verb::get, url_.target, 11};
    request.set(http::field::host, url_.hostHeader);
    request.set(http::field::user_agent, "aspservice-fetch");
    request.set(http::field::accept, "text/xml");
    // readHeader refuses any other coding, so the server is asked not to apply one.
    request.set(http::field::accept_encoding, "identity");
    request.set(http::field::connection, "close");
    // Applied after the defaults above, so that a caller's header can replace or remove them.
    for (const auto& [name, value] : headers_) {
      if (value.empty()) {
        request.erase(name);
      } else {
        request.set(name, value);
      }
    }
    expire();
    // The write refers to `request` without copying it; the local is still there because run
    // returns only when the write is over.
    if (const error_code ec =
            run([&](auto handler) { http::async_write(stream_, request, std::move(handler)); })) {
      fail("cannot send the request to", ec);
    }
  }

  // The read may take in the start of the body along with the header. Those bytes stay in buffer_,
  // where readBody's first call finds them.
  void readHeader() {
    expire();
    if (const error_code ec = run([&](auto handler) {
          http::async_read_header(stream_, buffer_, parser_, std::move(handler));
        })) {
      fail("no HTTP response from", ec);
    }
    const auto& response = parser_.get();
    // Redirects are not followed: a 301 ends here as an error, and its Location is put in the
    // message so the user can fetch that URL instead.
    if (response.result_int() != 200) {
      std::string reason(response.reason());
      std::string message = "HTTP status " + std::to_string(response.result_int()) +
                            (reason.empty() ? "" : " " + reason) + " from " + describe();
      if (const auto location = response[http::field::location]; !location.empty()) {
        message += " (Location: " + std::string(location) + ")";
      }
      throw SourceError(message);
    }
    const auto coding = response[http::field::content_encoding];
    if (!coding.empty() && !equalsIgnoringAsciiCase(coding, "identity")) {
      throw SourceError("the response from " + describe() + " has the content coding '" +
                        std::string(coding) + "', which fetch does not decode");
    }
  }

  // Returns at least one byte, or 0 at the end of the body. If the connection breaks after some
  // bytes have arrived, those are returned first and the reason is kept in cut_; the next call
  // throws it, so the caller loses nothing received before the break.
  std::size_t readBody(char* data, std::size_t size) {
    if (cut_) throw CutInput(*cut_);
    std::size_t got = 0;
    // One read may bring only chunk framing and no body bytes. Returning 0 then would look like
    // the end of the document, so the loop goes on.
    while (got == 0 && !parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = data;
      body.size = size;
      expire();
      error_code ec = run([&](auto handler) {
        http::async_read_some(stream_, buffer_, parser_, std::move(handler));
      });
      // The parser lowers body.size by what it stored: with room for 262144 bytes and 258048 left
      // over, 4096 arrived.
      got = size - body.size;
      // This code only says that the caller's buffer is full; the next call carries on from there.
      if (ec == http::error::need_buffer) ec = {};
      if (ec == ssl::error::stream_truncated && !parser_.is_done()) {
        // A TLS peer that closes without saying so ends a body delimited by the close; a body
        // of known length it leaves cut, which the parser reports as partial below.
        parser_.put_eof(ec);
        // The close was the proper end of the body. `got` may be 0 here, which tells the caller
        // that the input has ended.
        if (!ec) return got;
      }
      if (ec) {
        cut_ = cutMessage(ec);
        if (got == 0) throw CutInput(*cut_);
      }
    }
    return got;
  }

  std::string describe() const {
    return std::string(url_.tls ? "https://" : "http://") + url_.hostHeader + url_.target;
  }

  // `what` ends with the word that leads to the URL: "cannot connect to".
  [[noreturn]] void fail(const std::string& what, error_code ec) const {
    // A time-out gets its own wording, because the length of the wait tells the user more than the
    // library's message.
    if (ec == beast::error::timeout) {
      throw SourceError(what + " " + describe() + ": no answer within " + seconds());
    }
    throw SourceError(what + " " + describe() + ": " + ec.message());
  }

 private:
  std::string cutMessage(error_code ec) const {
    // A body delimited by the close cannot be partial, so a body that is not chunked must have had
    // a Content-Length.
    if (ec == http::error::partial_message) {
      return parser_.chunked() ? "the connection closed before the body's last chunk"
                               : "the connection closed before the Content-Length bytes arrived";
    }
    if (ec == beast::error::timeout) return "no data for " + seconds();
    return "the connection failed: " + ec.message();
  }

  std::string seconds() const {
    // to_string writes six decimals: 2.5 gives "2.500000" and then "2.5", while 60 gives
    // "60.000000", then "60." and "60". The zero search stops at the point, so the zero of 60
    // survives.
    const auto count = std::chrono::duration<double>(timeout_).count();
    std::string text = std::to_string(count);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return text + " s";
  }

  net::io_context& ioc_;
  Stream& stream_;
  const HttpUrl& url_;
  std::chrono::milliseconds timeout_;
  // Refers to the caller's SourceOptions. It is read only by sendRequest, which the sources call
  // in their constructors, so the options need not outlive construction.
  const std::vector<std::pair<std::string, std::string>>& headers_;
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  std::optional<std::string> cut_;
};

// Runs the lookup and a timer side by side on one context, since the TCP stream's deadline does
// not cover name resolution. Whichever finishes first cancels the other, which lets run() return.
tcp::resolver::results_type resolve(net::io_context& ioc, const HttpUrl& url,
                                    std::chrono::milliseconds timeout) {
  tcp::resolver resolver(ioc);
  net::steady_timer timer(ioc, timeout);
  error_code result = net::error::would_block;
  tcp::resolver::results_type endpoints;
  bool timedOut = false;
  resolver.async_resolve(url.host, url.port, [&](error_code ec, tcp::resolver::results_type r) {
    result = ec;
    endpoints = std::move(r);
    timer.cancel();
  });
  timer.async_wait([&](error_code ec) {
    // An error here means the lookup finished first and cancelled the timer, so only a real expiry
    // sets timedOut.
    if (ec) return;
    timedOut = true;
    resolver.cancel();
  });
  ioc.restart();
  ioc.run();
  // Checked before `result`, because a lookup cancelled by the timer also reports an error, and
  // that one would hide the real cause.
  if (timedOut) throw SourceError("cannot resolve " + url.host + ": no answer in time");
  if (result) throw SourceError("cannot resolve " + url.host + ": " + result.message());
  return endpoints;
}

class HttpSource final : public DocumentSource {
 public:
  HttpSource(HttpUrl url, const SourceOptions& options)
      : url_(std::move(url)), stream_(ioc_), exchange_(ioc_, stream_, url_, options) {
    const auto endpoints = resolve(ioc_, url_, options.timeout);
    exchange_.expire();
    if (const error_code ec = exchange_.run(
            [&](auto handler) { stream_.async_connect(endpoints, std::move(handler)); })) {
      exchange_.fail("cannot connect to", ec);
    }
    exchange_.sendRequest();
    exchange_.readHeader();
  }

  std::size_t read(char* buffer, std::size_t size) override {
    return exchange_.readBody(buffer, size);
  }

 private:
  // The order of the members matters: the stream is built on ioc_, and exchange_ keeps references
  // to ioc_, url_ and stream_. They must be constructed before it and destroyed after it.
  net::io_context ioc_;
  HttpUrl url_;
  beast::tcp_stream stream_;
  HttpExchange<beast::tcp_stream> exchange_;
};

ssl::context clientContext(const SourceOptions& options) {
  ssl::context context(ssl::context::tls_client);
  // Leaves TLS 1.2 and later to be negotiated.
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  if (options.caFile.empty()) {
    context.set_default_verify_paths(ec);
    if (ec) throw SourceError("cannot load the system's certificate authorities: " + ec.message());
  } else {
    // The system's authorities are not loaded in this branch, so the given file replaces them
    // instead of adding to them.
    context.load_verify_file(options.caFile, ec);
    if (ec)
      throw SourceError("cannot load certificates from " + options.caFile + ": " + ec.message());
  }
  // Without this an OpenSSL client completes the handshake even when the certificate does not
  // verify.
  context.set_verify_mode(ssl::verify_peer);
  return context;
}

class HttpsSource final : public DocumentSource {
 public:
  HttpsSource(HttpUrl url, const SourceOptions& options)
      : url_(std::move(url)),
        context_(clientContext(options)),
        stream_(ioc_, context_),
        exchange_(ioc_, stream_, url_, options) {
    error_code addressError;
    net::ip::make_address(url_.host, addressError);
    // SNI names a host, never an address.
    if (addressError && !SSL_set_tlsext_host_name(stream_.native_handle(), url_.host.c_str())) {
      throw SourceError("cannot set the TLS server name " + url_.host);
    }
    // Verifying the chain alone would accept a valid certificate issued for another host. The
    // callback compares the name too, and has to be in place before the handshake.
    stream_.set_verify_callback(ssl::host_name_verification(url_.host));
    const auto endpoints = resolve(ioc_, url_, options.timeout);
    exchange_.expire();
    if (const error_code ec = exchange_.run([&](auto handler) {
          beast::get_lowest_layer(stream_).async_connect(endpoints, std::move(handler));
        })) {
      exchange_.fail("cannot connect to", ec);
    }
    exchange_.expire();
    if (const error_code ec = exchange_.run([&](auto handler) {
          stream_.async_handshake(ssl::stream_base::client, std::move(handler));
        })) {
      exchange_.fail("the TLS handshake failed with", ec);
    }
    exchange_.sendRequest();
    exchange_.readHeader();
  }

  std::size_t read(char* buffer, std::size_t size) override {
    return exchange_.readBody(buffer, size);
  }

 private:
  // Declaration order is construction order: stream_ needs ioc_ and context_, and exchange_ refers
  // to ioc_, url_ and stream_.
  net::io_context ioc_;
  HttpUrl url_;
  ssl::context context_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  HttpExchange<beast::ssl_stream<beast::tcp_stream>> exchange_;
};

}  // namespace

bool isUrl(std::string_view location) {
  const std::size_t colon = location.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (char c : location.substr(0, colon)) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

HttpUrl parseHttpUrl(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  const std::string_view rest =
      schemeEnd == std::string_view::npos ? url : url.substr(schemeEnd + 3);
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  // Checked first, and the URL left out of this message: a password is never repeated.
  if (authority.find('@') != std::string_view::npos) {
    throw SourceError("a user name or password in the URL is not supported");
  }
  const auto bad = [&](const std::string& why) {
    return SourceError("not a URL fetch can read: " + std::string(url) + ": " + why);
  };
  if (schemeEnd == std::string_view::npos) throw bad("no scheme");
  HttpUrl out;
  const std::string_view scheme = url.substr(0, schemeEnd);
  if (equalsIgnoringAsciiCase(scheme, "http")) {
    out.tls = false;
  } else if (equalsIgnoringAsciiCase(scheme, "https")) {
    out.tls = true;
  } else {
    throw bad("the scheme is " + std::string(scheme) + ", not http or https");
  }
  std::string_view target =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) throw bad("an IPv6 address without its ']'");
    out.host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) throw bad("text after the IPv6 address");
      port = after.substr(1);
    }
    error_code ec;
    net::ip::make_address_v6(out.host, ec);
    if (ec) throw bad("'" + out.host + "' is not an IPv6 address");
  } else {
    const std::size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.find(':') != std::string_view::npos) {
        throw bad("an IPv6 address goes in brackets, as in http://[::1]:8080/");
      }
    }
  }
  if (out.host.empty()) throw bad("no host");
  const std::string_view defaultPort = out.tls ? "443" : "80";
  // `port` is empty both for "h" and for "h:", so the authority itself has to tell a missing port
  // from an empty one.
  if (authority.ends_with(':')) throw bad("an empty port");
  if (port.empty()) {
    out.port = defaultPort;
  } else {
    unsigned long value = 0;
    for (char c : port) {
      // Testing the value before each multiplication keeps it at 655359 or below, however many
      // digits follow, so it cannot overflow.
      if (c < '0' || c > '9' || value > 65535) throw bad("the port '" + std::string(port) + "'");
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535) throw bad("the port '" + std::string(port) + "'");
    // Written back from the number, so 0080 becomes 80 and matches the default port below.
    out.port = std::to_string(value);
  }
  const bool v6 = authority.starts_with('[');
  out.hostHeader = v6 ? "[" + out.host + "]" : out.host;
  // The default depends on the scheme: port 80 is left out for http but stays in the header for
  // https.
  if (out.port != defaultPort) out.hostHeader += ":" + out.port;
  // The fragment has to go before encoding, which would otherwise turn its '#' into %23 and send
  // it to the server.
  target = target.substr(0, target.find('#'));
  out.target = encodeTarget(target);
  if (out.target.empty() || out.target[0] != '/') out.target.insert(0, "/");
  return out;
}

std::unique_ptr<DocumentSource> openDocumentSource(const std::string& location,
                                                   const SourceOptions& options) {
  // The descriptor is passed as not owned, so it stays open when the source is destroyed.
  if (location == "-") return std::make_unique<FileSource>(STDIN_FILENO, "standard input", false);
  if (isUrl(location)) {
    HttpUrl url = parseHttpUrl(location);
    if (url.tls) return std::make_unique<HttpsSource>(std::move(url), options);
    return std::make_unique<HttpSource>(std::move(url), options);
  }
  // A folder can be opened this way on Linux; its error then comes from the first read, also as a
  // SourceError.
  const int fd = ::open(location.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw SourceError("cannot open " + location + ": " + systemMessage(errno));
  return std::make_unique<FileSource>(fd, location, true);
}

}  // namespace asp::app
