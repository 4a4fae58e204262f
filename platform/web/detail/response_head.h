// The status line and header fields a page's response starts with.
#pragma once

#include <string>

#include "platform/web/response_stream.h"

namespace asp::web::detail {

// What the host adds to a page's own head.
struct HeadFraming {
  unsigned version = 11;  // 10 or 11
  bool vary = false;      // the site compresses: the body depends on Accept-Encoding
  bool chunked = false;   // HTTP/1.1 without a known length
  bool keepAlive = true;
  // Further fields, each "Name: value\r\n", written after Vary (CORS, a converted format's).
  std::string_view fields = {};
};

// Appends the head of `head` with `framing` to `out`: the bytes the HTTP library's serializer
// writes for the same fields in the same order (Content-Type, Content-Encoding, Vary, then the
// length or Transfer-Encoding, then Connection where the version's default does not hold),
// built without a stream or a field list, as every page's response has one.
void appendResponseHead(std::string& out, const ResponseHead& head, const HeadFraming& framing);

// Appends one field line, "Name: value\r\n", as HeadFraming::fields holds them.
void appendField(std::string& out, std::string_view name, std::string_view value);

}  // namespace asp::web::detail
