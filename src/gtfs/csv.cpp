#include "csv.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "../core/text.h"

namespace pelmor::gtfs {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The first comma, CR or LF at or after p, or end: sixteen bytes at a time where there are as many.
char* unquoted_end(char* p, char* end) {
#ifdef __SSE2__
  const __m128i comma = _mm_set1_epi8(','), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, lf)), _mm_cmpeq_epi8(v, cr));
    if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  while (p < end && *p != ',' && *p != '\n' && *p != '\r') ++p;
  return p;
}

}  // namespace

Utf8Prefix valid_utf8_prefix(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* s = begin;
  const unsigned char* end = s + text.size();
  while (s < end) {
    // ASCII runs sixteen bytes at a time.
    while (end - s >= 16) {
      std::uint64_t a, b;
      std::memcpy(&a, s, 8);
      std::memcpy(&b, s + 8, 8);
      if ((a | b) & 0x8080808080808080ull) break;
      s += 16;
    }
    if (s == end) break;
    unsigned char c = *s;
    if (c < 0x80) {
      ++s;
      continue;
    }
    std::size_t n;
    std::uint32_t min, cp;
    if (c >= 0xC2 && c <= 0xDF) n = 1, min = 0x80, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 2, min = 0x800, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 3, min = 0x10000, cp = c & 0x07;
    else return {static_cast<std::size_t>(s - begin), false};
    if (static_cast<std::size_t>(end - s) <= n) return {static_cast<std::size_t>(s - begin), true};
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[k] & 0xC0) != 0x80) return {static_cast<std::size_t>(s - begin), false};
      cp = (cp << 6) | (s[k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {static_cast<std::size_t>(s - begin), false};
    s += n + 1;
  }
  return {text.size(), false};
}

bool valid_utf8(std::string_view text) { return valid_utf8_prefix(text).valid == text.size(); }

Result<CsvReader, CsvError> CsvReader::open(std::span<char> data, bool trim) {
  if (!valid_utf8(std::string_view(data.data(), data.size()))) return Err{CsvError{"invalid UTF-8", 0}};
  CsvReader r = windowed(trim);
  r.set_window(data, true);  // the whole input as its one window
  switch (r.next(r.header_)) {
    case Next::Record:
    case Next::End: break;  // an empty file has an empty header and no records
    case Next::Error:
    case Next::More: return Err{r.error_};
  }
  return r;
}

void CsvReader::set_window(std::span<char> window, bool last) {
  p_ = window.data();
  end_ = p_ + window.size();
  last_ = last;
  if (!started_) {
    started_ = true;
    if (std::string_view(window.data(), window.size()).starts_with("\xEF\xBB\xBF")) p_ += 3;
  }
}

int CsvReader::column(std::string_view name) const {
  for (std::size_t i = 0; i < header_.size(); ++i)
    if (header_[i] == name) return static_cast<int>(i);
  return -1;
}

void CsvReader::fail(std::string message) {
  error_ = {std::move(message), record_line_};
}

CsvReader::Next CsvReader::too_long() {
  fail(cat("record longer than ", kMaxRecord >> 20, " MiB"));
  error_.too_long = true;
  return Next::Error;
}

void CsvReader::refuse_long_record() {
  record_line_ = line_;  // where the pending record starts
  too_long();
}

bool CsvReader::skip_blank_lines() {
  while (p_ < end_) {
    char* q = p_;
    if (trim_)
      while (q < end_ && blank(*q)) ++q;
    if (q == end_) {
      p_ = q;
      return false;
    }
    if (*q == '\n') {
      p_ = q + 1;
    } else if (*q == '\r') {
      p_ = q + 1;
      if (p_ < end_ && *p_ == '\n') ++p_;
    } else {
      return true;
    }
    ++line_;
  }
  return false;
}

CsvReader::Next CsvReader::next(std::vector<std::string_view>& fields) {
  fields.clear();
  if (char* start = p_; plain_record(fields)) {
    if (static_cast<std::size_t>(p_ - start) > kMaxRecord) return too_long();
  } else {
    if (!skip_blank_lines()) return last_ ? Next::End : Next::More;
    record_line_ = line_;
    start = p_;
    switch (read_record(fields)) {
      case Next::Record:
        if (static_cast<std::size_t>(p_ - start) > kMaxRecord) return too_long();
        break;
      case Next::More:
        if (static_cast<std::size_t>(end_ - start) > kMaxRecord) return too_long();
        p_ = start;
        line_ = record_line_;
        return Next::More;
      case Next::End:
      case Next::Error: return Next::Error;
    }
  }
  if (&fields != &header_ && fields.size() != header_.size()) {
    fail(cat("found record with ", fields.size(), " fields, but the header has ", header_.size(), " fields"));
    return Next::Error;
  }
  return Next::Record;
}

