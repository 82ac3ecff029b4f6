// The compact binary encoding of saved records: little-endian fixed widths, u64 counts before lists and strings,
// one tag byte before an optional value, u32 variant indices, dates as "YYYY-MM-DD" strings, no gaps. A record is
// encoded by one function template run twice, once over a Sizer (the exact length) and once over a Writer (into
// a buffer of that length); a Reader walks the bytes with a cursor and throws DecodeError with the fixed texts.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "../core/date.h"

namespace pelmor::codec {

static_assert(std::endian::native == std::endian::little, "the encoding and mapped arrays are little-endian");

struct DecodeError {
  std::string message;
};

// How far `bytes` is valid UTF-8: the valid prefix length, and for a failure the length of the invalid sequence
// (0 when the input ends inside a sequence that could still be valid).
struct Utf8Check {
  bool ok;
  std::size_t valid_up_to;
  std::size_t error_len;
};
Utf8Check check_utf8(std::span<const std::byte> bytes);

// Every invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::span<const std::byte> bytes);

// Counts the bytes a value takes.
class Sizer {
 public:
  static constexpr bool kSizing = true;
  void raw(const void*, std::size_t n) { size_ += n; }
  std::uint64_t size() const { return size_; }

 private:
  std::uint64_t size_ = 0;
};

// Appends into a buffer that already has room (the Sizer's count).
class Writer {
 public:
  static constexpr bool kSizing = false;
  explicit Writer(std::vector<std::byte>& out) : out_(out) {}
  void raw(const void* p, std::size_t n) {
    if (n == 0) return;
    const auto* b = static_cast<const std::byte*>(p);
    out_.insert(out_.end(), b, b + n);
  }

 private:
  std::vector<std::byte>& out_;
};

template <class S, class T>
  requires std::is_arithmetic_v<T>
void put(S& s, T v) {
  s.raw(&v, sizeof v);  // little-endian host, IEEE bit patterns as they are
}
template <class S>
void put_bool(S& s, bool v) {
  put(s, static_cast<std::uint8_t>(v ? 1 : 0));
}
template <class S>
void put_count(S& s, std::size_t n) {
  put(s, static_cast<std::uint64_t>(n));
}
template <class S>
void put_string(S& s, std::string_view text) {
  put_count(s, text.size());
  s.raw(text.data(), text.size());
}
template <class S>
void put_date(S& s, Date d) {
  put_string(s, d.to_string());
}
// A list of plain numbers in one run.
template <class S, class T>
  requires std::is_arithmetic_v<T>
void put_numbers(S& s, std::span<const T> v) {
  put_count(s, v.size());
  s.raw(v.data(), v.size() * sizeof(T));
}
template <class S, class T, class F>
void put_list(S& s, const std::vector<T>& v, F&& each) {
  put_count(s, v.size());
  for (const T& x : v) each(s, x);
}
template <class S, class T, class F>
void put_optional(S& s, const std::optional<T>& v, F&& each) {
  put(s, static_cast<std::uint8_t>(v ? 1 : 0));
  if (v) each(s, *v);
}

// Reads front to back; every failure throws DecodeError.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }

