// The framing rules of a request's head.
#include "platform/web/detail/framing.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "src/automation/ascii.h"

namespace asp::web::detail {

namespace http = boost::beast::http;

namespace {

// Takes blanks off both ends without copying, so the result points into the caller's text. Text of
// blanks alone comes back empty, which both list readers in framingFault pass over.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Splits the value into host and port and checks each by its characters alone. "[::1]:8080" has
// its bracket closing at index 4, so "::1" is checked as the address and "8080" as the port. An
// empty value passes, as does an empty port, and a port's digits are not held to a range.
bool validHost(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    for (const char c : host.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    if (close == 1) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    // Splitting at the first colon leaves a second one in the port, where the digit check refuses
    // it: "a:1:2" gives port "1:2". An IPv6 address therefore passes only in brackets.
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
    for (std::size_t i = 0; i < host.size(); ++i) {
      const auto c = static_cast<unsigned char>(host[i]);
      if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) !=
                                 std::string_view::npos) {
        continue;
      }
      // The bound keeps both hex digits inside the host: "%41" at its end passes (0 + 2 < 3), "%4"
      // does not. Skipping two here and one in the loop moves past the whole escape.
      if (c == '%' && i + 2 < host.size() &&
          std::isxdigit(static_cast<unsigned char>(host[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
        i += 2;
        continue;
      }
      return false;
    }
  }
  return std::all_of(port.begin(), port.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Gives the first fault found, checking transfer codings, then the body's content coding, then
// Host; nullopt lets the request go on. The caller answers a refusal and closes the connection,
// since the body's extent may be in doubt.
std::optional<Refusal> framingFault(const http::request_header<>& request) {
  // Repeated Transfer-Encoding fields are gathered in order into one list, so "gzip" and "chunked"
  // in two fields are judged like "gzip, chunked". The views point into the request's fields.
  std::vector<std::string_view> codings;
  for (const auto& field : request) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view list = field.value();
    for (std::size_t comma; (comma = list.find(',')) != std::string_view::npos;) {
      codings.push_back(trimmed(list.substr(0, comma)));
      list.remove_prefix(comma + 1);
    }
    codings.push_back(trimmed(list));
  }
  std::erase_if(codings, [](std::string_view coding) { return coding.empty(); });
  // Asks for the field itself and not for codings: a field holding only commas or blanks leaves
  // the list empty, yet must still be refused below.
  if (request.count(http::field::transfer_encoding) > 0) {
    if (request.version() < 11) {
      return Refusal{http::status::bad_request,
                     "Transfer-Encoding is not allowed in an HTTP/1.0 request.\n"};
    }
    // Without chunked last the body's end is unknown: whatever follows could be read as another
    // request.
    if (codings.empty() || !equalsIgnoringAsciiCase(codings.back(), "chunked")) {
      return Refusal{http::status::bad_request,
                     "The request's Transfer-Encoding does not end with chunked.\n"};
    }
    // The last coding is known to be chunked here, so only those before it are searched. "chunked,
    // chunked" is thus a 400, while "gzip, chunked" goes on to the 501.
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
      if (equalsIgnoringAsciiCase(codings[i], "chunked")) {
        return Refusal{http::status::bad_request, "The request is chunked twice.\n"};
      }
    }
    if (codings.size() > 1) {
      return Refusal{http::status::not_implemented,
                     "Transfer codings other than chunked are not implemented.\n"};
    }
  }
  const auto length = request.find(http::field::content_length);
  const bool body = request.count(http::field::transfer_encoding) > 0 ||
                    (length != request.end() && length->value() != "0");
  for (const auto& field : request) {
    if (!body || field.name() != http::field::content_encoding) continue;
    std::string_view list = field.value();
    for (;;) {
      const std::size_t comma = list.find(',');
      const std::string_view coding = trimmed(list.substr(0, comma));
      if (!coding.empty() && !equalsIgnoringAsciiCase(coding, "identity")) {
        return Refusal{http::status::unsupported_media_type,
                       "The request body's content coding is not supported.\n"};
      }
      // Must come before the prefix is removed: npos + 1 wraps to 0, so the list would stay as it
      // is and the loop would not end.
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  const std::size_t hosts = request.count(http::field::host);
  if (hosts > 1) return Refusal{http::status::bad_request, "The request has two Host headers.\n"};
  if (hosts == 0 && request.version() >= 11) {
    return Refusal{http::status::bad_request, "The request has no Host header.\n"};
  }
  if (hosts == 1 && !validHost(request.find(http::field::host)->value())) {
    return Refusal{http::status::bad_request, "The request's Host header is not valid.\n"};
  }
  return std::nullopt;
}

// Walks the raw head line by line, remembering whether the field above is Transfer-Encoding.
// "Transfer-Encoding:" followed by a line " chunked" gives true. The empty line ending the head
// stops the search, so body bytes are not examined.
bool foldedFraming(std::string_view head) {
  constexpr std::string_view kName = "transfer-encoding:";
  bool inFraming = false;                 // the line before is of a Transfer-Encoding field
  std::size_t start = head.find("\r\n");  // past the request line
  while (start != std::string_view::npos) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    // On a last line without CRLF, `end` is npos and substr clamps the length to what is left;
    // `start` then becomes npos and ends the loop.
    const std::string_view line = head.substr(start, end - start);
    if (line.empty()) return false;
    if (line.front() == ' ' || line.front() == '\t') {
      if (inFraming) return true;
    } else {
      inFraming = line.size() >= kName.size() &&
                  equalsIgnoringAsciiCase(line.substr(0, kName.size()), kName);
    }
    start = end;
  }
  return false;
}

std::optional<AbsoluteTarget> absoluteTarget(std::string_view target) {
  std::size_t schemeEnd = 0;
  if (target.size() >= 7 && equalsIgnoringAsciiCase(target.substr(0, 7), "http://")) {
    schemeEnd = 7;
  } else if (target.size() >= 8 && equalsIgnoringAsciiCase(target.substr(0, 8), "https://")) {
    schemeEnd = 8;
  } else {
    return std::nullopt;
  }
  const std::string_view rest = target.substr(schemeEnd);
  const std::size_t end = rest.find_first_of("/?");
  AbsoluteTarget out{rest.substr(0, end), {}};
  const std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  out.originForm =
      tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return out;
}

std::string_view hostName(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  const std::size_t colon = authority.rfind(':');
  // A ']' after the last colon means that colon belongs to an IPv6 address: "[::1]" stays whole,
  // while "[::1]:80" loses its port.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  return authority;
}

std::string firstLine(std::string_view seen) {
  // Without a CRLF, find gives npos and the minimum falls to 200, which also caps a longer line.
  return std::string(seen.substr(0, std::min<std::size_t>(seen.find("\r\n"), 200)));
}

// Joins repeated fields into one list, "gzip" and "br" becoming "gzip, br". No field gives
// nullopt, but a field with an empty value gives an empty string, so the caller can tell the two
// apart.
std::optional<std::string> acceptEncoding(const http::request_header<>& request) {
  std::optional<std::string> list;
  const auto [first, end] = request.equal_range(http::field::accept_encoding);
  for (auto field = first; field != end; ++field) {
    if (list) {
      *list += ", ";
    } else {
      list.emplace();
    }
    *list += field->value();
  }
  return list;
}

}  // namespace asp::web::detail
