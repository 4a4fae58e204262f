#include "src/automation/date_text.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "src/automation/decimal_digits.h"
#include "src/automation/status.h"

namespace asp {

namespace {

constexpr double kMinDate = -657434.0;  // 0100-01-01
constexpr double kMaxDate = 2958466.0;  // the day after 9999-12-31

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(1899, 12, 30) == -kDateEpochFromUnix);
static_assert(daysFromCivil(100, 1, 1) == static_cast<std::int64_t>(kMinDate) - kDateEpochFromUnix);

// "HH:MM:SS" of the second of the day `secs`.
std::size_t writeTimeText(char* p, unsigned secs) noexcept {
  digits::writePair(p, secs / 3600);
  p[2] = ':';
  digits::writePair(p + 3, secs / 60 % 60);
  p[5] = ':';
  digits::writePair(p + 6, secs % 60);
  return 8;
}

// "YYYY-MM-DD", then " HH:MM:SS" unless the time is midnight.
std::size_t writeCivilText(char* p, unsigned year, unsigned month, unsigned day,
                           unsigned secs) noexcept {
  digits::writePair(p, year / 100);
  digits::writePair(p + 2, year % 100);
  p[4] = '-';
  digits::writePair(p + 5, month);
  p[7] = '-';
  digits::writePair(p + 8, day);
  if (secs == 0) return 10;
  p[10] = ' ';
  return 11 + writeTimeText(p + 11, secs);
}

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
  if (day == static_cast<unsigned>(-kFirstDay)) return writeTimeText(out, secs);
  const CivilDate civil =
      civilFromDays(static_cast<std::int64_t>(day) + kFirstDay - kDateEpochFromUnix);
  return writeCivilText(out, static_cast<unsigned>(civil.year), civil.month, civil.day, secs);
}

std::size_t writeDateText(char* out, double date, std::uint64_t fields) {
  if (fields == 0) return writeDateText(out, date);
  // The range as above: the earliest day's times are before its midnight, as a Date counts.
  if (!(date >= kMinDate && date < kMaxDate)) throw AutomationError(errors::kOverflow);
  const std::size_t size =
      writeCivilText(out, static_cast<unsigned>(fields >> 32), (fields >> 24) & 0xF,
                     (fields >> 17) & 0x1F, fields & 0x1FFFF);
#ifndef NDEBUG
  char fromValue[kDateTextBytes];
  assert(writeDateText(fromValue, date) == size && std::memcmp(fromValue, out, size) == 0);
#endif
  return size;
}

}  // namespace asp