// Most records are one line of plain values: no quotes, blanks or CRs. Such a line, found whole in the window, is
// split at its commas sixteen bytes at a time, as read_record() would split it; false (and no fields) otherwise.
bool CsvReader::plain_record(std::vector<std::string_view>& fields) {
#ifdef __SSE2__
  char* p = p_;
  char* field = p;
  if (p == end_ || *p == '\n') return false;
  const __m128i lf = _mm_set1_epi8('\n'), comma = _mm_set1_epi8(','), quote = _mm_set1_epi8('"');
  const __m128i cr = _mm_set1_epi8('\r'), space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t');
  for (; end_ - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto mask = [&](__m128i c) { return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c))); };
    const unsigned special = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, cr)),
        _mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, tab)))));
    const unsigned line_end = mask(lf);
    const unsigned before = line_end ? (line_end & (0u - line_end)) - 1 : 0xFFFFu;  // bytes before the LF
    if (special & before) break;
    for (unsigned commas = mask(comma) & before; commas; commas &= commas - 1) {
      char* at = p + __builtin_ctz(commas);
      fields.emplace_back(field, static_cast<std::size_t>(at - field));
      field = at + 1;
    }
    if (line_end) {
      char* at = p + __builtin_ctz(line_end);
      fields.emplace_back(field, static_cast<std::size_t>(at - field));
      record_line_ = line_;
      ++line_;
      p_ = at + 1;
      return true;
    }
  }
  fields.clear();
#else
  (void)fields;
#endif
  return false;
}

CsvReader::Next CsvReader::read_record(std::vector<std::string_view>& fields) {
  escaped_.clear();
  for (;;) {
    char* p = p_;
    if (trim_)
      while (p < end_ && blank(*p)) ++p;
    char* begin;
    char* stop;  // end of the value
    bool doubled = false;
    if (p < end_ && *p == '"') {
      // Quoted: found whole first, unescaped once the record is complete.
      begin = ++p;
      for (;;) {
        if (p == end_) {
          if (!last_) return Next::More;
          fail("unterminated quoted field");
          return Next::Error;
        }
        char c = *p;
        if (c == '"') {
          if (p + 1 < end_ && p[1] == '"') {
            doubled = true;
            p += 2;
            continue;
          }
          if (p + 1 == end_ && !last_) return Next::More;  // a doubled quote may be cut in two
          stop = p++;
          break;
        }
        if (c == '\n') ++line_;
        else if (c == '\r' && !(p + 1 < end_ && p[1] == '\n')) ++line_;
        ++p;
      }
      if (trim_)
        while (p < end_ && blank(*p)) ++p;
      if (p == end_ && !last_) return Next::More;
      if (p < end_ && *p != ',' && *p != '\n' && *p != '\r') {
        fail("unexpected character after a closing quote");
        return Next::Error;
      }
    } else {
      begin = p;
      p = unquoted_end(p, end_);
      stop = p;
    }
    if (trim_) {
      while (begin < stop && blank(*begin)) ++begin;
      while (stop > begin && blank(stop[-1])) --stop;
    }
    if (doubled) escaped_.push_back({static_cast<std::uint32_t>(fields.size()), begin});
    fields.emplace_back(begin, static_cast<std::size_t>(stop - begin));
    if (p == end_) {
      if (!last_) return Next::More;
      p_ = p;
      break;
    }
    if (*p == ',') {
      p_ = p + 1;
      continue;
    }
    // End of record.
    if (*p == '\r' && p + 1 < end_ && p[1] == '\n') ++p;
    p_ = p + 1;
    ++line_;
    break;
  }
  // Every quote left inside a quoted value is the first of a doubled pair; the value only shrinks.
  for (auto [i, begin] : escaped_) {
    const char* r = begin;
    const char* e = begin + fields[i].size();
    char* out = begin;
    while (r < e) {
      if (*r == '"') ++r;
      *out++ = *r++;
    }
    fields[i] = std::string_view(begin, static_cast<std::size_t>(out - begin));
  }
  return Next::Record;
}

CsvStream::CsvStream(Read read, bool trim, std::size_t window)
    : read_(std::move(read)), csv_(CsvReader::windowed(trim)), buffer_(std::max<std::size_t>(window, 8), '\0') {}

CsvStream::CsvStream(std::string whole, bool trim)
    : csv_(CsvReader::windowed(trim)), buffer_(std::move(whole)), whole_(true) {
  length_ = buffer_.size();
  eof_ = true;
}

CsvStream::Next CsvStream::read_header() {
  if (whole_) {
    whole_ = false;
    if (!valid_utf8(buffer_)) {
      bad_utf8_ = true;
      return Next::Stopped;
    }
    checked_ = window_end_ = length_;
    csv_.set_window(std::span<char>(buffer_.data(), length_), true);
  } else if (!refill()) {
    return too_long_ ? Next::Error : Next::Stopped;
  }
  for (;;) {
    switch (csv_.read_header()) {
      case CsvReader::Next::Record: return Next::Record;
      case CsvReader::Next::End: return Next::End;
      case CsvReader::Next::Error: return Next::Error;
      case CsvReader::Next::More:
        if (!refill()) return too_long_ ? Next::Error : Next::Stopped;
    }
  }
}

