#include "platform/web/converting_stream.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/web/response_format.h"
#include "src/automation/ascii.h"
#include "src/automation/status.h"

namespace asp::web {

namespace {

// The writers' buffer: small, as its bytes are handed on at every send anyway.
constexpr std::size_t kBufferSize = std::size_t{16} << 10;
// Sends of the page waiting for the converter at most: the page's worker runs ahead of the
// conversion by this much, no more.
constexpr std::size_t kQueued = 2;

}  // namespace

bool isConvertible(const ResponseHead& head) noexcept {
  const std::string_view type = head.contentType;
  constexpr std::string_view kXml = "text/xml";
  if (type.size() < kXml.size() || !equalsIgnoringAsciiCase(type.substr(0, kXml.size()), kXml)) {
    return false;
  }
  return type.size() == kXml.size() || type[kXml.size()] == ';' || type[kXml.size()] == ' ';
}

// A streamed response is converted on a thread of its own while the page's worker writes the
// next piece of the document: the two halves of the work overlap. The worker hands each send over
// as a copy and waits only when kQueued are waiting, or at the last, for the whole response to be
// written; a failure on the converter's side (the client gone, a document it cannot read) comes
// back to the worker at its next send. Only one of the two threads uses the stream below at a
// time: the worker, before the converter starts or once it has ended; the converter in between.
struct ConvertingStream::Pipe {
  struct Piece {
    std::string bytes;
    bool last = false;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Piece> queue;
  std::vector<std::string> spare;  // buffers handed back, to be written over
  bool ending = false;             // no more pieces come: convert what is queued, then end
  bool done = false;               // the converter has ended
  std::exception_ptr failure;
  std::thread thread;
};

ConvertingStream::ConvertingStream(ResponseStream& out, convert::OutputFormat format)
    : out_(out), format_(format) {}

ConvertingStream::~ConvertingStream() { finish(); }

void ConvertingStream::finish() noexcept {
  if (!pipe_ || !pipe_->thread.joinable()) return;
  {
    std::lock_guard lock(pipe_->mutex);
    pipe_->ending = true;
  }
  pipe_->changed.notify_all();
  pipe_->thread.join();
}

void ConvertingStream::runConverter() {
  Pipe& pipe = *pipe_;
  for (;;) {
    Pipe::Piece piece;
    {
      std::unique_lock lock(pipe.mutex);
      pipe.changed.wait(lock, [&] { return !pipe.queue.empty() || pipe.ending; });
      if (pipe.queue.empty()) break;
      piece = std::move(pipe.queue.front());
      pipe.queue.pop_front();
    }
    pipe.changed.notify_all();
    try {
      const std::string_view bytes = piece.bytes;
      convertAndSend(nullptr, std::span<const std::string_view>(&bytes, 1), piece.last);
    } catch (...) {
      std::lock_guard lock(pipe.mutex);
      pipe.failure = std::current_exception();
      pipe.queue.clear();
      break;
    }
    std::lock_guard lock(pipe.mutex);
    piece.bytes.clear();
    pipe.spare.push_back(std::move(piece.bytes));
    if (piece.last) break;
  }
  {
    std::lock_guard lock(pipe.mutex);
    pipe.done = true;
  }
  pipe.changed.notify_all();
}

void ConvertingStream::handOver(std::span<const std::string_view> body, bool last) {
  Pipe& pipe = *pipe_;
  std::unique_lock lock(pipe.mutex);
  pipe.changed.wait(lock, [&] { return pipe.queue.size() < kQueued || pipe.failure || pipe.done; });
  if (pipe.failure) std::rethrow_exception(pipe.failure);
  if (pipe.done) return;
  Pipe::Piece piece;
  if (!pipe.spare.empty()) {
    piece.bytes = std::move(pipe.spare.back());
    pipe.spare.pop_back();
  }
  for (const std::string_view part : body) piece.bytes.append(part);
  piece.last = last;
  pipe.queue.push_back(std::move(piece));
  lock.unlock();
  pipe.changed.notify_all();
  if (!last) return;
  lock.lock();
  pipe.changed.wait(lock, [&] { return pipe.done; });
  if (pipe.failure) std::rethrow_exception(pipe.failure);
}

void ConvertingStream::convertAndSend(const ResponseHead* head,
                                      std::span<const std::string_view> body, bool last) {
  convert(body, last);
  const std::string_view piece = converted_;
  out_.send(head, std::span<const std::string_view>(&piece, 1), last);
  converted_.clear();
}

void ConvertingStream::send(const ResponseHead* head, std::span<const std::string_view> body,
                            bool last) {
  if (head) {
    asItIs_ = !isConvertible(*head) || !head->contentEncoding.empty();
    if (asItIs_) {
      out_.send(head, body, last);
      return;
    }
    buffer_.emplace(converted_, kBufferSize);
    writer_ = convert::makeDocumentWriter(format_, *buffer_);
    reader_ = std::make_unique<convert::DataXmlReader>(*writer_);
    convert(body, last);
    ResponseHead converted = *head;
    converted.contentType = contentTypeOf(format_);
    if (last) {
      converted.contentLength = converted_.size();
    } else {
      converted.contentLength.reset();
    }
    const std::string_view piece = converted_;
    out_.send(&converted, std::span<const std::string_view>(&piece, 1), last);
    converted_.clear();
    if (!last) {
      pipe_ = std::make_unique<Pipe>();
      pipe_->thread = std::thread([this] { runConverter(); });
    }
    return;
  }
  if (asItIs_) {
    out_.send(nullptr, body, last);
    return;
  }
  if (pipe_) return handOver(body, last);
  convertAndSend(nullptr, body, last);
}

void ConvertingStream::convert(std::span<const std::string_view> body, bool last) {
  try {
    for (const std::string_view piece : body) reader_->feed(piece);
    if (last) {
      try {
        reader_->finish();
      } catch (const convert::ErrorRecord& error) {
        writeErrorRecord(format_, *buffer_, error);
      }
    }
  } catch (const convert::MalformedDocument& e) {
    throw AutomationError(
        kFail, std::string("The page's document cannot be converted: ") + e.what(), "Response");
  } catch (const convert::CutDocument& e) {
    throw AutomationError(
        kFail, std::string("The page's document cannot be converted: ") + e.what(), "Response");
  }
  buffer_->flush();
}

}  // namespace asp::web
