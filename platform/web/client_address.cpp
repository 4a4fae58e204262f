// Client addresses and the forwarding chain of trusted proxies.
#include "platform/web/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "src/automation/ascii.h"

namespace asp::web {

namespace {

// Parses address text into one 16-byte form and walks a proxy chain from its near end to find the
// client. clientAddress looks at the peer first: only when a trusted network contains it are the
// header lines split into hops, each paired with its parsed address or none, and read from last to
// first. Parsing, network matching and the loopback test share one layout for IPv4: ten zero
// bytes, two 0xFF bytes, then the four address bytes. Nothing is kept between calls.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Splits on `separator` outside quoted strings.
std::vector<std::string_view> splitOutsideQuotes(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash inside quotes skips the byte after it, so an escaped quote does not close the
    // string. If it was the last byte, the loop simply ends.
    if (quoted && text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && text[i] == separator) {
      parts.push_back(text.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  // The last part is added even when empty, so empty text gives one empty part. After an unclosed
  // quote, the rest stays in one part.
  parts.push_back(text.substr(begin));
  return parts;
}

// A hop as proxies write it: an address, "[v6]" or "[v6]:port", "v4:port", or a quoted one of
// those (Forwarded). Gives the address, or nothing for anything else.
std::optional<IpAddress> hopAddress(std::string_view hop) {
  if (hop.size() >= 2 && hop.front() == '"' && hop.back() == '"')
    hop = hop.substr(1, hop.size() - 2);
  if (!hop.empty() && hop.front() == '[') {
    const std::size_t close = hop.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // After the bracket only nothing or a colon may follow; the port's own digits are not
    // examined.
    const std::string_view rest = hop.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    const auto address = IpAddress::parse(hop.substr(1, close - 1));
    if (!address || address->v4) return std::nullopt;
    return address;
  }
  if (const auto address = IpAddress::parse(hop)) return address;
  const std::size_t colon = hop.find(':');
  if (colon != std::string_view::npos && hop.find(':', colon + 1) == std::string_view::npos) {
    const auto address = IpAddress::parse(hop.substr(0, colon));
    if (address && address->v4) return address;
  }
  return std::nullopt;
}

struct Hop {
  std::string_view text;
  std::optional<IpAddress> address;
};

std::vector<Hop> forwardedForHops(std::span<const std::string_view> lines) {
  std::vector<Hop> hops;
  for (const std::string_view line : lines) {
    for (const std::string_view element : splitOutsideQuotes(line, ',')) {
      // Empty list elements are no hops: "for=a,,for=b" gives two, not three.
      if (trim(element).empty()) continue;
      // An element without for= is a hop the proxy did not name: unknown.
      std::string_view value = "unknown";
      for (const std::string_view pair : splitOutsideQuotes(element, ';')) {
        const std::string_view item = trim(pair);
        const std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) continue;
        std::string name(trim(item.substr(0, equals)));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // When an element repeats for=, the last one counts.
        if (name == "for") value = trim(item.substr(equals + 1));
      }
      hops.push_back({value, hopAddress(value)});
    }
  }
  return hops;
}

// X-Forwarded-For has no quoting: a quote is one more byte of a hop a client may have written, and
// every comma ends a hop whatever stands before it.
std::vector<Hop> xForwardedForHops(std::span<const std::string_view> lines) {
  std::vector<Hop> hops;
  for (std::string_view line : lines) {
    for (;;) {
      const std::size_t comma = line.find(',');
      // Without a comma, npos makes substr take the whole rest, so the final hop is stored before
      // the loop breaks.
      const std::string_view hop = trim(line.substr(0, comma));
      if (!hop.empty()) hops.push_back({hop, hopAddress(hop)});
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return hops;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // 45 characters is the longest textual IPv6 address, one with a dotted tail.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // inet_pton reads up to a terminating NUL, which a view does not promise.
  const std::string copy(text);
  IpAddress address;
  in_addr v4{};
  if (inet_pton(AF_INET, copy.c_str(), &v4) == 1) {
    address.v4 = true;
    address.bytes[10] = 0xFF;
    address.bytes[11] = 0xFF;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&v4), 4, address.bytes.begin() + 12);
    return address;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, copy.c_str(), &v6) != 1) return std::nullopt;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(&v6), 16, address.bytes.begin());
  const bool mapped = std::all_of(address.bytes.begin(), address.bytes.begin() + 10,
                                  [](std::uint8_t b) { return b == 0; }) &&
                      address.bytes[10] == 0xFF && address.bytes[11] == 0xFF;
  // Equality compares this flag as well as the bytes, so a mapped address must set it to equal its
  // dotted form.
  address.v4 = mapped;
  return address;
}

std::string IpAddress::text() const {
  char out[INET6_ADDRSTRLEN];
  if (v4) {
    inet_ntop(AF_INET, bytes.data() + 12, out, sizeof out);
  } else {
    inet_ntop(AF_INET6, bytes.data(), out, sizeof out);
  }
  return out;
}

std::optional<Network> Network::parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto base = IpAddress::parse(text.substr(0, slash));
  if (!base) return std::nullopt;
  Network network{*base, 128};
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    unsigned bits = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // The number must fill all the text after the slash: an empty, signed, overflowing or
    // trailing-text prefix is refused.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
        bits > (base->v4 ? 32u : 128u)) {
      return std::nullopt;
    }
    network.prefix = base->v4 ? bits + 96 : bits;
  }
  for (unsigned bit = network.prefix; bit < 128; ++bit) {
    if (network.base.bytes[bit / 8] & (0x80 >> (bit % 8))) return std::nullopt;
  }
  return network;
}

