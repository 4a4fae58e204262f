// Client addresses: IP addresses and networks as site.toml names them, and the address of the
// client behind a proxy the site trusts, read from the forwarding header that proxy writes.
//
// Pure values and functions, safe from any thread. An IPv4 address is held in its IPv4-mapped
// IPv6 form, so that a peer seen as `::ffff:10.1.2.3` on a dual-stack socket is the same address
// as `10.1.2.3` and falls in `10.0.0.0/8`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace asp::web {

struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;  // written in the dotted form

  // "192.0.2.1", "2001:db8::1" or "::ffff:192.0.2.1"; nothing else (no brackets, no port).
  static std::optional<IpAddress> parse(std::string_view text);
  // The dotted form for IPv4 (mapped ones included), else the shortest IPv6 form.
  std::string text() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct Network {
  IpAddress base;
  unsigned prefix = 128;  // bits of the 128-bit form that must match

  // "10.0.0.0/8", "2001:db8::/32", or one address ("192.0.2.7", "::1"). Bits of the address past
  // the prefix are refused ("10.0.0.1/8"): they are a mistake for another network.
  static std::optional<Network> parse(std::string_view text);
  bool contains(const IpAddress& address) const;
};

bool inAnyOf(std::span<const Network> networks, const IpAddress& address);

// 127.0.0.0/8 (IPv4-mapped forms included) or ::1.
bool isLoopback(const IpAddress& address) noexcept;
// A listener's or Host's host that names this machine alone: "localhost" (any case) or a
// loopback address, brackets around an IPv6 one allowed.
bool isLoopbackHost(std::string_view host);

// Where a request comes from, for limits and access rules.
struct ClientAddress {
  // Always an address: the client's, or the nearest trusted proxy's when no hop names the
  // client's (REMOTE_ADDR, the log, the client's shares and failures).
  std::string text;
  // The client's address; empty when no hop names it, and then no network check lets it in.
  std::optional<IpAddress> address;
};

// The client of a request from `peer`. Unless `peer` is one of `trusted`, that is `peer` itself.
// From a trusted proxy it is the last hop of the forwarding chain that is not a trusted proxy:
// the hops of the X-Forwarded-For lines in order (split on every comma: that header has no
// quoting), or, when there are none, the `for=` of the Forwarded lines, read from the end; the
// first hop when every one is trusted; `peer` when the chain is empty. A hop that is no address
// ("unknown", "_hidden", or text a client wrote) ends the search: nothing left of it can be told
// apart from what a client wrote, so the client's text is the nearest trusted proxy reached, the
// one whose own peer that hop stands for (the peer itself when it is the last hop), and its
// address is unknown. A client's text is never taken as its address. A trusted proxy must append
// the address it saw to the header it writes; what a client wrote itself lies left of that and is
// never reached while a proxy's entry is there. One that writes only Forwarded must drop a client's
// X-Forwarded-For, which would otherwise be read first.
ClientAddress clientAddress(const IpAddress& peer, std::span<const std::string_view> xForwardedFor,
                            std::span<const std::string_view> forwarded,
                            std::span<const Network> trusted);

}  // namespace asp::web
