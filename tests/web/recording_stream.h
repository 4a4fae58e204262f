// RecordingStream: a ResponseStream that keeps every send (its head, body and `last`), for the
// tests of the streams that filter a response on its way (compression, conversion).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/response_stream.h"

namespace asp::web::test {

struct Sent {
  std::optional<ResponseHead> head;
  std::string body;
  bool last = false;
};

class RecordingStream final : public ResponseStream {
 public:
  void send(const ResponseHead* head, std::span<const std::string_view> body, bool last) override {
    Sent sent;
    if (head) sent.head = *head;
    for (const std::string_view piece : body) sent.body += piece;
    sent.last = last;
    sends.push_back(std::move(sent));
  }
  std::string bodySoFar() const {
    std::string body;
    for (const Sent& sent : sends) body += sent.body;
    return body;
  }
  std::vector<Sent> sends;
};

}  // namespace asp::web::test
