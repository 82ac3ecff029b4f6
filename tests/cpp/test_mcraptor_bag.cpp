// Emissions arithmetic and the Pareto bag of the multicriteria search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "core/invariant.h"
#include "core/routers/mcraptor/bag.h"
#include "core/routers/mcraptor/plain_bag.h"

namespace pelmor {
namespace mcraptor_bag_tests {

TEST(RideGrams, ExactValues) {
  struct Case {
    double before;
    std::vector<float> distances;
    double factor;
    double expected;
  };
  const Case cases[] = {
      {0.0, {0.0f, 1234.5f}, 80.0, 98.76},
      // f32 subtraction first: 12345.67 - 1234.56 in f32 is 11111.1103515625 m.
      {0.0, {1234.56f, 12345.67f}, 80.0, 888.88875},
      {0.0, {3044.71f, 20286.09f}, 87.0, 1499.999965},
      // Half a microgram rounds away from zero, in both directions (rint would give 2e-6).
      {0.0, {0.0f, 2.5f}, 0.001, 3e-6},
      {0.0, {0.0f, 2.5f}, -0.001, -3e-6},
      {10.0, {5.0f, 5.0f}, 80.0, 10.0},   // a ride of 0 metres
      {10.5, {0.0f, 900.0f}, 0.0, 10.5},  // factor 0
      {1.5, {0.0f, 1000.0f}, -2.5, -1.0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ride_grams(c.before, c.distances, c.factor, 0, 1), c.expected) << c.distances[1] << " m at " << c.factor;
  }
}

TEST(RideGrams, RoundsAfterEveryRide) {
  const std::vector<float> d = {0.0f, 1.0f, 2.0f};
  // Each 1 m ride at 0.0005 g/pkm is half a microgram and rounds up; the 2 m ride is one microgram.
  const double first = ride_grams(0.0, d, 0.0005, 0, 1);
  EXPECT_EQ(first, 1e-6);
  EXPECT_EQ(ride_grams(first, d, 0.0005, 1, 2), 2e-6);
  EXPECT_EQ(ride_grams(0.0, d, 0.0005, 0, 2), 1e-6);
}

TEST(BucketKey, Table) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    double grams, bucket;
    std::int64_t key;
  };
  const Case cases[] = {
      {98.76, 25.0, 3},
      {75.0, 25.0, 3},
      {74.999999, 25.0, 2},
      {0.0, 25.0, 0},
      {-0.0, 25.0, 0},
      {-0.000001, 25.0, -1},
      {0.3, 0.1, 2},     // 0.3 / 0.1 is just below 3
      {49.0, 49.0, 1},   // a reciprocal would give 0.9999999999999999
      {4.3, 0.1, 42},    // and 43 here
      {2.5, 0.125, 20},
      {std::nan(""), 25.0, 0},
      {9223372036854775808.0, 1.0, max},
      {1e300, 1e-300, max},
      {1.0, std::numeric_limits<double>::denorm_min(), max},
      {-9223372036854775808.0, 1.0, min},
      {-1e300, 1e-300, min},
      {4611686018427387904.0, 1.0, 4611686018427387904},
  };
  for (const Case& c : cases) EXPECT_EQ(bucket_key(c.grams, c.bucket), c.key) << c.grams << " / " << c.bucket;
}

