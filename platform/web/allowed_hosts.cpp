// Allowed hosts and the Host header's host.
#include "platform/web/allowed_hosts.h"

#include <algorithm>
#include <stdexcept>

#include "platform/web/client_address.h"
#include "platform/web/detail/framing.h"
#include "src/automation/ascii.h"

namespace asp::web {

namespace {

// A name or address as the list keeps it: lower case, brackets and a trailing dot dropped.
std::string normalized(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// Letters, digits, '-' and '.' (a DNS name), or an address.
bool isHostName(std::string_view host) {
  if (IpAddress::parse(host)) return true;
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

bool isWildcard(std::string_view host) {
  const auto address = IpAddress::parse(normalized(host));
  return host.empty() ||
         (address && std::all_of(address->bytes.begin() + (address->v4 ? 12 : 0),
                                 address->bytes.end(), [](auto b) { return b == 0; }));
}

}  // namespace

AllowedHosts AllowedHosts::of(const std::optional<std::vector<std::string>>& configured,
                              std::span<const std::string> listenHosts) {
  AllowedHosts out;
  out.names = {"localhost"};
  out.pagesChecked = !listenHosts.empty();
  for (const std::string& host : listenHosts) {
    if (!isLoopbackHost(host)) out.pagesChecked = false;
    if (!isWildcard(host) && !IpAddress::parse(normalized(host)))
      out.names.push_back(normalized(host));
  }
  if (!configured) return out;
  out.pagesChecked = true;
  for (const std::string& entry : *configured) {
    if (entry == "*") {
      out.anyName = true;
      continue;
    }
    const std::string name = normalized(entry);
    if (!isHostName(name)) {
      throw std::invalid_argument("\"" + entry + "\" is not a host name or address");
    }
    out.names.push_back(name);
  }
  return out;
}

bool AllowedHosts::allows(std::string_view authority, bool adminPath) const {
  if (anyName || authority.empty() || (!adminPath && !pagesChecked)) return true;
  const std::string host = normalized(detail::hostName(authority));
  // An address is never a rebinding: a browser sends it only to a page loaded from it.
  if (IpAddress::parse(host)) return true;
  return std::find(names.begin(), names.end(), host) != names.end();
}

}  // namespace asp::web
