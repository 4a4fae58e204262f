// CompressingStream: a ResponseStream that compresses the body on its way to another one.
//
// Each send goes out as one compressed piece that decodes, on its own, to everything sent so far:
// a streamed response is flushed (zlib Z_SYNC_FLUSH, zstd ZSTD_e_flush) at every send and ended
// (the gzip trailer, the zstd frame's end) only by the send marked `last`. A response that stops
// without that send (a page that failed part way) is therefore cut in the compressed stream too,
// and no decoder takes what arrived for a whole body.
//
// A response whose first send is also its last (its length is known) is compressed whole and goes
// with its compressed Content-Length; when it is shorter than `minSize` and the client accepts an
// uncompressed body, or when it is empty, it goes as it is.
//
// Used by one thread at a time (a page's worker). The compressor's state is taken from the
// thread's spare when there is one and handed back at destruction, so a worker keeps at most one
// of each coding instead of making one per response (not one of the large states of zstd's slow
// levels); the memory a stream holds is that state plus one compressed send.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/web/response_stream.h"
#include "platform/web/settings.h"

namespace asp::web {

class Compressor;

class CompressingStream final : public ResponseStream {
 public:
  // Requires: `choice.coding` is not Identity. `out` and `settings` outlive the stream.
  CompressingStream(ResponseStream& out, CodingChoice choice, const Compression& settings);
  ~CompressingStream();
  CompressingStream(const CompressingStream&) = delete;
  CompressingStream& operator=(const CompressingStream&) = delete;

  // Raises as `out` does, and AutomationError when the compressor fails.
  void send(const ResponseHead* head, std::span<const std::string_view> body, bool last) override;

 private:
  ResponseStream& out_;
  CodingChoice choice_;
  const Compression& settings_;
  bool asItIs_ = false;  // the response went uncompressed
  std::unique_ptr<Compressor> compressor_;
  std::string compressed_;
};

// Whether a body known whole, of `size` bytes, is compressed for `choice`: not when it is empty (a
// 204 or 304 may carry no bytes), nor when it is shorter than min_size and the client takes it as
// it is.
bool compressesWhole(const CodingChoice& choice, const Compression& settings, std::uint64_t size);

// `body` compressed whole with `coding` (not Identity) at the settings' level: a host answer that
// does not go through a page.
std::string compressWhole(ContentCoding coding, const Compression& settings, std::string_view body);

}  // namespace asp::web
