// Calendar dates (proleptic Gregorian, years 0000 to 9999) and the time-of-day text of the query options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace pelmor {

// Why a "YYYY-MM-DD" text is not a date; display() is the reason shown to the user.
struct DateError {
  enum class Kind : std::uint8_t { OutOfRange, InvalidCharacters, PrematureEnd, TrailingInput };
  Kind kind;
  std::string display() const;
};

class Date {
 public:
  Date() = default;  // 1970-01-01
  static constexpr int kMinYear = 0;
  static constexpr int kMaxYear = 9999;

  // Nothing when the triple names no day of a supported year.
  static std::optional<Date> from_ymd(int year, unsigned month, unsigned day);
  // The GTFS form "%Y%m%d": exactly eight ASCII digits.
  static std::optional<Date> parse_compact(std::string_view text);
  // The query and artifact form "YYYY-MM-DD"; month and day may have one digit ("2024-1-5").
  static Result<Date, DateError> parse(std::string_view text);

  int year() const;
  unsigned month() const;
  unsigned day() const;
  unsigned weekday() const;  // Monday 0 ... Sunday 6
  std::optional<Date> previous_day() const;  // nothing on 0000-01-01
  std::string to_string() const;             // "YYYY-MM-DD", zero-padded

  std::int32_t days() const { return days_; }  // since 1970-01-01
  friend auto operator<=>(const Date&, const Date&) = default;

 private:
  explicit Date(std::int32_t days) : days_(days) {}
  std::int32_t days_ = 0;
};

// "HH:MM:SS" of the query options: exactly three ':'-separated fields, each an optional '+' and ASCII digits;
// minutes and seconds below 60, hours unbounded; the seconds past midnight, or nothing when the text is not a time
// or the total does not fit 32 bits.
std::optional<std::uint32_t> parse_time_of_day(std::string_view text);

}  // namespace pelmor
