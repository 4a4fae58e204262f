// The least work a program can do to answer the 20-row page: the same document, byte for byte,
// written from one cached SQLite statement with no object model between the rows and the bytes.
// bench/instructions counts it against the host, instruction for instruction.
//
//   floor print DB SQL      writes the document once to standard output (bench/instructions
//                           compares it with the page's)
//   floor write DB SQL N    builds the document N times into one buffer, discarded each time
//   floor serve DB SQL      listens on 127.0.0.1 (a free port, printed as "listening on URL"),
//                           serves one keep-alive connection with Beast's request parser and a
//                           head written as the host writes its own, and exits when the client
//                           closes it
//
// The writer knows this page's columns and their type names (as the component's type table names
// them): an integer, a text written as CDATA, a float, a date kept as SQLite's text, a numeric kept
// as a REAL, and a text. It writes what SQLite gives in the form it gives it; a value it does not
// cover (a NULL outside the last column, bytes outside printable ASCII, "]]>" in a text) stops
// it with an error, so a document it writes is never wrong without saying so.
//
// Single-threaded; everything it opens lives until it exits.
// clang-format off
#include <utility>  // first: Asio's awaitable.hpp uses std::exchange without it
// clang-format on
#include <sqlite3.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "src/automation/number_text.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

enum class Form { Integer, Cdata, Real, Plain };

struct Column {
  std::string_view open;
  std::string_view close;
  Form form;
};

// The page's columns, in order: id, name, score, born, amount, note.
constexpr Column kColumns[] = {
    {"<id type='int'>", "</id>", Form::Integer},
    {"<name type='nvarchar'>", "</name>", Form::Cdata},
    {"<score type='float'>", "</score>", Form::Real},
    {"<born type='dateTime'>", "</born>", Form::Plain},
    {"<amount type='numeric'>", "</amount>", Form::Real},
    {"<note type='text'>", "</note>", Form::Cdata},
};
constexpr int kColumnCount = sizeof kColumns / sizeof kColumns[0];

// A text this writer can copy as it is: printable ASCII, without the characters XML escapes
// outside CDATA, and without "]]>" inside it. Eight bytes at a time, as a writer keen on its
// cost would look.
bool plainText(std::string_view text, bool cdata) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const auto zeroByte = [](std::uint64_t word) { return (word - kOnes) & ~word & kHighs; };
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    // A byte below 0x20, or 0x7f and above (a borrow or carry only follows a byte already found).
    std::uint64_t odd = ((word - kOnes * 0x20) | (word + kOnes)) & kHighs;
    odd |= word & kHighs;
    if (!cdata)
      odd |= zeroByte(word ^ (kOnes * '&')) | zeroByte(word ^ (kOnes * '<')) |
             zeroByte(word ^ (kOnes * '>'));
    if (odd != 0) return false;
  }
  for (; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte >= 0x7f) return false;
    if (!cdata && (byte == '&' || byte == '<' || byte == '>')) return false;
  }
  return !cdata || std::memchr(text.data(), ']', text.size()) == nullptr ||
         text.find("]]>") == std::string_view::npos;
}

