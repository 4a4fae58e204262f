// The page host: accepting and parsing on Asio I/O threads, pages on the worker pool, and the
// connection that carries each response back as the ResponseStream of the page's Response.
#include "platform/web/host.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/mts/context.h"
#include "platform/web/access_control.h"
#include "platform/web/allowed_hosts.h"
#include "platform/web/client_address.h"
#include "platform/web/compressing_stream.h"
#include "platform/web/converting_stream.h"
#include "platform/web/cors.h"
#include "platform/web/detail/access_log.h"
#include "platform/web/detail/client_shares.h"
#include "platform/web/detail/framing.h"
#include "platform/web/detail/operations_pages.h"
#include "platform/web/detail/readiness.h"
#include "platform/web/detail/response_head.h"
#include "platform/web/detail/site_path.h"
#include "platform/web/detail/transport.h"
#include "platform/web/detail/worker_pool.h"
#include "platform/web/host_log.h"
#include "platform/web/metrics.h"
#include "platform/web/response_format.h"
#include "platform/web/tls_context.h"
#include "src/automation/ascii.h"
#include "src/automation/error_state.h"

namespace asp::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

class Connection;

// On a worker serving a connection's requests itself (Connection::serveOnWorker): the connection,
// the job its request made (run by the same worker instead of being posted to the pool), and how
// the last page run on this thread ended. Kept by the thread, not the connection: once the
// connection has gone on on its I/O thread, another worker may be running its next page.
struct ServingOnWorker {
  Connection* connection = nullptr;
  std::function<void()> job;
  bool pageEnded = false;
  bool closeAfter = false;
};
thread_local ServingOnWorker servingOnWorker;

// So that a few pages waiting on a slow database do not hold up a host on a small machine.
constexpr unsigned kMinimumDefaultWorkers = 4;
constexpr unsigned kMinimumDefaultIoThreads = 2;
// The part of the workers that pages whose clients stopped reading may hold together.
constexpr unsigned kWorkersPerStalledPage = 2;
// What a 503 for a host that has no room now tells its client to wait, in seconds.
constexpr std::string_view kRetryAfter = "1";
// How much a connection reads at a time.
constexpr std::size_t kReadSize = 16 * 1024;
// How long a worker whose page ended waits for the connection's next request before it gives the
// connection back to its I/O thread: a client on loopback sends it within a tenth of this.
constexpr std::chrono::microseconds kLinger{2000};
// The first byte of a TLS client's first record: a handshake.
constexpr unsigned char kTlsHandshakeRecord = 22;
// How long a closing connection waits for the client to take its last bytes and close too.
constexpr std::chrono::seconds kCloseGrace{2};
// After a drain that gave up, how long the 503s of the requests still waiting may take to go out.
constexpr std::chrono::milliseconds kRefusalGrace{1000};

using detail::absoluteTarget;
using detail::AbsoluteTarget;
using detail::acceptEncoding;
using detail::ConnectionStream;
using detail::firstLine;
using detail::framingFault;
using detail::hostName;
using detail::listenOn;
using detail::Refusal;
using detail::TlsStream;
using detail::writeWithProgress;

// What a request runs: a native page, or a page file and the loader of its kind.
struct PageTarget {
  Page page;
  const PageLoader* loader = nullptr;
  std::filesystem::path file;
  std::optional<FileStamp> stamp;  // what the lookup saw of `file`, handed to the loader
};

