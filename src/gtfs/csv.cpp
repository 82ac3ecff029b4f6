#include "csv.h"

#include <cstring>

#include "../core/text.h"

namespace pelmor::gtfs {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = s + text.size();
  while (s < end) {
    // ASCII runs eight bytes at a time.
    while (end - s >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s, 8);
      if (w & 0x8080808080808080ull) break;
      s += 8;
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
    else return false;
    if (static_cast<std::size_t>(end - s) <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    s += n + 1;
  }
  return true;
}

Result<CsvReader, CsvError> CsvReader::open(std::span<char> data, bool trim) {
  std::string_view text(data.data(), data.size());
  if (!valid_utf8(text)) return Err{CsvError{"invalid UTF-8", 0}};
  char* p = data.data();
  char* end = p + data.size();
  if (text.starts_with("\xEF\xBB\xBF")) p += 3;
  CsvReader r(p, end, trim);
  switch (r.next(r.header_)) {
    case Next::Record:
    case Next::End: break;  // an empty file has an empty header and no records
    case Next::Error: return Err{r.error_};
  }
  return r;
}

int CsvReader::column(std::string_view name) const {
  for (std::size_t i = 0; i < header_.size(); ++i)
    if (header_[i] == name) return static_cast<int>(i);
  return -1;
}

bool CsvReader::fail(std::string message) {
  error_ = {std::move(message), record_line_};
  return false;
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
  if (!skip_blank_lines()) return Next::End;
  record_line_ = line_;
  if (!read_record(fields)) return Next::Error;
  if (&fields != &header_ && fields.size() != header_.size()) {
    fail(cat("found record with ", fields.size(), " fields, but the header has ", header_.size(), " fields"));
    return Next::Error;
  }
  return Next::Record;
}

bool CsvReader::read_record(std::vector<std::string_view>& fields) {
  for (;;) {
    char* p = p_;
    if (trim_)
      while (p < end_ && blank(*p)) ++p;
    char* begin;
    char* stop;  // end of the value
    if (p < end_ && *p == '"') {
      // Quoted: unescape in place; the value only shrinks.
      begin = ++p;
      char* w = p;
      for (;;) {
        if (p == end_) return fail("unterminated quoted field");
        char c = *p;
        if (c == '"') {
          if (p + 1 < end_ && p[1] == '"') {
            *w++ = '"';
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        if (c == '\n') ++line_;
        else if (c == '\r' && !(p + 1 < end_ && p[1] == '\n')) ++line_;
        *w++ = c;
        ++p;
      }
      stop = w;
      if (trim_)
        while (p < end_ && blank(*p)) ++p;
      if (p < end_ && *p != ',' && *p != '\n' && *p != '\r') return fail("unexpected character after a closing quote");
    } else {
      begin = p;
      while (p < end_) {
        char c = *p;
        if (c == ',' || c == '\n' || c == '\r') break;
        ++p;
      }
      stop = p;
    }
    if (trim_) {
      while (begin < stop && blank(*begin)) ++begin;
      while (stop > begin && blank(stop[-1])) --stop;
    }
    fields.emplace_back(begin, static_cast<std::size_t>(stop - begin));
    if (p == end_) {
      p_ = p;
      return true;
    }
    if (*p == ',') {
      p_ = p + 1;
      continue;
    }
    // End of record.
    if (*p == '\r' && p + 1 < end_ && p[1] == '\n') ++p;
    p_ = p + 1;
    ++line_;
    return true;
  }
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
