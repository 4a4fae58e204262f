/*
 * Sends raw request bytes over a blocking TCP connection and turns the answer into a Reply. fetch
 * does this once on a connection of its own; a caller who keeps a Client can send several requests
 * and read the answers in order, because surplus bytes wait in buffer_ for the next read. A failed
 * write goes unreported, and a broken answer leaves `complete` unset instead of throwing.
 */
#include "tests/web/http_client.h"

#include <sys/socket.h>

#include <boost/beast/http.hpp>

namespace asp::web::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Names are stored in lower case, and of a repeated field only the last value stays.
template <class Body>
void copyHead(const http::response<Body>& message, Reply& reply) {
  reply.status = message.result_int();
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(field.value());
  }
  reply.chunked = message.chunked();
}

}  // namespace

Client::Client(std::uint16_t port, std::chrono::milliseconds timeout, std::string_view from)
    : socket_(ioc_) {
  const asio::ip::address address = asio::ip::make_address(std::string(from));
  if (address.is_v6()) {
    socket_.connect({address, port});
  } else {
    socket_.open(asio::ip::tcp::v4());
    socket_.bind({address, 0});
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void Client::send(std::string_view bytes) {
  beast::error_code ec;
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
}

Reply Client::read(bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // The answer to HEAD may announce a length but carries no body, and without this the parser
  // would wait for one.
  parser.skip(head);
  beast::error_code ec;
  http::read(socket_, buffer_, parser, ec);
  Reply reply;
  if (parser.is_header_done()) copyHead(parser.get(), reply);
  reply.body = parser.get().body();
  reply.complete = !ec && parser.is_done();
  return reply;
}

Reply Client::readStreaming(const std::function<void(std::string_view)>& onBody) {
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  Reply reply;
  beast::error_code ec;
  http::read_header(socket_, buffer_, parser, ec);
  if (ec) return reply;
  copyHead(parser.get(), reply);
  std::string piece(64 * 1024, '\0');
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    http::read(socket_, buffer_, parser, ec);
    // need_buffer only says that `piece` is full: 100'000 body bytes come as 65'536 and then
    // 34'464, with 31'072 left in size. On any other error the bytes of the current piece are not
    // passed on.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return reply;
    onBody(std::string_view(piece.data(), piece.size() - parser.get().body().size));
  }
  reply.complete = true;
  return reply;
}

bool Client::closedByHost() {
  char byte;
  beast::error_code ec;
  // This reads past buffer_, and a byte that does come is lost.
  const std::size_t n = socket_.read_some(asio::buffer(&byte, 1), ec);
  return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

void Client::close() {
  beast::error_code ec;
  socket_.close(ec);
}

std::string getRequest(std::string_view target, std::string_view extra) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
         "\r\n";
}

Reply fetch(std::uint16_t port, std::string_view request, std::string_view address) {
  Client client(port, std::chrono::milliseconds(20'000), address);
  client.send(request);
  return client.read(request.substr(0, 5) == "HEAD ");
}

}  // namespace asp::web::test