std::string describeFailure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AutomationError& e) {
    char number[16];
    std::snprintf(number, sizeof number, "%d", e.number());
    std::string text = "error " + std::string(number) + ": " + e.description();
    if (!e.source().empty()) text += " (" + e.source() + ")";
    return text;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

struct Host::Core : std::enable_shared_from_this<Host::Core> {
  explicit Core(HostSettings s)
      : settings(std::move(s)),
        accessLog(settings.accessLog, settings.accessLogFormat),
        admin(settings.admin) {
    std::error_code ec;
    siteRoot = std::filesystem::canonical(settings.site, ec);
    if (ec || !std::filesystem::is_directory(siteRoot)) {
      throw std::runtime_error("the site folder " + settings.site.string() + " does not exist");
    }
    // One page per core: a page holds a database session for all of its run and sessions are
    // few, so workers beyond the cores mostly wait for a session and cost a wake-up each.
    if (settings.workers == 0)
      settings.workers = std::max(kMinimumDefaultWorkers, std::thread::hardware_concurrency());
    // Each I/O thread serves its own share of the connections; a 20-row page under load keeps
    // one busy for every four cores' workers.
    if (settings.ioThreads == 0)
      settings.ioThreads =
          std::max(kMinimumDefaultIoThreads, std::thread::hardware_concurrency() / 4);
    if (settings.limits.connectionsPerClient == 0) {
      settings.limits.connectionsPerClient = settings.limits.connections;
    }
    // A share as large as the host's limit never refuses: it is not counted.
    sharesLimit = settings.limits.connectionsPerClient < settings.limits.connections;
    shares.emplace(settings.limits.connectionsPerClient);
    stalls.emplace(std::max(1u, settings.workers / kWorkersPerStalledPage));
    access.emplace(settings.access,
                   [](const std::string& line) { logMessage(LogLevel::Warning, line); });
    std::vector<std::string> listening;
    if (settings.listenPlain) listening.push_back(settings.listenHost);
    if (settings.tls) listening.push_back(settings.tls->listenHost);
    allowedHosts = AllowedHosts::of(settings.allowedHosts, listening);
  }

  void accept(tcp::acceptor& acceptor, bool tls);
  void stop();
  std::shared_ptr<asio::ssl::context> currentTls() {
    std::lock_guard lock(tlsMutex);
    return tlsContext;
  }
  std::vector<std::string> pageLabels() const;
  std::string metricsText() const;

  HostSettings settings;
  std::filesystem::path siteRoot;
  PageKinds kinds;
  std::map<std::string, Page, std::less<>> pages;
  AccessLog accessLog;
  std::vector<MetricsSource> metricSources;
  std::uint64_t (*rowCounter)() noexcept = nullptr;
  std::vector<Readiness::Probe> probes;
  // Made at start, from the pages and probes added before it.
  std::unique_ptr<HostMetrics> metrics;
  std::unique_ptr<Readiness> readiness;
  std::optional<AccessControl> access;
  AllowedHosts allowedHosts;
  AdminRoutes admin;
  CorsPolicy cors{settings.cors};
  ComPtr<WebApplication> application = makeObject<WebApplication>();

  std::atomic<std::size_t> connectionCount{0};
  std::mutex connectionsMutex;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  // The clients' shares of the connections, and the pages that wait for their clients to read.
  std::optional<detail::ClientShares> shares;
  bool sharesLimit = false;  // a client's share is below the host's limit
  std::optional<detail::StalledPages> stalls;
  // 503s for requests a stopping host can no longer run, not yet written.
  std::atomic<std::size_t> refusalsPending{0};

  // Set by beginDrain(): the host still serves, but no longer keeps a connection open past its
  // current exchange, so that a balancer's pooled connections end with a response and not in a
  // race with the stop.
  std::atomic<bool> draining{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> ioStopped{false};
  std::mutex stateMutex;
  std::condition_variable stateChanged;
  bool started = false;
  bool stopped = false;
  std::uint16_t boundPort = 0;
  std::string boundAddress;
  std::uint16_t tlsBoundPort = 0;
  std::string tlsBoundAddress;
  // The pair new TLS connections are made with; a reload swaps it, open connections keep theirs.
  std::mutex tlsMutex;
  std::shared_ptr<asio::ssl::context> tlsContext;

  std::optional<WorkerPool> pool;
  // One I/O context per I/O thread, each with the connections accepted into it in turn: the
  // threads share no scheduler and so take no lock of each other's. The first also accepts.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::size_t nextContext = 0;  // the context the next connection goes to; the acceptor's only
  std::optional<tcp::acceptor> acceptor;     // plain HTTP, unless the site turned it off
  std::optional<tcp::acceptor> tlsAcceptor;  // HTTP over TLS, when the site has [tls]
  std::vector<std::thread> ioThreads;
};

namespace {

using Core = Host::Core;

// What a connection knows of the exchange in progress: its request as the log and the metrics
// keep it, how it is answered, and what has been sent of the answer. Each exchange starts from a
// new one (renew).
struct Exchange {
  std::string requestLine;
  std::chrono::system_clock::time_point received;
  std::chrono::steady_clock::time_point started;
  unsigned version = 11;
  bool keepAlive = true;
  bool head = false;
  bool chunked = false;
  unsigned sentStatus = 0;
  std::uint64_t sentBytes = 0;
  ClientAddress client;  // access rules, REMOTE_ADDR, the log
  std::string authUser;  // the authenticated user, or empty
  CodingChoice coding;   // how the response body is compressed
  FormatChoice format;   // whether the page's document is converted
  CorsGrant cors;        // what the request's origin may read
  std::string fields;    // the page's head's own fields: CORS
  std::size_t page = 0;  // the page label's index (HostMetrics)
  std::chrono::steady_clock::duration firstByte{};
  std::uint64_t rows = 0;  // written by the exchange's page
  std::string referer;
  std::string userAgent;

  // This exchange replaced by a new one for the page label `pageIndex`; the buffers of the texts
  // a request sets field by field are kept, so that a keep-alive connection's exchanges allocate
  // nothing for them.
  void renew(std::size_t pageIndex) {
    Exchange next;
    next.page = pageIndex;
    for (auto text :
         {&Exchange::authUser, &Exchange::referer, &Exchange::userAgent, &Exchange::fields}) {
      (next.*text).swap(this->*text);
      (next.*text).clear();
    }
    *this = std::move(next);
  }
};

struct Admission;

class Connection final : public std::enable_shared_from_this<Connection>, public ResponseStream {
 public:
  // `tls`: the TLS context the connection speaks with; null for plain HTTP.
  Connection(Core& core, tcp::socket socket, std::shared_ptr<asio::ssl::context> tls)
      : core_(core),
        tlsContext_(std::move(tls)),
        stream_(std::move(socket), tlsContext_.get()),
        accepted_(std::chrono::steady_clock::now()),
        waitingSince_(ticks(accepted_)) {
    fd_ = stream_.transport().socket().native_handle();
    stallTicket_.setSocket(fd_);
    if (TlsStream* stream = stream_.tls()) {
      stream->next_layer().limitWrites(core_.settings.limits.writeTimeout, core_.ioStopped,
                                       {&*core_.stalls, &stallTicket_});
    }
    ++core_.connectionCount;
    beast::error_code ec;
    const tcp::endpoint remote = stream_.transport().socket().remote_endpoint(ec);
    if (!ec) {
      remoteAddress_ = remote.address().to_string();
      remotePort_ = remote.port();
      peer_ = IpAddress::parse(remoteAddress_);
    }
    const tcp::endpoint local = stream_.transport().socket().local_endpoint(ec);
    if (!ec) {
      localAddress_ = local.address().to_string();
      localPort_ = local.port();
      protocol_ = local.protocol();
    }
    peerKey_ = peer_ ? peer_->text() : remoteAddress_;
    peerTrusted_ = peer_ && inAnyOf(core_.settings.trustedProxies, *peer_);
    if (!peerTrusted_ && core_.sharesLimit) {
      countedShare_ = core_.shares->connectionOpened(peerKey_);
    }
  }
  ~Connection() {
    {
      std::lock_guard lock(core_.connectionsMutex);
      core_.connections.erase(this);
    }
    if (countedShare_) core_.shares->connectionClosed(peerKey_);
    // A request whose body never came whole ends with its connection, unanswered.
    if (counting_) core_.metrics->requestEnded();
    if (stopRefusal_) --core_.refusalsPending;
    --core_.connectionCount;
  }

  void start() {
    {
      std::lock_guard lock(core_.connectionsMutex);
      core_.connections.emplace(this, weak_from_this());
    }
    TlsStream* tls = stream_.tls();
    if (!tls) {
      admit();
      return;
    }
    // The handshake is part of the first request: it is due within that request's time-outs,
    // and a client that never ends it holds no worker, only its connection until then.
    beginRequest(accepted_);
    reading_ = true;
    stream_.transport().async_read_some(
        asio::buffer(discard_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
          self->reading_ = false;
          if (ec) {
            self->stream_.transport().close();
            return;
          }
          // A TLS client opens with a handshake record; anything else is a plain request on
          // the wrong port, and its client is told so.
          if (static_cast<unsigned char>(self->discard_[0]) != kTlsHandshakeRecord) {
            self->answerPlainRequest(std::string_view(self->discard_.data(), n));
            return;
          }
          self->reading_ = true;
          self->stream_.tls()->async_handshake(asio::ssl::stream_base::server,
                                               asio::buffer(self->discard_.data(), n),
                                               [self](beast::error_code failed, std::size_t) {
                                                 self->reading_ = false;
                                                 if (failed) {
                                                   // An old protocol, no cipher in common, or too
                                                   // slow: nothing can be answered.
                                                   self->stream_.transport().close();
                                                   return;
                                                 }
                                                 self->admit();
                                               });
        });
  }

  // At stop: a connection waiting for its next request gives up waiting.
  void interruptIdle() {
    asio::post(stream_.transport().get_executor(), [self = shared_from_this()] {
      if (self->reading_) self->stream_.transport().cancel();
    });
  }

  // From any thread, when a stopping host drops the request before a worker took it: the
  // client is told instead of finding the connection closed.
  void refuseWaiting() {
    ++core_.refusalsPending;
    asio::post(stream_.transport().get_executor(), [self = shared_from_this()] {
      self->stopRefusal_ = true;
      self->respond(http::status::service_unavailable, "The server is stopping.\n", true);
    });
  }

  void send(const ResponseHead* head, std::span<const std::string_view> body, bool last) override;

 private:
  void admit() {
    if (core_.stopping) {
      refuse("The server is stopping.\n");
    } else if (core_.connectionCount > core_.settings.limits.connections &&
               !displaceLongestWaiting()) {
      refuse("Too many connections.\n", {{http::field::retry_after, std::string(kRetryAfter)}});
    } else if (core_.sharesLimit && !peerTrusted_ && !countedShare_) {
      refuse("Too many connections from this address.\n");
    } else {
      readRequest();
    }
  }
  using Headers = std::vector<std::pair<http::field, std::string>>;
  void refuse(std::string_view text, const Headers& headers = {});
  // At the connection limit: the connection that has waited longest for its next request, or for
  // the rest of its head, is closed to make room for this one. False when none waits.
  bool displaceLongestWaiting();
  // On this connection's I/O thread: closed, when it still waits as it did at `since`.
  void displace(std::int64_t since);
  // A steady clock's reading as waitingSince_ keeps it.
  static std::int64_t ticks(std::chrono::steady_clock::time_point at) {
    return at.time_since_epoch().count();
  }
  void noteRefusedRequest(std::string_view bytes);
  void logRefusal();
  void readRequest();
  void beginExchange();
  void beginRequest(std::chrono::steady_clock::time_point at);
  void readMore();
  void parse();
  void readFailed(beast::error_code ec);
  bool admitHeader();
  void handle(http::request<http::string_body> request);
  // The stages of handle: each gives the answer in place of the page, or nothing to go on.
  struct Routed {
    RequestPath path;
    std::optional<PageTarget> page;  // an admin page, or the page found when no rule is checked
    bool ownPage = false;            // an admin page
    bool checked = false;            // an access rule covers the path
    bool atOnce = false;             // an operations page, answered on the I/O thread
  };
  static std::optional<Refusal> methodRefusal(http::verb method);
  // `authority` is the host the request names (absolute form, else Host), for allowed_hosts.
  std::optional<Refusal> routeTarget(std::string_view originForm, std::string_view authority,
                                     Routed& routed);
  std::optional<Refusal> codingRefusal() const;
  // The format and the CORS fields of a page's answer (none for the host's own pages).
  std::optional<Refusal> formatRefusal(const http::request<http::string_body>& request,
                                       const Routed& routed);
  void answerOptions(const http::request<http::string_body>& request);
  void refuseExchange(const Refusal& refusal);
  // Moves the path's texts and the request's body into the page's request.
  RequestData requestData(http::request<http::string_body>& request, RequestPath& path,
                          std::string_view authority) const;
  // Posts the request's job: the access decision first when a rule covers the path, then the page.
  // Moves `routed`'s page and `data` into the job.
  void post(const http::request<http::string_body>& request, Routed& routed, RequestData& data);
  // On the I/O thread: health, ready and metrics run here, without a worker, so that they answer
  // however busy the pool is. Their response is kept whole (send), then written without waiting.
  void answerAtOnce(PageTarget target, RequestData data);
  bool answeredAtOnce(std::string_view path) const;
  std::optional<PageTarget> route(const std::string& path) const;
  // The client of the request being read: the peer, or behind a trusted proxy the client it names.
  ClientAddress clientOf(const http::request<http::string_body>& request) const;
  // On a worker: the access decision, then `page` (an admin page already found), else the page
  // routing finds.
  void checkAccess(std::optional<PageTarget> page, RequestData data,
                   std::optional<std::string> authorization);
  void deny(const AccessDecision& decision);
  void runPage(PageTarget target, RequestData data);
  // Posts a job of this connection's request: to the pool, or kept for the worker serving it.
  bool postJob(std::function<void()> job);
  void serveOnWorker();
  bool awaitRequestOnWorker();
  bool onWorker() const { return servingOnWorker.connection == this; }
  // The socket taken out of its I/O thread's watch while a worker serves it, and given back.
  void detachSocket();
  void reattachSocket();
  // From the worker serving the connection: `work` goes on on the I/O thread.
  template <typename Work>
  void toIoThread(Work work) {
    reattachSocket();
    asio::post(stream_.transport().get_executor(), std::move(work));
  }
  void pageDone(bool closeAfter);
  void respond(http::status status, std::string_view text, bool closeAfter,
               const Headers& headers = {});
  void finishExchange(bool closeAfter);
  // The exchange's metrics and log line; false when a refused connection was closed instead.
  bool recordExchange();
  // After an exchange recorded: the connection closes, or reads its next request.
  void nextExchange(bool closeAfter);
  void prepareRequest();
  void closeGracefully();
  void shutdownTls();
  void answerPlainRequest(std::string_view bytes);
  void drainTransport(bool startTimer);
  beast::error_code writeFromWorker(std::vector<asio::const_buffer>& buffers);
  std::string_view pending() const {
    const auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  Core& core_;
  const std::shared_ptr<asio::ssl::context> tlsContext_;
  ConnectionStream stream_;
  std::string tlsRecords_;  // over TLS: a worker's pieces joined, to be sent as few records
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool firstRequest_ = true;
  bool reading_ = false;
  std::string remoteAddress_;
  std::uint16_t remotePort_ = 0;
  std::string localAddress_;
  std::uint16_t localPort_ = 0;
  const std::chrono::steady_clock::time_point accepted_;
  std::optional<IpAddress> peer_;
  std::string peerKey_;       // the peer's address as its share is counted
  bool peerTrusted_ = false;  // a trusted proxy: no share of its own, it forwards the client
  bool countedShare_ = false;

  // The request being read.
  bool requestBegun_ = false;  // its first byte arrived (for the first request: it was accepted)
  std::chrono::steady_clock::time_point requestDue_;
  bool headerChecked_ = false;
  std::size_t skippedLineBytes_ = 0;
  bool foldedFraming_ = false;  // its head folds a Transfer-Encoding value over lines

  // A connection answered 503 before its request was read: the request line is taken from what
  // the client sends meanwhile, for the log.
  bool refused_ = false;
  bool refusalLogged_ = false;
  std::string refusedBytes_;
  std::chrono::steady_clock::duration refusalTaken_{};
  bool stopRefusal_ = false;  // counted in the core's refusalsPending

  Exchange exchange_;  // the exchange in progress
  bool sendBroken_ = false;
  bool holding_ = false;  // answerAtOnce's page runs: send keeps its bytes in held_
  std::string held_;
  bool cut_ = false;  // the response ended before its end: no TLS close_notify may pass it as whole
  // The running page's writes, as the host's stalled pages list them.
  detail::StalledPages::Ticket stallTicket_;
  int fd_ = -1;  // the socket's descriptor, also while the worker has it detached
  tcp protocol_ = tcp::v4();
  bool detached_ = false;  // only ever true on the worker serving the connection
  bool counting_ = false;  // between beginExchange and the exchange's end
  // Since when the connection waits for its next request or the rest of its head (ticks), or -1
  // while its request is served; written by the thread serving it, read by any at the limit.
  std::atomic<std::int64_t> waitingSince_{-1};

  std::array<char, 4096> discard_{};
};

// A request's job posted to the pool: answers the request when the job is dropped unrun (a
// stopping host's drain gave up on it).
struct Admission {
  explicit Admission(std::shared_ptr<Connection> exchange) : connection(std::move(exchange)) {}
  ~Admission() {
    if (!settled) connection->refuseWaiting();
  }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  std::shared_ptr<Connection> connection;
  std::atomic<bool> settled{false};  // the page ran, or the request was answered otherwise
};

void Connection::refuse(std::string_view text, const Headers& headers) {
  refused_ = true;
  beginExchange();
  exchange_.received = std::chrono::system_clock::now();
  exchange_.started = accepted_;
  exchange_.keepAlive = false;
  respond(http::status::service_unavailable, text, true, headers);
}

bool Connection::displaceLongestWaiting() {
  std::shared_ptr<Connection> longest;
  std::int64_t since = 0;
  {
    std::lock_guard lock(core_.connectionsMutex);
    const std::weak_ptr<Connection>* found = nullptr;
    for (const auto& [raw, weak] : core_.connections) {
      if (raw == this) continue;
      const std::int64_t waiting = raw->waitingSince_.load(std::memory_order_relaxed);
      if (waiting < 0 || (found && waiting >= since)) continue;
      found = &weak;
      since = waiting;
    }
    // Locked here and let go of after the lock: the last owner's destructor takes the lock.
    if (found) longest = found->lock();
  }
  if (!longest) return false;
  asio::post(longest->stream_.transport().get_executor(),
             [longest, since] { longest->displace(since); });
  return true;
}

void Connection::displace(std::int64_t since) {
  if (!reading_ || waitingSince_.load(std::memory_order_relaxed) != since) return;
  // Its read ends with an error, and the connection with it.
  stream_.transport().close();
}

void Connection::noteRefusedRequest(std::string_view bytes) {
  const std::size_t room = core_.settings.limits.requestLine + 2 - refusedBytes_.size();
  refusedBytes_.append(bytes.substr(0, room));
  std::size_t start = 0;
  while (refusedBytes_.compare(start, 2, "\r\n") == 0) start += 2;
  const std::size_t end = refusedBytes_.find("\r\n", start);
  if (end != std::string::npos || refusedBytes_.size() >= core_.settings.limits.requestLine + 2) {
    exchange_.requestLine = firstLine(std::string_view(refusedBytes_).substr(start));
    logRefusal();
  }
}

void Connection::logRefusal() {
  if (refusalLogged_) return;
  refusalLogged_ = true;
  AccessRecord record;
  record.remoteAddress = remoteAddress_;
  record.requestLine = exchange_.requestLine;
  record.status = exchange_.sentStatus;
  record.bodyBytes = exchange_.sentBytes;
  record.received = exchange_.received;
  record.taken = refusalTaken_;
  record.firstByte = refusalTaken_;
  core_.accessLog.write(record);
}

// What the metrics and the log keep of an exchange, from its start.
void Connection::beginExchange() {
  exchange_.renew(core_.metrics->pageIndex({}));
  if (!counting_) core_.metrics->requestStarted();
  counting_ = true;
}

void Connection::readRequest() {
  const bool first = firstRequest_;
  prepareRequest();
  if (first) {
    // A new connection owes its request from the moment it was accepted.
    beginRequest(accepted_);
    waitingSince_.store(ticks(accepted_), std::memory_order_relaxed);
  } else {
    stream_.transport().expires_after(core_.settings.limits.keepAlive);
    waitingSince_.store(ticks(std::chrono::steady_clock::now()), std::memory_order_relaxed);
  }
  parse();
}

void Connection::prepareRequest() {
  const Limits& limits = core_.settings.limits;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits.requestLine + limits.headers));
  parser_->body_limit(static_cast<std::uint64_t>(limits.body));
  headerChecked_ = false;
  foldedFraming_ = false;
  skippedLineBytes_ = 0;
  requestBegun_ = false;
  firstRequest_ = false;
}

// The request's head is due within the header time-out of `at`, the whole of it within the read
// time-out, however slowly its bytes come.
void Connection::beginRequest(std::chrono::steady_clock::time_point at) {
  const Limits& limits = core_.settings.limits;
  requestBegun_ = true;
  requestDue_ = at + limits.readTimeout;
  stream_.transport().expires_at(std::min(at + limits.headerTimeout, requestDue_));
}

void Connection::readMore() {
  if (onWorker()) {
    toIoThread([self = shared_from_this()] { self->readMore(); });
    return;
  }
  reading_ = true;
  auto done = [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    self->reading_ = false;
    self->buffer_.commit(n);
    if (ec) {
      // The client closed, went silent past a time-out, or the host is stopping.
      self->exchange_.keepAlive = false;
      self->closeGracefully();
      return;
    }
    self->parse();
  };
  stream_.visit([&](auto& stream) { stream.async_read_some(buffer_.prepare(kReadSize), done); });
}

void Connection::parse() {
  for (;;) {
    if (!parser_->got_some()) {
      // Empty lines before a request line are ignored (RFC 9112, 2.2).
      while (pending().starts_with("\r\n")) {
        buffer_.consume(2);
        skippedLineBytes_ += 2;
      }
      if (skippedLineBytes_ > core_.settings.limits.requestLine) {
        readFailed(http::error::bad_line_ending);
        return;
      }
      if (pending() == "\r") break;
    }
    if (buffer_.size() == 0) break;
    if (!requestBegun_) beginRequest(std::chrono::steady_clock::now());
    beast::error_code ec;
    const bool inHead = !parser_->is_header_done();
    const std::size_t used = parser_->put(buffer_.data(), ec);
    // The parser joins a folded value's lines, and keeps nothing of the fold: it is looked for in
    // the head's bytes, all of which the put that ends the head takes.
    if (inHead && parser_->is_header_done()) {
      foldedFraming_ = detail::foldedFraming(pending().substr(0, used));
    }
    buffer_.consume(used);
    if (ec == http::error::need_more) {
      // A chunk-size or trailer line ends in CRLF; one ending in a bare LF would have the parser
      // wait for a line end that never comes.
      if (parser_->is_header_done() && parser_->chunked()) {
        const std::string_view seen = pending();
        for (std::size_t at = seen.find('\n'); at != std::string_view::npos;
             at = seen.find('\n', at + 1)) {
          if (at == 0 || seen[at - 1] != '\r') {
            readFailed(http::error::bad_chunk);
            return;
          }
        }
      }
      break;
    }
    if (ec) {
      readFailed(ec);
      return;
    }
    if (parser_->is_header_done() && !headerChecked_) {
      headerChecked_ = true;
      if (!admitHeader()) return;
      parser_->eager(true);
      stream_.transport().expires_at(requestDue_);
    }
    if (parser_->is_done()) {
      handle(parser_->release());
      return;
    }
    if (used == 0) break;
  }
  readMore();
}

void Connection::readFailed(beast::error_code ec) {
  // The parser takes the request line out of the buffer once it has read it whole.
  const auto& request = parser_->get();
  const bool lineRead = !request.target().empty();
  if (!headerChecked_) {
    // A request whose head was not read is answered with the version and the method of the
    // exchange before it, and logged with its client and user.
    Exchange last = std::move(exchange_);
    beginExchange();
    exchange_.version = last.version;
    exchange_.head = last.head;
    exchange_.client = std::move(last.client);
    exchange_.authUser = std::move(last.authUser);
    exchange_.received = std::chrono::system_clock::now();
    exchange_.started = std::chrono::steady_clock::now();
    exchange_.requestLine = lineRead ? std::string(request.method_string()) + " " +
                                           std::string(request.target()) + " HTTP/" +
                                           std::to_string(request.version() / 10) + "." +
                                           std::to_string(request.version() % 10)
                                     : firstLine(pending());
  }
  exchange_.keepAlive = false;
  exchange_.coding = {};
  if (ec == http::error::header_limit) {
    // Which limit was passed: the request line, when its end is not within its own limit.
    const std::size_t lineEnd = lineRead ? exchange_.requestLine.size() : pending().find("\r\n");
    if (lineEnd == std::string_view::npos || lineEnd > core_.settings.limits.requestLine) {
      respond(http::status::uri_too_long, "The request line is too long.\n", true);
    } else {
      respond(static_cast<http::status>(431), "The request headers are too large.\n", true);
    }
  } else if (ec == http::error::body_limit) {
    respond(http::status::payload_too_large, "The request body is too large.\n", true);
  } else {
    respond(http::status::bad_request, "The request could not be read.\n", true);
  }
}

// The head is in: the exchange begins, and the head is refused when it would have the body or
// the request taken for something else.
bool Connection::admitHeader() {
  const auto& request = parser_->get();
  waitingSince_.store(-1, std::memory_order_relaxed);
  beginExchange();
  exchange_.received = std::chrono::system_clock::now();
  exchange_.started = std::chrono::steady_clock::now();
  exchange_.version = request.version();
  if (const auto field = request.find(http::field::referer); field != request.end())
    exchange_.referer = field->value();
  if (const auto field = request.find(http::field::user_agent); field != request.end())
    exchange_.userAgent = field->value();
  exchange_.head = request.method() == http::verb::head;
  exchange_.keepAlive = request.keep_alive() && !core_.stopping && !core_.draining;
  exchange_.client = clientOf(request);
  const Compression& compression = core_.settings.compression;
  exchange_.coding = compression.encodings.empty()
                         ? CodingChoice{}
                         : chooseCoding(acceptEncoding(request), compression.encodings);
  exchange_.requestLine =
      std::string(request.method_string()) + " " + std::string(request.target()) + " HTTP/" +
      std::to_string(exchange_.version / 10) + "." + std::to_string(exchange_.version % 10);

  const Limits& limits = core_.settings.limits;
  std::size_t headerBytes = 0;
  for (const auto& field : request)
    headerBytes += field.name_string().size() + field.value().size() + 4;
  if (exchange_.requestLine.size() > limits.requestLine) {
    respond(http::status::uri_too_long, "The request line is too long.\n", true);
    return false;
  }
  if (headerBytes > limits.headers) {
    respond(static_cast<http::status>(431), "The request headers are too large.\n", true);
    return false;
  }
  if (foldedFraming_) {
    respond(http::status::bad_request, "The request's Transfer-Encoding is folded over lines.\n",
            true);
    return false;
  }
  if (const auto fault = framingFault(request)) {
    respond(fault->status, fault->text, true);
    return false;
  }
  return true;
}

namespace {

std::optional<std::string_view> originOf(const http::request<http::string_body>& request) {
  const auto origin = request.find(http::field::origin);
  return origin != request.end() ? std::optional(origin->value()) : std::nullopt;
}

// What an Allow field lists: the methods a page answers, and OPTIONS.
constexpr const char* kAllowedMethods = "GET, HEAD, POST, OPTIONS";

}  // namespace

// The stages of a request's handling, each of which answers in place of the page or lets it go
// on: the method, the target and its route, the content coding, the client's share, then the
// job posted to a worker, where the access rules come first when a rule covers the path.
void Connection::handle(http::request<http::string_body> request) {
  if (request.method() == http::verb::options) return answerOptions(request);
  // The host's own answers (404, 401, ...) carry the origin's grant too, so a script can read them.
  if (core_.cors.enabled()) exchange_.cors = core_.cors.grant(originOf(request), false);
  if (const std::optional<Refusal> refusal = methodRefusal(request.method())) {
    return refuseExchange(*refusal);
  }
  // An absolute-form target names the host itself, in place of the Host header.
  const std::optional<AbsoluteTarget> absolute = absoluteTarget(request.target());
  const std::string_view originForm =
      absolute ? std::string_view(absolute->originForm) : request.target();
  std::string_view authority = absolute ? absolute->authority : std::string_view();
  if (const auto host = request.find(http::field::host); !absolute && host != request.end()) {
    authority = host->value();
  }
  Routed routed;
  if (const std::optional<Refusal> refusal = routeTarget(originForm, authority, routed)) {
    return refuseExchange(*refusal);
  }
  exchange_.page = core_.metrics->pageIndex(routed.path.path);
  if (const std::optional<Refusal> refusal = codingRefusal()) return refuseExchange(*refusal);
  if (const std::optional<Refusal> refusal = formatRefusal(request, routed)) {
    return refuseExchange(*refusal);
  }
  RequestData data = requestData(request, routed.path, authority);
  if (routed.atOnce) return answerAtOnce(std::move(*routed.page), std::move(data));
  post(request, routed, data);
}

std::optional<Refusal> Connection::methodRefusal(http::verb method) {
  switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::post:
      return std::nullopt;
    case http::verb::unknown:
      return Refusal{http::status::not_implemented, "Method not implemented.\n"};
    default:
      return Refusal{http::status::method_not_allowed, "Method not allowed.\n"};
  }
}

void Connection::refuseExchange(const Refusal& refusal) {
  if (refusal.status == http::status::method_not_allowed) {
    respond(refusal.status, refusal.text, false, {{http::field::allow, kAllowedMethods}});
  } else {
    respond(refusal.status, refusal.text, false);
  }
}

std::optional<Refusal> Connection::routeTarget(std::string_view originForm,
                                               std::string_view authority, Routed& routed) {
  routed.path = parseRequestTarget(originForm);
  if (routed.path.check == PathCheck::Malformed) {
    return Refusal{http::status::bad_request, "Bad request target.\n"};
  }
  // Behind a trusted proxy the admin pages' access is the client's it forwards, not the proxy's: a
  // proxy on loopback must not open them to everyone behind it, nor to a client no hop names.
  std::string_view adminClient = remoteAddress_;
  if (peerTrusted_) {
    adminClient = exchange_.client.address ? std::string_view(exchange_.client.text) : "";
  }
  std::optional<Page> admin = core_.admin.route(originForm, adminClient);
  routed.ownPage = admin.has_value();
  // A name the host was not told of may be a rebinding of a page elsewhere (allowed_hosts.h):
  // refused before anything, not even whether a page exists, is told. A trusted proxy's own
  // request (a balancer's health check, forwarding no client) is no browser's.
  const bool proxysOwn = peerTrusted_ && exchange_.client.address == peer_;
  if (!proxysOwn && !core_.allowedHosts.allows(authority, routed.ownPage)) {
    return Refusal{http::status::misdirected_request, "Misdirected request.\n"};
  }
  if (routed.ownPage) {
    routed.page = PageTarget{std::move(*admin), nullptr, {}, {}};
  } else if (routed.path.check != PathCheck::Ok) {
    return Refusal{http::status::not_found, "Not found.\n"};
  }
  // A path under an access rule is checked before it is routed, on a worker (a password hash is
  // slow), so that nothing, not even whether a page exists there, is told to a client refused. An
  // admin page, which its own [admin] settings let this client reach, passes the same check.
  routed.checked = core_.access->checks(routed.path.path);
  if (!core_.access->compresses(routed.path.path)) exchange_.coding = {};  // compress = false
  routed.atOnce = routed.ownPage && !routed.checked && answeredAtOnce(routed.path.path);
  if (!routed.page && !routed.checked) {
    routed.page = route(routed.path.path);
    if (!routed.page) return Refusal{http::status::not_found, "Not found.\n"};
  }
  return std::nullopt;
}

std::optional<Refusal> Connection::formatRefusal(const http::request<http::string_body>& request,
                                                 const Routed& routed) {
  if (routed.ownPage) return std::nullopt;
  if (core_.cors.enabled()) {
    // A page under a rule is granted anew: "*" does not reach it.
    if (routed.checked) exchange_.cors = core_.cors.grant(originOf(request), true);
    core_.cors.appendFields(exchange_.fields, exchange_.cors);
  }
  // A request that asks for no format costs one look at its headers and none at its query.
  const auto accept = request.find(http::field::accept);
  const std::optional<std::string_view> parameter =
      routed.path.query.empty() ? std::nullopt : formatParameterOf(routed.path.query);
  if (accept == request.end() && !parameter) return std::nullopt;
  exchange_.format = chooseFormat(
      accept != request.end() ? std::optional(accept->value()) : std::nullopt, parameter);
  // A converted answer depends on Accept; the document's answer stays as it always was.
  if (exchange_.format.kind == FormatChoice::Kind::Converted && accept != request.end()) {
    exchange_.fields += "Vary: Accept\r\n";
  }
  if (exchange_.format.kind != FormatChoice::Kind::NotAcceptable) return std::nullopt;
  return Refusal{http::status::not_acceptable,
                 "None of the formats the request accepts is available (text/xml, "
                 "application/json, application/x-ndjson, text/csv).\n"};
}

// OPTIONS: a CORS preflight from an allowed origin is answered with what the host takes; any other
// preflight is refused; a plain OPTIONS is told the methods.
void Connection::answerOptions(const http::request<http::string_body>& request) {
  const std::optional<std::string_view> origin = originOf(request);
  const auto method = request.find(http::field::access_control_request_method);
  if (!origin || method == request.end()) {
    return respond(http::status::no_content, "", false, {{http::field::allow, kAllowedMethods}});
  }
  Headers headers;
  const CorsGrant grant = core_.cors.grant(origin, false);
  const bool allowed = core_.cors.preflightFields(
      grant, method->value(), [&](std::string_view name, std::string_view value) {
        headers.emplace_back(http::string_to_field(name), std::string(value));
      });
  if (!allowed)
    return respond(http::status::forbidden, "This origin may not read the site.\n", false);
  exchange_.cors = grant;
  respond(http::status::no_content, "", false, headers);
}

std::optional<Refusal> Connection::codingRefusal() const {
  if (exchange_.coding.coding == ContentCoding::Identity && !exchange_.coding.identityAcceptable) {
    return Refusal{http::status::not_acceptable,
                   "No content coding the request accepts is available.\n"};
  }
  return std::nullopt;
}

RequestData Connection::requestData(http::request<http::string_body>& request, RequestPath& path,
                                    std::string_view authority) const {
  RequestData data;
  data.method = std::string(request.method_string());
  data.path = std::move(path.path);
  data.query = std::move(path.query);
  data.protocol = "HTTP/" + std::to_string(exchange_.version / 10) + "." +
                  std::to_string(exchange_.version % 10);
  data.remoteAddress = exchange_.client.text;
  data.remotePort = remotePort_;
  data.serverPort = localPort_;
  data.serverName = localAddress_;
  if (const std::string_view name = hostName(authority); !name.empty()) {
    data.serverName = std::string(name);
  }
  for (const auto& field : request) {
    data.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  data.body = std::move(request.body());
  return data;
}

void Connection::post(const http::request<http::string_body>& request, Routed& routed,
                      RequestData& data) {
  const auto admission = std::make_shared<Admission>(shared_from_this());
  bool posted = false;
  if (routed.checked) {
    std::optional<std::string> authorization;
    if (const auto found = request.find(http::field::authorization); found != request.end()) {
      // Two headers are two claims: neither is taken, the pair is malformed.
      authorization = request.count(http::field::authorization) == 1 ? std::string(found->value())
                                                                     : std::string();
    }
    posted = postJob([admission, core = core_.shared_from_this(), page = std::move(routed.page),
                      data = std::move(data), authorization = std::move(authorization)]() mutable {
      admission->settled = true;
      admission->connection->checkAccess(std::move(page), std::move(data),
                                         std::move(authorization));
      if (!servingOnWorker.connection) admission->connection->serveOnWorker();
    });
  } else {
    posted = postJob([admission, core = core_.shared_from_this(), page = std::move(*routed.page),
                      data = std::move(data)]() mutable {
      admission->settled = true;
      admission->connection->runPage(std::move(page), std::move(data));
      if (!servingOnWorker.connection) admission->connection->serveOnWorker();
    });
  }
  if (!posted) {
    admission->settled = true;
    respond(http::status::service_unavailable, "The server is busy.\n", false,
            {{http::field::retry_after, std::string(kRetryAfter)}});
  }
}

bool Connection::answeredAtOnce(std::string_view path) const {
  const std::string& prefix = core_.settings.admin.path;
  if (!path.starts_with(prefix)) return false;
  const std::string_view name = path.substr(prefix.size());
  return std::find(std::begin(detail::kOperationsPages), std::end(detail::kOperationsPages),
                   name) != std::end(detail::kOperationsPages);
}

void Connection::answerAtOnce(PageTarget target, RequestData data) {
  if (onWorker()) {
    // A worker that read this request itself gives the connection back first.
    WorkerPool::endingJob();
    auto request =
        std::make_shared<std::pair<PageTarget, RequestData>>(std::move(target), std::move(data));
    toIoThread([self = shared_from_this(), request] {
      self->answerAtOnce(std::move(request->first), std::move(request->second));
    });
    return;
  }
  holding_ = true;
  held_.clear();
  runPage(std::move(target), std::move(data));
  holding_ = false;
  servingOnWorker.pageEnded = false;
  const bool closeAfter = servingOnWorker.closeAfter || !exchange_.keepAlive;
  auto bytes = std::make_shared<std::string>(std::move(held_));
  stream_.transport().expires_after(core_.settings.limits.writeTimeout);
  stream_.visit([&](auto& stream) {
    asio::async_write(
        stream, asio::buffer(*bytes),
        [self = shared_from_this(), bytes, closeAfter](beast::error_code ec, std::size_t) {
          self->finishExchange(ec || closeAfter);
        });
  });
}

ClientAddress Connection::clientOf(const http::request<http::string_body>& request) const {
  if (!peerTrusted_) return {peerKey_, peer_};
  std::vector<std::string_view> xForwardedFor;
  std::vector<std::string_view> forwarded;
  for (const auto& field : request) {
    if (equalsIgnoringAsciiCase(field.name_string(), "X-Forwarded-For")) {
      xForwardedFor.push_back(field.value());
    } else if (equalsIgnoringAsciiCase(field.name_string(), "Forwarded")) {
      forwarded.push_back(field.value());
    }
  }
  return clientAddress(*peer_, xForwardedFor, forwarded, core_.settings.trustedProxies);
}

std::optional<PageTarget> Connection::route(const std::string& path) const {
  if (const auto native = core_.pages.find(path); native != core_.pages.end()) {
    return PageTarget{native->second, nullptr, {}, {}};
  }
  auto file = findPageFile(core_.siteRoot, path, core_.kinds.extensions());
  if (!file) return std::nullopt;
  return PageTarget{{}, &core_.kinds.loader(file->extension), std::move(file->file), file->stamp};
}

// On a worker thread: the access decision, then the page when it allows one.
void Connection::checkAccess(std::optional<PageTarget> page, RequestData data,
                             std::optional<std::string> authorization) {
  const AccessDecision decision =
      core_.access->decide({data.path, exchange_.client.text, exchange_.client.address,
                            authorization ? &*authorization : nullptr, stream_.tls() != nullptr});
  if (decision.outcome != AccessDecision::Outcome::Allow) {
    toIoThread([self = shared_from_this(), decision] { self->deny(decision); });
    return;
  }
  if (!page) page = route(data.path);
  if (!page) {
    toIoThread([self = shared_from_this()] {
      self->respond(http::status::not_found, "Not found.\n", false);
    });
    return;
  }
  data.authUser = decision.user;
  data.authType = decision.authType;
  exchange_.authUser = decision.user;
  runPage(std::move(*page), std::move(data));
}

void Connection::deny(const AccessDecision& decision) {
  Headers headers;
  switch (decision.outcome) {
    case AccessDecision::Outcome::Unauthorized:
      for (const std::string& challenge : decision.challenges) {
        headers.emplace_back(http::field::www_authenticate, challenge);
      }
      respond(http::status::unauthorized, "Authentication required.\n", false, headers);
      return;
    case AccessDecision::Outcome::TooManyFailures:
      headers.emplace_back(http::field::retry_after, std::to_string(decision.retryAfter.count()));
      respond(http::status::too_many_requests, "Too many failed attempts; try again later.\n",
              false, headers);
      return;
    case AccessDecision::Outcome::TlsRequired:
      respond(http::status::forbidden, "Forbidden: this path is served over https:// only.\n",
              false);
      return;
    case AccessDecision::Outcome::Forbidden:
    case AccessDecision::Outcome::Allow:
      break;
  }
  respond(http::status::forbidden, "Forbidden.\n", false);
}

// On a worker thread.
void Connection::runPage(PageTarget target, RequestData data) {
  stallTicket_.renew();
  if (!holding_) core_.metrics->workerBusy();
  const std::uint64_t rowsBefore = core_.rowCounter ? core_.rowCounter() : 0;
  const std::string pagePath = data.path;
  std::optional<CompressingStream> compressing;
  if (exchange_.coding.coding != ContentCoding::Identity) {
    compressing.emplace(*this, exchange_.coding, core_.settings.compression);
  }
  ResponseStream& coded = compressing ? static_cast<ResponseStream&>(*compressing) : *this;
  std::optional<ConvertingStream> converting;
  if (exchange_.format.kind == FormatChoice::Kind::Converted) {
    converting.emplace(coded, exchange_.format.format);
  }
  ResponseStream& out = converting ? static_cast<ResponseStream&>(*converting) : coded;
  PageObjects objects;
  std::exception_ptr failure;
  try {
    objects.Server = makeObject<WebServer>(core_.siteRoot, pagePath);
    objects.Request = makeObject<WebRequest>(std::move(data));
    objects.Response = makeObject<WebResponse>(
        out, core_.settings.responseBuffer,
        std::chrono::steady_clock::now() + core_.settings.limits.pageTimeout);
    objects.Application = core_.application;
    objects.Session = makeObject<WebSession>();
    // Nothing of an earlier page's errors may be seen by this one.
    errorState().clear();
    clearErrorInfo();
    mts::ThreadContextScope scope(mts::makeObjectContext(objects.context()));
    const Page page = target.loader
                          ? (*target.loader)(target.file, target.stamp ? &*target.stamp : nullptr)
                          : target.page;
    page(objects);
    objects.Response->complete();
  } catch (...) {
    failure = std::current_exception();
  }
  if (converting) converting->finish();

  bool closeAfter = !exchange_.keepAlive;
  if (failure && stallTicket_.cut()) {
    logMessage(LogLevel::Warning,
               "response cut: \"" + exchange_.requestLine +
                   "\": its client stopped reading: " + describeFailure(failure));
  } else if (failure) {
    logMessage(LogLevel::Error,
               "page failed: \"" + exchange_.requestLine + "\": " + describeFailure(failure));
  }
  if (failure) {
    if (objects.Response && !objects.Response->headersSent()) {
      try {
        objects.Response->sendFailure();
      } catch (...) {
        closeAfter = true;
      }
    } else {
      // Part of the response is out: ending it now would pass a cut document off as whole.
      closeAfter = true;
      cut_ = true;
      core_.metrics->streamCut();
    }
  }
  if (objects.Response) objects.Response->detach();
  objects = PageObjects();
  errorState().clear();
  clearErrorInfo();
  if (core_.rowCounter) exchange_.rows = core_.rowCounter() - rowsBefore;
  if (!holding_) core_.metrics->workerIdle();
  servingOnWorker.pageEnded = true;
  servingOnWorker.closeAfter = closeAfter;
}

bool Connection::postJob(std::function<void()> job) {
  if (onWorker()) {
    servingOnWorker.job = std::move(job);
    return true;
  }
  return core_.pool->tryPost(std::move(job), std::hash<std::string>()(exchange_.client.text));
}

// On a worker, after a job of this connection ran. While its pages end with the connection kept
// open, the worker waits a moment for the next request and serves it itself: a client sending one
// request after another is answered without a thread woken to hand each over. Whatever else the
// request needs (an answer of the host's own, more bytes, a close) goes to the connection's I/O
// thread, and from then on the worker touches the connection no more.
void Connection::serveOnWorker() {
  servingOnWorker.connection = this;
  struct EndServing {
    ~EndServing() { servingOnWorker.connection = nullptr; }
  } endServing;
  // A job that went on on the I/O thread (an access refusal) ran no page: the loop ends.
  while (std::exchange(servingOnWorker.pageEnded, false)) {
    const bool closeAfter = servingOnWorker.closeAfter;
    // Over TLS the stream's state stays with the I/O thread. Under load (no half of the pool
    // idle) the exchange ends there as well, where the next request's parser is made and freed.
    const bool keep = !closeAfter && exchange_.keepAlive && !stream_.tls() && !core_.stopping &&
                      !core_.draining && (detached_ || WorkerPool::mayLinger());
    if (!keep) {
      WorkerPool::endingJob();
      toIoThread([self = shared_from_this(), closeAfter] { self->pageDone(closeAfter); });
      return;
    }
    if (!recordExchange()) return;
    // Out of the I/O thread's watch, the next request wakes only this worker.
    if (!detached_) detachSocket();
    if (!detached_ || !awaitRequestOnWorker()) {
      // The connection's next request is often read before this worker is back in the pool.
      WorkerPool::endingJob();
      toIoThread([self = shared_from_this()] { self->nextExchange(false); });
      return;
    }
    prepareRequest();
    parse();
    std::function<void()> job = std::move(servingOnWorker.job);
    servingOnWorker.job = nullptr;
    if (!job) return;  // the request went on on the I/O thread
    job();
  }
}

void Connection::detachSocket() {
  beast::error_code ec;
  stream_.transport().socket().release(ec);
  detached_ = !ec;
}

void Connection::reattachSocket() {
  if (!detached_) return;
  detached_ = false;
  beast::error_code ec;
  stream_.transport().socket().assign(protocol_, fd_, ec);
  if (ec) {
    // The I/O thread's next step on the connection fails, and the connection ends.
    logMessage(LogLevel::Error, "a connection's socket could not be given back: " + ec.message());
    ::close(fd_);
  }
}

// The next request's first bytes, read into the buffer; false when none came within the linger,
// the pool wants the worker, or the host is stopping (the I/O thread then reads as it would).
bool Connection::awaitRequestOnWorker() {
  if (buffer_.size() > 0) return true;  // sent before the answer to the last one
  const int fd = fd_;
  const auto until = std::chrono::steady_clock::now() + kLinger;
  for (;;) {
    if (WorkerPool::linger(fd, until) != WorkerPool::Linger::Readable) return false;
    if (core_.stopping || core_.draining) return false;
    const auto room = buffer_.prepare(kReadSize);
    const ssize_t n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
      return true;
    }
    // The end of the stream or an error: the I/O thread's read meets it as well.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
  }
}

// On a worker thread, from the page's Response.
void Connection::send(const ResponseHead* head, std::span<const std::string_view> body, bool last) {
  if (sendBroken_) {
    throw AutomationError(kFail, "The client has gone away or stopped reading", "Response");
  }
  std::string headText;
  std::string chunkHead;
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(body.size() + 3);
  std::size_t bodySize = 0;
  for (const std::string_view piece : body) bodySize += piece.size();

  if (head) {
    if (!head->contentLength) {
      if (exchange_.version >= 11) {
        exchange_.chunked = true;
      } else {
        exchange_.keepAlive = false;  // an HTTP/1.0 body without a length ends with the connection
      }
    }
    detail::appendResponseHead(headText, *head,
                               {.version = exchange_.version,
                                .vary = !core_.settings.compression.encodings.empty(),
                                .chunked = exchange_.chunked,
                                .keepAlive = exchange_.keepAlive,
                                .fields = exchange_.fields});
    buffers.emplace_back(headText.data(), headText.size());
    exchange_.sentStatus = head->status;
    exchange_.firstByte = std::chrono::steady_clock::now() - exchange_.started;
  }
  if (!exchange_.head) {
    if (exchange_.chunked && bodySize > 0) {
      char size[24];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", bodySize);
      chunkHead.assign(size, static_cast<std::size_t>(n));
      buffers.emplace_back(chunkHead.data(), chunkHead.size());
    }
    for (const std::string_view piece : body) {
      if (!piece.empty()) buffers.emplace_back(piece.data(), piece.size());
    }
    if (exchange_.chunked && bodySize > 0) buffers.emplace_back("\r\n", 2);
    if (exchange_.chunked && last) buffers.emplace_back("0\r\n\r\n", 5);
    exchange_.sentBytes += bodySize;
  }
  if (buffers.empty()) return;
  if (holding_) {
    for (const asio::const_buffer& piece : buffers) {
      held_.append(static_cast<const char*>(piece.data()), piece.size());
    }
    return;
  }

  const beast::error_code result = writeFromWorker(buffers);
  if (result) {
    sendBroken_ = true;
    throw AutomationError(
        kFail,
        stallTicket_.cut() ? "The client stopped taking the response, and it had waited longest of "
                             "the pages at the bound of those waiting for their clients"
        : result == beast::error::timeout
            ? "The client did not take the response within the write time-out"
            : "The client has gone away",
        "Response");
  }
}

beast::error_code Connection::writeFromWorker(std::vector<asio::const_buffer>& buffers) {
  TlsStream* tls = stream_.tls();
  if (!tls) {
    return writeWithProgress(fd_, buffers, core_.settings.limits.writeTimeout, core_.ioStopped,
                             {&*core_.stalls, &stallTicket_});
  }
  // A head, a chunk's size line and its pieces each written alone would each be a record.
  tlsRecords_.clear();
  for (const asio::const_buffer& piece : buffers) {
    tlsRecords_.append(static_cast<const char*>(piece.data()), piece.size());
  }
  beast::error_code ec;
  asio::write(*tls, asio::buffer(tlsRecords_), ec);
  return ec;
}

void Connection::pageDone(bool closeAfter) { finishExchange(closeAfter || !exchange_.keepAlive); }

void Connection::respond(http::status status, std::string_view text, bool closeAfter,
                         const Headers& headers) {
  if (onWorker()) {
    toIoThread([self = shared_from_this(), status, text = std::string(text), closeAfter, headers] {
      self->respond(status, text, closeAfter, headers);
    });
    return;
  }
  if (closeAfter) exchange_.keepAlive = false;
  auto response = std::make_shared<http::response<http::string_body>>(status, exchange_.version);
  response->set(http::field::content_type, "text/plain; charset=utf-8");
  for (const auto& [field, value] : headers) response->insert(field, value);
  core_.cors.fields(exchange_.cors, [&](std::string_view name, std::string_view value) {
    response->insert(name, value);
  });
  const Compression& compression = core_.settings.compression;
  std::string body(text);
  if (compressesWhole(exchange_.coding, compression, body.size())) {
    body = compressWhole(exchange_.coding.coding, compression, body);
    response->set(http::field::content_encoding, codingToken(exchange_.coding.coding));
  }
  if (!compression.encodings.empty()) response->insert(http::field::vary, "Accept-Encoding");
  response->keep_alive(exchange_.keepAlive);
  const std::size_t bodySize = body.size();
  if (!exchange_.head) response->body() = std::move(body);
  response->prepare_payload();
  if (exchange_.head) response->content_length(bodySize);
  exchange_.sentStatus = static_cast<unsigned>(status);
  exchange_.sentBytes = exchange_.head ? 0 : bodySize;
  exchange_.firstByte = std::chrono::steady_clock::now() - exchange_.started;
  stream_.transport().expires_after(core_.settings.limits.writeTimeout);
  stream_.visit([&](auto& stream) {
    if (exchange_.head) {
      auto serializer = std::make_shared<http::response_serializer<http::string_body>>(*response);
      http::async_write_header(
          stream, *serializer,
          [self = shared_from_this(), response, serializer](beast::error_code ec, std::size_t) {
            self->finishExchange(ec || !self->exchange_.keepAlive);
          });
      return;
    }
    http::async_write(stream, *response,
                      [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
                        self->finishExchange(ec || !self->exchange_.keepAlive);
                      });
  });
}

void Connection::finishExchange(bool closeAfter) {
  if (recordExchange()) nextExchange(closeAfter);
}

void Connection::nextExchange(bool closeAfter) {
  if (closeAfter || core_.stopping) {
    closeGracefully();
    return;
  }
  readRequest();
}

bool Connection::recordExchange() {
  if (stopRefusal_) {
    stopRefusal_ = false;
    --core_.refusalsPending;
  }
  const auto taken = std::chrono::steady_clock::now() - exchange_.started;
  if (counting_) {
    counting_ = false;
    core_.metrics->requestEnded();
    core_.metrics->record({.page = exchange_.page,
                           .status = exchange_.sentStatus,
                           .duration = taken,
                           .firstByte = exchange_.firstByte,
                           .rows = exchange_.rows,
                           .bytes = exchange_.sentBytes,
                           .cut = cut_});
  }
  if (refused_) {
    refusalTaken_ = taken;
    closeGracefully();
    return false;
  }
  // The method and the target as the request line holds them: "METHOD TARGET HTTP/x.y".
  const std::string_view line = exchange_.requestLine;
  const std::size_t methodEnd = std::min(line.find(' '), line.size());
  const std::size_t targetEnd = std::max(line.rfind(' '), methodEnd);
  const std::string_view method = line.substr(0, methodEnd);
  const std::string_view target =
      methodEnd < line.size() ? line.substr(methodEnd + 1, targetEnd - methodEnd - 1) : "";
  const std::string_view pageLabel = core_.metrics->pageLabel(exchange_.page);
  core_.accessLog.write(
      {.remoteAddress = exchange_.client.text.empty() ? remoteAddress_ : exchange_.client.text,
       .requestLine = exchange_.requestLine,
       .status = exchange_.sentStatus,
       .bodyBytes = exchange_.sentBytes,
       .received = exchange_.received,
       .taken = taken,
       .method = method,
       .target = target,
       .referer = exchange_.referer,
       .userAgent = exchange_.userAgent,
       .user = exchange_.authUser,
       .page = pageLabel == "other" ? std::string_view() : pageLabel,
       .encoding = exchange_.coding.coding == ContentCoding::Identity
                       ? std::string_view()
                       : codingToken(exchange_.coding.coding),
       .firstByte = exchange_.firstByte,
       .rows = exchange_.rows,
       .cut = cut_});
  return true;
}

// Over TLS the close is announced first (close_notify), except after a cut response: a client
// must not take what it got for the whole of it. A refused request is read for the log before.
void Connection::closeGracefully() {
  if (onWorker()) {
    toIoThread([self = shared_from_this()] { self->closeGracefully(); });
    return;
  }
  TlsStream* tls = stream_.tls();
  if (!tls || cut_) {
    drainTransport(true);
    return;
  }
  stream_.transport().expires_after(kCloseGrace);
  if (!refused_ || refusalLogged_) {
    shutdownTls();
    return;
  }
  struct RefusedRequest {
    std::shared_ptr<Connection> self;
    void operator()(beast::error_code ec, std::size_t n) const {
      self->reading_ = false;
      if (!ec) self->noteRefusedRequest(std::string_view(self->discard_.data(), n));
      if (ec) self->logRefusal();
      if (ec || self->refusalLogged_) {
        self->shutdownTls();
        return;
      }
      self->reading_ = true;
      self->stream_.tls()->async_read_some(asio::buffer(self->discard_), *this);
    }
  };
  reading_ = true;
  tls->async_read_some(asio::buffer(discard_), RefusedRequest{shared_from_this()});
}

// Answered in the clear, since the client speaks no TLS, and then closed.
void Connection::answerPlainRequest(std::string_view bytes) {
  static constexpr std::string_view kBody = "This port speaks HTTPS: ask for https://.\n";
  static const std::string kAnswer =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
      std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kBody);
  exchange_.received = std::chrono::system_clock::now();
  exchange_.started = accepted_;
  exchange_.requestLine = firstLine(bytes);
  exchange_.sentStatus = 400;
  exchange_.sentBytes = kBody.size();
  stream_.transport().expires_after(core_.settings.limits.writeTimeout);
  asio::async_write(stream_.transport(), asio::buffer(kAnswer),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      AccessRecord record;
                      record.remoteAddress = self->remoteAddress_;
                      record.requestLine = self->exchange_.requestLine;
                      record.status = self->exchange_.sentStatus;
                      record.bodyBytes = self->exchange_.sentBytes;
                      record.received = self->exchange_.received;
                      record.taken = std::chrono::steady_clock::now() - self->exchange_.started;
                      self->core_.accessLog.write(record);
                      if (ec) {
                        self->stream_.transport().close();
                        return;
                      }
                      self->drainTransport(true);
                    });
}