  template <class T>
    requires std::is_arithmetic_v<T>
  T get() {
    if (remaining() < sizeof(T)) throw DecodeError{"io error: unexpected end of file"};
    T v;
    std::memcpy(&v, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  bool get_bool() {
    const auto b = get<std::uint8_t>();
    if (b > 1) throw DecodeError{"invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(b)};
    return b == 1;
  }
  // The tag of an optional value.
  bool get_tag() {
    const auto b = get<std::uint8_t>();
    if (b > 1) bad_tag(b);
    return b == 1;
  }
  // Out of line, so that the tag reads around hot loops stay small enough to inline.
  [[noreturn, gnu::cold, gnu::noinline]] static void bad_tag(std::uint8_t b) {
    throw DecodeError{"tag for enum is not valid, found " + std::to_string(b)};
  }
  // A u32 variant index below `variants`.
  std::uint32_t get_variant(std::uint32_t variants) {
    const auto v = get<std::uint32_t>();
    if (v >= variants)
      throw DecodeError{"invalid value: integer `" + std::to_string(v) + "`, expected variant index 0 <= i < " +
                        std::to_string(variants)};
    return v;
  }
  std::uint64_t get_count() { return get<std::uint64_t>(); }

  // The bytes of a string, checked as UTF-8, still in place.
  std::string_view get_text() {
    const std::uint64_t n = get_count();
    if (n > remaining()) throw DecodeError{"io error: "};
    const std::span<const std::byte> b = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    const Utf8Check c = check_utf8(b);
    if (!c.ok) {
      if (c.error_len == 0)
        throw DecodeError{"string is not valid utf8: incomplete utf-8 byte sequence from index " +
                          std::to_string(c.valid_up_to)};
      throw DecodeError{"string is not valid utf8: invalid utf-8 sequence of " + std::to_string(c.error_len) +
                        " bytes from index " + std::to_string(c.valid_up_to)};
    }
    pos_ += b.size();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  std::string get_string() { return std::string(get_text()); }
  Date get_date() {
    // The form every writer produces, "YYYY-MM-DD" in ASCII digits, read directly (what the parser would give).
    if (remaining() >= 18) {
      const auto* b = reinterpret_cast<const unsigned char*>(bytes_.data() + pos_);
      std::uint64_t n;
      std::memcpy(&n, b, 8);
      const auto digit = [&](int i) { return static_cast<unsigned>(b[8 + i]) - '0'; };
      bool canonical = n == 10 && b[12] == '-' && b[15] == '-';
      for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) canonical = canonical && digit(i) <= 9;
      if (canonical) {
        const unsigned month = digit(5) * 10 + digit(6), day = digit(8) * 10 + digit(9);
        const int year = static_cast<int>(digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3));
        if (auto date = Date::from_ymd(year, month, day)) {
          pos_ += 18;
          return *date;
        }
      }
    }
    auto parsed = Date::parse(get_text());
    if (!parsed) throw DecodeError{parsed.error().display()};
    return parsed.value();
  }

  // A list: the count bounds the loop and a reservation of at most 1 MiB of elements, never more; or, given the
  // least bytes an element takes, of at most as many elements as the bytes left can hold and at most as many
  // bytes as are left.
  template <class T, std::size_t MinBytes = 0, class F>
  std::vector<T> get_list(F&& each) {
    const std::uint64_t n = get_count();
    std::vector<T> out;
    std::uint64_t cap = kReserveBytes / sizeof(T);
    if constexpr (MinBytes > 0)
      cap = std::min(remaining() / MinBytes, std::max<std::uint64_t>(kReserveBytes, remaining()) / sizeof(T));
    if (n > 0) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, cap)));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(each(*this));
    return out;
  }
  template <class T>
    requires std::is_arithmetic_v<T>
  std::vector<T> get_numbers() {
    const std::uint64_t n = get_count();
    // A run of fixed-width numbers is all there or an end-of-input failure: no partial read is observable.
    if (n > remaining() / sizeof(T)) throw DecodeError{"io error: unexpected end of file"};
    std::vector<T> out(static_cast<std::size_t>(n));
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + pos_, out.size() * sizeof(T));
    pos_ += out.size() * sizeof(T);
    return out;
  }
  // A list of records of exactly `N` bytes each, such as a run of plain structs: the count is checked once against
  // the bytes left (a record can only fail by running out of input, so the message is the one a record-by-record
  // read would give), then every record is read by each(bytes) from bytes that are known to be there.
  template <class T, std::size_t N, class F>
  std::vector<T> get_records(F&& each) {
    const std::uint64_t n = get_count();
    if (n > remaining() / N) throw DecodeError{"io error: unexpected end of file"};
    std::vector<T> out;
    out.reserve(static_cast<std::size_t>(n));
    const std::byte* p = bytes_.data() + pos_;
    for (std::uint64_t i = 0; i < n; ++i, p += N) out.push_back(each(p));
    pos_ += out.size() * N;
    return out;
  }

  // A list of records of at least `MinBytes` and at most `MaxBytes` bytes each. When even the longest records all
  // fit in the bytes left, each(cursor) reads them without bounds checks (it still checks tags and flags, so the
  // first bad one in the stream gives its message); otherwise every record goes through slow(reader), checked,
  // with a reservation of no more elements than the bytes left can hold and no more bytes than are left.
  template <class T, std::size_t MinBytes, std::size_t MaxBytes, class Fast, class Slow>
  std::vector<T> get_varying(Fast&& each, Slow&& slow) {
    const std::uint64_t n = get_count();
    std::vector<T> out;
    if (n <= remaining() / MaxBytes) {
      out.resize(static_cast<std::size_t>(n));
      Cursor c{bytes_.data() + pos_};
      for (T& x : out) x = each(c);
      pos_ = static_cast<std::size_t>(c.p - bytes_.data());
      return out;
    }
    const std::uint64_t cap =
        std::min(remaining() / MinBytes, std::max<std::uint64_t>(kReserveBytes, remaining()) / sizeof(T));
    out.reserve(static_cast<std::size_t>(std::min(n, cap)));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(slow(*this));
    return out;
  }

  // Steps over a list as get_varying reads it, with the same checks and so the same first failure, building nothing:
  // when even the longest records all fit, run(p, n) steps over the n records from p without bounds checks
  // (throwing for a bad one, in stream order) and returns where they end; otherwise every record goes through
  // slow(reader).
  template <std::size_t MinBytes, std::size_t MaxBytes, class Run, class Slow>
  void skip_varying(Run&& run, Slow&& slow) {
    const std::uint64_t n = get_count();
    if (n <= remaining() / MaxBytes) {
      const std::byte* begin = bytes_.data() + pos_;
      pos_ += static_cast<std::size_t>(run(begin, n) - begin);
      return;
    }
    for (std::uint64_t i = 0; i < n; ++i) (void)slow(*this);
  }

  std::size_t position() const { return pos_; }
  std::span<const std::byte> bytes() const { return bytes_; }

  // Reads from bytes already known to be present.
  struct Cursor {
    const std::byte* p;
    template <class T>
      requires std::is_arithmetic_v<T>
    T get() {
      T v;
      std::memcpy(&v, p, sizeof(T));
      p += sizeof(T);
      return v;
    }
    bool get_tag() {
      const auto b = get<std::uint8_t>();
      if (b > 1) bad_tag(b);
      return b == 1;
    }
    template <class T>
    std::optional<T> get_optional() {
      if (!get_tag()) return std::nullopt;
      return get<T>();
    }
  };

  template <class T, class F>
  std::optional<T> get_optional(F&& each) {
    if (!get_tag()) return std::nullopt;
    return each(*this);
  }

  static constexpr std::uint64_t kReserveBytes = 1048576;

 private:
  std::span<const std::byte> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace pelmor::codec
