/*
 * Exercises transfers_from_edges, which range-checks (from, to, seconds, metres) rows and turns
 * them into Transfers: an offsets array of stop_count + 1 entries over edges grouped by source
 * stop. Rows for the same pair shrink to one edge, and each stop's edges are sorted by target
 * whatever the input order. composing_footpaths then returns one flag per edge in that same (from,
 * to) order, with an optional limit on how many footpaths it checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/transfers.h"

namespace transfers_tests {

using namespace pelmor;

// With no rows the offsets are still stop_count + 1 zeros, so from() on any stop gives an empty
// range; zero stops give just {0}.
TEST(Transfers, EmptyInputs) {
  auto none = transfers_from_edges(3, {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value().offsets, (std::vector<std::uint32_t>{0, 0, 0, 0}));
  EXPECT_TRUE(none.value().edges.empty());
  EXPECT_TRUE(none.value().from(2).empty());
  auto zero = transfers_from_edges(0, {});
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero.value().offsets, std::vector<std::uint32_t>{0});
}

// The ordering is not plain <: -0.0 counts below 0.0 and any number below NaN. The signbit check
// is needed because == treats -0.0 and 0.0 as equal.
TEST(Transfers, KeepsFewestSecondsThenSmallestMetresPerPair) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<TransferRow> rows;
    Transfer kept;
  };
  const Case cases[] = {
      {"seconds then metres", {{0, 1, 120, 90.0}, {0, 1, 60, 200.0}, {0, 1, 60, 50.0}}, {1, 60, 50.0}},
      {"negative zero before zero", {{0, 1, 60, 0.0}, {0, 1, 60, -0.0}}, {1, 60, -0.0}},
      {"a number before NaN", {{0, 1, 60, nan}, {0, 1, 60, 5.0}}, {1, 60, 5.0}},
  };
  for (const auto& c : cases) {
    auto t = transfers_from_edges(2, c.rows);
    ASSERT_TRUE(t.ok()) << c.name;
    ASSERT_EQ(t.value().edges.size(), 1u) << c.name;
    const Transfer& e = t.value().edges[0];
    EXPECT_EQ(e.to, c.kept.to) << c.name;
    EXPECT_EQ(e.duration, c.kept.duration) << c.name;
    EXPECT_EQ(std::signbit(e.meters), std::signbit(c.kept.meters)) << c.name;
    EXPECT_EQ(e.meters, c.kept.meters) << c.name;
  }
}

// A grid of 6 sources by targets 0, 2 and 4, with seconds 10·from + to. Five seeded shuffles must
// give identical offsets and edges, so neither the merging of duplicates nor the sort depends on
// row order.
TEST(Transfers, InputOrderDoesNotMatter) {
  std::vector<TransferRow> rows;
  for (std::uint32_t f = 0; f < 6; ++f)
    for (std::uint32_t t = 0; t < 6; t += 2) rows.push_back({f, t, 10 * f + t, 1.5 * t});
  rows.push_back({3, 3, 0, 0.0});  // a self-loop is a footpath like any other
  rows.push_back({1, 2, 1, 1.0});  // a duplicate pair
  auto reference = transfers_from_edges(6, rows).value();
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(rows.begin(), rows.end(), rng);
    auto t = transfers_from_edges(6, rows).value();
    EXPECT_EQ(t.offsets, reference.offsets);
    EXPECT_EQ(t.edges, reference.edges);
  }
  EXPECT_EQ(reference.edges.size(), 19u);  // 18 grid pairs plus (3,3); (1,2) is given twice
  auto from3 = reference.from(3);
  EXPECT_TRUE(std::any_of(from3.begin(), from3.end(), [](const Transfer& e) { return e.to == 3; }));
  for (std::uint32_t s = 0; s < 6; ++s) {
    auto edges = reference.from(s);
    EXPECT_TRUE(std::is_sorted(edges.begin(), edges.end(), [](auto& a, auto& b) { return a.to < b.to; }));
  }
}

// The error names the first bad stop in row order, and within a row "from" before "to": swapping
// rows turns 7 into 9, and row (8, 6) reports 8. An index equal to the stop count (5) is already
// out of range.
TEST(Transfers, FirstRowOutOfRangeNamesItsStop) {
  struct Case {
    std::vector<TransferRow> rows;
    const char* message;
  };
  const Case cases[] = {
      {{{0, 4, 1, 1}, {7, 1, 1, 1}, {2, 9, 1, 1}}, "stop index 7 is out of range (5 stops)"},
      {{{0, 4, 1, 1}, {2, 9, 1, 1}, {7, 1, 1, 1}}, "stop index 9 is out of range (5 stops)"},
      {{{8, 6, 1, 1}}, "stop index 8 is out of range (5 stops)"},
      {{{5, 0, 1, 1}}, "stop index 5 is out of range (5 stops)"},
      {{{0, 5, 1, 1}}, "stop index 5 is out of range (5 stops)"},
  };
  for (const auto& c : cases) {
    auto t = transfers_from_edges(5, c.rows);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().display(), c.message);
  }
}

// Whether a walk after a walk is ever needed: a footpath b->c composes when every a->b (a != c) is matched by a->c
// in no more seconds. Footpaths are listed by (from, to).
TEST(Transfers, ComposingFootpaths) {
  // Flags follow edge order. For example 0->2 at 120 s matches 0->1 plus 1->2 (60 + 60), so 1->2
  // is true, while at 121 s it is false; 0->1 has no footpath into stop 0 and is true.
  struct Case {
    const char* name;
    std::vector<TransferRow> rows;
    std::vector<bool> compose;
  };
  const Case cases[] = {
      {"no footpaths", {}, {}},
      {"a chain without its shortcut", {{0, 1, 60, 0.0}, {1, 2, 60, 0.0}}, {true, false}},
      {"a shortcut slower than the chain", {{0, 1, 60, 0.0}, {1, 2, 60, 0.0}, {0, 2, 121, 0.0}}, {true, true, false}},
      {"a shortcut as fast as the chain", {{0, 1, 60, 0.0}, {1, 2, 60, 0.0}, {0, 2, 120, 0.0}}, {true, true, true}},
      {"there and back", {{0, 1, 60, 0.0}, {1, 0, 60, 0.0}}, {true, true}},
      {"closed both ways",
       {{0, 1, 60, 0.0}, {1, 0, 60, 0.0}, {1, 2, 30, 0.0}, {2, 1, 30, 0.0}, {0, 2, 90, 0.0}, {2, 0, 90, 0.0}},
       {true, true, true, true, true, true}},
      // 0->1, 0->2, 1->2, 2->0: 1->2 composes with 0->1; 2->0 not with 1->2 (no 1->0); 0->1 not with 2->0.
      {"a shortcut one way round",
       {{0, 1, 60, 0.0}, {1, 2, 60, 0.0}, {0, 2, 100, 0.0}, {2, 0, 60, 0.0}},
       {false, true, true, false}},
  };
  for (const auto& c : cases) {
    auto t = transfers_from_edges(3, c.rows);
    ASSERT_TRUE(t.ok()) << c.name;
    EXPECT_EQ(composing_footpaths(t.value()), c.compose) << c.name;
  }
  // Past its budget of footpaths in a row the check is not made: none composes.
  const Transfers closed = transfers_from_edges(3, cases[5].rows).value();  // twelve footpaths in a row
  // With a limit of 12 the flags match the unlimited run; with 11 every flag comes back false, not
  // just some.
  EXPECT_EQ(composing_footpaths(closed, 12), cases[5].compose);
  EXPECT_EQ(composing_footpaths(closed, 11), std::vector<bool>(6, false));
}

}  // namespace transfers_tests
