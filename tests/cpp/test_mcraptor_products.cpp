// Time bounds and the products of the round-based multicriteria search: max_slower, max_options, the frontier
// matrix, and their agreement with the oracle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <optional>
#include <random>
#include <vector>

#include "core/routers/mc_bounds.h"
#include "core/routers/mcraptor/products.h"
#include "core/routers/raptor/matrices.h"
#include "mc_fixtures.h"

namespace pelmor {
namespace mcraptor_products_tests {

using testing::journey_grams;
using testing::mc_query;
using testing::negative_factor_fixture;
using testing::McBuilder;
using testing::McFixture;
using testing::McPoint;
using testing::oracle_points;

using Points = std::vector<McPoint>;

Points points_of(const McFixture& f, const std::vector<Journey>& journeys) {
  Points out;
  for (const Journey& j : journeys) out.push_back({j.departure, j.arrival, journey_grams(f, j), j.rides()});
  return testing::sorted(out);
}

Points profile(const McFixture& f, const TransitQuery& q, const std::vector<std::uint32_t>& departures,
               std::optional<std::uint32_t> max_slower, double bucket = 0.125, std::uint32_t slack = 0,
               std::optional<std::uint64_t> max_options = std::nullopt) {
  return points_of(f, mcraptor_profile(f.view, f.tt, f.fp, f.geo, f.factors, q, departures, bucket, slack,
                                       max_options, {}, max_slower));
}

// One frontier cell per destination stop for a single origin.
std::vector<Points> frontier(const McFixture& f, const TransitQuery& q, std::vector<std::uint32_t> destinations,
                             std::uint32_t window, std::optional<std::uint32_t> max_slower, double bucket = 0.125) {
  const TransitQuery queries[] = {q};
  const auto cells = mcraptor_frontier_matrix(f.view, f.tt, f.fp, f.geo, f.factors, queries, destinations, {}, false,
                                              static_cast<std::uint32_t>(destinations.size()), window, bucket,
                                              max_slower);
  std::vector<Points> out;
  for (const auto& cell : cells.at(0)) out.push_back(points_of(f, cell));
  return out;
}

// H3: the bound of a stop is max(earliest arrival, floor) + max_slower; max(earliest + max_slower, floor) would cut
// the clean ride A at S, though A + B arrives within the delay.
TEST(McBoundsFixtures, H3FloorBeforeTheDelay) {
  enum : std::uint32_t { O, S, D };
  McBuilder b(3);
  const auto os = b.pattern({O, S}), sd = b.pattern({S, D});
  b.ride(os, 0, 100, 1000.0f, 100.0);    // X
  b.ride(os, 1000, 1100, 1000.0f, 1.0);  // A
  b.ride(sd, 200, 1000, 1000.0f, 100.0); // Y
  b.ride(sd, 1110, 1150, 1000.0f, 1.0);  // B
  const McFixture f = b.build();
  const auto q = mc_query(f, O, D, 0);
  const Points expected{{0, 1000, 200.0, 2}, {0, 1150, 2.0, 2}};
  EXPECT_EQ(profile(f, q, {0}, 300, 25.0), expected);
  EXPECT_EQ(frontier(f, q, {D}, 1, 300, 25.0), std::vector<Points>{expected});
  // The boundary: exactly max_slower later is kept, one second more is not.
  EXPECT_EQ(profile(f, q, {0}, 150), expected);
  EXPECT_EQ(profile(f, q, {0}, 149), (Points{{0, 1000, 200.0, 2}}));
  EXPECT_EQ(profile(f, q, {0}, 0), (Points{{0, 1000, 200.0, 2}}));
}

// The bound search holds the row's earlier entry when departures tie, so its fastest arrival is exact.
TEST(McBoundsFixtures, HeldTripByEntryOrder) {
  enum : std::uint32_t { O, A, B, C };
  McBuilder b(4);
  b.ride(b.pattern({O, A}), 0, 40, 1000.0f, 1.0);
  b.ride(b.pattern({O, B}), 0, 95, 1000.0f, 50.0);
  const auto abc = b.pattern({A, B, C});
  b.trip(abc, {{0, 0}, {10, 100}, {150, 150}}, {0, 1000, 2000}, 1.0);   // a
  b.trip(abc, {{50, 50}, {98, 100}, {200, 200}}, {0, 1000, 2000}, 1.0); // b
  const McFixture f = b.build();
  const auto q = mc_query(f, O, C, 0, 1);
  const std::uint32_t departures[] = {0};
  const McBounds bounds = compute_mc_bounds(f.view, f.tt, f.fp, f.factors, q, departures);
  EXPECT_EQ(bounds.earliest.at(0)[C], 150u);
  EXPECT_EQ(fastest_target_arrivals(bounds, q.egress), std::vector<std::uint32_t>{150});
  EXPECT_EQ(profile(f, q, {0}, 0), (Points{{0, 150, 51.0, 2}}));
  EXPECT_EQ(profile(f, q, {0}, std::nullopt), (Points{{0, 150, 51.0, 2}, {0, 200, 3.0, 2}}));
}

TEST(McBounds, ReachAndRides) {
  enum : std::uint32_t { O, M, D, W };
  McBuilder b(4);
  b.ride(b.pattern({O, M}), 10, 20, 1000.0f, 1.0);
  b.ride(b.pattern({M, D}), 30, 40, 1000.0f, 1.0);
  b.ride(b.pattern({O, W}), 10, 15, 1000.0f, testing::kNaN);
  b.footpath(O, D, 5);
  const McFixture f = b.build();
  const std::uint32_t departures[] = {0};
  auto q = mc_query(f, O, D, 0, 0);
  // One ride; the walk from the access stop and the NaN trip reach nothing.
  EXPECT_EQ(compute_mc_bounds(f.view, f.tt, f.fp, f.factors, q, departures).earliest.at(0),
            (std::vector<std::uint32_t>{0, 20, kUnreached, kUnreached}));
  q.max_transfers = 255;
  EXPECT_EQ(compute_mc_bounds(f.view, f.tt, f.fp, f.factors, q, departures).earliest.at(0),
            (std::vector<std::uint32_t>{0, 20, 40, kUnreached}));
  EXPECT_TRUE(compute_mc_bounds(f.view, f.tt, f.fp, f.factors, q, {}).earliest.empty());
  EXPECT_EQ(stop_bounds(std::vector<std::uint32_t>{kUnreached, 10, 500, 4294967200u}, 100, 300),
            (std::vector<std::uint32_t>{kUnreached, 400, 600, kUnreached}));
}

// A pass's bounds are no tighter than a later-searched pass's floor. Access stops A (0 s) and B (300 s), passes at
// 100 and 0: a dirty ride A->B arriving at 350 beats B's access label only in the pass at 100 and walks on to D
// (400); in the pass at 0 B's access label turns it away, so that pass's fastest arrival is the clean A->X->D at
// 1100, which changes at X far behind a dirty ride there (200). The pass at 100 must keep its clean journey through
// X, though X is past its own floor plus max_slower: it beats the twin from 0, which the unbounded answer thus
// leaves out and which arrives within its own pass's delay.
TEST(McBoundsFixtures, EarlierPassesFloorTheLaterOnes) {
  enum : std::uint32_t { A, B, X, D };
  McBuilder b(4);
  b.ride(b.pattern({A, B}), 150, 350, 1000.0f, 100.0);
  b.ride(b.pattern({A, X}), 150, 200, 1000.0f, 100.0);
  b.ride(b.pattern({A, X}), 150, 1000, 1000.0f, 1.0);
  b.ride(b.pattern({X, D}), 1010, 1100, 1000.0f, 1.0);
  b.footpath(B, D, 50);
  const McFixture f = b.build();
  auto q = mc_query(f, A, D, 0);
  q.access = {{A, 0}, {B, 300}};
  EXPECT_EQ(profile(f, q, {100, 0}, std::nullopt), (Points{{100, 400, 100.0, 1}, {100, 1100, 2.0, 2}}));
  EXPECT_EQ(profile(f, q, {100, 0}, 300), (Points{{100, 400, 100.0, 1}}));
}

// H5 with max_slower: negative factors switch the bounds off, the filter still applies.
TEST(McBoundsFixtures, H5NegativeFactorsKeepTheFilterOnly) {
  enum : std::uint32_t { O, K, M, D };
  const McFixture f = negative_factor_fixture();
  const auto q = mc_query(f, O, D, 0);
  EXPECT_EQ(profile(f, q, {0}, 200), (Points{{0, 500, 10.0, 1}, {0, 700, -20.0, 3}}));
  EXPECT_EQ(profile(f, q, {0}, 199), (Points{{0, 500, 10.0, 1}}));
  EXPECT_EQ(frontier(f, q, {D}, 1, 200), (std::vector<Points>{{{0, 500, 10.0, 1}, {0, 700, -20.0, 3}}}));
}

TEST(McRaptorProfile, MaxOptionsKeepsTheStrictCandidates) {
  McBuilder b(2);
  const auto od = b.pattern({0, 1});
  b.ride(od, 10, 100, 1000.0f, 80.0);
  b.ride(od, 20, 110, 1000.0f, 90.0);
  b.ride(od, 30, 120, 1000.0f, 95.0);
  const McFixture f = b.build();
  const auto q = mc_query(f, 0, 1, 0);
  const Points all{{0, 100, 80.0, 1}, {0, 110, 90.0, 1}, {0, 120, 95.0, 1}};
  EXPECT_EQ(profile(f, q, {0}, std::nullopt, 0.125, 300), all);
  EXPECT_EQ(profile(f, q, {0}, std::nullopt, 0.125, 300, 1), (Points{{0, 100, 80.0, 1}}));
  EXPECT_EQ(profile(f, q, {0}, std::nullopt, 0.125, 300, 2), (Points{{0, 100, 80.0, 1}, {0, 110, 90.0, 1}}));
  EXPECT_EQ(profile(f, q, {0}, std::nullopt, 0.125, 300, 3), all);
  // Without slack every candidate is strict.
  EXPECT_EQ(profile(f, q, {0}, std::nullopt, 0.125, 0, 1), (Points{{0, 100, 80.0, 1}}));
}

// Two rides are strict (fast and dirty, slower and clean); the slack lets in three more that the clean one beats by
// 10 s (two of them, 60 g and 65 g) and 20 s. Every strict candidate stays whatever max_options says, and the others
// join nearest first, the fewer grams first at an equal distance.
TEST(McRaptorProfile, MaxOptionsKeepsEveryStrictCandidateAndAddsTheNearestOthers) {
  McBuilder b(2);
  const auto od = b.pattern({0, 1});
  b.ride(od, 10, 100, 1000.0f, 80.0);
  b.ride(od, 20, 110, 1000.0f, 50.0);
  b.ride(od, 30, 120, 1000.0f, 65.0);
  b.ride(od, 35, 120, 1000.0f, 60.0);
  b.ride(od, 40, 130, 1000.0f, 70.0);
  const McFixture f = b.build();
  const auto q = mc_query(f, 0, 1, 0);
  const McPoint fast{0, 100, 80.0, 1}, clean{0, 110, 50.0, 1}, near{0, 120, 60.0, 1}, dirtier{0, 120, 65.0, 1},
      far{0, 130, 70.0, 1};
  EXPECT_EQ(profile(f, q, {0}, std::nullopt, 0.125, 300), testing::sorted(Points{fast, clean, near, dirtier, far}));
  EXPECT_EQ(profile(f, q, {0}, std::nullopt, 0.125, 300, 1), testing::sorted(Points{fast, clean}));
  EXPECT_EQ(profile(f, q, {0}, std::nullopt, 0.125, 300, 3), testing::sorted(Points{fast, clean, near}));
}

// Journeys come by departure, then arrival, then rides, whatever order the passes, the rounds or max_options left
// them in (with a slack the dirty direct rides stay beside the clean pair of rides that arrives with the first).
TEST(McRaptorProfile, JourneysByDepartureArrivalRides) {
  enum : std::uint32_t { O, M, D };
  McBuilder b(3);
  const auto od = b.pattern({O, D});
  b.ride(od, 10, 100, 1000.0f, 50.0);
  b.ride(od, 20, 110, 1000.0f, 50.0);
  b.ride(b.pattern({O, D}), 10, 140, 1000.0f, 60.0);
  b.ride(b.pattern({O, M}), 10, 50, 1000.0f, 1.0);
  b.ride(b.pattern({M, D}), 60, 100, 1000.0f, 1.0);
  const McFixture f = b.build();
  const std::uint32_t departures[] = {20, 10};
  using Order = std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>>;
  struct Case {
    std::optional<std::uint64_t> max_options;
    Order expected;  // departure, arrival, rides
  };
  // max_options 3 keeps the two strict ones first, then the nearest other: the direct ride arriving at 100.
  const Case cases[] = {
      {std::nullopt, {{10, 100, 1}, {10, 100, 2}, {10, 140, 1}, {20, 110, 1}}},
      {3, {{10, 100, 1}, {10, 100, 2}, {20, 110, 1}}},
  };
  for (const Case& c : cases) {
    const auto journeys = mcraptor_profile(f.view, f.tt, f.fp, f.geo, f.factors, mc_query(f, O, D, 10), departures,
                                           0.125, 60, c.max_options, {}, std::nullopt);
    Order order;
    for (const Journey& j : journeys) order.emplace_back(j.departure, j.arrival, j.rides());
    EXPECT_EQ(order, c.expected) << (c.max_options ? "max_options 3" : "all");
  }
}

TEST(McRaptorFrontier, RepeatedDestinationsAndInvariants) {
  McBuilder b(3);
  b.ride(b.pattern({0, 1}), 10, 20, 1000.0f, 1.0);
  b.ride(b.pattern({1, 2}), 30, 40, 1000.0f, 1.0);
  const McFixture f = b.build();
  const auto q = mc_query(f, 0, 2, 0);
  const auto cells = frontier(f, q, {2, 1, 2, 0}, 60, std::nullopt);
  const Points to2{{10, 40, 2.0, 2}}, to1{{10, 20, 1.0, 1}};
  EXPECT_EQ(cells, (std::vector<Points>{to2, to1, to2, {}}));
  const TransitQuery queries[] = {q};
  const std::uint32_t destinations[] = {2};
  EXPECT_THROW(mcraptor_frontier_matrix(f.view, f.tt, f.fp, f.geo, f.factors, queries, destinations, {}, false, 2, 60,
                                        0.125, std::nullopt),
               InvariantError);
  EXPECT_THROW(mcraptor_frontier_matrix(f.view, f.tt, f.fp, f.geo, f.factors, queries, {}, {{}}, true, 1, 60, 0.125,
                                        std::nullopt),
               InvariantError);
  EXPECT_THROW(frontier(f, q, {2}, 60, std::nullopt, 0.0), InvariantError);
}

// The frontier cell with window 1 is the oracle; a window cell is the profile of the same window; with max_slower
// (non-negative factors) it is the unbounded cell filtered by its pass's fastest oracle arrival.
TEST(McRaptorProductsDifferential, FrontierProfileOracleAndMaxSlower) {
  std::uint32_t checked = 0;
  for (std::uint32_t seed = 0; seed < 120; ++seed) {
    std::mt19937 rng(1000 + seed);
    const bool negative = seed % 4 == 0;
    const McFixture f = testing::random_mc_fixture(rng, negative);
    const auto from = static_cast<std::uint32_t>(rng() % 8);
    const auto mt = static_cast<std::uint8_t>(rng() % 5);
    const std::uint32_t departure = (rng() % 60) * 60;
    const std::vector<std::uint32_t> destinations{0, 1, 2, 3, 4, 5, 6, 7};
    const auto q = mc_query(f, from, 0, departure, mt);
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " from " << from << " dep " << departure);
    const auto single = frontier(f, q, destinations, 1, std::nullopt);
    const auto window = frontier(f, q, destinations, 1800, std::nullopt);
    const std::uint32_t slower = 60 * static_cast<std::uint32_t>(rng() % 20);
    const auto bounded = frontier(f, q, destinations, 1800, slower);
    const auto passes = departure_passes(f.tt, q, 1800);
    for (std::uint32_t to = 0; to < 8; ++to) {
      EXPECT_EQ(single[to], oracle_points(f, from, to, departure, mt)) << "to " << to;
      auto pq = q;
      pq.egress = {{to, 0}};
      EXPECT_EQ(window[to], profile(f, pq, passes, std::nullopt)) << "to " << to;
      Points filtered;
      for (const McPoint& p : window[to]) {
        const Points fastest = oracle_points(f, from, to, p.departure, mt);
        if (!fastest.empty() && p.arrival <= fastest.front().arrival + slower) filtered.push_back(p);
      }
      if (!negative) {
        EXPECT_EQ(bounded[to], filtered) << "to " << to << " max_slower " << slower;
        EXPECT_EQ(profile(f, pq, passes, slower), filtered) << "to " << to;
      }
      checked += !window[to].empty();
    }
  }
  EXPECT_GT(checked, 100u);
}

// Row data kept from one call serves later calls with other factors (some never boarded) and a slack: the journeys
// are those of a call that builds its own, whichever earlier call filled the row tables.
TEST(McRaptorProfile, KeptRowDataServesLaterCalls) {
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    std::mt19937 rng(5000 + seed);
    const McFixture f = testing::random_mc_fixture(rng, seed % 4 == 0);
    const auto rows = mc_row_data(f.view, f.tt, f.geo);
    for (int k = 0; k < 3; ++k) {
      std::vector<double> factors = f.factors;
      if (k > 0)
        for (double& x : factors)
          x = rng() % 5 == 0 ? std::numeric_limits<double>::infinity() : static_cast<double>(rng() % 50);
      const auto q = mc_query(f, static_cast<std::uint32_t>(rng() % 8), static_cast<std::uint32_t>(rng() % 8),
                              (rng() % 60) * 60, static_cast<std::uint8_t>(rng() % 5));
      const auto passes = departure_passes(f.tt, q, 1800);
      const std::uint32_t slack = k == 2 ? 120 : 0;
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " call " << k);
      const auto fresh = mcraptor_profile(f.view, f.tt, f.fp, f.geo, factors, q, passes, 0.125, slack, std::nullopt,
                                          {}, std::nullopt);
      const auto kept = mcraptor_profile(f.view, f.tt, f.fp, f.geo, factors, q, passes, 0.125, slack, std::nullopt,
                                         {}, std::nullopt, {}, rows);
      EXPECT_EQ(kept, fresh);
    }
  }
}

}  // namespace mcraptor_products_tests
}  // namespace pelmor