bool Network::contains(const IpAddress& address) const {
  for (unsigned bit = 0; bit < prefix; bit += 8) {
    const unsigned take = std::min(8u, prefix - bit);
    // The shift leaves the top `take` bits in the low byte: prefix 108 compares 13 whole bytes,
    // then the next under 0xF0. A prefix of 0 compares nothing and contains every address.
    const auto mask = static_cast<std::uint8_t>(0xFF00 >> take);
    if ((address.bytes[bit / 8] & mask) != (base.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

bool inAnyOf(std::span<const Network> networks, const IpAddress& address) {
  return std::any_of(networks.begin(), networks.end(),
                     [&](const Network& network) { return network.contains(address); });
}

bool isLoopback(const IpAddress& address) noexcept {
  const auto& bytes = address.bytes;
  const auto zero = [](std::uint8_t b) { return b == 0; };
  if (std::all_of(bytes.begin(), bytes.begin() + 10, zero) && bytes[10] == 0xff &&
      bytes[11] == 0xff) {
    return bytes[12] == 127;
  }
  return std::all_of(bytes.begin(), bytes.begin() + 15, zero) && bytes[15] == 1;
}

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (equalsIgnoringAsciiCase(host, "localhost")) return true;
  const auto address = IpAddress::parse(host);
  return address && isLoopback(*address);
}

ClientAddress clientAddress(const IpAddress& peer, std::span<const std::string_view> xForwardedFor,
                            std::span<const std::string_view> forwarded,
                            std::span<const Network> trusted) {
  // The headers of an untrusted peer are not read, since it could write anything there.
  if (!inAnyOf(trusted, peer)) return {peer.text(), peer};
  // The choice rests on whether lines exist, not hops: a blank X-Forwarded-For line still keeps
  // Forwarded unread.
  const std::vector<Hop> hops =
      xForwardedFor.empty() ? forwardedForHops(forwarded) : xForwardedForHops(xForwardedFor);
  // The trusted proxy nearest the client so far: the peer, then each trusted hop passed.
  IpAddress nearest = peer;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    if (!hop->address) break;
    if (!inAnyOf(trusted, *hop->address) || std::next(hop) == hops.rend()) {
      return {hop->address->text(), hop->address};
    }
    nearest = *hop->address;
  }
  // No address names the client: its text is the proxy's, but no network check may take it.
  return {nearest.text(), hops.empty() ? std::optional<IpAddress>(peer) : std::nullopt};
}

}  // namespace asp::web
