// A small blocking HTTP/1.1 client over a real loopback socket, for the page host's tests.
//
// Every read is bounded by a receive time-out on the socket, so a host that never answers makes a
// test fail instead of hanging. A Client is used by one thread.
#pragma once

// clang-format off
// Asio's headers of this Boost version use std::exchange without including it.
#include <utility>
// clang-format on
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace asp::web::test {

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool complete = false;  // the whole message arrived (for chunked: up to the final chunk)
  bool chunked = false;
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

class Client {
 public:
  // `from`: the loopback address to connect from (127.0.0.2 and on are other clients to the host;
  // "::1" connects to the host's IPv6 loopback).
  explicit Client(std::uint16_t port,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000),
                  std::string_view from = "127.0.0.1");

  void send(std::string_view bytes);
  // Reads one response; a HEAD response is read without a body.
  Reply read(bool head = false);
  // Reads one response, handing its body to `onBody` piece by piece instead of keeping it.
  Reply readStreaming(const std::function<void(std::string_view)>& onBody);
  // Whether the host has closed the connection: the socket reads as ended. Bytes already read but
  // not parsed (such as the line end after a last, unfinished chunk) are not looked at.
  bool closedByHost();
  void close();

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// "GET target HTTP/1.1" with a Host header and `extra` header lines (each ending "\r\n").
std::string getRequest(std::string_view target, std::string_view extra = {});

// One request on a fresh connection from `address` (as Client takes it).
Reply fetch(std::uint16_t port, std::string_view request, std::string_view address = "127.0.0.1");

}  // namespace asp::web::test