namespace pelmor {
namespace mcraptor_products_tests {

using testing::mc_query;
using testing::McBuilder;
using testing::McFixture;

// Least emissions: per destination the cleanest candidate within the budget over all passes, with the costs of
// its chain; an access stop that is a destination counts with 0 g in stop mode; repeats are repeated.
TEST(McRaptorLeastEmissions, CellsAndCosts) {
  // 0 -> 1 direct (dirty, fast) or 0 -> 2, walk 2 -> 3 (250 m), 3 -> 1 (clean, slow).
  McBuilder b(4);
  b.ride(b.pattern({0, 1}), 100, 200, 1000.0f, 50.0);
  b.ride(b.pattern({0, 2}), 100, 150, 2000.0f, 1.0);
  b.ride(b.pattern({3, 1}), 300, 900, 3000.0f, 1.0);
  b.footpath(2, 3, 60, 250.0);
  const McFixture f = b.build();
  CostInputs inputs;
  inputs.trip_geometry = &f.geo;
  inputs.factors = f.factors;
  const auto q = mc_query(f, 0, 1, 0);
  const std::vector<std::vector<SlotEgress>> no_egress(4);
  // A second link to the same stop is not walked: the first one counts.
  const std::vector<AccessMetreList> access{{{0, 12.5}, {0, 99.0}}};
  const std::vector<std::uint32_t> destinations{1, 0, 1};
  for (const std::optional<std::uint32_t> budget : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{300}}) {
    const auto rows = mcraptor_least_emissions_matrix(f.view, f.tt, f.fp, inputs, std::span(&q, 1), destinations,
                                                      no_egress, access, false, 60, budget, 0.125);
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 3u);
    const JourneyCosts& to1 = rows[0][0];
    EXPECT_EQ(rows[0][2].emissions, to1.emissions);
    EXPECT_EQ(rows[0][2].travel_time, to1.travel_time);
    EXPECT_EQ(to1.to, 1u);
    EXPECT_TRUE(std::isnan(to1.fare));
    if (budget) {
      EXPECT_EQ(to1.emissions, 50.0);
      EXPECT_EQ(to1.rides, 1u);
      EXPECT_EQ(to1.transit_distance, 1000.0);
      EXPECT_EQ(to1.walk_distance, 12.5);
    } else {
      // The clean chain; the latest pass (departure 59, the window's last second) arrives at 900 too.
      EXPECT_EQ(to1.emissions, 5.0);
      EXPECT_EQ(to1.rides, 2u);
      EXPECT_EQ(to1.transit_distance, 5000.0);
      EXPECT_EQ(to1.walk_distance, 262.5);
      EXPECT_EQ(to1.travel_time, 900u - 59u);
    }
    const JourneyCosts& origin = rows[0][1];
    EXPECT_EQ(origin.to, 0u);
    EXPECT_EQ(origin.emissions, 0.0);
    EXPECT_EQ(origin.rides, 0u);
    EXPECT_EQ(origin.travel_time, 0u);
  }
  // Point mode: slots are the points, reached through the egress map only; the access label never counts.
  std::vector<std::vector<SlotEgress>> egress(4);
  egress[1] = {{0, 30, 40.0}};
  egress[0] = {{1, 0, 0.0}};
  const std::vector<std::uint32_t> points{1, 0};
  const auto rows = mcraptor_least_emissions_matrix(f.view, f.tt, f.fp, inputs, std::span(&q, 1), points, egress,
                                                    access, true, 60, std::nullopt, 0.125);
  ASSERT_EQ(rows[0].size(), 1u);
  EXPECT_EQ(rows[0][0].to, 1u);
  EXPECT_EQ(rows[0][0].emissions, 5.0);
  EXPECT_EQ(rows[0][0].walk_distance, 302.5);
  EXPECT_EQ(rows[0][0].travel_time, 900u - 59u + 30u);
}

