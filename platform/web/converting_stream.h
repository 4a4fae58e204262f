// ConvertingStream: a ResponseStream that converts a page's dataXML document to JSON, NDJSON or
// CSV on its way to another one (the connection, or a CompressingStream in front of it: the
// conversion comes first, the content coding after).
//
// The document is read as it is sent (platform/convert's reader and writers), and each send goes
// on as the converted bytes it made, so memory holds one record and a few sends, whatever the
// page's length. A response whose first send is also its last is converted at once and goes with
// its converted Content-Length; the later sends of a streamed one are converted on a thread of the
// stream's own while the page writes on, and the last send returns once the whole response is
// written. An answer that is no dataXML document (the host's own 500 text of a
// page that failed before its first send, a page's text of another type) goes as it is.
//
// A page that fails part way sends no `last`, so the converted output stops where the page did,
// without its end: JSON unclosed, CSV and NDJSON without their last line end (and the connection's
// chunked stream cut as for the document). The document's error record becomes the format's
// error object (convert::writeErrorRecord). A page whose output is not a document the reader can
// read fails with AutomationError at the send that shows it.
//
// Used by one thread at a time (a page's worker); `out` is used by the worker or by the stream's
// converter thread, never by both at once. Requires: finish() (or the destructor) before the
// worker uses `out`'s connection otherwise once the page has ended.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/convert/dataxml_reader.h"
#include "platform/convert/document_writers.h"
#include "platform/convert/output_buffer.h"
#include "platform/web/response_stream.h"

namespace asp::web {

class ConvertingStream final : public ResponseStream {
 public:
  // Requires: `format` is not Table. `out` outlives the stream.
  ConvertingStream(ResponseStream& out, convert::OutputFormat format);
  ~ConvertingStream();
  ConvertingStream(const ConvertingStream&) = delete;
  ConvertingStream& operator=(const ConvertingStream&) = delete;

  // Raises as `out` does, and AutomationError when the page's output is not a document the
  // reader can read.
  void send(const ResponseHead* head, std::span<const std::string_view> body, bool last) override;

  // Lets the converter write what it was handed and end, and waits for it: after a page that
  // failed part way, what it sent goes out, and nothing more. Safe to call twice.
  void finish() noexcept;

 private:
  struct Pipe;
  void convert(std::span<const std::string_view> body, bool last);
  void convertAndSend(const ResponseHead* head, std::span<const std::string_view> body, bool last);
  void handOver(std::span<const std::string_view> body, bool last);
  void runConverter();

  ResponseStream& out_;
  convert::OutputFormat format_;
  bool asItIs_ = false;
  std::string converted_;  // one send's converted bytes
  // Made at the first send of a document.
  std::optional<convert::OutputBuffer> buffer_;
  std::unique_ptr<convert::DocumentSink> writer_;
  std::unique_ptr<convert::DataXmlReader> reader_;
  std::unique_ptr<Pipe> pipe_;  // once the response streams
};

// Whether a page's head is that of a dataXML document, which the converter reads: a 200 (or
// another status the page set) of type text/xml.
bool isConvertible(const ResponseHead& head) noexcept;

}  // namespace asp::web