// The quick key, where it answers, is the key of the exact arithmetic, as the search feeds it: random rides, rides
// that end on a bucket edge or a few micrograms from one, and the quirks of true division (0.3 / 0.1). It answers
// for nearly every ordinary ride and declines what it cannot bound.
TEST(BucketKey, QuickRideKeyIsTheExactKey) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double buckets[] = {25.0, 0.125, 0.1, 1.0, 7.3, 1e-3};
  auto quick = [](float from, float to, double grams, double factor, double bucket, std::int64_t& key) {
    const double per_gram = 1.0 / bucket;
    return quick_ride_key(to - from, factor / 1000.0 * per_gram, grams * per_gram, 1e-6 / bucket, key);
  };
  std::uint64_t ordinary = 0, answered = 0;
  for (int i = 0; i < 300000; ++i) {
    const double bucket = buckets[i % 6];
    const float d[2] = {static_cast<float>(u(rng) * 50000), static_cast<float>(u(rng) * 50000 + 50000)};
    const double factor = i % 7 == 0 ? -u(rng) * 100 : u(rng) * 200;
    double grams = round_half_away(u(rng) * 5000 * 1e6) / 1e6;
    const bool edge = i % 3 == 0;
    if (edge) {
      const double ride = ride_grams(0.0, d, factor, 0, 1);
      const double at_edge = std::floor((ride + grams) / bucket) * bucket - ride;
      grams = round_half_away(at_edge * 1e6) / 1e6 + static_cast<double>(static_cast<int>(rng() % 7) - 3) * 1e-6;
    }
    std::int64_t key = 0;
    const bool answers = quick(d[0], d[1], grams, factor, bucket, key);
    if (answers) {
      EXPECT_EQ(key, bucket_key(ride_grams(grams, d, factor, 0, 1), bucket)) << grams << " " << factor;
    }
    if (!edge && factor >= 0) {
      ++ordinary;
      answered += answers;
    }
  }
  EXPECT_GT(answered, ordinary * 99 / 100);
  std::int64_t key = 0;
  EXPECT_FALSE(quick(0.0f, 0.0f, 0.3, 0.0, 0.1, key));  // 0.3 / 0.1 is just below 3
  EXPECT_TRUE(quick(0.0f, 1000.0f, 70.0, 40.0, 25.0, key));
  EXPECT_EQ(key, 4);
  EXPECT_FALSE(quick(0.0f, 1000.0f, std::nan(""), 40.0, 25.0, key));
  EXPECT_FALSE(quick(0.0f, 1000.0f, 0.0, std::numeric_limits<double>::infinity(), 25.0, key));
  EXPECT_FALSE(quick(0.0f, 1000.0f, -100.0, 40.0, 25.0, key));  // below zero
  EXPECT_FALSE(quick(0.0f, 1000.0f, 1e300, 40.0, 25.0, key));   // beyond exact truncation
  EXPECT_FALSE(quick(0.0f, 1000.0f, 1.0, 40.0, std::numeric_limits<double>::denorm_min(), key));
}

