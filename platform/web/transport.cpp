// A connection's transport: the write with progress and the listening sockets.
#include "platform/web/detail/transport.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

namespace asp::web::detail {

namespace {

// Keeps a write's page listed in its StalledPages while the write waits, and unlisted otherwise.
class StallListing {
 public:
  explicit StallListing(StallWatch watch) : watch_(watch) {}
  // Every return from the write passes here, so no page stays listed after its write ends.
  ~StallListing() { moving(); }
  StallListing(const StallListing&) = delete;
  StallListing& operator=(const StallListing&) = delete;
  void waiting() {
    // listed_ pairs each stalled() with one moving(), though the write calls this on every round
    // without room. A watch with stalls must have a ticket too.
    if (!watch_.stalls || listed_) return;
    watch_.stalls->stalled(*watch_.ticket);
    listed_ = true;
  }
  void moving() {
    if (!listed_) return;
    watch_.stalls->moving(*watch_.ticket);
    listed_ = false;
  }
  bool cut() const { return watch_.ticket && watch_.ticket->cut(); }

 private:
  StallWatch watch_;
  bool listed_ = false;
};

}  // namespace

// Sends without blocking and, when the socket is full, polls and tries again. The timeout runs
// from the last progress, not over the whole write: bytes the socket took, or bytes the peer
// acknowledged. The entries of `buffers` are advanced in place, so the caller cannot send them
// again.
beast::error_code writeWithProgress(int fd, std::vector<asio::const_buffer>& buffers,
                                    std::chrono::milliseconds timeout,
                                    const std::atomic<bool>& ioStopped, StallWatch watch) {
  StallListing listing(watch);
  if (listing.cut()) return asio::error::connection_aborted;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // -1 means no reading yet, so the first one cannot pass for progress.
  int unacknowledged = -1;
  std::array<iovec, 8> vectors{};
  std::size_t first = 0;
  while (first < buffers.size()) {
    const std::size_t count = std::min(vectors.size(), buffers.size() - first);
    for (std::size_t i = 0; i < count; ++i) {
      vectors[i].iov_base = const_cast<void*>(buffers[first + i].data());
      vectors[i].iov_len = buffers[first + i].size();
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    const ssize_t written = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written >= 0) {
      if (written > 0) {
        deadline = std::chrono::steady_clock::now() + timeout;
        listing.moving();
      }
      auto left = static_cast<std::size_t>(written);
      // With buffers of 100 and 50 bytes and 120 written, the first is passed and the second keeps
      // its last 30. Empty buffers are passed even when nothing was written; otherwise the loop
      // could not end on them.
      while (first < buffers.size() && left >= buffers[first].size()) {
        left -= buffers[first].size();
        ++first;
      }
      if (left > 0) buffers[first] += left;
      continue;
    }
    if (errno == EINTR) continue;
    if (listing.cut()) return asio::error::connection_aborted;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return beast::error_code(errno, boost::system::system_category());
    }
    if (ioStopped) return asio::error::operation_aborted;
    const auto now = std::chrono::steady_clock::now();
    int queued = 0;
    // SIOCOUTQ counts the bytes not yet acknowledged: a fall from 90000 to 60000 shows a slow
    // client receiving even while the socket has no room for more.
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0) {
      if (unacknowledged >= 0 && queued < unacknowledged) {
        deadline = now + timeout;
        listing.moving();  // the client takes bytes: it waits again from the back of the list
      }
      unacknowledged = queued;
    }
    listing.waiting();
    if (now >= deadline) return beast::error::timeout;
    // The 200 ms cap bounds how long a stop, a cut or a falling queue goes unseen.
    const auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                    std::chrono::milliseconds(200));
    pollfd room{fd, POLLOUT, 0};
    // Rounded up: 0.4 ms left becomes 1, where 0 would make poll return at once and the loop spin.
    const int ready = ::poll(
        &room, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (ready < 0 && errno != EINTR) {
      return beast::error_code(errno, boost::system::system_category());
    }
  }
  return {};
}

tcp::acceptor listenOn(asio::io_context& context, const std::string& host, std::uint16_t port) {
  tcp::resolver resolver(context);
  beast::error_code ec;
  const auto endpoints =
      resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty())
    throw std::runtime_error("cannot resolve the listen address " + host);
  const tcp::endpoint endpoint = *endpoints.begin();
  tcp::acceptor acceptor(context);
  acceptor.open(endpoint.protocol(), ec);
  // Must come before bind: on Linux it lets a restarted host take the port while old connections
  // are in TIME_WAIT. Each step runs only while ec is clear, so the message gives the first
  // failure.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                             ec.message());
  }
  return acceptor;
}

}  // namespace asp::web::detail
