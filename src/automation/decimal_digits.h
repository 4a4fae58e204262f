// Decimal digits of whole numbers, written two at a time from a table of pairs, for the text forms
// of numbers and dates. Plain functions on buffers the caller owns and sizes; safe from any thread.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>

namespace asp::digits {

// "00", "01", ... "99" end to end: the pair for v (0 <= v < 100) starts at 2 * v.
inline constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The number of decimal digits of `v`; 1 for 0.
constexpr unsigned countOf(std::uint64_t v) noexcept {
  unsigned n = 1;
  for (;;) {
    if (v < 10) return n;
    if (v < 100) return n + 1;
    if (v < 1000) return n + 2;
    if (v < 10000) return n + 3;
    v /= 10000;
    n += 4;
  }
}

// Writes the two digits of `v` at `out`. Requires: v < 100.
inline void writePair(char* out, unsigned v) noexcept {
  assert(v < 100);
  std::memcpy(out, kPairs + 2 * v, 2);
}

// Writes the `count` lowest digits of `v` so that they end just before `end`, with zeros in front
// where `v` has fewer; gives `v` without them.
inline std::uint64_t writeBefore(char* end, std::uint64_t v, unsigned count) noexcept {
  for (; count >= 2 && v > UINT32_MAX; count -= 2) {
    end -= 2;
    writePair(end, static_cast<unsigned>(v % 100));
    v /= 100;
  }
  if (v > UINT32_MAX) {  // one digit or none left to write
    if (count != 0) {
      *--end = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    return v;
  }
  // The rest in 32 bits, where dividing by a constant is cheaper.
  auto rest = static_cast<std::uint32_t>(v);
  for (; count >= 2; count -= 2) {
    end -= 2;
    writePair(end, rest % 100);
    rest /= 100;
  }
  if (count != 0) {
    *--end = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  return rest;
}

}  // namespace asp::digits