TEST(BucketKey, MicrogramKeyIsExact) {
  EXPECT_EQ(microgram_key(98.76), 98760000);
  EXPECT_EQ(microgram_key(-1.5), -1500000);
  EXPECT_EQ(microgram_key(0.000001), 1);
  EXPECT_EQ(microgram_key(std::nan("")), 0);
  EXPECT_EQ(microgram_key(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(microgram_key(-1e300), std::numeric_limits<std::int64_t>::min());
}

TEST(BucketGuard, RefusesAllButPositiveFinite) {
  for (double bad : {0.0, -0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    try {
      check_bucket(bad);
      ADD_FAILURE() << bad << " accepted";
    } catch (const InvariantError& e) {
      EXPECT_STREQ(e.what(), "the emissions bucket must be positive");
    }
  }
  EXPECT_NO_THROW(check_bucket(std::numeric_limits<double>::denorm_min()));
  EXPECT_NO_THROW(check_bucket(25.0));
}

TEST(Factors, BoardableAndNegative) {
  EXPECT_TRUE(boardable_factor(0.0));
  EXPECT_TRUE(boardable_factor(-3.0));
  EXPECT_FALSE(boardable_factor(std::nan("")));
  EXPECT_FALSE(boardable_factor(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(has_negative_factor(std::vector<double>{0.0, -0.0, 3.0, std::nan("")}));
  EXPECT_FALSE(has_negative_factor(std::vector<double>{-std::numeric_limits<double>::infinity()}));
  EXPECT_TRUE(has_negative_factor(std::vector<double>{1.0, -1e-300}));
}

BagEntry entry(std::uint32_t arrival, std::int64_t key, double grams, std::uint8_t rides = 1,
               std::uint32_t penalty = 0) {
  return {key, grams, arrival, penalty, rides};
}

TEST(Bag, PlainInsertCases) {
  struct Case {
    const char* name;
    Bag before;
    BagEntry n;
    bool admitted;
    Bag after;
    BagCounts counts;
  };
  const BagEntry a = entry(100, 1, 30.0);
  const BagEntry x = entry(50, 5, 130.0), y = entry(200, 0, 10.0);
  const BagEntry p = entry(100, 5, 130.0), q = entry(150, 0, 5.0), r = entry(200, 1, 30.0), s = entry(50, 9, 230.0);
  const Case cases[] = {
      {"empty bag", {}, entry(10, 0, 1.0), true, {entry(10, 0, 1.0)}, {0, 0, 0}},
      {"exact tie, equal grams", {q, a}, entry(100, 1, 30.0), false, {a, q}, {2, 0, 2}},
      {"exact tie, more grams", {a}, entry(100, 1, 31.0), false, {a}, {1, 0, 1}},
      {"exact tie, fewer grams", {a}, entry(100, 1, 29.0), true, {entry(100, 1, 29.0)}, {1, 1, 1}},
      {"rejecter moves to the front", {x, y}, entry(300, 2, 60.0), false, {y, x}, {2, 0, 2}},
      {"fewer rides are not rejected", {a}, entry(100, 1, 30.0, 0), true, {entry(100, 1, 30.0, 0)}, {1, 1, 1}},
      // Nothing removed: the newcomer goes first and the former first goes last.
      {"earlier and dirtier", {p, q, r, s}, entry(120, 3, 80.0), true, {entry(120, 3, 80.0), q, r, s, p}, {4, 4, 4}},
      {"removal keeps the order", {entry(100, 2, 60.0), q, entry(300, 3, 80.0), s}, entry(90, 2, 55.0), true,
       {entry(90, 2, 55.0), s, q},
       {4, 4, 4}},
  };
  for (const Case& c : cases) {
    Bag bag = c.before, counted = c.before;
    BagCounts counts{99, 99, 99};
    EXPECT_EQ(bag_insert(bag, c.n.arrival, c.n.grams, c.n.key, c.n.rides), c.admitted) << c.name;
    EXPECT_EQ(bag, c.after) << c.name;
    EXPECT_EQ(bag_insert_counted(counted, c.n.arrival, c.n.grams, c.n.key, c.n.rides, counts), c.admitted) << c.name;
    EXPECT_EQ(counted, c.after) << c.name;
    EXPECT_EQ(counts, c.counts) << c.name;
    // The slack form with plain set is the same operation.
    Bag viaslack = c.before;
    BagCounts slack_counts{};
    EXPECT_EQ(bag_insert_with_slack_counted(viaslack, true, c.n.arrival, 777, c.n.grams, c.n.key, c.n.rides, 900,
                                            slack_counts),
              c.admitted);
    EXPECT_EQ(viaslack, c.after) << c.name;
    EXPECT_EQ(slack_counts, c.counts) << c.name;
  }
}

TEST(Bag, SlackInsertCases) {
  struct Case {
    const char* name;
    Bag before;
    BagEntry n;
    std::uint32_t slack;
    bool admitted;
    Bag after;
    BagCounts counts;
  };
  const BagEntry e = entry(1000, 0, 5.0);
  const BagEntry x = entry(50, 5, 130.0), y = entry(200, 0, 10.0);
  const Case cases[] = {
      {"within the slack", {e}, entry(1300, 0, 5.0), 600, true, {e, entry(1300, 0, 5.0)}, {1, 1, 1}},
      {"beyond the slack", {e}, entry(1700, 0, 5.0), 600, false, {e}, {1, 0, 1}},
      {"exactly the slack", {e}, entry(1600, 0, 5.0), 600, false, {e}, {1, 0, 1}},
      // Penalised arrival 1100 does not beat 1000, and the later arrival removes nothing.
      {"penalty as time", {entry(900, 0, 5.0, 1, 200)}, entry(1000, 0, 5.0), 0, true,
       {entry(900, 0, 5.0, 1, 200), entry(1000, 0, 5.0)},
       {1, 1, 1}},
      {"rejection keeps the order", {x, y}, entry(300, 2, 60.0), 0, false, {x, y}, {2, 0, 2}},
      {"exact tie, fewer grams", {x, entry(300, 2, 60.0, 1, 7)}, entry(300, 2, 59.0, 1, 7), 100, true,
       {x, entry(300, 2, 59.0, 1, 7)},
       {2, 2, 2}},
      {"exact tie, equal grams", {entry(300, 2, 60.0, 1, 7)}, entry(300, 2, 60.0, 1, 7), 100, false,
       {entry(300, 2, 60.0, 1, 7)},
       {1, 0, 1}},
      // Equal but for the penalty: grams do not decide, the lower penalty comes first and removes the other.
      {"a lower penalty at an exact tie", {entry(300, 2, 60.0, 1, 7)}, entry(300, 2, 60.0, 1, 0), 0, true,
       {entry(300, 2, 60.0, 1, 0)},
       {1, 1, 1}},
      // An earlier arrival removes only entries at least the slack later.
      {"removal needs the slack", {entry(500, 1, 9.0), entry(800, 1, 9.0), y}, entry(400, 0, 9.0), 300, true,
       {entry(500, 1, 9.0), y, entry(400, 0, 9.0)},
       {3, 3, 3}},
  };
  for (const Case& c : cases) {
    Bag bag = c.before, counted = c.before;
    BagCounts counts{99, 99, 99};
    EXPECT_EQ(bag_insert_with_slack(bag, false, c.n.arrival, c.n.penalty, c.n.grams, c.n.key, c.n.rides, c.slack),
              c.admitted)
        << c.name;
    EXPECT_EQ(bag, c.after) << c.name;
    EXPECT_EQ(bag_insert_with_slack_counted(counted, false, c.n.arrival, c.n.penalty, c.n.grams, c.n.key, c.n.rides,
                                            c.slack, counts),
              c.admitted)
        << c.name;
    EXPECT_EQ(counted, c.after) << c.name;
    EXPECT_EQ(counts, c.counts) << c.name;
  }
}

// With slack 0 and no penalties both inserts admit and remove the same entries; only the order differs.
TEST(Bag, SlackZeroEqualsPlain) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Bag plain, slack;
    for (int i = 0; i < 30; ++i) {
      const auto arrival = static_cast<std::uint32_t>(rng() % 8);
      const auto key = static_cast<std::int64_t>(rng() % 4);
      const double grams = static_cast<double>(key * 4 + rng() % 4);
      const auto rides = static_cast<std::uint8_t>(rng() % 3);
      const bool a = bag_insert(plain, arrival, grams, key, rides);
      const bool b = bag_insert_with_slack(slack, false, arrival, 0, grams, key, rides, 0);
      ASSERT_EQ(a, b);
      auto sorted = [](Bag v) {
        std::sort(v.begin(), v.end(), [](const BagEntry& l, const BagEntry& r) {
          return std::tie(l.arrival, l.key, l.rides, l.grams) < std::tie(r.arrival, r.key, r.rides, r.grams);
        });
        return v;
      };
      ASSERT_EQ(sorted(plain), sorted(slack));
    }
  }
}

// The split store the searches use against the reference bag: the same verdicts, counts, entries and order, over
// many bags in one store (blocks that grow and move), with newcomers in any order of rides and arrivals (a window's
// passes), so that the kept least key and bounds meet ties, removals that empty a bag and grown blocks.
TEST(Bag, SplitStoreEqualsPlain) {
  std::mt19937 rng(11);
  for (int round = 0; round < 100; ++round) {
    const int stops = 1 + static_cast<int>(rng() % 4);
    std::vector<Bag> reference(stops);
    std::vector<BagBlock> blocks(stops);
    PlainEntries entries;
    PlainGrams grams_store;
    for (int i = 0; i < 400; ++i) {
      const int stop = static_cast<int>(rng() % stops);
      const auto arrival = static_cast<std::uint32_t>(rng() % 12);
      const auto key = static_cast<std::int64_t>(rng() % 8) - 2;
      const double grams = static_cast<double>(key * 4 + static_cast<std::int64_t>(rng() % 4));
      const auto rides = static_cast<std::uint8_t>(i < 200 ? i / 40 : rng() % 5);
      BagCounts want{}, got{};
      const bool a = bag_insert_counted(reference[stop], arrival, grams, key, rides, want);
      const bool b = i % 2 == 0 ? plain_split_insert<true>(entries, grams_store, blocks[stop], arrival, grams, key,
                                                           rides, &got)
                                : plain_split_insert<false>(entries, grams_store, blocks[stop], arrival, grams, key,
                                                            rides, nullptr);
      ASSERT_EQ(a, b) << round << " " << i;
      if (i % 2 == 0) {
        ASSERT_EQ(want, got) << round << " " << i;
      }
      const BagBlock& block = blocks[stop];
      Bag split;
      for (std::uint32_t k = block.offset; k < block.offset + block.size; ++k)
        split.push_back({entries[k].key, grams_store[k], entries[k].arrival, 0, entries[k].rides});
      ASSERT_EQ(split, reference[stop]) << round << " " << i;
    }
  }
}

}  // namespace mcraptor_bag_tests
}  // namespace pelmor
