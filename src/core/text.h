// Message text helpers: numbers as users see them and the quoted form of rejected keywords.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace pelmor {

// Shortest decimal that reads back as the same double, never in exponent form, integral values without a
// fraction: 1600, 52.5, 0.0000001, -0. NaN and infinities print as NaN, inf, -inf.
std::string format_f64(double v);

// `text` in double quotes with \" \\ \t \n \r \0 escaped and every other non-printable character or combining
// mark written as \u{hex}; printable non-ASCII text stays as it is. `text` must be valid UTF-8.
std::string quoted(std::string_view text);

namespace detail {
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
template <class I>
  requires(std::integral<I> && !std::same_as<I, char> && !std::same_as<I, bool>)
inline void append(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
inline void append(std::string& out, double v) { out.append(format_f64(v)); }
}  // namespace detail

// Concatenates strings, characters, integers (decimal) and doubles (format_f64).
template <class... A>
std::string cat(const A&... parts) {
  std::string out;
  (detail::append(out, parts), ...);
  return out;
}

}  // namespace pelmor
