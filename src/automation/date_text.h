// Civil dates (the proleptic Gregorian calendar) counted in days from 1970-01-01, and the text form
// of a Date as textOf gives it: "YYYY-MM-DD HH:MM:SS", the date alone when the time is 0, the time
// alone when the date is 1899-12-30, rounded to the second (the last half second of 9999-12-31 to
// its last second, "9999-12-31 23:59:59"). Plain functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace asp {

// A Date counts days from 1899-12-30, which is this many days before 1970-01-01.
inline constexpr std::int64_t kDateEpochFromUnix = 25569;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

// Days from 1970-01-01 to the civil date (negative before it). Requires: 1 <= m <= 12.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years counted from March, so that the leap day ends a year; eras of 400 years (146,097 days).
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The civil date `days` after 1970-01-01 (before it when negative): daysFromCivil's inverse.
constexpr CivilDate civilFromDays(std::int64_t days) noexcept {
  const std::int64_t z = days + 719468;  // from 0000-03-01
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, doy - (153 * mp + 2) / 5 + 1};
}

// The civil date and second of a Date packed in one word, never 0, for a value that keeps the
// fields it was made from (Variant::date). Requires: 100 <= year <= 9999, a valid month and day,
// secondOfDay < 86400, and not 1899-12-30 (day 0, whose text is its time alone).
constexpr std::uint64_t packDateFields(unsigned year, unsigned month, unsigned day,
                                       unsigned secondOfDay) noexcept {
  return static_cast<std::uint64_t>(year) << 32 | month << 24 | day << 17 | secondOfDay;
}

// The longest text writeDateText gives.
inline constexpr std::size_t kDateTextBytes = 19;

// Writes the text of `date` at `out`, which has room for kDateTextBytes; gives its length (ASCII).
// A date outside years 100 to 9999 raises overflow (6).
std::size_t writeDateText(char* out, double date);
// The same text for a Date that keeps its fields (packDateFields of `date`'s own date and whole
// second; 0: none), written from them.
std::size_t writeDateText(char* out, double date, std::uint64_t fields);

}  // namespace asp
