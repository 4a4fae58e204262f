#include "platform/web/converting_stream.h"

#include "platform/web/response_format.h"
#include "src/automation/ascii.h"
#include "src/automation/status.h"

namespace asp::web {

namespace {

// The writers' buffer: small, as its bytes are handed on at every send anyway.
constexpr std::size_t kBufferSize = std::size_t{16} << 10;

}  // namespace

bool isConvertible(const ResponseHead& head) noexcept {
  const std::string_view type = head.contentType;
  constexpr std::string_view kXml = "text/xml";
  if (type.size() < kXml.size() || !equalsIgnoringAsciiCase(type.substr(0, kXml.size()), kXml)) {
    return false;
  }
  return type.size() == kXml.size() || type[kXml.size()] == ';' || type[kXml.size()] == ' ';
}

ConvertingStream::ConvertingStream(ResponseStream& out, convert::OutputFormat format)
    : out_(out), format_(format) {}

ConvertingStream::~ConvertingStream() = default;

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
    return;
  }
  if (asItIs_) {
    out_.send(nullptr, body, last);
    return;
  }
  convert(body, last);
  const std::string_view piece = converted_;
  out_.send(nullptr, std::span<const std::string_view>(&piece, 1), last);
  converted_.clear();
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
