/*
 * Checks that appendResponseHead writes the same bytes as Boost.Beast for the same status, fields
 * and framing. For each case, libraryHead builds the reference text through Beast's own response
 * type, and the test compares the two strings whole, so field order, spelling and line ends all
 * count. A field added to the host's head must be set in libraryHead too, at the same position.
 */
#include "platform/web/detail/response_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>

namespace asp::web::detail {
namespace {

namespace http = boost::beast::http;

// The head as the HTTP library writes it for the same fields, set in the host's order.
std::string libraryHead(const ResponseHead& head, const HeadFraming& framing) {
  http::response<http::empty_body> response;
  response.version(framing.version);
  response.result(head.status);
  // Without a reason of its own, the response gets the library's standard phrase for the status.
  if (!head.reason.empty()) response.reason(head.reason);
  response.set(http::field::content_type, head.contentType);
  if (!head.contentEncoding.empty()) {
    response.set(http::field::content_encoding, head.contentEncoding);
  }
  if (framing.vary) response.set(http::field::vary, "Accept-Encoding");
  // This tests whether a length is given, not its value, so a length of 0 is still written. A
  // known length takes precedence over chunked; with neither, as in the HTTP/1.0 streamed case, no
  // framing field is set.
  if (head.contentLength) {
    response.content_length(*head.contentLength);
  } else if (framing.chunked) {
    response.chunked(true);
  }
  // The result depends on the version set above: HTTP/1.1 needs a Connection field only to close,
  // HTTP/1.0 only to stay open.
  response.keep_alive(framing.keepAlive);
  std::ostringstream text;
  text << response.base();
  return text.str();
}

TEST(ResponseHeadTest, IsTheLibrarysHeadByteForByte) {
  struct Case {
    const char* name;
    ResponseHead head;
    HeadFraming framing;
  };
  const Case cases[] = {
      {"a page with its length", {200, {}, "text/xml; charset=utf-8", 3187}, {}},
      {"streamed, chunked", {200, {}, "text/xml", std::nullopt}, {.chunked = true}},
      {"compressed", {200, {}, "text/xml", 120, "gzip"}, {.vary = true}},
      {"compressing site, body as it is", {200, {}, "text/plain", 0}, {.vary = true}},
      {"closing", {200, {}, "text/xml", 5}, {.keepAlive = false}},
      {"HTTP/1.0 kept open", {200, {}, "text/xml", 5}, {.version = 10}},
      {"HTTP/1.0 streamed",
       {200, {}, "text/xml", std::nullopt},
       {.version = 10, .keepAlive = false}},
      {"a reason of the page's own", {404, "Nothing Here", "text/html", 9}, {}},
      {"a status without a standard reason", {299, {}, "text/plain", 1}, {}},
      {"the largest status", {999, {}, "text/plain", 1}, {}},
      {"the error page", {500, {}, "text/plain; charset=utf-8", 52}, {.keepAlive = false}},
      {"an empty content type", {204, {}, "", 0}, {}},
      {"a large length", {200, {}, "application/octet-stream", 18446744073709551615ull}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Text already in the buffer shows that the head is appended and doesn't replace what was
    // there.
    std::string ours = "kept";
    appendResponseHead(ours, c.head, c.framing);
    EXPECT_EQ(ours, "kept" + libraryHead(c.head, c.framing));
  }
}

}  // namespace
}  // namespace asp::web::detail