class Floor {
 public:
  Floor(const char* path, const char* sql) {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if (sqlite3_open_v2(path, &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      fail(std::string("cannot open ") + path + ": " + sqlite3_errmsg(db_));
    }
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement_, nullptr) !=
        SQLITE_OK) {
      fail(std::string("cannot prepare the query: ") + sqlite3_errmsg(db_));
    }
    if (sqlite3_column_count(statement_) != kColumnCount) fail("the query has other columns");
  }

  // The document, in the floor's buffer until the next write.
  std::string_view write() {
    at_ = buffer_.get();
    end_ = at_ + kRoom;
    put("<dataXML version='2004' type='Recordset' functionName=''>");
    int status;
    while ((status = sqlite3_step(statement_)) == SQLITE_ROW) {
      put("<item>");
      for (int i = 0; i < kColumnCount; ++i) writeField(i);
      put("</item>");
    }
    if (status != SQLITE_DONE) fail(std::string("step: ") + sqlite3_errmsg(db_));
    sqlite3_reset(statement_);
    put("</dataXML>");
    return {buffer_.get(), static_cast<std::size_t>(at_ - buffer_.get())};
  }

 private:
  // Room for the whole document, made once: a record is about 330 bytes.
  static constexpr std::size_t kRoom = 1 << 16;
  // What a piece of one value may take beyond its text: the number writer's run.
  static constexpr std::size_t kSlack = asp::kRealTextRoom;

  void room(std::size_t bytes) {
    if (static_cast<std::size_t>(end_ - at_) < bytes + kSlack)
      fail("the document outgrew its room");
  }
  void put(std::string_view bytes) {
    room(bytes.size());
    std::memcpy(at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }

  void writeField(int i) {
    const Column& column = kColumns[i];
    put(column.open);
    sqlite3_value* value = sqlite3_column_value(statement_, i);
    const int type = sqlite3_value_type(value);
    if (type == SQLITE_NULL) {
      if (column.form != Form::Cdata) fail("a NULL outside a text column");
      put("<![CDATA[]]>");
    } else {
      switch (column.form) {
        case Form::Integer: {
          room(20);
          at_ = std::to_chars(at_, end_, static_cast<long long>(sqlite3_value_int64(value))).ptr;
          break;
        }
        case Form::Real:
          // Fifteen significant digits, as the page's numbers are written.
          room(asp::kRealTextRoom);
          at_ += asp::writeDoubleText(at_, sqlite3_value_double(value));
          break;
        case Form::Cdata:
        case Form::Plain: {
          const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
          const std::string_view text(bytes, static_cast<std::size_t>(sqlite3_value_bytes(value)));
          const bool cdata = column.form == Form::Cdata;
          if (!plainText(text, cdata)) fail("a text this writer does not cover");
          if (cdata) put("<![CDATA[");
          put(text);
          if (cdata) put("]]>");
          break;
        }
      }
    }
    put(column.close);
  }

  std::unique_ptr<char[]> buffer_{new char[kRoom]};
  char* at_ = nullptr;
  char* end_ = nullptr;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

// Serves one connection: every request is answered with the document, as the host answers the
// page (status line and fields in its order), until the client closes it.
void serve(Floor& floor) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::cout << "listening on http://127.0.0.1:" << acceptor.local_endpoint().port() << std::endl;
  asio::ip::tcp::socket socket = acceptor.accept();
  beast::flat_buffer buffer;
  std::string head;
  for (;;) {
    http::request_parser<http::string_body> parser;
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec == http::error::end_of_stream || ec == asio::error::connection_reset) return;
    if (ec) fail("read: " + ec.message());
    const std::string_view body = floor.write();
    head.clear();
    head += "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nVary: Accept-Encoding\r\n";
    head += "Content-Length: ";
    head += std::to_string(body.size());
    head += "\r\n\r\n";
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body)};
    asio::write(socket, pieces, ec);
    if (ec) fail("write: " + ec.message());
    if (!parser.get().keep_alive()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (argc == 4 && mode == "print") {
      Floor floor(argv[2], argv[3]);
      const std::string_view document = floor.write();
      std::fwrite(document.data(), 1, document.size(), stdout);
      return 0;
    }
    if (argc == 5 && mode == "write") {
      Floor floor(argv[2], argv[3]);
      const long times = std::strtol(argv[4], nullptr, 10);
      unsigned long long bytes = 0;
      for (long i = 0; i < times; ++i) bytes += floor.write().size();
      std::fprintf(stderr, "%llu bytes\n", bytes);
      return bytes > 0 ? 0 : 1;
    }
    if (argc == 4 && mode == "serve") {
      Floor floor(argv[2], argv[3]);
      serve(floor);
      return 0;
    }
    std::fprintf(stderr, "usage: floor print DB SQL | write DB SQL N | serve DB SQL\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "floor: %s\n", error.what());
    return 1;
  }
}
