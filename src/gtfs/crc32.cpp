#include "crc32.h"

#include <zlib.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define PELMOR_CLMUL_CRC 1
#endif

namespace pelmor::gtfs {
namespace {

#ifdef PELMOR_CLMUL_CRC

// Folding constants of the bit-reflected polynomial: x^(4*128+32), x^(4*128-32), x^(128+32), x^(128-32) and
// x^64 modulo P (each reflected and shifted by one), then P itself and the Barrett quotient x^64 / P.
constexpr std::uint64_t kFold4Lo = 0x154442bd4, kFold4Hi = 0x1c6e41596;
constexpr std::uint64_t kFold1Lo = 0x1751997d0, kFold1Hi = 0x0ccaa009e;
constexpr std::uint64_t kFold64 = 0x163cd6124;
constexpr std::uint64_t kPoly = 0x1db710641, kMu = 0x1f7011641;

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i acc, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// `state` is the running register (already inverted); `size` >= 64 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t clmul_crc(std::uint32_t state, const unsigned char* p,
                                                                  std::size_t size) {
  auto load = [](const unsigned char* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  __m128i a = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
  __m128i b = load(p + 16), c = load(p + 32), d = load(p + 48);
  p += 64;
  size -= 64;

  // Four independent lanes, each folded 512 bits forward.
  const __m128i k4 = _mm_set_epi64x(static_cast<long long>(kFold4Hi), static_cast<long long>(kFold4Lo));
  for (; size >= 64; p += 64, size -= 64) {
    a = fold(a, k4, load(p));
    b = fold(b, k4, load(p + 16));
    c = fold(c, k4, load(p + 32));
    d = fold(d, k4, load(p + 48));
  }

  // The lanes into one, then the remaining 16-byte blocks.
  const __m128i k1 = _mm_set_epi64x(static_cast<long long>(kFold1Hi), static_cast<long long>(kFold1Lo));
  a = fold(a, k1, b);
  a = fold(a, k1, c);
  a = fold(a, k1, d);
  for (; size >= 16; p += 16, size -= 16) a = fold(a, k1, load(p));

  // 128 bits to 64: the low half times x^(128-32), added to the high half.
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
  __m128i x = _mm_xor_si128(_mm_srli_si128(a, 8), _mm_clmulepi64_si128(a, k1, 0x10));
  // 64 bits to 32 (plus the part that Barrett reduction removes).
  const __m128i k64 = _mm_set_epi64x(0, static_cast<long long>(kFold64));
  x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, low32), k64, 0x00));

  // Barrett reduction modulo P.
  const __m128i pm = _mm_set_epi64x(static_cast<long long>(kMu), static_cast<long long>(kPoly));
  __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), pm, 0x10), low32);
  t = _mm_clmulepi64_si128(t, pm, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

bool has_clmul() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return yes;
}

#endif

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
#ifdef PELMOR_CLMUL_CRC
  if (size >= 64 && has_clmul()) {
    const std::size_t bulk = size & ~std::size_t{15};
    crc = ~clmul_crc(~crc, p, bulk);
    p += bulk;
    size -= bulk;
  }
#endif
  return static_cast<std::uint32_t>(::crc32_z(crc, p, size));
}

}  // namespace pelmor::gtfs