// Asked for, the least-emissions matrix prints its merged counters even for no origins (the frontier matrix then
// prints nothing).
TEST(McRaptorStats, LeastEmissionsLineWithoutOrigins) {
  McBuilder b(2);
  b.ride(b.pattern({0, 1}), 100, 200, 1000.0f, 50.0);
  const McFixture f = b.build();
  CostInputs inputs;
  inputs.trip_geometry = &f.geo;
  inputs.factors = f.factors;
  const std::vector<std::vector<SlotEgress>> no_egress(2);
  const std::uint32_t destinations[] = {1};
  for (const bool print : {true, false}) {
    ::testing::internal::CaptureStderr();
    const auto rows = mcraptor_least_emissions_matrix(f.view, f.tt, f.fp, inputs, {}, destinations, no_egress, {},
                                                      false, 60, std::nullopt, 0.125, {print, false});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rows.empty());
    if (print)
      EXPECT_TRUE(err.starts_with("MCRAPTOR-STATS least_emissions_matrix access_ms=0 ") && err.ends_with("\n"))
          << err;
    else
      EXPECT_EQ(err, "");
  }
}

TEST(McRaptorStats, MergeAndLines) {
  EXPECT_EQ(reject_depth_bucket(1), 0u);
  EXPECT_EQ(reject_depth_bucket(4), 2u);
  EXPECT_EQ(reject_depth_bucket(8), 3u);
  EXPECT_EQ(reject_depth_bucket(9), 4u);
  EXPECT_EQ(reject_depth_bucket(128), 7u);
  EXPECT_EQ(reject_depth_bucket(129), 8u);
  EXPECT_EQ(bag_length_bucket(0), 0u);
  EXPECT_EQ(bag_length_bucket(2), 2u);
  EXPECT_EQ(bag_length_bucket(16), 5u);
  EXPECT_EQ(bag_length_bucket(17), 6u);
  EXPECT_EQ(bag_length_bucket(33), 7u);
  EXPECT_EQ(bag_length_bucket(128), 7u);
  EXPECT_EQ(bag_length_bucket(129), 8u);
  McRaptorStats a, b;
  a.rounds_entered = 2;
  a.max_round_reached = 5;
  a.maximum_stop_bag_length = 3;
  a.footpath_bag_length_histogram[8] = 1;
  b.rounds_entered = 3;
  b.max_round_reached = 4;
  b.maximum_stop_bag_length = 7;
  b.footpath_bag_length_histogram[8] = 2;
  b.sink_ns = 1999999;
  merge_mcraptor_stats(a, b);
  EXPECT_EQ(a.rounds_entered, 5u);
  EXPECT_EQ(a.max_round_reached, 5u);
  EXPECT_EQ(a.maximum_stop_bag_length, 7u);
  const std::string line = mcraptor_stats_line(a, "profile");
  EXPECT_EQ(line.rfind("MCRAPTOR-STATS profile access_ms=0 ", 0), 0u) << line;
  EXPECT_NE(line.find(" sink_ms=1 "), std::string::npos);
  EXPECT_NE(line.find(" rounds_ended_empty=0 max_round_reached=5 access_offers=0 "), std::string::npos);
  EXPECT_NE(line.find(" footpath_reject_depth_histogram=0,0,0,0,0,0,0,0,0 "
                      "footpath_bag_length_histogram=0,0,0,0,0,0,0,0,3 "),
            std::string::npos);
  EXPECT_TRUE(line.ends_with(" maximum_stop_bag_length=7\n"));

  // Wall times 3, 9, 1, 9 ms: the slowest is the last origin with 9 ms.
  std::vector<McOriginProfile> origins(4);
  const std::uint64_t walls[] = {3000000, 9000000, 1000000, 9500000 - 500000};
  const std::uint64_t relax[] = {1, 2, 3, 4};
  for (std::size_t i = 0; i < 4; ++i) {
    origins[i].wall_ns = walls[i];
    origins[i].stats.footpath_label_edge_relaxations = relax[i];
    origins[i].rows = i;
  }
  const std::string lines = mcraptor_origin_lines(origins);
  EXPECT_NE(lines.find("MCRAPTOR-ORIGIN index=3 wall_ms=9 departure_passes=0 rounds=0 rode_labels=0 "
                       "footpath_relaxations=4 bag_calls=0 labels_created=0 rows=3\n"),
            std::string::npos);
  EXPECT_TRUE(lines.ends_with("MCRAPTOR-ORIGINS min_ms=1 p50_ms=3 p90_ms=9 max_ms=9 max_over_p50=3.00 "
                              "slowest_relaxation_share=0.400\n"))
      << lines;
  EXPECT_EQ(mcraptor_origin_lines({}), "");

  // Bag calls are those of the route scans and the footpaths together; p90 is the wall time at 0.9 of the way
  // from the first to the last (1, 2, 3, 4 ms: the third).
  for (std::size_t i = 0; i < 4; ++i) {
    origins[i].wall_ns = 1000000 * (i + 1);
    origins[i].stats.route_bag_calls = 10;
    origins[i].stats.footpath_bag_calls = i;
  }
  const std::string more = mcraptor_origin_lines(origins);
  EXPECT_NE(more.find("MCRAPTOR-ORIGIN index=2 wall_ms=3 departure_passes=0 rounds=0 rode_labels=0 "
                      "footpath_relaxations=3 bag_calls=12 labels_created=0 rows=2\n"),
            std::string::npos)
      << more;
  EXPECT_TRUE(more.ends_with("MCRAPTOR-ORIGINS min_ms=1 p50_ms=2 p90_ms=3 max_ms=4 max_over_p50=2.00 "
                             "slowest_relaxation_share=0.400\n"))
      << more;
}

