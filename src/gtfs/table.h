// One CSV file of a feed as the reader parses it (its rows by column name, its errors naming the file), and the
// parsing of the values in its fields.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "../core/result.h"
#include "../core/text.h"
#include "csv.h"
#include "read.h"
#include "source.h"

namespace pelmor::gtfs {

// A CSV failure of `file`, in the record starting at `line`.
ReaderError csv_failure(std::string_view file, std::string cause, std::uint64_t line);

// A whole text as a number, nothing otherwise.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// H:MM:SS or HH:MM:SS, hours past 23 allowed.
inline std::optional<std::uint32_t> parse_gtfs_time(std::string_view s) {
  std::size_t n = s.size();
  if (n < 7 || s[n - 3] != ':' || s[n - 6] != ':') return std::nullopt;
  if (!is_digit(s[n - 5]) || !is_digit(s[n - 4]) || !is_digit(s[n - 2]) || !is_digit(s[n - 1])) return std::nullopt;
  std::uint64_t h = 0;
  for (std::size_t i = 0; i + 6 < n; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    h = h * 10 + static_cast<unsigned>(s[i] - '0');
    if (h > UINT32_MAX) return std::nullopt;
  }
  unsigned m = static_cast<unsigned>(s[n - 5] - '0') * 10 + static_cast<unsigned>(s[n - 4] - '0');
  unsigned sec = static_cast<unsigned>(s[n - 2] - '0') * 10 + static_cast<unsigned>(s[n - 1] - '0');
  if (m > 59 || sec > 59) return std::nullopt;
  std::uint64_t total = h * 3600 + m * 60 + sec;
  if (total > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(total);
}

// Empty, or six hex digits without a leading '#'.
inline bool valid_color(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() != 6) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// An empty optional value is absent.
inline std::optional<std::string> optional_text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// One CSV file of the feed being parsed: its name, reader and current row.
class Table {
 public:
  Table(std::string_view file, Stream stream) : file_(file), stream_(std::move(stream)), csv_(open_csv(*stream_)) {}

  // Reads the header.
  Status<ReaderError> start();

  // The next row; false at the end. A CSV error is returned through `error`.
  bool next(std::optional<ReaderError>& error) {
    switch (csv_.next(row_)) {
      case CsvStream::Next::Record: return true;
      case CsvStream::Next::End: return false;
      case CsvStream::Next::Error: error = csv_error(); return false;
      case CsvStream::Next::Stopped: error = stopped(); return false;
    }
    return false;
  }

  // What the rest of the file decides once the parse has stopped, early or not: a failure to read the file, or
  // invalid UTF-8 anywhere in it, outranks whatever the parse found.
  std::optional<ReaderError> finish();

  // Runs `row()` on every row until it fails: then its error, else the first CSV error. `row` returns nothing or a
  // Status.
  template <class Row>
  Status<ReaderError> each_row(Row row) {
    std::optional<ReaderError> error;
    while (next(error)) {
      if constexpr (std::is_void_v<std::invoke_result_t<Row&>>) {
        row();
      } else if (Status<ReaderError> s = row(); !s) {
        return s;
      }
    }
    if (error) return Err{*error};
    return Ok{};
  }

  int column(std::string_view name) const { return csv_.reader().column(name); }
  Result<int, ReaderError> required_column(std::string_view name) const {
    int c = column(name);
    if (c < 0 && !headerless_) return Err{csv_failure(file_, cat("missing column '", name, "'"), 1)};
    return c;
  }
  std::string_view operator[](int c) const { return c < 0 ? std::string_view{} : row_[static_cast<std::size_t>(c)]; }
  ReaderError fail(std::string cause) const { return csv_failure(file_, std::move(cause), csv_.reader().line()); }

 private:
  static CsvStream open_csv(ByteStream& bytes);
  ReaderError csv_error() const;
  // The error that stopped reading (finish() decides the one reported).
  ReaderError stopped() const;

  std::string file_;
  Stream stream_;
  CsvStream csv_;
  bool headerless_ = false;
  std::vector<std::string_view> row_;
};

// Declares `var` as the value of a Result, returning its error from the calling function when it has none.
#define PELMOR_TRY(var, expr)              \
  auto var##_r = (expr);                   \
  if (!var##_r) return Err{var##_r.error()}; \
  auto var = std::move(var##_r).value()

}  // namespace pelmor::gtfs
