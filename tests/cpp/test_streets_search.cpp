#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "core/invariant.h"
#include "core/streets/graph.h"
#include "core/streets/search.h"
#include "street_fixtures.h"

namespace streets_search_tests {

using namespace pelmor;
using street_fixtures::Net;
using street_fixtures::random_net;
using street_fixtures::reference_distances;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Every link tried directly: through its edge's ends or along an origin's own edge.
std::vector<ReachedStop> reference_stops(const StreetGraph& g, const std::vector<Snap>& origins, double speed,
                                         double cutoff) {
  auto dist = reference_distances(g, snap_seeds(g, origins));
  double max = speed * cutoff;
  std::map<std::uint32_t, double> best;
  for (const StoredLink& l : g.links()) {
    double L = g.meters(l.edge);
    double m = std::min(L * l.fraction + dist[l.from], (1 - l.fraction) * L + dist[l.to]) + l.connector;
    for (const Snap& o : origins)
      if (o.edge == l.edge) m = std::min(m, std::fabs(l.fraction - o.fraction) * L + o.distance + l.connector);
    if (m <= max + 1e-9 && (!best.count(l.stop) || m < best[l.stop])) best[l.stop] = m;
  }
  std::vector<ReachedStop> out;
  for (auto [stop, m] : best) out.push_back({m, stop, walk_seconds(m, speed)});
  return out;
}

}  // namespace

TEST(StreetSearch, WalkSeconds) {
  struct Case {
    double meters, speed;
    std::uint32_t seconds;
  };
  const Case cases[] = {
      {100.0, 1.0, 100},          {100.5, 1.0, 101},       {0.0, 1.0, 0},        {-0.0, 1.0, 0},
      {600.0000005, 1.0, 600},    {600.000002, 1.0, 601},  {65.0, 1.3, 50},      {65.0, 4.68 / 3.6, 50},
      {1e300, 1.0, 4294967295u},  {kInf, 1.0, 4294967295u}, {kNan, 1.0, 0},     {-5.0, 1.0, 0},
      {1.0, 0.0, 4294967295u},    {0.0, 0.0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_seconds(c.meters, c.speed), c.seconds) << c.meters << " " << c.speed;
}

TEST(StreetSearch, HundredMetreEdge) {
  Net n;
  n.vertex_count = 2;
  n.stop_count = 1;
  n.edges = {{0, 1, 100.0}};
  n.links = {{0.25, 5.0, 0, 0}};
  StreetGraph g = n.build();
  const std::vector<Snap> origin{{0.75, 10.0, 0}};
  auto seeds = snap_seeds(g, origin);
  ASSERT_EQ(seeds.size(), 2u);
  EXPECT_EQ(seeds[0].vertex, 0u);
  EXPECT_EQ(seeds[0].meters, 85.0);
  EXPECT_EQ(seeds[1].vertex, 1u);
  EXPECT_EQ(seeds[1].meters, 35.0);
  // Both ends give 115 m; the direct walk 50 + 10 + 5.
  EXPECT_EQ(walk_to_stops(g, origin, 1.3, 1000.0), (std::vector<ReachedStop>{{65.0, 0, 50}}));
  EXPECT_EQ(walk_to_stops(g, origin, 4.68 / 3.6, 1000.0), (std::vector<ReachedStop>{{65.0, 0, 50}}));
  // Both ends beyond the bound (max 65): the stop on the origin's own edge is still reached, at the bound.
  EXPECT_EQ(walk_to_stops(g, origin, 1.0, 65.0), (std::vector<ReachedStop>{{65.0, 0, 65}}));
  EXPECT_TRUE(walk_to_stops(g, origin, 1.0, 64.99).empty());
  // 4.68 km/h x 50 s is 64.99999999999999 m: the slack on the bound keeps the 65 m walk.
  ASSERT_LT(4.68 / 3.6 * 50.0, 65.0);
  EXPECT_EQ(walk_to_stops(g, origin, 4.68 / 3.6, 50.0), (std::vector<ReachedStop>{{65.0, 0, 50}}));
  EXPECT_TRUE(walk_to_stops(g, {}, 1.0, 1000.0).empty());

  // Neither end of a 200 m edge is reached (no seed enters the sweep), the stop 50 m along it is.
  Net longer;
  longer.vertex_count = 2;
  longer.stop_count = 1;
  longer.edges = {{0, 1, 200.0}};
  longer.links = {{0.75, 0.0, 0, 0}};
  StreetGraph lg = longer.build();
  EXPECT_EQ(walk_to_stops(lg, std::vector<Snap>{{0.5, 0.0, 0}}, 1.0, 60.0), (std::vector<ReachedStop>{{50.0, 0, 50}}));
}

TEST(StreetSearch, BoundsLinksAndSeeds) {
  // A path 0 - 1 - 2 of 30 m and 40 m; stop 1 linked twice (at vertex 2 and 5 m along edge 0), stop 0 at vertex 2.
  Net n;
  n.vertex_count = 3;
  n.stop_count = 3;
  n.edges = {{0, 1, 30.0}, {1, 2, 40.0}};
  n.links = {{1.0, 0.0, 0, 1}, {1.0, 2.0, 1, 1}, {0.5, 3.0, 1, 0}};
  StreetGraph g = n.build();
  ASSERT_EQ(g.edge_from(0), 0u);  // the input order survives on this tiny line
  const std::vector<Snap> at_zero{{0.0, 0.0, 0}};
  // Exactly speed x cutoff is kept: stop 0 at 70 m, stop 1 by its nearer link (15 + 3).
  EXPECT_EQ(walk_to_stops(g, at_zero, 1.0, 70.0), (std::vector<ReachedStop>{{70.0, 0, 70}, {18.0, 1, 18}}));
  EXPECT_EQ(walk_to_stops(g, at_zero, 1.0, 69.5), (std::vector<ReachedStop>{{18.0, 1, 18}}));

  // Seeds: NaN and over-the-bound seeds are ignored; a later smaller seed replaces an earlier one.
  WalkScratchLease scratch;
  const std::vector<Seed> seeds{{0, kNan}, {2, 500.0}, {1, 20.0}, {1, 4.0}};
  walk_sweep(g, seeds, 50.0, *scratch);
  EXPECT_EQ(scratch->distances[0], 34.0);
  EXPECT_EQ(scratch->distances[1], 4.0);
  EXPECT_EQ(scratch->distances[2], 44.0);
  EXPECT_EQ(scratch->touched, (std::vector<std::uint32_t>{1, 0, 2}));
  walk_sweep(g, std::vector<Seed>{{2, 0.0}}, 10.0, *scratch);
  EXPECT_EQ(scratch->distances[0], kInf);
  EXPECT_EQ(scratch->distances[1], kInf);
  EXPECT_EQ(scratch->touched, (std::vector<std::uint32_t>{2}));
  // The bound has 1e-9 m of slack: a vertex one rounding step past the maximum is still reached, as a speed x
  // cutoff product that rounds down would otherwise lose it.
  walk_sweep(g, std::vector<Seed>{{0, 0.0}}, std::nextafter(70.0, 0.0), *scratch);
  EXPECT_EQ(scratch->distances[2], 70.0);
}

TEST(StreetSearch, MatchesAReferenceDijkstraOnRandomGraphs) {
  std::mt19937 rng(31337);
  for (int round = 0; round < 30; ++round) {
    Net n = random_net(rng, 40, 70, 12, 50);
    StreetGraph g = n.build();
    for (int q = 0; q < 20; ++q) {
      std::vector<Snap> origins;
      int count = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < count; ++k)
        origins.push_back({0.125 * (rng() % 9), 0.5 * (rng() % 30), static_cast<std::uint32_t>(rng() % g.edge_count())});
      const double speed = 1.25, cutoff = 40.0 * (rng() % 12) + 3.0;
      auto expected = reference_stops(g, origins, speed, cutoff);
      auto got = walk_to_stops(g, origins, speed, cutoff);
      ASSERT_EQ(got, expected) << "round " << round << " query " << q;
    }
  }
}

