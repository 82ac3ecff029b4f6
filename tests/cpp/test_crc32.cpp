/*
 * Checks crc32_update against zlib's crc32_z on random bytes at every length from 0 to 1100, at
 * offsets 0, 1 and 7, with a random seed for each. It also checks that chaining calls over pieces
 * gives the checksum of the whole buffer.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "gtfs/crc32.h"

using pelmor::gtfs::crc32_update;

TEST(Crc32, AgreesWithZlibAtEveryLengthOffsetAndSplit) {
  std::mt19937 rng(7);
  std::vector<unsigned char> data(3000);
  for (auto& c : data) c = static_cast<unsigned char>(rng());

  EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);  // the published check value
  for (std::size_t size = 0; size <= 1100; ++size)
    for (std::size_t offset : {0, 1, 7}) {
      const std::uint32_t seed = static_cast<std::uint32_t>(rng());
      ASSERT_EQ(crc32_update(seed, data.data() + offset, size), crc32_z(seed, data.data() + offset, size))
          << size << " bytes at " << offset;
    }
  // Continued piece by piece, it is the checksum of the whole.
  const std::uint32_t whole = crc32_update(0, data.data(), data.size());
  for (std::size_t piece : {1, 63, 64, 65, 1000}) {
    std::uint32_t crc = 0;
    for (std::size_t at = 0; at < data.size(); at += piece)
      crc = crc32_update(crc, data.data() + at, std::min(piece, data.size() - at));
    EXPECT_EQ(crc, whole) << piece;
  }
}
