#include "src/automation/date_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "src/automation/decimal_digits.h"
#include "src/automation/status.h"

namespace asp {

namespace {

constexpr double kMinDate = -657434.0;  // 0100-01-01
constexpr double kMaxDate = 2958466.0;  // the day after 9999-12-31

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(1899, 12, 30) == -kDateEpochFromUnix);
static_assert(daysFromCivil(100, 1, 1) == static_cast<std::int64_t>(kMinDate) - kDateEpochFromUnix);

}  // namespace

std::size_t writeDateText(char* out, double date) {
  if (!(date >= kMinDate && date < kMaxDate)) throw AutomationError(errors::kOverflow);
  // Before day 0 the fraction still counts forward from midnight: -1.25 is 1899-12-29 06:00.
  // Truncation toward zero through a whole number is exact here; a zero's sign does not matter.
  const auto whole = static_cast<double>(static_cast<std::int64_t>(date));
  const double timeline = (whole + std::fabs(date - whole)) * 86400.0;
  // The nearest second, halves away from zero; the part after the truncation is exact.
  auto seconds = static_cast<std::int64_t>(timeline);
  const double part = timeline - static_cast<double>(seconds);
  seconds += (part >= 0.5) - (part <= -0.5);
  // The last half second of 9999-12-31 rounds into a year no date text can name: it stays on the
  // range's last second.
  constexpr auto kLastSecond = static_cast<std::int64_t>(kMaxDate) * 86400 - 1;
  seconds = std::min(seconds, kLastSecond);
  // Counted from kMinDate's midnight, the earliest time, the seconds are not negative.
  constexpr auto kFirstDay = static_cast<std::int64_t>(kMinDate);
  const auto fromFirst = static_cast<std::uint64_t>(seconds - kFirstDay * 86400);
  const auto day = static_cast<unsigned>(fromFirst / 86400);
  const auto secs = static_cast<unsigned>(fromFirst % 86400);
  char* p = out;
  if (day != static_cast<unsigned>(-kFirstDay)) {  // not day 0
    const CivilDate civil =
        civilFromDays(static_cast<std::int64_t>(day) + kFirstDay - kDateEpochFromUnix);
    const auto year = static_cast<unsigned>(civil.year);
    digits::writePair(p, year / 100);
    digits::writePair(p + 2, year % 100);
    p[4] = '-';
    digits::writePair(p + 5, civil.month);
    p[7] = '-';
    digits::writePair(p + 8, civil.day);
    p += 10;
    if (secs == 0) return static_cast<std::size_t>(p - out);
    *p++ = ' ';
  }
  digits::writePair(p, secs / 3600);
  p[2] = ':';
  digits::writePair(p + 3, secs / 60 % 60);
  p[5] = ':';
  digits::writePair(p + 6, secs % 60);
  return static_cast<std::size_t>(p + 8 - out);
}

}  // namespace asp
