// The compressors behind CompressingStream: zlib's deflate in its gzip wrapper, and libzstd's
// streaming compression.
#include "platform/web/compressing_stream.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <optional>

#include "src/automation/status.h"

namespace asp::web {

namespace {

// zstd's window at every level (512 KiB): a client decodes with at most this much history. A
// compressor's own memory grows with the level: about 1.3 MiB at level 1, 13 MiB at 9, 82 MiB
// at 19.
constexpr int kZstdWindowLog = 19;
// A compressor larger than this is not kept for the thread's next response: at the slow levels that
// need one, making it anew costs little beside the compressing, and workers do not each hold one.
constexpr std::size_t kLargestSpare = 8 * 1024 * 1024;
// zlib's own window (32 KiB, the most gzip has) in its gzip wrapper.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kGzipMemLevel = 8;
// A send's compressed bytes are kept for the next one unless a large piece made them larger.
constexpr std::size_t kKeptOutput = 1024 * 1024;
// zlib counts its input in 32-bit lengths.
constexpr std::size_t kLargestGzipInput = std::size_t{1} << 30;

[[noreturn]] void compressionFailed(std::string_view why) {
  throw AutomationError(kFail, "Compressing the response failed: " + std::string(why), "Response");
}

// Room for at least `least` more bytes after the first `used` of `out`.
char* roomAfter(std::string& out, std::size_t used, std::size_t least) {
  if (out.size() < used + least) out.resize(std::max(used + least, out.size() * 2));
  return out.data() + used;
}

}  // namespace

// One compressed stream at a time: add the pieces, then flush or end; reset starts the next.
class Compressor {
 public:
  explicit Compressor(int level) : level_(level) {}
  virtual ~Compressor() = default;
  int level() const noexcept { return level_; }

  // The memory the compressor holds between streams.
  virtual std::size_t memory() const noexcept = 0;
  // Starts a new stream; `size`, when known, is the whole of its input.
  virtual void reset(std::optional<std::uint64_t> size) = 0;
  // Each appends to `out` what the compressor has ready; `add` may hold bytes back, `flush` hands
  // out everything added so far, `end` that and the end of the stream.
  virtual void add(std::string_view in, std::string& out) = 0;
  virtual void flush(std::string& out) = 0;
  virtual void end(std::string& out) = 0;

 private:
  int level_;
};

namespace {

class GzipCompressor final : public Compressor {
 public:
  explicit GzipCompressor(int level) : Compressor(level) {
    if (deflateInit2(&stream_, level, Z_DEFLATED, kGzipWindowBits, kGzipMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~GzipCompressor() override { deflateEnd(&stream_); }

  // deflate's window and hash tables as zlib's documentation sizes them.
  std::size_t memory() const noexcept override {
    return (std::size_t{1} << (kGzipWindowBits - 16 + 2)) + (std::size_t{1} << (kGzipMemLevel + 9));
  }
  void reset(std::optional<std::uint64_t>) override { deflateReset(&stream_); }
  void add(std::string_view in, std::string& out) override {
    while (in.size() > kLargestGzipInput) {
      run(in.substr(0, kLargestGzipInput), Z_NO_FLUSH, out);
      in.remove_prefix(kLargestGzipInput);
    }
    run(in, Z_NO_FLUSH, out);
  }
  void flush(std::string& out) override { run({}, Z_SYNC_FLUSH, out); }
  void end(std::string& out) override { run({}, Z_FINISH, out); }

 private:
  void run(std::string_view in, int mode, std::string& out) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    std::size_t used = out.size();
    for (;;) {
      const std::size_t room = std::max<std::size_t>(in.size() / 2, 16 * 1024);
      stream_.next_out = reinterpret_cast<Bytef*>(roomAfter(out, used, room));
      stream_.avail_out = static_cast<uInt>(out.size() - used);
      const uInt before = stream_.avail_out;
      const int result = deflate(&stream_, mode);
      used += before - stream_.avail_out;
      if (result == Z_STREAM_ERROR) compressionFailed("zlib's state is broken");
      // Done once the input is taken and the output did not fill (with Z_FINISH: the trailer out).
      if (mode == Z_FINISH ? result == Z_STREAM_END
                           : stream_.avail_in == 0 && stream_.avail_out != 0) {
        break;
      }
    }
    out.resize(used);
  }

  z_stream stream_{};
};

class ZstdCompressor final : public Compressor {
 public:
  explicit ZstdCompressor(int level) : Compressor(level), context_(ZSTD_createCCtx()) {
    if (!context_) throw std::bad_alloc();
    check(ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level));
    check(ZSTD_CCtx_setParameter(context_, ZSTD_c_windowLog, kZstdWindowLog));
    check(ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1));
  }
  ~ZstdCompressor() override { ZSTD_freeCCtx(context_); }

