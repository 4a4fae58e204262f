// The reserved admin prefix: who may use it and which of its pages answers a path.
#include "platform/web/admin_routes.h"

#include <algorithm>
#include <stdexcept>

#include "platform/web/detail/site_path.h"
#include "src/automation/status.h"

namespace asp::web {

namespace {

void answer(PageObjects& page, std::string_view status, std::string_view text) {
  page.Response->setStatus(Variant::string(status));
  check(page.Response->put_ContentType(Text("text/plain; charset=utf-8")));
  check(page.Response->WriteText(text));
}

}  // namespace

std::string adminPathFault(std::string_view path) {
  if (path.size() < 3 || path.front() != '/' || path.back() != '/') {
    return "must start and end with '/' and name a folder, as \"/_aspservice/\"";
  }
  std::string_view rest = path.substr(1, path.size() - 2);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") {
      return "must not have an empty, \".\" or \"..\" segment";
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return {};
}

std::string adminFromFault(std::string_view text) {
  if (Network::parse(text)) return {};
  return "\"" + std::string(text) +
         "\" is not an IP address or a network ADDRESS/BITS (with no bits set past BITS)";
}

AdminRoutes::AdminRoutes(const AdminSettings& settings) : prefix_(settings.path) {
  if (const std::string fault = adminPathFault(prefix_); !fault.empty()) {
    throw std::runtime_error("the admin path \"" + prefix_ + "\" " + fault);
  }
  for (const std::string& entry : settings.from) {
    const std::optional<Network> network = Network::parse(entry);
    if (!network) throw std::runtime_error("admin from: " + adminFromFault(entry));
    from_.push_back(*network);
  }
}

void AdminRoutes::add(std::string name, AdminPage page) {
  for (Route& route : routes_) {
    if (route.name == name) {
      route.page = std::move(page);
      return;
    }
  }
  routes_.push_back({std::move(name), std::move(page)});
}

bool AdminRoutes::allows(std::string_view address) const {
  const std::optional<IpAddress> parsed = IpAddress::parse(address);
  return parsed && (isLoopback(*parsed) || inAnyOf(from_, *parsed));
}

std::optional<Page> AdminRoutes::route(std::string_view target,
                                       std::string_view remoteAddress) const {
  // The host refuses an empty segment, which a folder's trailing slash is; an encoded '/' it
  // refuses anyway, so a trailing slash of the decoded path can only be a real one.
  const std::string_view raw = target.substr(0, target.find('?'));
  const bool folder = raw.size() > 1 && raw.back() == '/';
  RequestPath parsed = parseRequestTarget(folder ? target.substr(0, raw.size() - 1) : target);
  if (parsed.check != PathCheck::Ok) return std::nullopt;
  if (folder) parsed.path += '/';
  const std::string_view path = parsed.path;
  // The prefix without its slash is under it too: "/_aspservice" must not reach a page either.
  const std::string_view bare = std::string_view(prefix_).substr(0, prefix_.size() - 1);
  if (path != bare && !path.starts_with(prefix_)) return std::nullopt;
  if (!allows(remoteAddress)) {
    return Page([](PageObjects& page) { answer(page, "403 Forbidden", "Forbidden.\n"); });
  }
  const std::string_view below = path.size() > prefix_.size() ? path.substr(prefix_.size()) : "";
  for (const Route& route : routes_) {
    const std::string_view name = route.name;
    std::optional<std::string_view> rest;
    if (below == name) {
      rest = std::string_view();
    } else if (name.ends_with('/')) {
      if (below == name.substr(0, name.size() - 1)) {
        // Relative links of the subtree's pages resolve only against the name with its slash; a
        // response here cannot carry a Location header, so a page sends the browser on.
        return Page([target = std::string(name)](PageObjects& page) {
          check(page.Response->put_ContentType(Text("text/html; charset=utf-8")));
          check(page.Response->WriteText(
              "<!doctype html><meta http-equiv=\"refresh\" content=\"0; url=" + target +
              "\"><a href=\"" + target + "\">" + target + "</a>\n"));
        });
      }
      if (below.starts_with(name)) {
        rest = below.substr(name.size());
      }
    }
    if (rest) {
      return Page([page = route.page, rest = std::string(*rest)](PageObjects& objects) {
        page(objects, rest);
      });
    }
  }
  return Page([](PageObjects& page) { answer(page, "404 Not Found", "Not found.\n"); });
}

}  // namespace asp::web
