/*
 * Converts between calendar dates and a signed day count from 1970-01-01, which is the only state
 * a Date keeps. Every constructor path goes through from_ymd, so the stored count always names a
 * valid day in years 0 to 9999. Accessors and to_string turn the count back into year, month and
 * day on each call. It also parses dates and times of day from text, reporting a DateError kind
 * when a date text is rejected.
 */
#include "date.h"

#include <array>

namespace pelmor {
namespace {

bool is_leap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned days_in_month(int y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a valid civil date (the era-based algorithm, exact for the proleptic calendar).
std::int32_t days_from_civil(int y, unsigned m, unsigned d) {
  // Counts the year from March, so the leap day falls last; January and February belong to the
  // previous year.
  y -= m <= 2;
  // Floor division: plain / rounds negative years toward zero.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 March gives 0, and 1 January gives (153*10+2)/5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int>(doe) - 719468;
}

struct Civil {
  int y;
  unsigned m, d;
};

Civil civil_from_days(std::int32_t z) {
  z += 719468;
  const int era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int y = static_cast<int>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Moves January and February back into the following civil year, undoing the March shift.
  return {y + (m <= 2), m, d};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string DateError::display() const {
  switch (kind) {
    case Kind::OutOfRange: return "input is out of range";
    case Kind::InvalidCharacters: return "input contains invalid characters";
    case Kind::PrematureEnd: return "premature end of input";
    case Kind::TrailingInput: return "trailing input";
  }
  // Reached only when kind holds a value outside the four enumerators.
  invariant_failed("unknown date error kind");
}

std::optional<Date> Date::from_ymd(int year, unsigned month, unsigned day) {
  // Short-circuiting checks month before days_in_month indexes kDays[m - 1]; 2023-02-29 fails,
  // 2024-02-29 passes.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
    return std::nullopt;
  return Date(days_from_civil(year, month, day));
}

std::optional<Date> Date::parse_compact(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  unsigned v[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    v[i] = static_cast<unsigned>(text[i] - '0');
  }
  int y = static_cast<int>(v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3]);
  return from_ymd(y, v[4] * 10 + v[5], v[6] * 10 + v[7]);
}

Result<Date, DateError> Date::parse(std::string_view text) {
  using K = DateError::Kind;
  std::size_t i = 0;
  // A run of at most `max_digits` digits (0 = unbounded); the value saturates so that huge years stay out of range.
  auto number = [&](std::size_t max_digits, std::uint64_t& value) -> std::optional<K> {
    if (i == text.size()) return K::PrematureEnd;
    if (!is_digit(text[i])) return K::InvalidCharacters;
    value = 0;
    for (std::size_t n = 0; i < text.size() && is_digit(text[i]) && (max_digits == 0 || n < max_digits); ++n, ++i)
      value = value > 100000 ? value : value * 10 + static_cast<unsigned>(text[i] - '0');
    return std::nullopt;
  };
  auto dash = [&]() -> std::optional<K> {
    if (i == text.size()) return K::PrematureEnd;
    if (text[i] != '-') return K::InvalidCharacters;
    ++i;
    return std::nullopt;
  };
  std::uint64_t y = 0, m = 0, d = 0;
  if (auto e = number(0, y)) return Err{DateError{*e}};
  // Checked before the dash, so "10000-01-01" gives OutOfRange; this also keeps the later int cast
  // in range.
  if (y > static_cast<std::uint64_t>(kMaxYear)) return Err{DateError{K::OutOfRange}};
  if (auto e = dash()) return Err{DateError{*e}};
  // At most two digits are read, so "2024-123-01" reads month 12 and then fails at '3' with
  // InvalidCharacters.
  if (auto e = number(2, m)) return Err{DateError{*e}};
  if (m < 1 || m > 12) return Err{DateError{K::OutOfRange}};
  if (auto e = dash()) return Err{DateError{*e}};
  if (auto e = number(2, d)) return Err{DateError{*e}};
  if (d < 1 || d > 31) return Err{DateError{K::OutOfRange}};
  if (i != text.size()) return Err{DateError{K::TrailingInput}};
  auto date = from_ymd(static_cast<int>(y), static_cast<unsigned>(m), static_cast<unsigned>(d));
  // Catches in-range fields that name no day, such as "2023-02-30".
  if (!date) return Err{DateError{K::OutOfRange}};
  return *date;
}

// Each accessor rebuilds the whole civil date from days_.
int Date::year() const { return civil_from_days(days_).y; }
unsigned Date::month() const { return civil_from_days(days_).m; }
unsigned Date::day() const { return civil_from_days(days_).d; }

// In C++ % keeps the sign, so the +7 is needed before dates from 1970. For days_ = -1: (-1 + 7 +
// 3) % 7 = 2, a Wednesday.
unsigned Date::weekday() const {
  // 1970-01-01 was a Thursday (3 when Monday is 0).
  return static_cast<unsigned>(((days_ % 7) + 7 + 3) % 7);
}

std::optional<Date> Date::previous_day() const {
  if (days_ <= days_from_civil(kMinYear, 1, 1)) return std::nullopt;
  return Date(days_ - 1);
}

std::string Date::to_string() const {
  Civil c = civil_from_days(days_);
  std::string out(10, '0');
  // Writes width digits leftward from index end; leading positions stay '0', so year 5 prints
  // "0005".
  auto put = [&](std::size_t end, unsigned v, std::size_t width) {
    for (std::size_t k = 0; k < width; ++k, v /= 10) out[end - k] = static_cast<char>('0' + v % 10);
  };
  put(3, static_cast<unsigned>(c.y), 4);
  out[4] = '-';
  put(6, c.m, 2);
  out[7] = '-';
  put(9, c.d, 2);
  return out;
}

std::optional<std::uint32_t> parse_time_of_day(std::string_view text) {
  std::uint64_t field[3];
  std::size_t start = 0;
  for (int f = 0; f < 3; ++f) {
    // The first two fields end at the next ':', and the third runs to the end of the text.
    std::size_t end = f < 2 ? text.find(':', start) : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view s = text.substr(start, end - start);
    // A ':' left in the last field means more than three fields.
    if (f == 2 && s.find(':') != std::string_view::npos) return std::nullopt;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    // A lone "+" leaves nothing and is rejected.
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
      if (!is_digit(c)) return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
      // Each field stays within 32 bits, so the products in the total cannot overflow 64 bits;
      // "25:00:00" gives 90000.
      if (v > UINT32_MAX) return std::nullopt;
    }
    field[f] = v;
    start = end + 1;
  }
  if (field[1] > 59 || field[2] > 59) return std::nullopt;
  std::uint64_t total = field[0] * 3600 + field[1] * 60 + field[2];
  if (total > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(total);
}

}  // namespace pelmor