TEST(StreetSearch, WorkspaceServesGraphsOfEverySizeAndRefusesNesting) {
  std::mt19937 rng(8);
  StreetGraph big = random_net(rng, 200, 400, 20, 80).build();
  StreetGraph small = random_net(rng, 6, 8, 3, 4).build();
  const std::vector<Snap> o_big{{0.5, 1.0, 3}}, o_small{{0.25, 0.0, 1}};
  auto first = walk_to_stops(big, o_big, 1.0, 2000.0);
  auto small_first = walk_to_stops(small, o_small, 1.0, 2000.0);
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(walk_to_stops(small, o_small, 1.0, 2000.0), small_first);
  EXPECT_EQ(walk_to_stops(big, o_big, 1.0, 2000.0), first);
  EXPECT_EQ(walk_to_stops(big, o_big, 1.0, 2000.0), reference_stops(big, o_big, 1.0, 2000.0));

  {
    WalkScratchLease held;
    EXPECT_THROW(walk_to_stops(small, o_small, 1.0, 10.0), InvariantError);
  }
  // The failed attempt did not leave the workspace taken.
  EXPECT_EQ(walk_to_stops(small, o_small, 1.0, 2000.0), small_first);
}

TEST(StreetSearch, Symmetry) {
  std::mt19937 rng(3);
  EXPECT_TRUE(is_symmetric(random_net(rng, 20, 30, 2, 2).build()));
  Net empty;
  EXPECT_TRUE(is_symmetric(empty.build()));

  auto hand_made = [](std::vector<std::uint32_t> offsets, std::vector<std::uint32_t> targets,
                      std::vector<double> meters) {
    StreetArrays a;
    a.adjacency_offsets = std::move(offsets);
    a.half_edge_targets = std::move(targets);
    a.half_edge_edges.assign(a.half_edge_targets.size(), 0);
    a.half_edge_meters = std::move(meters);
    return StreetGraph(std::move(a), {0, 0}, {});
  };
  EXPECT_TRUE(is_symmetric(hand_made({0, 1, 2}, {1, 0}, {5.0, 5.0})));
  EXPECT_FALSE(is_symmetric(hand_made({0, 1, 1}, {1}, {5.0})));
  EXPECT_FALSE(is_symmetric(hand_made({0, 1, 2}, {1, 0}, {0.0, -0.0})));
  EXPECT_FALSE(is_symmetric(hand_made({0, 1, 2}, {1, 0}, {5.0, 6.0})));
  // Counts do not matter, only presence.
  EXPECT_TRUE(is_symmetric(hand_made({0, 2, 3}, {1, 1, 0}, {5.0, 5.0, 5.0})));
  // A damaged adjacency range stops instead of reading outside.
  EXPECT_THROW(is_symmetric(hand_made({0, 3, 2}, {1, 0}, {5.0, 5.0})), InvariantError);
}

