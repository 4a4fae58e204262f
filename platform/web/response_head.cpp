/*
 * Writes the status line and header fields of a response into a string that the caller owns and
 * that is only appended to. The page's side comes in as a ResponseHead, the connection's side as a
 * HeadFraming, and the protocol version in the framing decides how the end of the body and the
 * life of the connection are announced.
 */
#include "platform/web/detail/response_head.h"

#include <boost/beast/http/status.hpp>
#include <charconv>

namespace asp::web::detail {

namespace {

// The largest 64-bit value has 20 digits, so the buffer always suffices and the conversion cannot
// fail.
void appendNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

void appendResponseHead(std::string& out, const ResponseHead& head, const HeadFraming& framing) {
  namespace http = boost::beast::http;
  out += framing.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  // Three digits, as the status is below 1000 (the library refuses any other).
  const unsigned status = head.status;
  // Status 404 gives 404 / 100 = 4, then 40 % 10 = 0, then 404 % 10 = 4.
  out += static_cast<char>('0' + status / 100 % 10);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  if (head.reason.empty()) {
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    out.append(reason.data(), reason.size());
  } else {
    out += head.reason;
  }
  out += "\r\n";
  appendField(out, "Content-Type", head.contentType);
  if (!head.contentEncoding.empty()) appendField(out, "Content-Encoding", head.contentEncoding);
  if (framing.vary) appendField(out, "Vary", "Accept-Encoding");
  // Appended as it stands, so the text must consist of whole header lines, each with its own CRLF.
  out += framing.fields;
  // A known length takes precedence over chunking, as HTTP does not let a message carry both
  // fields.
  if (head.contentLength) {
    out += "Content-Length: ";
    appendNumber(out, *head.contentLength);
    out += "\r\n";
  } else if (framing.chunked) {
    appendField(out, "Transfer-Encoding", "chunked");
  }
  // HTTP/1.1 connections persist unless told otherwise and HTTP/1.0 ones close, so the field is
  // written just where the connection departs from its version's default.
  if (framing.version >= 11 && !framing.keepAlive) appendField(out, "Connection", "close");
  if (framing.version < 11 && framing.keepAlive) appendField(out, "Connection", "keep-alive");
  // The empty line ends the head; whatever is appended next is body.
  out += "\r\n";
}

}  // namespace asp::web::detail
