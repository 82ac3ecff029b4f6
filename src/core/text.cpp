/*
 * Builds the quoted, escaped form of message text and prints doubles in fixed notation. quoted
 * decodes UTF-8 one code point at a time and looks each up in sorted range tables to decide
 * whether it is escaped.
 */
#include "text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace pelmor {
namespace {

struct CodeRange {
  char32_t lo, hi;
};
#include "unicode_tables.inc"

// Finds the last range whose lo is at most c, so the table must be sorted by lo with no overlaps.
template <std::size_t N>
bool in_table(const CodeRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const CodeRange& r) { return v < r.lo; });
  return it != std::begin(table) && c <= std::prev(it)->hi;
}

// Decodes one UTF-8 sequence at s[i]; the caller guarantees valid input.
char32_t decode(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i++]);
  if (b < 0x80) return b;
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  // For 0xC3 0xA9, the lead byte keeps 0x03, and (0x03 << 6) | 0x29 gives 0xE9.
  char32_t c = b & (0x3F >> extra);
  for (int k = 0; k < extra && i < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  return c;
}

}  // namespace

std::string format_f64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = decode(text, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (in_table(kNotPrintable, c) || in_table(kGraphemeExtend, c)) {
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += '}';
    } else {
      // Printable code points keep their original bytes.
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace pelmor
