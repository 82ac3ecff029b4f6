#include "codec.h"

namespace pelmor::codec {

namespace {

// The accepted range of the second byte after a lead byte (the later bytes are always 0x80 .. 0xBF).
struct Lead {
  std::size_t length;
  std::uint8_t lo, hi;
};

Lead lead_of(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// The sequence at i: its length when valid, else (false, bytes of the maximal invalid subpart, 0 when the input
// ends inside a prefix that could still be valid).
struct Step {
  bool ok;
  std::size_t len;
};

Step step(std::span<const std::byte> b, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(b[k]); };
  const Lead lead = lead_of(at(i));
  if (lead.length == 0) return {false, 1};
  for (std::size_t k = 1; k < lead.length; ++k) {
    if (i + k >= b.size()) return {false, 0};
    const std::uint8_t c = at(i + k);
    const bool fits = k == 1 ? (c >= lead.lo && c <= lead.hi) : (c >= 0x80 && c <= 0xBF);
    if (!fits) return {false, k};
  }
  return {true, lead.length};
}

}  // namespace

Utf8Check check_utf8(std::span<const std::byte> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Ids and names are mostly ASCII: eight bytes at a time while no byte has its top bit set.
    std::uint64_t word;
    while (i + 8 <= bytes.size() && (std::memcpy(&word, bytes.data() + i, 8), (word & 0x8080808080808080ull) == 0))
      i += 8;
    if (i == bytes.size()) break;
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step s = step(bytes, i);
    if (!s.ok) return {false, i, s.len};
    i += s.len;
  }
  return {true, i, 0};
}

std::string decode_utf8_lossy(std::span<const std::byte> bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step s = step(bytes, i);
    if (s.ok) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), s.len);
      i += s.len;
    } else {
      out.append("\xEF\xBF\xBD");
      i = s.len == 0 ? bytes.size() : i + s.len;
    }
  }
  return out;
}

}  // namespace pelmor::codec
