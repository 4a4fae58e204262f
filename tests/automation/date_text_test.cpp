// Civil dates: the one day count both the Date text and the database backends' dates read,
// against the standard library's calendar, before 1970, across leap days and era ends, and before
// the year 0.
#include "src/automation/date_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace asp {
namespace {

std::int64_t chronoDays(std::int64_t y, unsigned m, unsigned d) {
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(y)),
                                         std::chrono::month(m), std::chrono::day(d)};
  return std::chrono::sys_days(date).time_since_epoch().count();
}

TEST(CivilDateTest, KnownDays) {
  struct Case {
    std::int64_t year;
    unsigned month;
    unsigned day;
    std::int64_t days;
  };
  const Case cases[] = {
      {1970, 1, 1, 0},
      {1969, 12, 31, -1},
      {1899, 12, 30, -kDateEpochFromUnix},
      {2000, 2, 29, 11016},
      {2000, 3, 1, 11017},
      {1900, 3, 1, -25508},
      {0, 3, 1, -719468},
      {0, 2, 29, -719469},
      {-1, 12, 31, -719529},
      {100, 1, 1, -657434 - kDateEpochFromUnix},
      {9999, 12, 31, 2932896},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.year << "-" << c.month << "-" << c.day);
    EXPECT_EQ(daysFromCivil(c.year, c.month, c.day), c.days);
    const CivilDate civil = civilFromDays(c.days);
    EXPECT_EQ(civil.year, c.year);
    EXPECT_EQ(civil.month, c.month);
    EXPECT_EQ(civil.day, c.day);
  }
}

// Every day from before the year 0 to after 9999, both ways, as the standard calendar counts it.
TEST(CivilDateTest, EveryDayMatchesTheStandardCalendar) {
  const std::int64_t first = chronoDays(-800, 1, 1);
  const std::int64_t last = chronoDays(10400, 12, 31);
  for (std::int64_t days = first; days <= last; ++days) {
    const std::chrono::year_month_day expected{std::chrono::sys_days(std::chrono::days(days))};
    const CivilDate civil = civilFromDays(days);
    if (civil.year != static_cast<int>(expected.year()) ||
        civil.month != static_cast<unsigned>(expected.month()) ||
        civil.day != static_cast<unsigned>(expected.day()) ||
        daysFromCivil(civil.year, civil.month, civil.day) != days) {
      FAIL() << "day " << days << ": " << civil.year << "-" << civil.month << "-" << civil.day;
    }
  }
}

}  // namespace
}  // namespace asp