TEST(StreetSearch, DamagedLengthsStopTheSweep) {
  StreetArrays a;
  a.adjacency_offsets = {0, 1, 2};
  a.half_edge_targets = {1, 0};
  a.half_edge_edges = {0, 0};
  a.edge_endpoints = {0, 1};
  for (double bad : {-1.0, kNan}) {
    a.half_edge_meters = {bad, bad};
    a.edge_meters = {bad};
    StreetGraph g(a, {0, 0}, {});
    WalkScratchLease scratch;
    EXPECT_THROW(walk_sweep(g, std::vector<Seed>{{0, 0.0}}, 100.0, *scratch), InvariantError);
  }
  a.half_edge_meters = {1.0, 1.0};
  a.half_edge_targets = {7, 0};
  StreetGraph g(a, {0, 0}, {});
  WalkScratchLease scratch;
  EXPECT_THROW(walk_sweep(g, std::vector<Seed>{{0, 0.0}}, 100.0, *scratch), InvariantError);
  EXPECT_THROW(walk_sweep(g, std::vector<Seed>{{2, 0.0}}, 100.0, *scratch), InvariantError);
}

TEST(StreetSearch, WalkingTransfers) {
  std::mt19937 rng(77);
  Net n = random_net(rng, 30, 50, 10, 30);
  // Two stops linked at one point with no connector: zero-metre rows both ways at cutoff 0.
  n.links.push_back({0.5, 0.0, 8, 0});
  n.links.push_back({0.5, 0.0, 9, 0});
  StreetGraph g = n.build();
  const double speed = 1.25, cutoff = 300.0;
  auto rows = walking_transfers(g, speed, cutoff);

  std::vector<TransferRow> expected;
  for (std::uint32_t stop = 0; stop < n.stop_count; ++stop) {
    std::vector<Snap> origins;
    for (const StoredLink& l : g.links())
      if (l.stop == stop) origins.push_back(link_origin(l));
    if (origins.empty()) continue;
    for (const ReachedStop& r : reference_stops(g, origins, speed, cutoff))
      if (r.stop != stop) expected.push_back({stop, r.stop, r.seconds, r.meters});
  }
  ASSERT_EQ(rows.size(), expected.size());
  ASSERT_FALSE(rows.empty());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    EXPECT_EQ(rows[k].from, expected[k].from) << k;
    EXPECT_EQ(rows[k].to, expected[k].to) << k;
    EXPECT_EQ(rows[k].seconds, expected[k].seconds) << k;
    EXPECT_EQ(rows[k].meters, expected[k].meters) << k;
  }

  for (double bad_speed : {0.0, -1.0, kNan, kInf}) EXPECT_TRUE(walking_transfers(g, bad_speed, cutoff).empty());
  for (double bad_cutoff : {-1.0, kNan, kInf}) EXPECT_TRUE(walking_transfers(g, speed, bad_cutoff).empty());
  for (double zero : {0.0, -0.0}) {
    auto at_zero = walking_transfers(g, speed, zero);
    auto pair = std::find_if(at_zero.begin(), at_zero.end(), [](const TransferRow& r) { return r.from == 8 && r.to == 9; });
    ASSERT_NE(pair, at_zero.end());
    EXPECT_EQ(pair->seconds, 0u);
    EXPECT_EQ(pair->meters, 0.0);
    for (const TransferRow& r : at_zero) {
      EXPECT_NE(r.from, r.to);
      EXPECT_LE(r.meters, 1e-9);
    }
  }
}

}  // namespace streets_search_tests
