// Allowed hosts: which names a request's Host may give, so that a page a browser loaded from
// another name (DNS rebinding: evil.example made to resolve to 127.0.0.1) cannot read this host.
//
// site.toml's `allowed_hosts` lists the names the host is reached under ("app.example"; "*" for
// every name). An address ("127.0.0.1", "[::1]", "192.0.2.7") is always allowed: a browser sends
// one only to a page loaded from it, never after a rebinding. So are `localhost` and the names the
// host listens on. A request whose Host (or absolute-form authority) names another host is
// refused (421): on the admin path always, whatever the listeners (a wildcard listener is reached
// from a local browser through 127.0.0.1 too); on pages when the list was written, or when every
// listener is on loopback (a host on a public address is reached under names it cannot know). A
// request without a Host (HTTP/1.0) is no browser's and is let through; so is a trusted proxy's
// own request (a balancer's health check, forwarding no client), which the host judges itself.
//
// Plain values and pure functions, safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace asp::web {

struct AllowedHosts {
  std::vector<std::string> names;  // lower case, without a trailing dot
  bool anyName = false;            // "*": nothing is checked
  bool pagesChecked = false;       // pages are checked too, not only the admin path

  // The list of site.toml when given, else the default for the listeners' hosts. Raises
  // std::invalid_argument naming an entry that is no host name or address.
  static AllowedHosts of(const std::optional<std::vector<std::string>>& configured,
                         std::span<const std::string> listenHosts);

  // Whether a request with Host `authority` ("" when it has none) may reach a path, the admin
  // path's when `adminPath`.
  bool allows(std::string_view authority, bool adminPath) const;
};

}  // namespace asp::web
