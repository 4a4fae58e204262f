// A connection's transport: plain TCP or TLS over it, the synchronous write with progress a
// page's worker sends its response with (over TLS, the records it encrypts), the drain that ends a
// connection, and the listening sockets. A stream belongs to one connection: its I/O thread, or the
// worker running its page while that thread does not touch it. writeWithProgress and listenOn keep
// nothing.
#pragma once

#include <sys/uio.h>

// clang-format off
#include <utility>  // before Asio, whose headers use std::exchange without including it
// clang-format on

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/web/detail/client_shares.h"

namespace asp::web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// While a page runs, nothing else reads or writes its connection's socket: the next request is read
// only after the page is done, and the socket stays open while the page holds the connection. So
// the worker writes it itself (over TLS: the records it encrypts), without waking the I/O thread
// and waiting for it. It waits for room in slices, to notice the host's I/O ending. The write
// time-out counts from the last progress: a byte taken into the send buffer, or a byte of it that
// the client acknowledged. (Room in the buffer is reported only once a third of it is free, and a
// buffer segment is freed only once all of it is acknowledged: a steady slow reader may free
// nothing for many seconds while it takes every byte it is sent.) While it waits, the page is
// listed in `stalls` (when given) under `ticket`; a page cut there ends its write at once with
// asio::error::connection_aborted.
struct StallWatch {
  StalledPages* stalls = nullptr;
  StalledPages::Ticket* ticket = nullptr;
};
beast::error_code writeWithProgress(int fd, std::vector<asio::const_buffer>& buffers,
                                    std::chrono::milliseconds timeout,
                                    const std::atomic<bool>& ioStopped, StallWatch watch = {});

// A socket listening on `host`:`port` (0: any free port) for `context`; throws
// std::runtime_error with the address when it cannot.
tcp::acceptor listenOn(asio::io_context& context, const std::string& host, std::uint16_t port);

// The transport under a TLS stream: the TCP stream, whose time-outs the handshake and reads keep,
// with a synchronous write that follows the write time-out rule of writeWithProgress, for the
// records a page's worker encrypts and sends itself. The worker never reads: renegotiation is
// off, so a write has nothing to wait for from the client.
class TlsTransport : public beast::tcp_stream {
 public:
  explicit TlsTransport(tcp::socket socket) : beast::tcp_stream(std::move(socket)) {}

  // Requires: called before the first write.
  void limitWrites(std::chrono::milliseconds timeout, const std::atomic<bool>& ioStopped,
                   StallWatch watch = {}) {
    writeTimeout_ = timeout;
    ioStopped_ = &ioStopped;
    watch_ = watch;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    std::vector<asio::const_buffer> pieces(asio::buffer_sequence_begin(buffers),
                                           asio::buffer_sequence_end(buffers));
    const std::size_t size = asio::buffer_size(buffers);
    ec = writeWithProgress(socket().native_handle(), pieces, writeTimeout_, *ioStopped_, watch_);
    return ec ? 0 : size;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers&, beast::error_code& ec) {
    ec = asio::error::operation_not_supported;
    return 0;
  }

 private:
  std::chrono::milliseconds writeTimeout_{};
  const std::atomic<bool>* ioStopped_ = nullptr;
  StallWatch watch_;
};

using TlsStream = asio::ssl::stream<TlsTransport>;

// A connection's bytes: plain TCP, or TLS over it. The time-outs, the socket and cancelling are
// the TCP stream's either way.
class ConnectionStream {
 public:
  // `tls`: null for plain TCP.
  ConnectionStream(tcp::socket socket, asio::ssl::context* tls) {
    if (tls) {
      stream_.emplace<TlsStream>(std::move(socket), *tls);
    } else {
      stream_.emplace<beast::tcp_stream>(std::move(socket));
    }
  }

  beast::tcp_stream& transport() {
    if (TlsStream* stream = tls()) return stream->next_layer();
    return std::get<beast::tcp_stream>(stream_);
  }
  TlsStream* tls() { return std::get_if<TlsStream>(&stream_); }
  // Calls `use` with the stream the HTTP bytes go through.
  template <class Use>
  void visit(Use&& use) {
    if (TlsStream* stream = tls()) {
      use(*stream);
    } else {
      use(std::get<beast::tcp_stream>(stream_));
    }
  }

 private:
  std::variant<std::monostate, beast::tcp_stream, TlsStream> stream_;
};

// The end of a connection that loses no response: ends our side of `transport` and reads what the
// client still sends until it closes too or the stream's time-out passes, then closes; so that
// unread request bytes do not turn the close into a reset that could destroy the response before it
// is read. `seen(error, bytes)` is told of each read into `room` (an error ends the drain) and is
// held, with whatever keeps `transport` alive, until then. False, and nothing read, when our side
// cannot be ended: the caller closes the stream.
template <class Seen>
bool drainThenClose(beast::tcp_stream& transport, asio::mutable_buffer room, Seen seen) {
  struct Drain {
    beast::tcp_stream& transport;
    asio::mutable_buffer room;
    Seen seen;
    void operator()(beast::error_code ec, std::size_t n) {
      seen(ec, n);
      if (ec) {
        transport.close();
        return;
      }
      transport.async_read_some(room, std::move(*this));
    }
  };
  beast::error_code ec;
  transport.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return false;
  transport.async_read_some(room, Drain{transport, room, std::move(seen)});
  return true;
}

}  // namespace asp::web::detail
