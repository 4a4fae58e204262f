// Page-file reading over arbitrary text: reading never crashes or throws, reports each fault with
// a message and gives the same outcome when read twice; no message shows the password of a
// site.toml connection, and the name a page's connection is shown by never shows the password of a
// URL written in the page.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/pages/page_file.h"

namespace {

using asp::fuzz::require;

constexpr std::string_view kPassword = "pw-of-the-site";

const asp::pages::Connections& connections() {
  static const asp::pages::Connections kConnections = {
      {"main", "sqlite:data/site.db"},
      {"pg", "postgresql://user:" + std::string(kPassword) + "@127.0.0.1:5432/site"},
  };
  return kConnections;
}

// Whether `text` shows the password of a URL in it ("scheme://user:PASSWORD@host"): anything
// between the user's ':' and the '@' other than the mask.
bool showsUrlPassword(std::string_view text) {
  for (std::size_t scheme = text.find("://"); scheme != std::string_view::npos;
       scheme = text.find("://", scheme + 3)) {
    const std::size_t start = scheme + 3;
    const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
    const std::size_t at = text.rfind('@', end);
    if (at == std::string_view::npos || at < start) continue;
    const std::size_t colon = text.find(':', start);
    if (colon < at && text.substr(colon + 1, at - colon - 1) != "***" && colon + 1 != at) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  const asp::pages::PageReading first =
      asp::pages::readPage(source, "site/fuzz.asp.page", connections());
  // The password of a site.toml connection is never in a message unless the page wrote it.
  const bool pageHasPassword = source.find(kPassword) != std::string_view::npos;
  for (const asp::pages::PageError& error : first.errors) {
    require(!error.message.empty(), "every fault says what is wrong", error.text());
    require(pageHasPassword || error.text().find(kPassword) == std::string::npos,
            "a fault never shows a site connection's password", error.text());
  }
  const asp::pages::PageReading second =
      asp::pages::readPage(source, "site/fuzz.asp.page", connections());
  require(first.errors.size() == second.errors.size(), "reading is deterministic");
  if (first.errors.empty() && first.spec.sql) {
    require(!first.spec.connectionUrl.empty(), "a page with sql has a connection");
    require(!showsUrlPassword(first.spec.connectionName),
            "the connection's name for messages never shows a password", first.spec.connectionName);
  }
  return 0;
}