CsvStream::Next CsvStream::next(std::vector<std::string_view>& fields) {
  for (;;) {
    switch (csv_.next(fields)) {
      case CsvReader::Next::Record: return Next::Record;
      case CsvReader::Next::End: return Next::End;
      case CsvReader::Next::Error: return Next::Error;
      case CsvReader::Next::More:
        if (!refill()) return too_long_ ? Next::Error : Next::Stopped;
    }
  }
}

CsvStream::Next CsvStream::finish() {
  if (too_long_ || csv_.error().too_long) return Next::End;  // the refusal stands: the rest is not read
  if (whole_) {
    whole_ = false;
    bad_utf8_ = !valid_utf8(buffer_);
    checked_ = length_;
  }
  if (bad_utf8_) checked_ = length_;  // nothing more to check
  while (!eof_ && !read_failed_) {
    // What is checked is done with; a character cut in two stays.
    std::memmove(buffer_.data(), buffer_.data() + checked_, length_ - checked_);
    length_ -= checked_;
    checked_ = 0;
    const std::optional<std::size_t> got = read_(buffer_.data() + length_, buffer_.size() - length_);
    if (!got) {
      read_failed_ = true;
      break;
    }
    if (*got == 0) {
      eof_ = true;
      break;
    }
    length_ += *got;
    if (!bad_utf8_) {
      const Utf8Prefix scan = valid_utf8_prefix(std::string_view(buffer_.data(), length_));
      bad_utf8_ = scan.valid != length_ && !scan.truncated;
      checked_ = scan.valid;
    }
    if (bad_utf8_) checked_ = length_;
  }
  if (read_failed_) return Next::Stopped;
  if (checked_ != length_) bad_utf8_ = true;  // a character cut off by the end of the input
  return bad_utf8_ ? Next::Stopped : Next::End;
}

// The unread rest of the window moves to the front and more input is read, until the window can end after a later
// line end or the input ends. False when reading fails or the input is not UTF-8.
bool CsvStream::refill() {
  const std::size_t keep = csv_.unread() ? static_cast<std::size_t>(csv_.unread() - buffer_.data()) : 0;
  if (keep > 0) {
    std::memmove(buffer_.data(), buffer_.data() + keep, length_ - keep);
    length_ -= keep;
    checked_ -= keep;
    window_end_ -= keep;
  }
  for (;;) {
    if (eof_) {
      if (checked_ != length_) {
        bad_utf8_ = true;
        return false;
      }
      window_end_ = length_;
      csv_.set_window(std::span<char>(buffer_.data(), length_), true);
      return true;
    }
    // A record longer than half the buffer makes it grow.
    if (buffer_.size() - length_ < buffer_.size() / 2) buffer_.resize(buffer_.size() * 2);
    const std::optional<std::size_t> got = read_(buffer_.data() + length_, buffer_.size() - length_);
    if (!got) {
      read_failed_ = true;
      return false;
    }
    if (*got == 0) {
      eof_ = true;
      continue;
    }
    length_ += *got;
    const Utf8Prefix scan = valid_utf8_prefix(std::string_view(buffer_.data() + checked_, length_ - checked_));
    checked_ += scan.valid;
    if (checked_ != length_ && !scan.truncated) {
      bad_utf8_ = true;
      return false;
    }
    if (std::size_t end = line_end(); end > window_end_) {
      window_end_ = end;
      csv_.set_window(std::span<char>(buffer_.data(), end), false);
      return true;
    }
    // No line end yet: the pending record, which starts at the front, runs at least this far.
    if (checked_ > CsvReader::kMaxRecord) {
      csv_.refuse_long_record();
      too_long_ = true;
      return false;
    }
  }
}

// Just after the last line end among the checked bytes past the window, or the window's end when there is none. A
// CR only counts where the byte after it is known (it may start a CRLF).
std::size_t CsvStream::line_end() const {
  const char* b = buffer_.data();
  if (checked_ > window_end_)
    if (const void* lf = ::memrchr(b + window_end_, '\n', checked_ - window_end_))
      return static_cast<std::size_t>(static_cast<const char*>(lf) - b) + 1;
  const std::size_t limit = std::min(checked_, length_ - 1);
  if (limit > window_end_)
    if (const void* cr = ::memrchr(b + window_end_, '\r', limit - window_end_))
      return static_cast<std::size_t>(static_cast<const char*>(cr) - b) + 1;
  return window_end_;
}

void write_csv_record(std::string& out, std::span<const std::string_view> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    std::string_view f = fields[i];
    bool quote = f.find_first_of(",\"\r\n") != std::string_view::npos || (fields.size() == 1 && f.empty());
    if (!quote) {
      out.append(f);
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('\n');
}

}  // namespace pelmor::gtfs
