// ASCII case folding, for the names the system compares without regard to case: member names,
// registry keys, request variables, SQL keywords, type names. Only A-Z and a-z fold; every other
// byte (UTF-8 included) compares as it is. Plain functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace asp {

constexpr char lowerAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char upperAscii(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

constexpr bool lessIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    const char x = lowerAscii(a[i]);
    const char y = lowerAscii(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  return a.size() < b.size();
}

// The order of a map whose keys compare without regard to ASCII case; it finds a key from a
// std::string_view without a folded copy of it.
struct LessIgnoringAsciiCase {
  using is_transparent = void;
  constexpr bool operator()(std::string_view a, std::string_view b) const noexcept {
    return lessIgnoringAsciiCase(a, b);
  }
};

}  // namespace asp
