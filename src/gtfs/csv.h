// A CSV reader that parses one in-memory buffer in place (quoted fields are unescaped inside the buffer, so every
// field is a view into it and no field allocates), and the small writer of the routes.txt repair.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../core/result.h"

namespace pelmor::gtfs {

struct CsvError {
  std::string message;
  std::uint64_t line = 0;  // 1-based line where the failing record starts
};

// Whether `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

// Comma-separated, double-quoted fields (RFC 4180, a doubled quote inside a quoted field), records ended by LF,
// CRLF or CR, blank lines skipped. The input must be UTF-8; a leading byte-order mark is skipped. The first record
// is the header and every later record must have as many fields. With `trim`, blanks (space, tab) around every
// field value are removed and lines of blanks only count as blank.
class CsvReader {
 public:
  static Result<CsvReader, CsvError> open(std::span<char> data, bool trim);

  const std::vector<std::string_view>& header() const { return header_; }
  // The index of the first header field named `name`, or -1.
  int column(std::string_view name) const;

  enum class Next : std::uint8_t { Record, End, Error };
  // The next record's fields (views into the buffer, valid while it lives).
  Next next(std::vector<std::string_view>& fields);
  const CsvError& error() const { return error_; }
  std::uint64_t line() const { return record_line_; }  // line of the last record read

 private:
  CsvReader(char* p, char* end, bool trim) : p_(p), end_(end), trim_(trim) {}
  bool skip_blank_lines();
  bool read_record(std::vector<std::string_view>& fields);
  bool fail(std::string message);

  char* p_;
  char* end_;
  bool trim_;
  std::uint64_t line_ = 1;
  std::uint64_t record_line_ = 0;
  std::vector<std::string_view> header_;
  CsvError error_;
};

// Appends one record: fields quoted only where needed (a comma, quote, CR or LF inside; a lone empty field, which
// would otherwise read back as a blank line), quotes doubled, ended by a line feed.
void write_csv_record(std::string& out, std::span<const std::string_view> fields);

}  // namespace pelmor::gtfs