  std::size_t memory() const noexcept override { return ZSTD_sizeof_CCtx(context_); }
  void reset(std::optional<std::uint64_t> size) override {
    check(ZSTD_CCtx_reset(context_, ZSTD_reset_session_only));
    check(ZSTD_CCtx_setPledgedSrcSize(context_, size ? *size : ZSTD_CONTENTSIZE_UNKNOWN));
  }
  void add(std::string_view in, std::string& out) override { run(in, ZSTD_e_continue, out); }
  void flush(std::string& out) override { run({}, ZSTD_e_flush, out); }
  void end(std::string& out) override { run({}, ZSTD_e_end, out); }

 private:
  static void check(std::size_t result) {
    if (ZSTD_isError(result)) compressionFailed(ZSTD_getErrorName(result));
  }

  void run(std::string_view in, ZSTD_EndDirective mode, std::string& out) {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    std::size_t used = out.size();
    for (;;) {
      const std::size_t room = std::max(in.size() / 2, ZSTD_CStreamOutSize());
      ZSTD_outBuffer output{roomAfter(out, used, room), out.size() - used, 0};
      const std::size_t left = ZSTD_compressStream2(context_, &output, &input, mode);
      used += output.pos;
      check(left);
      if (mode == ZSTD_e_continue ? input.pos == input.size : left == 0) break;
    }
    out.resize(used);
  }

  ZSTD_CCtx* context_;
};

}  // namespace

std::unique_ptr<Compressor> makeGzipCompressor(int level) {
  return std::make_unique<GzipCompressor>(level);
}
std::unique_ptr<Compressor> makeZstdCompressor(int level) {
  return std::make_unique<ZstdCompressor>(level);
}

namespace {

int levelOf(ContentCoding coding, const Compression& settings) {
  return coding == ContentCoding::Gzip ? settings.gzipLevel : settings.zstdLevel;
}

// The thread's spare compressor of each coding, indexed by ContentCoding.
thread_local std::array<std::unique_ptr<Compressor>, 3> spares;

std::unique_ptr<Compressor> lease(ContentCoding coding, const Compression& settings,
                                  std::optional<std::uint64_t> size) {
  const int level = levelOf(coding, settings);
  std::unique_ptr<Compressor> compressor = std::move(spares[static_cast<std::size_t>(coding)]);
  if (!compressor || compressor->level() != level) {
    compressor.reset();
    compressor = codingRow(coding).make(level);
  }
  compressor->reset(size);
  return compressor;
}

void giveBack(ContentCoding coding, std::unique_ptr<Compressor> compressor) {
  if (compressor && compressor->memory() <= kLargestSpare) {
    spares[static_cast<std::size_t>(coding)] = std::move(compressor);
  }
}

}  // namespace

bool compressesWhole(const CodingChoice& choice, const Compression& settings, std::uint64_t size) {
  return choice.coding != ContentCoding::Identity && size > 0 &&
         (size >= settings.minSize || !choice.identityAcceptable);
}

CompressingStream::CompressingStream(ResponseStream& out, CodingChoice choice,
                                     const Compression& settings)
    : out_(out), choice_(choice), settings_(settings) {}

CompressingStream::~CompressingStream() { giveBack(choice_.coding, std::move(compressor_)); }

void CompressingStream::send(const ResponseHead* head, std::span<const std::string_view> body,
                             bool last) {
  if (asItIs_) {
    out_.send(head, body, last);
    return;
  }
  ResponseHead compressedHead;
  if (head) {
    if (head->contentLength && !compressesWhole(choice_, settings_, *head->contentLength)) {
      asItIs_ = true;
      out_.send(head, body, last);
      return;
    }
    compressedHead = *head;
    compressedHead.contentEncoding = codingToken(choice_.coding);
  }
  if (!compressor_) {
    compressor_ = lease(choice_.coding, settings_, head ? head->contentLength : std::nullopt);
  }
  compressed_.clear();
  for (const std::string_view piece : body) compressor_->add(piece, compressed_);
  if (last) {
    compressor_->end(compressed_);
  } else {
    compressor_->flush(compressed_);
  }
  if (head && head->contentLength) compressedHead.contentLength = compressed_.size();
  const std::string_view piece = compressed_;
  out_.send(head ? &compressedHead : nullptr, std::span(&piece, 1), last);
  if (compressed_.capacity() > kKeptOutput) std::string().swap(compressed_);
}

std::string compressWhole(ContentCoding coding, const Compression& settings,
                          std::string_view body) {
  std::unique_ptr<Compressor> compressor = lease(coding, settings, body.size());
  std::string compressed;
  compressor->add(body, compressed);
  compressor->end(compressed);
  giveBack(coding, std::move(compressor));
  return compressed;
}

}  // namespace asp::web
