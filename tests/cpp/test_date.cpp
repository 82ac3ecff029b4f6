/*
 * Checks the calendar date type and the time-of-day parser against hand-picked cases and long
 * walks over consecutive days. Date::from_ymd validates a year, month and day, weekday() numbers
 * Monday as 0, and previous_day() steps back and yields nothing before 0000-01-01. to_string,
 * parse and parse_compact convert dates to and from text. Date::parse reports why text fails
 * through its error's display text, while parse_compact and parse_time_of_day only return an empty
 * optional.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/date.h"

namespace date_tests {

using namespace pelmor;

namespace {
// Records a failure for a triple the test expected to be valid, but still returns a default Date,
// so the caller's own comparison runs and fails instead of the test stopping here.
Date ymd(int y, unsigned m, unsigned d) {
  auto date = Date::from_ymd(y, m, d);
  EXPECT_TRUE(date.has_value()) << y << "-" << m << "-" << d;
  return date.value_or(Date{});
}
}  // namespace

TEST(Date, ValidatesDaysOfTheProlepticCalendar) {
  struct Case {
    int y;
    unsigned m, d;
    bool valid;
  } cases[] = {
      {2024, 2, 29, true}, {2023, 2, 29, false}, {2000, 2, 29, true}, {1900, 2, 29, false}, {0, 2, 29, true},
      {2024, 4, 31, false}, {2024, 12, 31, true}, {2024, 13, 1, false}, {2024, 0, 1, false}, {2024, 1, 0, false},
      {9999, 12, 31, true}, {10000, 1, 1, false}, {-1, 12, 31, false},
  };
  // The cases pin the Gregorian leap rule: 1900 is divisible by 100 but not by 400 and has no 29
  // February, 2000 has one, and year 0 counts as a leap year. Years outside 0 to 9999 are refused.
  for (const Case& c : cases)
    EXPECT_EQ(Date::from_ymd(c.y, c.m, c.d).has_value(), c.valid) << c.y << "-" << c.m << "-" << c.d;
}

TEST(Date, WeekdaysCountFromMonday) {
  EXPECT_EQ(ymd(1970, 1, 1).weekday(), 3u);  // Thursday
  EXPECT_EQ(ymd(2019, 5, 13).weekday(), 0u);
  EXPECT_EQ(ymd(2024, 1, 7).weekday(), 6u);
  EXPECT_EQ(ymd(1969, 12, 29).weekday(), 0u);
  EXPECT_EQ(ymd(0, 1, 1).weekday(), 5u);  // Saturday
  // Consecutive days step through the week, across centuries and leap days.
  Date d = ymd(1899, 12, 25);
  // From 1899-12-25, 200000 steps back stay far above year 0, so previous_day never runs out here.
  // Each step must lower days() by one and the weekday by one modulo 7, so Sunday 6 comes just
  // before Monday 0.
  for (int i = 0; i < 200000; ++i) {
    auto prev = d.previous_day();
    ASSERT_TRUE(prev.has_value());
    ASSERT_EQ((prev->weekday() + 1) % 7, d.weekday());
    ASSERT_EQ(prev->days() + 1, d.days());
    d = *prev;
  }
}

TEST(Date, PreviousDayAndOrder) {
  EXPECT_EQ(ymd(2024, 3, 1).previous_day(), ymd(2024, 2, 29));
  EXPECT_EQ(ymd(2023, 3, 1).previous_day(), ymd(2023, 2, 28));
  EXPECT_EQ(ymd(2024, 1, 1).previous_day(), ymd(2023, 12, 31));
  EXPECT_EQ(ymd(0, 1, 1).previous_day(), std::nullopt);
  EXPECT_LT(ymd(2019, 12, 31), ymd(2020, 1, 1));
  EXPECT_LT(ymd(0, 1, 1), ymd(1970, 1, 1));
}

TEST(Date, TextRoundTripsThroughEveryDayOfSomeYears) {
  Date d = ymd(1999, 1, 1);
  // The next day is the first of three candidates that from_ymd accepts: day plus one, then the
  // first of the next month, then the first of the next year. Over 3 times 366 days from 1999 the
  // walk passes the 2000 leap day.
  for (int i = 0; i < 3 * 366; ++i) {
    std::string text = d.to_string();
    auto back = Date::parse(text);
    ASSERT_TRUE(back.ok()) << text;
    ASSERT_EQ(back.value(), d);
    // Dropping the dashes at offsets 4 and 7 of the padded YYYY-MM-DD text gives the eight-digit
    // compact form.
    std::string compact = text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2);
    ASSERT_EQ(Date::parse_compact(compact), d);
    std::optional<Date> next = Date::from_ymd(d.year(), d.month(), d.day() + 1);
    if (!next) next = Date::from_ymd(d.year(), d.month() + 1, 1);
    if (!next) next = Date::from_ymd(d.year() + 1, 1, 1);
    ASSERT_TRUE(next.has_value());
    ASSERT_EQ(next->days(), d.days() + 1) << text;
    d = *next;
  }
  EXPECT_EQ(ymd(5, 3, 7).to_string(), "0005-03-07");
  EXPECT_EQ(ymd(9999, 12, 31).to_string(), "9999-12-31");
}

TEST(Date, ParsesYearMonthDayWithTheReasonOfEachFailure) {
  struct Case {
    const char* text;
    const char* reason;  // null: valid
    // The expected year, month and day are read only when reason is null.
    int y = 0;
    unsigned m = 0, d = 0;
  } cases[] = {
      {"2024-01-05", nullptr, 2024, 1, 5},
      {"2024-1-5", nullptr, 2024, 1, 5},
      {"0000-01-01", nullptr, 0, 1, 1},
      {"2024-02-29", nullptr, 2024, 2, 29},
      {"2024-02-30", "input is out of range"},
      {"2023-02-29", "input is out of range"},
      {"2024-13-01", "input is out of range"},
      {"2024-00-10", "input is out of range"},
      {"2024-01-32", "input is out of range"},
      {"10000-01-01", "input is out of range"},
      {"10000", "input is out of range"},          // the year is judged before the text runs out
      {"18446744073709553640-01-01", "input is out of range"},  // 2^64 + 2024 must not wrap to 2024
      {"2024-01-32x", "input is out of range"},    // the day is judged before the trailing text
      {"2024/02/01", "input contains invalid characters"},
      {" 2024-01-05", "input contains invalid characters"},
      {"2024-011-05", "input contains invalid characters"},
      {"2024-001-05", "input is out of range"},
      {"+2024-01-05", "input contains invalid characters"},
      {"2024-01", "premature end of input"},
      {"2024-01-", "premature end of input"},
      {"", "premature end of input"},
      {"2024-02-01x", "trailing input"},
      {"2024-01-05T00:00", "trailing input"},
      {"2024-01-052", "trailing input"},
  };
  for (const Case& c : cases) {
    auto r = Date::parse(c.text);
    if (!c.reason) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r.value(), ymd(c.y, c.m, c.d)) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().display(), c.reason) << c.text;
    }
  }
}

TEST(Date, CompactGtfsForm) {
  EXPECT_EQ(Date::parse_compact("20190415"), ymd(2019, 4, 15));
  EXPECT_EQ(Date::parse_compact("00000101"), ymd(0, 1, 1));
  for (const char* bad : {"2019041", "201904150", "2019-04-1", "20190230", "20191301", " 2019041", "2019041a", ""})
    EXPECT_EQ(Date::parse_compact(bad), std::nullopt) << bad;
}

// Hours have no upper bound, but the total must fit 32 bits. 1193046 h 28 min 15 s is 4294965600 +
// 1680 + 15 = 4294967295 seconds, the largest uint32_t, so one more second is refused. Minutes and
// seconds stay below 60, and each field accepts one leading plus sign.
TEST(TimeOfDay, ParsesThreeFieldsWithUnboundedHours) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> seconds;
  } cases[] = {
      {"08:00:00", 28800},
      {"8:0:0", 28800},
      {"+8:00:00", 28800},
      {"007:05:03", 7 * 3600 + 5 * 60 + 3},
      {"24:00:00", 86400},
      {"30:15:00", 30 * 3600 + 15 * 60},
      {"0:0:+0", 0},
      {"1193046:28:15", 4294967295u},
      {"1193046:28:16", std::nullopt},
      {"99999999999:00:00", std::nullopt},
      {"08:60:00", std::nullopt},
      {"08:00:60", std::nullopt},
      {"08:00", std::nullopt},
      {"08:00:00:00", std::nullopt},
      {"08:00:", std::nullopt},
      {"", std::nullopt},
      {" 08:00:00", std::nullopt},
      {"08:00:00 ", std::nullopt},
      {"-1:00:00", std::nullopt},
      {"08:00:0x", std::nullopt},
      {"++8:00:00", std::nullopt},
      {"+:00:00", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_time_of_day(c.text), c.seconds) << c.text;
}

}  // namespace date_tests
