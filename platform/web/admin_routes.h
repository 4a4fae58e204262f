// AdminRoutes: the host's own pages under the reserved admin prefix (site.toml `[admin] path`,
// "/_aspservice/" by default).
//
// Every path under the prefix belongs to this table and is never looked up as a page of the site,
// so a page file cannot shadow an admin page nor an admin page expose a page file. A route is a
// name below the prefix: "health" answers that path alone, "explorer/" the whole subtree (the
// name without its slash answers a page that sends the browser to the name with it). Only loopback
// clients and those `[admin] from` names are let in; any other client gets 403 for every path under
// the prefix, so that it learns nothing of which exist.
//
// Usage:
//
//   AdminRoutes admin(settings.admin);
//   admin.add("explorer/", [](PageObjects& page, std::string_view rest) { ... });
//   if (auto page = admin.route(target, remoteAddress)) run(*page);  // else: the site's pages
//
// Routes are added before the host starts; route() is then called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/client_address.h"
#include "platform/web/page_kinds.h"
#include "platform/web/settings.h"

namespace asp::web {

// Runs for a request under its route; `rest` is the part of the path after the route's name
// ("app.js" for ".../explorer/app.js" under "explorer/"; "" for the route itself). It is the
// decoded path the host checked, never a file name: a page maps it to what it serves itself.
using AdminPage = std::function<void(PageObjects& page, std::string_view rest)>;

class AdminRoutes {
 public:
  // Raises std::runtime_error when the path or an entry of `from` is not one (see below).
  explicit AdminRoutes(const AdminSettings& settings);

  // Adds or replaces the route `name` ("health", or "explorer/" for a subtree).
  void add(std::string name, AdminPage page);

  // Nothing when the request target `target` ("/a/b?query", as the request line has it) is not
  // under the prefix once decoded, or is not a path the host accepts. Otherwise the page that
  // answers it: the route's, or one answering 403 (a client not let in) or 404 (no such route).
  // Unlike a page's path, an admin path may end with '/': "/_aspservice/explorer/".
  std::optional<Page> route(std::string_view target, std::string_view remoteAddress) const;

  // Whether a client at `address` (as the socket gives it, IPv4-mapped forms included) may use
  // the admin pages: loopback, or an address or network of `from`.
  bool allows(std::string_view address) const;

  const std::string& prefix() const noexcept { return prefix_; }

 private:
  struct Route {
    std::string name;
    AdminPage page;
  };

  std::string prefix_;
  std::vector<Network> from_;
  std::vector<Route> routes_;
};

// Why `path` cannot be the admin prefix ("" when it can): it starts and ends with '/', is not "/"
// alone and has no empty, "." or ".." segment.
std::string adminPathFault(std::string_view path);
// Why `text` is not an address or network `[admin] from` accepts ("" when it is).
std::string adminFromFault(std::string_view text);

}  // namespace asp::web
