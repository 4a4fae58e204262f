// What the fuzz targets share: a failed property prints what broke and aborts, which libFuzzer
// reports as a crash and keeps the input that caused it; and a check that an automation error
// raised on bad input carries one of the numbers the run time is allowed to raise there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

namespace asp::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    // Written whole: a detail may hold NUL bytes.
    std::fputs("  ", stderr);
    std::fwrite(detail.data(), 1, detail.size(), stderr);
    std::fputc('\n', stderr);
  }
  std::abort();
}

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

inline void requireNumberIn(std::int32_t number, std::initializer_list<std::int32_t> allowed,
                            std::string_view where) {
  for (std::int32_t n : allowed) {
    if (n == number) return;
  }
  fail(where, "unexpected error number " + std::to_string(number));
}

}  // namespace asp::fuzz
