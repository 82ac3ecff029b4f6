#include <gtest/gtest.h>

#include <string>

#include "core/id_hash.h"

namespace id_hash_tests {

using namespace pelmor;

// SipHash-1-3 under the zero key, as CPython computes it for bytes with PYTHONHASHSEED=0 (its hash of a non-empty
// bytes object is exactly this function's value).
TEST(IdHash, SipHashMatchesAKnownImplementation) {
  struct Case {
    std::string bytes;
    std::uint64_t hash;
  } cases[] = {
      {"a", 4644417185603328019ull},
      {"abcdefg", 7904145750247929094ull},
      {"abcdefgh", 4574395652268504554ull},
      {"abcdefghijklmnopq", 7044894726457044172ull},
  };
  for (const Case& c : cases) EXPECT_EQ(siphash13({}, c.bytes), c.hash) << c.bytes;
}

TEST(IdHash, TheProcessKeyIsDrawnAndTheTweakSeparatesKeys) {
  EXPECT_FALSE(kIdHashKey.k0 == 0 && kIdHashKey.k1 == 0);
  const HashKey other = draw_hash_key();
  EXPECT_FALSE(other.k0 == kIdHashKey.k0 && other.k1 == kIdHashKey.k1);
  EXPECT_NE(id_hash("stop"), siphash13({}, "stop"));
  EXPECT_EQ(id_hash("stop"), id_hash(std::string("stop")));
  EXPECT_NE(id_hash("stop", 0), id_hash("stop", 1));
}

}  // namespace id_hash_tests
