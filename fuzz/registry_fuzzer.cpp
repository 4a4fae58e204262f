// Registry-file reading over arbitrary text: a text is either read or refused with an automation
// error naming the file; a registry that was read is written out and read back to the same
// registry, and writing that again gives the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "src/automation/status.h"
#include "src/com/registry.h"

namespace {

using asp::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  asp::Registry registry;
  try {
    registry = asp::Registry::parse(text, "fuzz.registry");
  } catch (const asp::AutomationError& e) {
    require(e.description().find("fuzz.registry") != std::string::npos,
            "a refused registry file is named in the error", e.description());
    return 0;
  }
  const std::string written = registry.serialize();
  asp::Registry reread;
  try {
    reread = asp::Registry::parse(written, "written");
  } catch (const asp::AutomationError& e) {
    asp::fuzz::fail("a written registry reads back", e.description() + "\n" + written);
  }
  require(reread == registry, "a written registry reads back as the same registry", written);
  require(reread.serialize() == written, "writing is stable", written);
  for (const std::string& key : registry.keys()) {
    require(registry.hasKey(key), "every listed key is found", key);
    for (const auto& [name, value] : registry.values(key)) {
      const std::optional<std::string> found = registry.get(key, name);
      require(found.has_value(), "every listed value is found", key + "\\" + name);
    }
  }
  return 0;
}
