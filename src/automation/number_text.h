// The text forms of Single and Double, as textOf gives them: the shortest text of at most 7
// (Single) or 15 (Double) significant digits that reads back as the value rounded to that many,
// trailing zeros dropped; the exponent form ("1E+21", "1E-07") outside 1E-5 <= |x| < 1E15 (1E7 for
// a Single); "NaN", "Infinity", "-Infinity". Plain functions on buffers the caller owns; safe from
// any thread.
#pragma once

#include <cstddef>

namespace asp {

// The room a writer below needs at `out`: it copies digits in fixed-size runs, past the end of the
// text it gives, so the buffer is larger than the longest text (22 bytes).
inline constexpr std::size_t kRealTextRoom = 40;

// Write the text of `x` at `out`, which has room for kRealTextRoom bytes; give its length (ASCII).
std::size_t writeSingleText(char* out, float x) noexcept;
std::size_t writeDoubleText(char* out, double x) noexcept;

}  // namespace asp
