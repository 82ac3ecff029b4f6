/*
 * Tests the id helpers used to look up feed rows by text id. same_text compares byte for byte.
 * RowIndex stores row numbers and reads each row's key back through a caller's function, so it
 * never holds the strings. IdTable maps ids to values once built, with a policy for repeated ids,
 * can remap or drop values, and can look up many keys at once.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "gtfs/ids.h"

namespace gtfs_ids_tests {

using namespace pelmor::gtfs;

TEST(Ids, TextsAreEqualOnlyByteForByte) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string a;
    // Builds a string of length n from varied letters; flipping the high bit of each byte in turn
    // must break equality at every position.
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
  // The ids are spread out, so growth is exercised with many distinct keys, up to 5000 rows.
  for (int i = 0; i < 5000; ++i) ids.push_back("trip_" + std::to_string(i * 7919 % 100003));
  // The index resolves stored rows to keys only through this function, so the ids vector must
  // outlive every call.
  auto key_of = [&](std::uint32_t row) -> std::string_view { return ids[row]; };
  RowIndex index;
  for (std::uint32_t row = 0; row < ids.size(); ++row) ASSERT_EQ(index.insert(ids[row], row, key_of), RowIndex::kAbsent);
  for (std::uint32_t row = 0; row < ids.size(); ++row) {
    EXPECT_EQ(index.find(ids[row], key_of), row);
    // Inserting an id that is already present returns the row already stored under it instead of
    // kAbsent.
    EXPECT_EQ(index.insert(ids[row], 99999, key_of), row) << "a second row under the same id names the first";
  }
  EXPECT_EQ(index.find("trip_x", key_of), RowIndex::kAbsent);
  EXPECT_EQ(RowIndex().find("anything", key_of), RowIndex::kAbsent);
}

TEST(Ids, IdTableRepeatsRemapsAndDrops) {
  // Ids repeated 997 apart, of lengths 1 to 27 and one empty.
  std::vector<std::string> ids;
  for (int i = 0; i < 3000; ++i) {
    const int k = i % 997;
    // k == 0 yields the empty id, so the empty string is stored and looked up as an ordinary key.
    ids.push_back(k == 0 ? "" : std::string(k % 25, 'x') + std::to_string(k));
  }
  auto key_of = [&](std::size_t i, std::string&) -> std::string_view { return ids[i]; };
  IdTable table;
  ASSERT_TRUE(table.build(ids.size(), key_of, IdTable::Repeat::Replace));
  // The later value wins.
  std::unordered_map<std::string, std::uint32_t> expected;
  // Filling a map in row order leaves each id with its last row, matching Replace, where the later
  // value wins.
  for (std::uint32_t i = 0; i < ids.size(); ++i) expected[ids[i]] = i;
  EXPECT_EQ(table.size(), expected.size());
  for (const auto& [id, value] : expected) EXPECT_EQ(table.find(id), value) << id;
  EXPECT_EQ(table.find("not there"), std::nullopt);
  EXPECT_EQ(IdTable().find(""), std::nullopt);
  EXPECT_FALSE(IdTable().build(ids.size(), key_of, IdTable::Repeat::Fail)) << "a repeated id stops the build";

  // Every third value dropped, the rest moved: the kept keys are found under their new values, after slots were
  // placed again.
  std::vector<std::uint32_t> to(ids.size());
  // UINT32_MAX marks a value to drop; every other value v becomes v + 100000.
  for (std::uint32_t v = 0; v < to.size(); ++v) to[v] = v % 3 == 0 ? UINT32_MAX : v + 100000;
  IdTable copy = table;
  copy.remap(to);
  std::size_t kept = 0;
  for (const auto& [id, value] : expected) {
    const auto found = copy.find(id);
    if (value % 3 == 0) {
      EXPECT_EQ(found, std::nullopt) << id;
    } else {
      EXPECT_EQ(found, value + 100000) << id;
      ++kept;
    }
  }
  EXPECT_EQ(copy.size(), kept);
  // After remapping, the copy no longer equals the source, and the source still answers with its
  // old values.
  EXPECT_FALSE(copy == table);
  EXPECT_EQ(table.find(ids[1]), expected[ids[1]]) << "the copy is a table of its own";
}

TEST(Ids, IdTableFindsEachKeyOfAListAsFindDoes) {
  IdTable table;
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back(std::string(i % 23, 'k') + std::to_string(i));
  ASSERT_TRUE(table.build(ids.size(), [&](std::size_t i, std::string&) -> std::string_view { return ids[i]; },
                          IdTable::Repeat::Fail));
  // Lists shorter and longer than the lookups run ahead, with absent keys, repeats and the empty key among them.
  for (std::size_t n : {0, 1, 5, 30, 3000}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i)
      keys.push_back(i % 7 == 3 ? "absent" + std::to_string(i) : i % 11 == 5 ? "" : ids[(i * 7919) % ids.size()]);
    std::vector<std::pair<std::size_t, std::uint32_t>> found, expected;
    table.find_each(n, [&](std::size_t i) { return std::string_view(keys[i]); },
                    [&](std::size_t i, std::uint32_t value) { found.emplace_back(i, value); });
    for (std::size_t i = 0; i < n; ++i)
      if (const auto v = table.find(keys[i])) expected.emplace_back(i, *v);
    // find_each must report only the keys it found, in key order, each with the same value find
    // returns.
    EXPECT_EQ(found, expected) << n;
  }
  IdTable().find_each(3, [](std::size_t) { return std::string_view("x"); },
                      [](std::size_t, std::uint32_t) { ADD_FAILURE() << "an empty table holds nothing"; });
}

}  // namespace gtfs_ids_tests