void Connection::shutdownTls() {
  reading_ = true;
  stream_.tls()->async_shutdown([self = shared_from_this()](beast::error_code) {
    self->reading_ = false;
    self->drainTransport(false);
  });
}

// Ends our side first and reads what the client still sends for a moment (drainThenClose); the
// bytes of a refused request read on the way are noted for its log line.
void Connection::drainTransport(bool startTimer) {
  if (startTimer) stream_.transport().expires_after(kCloseGrace);
  reading_ = true;  // a stopping host need not wait for the drain
  const bool draining = detail::drainThenClose(
      stream_.transport(), asio::buffer(discard_),
      [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        // Over TLS the refused request was read before, in the clear.
        if (self->refused_ && !self->refusalLogged_) {
          if (!ec) self->noteRefusedRequest(std::string_view(self->discard_.data(), n));
          if (ec) self->logRefusal();
        }
        if (ec) self->reading_ = false;
      });
  if (!draining) {
    reading_ = false;
    if (refused_) logRefusal();
    stream_.transport().close();
  }
}

}  // namespace

void Host::Core::accept(tcp::acceptor& on, bool tls) {
  asio::io_context& context = *contexts[nextContext];
  nextContext = (nextContext + 1) % contexts.size();
  on.async_accept(asio::make_strand(context), [this, &on, tls](beast::error_code ec,
                                                               tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || stopping) return;
      logMessage(LogLevel::Error, "accept failed: " + ec.message());
    } else {
      std::make_shared<Connection>(*this, std::move(socket), tls ? currentTls() : nullptr)->start();
    }
    if (!stopping) accept(on, tls);
  });
}

