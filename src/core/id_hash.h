// The hash of identifiers read from feeds, keyed once per process: ids are chosen by whoever wrote the feed, and a
// fixed hash would let crafted ids collide and make every lookup table quadratic. SipHash-1-3 (a keyed function
// whose outputs cannot be steered without the key); nothing in any output may depend on its values.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace pelmor {

struct HashKey {
  std::uint64_t k0 = 0, k1 = 0;
};

// Drawn from the system's random source when the library is loaded.
HashKey draw_hash_key();
inline const HashKey kIdHashKey = draw_hash_key();

// SipHash-1-3 of `bytes` under `key`.
inline std::uint64_t siphash13(const HashKey& key, std::string_view bytes) {
  std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ull, v1 = key.k1 ^ 0x646f72616e646f6dull;
  std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ull, v3 = key.k1 ^ 0x7465646279746573ull;
  auto round = [&] {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  };
  auto compress = [&](std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  };
  // Little-endian words; the last one holds the rest of the bytes and the length in its top byte.
  auto word = [](const char* p, std::size_t n) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    return w;
  };
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t m;
    if constexpr (std::endian::native == std::endian::little) std::memcpy(&m, p, 8);
    else m = word(p, 8);
    compress(m);
  }
  compress(word(p, n) | std::uint64_t{bytes.size()} << 56);
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The process's hash of an identifier; `tweak` separates keys that hold more than the bytes (a feed index).
inline std::uint64_t id_hash(std::string_view bytes, std::uint64_t tweak = 0) {
  return siphash13({kIdHashKey.k0, kIdHashKey.k1 ^ tweak}, bytes);
}

// For the standard unordered containers keyed by text, looked up by std::string_view without a copy of the key.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return static_cast<std::size_t>(id_hash(s)); }
};

}  // namespace pelmor
