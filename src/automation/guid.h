// Guid: a 128-bit class, interface or library identity, written `{8-4-4-4-12}` in hex.
//
// A plain value type; any thread may use it.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/automation/ascii.h"

namespace asp {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  // Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces required, hex in either case).
  static std::optional<Guid> tryParse(std::string_view text) noexcept;
  // As tryParse; a malformed text raises AutomationError kInvalidArg naming it.
  static Guid parse(std::string_view text);
  // Compile-time form for identities written in the code. Requires: a well-formed text.
  static consteval Guid of(const char (&text)[39]);

  // Upper-case hex, with braces.
  std::string toString() const;

  friend constexpr bool operator==(const Guid&, const Guid&) = default;
  friend constexpr auto operator<=>(const Guid&, const Guid&) = default;
};

namespace detail {
consteval std::uint32_t hexDigit(char c) {
  const int value = hexValue(c);
  if (value < 0) throw "not a hex digit";
  return static_cast<std::uint32_t>(value);
}
consteval std::uint32_t hexAt(const char* text, int start, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = value * 16 + hexDigit(text[start + i]);
  return value;
}
}  // namespace detail

consteval Guid Guid::of(const char (&t)[39]) {
  if (t[0] != '{' || t[9] != '-' || t[14] != '-' || t[19] != '-' || t[24] != '-' || t[37] != '}')
    throw "malformed guid";
  Guid g;
  g.data1 = detail::hexAt(t, 1, 8);
  g.data2 = static_cast<std::uint16_t>(detail::hexAt(t, 10, 4));
  g.data3 = static_cast<std::uint16_t>(detail::hexAt(t, 15, 4));
  g.data4[0] = static_cast<std::uint8_t>(detail::hexAt(t, 20, 2));
  g.data4[1] = static_cast<std::uint8_t>(detail::hexAt(t, 22, 2));
  for (int i = 0; i < 6; ++i) {
    g.data4[static_cast<std::size_t>(2 + i)] =
        static_cast<std::uint8_t>(detail::hexAt(t, 25 + 2 * i, 2));
  }
  return g;
}

}  // namespace asp
