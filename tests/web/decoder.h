// Decoders of compressed response bodies for the tests: zlib's inflate for gzip, libzstd's
// streaming decompression for zstd. They tell a body whose compressed stream ended apart from one
// that was cut, as a careful client does.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/web/content_coding.h"

namespace asp::web::test {

class Decoder {
 public:
  // Requires: `coding` is not Identity.
  explicit Decoder(ContentCoding coding);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes the next bytes of the body, appending what they give to `out`; false once the bytes
  // are not a compressed stream of the coding (or go on past its end).
  bool feed(std::string_view bytes, std::string& out);
  // Whether the compressed stream has ended: its trailer (gzip) or frame end (zstd) arrived.
  bool ended() const noexcept { return ended_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool ended_ = false;
};

struct Decoded {
  std::string text;
  bool valid = false;  // every byte was part of the compressed stream
  bool ended = false;
};
Decoded decode(ContentCoding coding, std::string_view body);

}  // namespace asp::web::test
