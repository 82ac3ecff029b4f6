// Lower bounds on what a journey still needs to reach a query's destinations: pattern hops at their fastest and
// cleanest boardable trip, footpaths at their seconds and no grams, egress seconds included; stops with no way
// there marked.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "core/routers/mcraptor/bag.h"
#include "core/routers/target_distances.h"
#include "mc_fixtures.h"

namespace pelmor {
namespace target_distances_tests {

TEST(TargetDistances, FastestHopsFootpathsAndEgress) {
  testing::McBuilder b(7);
  // 0 -> 1 -> 2: the first trip takes 600 s from 0 to 1 and 300 s on to 2, the second 400 s and 500 s; the bound
  // takes each hop at its fastest (400 + 300), which no single trip rides.
  const std::uint32_t p = b.pattern({0, 1, 2});
  b.trip(p, {{0, 0}, {600, 660}, {960, 960}}, {0.0f, 1.0f, 2.0f}, 1.0);
  b.trip(p, {{100, 100}, {500, 500}, {1000, 1000}}, {0.0f, 1.0f, 2.0f}, 1.0);
  // 3 -> 2 by a slow ride, beaten by walking 3 -> 4 -> 2.
  b.ride(b.pattern({3, 2}), 0, 5000, 1.0f, 1.0);
  b.footpath(3, 4, 100);
  b.footpath(4, 2, 150);
  // 5 only leaves 2 (its huge egress is clamped below the mark); 6 is alone.
  b.ride(b.pattern({2, 5}), 0, 60, 1.0f, 1.0);
  const testing::McFixture f = b.build();
  const TargetDistanceGraph g = build_target_distance_graph(f.tt, f.fp);
  EXPECT_FALSE(g.grams);
  std::vector<std::uint32_t> to;
  const StopSeconds egress[] = {{2, 30}, {5, 4294967295u}};
  seconds_to_targets(g, egress, to);
  EXPECT_EQ(to, (std::vector<std::uint32_t>{730, 330, 30, 280, 180, 4294967294u, kNoPath}));
  seconds_to_targets(g, {}, to);
  EXPECT_EQ(to, std::vector<std::uint32_t>(7, kNoPath));
}

TEST(TargetDistances, LeastGramsOfBoardableTrips) {
  testing::McBuilder b(6);
  // 0 -> 1 -> 2: the cleaner trip emits 50 g on the first hop against 100 g; on the second both emit 100 g (twice
  // the metres at half the factor).
  const std::uint32_t p = b.pattern({0, 1, 2});
  b.trip(p, {{0, 0}, {100, 100}, {200, 200}}, {0.0f, 1000.0f, 2000.0f}, 100.0);
  b.trip(p, {{50, 50}, {150, 150}, {250, 250}}, {0.0f, 1000.0f, 3000.0f}, 50.0);
  b.ride(b.pattern({3, 2}), 0, 120, 10.0f, testing::kNaN);  // never boarded
  b.footpath(3, 1, 60);
  b.footpath(4, 3, 60);
  const testing::McFixture f = b.build();
  const TargetDistanceGraph g = build_target_distance_graph(f.tt, f.fp, &f.geo, f.factors);
  ASSERT_TRUE(g.grams);
  const StopSeconds egress[] = {{2, 0}};
  std::vector<double> grams;
  grams_to_targets(g, egress, grams);
  constexpr double kNone = std::numeric_limits<double>::infinity();
  // Each hop a millionth, a microgram and two f32 steps of the trip's longest distance under its exact grams, so
  // that a ride's roundings never beat the bound; footpaths are free.
  const double first = 50.0 * (1 - 1e-6) - 1e-6 - 3000.0 * 0x1p-22 / 1000.0 * 50.0;
  const double second = 100.0 * (1 - 1e-6) - 1e-6 - 2000.0 * 0x1p-22 / 1000.0 * 100.0;
  EXPECT_EQ(grams, (std::vector<double>{first + second, second, 0.0, second, second, kNone}));
  std::vector<std::uint32_t> seconds;
  seconds_to_targets(g, egress, seconds);
  EXPECT_EQ(seconds, (std::vector<std::uint32_t>{200, 100, 0, 160, 220, kNoPath}));
  // Without factors every trip counts: 3 rides to 2 in 120 s.
  seconds_to_targets(build_target_distance_graph(f.tt, f.fp), egress, seconds);
  EXPECT_EQ(seconds, (std::vector<std::uint32_t>{200, 100, 0, 120, 180, kNoPath}));
}

// What the pruning leans on: along a ride the grams still to come shrink by no more than the ride adds, whatever
// the roundings. Long trips with some short hops: the f32 difference of two cumulative distances tens of kilometres
// apart rounds by millimetres, which can outweigh a short hop's millionth.
TEST(TargetDistances, GramsBoundsNeverShrinkFasterThanARideAdds) {
  std::mt19937 rng(20261214);
  std::uniform_real_distribution<double> short_hop(0.1, 5.0), long_hop(500.0, 6000.0), factor(5.0, 300.0),
      grams0(0.0, 900.0);
  std::bernoulli_distribution is_short(0.5);
  for (int run = 0; run < 60; ++run) {
    const std::uint32_t n = 30;
    testing::McBuilder b(n);
    std::vector<std::uint32_t> stops(n);
    std::vector<StopTime> times(n);
    std::vector<float> d(n);
    double at = 0.0;
    for (std::uint32_t i = 0; i < n; ++i) {
      stops[i] = i;
      times[i] = {60 * i, 60 * i};
      d[i] = static_cast<float>(at);
      at += is_short(rng) ? short_hop(rng) : long_hop(rng);
    }
    const double f = factor(rng);
    b.trip(b.pattern(stops), times, d, f);
    const testing::McFixture fx = b.build();
    const StopSeconds egress[] = {{n - 1, 0}};
    std::vector<double> more;
    grams_to_targets(build_target_distance_graph(fx.tt, fx.fp, &fx.geo, fx.factors), egress, more);
    const double g = grams0(rng);
    for (std::uint16_t board = 0; board < n; ++board)
      for (std::uint16_t j = board; j < n; ++j) {
        const double at_j = j == board ? g : ride_grams(g, d, f, board, j);
        for (std::uint16_t k = j + 1; k < n; ++k)
          ASSERT_GE(ride_grams(g, d, f, board, k) + more[k], at_j + more[j])
              << "run " << run << " board " << board << " from " << j << " to " << k;
      }
  }
}

// Graphs built directly, against the fixpoint of relaxing every edge until nothing changes: costs spread over many
// magnitudes (zeros, seconds near the clamp, grams from micrograms to tonnes), so the queue orders keys that differ
// in any bit, and several egress stops start at once.
TEST(TargetDistances, RandomGraphsMatchTheRelaxationFixpoint) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    const std::uint32_t n = 1 + rng() % 40;
    std::vector<std::vector<TargetDistanceGraph::Edge>> into(n);
    const std::uint32_t edges = rng() % (4 * n + 1);
    auto magnitude = [&] { return std::uint32_t{1} << (rng() % 32); };
    for (std::uint32_t k = 0; k < edges; ++k) {
      const std::uint32_t seconds = rng() % 5 == 0 ? 0 : static_cast<std::uint32_t>(rng() % magnitude());
      const double grams = rng() % 4 == 0 ? 0.0 : std::ldexp(static_cast<double>(rng() % 1000), int(rng() % 40) - 20);
      into[rng() % n].push_back({static_cast<std::uint32_t>(rng() % n), seconds, grams});
    }
    TargetDistanceGraph g;
    g.grams = true;
    g.offsets.push_back(0);
    for (const auto& list : into) {
      g.edges.insert(g.edges.end(), list.begin(), list.end());
      g.offsets.push_back(static_cast<std::uint32_t>(g.edges.size()));
    }
    std::vector<StopSeconds> egress;
    for (std::uint32_t k = rng() % 3; k > 0; --k)
      egress.push_back({static_cast<std::uint32_t>(rng() % n), static_cast<std::uint32_t>(rng() % magnitude())});
    std::vector<std::uint64_t> want_seconds(n, kNoPath);
    std::vector<double> want_grams(n, std::numeric_limits<double>::infinity());
    for (const StopSeconds& e : egress) {
      want_seconds[e.stop] = std::min<std::uint64_t>(want_seconds[e.stop], std::min(e.seconds, kNoPath - 1));
      want_grams[e.stop] = 0.0;
    }
    for (bool changed = true; changed;) {
      changed = false;
      for (std::uint32_t to = 0; to < n; ++to)
        for (const auto& e : into[to]) {
          if (want_seconds[to] != kNoPath) {
            const std::uint64_t s = std::min<std::uint64_t>(want_seconds[to] + e.seconds, kNoPath - 1);
            if (s < want_seconds[e.from]) {
              want_seconds[e.from] = s;
              changed = true;
            }
          }
          if (want_grams[to] + e.grams < want_grams[e.from]) {
            want_grams[e.from] = want_grams[to] + e.grams;
            changed = true;
          }
        }
    }
    std::vector<std::uint32_t> seconds;
    std::vector<double> grams;
    seconds_to_targets(g, egress, seconds);
    grams_to_targets(g, egress, grams);
    ASSERT_EQ(seconds, std::vector<std::uint32_t>(want_seconds.begin(), want_seconds.end())) << "round " << round;
    ASSERT_EQ(grams, want_grams) << "round " << round;
  }
}

}  // namespace target_distances_tests
}  // namespace pelmor
