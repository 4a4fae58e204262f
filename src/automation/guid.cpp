/*
 * Converts identities between their 38-character braced text and the Guid fields. Parsing checks
 * the punctuation first and then reads each hex group at its fixed offset; parse turns tryParse's
 * empty result into an exception. toString writes the same layout, so its text parses back to an
 * equal Guid.
 */
#include "src/automation/guid.h"

#include "src/automation/ascii.h"
#include "src/automation/status.h"

namespace asp {

namespace {

// At most 8 digits fit `value`, and the caller keeps the range inside `text`. On failure `value`
// holds the digits read so far.
bool readHex(std::string_view text, std::size_t start, std::size_t count,
             std::uint32_t& value) noexcept {
  value = 0;
  for (std::size_t i = start; i < start + count; ++i) {
    const int digit = hexValue(text[i]);
    if (digit < 0) return false;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return true;
}

}  // namespace

std::optional<Guid> Guid::tryParse(std::string_view t) noexcept {
  // The size test comes first: it keeps every fixed index here and in readHex within the text.
  if (t.size() != 38 || t[0] != '{' || t[9] != '-' || t[14] != '-' || t[19] != '-' ||
      t[24] != '-' || t[37] != '}') {
    return std::nullopt;
  }
  Guid g;
  std::uint32_t part = 0;
  if (!readHex(t, 1, 8, g.data1)) return std::nullopt;
  if (!readHex(t, 10, 4, part)) return std::nullopt;
  g.data2 = static_cast<std::uint16_t>(part);
  if (!readHex(t, 15, 4, part)) return std::nullopt;
  g.data3 = static_cast<std::uint16_t>(part);
  for (std::size_t i = 0; i < 8; ++i) {
    // Pairs 0 and 1 start at 20 and 22; the rest skip the dash at 24, from 25 to 35.
    const std::size_t at = i < 2 ? 20 + 2 * i : 25 + 2 * (i - 2);
    if (!readHex(t, at, 2, part)) return std::nullopt;
    g.data4[i] = static_cast<std::uint8_t>(part);
  }
  return g;
}

Guid Guid::parse(std::string_view text) {
  if (std::optional<Guid> g = tryParse(text)) return *g;
  throw AutomationError(kInvalidArg, "Not a well-formed identity: \"" + std::string(text) + "\"");
}

std::string Guid::toString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(38);
  auto put = [&](std::uint32_t value, int digits) {
    // Highest digit first, leading zeros kept: 0x1F in 4 digits gives "001F".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
      out += kDigits[(value >> shift) & 0xF];
  };
  out += '{';
  put(data1, 8);
  out += '-';
  put(data2, 4);
  out += '-';
  put(data3, 4);
  out += '-';
  put(data4[0], 2);
  put(data4[1], 2);
  out += '-';
  for (std::size_t i = 2; i < 8; ++i) put(data4[i], 2);
  out += '}';
  return out;
}

}  // namespace asp
