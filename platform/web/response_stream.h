// ResponseStream: the one seam between a page's Response object, on its worker thread, and the
// connection that carries the response (whose socket the worker writes while the page runs).
//
// The Response decides what goes out and when (its buffer, the headers, the end); the stream only
// frames and writes. `send` blocks the worker until the connection has written the bytes, so the
// pieces are never copied and a slow client holds the page back instead of filling memory. The
// connection bounds each send by its write time-out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace asp::web {

struct ResponseHead {
  unsigned status = 200;
  std::string reason;       // empty: the standard reason of `status`
  std::string contentType;  // the whole header value, charset included
  // Known when the whole body goes in the first send; otherwise the body is streamed (chunked for
  // HTTP/1.1, delimited by closing the connection for HTTP/1.0).
  std::optional<std::uint64_t> contentLength;
  // The Content-Encoding token of a compressed body (a static string); empty for a body as it is.
  std::string_view contentEncoding = {};
};

class ResponseStream {
 public:
  // Writes `head` (given on the first send only), then the pieces of `body` in order, then, with
  // `last`, the end of the response. The pieces need stay valid only for the call. Raises
  // AutomationError when the client has gone away or the write time-out passed; the stream is
  // then broken and every later send raises too.
  virtual void send(const ResponseHead* head, std::span<const std::string_view> body,
                    bool last) = 0;

 protected:
  ~ResponseStream() = default;
};

}  // namespace asp::web
