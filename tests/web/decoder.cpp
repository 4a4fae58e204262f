/*
 * Decompresses a gzip or zstd body piece by piece, keeping the library's stream state between
 * calls so that a body may be split at any byte. Each feed drains the output through a fixed
 * buffer into the caller's string and records when the compressed stream ends; bytes after that
 * end make it fail. A truncated body therefore feeds successfully but never reports an end, which
 * is why decode returns both facts.
 */
#include "tests/web/decoder.h"

#include <zlib.h>
#include <zstd.h>

#include <array>
#include <stdexcept>

namespace asp::web::test {

struct Decoder::State {
  ContentCoding coding;
  z_stream gzip{};
  ZSTD_DCtx* zstd = nullptr;
};

Decoder::Decoder(ContentCoding coding) : state_(std::make_unique<State>()) {
  state_->coding = coding;
  if (coding == ContentCoding::Gzip) {
    // Window bits of 15 allow the largest window, and the added 16 makes zlib expect a gzip header
    // and trailer.
    if (inflateInit2(&state_->gzip, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2");
  } else {
    state_->zstd = ZSTD_createDCtx();
    if (!state_->zstd) throw std::runtime_error("ZSTD_createDCtx");
  }
}

Decoder::~Decoder() {
  if (state_->coding == ContentCoding::Gzip) {
    inflateEnd(&state_->gzip);
  } else {
    ZSTD_freeDCtx(state_->zstd);
  }
}

bool Decoder::feed(std::string_view bytes, std::string& out) {
  std::array<char, 64 * 1024> room;
  if (state_->coding == ContentCoding::Gzip) {
    z_stream& z = state_->gzip;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    while (z.avail_in > 0 || !ended_) {
      if (ended_) return false;
      z.next_out = reinterpret_cast<Bytef*>(room.data());
      z.avail_out = static_cast<uInt>(room.size());
      const int result = inflate(&z, Z_NO_FLUSH);
      out.append(room.data(), room.size() - z.avail_out);
      if (result == Z_STREAM_END) {
        // No return yet: the loop condition and the final check still have to see whether input
        // remains behind the trailer.
        ended_ = true;
      } else if (result == Z_BUF_ERROR) {
        // Z_BUF_ERROR means no progress was possible. With all input used it only asks for the
        // next piece, as after an empty feed or output that exactly filled the buffer.
        return z.avail_in == 0;
      } else if (result != Z_OK) {
        return false;
      }
      if (z.avail_in == 0 && z.avail_out != 0) break;
    }
    return !(ended_ && z.avail_in > 0);
  }
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  for (;;) {
    if (ended_ && input.pos < input.size) return false;
    ZSTD_outBuffer output{room.data(), room.size(), 0};
    const std::size_t left = ZSTD_decompressStream(state_->zstd, &output, &input);
    if (ZSTD_isError(left)) return false;
    out.append(room.data(), output.pos);
    if (left == 0) ended_ = true;
    // A full output buffer may leave decoded bytes inside the context, so input being used up is
    // not enough to stop.
    if (input.pos == input.size && output.pos < output.size) return true;
  }
}

Decoded decode(ContentCoding coding, std::string_view body) {
  Decoder decoder(coding);
  Decoded decoded;
  decoded.valid = decoder.feed(body, decoded.text);
  decoded.ended = decoder.ended();
  return decoded;
}

}  // namespace asp::web::test