// Every counter under its own name, in the printed order: each field holds a value of its own.
TEST(McRaptorStats, EveryCounterUnderItsName) {
  McRaptorStats s;
  constexpr std::size_t kCounters = offsetof(McRaptorStats, max_round_reached) / sizeof(std::uint64_t);
  std::uint64_t values[kCounters];
  for (std::size_t i = 0; i < kCounters; ++i) values[i] = 100 + i;
  values[0] = 1000000;  // the timers print whole milliseconds
  values[1] = 2999999;
  values[2] = 3000000;
  values[3] = 4000000;
  values[4] = 5000000;
  std::memcpy(static_cast<void*>(&s), values, sizeof values);
  s.max_round_reached = 7;
  EXPECT_EQ(mcraptor_stats_line(s, "x"),
            "MCRAPTOR-STATS x access_ms=1 queue_collect_ms=2 route_scan_ms=3 footpath_ms=4 sink_ms=5 "
            "departure_passes=105 rounds_entered=106 rounds_ended_empty=107 max_round_reached=7 access_offers=108 "
            "access_admissions=109 queue_labels=110 queue_entries=111 lines_touched=112 line_positions=113 "
            "rider_evaluations=114 route_bag_calls=115 route_bag_admissions=116 rode_labels=117 "
            "footpath_edge_records_loaded=118 footpath_label_edge_relaxations=119 footpath_cutoff_pruned=120 "
            "footpath_target_pruned=121 footpath_bag_calls=122 footpath_bag_rejections=123 "
            "footpath_target_admissions=124 footpath_reject_entries_examined=125 "
            "footpath_admit_entries_examined=126 footpath_retain_entries_examined=127 "
            "footpath_reject_depth_histogram=128,129,130,131,132,133,134,135,136 "
            "footpath_bag_length_histogram=137,138,139,140,141,142,143,144,145 rode_represented=146 "
            "rode_stale=147 batch_points_offered=148 batch_points_rejected=149 batch_points_evicted=150 "
            "batch_points_live=151 batch_source_stops=152 labels_created=153 total_bag_entries_at_round_end=154 "
            "maximum_stop_bag_length=155\n");
}

}  // namespace mcraptor_products_tests
}  // namespace pelmor
