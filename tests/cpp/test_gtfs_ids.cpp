#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gtfs/ids.h"

using namespace pelmor::gtfs;

TEST(Ids, TextsAreEqualOnlyByteForByte) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string a;
    for (std::size_t i = 0; i < n; ++i) a += static_cast<char>('a' + i * 7 % 26);
    std::string b = a;
    EXPECT_TRUE(same_text(a, b)) << n;
    for (std::size_t i = 0; i < n; ++i) {
      b[i] = static_cast<char>(b[i] ^ 0x80);
      EXPECT_FALSE(same_text(a, b)) << n << " " << i;
      b[i] = a[i];
    }
    EXPECT_FALSE(same_text(a, a + "x")) << n;
  }
}

TEST(Ids, RowIndexKeepsEveryRowAsItGrows) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5000; ++i) ids.push_back("trip_" + std::to_string(i * 7919 % 100003));
  auto key_of = [&](std::uint32_t row) -> std::string_view { return ids[row]; };
  RowIndex index;
  for (std::uint32_t row = 0; row < ids.size(); ++row) ASSERT_EQ(index.insert(ids[row], row, key_of), RowIndex::kAbsent);
  for (std::uint32_t row = 0; row < ids.size(); ++row) {
    EXPECT_EQ(index.find(ids[row], key_of), row);
    EXPECT_EQ(index.insert(ids[row], 99999, key_of), row) << "a second row under the same id names the first";
  }
  EXPECT_EQ(index.find("trip_x", key_of), RowIndex::kAbsent);
  EXPECT_EQ(RowIndex().find("anything", key_of), RowIndex::kAbsent);
}
