// site.toml, read strictly.
#include "platform/web/site_config.h"

#include <toml++/toml.h>

#include <charconv>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace asp::web {

namespace {

class Reader {
 public:
  explicit Reader(std::filesystem::path file) : file_(std::move(file)) {}

  [[noreturn]] void fail(std::string_view key, std::string_view why) const {
    throw std::runtime_error(file_.string() + ": " + std::string(key) + ": " + std::string(why));
  }

  std::string text(const toml::node& node, std::string_view key) const {
    const auto value = node.value<std::string>();
    if (!node.is_string() || !value) fail(key, "expected a string");
    return *value;
  }

  std::size_t count(const toml::node& node, std::string_view key, std::int64_t least) const {
    if (!node.is_integer()) fail(key, "expected an integer");
    const std::int64_t value = *node.value<std::int64_t>();
    if (value < least) fail(key, "must be at least " + std::to_string(least));
    return static_cast<std::size_t>(value);
  }

  std::chrono::milliseconds seconds(const toml::node& node, std::string_view key) const {
    if (!node.is_integer() && !node.is_floating_point()) fail(key, "expected a number of seconds");
    const double value = *node.value<double>();
    if (!(value > 0) || value > 1e7) fail(key, "must be a positive number of seconds");
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(value * 1000)));
  }

  std::filesystem::path path(const toml::node& node, std::string_view key,
                             const std::filesystem::path& site) const {
    const std::filesystem::path value(text(node, key));
    return value.is_absolute() ? value : site / value;
  }

 private:
  std::filesystem::path file_;
};

}  // namespace

void parseListenAddress(std::string_view text, HostSettings& settings) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    throw std::runtime_error("listen address \"" + std::string(text) + "\" is not HOST:PORT");
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.back() != ']') {
      throw std::runtime_error("listen address \"" + std::string(text) + "\" is not HOST:PORT");
    }
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535 ||
      host.empty()) {
    throw std::runtime_error("listen address \"" + std::string(text) + "\" is not HOST:PORT");
  }
  settings.listenHost = std::string(host);
  settings.listenPort = static_cast<std::uint16_t>(port);
}

SiteConfig loadSiteConfig(const std::filesystem::path& site) {
  SiteConfig config;
  config.host.site = site;
  config.host.accessLog = "-";
  const std::filesystem::path file = site / "site.toml";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return config;

  toml::table table;
  try {
    table = toml::parse_file(file.string());
  } catch (const toml::parse_error& e) {
    throw std::runtime_error(file.string() + ":" + std::to_string(e.source().begin.line) + ": " +
                             std::string(e.description()));
  }
  const Reader read(file);
  HostSettings& host = config.host;
  Limits& limits = host.limits;

  using Setter = std::function<void(const toml::node&, const std::string&)>;
  const std::map<std::string, Setter, std::less<>> limitKeys{
      {"request_line", [&](auto& n, auto& k) { limits.requestLine = read.count(n, k, 64); }},
      {"headers", [&](auto& n, auto& k) { limits.headers = read.count(n, k, 256); }},
      {"body", [&](auto& n, auto& k) { limits.body = read.count(n, k, 0); }},
      {"read_timeout", [&](auto& n, auto& k) { limits.readTimeout = read.seconds(n, k); }},
      {"header_timeout", [&](auto& n, auto& k) { limits.headerTimeout = read.seconds(n, k); }},
      {"write_timeout", [&](auto& n, auto& k) { limits.writeTimeout = read.seconds(n, k); }},
      {"keep_alive", [&](auto& n, auto& k) { limits.keepAlive = read.seconds(n, k); }},
      {"page_timeout", [&](auto& n, auto& k) { limits.pageTimeout = read.seconds(n, k); }},
      {"drain_timeout", [&](auto& n, auto& k) { limits.drainTimeout = read.seconds(n, k); }},
      {"connections", [&](auto& n, auto& k) { limits.connections = read.count(n, k, 1); }},
      {"connections_per_client",
       [&](auto& n, auto& k) { limits.connectionsPerClient = read.count(n, k, 1); }},
      {"pages_per_client",
       [&](auto& n, auto& k) { limits.pagesPerClient = read.count(n, k, 1); }},
      {"database_sessions",
       [&](auto& n, auto& k) { config.databaseSessions = read.count(n, k, 1); }},
  };
  const std::map<std::string, Setter, std::less<>> keys{
      {"listen", [&](auto& n, auto& k) { parseListenAddress(read.text(n, k), host); }},
      {"registry", [&](auto& n, auto& k) { config.registry = read.path(n, k, site); }},
      {"workers",
       [&](auto& n, auto& k) { host.workers = static_cast<unsigned>(read.count(n, k, 1)); }},
      {"io_threads",
       [&](auto& n, auto& k) { host.ioThreads = static_cast<unsigned>(read.count(n, k, 1)); }},
      {"queue", [&](auto& n, auto& k) { host.queue = read.count(n, k, 0); }},
      {"trusted_proxies",
       [&](auto& n, auto& k) {
         if (!n.is_array()) read.fail(k, "expected an array of addresses and networks");
         for (const auto& item : *n.as_array()) {
           const std::string text = read.text(item, k);
           const auto network = Network::parse(text);
           if (!network) read.fail(k, "\"" + text + "\" is not an address or ADDRESS/BITS");
           host.trustedProxies.push_back(*network);
         }
       }},
      {"response_buffer", [&](auto& n, auto& k) { host.responseBuffer = read.count(n, k, 1); }},
      {"access_log",
       [&](auto& n, auto& k) {
         const std::string value = read.text(n, k);
         host.accessLog = value.empty() || value == "-" ? value : read.path(n, k, site).string();
       }},
      {"limits",
       [&](auto& n, auto& k) {
         if (!n.is_table()) read.fail(k, "expected a table");
         for (const auto& [name, value] : *n.as_table()) {
           const std::string key = k + "." + std::string(name.str());
           const auto setter = limitKeys.find(name.str());
           if (setter == limitKeys.end()) read.fail(key, "unknown key");
           setter->second(value, key);
         }
       }},
      {"connections",
       [&](auto& n, auto& k) {
         if (!n.is_table()) read.fail(k, "expected a table");
         for (const auto& [name, value] : *n.as_table()) {
           const std::string key = k + "." + std::string(name.str());
           config.connections[std::string(name.str())] = read.text(value, key);
         }
       }},
  };
  for (const auto& [name, value] : table) {
    const std::string key(name.str());
    const auto setter = keys.find(key);
    if (setter == keys.end()) read.fail(key, "unknown key");
    try {
      setter->second(value, key);
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      if (what.rfind(file.string(), 0) == 0) throw;
      read.fail(key, what);
    }
  }
  return config;
}

}  // namespace asp::web
