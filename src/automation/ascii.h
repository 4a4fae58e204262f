// ASCII case folding, for the names the system compares without regard to case: member names,
// registry keys, request variables, SQL keywords, type names. Only A-Z and a-z fold; every other
// byte (UTF-8 included) compares as it is. The value of a hex digit, for the texts that carry
// bytes or numbers as hex (identities, percent-encoded URLs and forms). And the scans that tell
// whether bytes are all ASCII, for the response's short pieces. Plain functions, safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The value of the hex digit `c` (0-9, a-f, A-F), or -1 when it is not one.
constexpr int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The order of a map whose keys compare without regard to ASCII case; it finds a key from a
// std::string_view without a folded copy of it.
struct LessIgnoringAsciiCase {
  using is_transparent = void;
  constexpr bool operator()(std::string_view a, std::string_view b) const noexcept {
    return lessIgnoringAsciiCase(a, b);
  }
};

// Whether `bytes` are all ASCII, a word at a time and without an early exit: cheaper than a search
// for a short piece, as a record's pieces are, and most pieces are ASCII. The bytes after the last
// whole word are read as the piece's last word, which overlaps words already read, instead of one
// at a time.
inline bool isAsciiBytes(std::string_view bytes) noexcept {
  const char* const data = bytes.data();
  const std::size_t size = bytes.size();
  if (size >= sizeof(std::uint64_t)) {
    std::uint64_t any = 0;
    std::uint64_t word;
    for (std::size_t i = 0; i + sizeof word <= size; i += sizeof word) {
      std::memcpy(&word, data + i, sizeof word);
      any |= word;
    }
    std::memcpy(&word, data + size - sizeof word, sizeof word);
    return ((any | word) & 0x8080808080808080u) == 0;
  }
  if (size >= sizeof(std::uint32_t)) {
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, data, sizeof first);
    std::memcpy(&last, data + size - sizeof last, sizeof last);
    return ((first | last) & 0x80808080u) == 0;
  }
  unsigned any = 0;
  for (std::size_t i = 0; i < size; ++i) any |= static_cast<unsigned char>(data[i]);
  return (any & 0x80u) == 0;
}

// Copies `bytes` to `out` and tells whether they are all ASCII, in one pass: sixteen bytes at a
// time (eight, four or one for a shorter piece), the first and the last such chunk covering the
// piece's ends with an overlap, as isAsciiBytes reads its last word. A short piece's copy costs
// no call. The copy is whole either way, and nothing past out + bytes.size() is written.
// Requires: room for bytes.size() at `out`, which does not overlap `bytes`.
inline bool copyAsciiBytes(char* out, std::string_view bytes) noexcept {
  const char* const data = bytes.data();
  const std::size_t size = bytes.size();
  using Word = std::uint64_t;
  constexpr Word kHighBits = 0x8080808080808080u;
  const auto copyWord = [&](std::size_t at) {
    Word word;
    std::memcpy(&word, data + at, sizeof word);
    std::memcpy(out + at, &word, sizeof word);
    return word;
  };
  if (size >= 2 * sizeof(Word)) {
    using Chunk = Word __attribute__((vector_size(2 * sizeof(Word))));
    const auto copyChunk = [&](std::size_t at) {
      Chunk chunk;
      std::memcpy(&chunk, data + at, sizeof chunk);
      std::memcpy(out + at, &chunk, sizeof chunk);
      return chunk;
    };
    Chunk any = copyChunk(0) | copyChunk(size - sizeof(Chunk));
    for (std::size_t at = sizeof(Chunk); at + sizeof(Chunk) < size; at += sizeof(Chunk)) {
      any |= copyChunk(at);
    }
    return ((any[0] | any[1]) & kHighBits) == 0;
  }
  if (size >= sizeof(Word)) return ((copyWord(0) | copyWord(size - sizeof(Word))) & kHighBits) == 0;
  if (size >= sizeof(std::uint32_t)) {
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, data, sizeof first);
    std::memcpy(&last, data + size - sizeof last, sizeof last);
    std::memcpy(out, &first, sizeof first);
    std::memcpy(out + size - sizeof last, &last, sizeof last);
    return ((first | last) & 0x80808080u) == 0;
  }
  unsigned any = 0;
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = data[i];
    any |= static_cast<unsigned char>(data[i]);
  }
  return (any & 0x80u) == 0;
}

}  // namespace asp