void Host::Core::stop() {
  {
    std::lock_guard lock(stateMutex);
    if (!started || stopped || stopping) return;
    stopping = true;
  }
  // Before anything closes: a load balancer asking now learns to send elsewhere.
  readiness->draining();
  logMessage(LogLevel::Info, "draining: no new requests, running pages may finish");
  asio::post(*contexts.front(), [this] {
    // Connections the system accepted before the stop have sent their requests: they are told
    // that the server is stopping instead of being reset with the listening socket.
    const auto closeAccepting = [this](std::optional<tcp::acceptor>& acceptorOf, bool tls) {
      if (!acceptorOf) return;
      beast::error_code ec;
      acceptorOf->non_blocking(true, ec);
      while (!ec) {
        tcp::socket socket(asio::make_strand(*contexts[nextContext]));
        nextContext = (nextContext + 1) % contexts.size();
        acceptorOf->accept(socket, ec);
        if (!ec) {
          std::make_shared<Connection>(*this, std::move(socket), tls ? currentTls() : nullptr)
              ->start();
        }
      }
      acceptorOf->close(ec);
    };
    closeAccepting(acceptor, false);
    closeAccepting(tlsAcceptor, true);
  });
  const auto deadline = std::chrono::steady_clock::now() + settings.limits.drainTimeout;
  if (!pool->drain(deadline)) {
    logMessage(LogLevel::Warning, "pages still running after the drain time-out");
  }
  // The requests the drain dropped are answered 503 by the I/O threads.
  const auto refusalsDue = std::chrono::steady_clock::now() + kRefusalGrace;
  while (refusalsPending > 0 && std::chrono::steady_clock::now() < refusalsDue) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Connections between requests are closed; those still sending get until the deadline.
  for (;;) {
    std::vector<std::shared_ptr<Connection>> alive;
    {
      std::lock_guard lock(connectionsMutex);
      for (const auto& [raw, weak] : connections) {
        if (auto connection = weak.lock()) alive.push_back(std::move(connection));
      }
    }
    if (alive.empty() || std::chrono::steady_clock::now() >= deadline) break;
    for (const auto& connection : alive) connection->interruptIdle();
    alive.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  work.clear();
  for (const auto& context : contexts) context->stop();
  for (std::thread& thread : ioThreads) thread.join();
  ioThreads.clear();
  ioStopped = true;
  readiness->stop();  // a stopped host probes nothing
  {
    std::lock_guard lock(stateMutex);
    stopped = true;
  }
  stateChanged.notify_all();
}

// The request paths of the native pages and of every page file below the site, as found now: a
// file added later is counted as `other`, so the label's values stay a bounded set.
std::vector<std::string> Host::Core::pageLabels() const {
  std::vector<std::string> labels;
  for (const auto& [path, page] : pages) labels.push_back(path);
  for (const char* own : detail::kOperationsPages) labels.push_back(settings.admin.path + own);
  std::error_code ec;
  auto entry = std::filesystem::recursive_directory_iterator(
      siteRoot, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && entry != std::filesystem::recursive_directory_iterator(); entry.increment(ec)) {
    if (!entry->is_regular_file(ec)) continue;
    const std::string name = entry->path().filename().string();
    for (const std::string& extension : kinds.extensions()) {
      if (name.size() <= extension.size() || !name.ends_with(extension)) continue;
      const std::string relative = entry->path().lexically_relative(siteRoot).generic_string();
      labels.push_back("/" + relative.substr(0, relative.size() - extension.size()));
    }
  }
  return labels;
}

std::string Host::Core::metricsText() const {
  MetricsText out;
  metrics->render(out);
  using Type = MetricsText::Type;
  out.family("aspservice_http_requests_queued", Type::Gauge, "Requests waiting for a worker.");
  out.sample("aspservice_http_requests_queued", {}, static_cast<double>(pool->queued()));
  out.family("aspservice_workers", Type::Gauge, "Workers running pages.");
  out.sample("aspservice_workers", {}, settings.workers);
  out.family("aspservice_http_connections_open", Type::Gauge, "Client connections open.");
  out.sample("aspservice_http_connections_open", {}, static_cast<double>(connectionCount.load()));
  for (const MetricsSource& source : metricSources) source(out);
  renderProcessMetrics(out);
  return out.text();
}

Host::Host(HostSettings settings) : core_(std::make_shared<Core>(std::move(settings))) {}

Host::~Host() {
  stop();
  beast::error_code ec;
  if (core_->acceptor) core_->acceptor->close(ec);
  if (core_->tlsAcceptor) core_->tlsAcceptor->close(ec);
}

void Host::addPage(std::string path, Page page) {
  assert(!core_->started && "pages are added before the host starts");
  core_->pages[std::move(path)] = std::move(page);
}

void Host::addAdminRoute(std::string name, AdminPage page) {
  assert(!core_->started && "admin pages are added before the host starts");
  core_->admin.add(std::move(name), std::move(page));
}

void Host::addPageKind(std::string extension, PageLoader loader) {
  assert(!core_->started && "page kinds are added before the host starts");
  core_->kinds.add(std::move(extension), std::move(loader));
}

void Host::addMetrics(MetricsSource source) {
  assert(!core_->started && "metrics sources are added before the host starts");
  core_->metricSources.push_back(std::move(source));
}

void Host::countRowsWith(std::uint64_t (*counter)() noexcept) {
  assert(!core_->started && "the row counter is set before the host starts");
  core_->rowCounter = counter;
}

void Host::addReadinessProbe(std::string name, bool needed, std::function<std::string()> check) {
  assert(!core_->started && "readiness probes are added before the host starts");
  core_->probes.push_back({std::move(name), needed, std::move(check)});
}

bool Host::reopenAccessLog() { return core_->accessLog.reopen(); }

void Host::start() {
  Core& core = *core_;
  detail::addOperationsPages(
      *this, [&core] { return core.readiness->report(); }, [&core] { return core.metricsText(); });
  core.metrics = std::make_unique<HostMetrics>(core.pageLabels());
  core.readiness = std::make_unique<Readiness>(
      std::move(core.probes), [](const std::string& name, const std::string& message) {
        if (message.empty()) {
          logMessage(LogLevel::Info, "connection '" + name + "' is up again");
        } else {
          logMessage(LogLevel::Warning, "connection '" + name + "' is down: " + message);
        }
      });
  core.readiness->start();
  for (unsigned i = 0; i < core.settings.ioThreads; ++i) {
    core.contexts.push_back(std::make_unique<asio::io_context>(1));
    // A timer makes the context's reactor (its epoll, wake-up and timer descriptors) now instead of
    // with its first connection, so that the host's descriptors stay as they were at its start.
    const asio::steady_timer makesTheReactor(*core.contexts.back());
  }
  if (!core.settings.listenPlain && !core.settings.tls) {
    throw std::runtime_error("nothing to listen on: no plain listener and no TLS listener");
  }
  if (core.settings.tls) {
    std::vector<std::string> warnings;
    core.tlsContext = loadTlsContext(*core.settings.tls, warnings);
    for (const std::string& warning : warnings) logMessage(LogLevel::Warning, warning);
  }
  if (core.settings.listenPlain) {
    core.acceptor.emplace(
        listenOn(*core.contexts.front(), core.settings.listenHost, core.settings.listenPort));
    const tcp::endpoint bound = core.acceptor->local_endpoint();
    core.boundPort = bound.port();
    core.boundAddress = bound.address().to_string();
  }
  if (core.settings.tls) {
    core.tlsAcceptor.emplace(listenOn(*core.contexts.front(), core.settings.tls->listenHost,
                                      core.settings.tls->listenPort));
    const tcp::endpoint bound = core.tlsAcceptor->local_endpoint();
    core.tlsBoundPort = bound.port();
    core.tlsBoundAddress = bound.address().to_string();
  }

  core.pool.emplace(core.settings.workers, core.settings.queue);
  for (const auto& context : core.contexts) core.work.push_back(asio::make_work_guard(*context));
  if (core.acceptor) core.accept(*core.acceptor, false);
  if (core.tlsAcceptor) core.accept(*core.tlsAcceptor, true);
  for (const auto& context : core.contexts) {
    core.ioThreads.emplace_back([&context = *context] { context.run(); });
  }
  std::lock_guard lock(core.stateMutex);
  core.started = true;
}

std::uint16_t Host::port() const { return core_->boundPort; }
std::string Host::address() const { return core_->boundAddress; }
std::uint16_t Host::tlsPort() const { return core_->tlsBoundPort; }
std::string Host::tlsAddress() const { return core_->tlsBoundAddress; }

std::vector<std::string> Host::reloadTls() {
  std::vector<std::string> warnings;
  if (!core_->settings.tls) return warnings;
  auto context = loadTlsContext(*core_->settings.tls, warnings);
  std::lock_guard lock(core_->tlsMutex);
  core_->tlsContext = std::move(context);
  return warnings;
}

void Host::beginDrain() {
  core_->draining = true;
  if (core_->readiness) core_->readiness->draining();
}

bool Host::draining() const { return core_->draining; }

void Host::stop() {
  core_->draining = true;
  core_->stop();
}

void Host::wait() {
  std::unique_lock lock(core_->stateMutex);
  core_->stateChanged.wait(lock, [&] { return !core_->started || core_->stopped; });
}

}  // namespace asp::web
