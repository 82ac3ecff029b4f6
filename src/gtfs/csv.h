// A CSV reader that parses in place (quoted fields are unescaped inside the buffer, so every field is a view into
// it and no field allocates), over one in-memory buffer or over a stream read a window at a time; and the small
// writer of the routes.txt repair.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../core/result.h"

namespace pelmor::gtfs {

struct CsvError {
  std::string message;
  std::uint64_t line = 0;  // 1-based line where the failing record starts
  bool too_long = false;   // the record is longer than CsvReader::kMaxRecord
};

// Whether `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

// How much of `text` is well-formed UTF-8, for input that arrives in pieces: `valid` bytes of whole characters,
// then either the end, a character cut off by the end of `text` (`truncated`: the next piece may complete it), or
// an ill-formed sequence.
struct Utf8Prefix {
  std::size_t valid;
  bool truncated;
};
Utf8Prefix valid_utf8_prefix(std::string_view text);

// Comma-separated, double-quoted fields (RFC 4180, a doubled quote inside a quoted field), records ended by LF,
// CRLF or CR, blank lines skipped. The input must be UTF-8; a leading byte-order mark is skipped. The first record
// is the header and every later record must have as many fields. With `trim`, blanks (space, tab) around every
// field value are removed and lines of blanks only count as blank.
//
// The input may also come in windows (`windowed`), so that a large file never has to be held whole: the caller
// checks each window's UTF-8 itself, ends every window but the last just after a line end, and, when next()
// answers More, moves the unread rest of the window (from `unread()`) to the front of the next, longer one. A
// record is unescaped only once it is complete, so one cut off by the end of a window is read again unchanged.
class CsvReader {
 public:
  // No record (so no field) may be longer: one unterminated field would otherwise be held whole, however long.
  static constexpr std::size_t kMaxRecord = std::size_t{64} << 20;

  static Result<CsvReader, CsvError> open(std::span<char> data, bool trim);
  static CsvReader windowed(bool trim) { return CsvReader(nullptr, nullptr, trim, false); }

  const std::vector<std::string_view>& header() const { return header_; }
  // The index of the first header field named `name`, or -1.
  int column(std::string_view name) const;

  enum class Next : std::uint8_t { Record, End, Error, More };
  // The next record's fields (views into the buffer, valid while it lives). More only in windowed use.
  Next next(std::vector<std::string_view>& fields);
  const CsvError& error() const { return error_; }
  std::uint64_t line() const { return record_line_; }  // line of the last record read

  // Windowed use: the next window (`last` when the input ends with it), the header from the first windows, and
  // the start of what the current window has left unread.
  void set_window(std::span<char> window, bool last);
  Next read_header() { return next(header_); }
  const char* unread() const { return p_; }
  // Windowed use: the record the reader waits for is already too long (the stream found no line end to give).
  void refuse_long_record();

 private:
  CsvReader(char* p, char* end, bool trim, bool last) : p_(p), end_(end), trim_(trim), last_(last) {}
  bool plain_record(std::vector<std::string_view>& fields);
  bool skip_blank_lines();
  Next read_record(std::vector<std::string_view>& fields);
  void fail(std::string message);
  Next too_long();

  char* p_;
  char* end_;
  bool trim_;
  bool last_;               // end_ is the end of the input
  bool started_ = false;    // a window has been given (a whole input is one)
  std::uint64_t line_ = 1;
  std::uint64_t record_line_ = 0;
  std::vector<std::string_view> header_;
  std::vector<std::pair<std::uint32_t, char*>> escaped_;  // fields of the current record with doubled quotes
  CsvError error_;
};

// A CSV input read in pieces and parsed a window of whole lines at a time, so that a large file is never held
// whole; its UTF-8 is checked as it arrives. `read` fills `out` with up to `n` bytes and returns the count, 0 at
// the end of the input, nothing when reading fails.
class CsvStream {
 public:
  using Read = std::function<std::optional<std::size_t>(char* out, std::size_t n)>;
  static constexpr std::size_t kWindow = 256 * 1024;

  CsvStream(Read read, bool trim, std::size_t window = kWindow);
  CsvStream(std::string whole, bool trim);  // the whole input at once
  CsvStream(const CsvStream&) = delete;
  CsvStream& operator=(const CsvStream&) = delete;

  // Stopped: reading failed or the input is not UTF-8 (finish() tells the outcome for the whole input). A record
  // longer than CsvReader::kMaxRecord is an Error, found before more than that is held.
  enum class Next : std::uint8_t { Record, End, Error, Stopped };
  Next read_header();
  Next next(std::vector<std::string_view>& fields);
  const CsvReader& reader() const { return csv_; }

  // Once parsing has stopped, early or not: reads and checks the rest of the input. Stopped when reading failed
  // (read_failed()) or the input is not UTF-8, End otherwise.
  Next finish();
  bool read_failed() const { return read_failed_; }

 private:
  bool refill();
  std::size_t line_end() const;

  Read read_;
  CsvReader csv_;
  std::string buffer_;
  std::size_t length_ = 0;      // bytes held
  std::size_t checked_ = 0;     // bytes of whole characters checked as UTF-8
  std::size_t window_end_ = 0;  // end of the window given to the reader
  bool whole_ = false;          // buffer_ is the whole input, not yet checked
  bool eof_ = false;            // every byte of the input has been read
  bool read_failed_ = false;
  bool bad_utf8_ = false;
  bool too_long_ = false;
};

// Appends one record: fields quoted only where needed (a comma, quote, CR or LF inside; a lone empty field, which
// would otherwise read back as a blank line), quotes doubled, ended by a line feed.
void write_csv_record(std::string& out, std::span<const std::string_view> fields);

}  // namespace pelmor::gtfs
