// The trip-based multicriteria engine: the pinned fixtures, journey legs, and the differential test against the
// exhaustive oracle and the round-based search.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/routers/mctbtr/engine.h"
#include "core/routers/mctbtr/grams.h"
#include "core/routers/mctbtr/products.h"
#include "core/routers/raptor/matrices.h"
#include "mc_fixtures.h"

namespace pelmor {
namespace mctbtr_tests {

using testing::journey_grams;
using testing::kNaN;
using testing::mc_query;
using testing::negative_factor_fixture;
using testing::McBuilder;
using testing::McFixture;
using testing::McPoint;
using testing::oracle_points;

using Points = std::vector<McPoint>;

McTbtrEngine engine_of(const McFixture& f) {
  return new_mctbtr_engine(f.tt, f.fp, f.geo, f.factors, f.today, f.yesterday);
}

// The engine's target entries over the passes as points, each checked against its rebuilt journey.
Points tb_profile(const McFixture& f, const McTbtrEngine& engine, const TransitQuery& q,
                  const std::vector<std::uint32_t>& departures, double bucket = 0.125) {
  McTbtrWorkspace workspace;
  McTbtrStats stats;
  const McTbtrRun run = run_mctbtr(engine, workspace, q, departures, bucket, {}, {}, {}, stats, false);
  Points out;
  for (const McTbtrTargetEntry& e : run.targets) {
    const Journey j = mctbtr_journey(engine, e, run.segments);
    EXPECT_EQ(journey_grams(f, j), e.grams);
    EXPECT_EQ(j.departure, e.departure);
    EXPECT_EQ(j.arrival, e.arrival);
    EXPECT_GE(j.rides(), 1u);
    out.push_back({e.departure, e.arrival, e.grams, j.rides()});
  }
  return testing::sorted(out);
}

Points tb_profile(const McFixture& f, const TransitQuery& q, const std::vector<std::uint32_t>& departures,
                  double bucket = 0.125) {
  return tb_profile(f, engine_of(f), q, departures, bucket);
}

// H1: a later, cleaner boarding of T must replace the earlier mark; marks compare the grams projected to the trip's
// first stop, unquantised.
// The engine's inline arithmetic must give the library's bits, or the routers drift apart by a microgram.
TEST(McTbtrGrams, InlineArithmeticMatchesTheLibrary) {
  constexpr double kTwo52 = 4503599627370496.0, kInf = std::numeric_limits<double>::infinity();
  const double halfway_below = std::nextafter(0.5, 0.0);
  for (double v : {0.0, -0.0, 0.5, -0.5, halfway_below, -halfway_below, 1.5, -1.5, 2.5, -2.5, 0.3, -0.3, 0.7, -0.7,
                   kTwo52 - 0.5, -(kTwo52 - 0.5), kTwo52 - 1.5, kTwo52, kTwo52 + 2.0, -kTwo52, 1e300, -1e300, kInf,
                   -kInf, std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min()})
    EXPECT_EQ(std::bit_cast<std::uint64_t>(round_half_away(v)), std::bit_cast<std::uint64_t>(std::round(v))) << v;
  EXPECT_TRUE(std::isnan(round_half_away(kNaN)));

  // The scan's branch-free rounding with its key: halves and their neighbours of both signs at every magnitude, the
  // edge of its fast range, and random bit patterns (huge values, subnormals, infinities, NaN).
  const auto rounds_as_the_library = [](double v) {
    const RideMicrograms got = round_micrograms_keyed(v);
    const double want = std::round(v);
    if (std::isnan(v)) return std::isnan(got.micro) && got.key == 0;
    return std::bit_cast<std::uint64_t>(got.micro) == std::bit_cast<std::uint64_t>(want) &&
           got.key == micrograms_key(want);
  };
  std::mt19937_64 bits(11);
  constexpr double kFastEdge = 1125899906842623.0;  // 2^50 - 1
  for (double v : {kFastEdge, kFastEdge - 0.5, kFastEdge + 0.5, std::nextafter(kFastEdge, 0.0), kFastEdge - 1.5,
                   kFastEdge + 1.0, kFastEdge + 1.5, kTwo52 - 0.5, kInf})
    for (double s : {1.0, -1.0}) EXPECT_TRUE(rounds_as_the_library(s * v)) << s * v;
  for (int i = 0; i < 400000; ++i) {
    const double whole = std::floor(std::ldexp(std::uniform_real_distribution<double>(0.5, 1.0)(bits), i % 56));
    const double half = whole + 0.5;
    const double sign = (i & 64) != 0 ? -1.0 : 1.0;
    for (double v : {half, std::nextafter(half, 0.0), std::nextafter(half, kInf), whole, std::nextafter(whole, kInf)})
      ASSERT_TRUE(rounds_as_the_library(sign * v)) << sign * v;
    ASSERT_TRUE(rounds_as_the_library(std::bit_cast<double>(bits()))) << i;
  }

  // Rides from whole-microgram grams, as the engine makes them, up to the fallback beyond 2^50 micrograms.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> metres(0.0, 3e6), factor(-400.0, 400.0);
  for (int i = 0; i < 200000; ++i) {
    const float d[2] = {static_cast<float>(metres(rng)), static_cast<float>(metres(rng))};
    const double scale = std::ldexp(1.0, static_cast<int>(rng() % 56)) / 1e6;
    const double grams = std::round(std::uniform_real_distribution<double>(-1.0, 1.0)(rng) * scale * 1e6) / 1e6;
    const double f = i % 3 == 0 ? std::round(factor(rng)) : factor(rng);
    const RideGrams got = ride_grams_keyed(grams, d, f, 0, 1);
    const double want = ride_grams(grams, d, f, 0, 1);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(got.grams), std::bit_cast<std::uint64_t>(want)) << grams << " " << f;
    ASSERT_EQ(got.micrograms, microgram_key(want)) << grams << " " << f;
  }
}

TEST(McTbtrFixtures, H1MarksCompareBaseGrams) {
  enum : std::uint32_t { O, A, B, C, Z };
  McBuilder b(5);
  b.ride(b.pattern({O, B}), 0, 100, 1000.0f, 25.0);   // X
  b.ride(b.pattern({O, C}), 0, 1050, 3000.0f, 1.0);   // Y
  b.trip(b.pattern({A, B, C, Z}), {{50, 50}, {200, 200}, {1000, 1100}, {2000, 2000}}, {0, 1000, 2000, 12000}, 1.0);
  const McFixture f = b.build();
  EXPECT_EQ(tb_profile(f, mc_query(f, O, Z, 0), {0}, 25.0), (Points{{0, 2000, 13.0, 2}}));
}

// H2: the stop bag at M keeps B's cleaner label beside A's earlier one of the same bucket; the set kept only B's
// change, so a bucket-keyed bag would lose the destination.
TEST(McTbtrFixtures, H2StopBagsCompareExactGrams) {
  enum : std::uint32_t { O, M, D };
  McBuilder b(3);
  const auto om = b.pattern({O, M});
  b.ride(om, 0, 100, 1000.0f, 20.0);
  b.ride(om, 10, 200, 1000.0f, 1.0);
  b.ride(b.pattern({M, D}), 300, 400, 1000.0f, 1.0);
  const McFixture f = b.build();
  EXPECT_EQ(tb_profile(f, mc_query(f, O, D, 0), {0}, 25.0), (Points{{0, 400, 2.0, 2}}));
}

// H4: B, dirtier per kilometre but measured shorter, is the cleaner ride to M.
TEST(McTbtrFixtures, H4CleanerChainFollowsDistanceChanges) {
  enum : std::uint32_t { O, M, D };
  McBuilder b(3);
  const auto om = b.pattern({O, M});
  b.ride(om, 0, 100, 10000.0f, 10.0);
  b.ride(om, 50, 100, 2000.0f, 20.0);
  b.ride(b.pattern({M, D}), 200, 300, 1000.0f, 1.0);
  const McFixture f = b.build();
  EXPECT_EQ(tb_profile(f, mc_query(f, O, D, 0), {0}), (Points{{0, 300, 41.0, 2}}));
}

// H5: with a negative factor the staircase is off, so the dirtier label at M can still end below the direct ride.
TEST(McTbtrFixtures, H5NegativeFactorsSwitchOffTheStaircase) {
  enum : std::uint32_t { O, K, M, D };
  const McFixture f = negative_factor_fixture();
  const auto q = mc_query(f, O, D, 0);
  EXPECT_EQ(tb_profile(f, q, {0}), (Points{{0, 500, 10.0, 1}, {0, 700, -20.0, 3}}));
  EXPECT_EQ(tb_profile(f, q, {50, 0}), (Points{{50, 500, 10.0, 1}, {50, 700, -20.0, 3}}));
  const McTbtrEngine engine = engine_of(f);
  const std::uint32_t departures[] = {0};
  EXPECT_EQ(mctbtr_profile(engine, q, departures, 0.125, 200).size(), 2u);
  EXPECT_EQ(mctbtr_profile(engine, q, departures, 0.125, 199).size(), 1u);
}

TEST(McTbtrEngine, JourneyLegs) {
  // A ride, a walk, a ride; then a same-stop change; the target is reached on foot after the last ride.
  enum : std::uint32_t { S0, S1, S2, S3, S4, S5 };
  McBuilder b(6);
  b.trip(b.pattern({S0, S1}), {{10, 10}, {20, 20}}, {0, 500}, 2.0);
  b.ride(b.pattern({S2, S3}), 100, 150, 1000.0f, 3.0);
  b.ride(b.pattern({S3, S4}), 150, 200, 1000.0f, 1.0);
  b.footpath(S1, S2, 40);
  b.footpath(S4, S5, 30);
  const McFixture f = b.build();
  const McTbtrEngine engine = engine_of(f);
  auto q = mc_query(f, S0, S5, 0);
  q.egress = {{S5, 7}};
  McTbtrWorkspace workspace;
  McTbtrStats stats;
  const McTbtrRun run = run_mctbtr(engine, workspace, q, std::vector<std::uint32_t>{0}, 0.125, {}, {}, {}, stats, false);
  ASSERT_EQ(run.targets.size(), 1u);
  const Journey j = mctbtr_journey(engine, run.targets[0], run.segments);
  auto trip = [&](std::uint32_t source) {
    for (std::uint32_t t = 0; t < f.tt.trip_count(); ++t)
      if (f.tt.trip_sources[t] == source) return t;
    return kUnreached;
  };
  const std::vector<JourneyLeg> legs{
      JourneyLeg::access(S0, 0, 0),
      JourneyLeg::transit(0, 1, trip(0), S0, S1, 10, 20),
      JourneyLeg::transfer(S1, S2, 20, 60),
      JourneyLeg::transit(0, 1, trip(1), S2, S3, 100, 150),
      JourneyLeg::transit(0, 1, trip(2), S3, S4, 150, 200),
      JourneyLeg::transfer(S4, S5, 200, 230),
      JourneyLeg::egress(S5, 230, 237),
  };
  EXPECT_EQ(j.legs, legs);
  EXPECT_EQ(run.targets[0].grams, 5.0);
  // Two footpaths in a row are never walked; max_transfers 0 rides once.
  q.max_transfers = 0;
  q.egress = {{S1, 0}, {S3, 0}};
  EXPECT_EQ(tb_profile(f, engine, q, {0}), (Points{{0, 20, 1.0, 1}}));
  EXPECT_THROW(tb_profile(f, engine, q, {0}, 0.0), InvariantError);
  EXPECT_THROW(tb_profile(f, engine, q, {0}, kNaN), InvariantError);
}

// A profile leaves out what cannot beat a found result even as fast and clean as a bound allows: the bounds must
// never overshoot. The direct ride is found first; the change at E arrives a second sooner (the time bound must be
// exact) and the change at B, later, a few milligrams cleaner (the grams bound must stay within them).
TEST(McTbtrEngine, ProfileBoundsNeverOvershoot) {
  enum : std::uint32_t { O, B, E, D };
  McBuilder b(4);
  b.ride(b.pattern({O, D}), 0, 1000, 1000.0f, 100.0);
  b.ride(b.pattern({O, B}), 0, 300, 100.0f, 100.0);
  b.ride(b.pattern({B, D}), 300, 1100, 899.99f, 100.0);
  b.ride(b.pattern({O, E}), 0, 500, 100.0f, 100.0);
  b.ride(b.pattern({E, D}), 500, 999, 1400.0f, 100.0);
  const McFixture f = b.build();
  const auto q = mc_query(f, O, D, 0);
  const Points found = tb_profile(f, q, {0});
  EXPECT_EQ(found, oracle_points(f, O, D, 0, 4));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].arrival, 999u);
  EXPECT_GT(found[2].grams, 99.99);
  EXPECT_LT(found[2].grams, 100.0);
}

// A profile leaves out a label that a result beats even at the bounds, and ends a ride's scan at the first such
// position: the grams bound must stay below what every ride from there adds, whatever the roundings, and an
// overflowing hop must not count as a dead end. In each case the journey the bound decides must stay.
TEST(McTbtrEngine, BoundsKeepJourneysWhereRoundingOrOverflowDecides) {
  enum : std::uint32_t { O, X, J, D };
  auto check = [](const McFixture& f, double bucket, std::size_t count) {
    const Points want = oracle_points(f, O, D, 0, 4);
    ASSERT_EQ(want.size(), count);
    EXPECT_EQ(tb_profile(f, mc_query(f, O, D, 0), {0}, bucket), want);
    EXPECT_EQ(testing::mc_profile(f, mc_query(f, O, D, 0), {0}, {bucket, 0, {}}).size(), count);
  };
  {
    // After 296 t a short hop rounds the grams plus the bound at J an ulp above those at D, with a bucket edge
    // between: J is beaten, D is not.
    McBuilder b(4);
    b.ride(b.pattern({O, X}), 0, 100, 1.28655654e9f, 230.0);  // boards X -> J -> D with 295908005.12 g
    b.trip(b.pattern({X, J, D}), {{200, 200}, {300, 300}, {400, 400}}, {0.0f, 0.186690539f, 0.871290803f}, 5.0);
    const double bucket = 295908005.12435603;  // the grams at J plus the bound J -> D; the grams at D lie below
    b.ride(b.pattern({O, D}), 0, 150, 1.5e9f, bucket * 1.5 / 1.5e6);  // key 1, arrives first
    check(b.build(), bucket, 2);
  }
  {
    // After 9,607 t an ulp is two micrograms: a microgram's margin leaves the bound at X above the change to D.
    McBuilder b(4);
    b.ride(b.pattern({O, X}), 0, 100, 32023.0f, 3e8);  // 9606900000.0000019 g at X
    b.ride(b.pattern({X, D}), 200, 300, 2.25f, 10.0);  // 9606900000.0224991 g at D
    const double bucket = 9606900000.0225010;          // the grams at X plus a bound a microgram under the hop
    b.ride(b.pattern({O, D}), 0, 150, 1.5e9f, bucket * 1.5 / 1.5e6);  // key 1, arrives first
    check(b.build(), bucket, 2);
  }
  {
    // Every hop's grams overflow: the ride still arrives, with infinite grams.
    McBuilder b(4);
    b.trip(b.pattern({O, X, D}), {{0, 0}, {100, 100}, {200, 200}}, {0.0f, 1e4f, 2e4f}, 1e308);
    const McFixture f = b.build();
    const std::uint32_t departures[] = {0};
    const auto journeys = mctbtr_profile(engine_of(f), mc_query(f, O, D, 0), departures, 0.125, std::nullopt);
    ASSERT_EQ(journeys.size(), 1u);
    EXPECT_EQ(journeys[0].arrival, 200u);
    EXPECT_EQ(testing::mc_profile(f, mc_query(f, O, D, 0), {0}).size(), 1u);
  }
}

// A profile looks for a fast journey before its first pass and prunes against it at once: that journey must be
// one the search itself returns or beats. In each case the quickest way to D is one it may not take (a change too
// many, past B's bound, a walk from where the access label is as early, a walk from where a label that came on
// foot is as early), and pruning against it would lose the direct ride, the only journey left. The access label
// that blocks a walk can be another access stop's, reached with its access seconds exactly when the ride gets there.
TEST(McTbtrEngine, ProfileStartsFromAJourneyItMayTake) {
  enum : std::uint32_t { O, B, W, X, D };
  struct Case {
    const char* name;
    std::uint8_t max_transfers;
    std::uint32_t bound_at_b;
  };
  const Case cases[] = {
      {"a change too many", 0, 100000},
      {"past a bound", 4, 100},
      {"back at the access stop", 4, 100000},
      {"at another access stop as early", 4, 100000},
      {"after a walk", 4, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McBuilder b(5);
    b.ride(b.pattern({O, D}), 400, 1000, 1000.0f, 100.0);  // leaving late, so that the quick search tries it last
    const std::string name = c.name;
    if (name == "a change too many" || name == "past a bound") {
      b.ride(b.pattern({O, B}), 0, 200, 1000.0f, 10.0);
      b.ride(b.pattern({B, D}), 300, 500, 1000.0f, 10.0);
    } else if (name == "back at the access stop") {
      b.trip(b.pattern({O, B, O}), {{0, 0}, {100, 100}, {200, 200}}, {0.0f, 1000.0f, 2000.0f}, 1.0);
      b.footpath(O, D, 10);
    } else if (name == "at another access stop as early") {
      b.ride(b.pattern({O, X}), 0, 100, 1000.0f, 1.0);
      b.footpath(X, D, 10);
    } else {
      // The walk W->X of the first round rejects at X the second round's ride, whose walk X->D is then lost.
      b.ride(b.pattern({O, W}), 0, 100, 1000.0f, 1.0);
      b.footpath(W, X, 10);
      b.ride(b.pattern({O, B}), 0, 50, 1000.0f, 1.0);
      b.ride(b.pattern({B, X}), 60, 200, 1000.0f, 1.0);
      b.footpath(X, D, 10);
    }
    const McFixture f = b.build();
    const McTbtrEngine engine = engine_of(f);
    auto q = mc_query(f, O, D, 0, c.max_transfers);
    if (name == "at another access stop as early") q.access.push_back({X, 100});
    Points want;
    for (const ParetoPoint& p :
         exhaustive_pareto_set(f.view, f.tt, f.fp, f.geo, f.factors, 0, q.access, q.egress, c.max_transfers))
      want.push_back({0, p.arrival, p.grams, p.rides});
    EXPECT_EQ(tb_profile(f, engine, q, {0}), testing::sorted(want));
    std::vector<std::vector<std::uint32_t>> bounds{std::vector<std::uint32_t>(5, 100000)};
    bounds[0][B] = c.bound_at_b;
    McTbtrWorkspace workspace;
    McTbtrStats stats;
    const McTbtrRun run =
        run_mctbtr(engine, workspace, q, std::vector<std::uint32_t>{0}, 0.125, bounds, {}, {}, stats, false);
    ASSERT_EQ(run.targets.size(), 1u);
    EXPECT_EQ(run.targets[0].arrival, 1000u);
    EXPECT_EQ(run.targets[0].grams, 100.0);
  }
}

// When the quick search finds nothing, a profile searches only if some journey exists at all. Here the only one
// walks from X, where footpaths do not compose (W->X->D without W->D), so the quick search may not take it; in a
// window, it leaves with the earlier pass only.
TEST(McTbtrEngine, ProfileSearchesWhenSomeJourneyExists) {
  enum : std::uint32_t { O, W, X, D };
  McBuilder b(4);
  b.ride(b.pattern({O, X}), 0, 100, 1000.0f, 1.0);
  b.footpath(W, X, 10);
  b.footpath(X, D, 10);
  const McFixture f = b.build();
  const McTbtrEngine engine = engine_of(f);
  EXPECT_EQ(tb_profile(f, engine, mc_query(f, O, D, 0), {0}), (Points{{0, 110, 1.0, 1}}));
  EXPECT_EQ(tb_profile(f, engine, mc_query(f, O, D, 0), {100, 0}), (Points{{0, 110, 1.0, 1}}));
}

// The quick search's journey prunes only what it beats until the search finds that journey itself: here the
// search's copy of it reaches X (or, on foot, Y) already at the journey's arrival and key, the last ride taking no
// time and no bucket, and pruning that tie loses the journey. A dirtier result arriving sooner is not that journey
// either: the tie stays until a result as early and as clean is found.
TEST(McTbtrEngine, TheQuickJourneyLeavesItsOwnTiesAlone) {
  enum : std::uint32_t { O, X, Y, D };
  struct Case {
    const char* name;
    float last_metres;
    bool walk;
    bool dirtier_direct = false;  // a dirtier result a second sooner, which the quick search stops short of
  };
  const Case cases[] = {
      {"a change, last ride 0 m", 0.0f, false},
      {"a change, last ride within the bucket", 10.0f, false},
      {"a walk, last ride 0 m", 0.0f, true},
      {"a change, a dirtier direct ride a second sooner", 0.0f, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McBuilder b(4);
    if (c.walk) {
      b.ride(b.pattern({O, X}), 0, 90, 1000.0f, 10.0);
      b.footpath(X, Y, 10);
      b.ride(b.pattern({Y, D}), 100, 100, c.last_metres, 10.0);
      b.ride(b.pattern({O, D}), 0, 500, 1000.0f, 5.0);  // slower and cleaner: stays a result
    } else {
      b.ride(b.pattern({O, X}), 0, 100, 1000.0f, 10.0);
      b.ride(b.pattern({X, D}), 100, 100, c.last_metres, 10.0);
    }
    // Leaving a second later, so that the quick search follows the change first and stops at its arrival.
    if (c.dirtier_direct) b.ride(b.pattern({O, D}), 1, 99, 1000.0f, 50.0);
    const McFixture f = b.build();
    const Points want = oracle_points(f, O, D, 0, 4);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(want.front().arrival, c.dirtier_direct ? 99u : 100u);
    EXPECT_EQ(tb_profile(f, mc_query(f, O, D, 0), {0}), want);
  }
}

TEST(McTbtrEngine, ChainedFootpathsAreNotWalked) {
  McBuilder b(4);
  b.ride(b.pattern({0, 1}), 10, 20, 1000.0f, 1.0);
  b.footpath(1, 2, 10);
  b.footpath(2, 3, 10);
  const McFixture f = b.build();
  EXPECT_EQ(tb_profile(f, mc_query(f, 0, 2, 0), {0}), (Points{{0, 30, 1.0, 1}}));
  EXPECT_EQ(tb_profile(f, mc_query(f, 0, 3, 0), {0}), Points{});
}

// The least-emissions slots: access fills a slot with 0 g; the budget bounds the travel time.
// Rides from three access stops change to T in the same round: one at A, then two at B. The second boarding at B
// is refused when it is dirtier and replaces the pending first when it is cleaner: T keeps one mark per position,
// the one at A (more grams at T's first stop) beside it.
TEST(McTbtrEngine, OneMarkPerBoardingPosition) {
  enum : std::uint32_t { O1, O2, O3, A, B, Z };
  McBuilder b(6);
  b.ride(b.pattern({O1, B}), 0, 100, 1000.0f, 5.0);
  b.ride(b.pattern({O2, B}), 0, 90, 1000.0f, 6.0);
  b.ride(b.pattern({O3, A}), 0, 40, 1000.0f, 10.0);
  b.trip(b.pattern({A, B, Z}), {{50, 50}, {200, 200}, {300, 300}}, {0, 1000, 2000}, 1.0);
  const McFixture f = b.build();
  const McTbtrEngine engine = engine_of(f);
  struct Case {
    const char* name;
    std::vector<StopSeconds> access;  // rides are scanned, and change, in this order
    std::uint64_t enqueued, cancelled, scanned;  // a cancelled segment is skipped, not scanned
  };
  const Case cases[] = {
      {"the cleaner changes first at B", {{O3, 0}, {O1, 0}, {O2, 0}}, 5, 0, 5},
      {"the dirtier changes first at B", {{O3, 0}, {O2, 0}, {O1, 0}}, 6, 1, 5},
  };
  for (const Case& c : cases) {
    TransitQuery q = mc_query(f, O1, Z, 0);
    q.access = c.access;
    McTbtrWorkspace workspace;
    McTbtrStats stats;
    const std::uint32_t departures[] = {0};
    const McTbtrRun run = run_mctbtr(engine, workspace, q, departures, 0.125, {}, {}, {}, stats, false);
    ASSERT_EQ(run.targets.size(), 1u) << c.name;
    EXPECT_EQ(run.targets[0].grams, 6.0) << c.name;
    EXPECT_EQ(stats.segments_enqueued, c.enqueued) << c.name;
    EXPECT_EQ(stats.segments_cancelled_pending, c.cancelled) << c.name;
    EXPECT_EQ(stats.segments_skipped_cancelled, c.cancelled) << c.name;
    EXPECT_EQ(stats.segments_scanned_live, c.scanned) << c.name;
  }
}

// The destination list is Pareto over (departure later, arrival earlier, key lower). A full tie goes to fewer grams,
// else to the entry already there (whose journey was found first); a newcomer drops every entry it beats.
TEST(McTbtrEngine, DestinationListKeepsParetoEntries) {
  auto entry = [](std::uint32_t departure, std::uint32_t arrival, std::int64_t key, double grams,
                  std::uint32_t segment) {
    return McTbtrTargetEntry{key, grams, 0, 0, 0, departure, arrival, segment, 0};
  };
  struct Case {
    const char* name;
    McTbtrTargetEntry offered;
    bool admitted;
    std::vector<std::uint32_t> kept;  // segments, in list order
  };
  const Case cases[] = {
      {"a full tie, as many grams", entry(100, 500, 8, 1.01, 1), false, {0}},
      {"a full tie, more grams", entry(100, 500, 8, 1.1, 1), false, {0}},
      {"a full tie, fewer grams", entry(100, 500, 8, 1.0, 1), true, {1}},
      {"arriving later", entry(100, 501, 8, 1.0, 1), false, {0}},
      {"leaving earlier", entry(99, 500, 8, 1.0, 1), false, {0}},
      {"a higher key", entry(100, 500, 9, 1.2, 1), false, {0}},
      {"arriving earlier, same key", entry(100, 499, 8, 1.1, 1), true, {1}},
      {"leaving later, same key", entry(101, 500, 8, 1.1, 1), true, {1}},
      {"a lower key", entry(100, 500, 7, 0.9, 1), true, {1}},
      {"arriving earlier, dirtier", entry(100, 499, 9, 1.2, 1), true, {0, 1}},
      {"leaving later, dirtier", entry(101, 500, 9, 1.2, 1), true, {0, 1}},
      {"arriving later, cleaner", entry(100, 501, 7, 0.9, 1), true, {0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<McTbtrTargetEntry> list{entry(100, 500, 8, 1.01, 0)};
    EXPECT_EQ(offer_mctbtr_target(list, c.offered), c.admitted) << c.name;
    std::vector<std::uint32_t> kept;
    for (const McTbtrTargetEntry& e : list) kept.push_back(e.segment);
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST(McTbtrEngine, LeastEmissionsSlots) {
  McBuilder b(3);
  const auto od = b.pattern({0, 2});
  b.ride(od, 10, 100, 1000.0f, 50.0);
  b.ride(od, 20, 400, 1000.0f, 5.0);
  const McFixture f = b.build();
  const McTbtrEngine engine = engine_of(f);
  const auto q = mc_query(f, 0, 2, 0);
  for (std::optional<std::uint32_t> budget : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{200}}) {
    std::vector<LeastEmissionsSlot> slots(2);
    const std::uint32_t stop_slots[] = {1, 0, 2};
    McTbtrLeastEmissions least{budget ? 1 : 0, budget.value_or(0), stop_slots, &slots, {}, {}};
    McTbtrWorkspace workspace;
    McTbtrStats stats;
    run_mctbtr(engine, workspace, q, std::vector<std::uint32_t>{20, 0}, 0.125, {}, least, {}, stats, false);
    EXPECT_EQ(slots[0].kind, 0);
    EXPECT_EQ(slots[0].grams, 0.0);
    EXPECT_EQ(slots[0].segment, kNoSegment);
    EXPECT_EQ(slots[1].kind, 0);
    EXPECT_EQ(slots[1].grams, budget ? 50.0 : 5.0);
    EXPECT_EQ(slots[1].travel_time, budget ? 100u : 380u);
  }
}

// A full tie in grams and travel time keeps the label found first, the later departure's (passes run latest
// first): the ride alone at 60 and the ride and walk at 0 both take 100 s with 1 g.
TEST(McTbtrEngine, LeastEmissionsFullTieKeepsTheLaterDeparture) {
  McBuilder b(3);
  b.ride(b.pattern({0, 2}), 60, 160, 1000.0f, 1.0);
  b.ride(b.pattern({0, 1}), 0, 90, 1000.0f, 1.0);
  b.footpath(1, 2, 10);
  const McFixture f = b.build();
  const McTbtrEngine engine = engine_of(f);
  std::vector<LeastEmissionsSlot> slots(1);
  const std::uint32_t stop_slots[] = {0, 0, 1};
  McTbtrLeastEmissions least{0, 0, stop_slots, &slots, {}, {}};
  McTbtrWorkspace workspace;
  McTbtrStats stats;
  run_mctbtr(engine, workspace, mc_query(f, 0, 2, 0), std::vector<std::uint32_t>{60, 0}, 0.125, {}, least, {}, stats,
             false);
  EXPECT_EQ(slots[0].kind, 0);
  EXPECT_EQ(slots[0].grams, 1.0);
  EXPECT_EQ(slots[0].travel_time, 100u);
}

// The differential recipe at bucket 0.125: one departure equals the oracle and the round-based search; a window
// equals the round-based search over the same passes and the per-pass oracle merged; the engine over a workspace
// reused from other origins gives the same. Negative factors included.
TEST(McTbtrDifferential, EqualsTheOracleAndMcRaptor) {
  std::uint32_t compared = 0, nonempty = 0;
  McTbtrWorkspace shared;
  for (std::uint32_t seed = 0; seed < 500; ++seed) {
    std::mt19937 rng(seed);
    const bool negative = seed % 3 == 0;
    const McFixture f = testing::random_mc_fixture(rng, negative);
    const McTbtrEngine engine = engine_of(f);
    const TransferSet cached = build_mctbtr_transfer_set(f.view, f.tt, f.geo, f.factors);
    const McTbtrEngine over = mctbtr_engine_over(f.tt, f.fp, f.geo, f.factors, f.today, f.yesterday, cached);
    for (int k = 0; k < 4; ++k) {
      const auto from = static_cast<std::uint32_t>(rng() % 8), to = static_cast<std::uint32_t>(rng() % 8);
      const auto mt = static_cast<std::uint8_t>(rng() % 5);
      const std::uint32_t departure = (rng() % 60) * 60;
      const auto q = mc_query(f, from, to, departure, mt);
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " from " << from << " to " << to << " dep "
                                        << departure << " mt " << int{mt});
      const Points single = tb_profile(f, engine, q, {departure});
      EXPECT_EQ(single, oracle_points(f, from, to, departure, mt));
      EXPECT_EQ(single, testing::mc_profile(f, q, {departure}));
      EXPECT_EQ(tb_profile(f, over, q, {departure}), single);
      const auto passes = departure_passes(f.tt, q, 1800);
      const Points window = tb_profile(f, engine, q, passes);
      EXPECT_EQ(window, testing::mc_profile(f, q, passes));
      EXPECT_EQ(window, testing::merged_oracle(f, from, to, passes, mt));
      McTbtrStats stats;
      const McTbtrRun reused = run_mctbtr(engine, shared, q, passes, 0.125, {}, {}, {}, stats, false);
      EXPECT_EQ(reused.targets.size(), window.size());
      // Counting the bag work (the counted inserts after a ride) changes nothing else of the run.
      McTbtrStats counted_stats;
      const McTbtrRun counted = run_mctbtr(engine, shared, q, passes, 0.125, {}, {}, {}, counted_stats, true);
      EXPECT_EQ(counted.targets, reused.targets);
      EXPECT_EQ(counted.segments.size(), reused.segments.size());
      EXPECT_EQ(counted_stats.closure_target_admissions, stats.closure_target_admissions);
      ++compared;
      nonempty += !window.empty();
    }
  }
  EXPECT_GT(nonempty, compared / 4);
}

// On a footpath set too dense to check which footpaths compose, the quick search walks none: it finds a later
// journey or none, and the search's answers stay the same.
TEST(McTbtrDifferential, QuickSearchWithoutComposingFootpaths) {
  std::uint32_t nonempty = 0, pruned_otherwise = 0;
  McTbtrWorkspace workspace;
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(50000 + seed);
    const McFixture f = testing::random_mc_fixture(rng, seed % 3 == 0);
    const McTbtrEngine engine = engine_of(f);
    McTbtrEngine walkless = engine_of(f);
    walkless.composing.assign(walkless.composing.size(), false);
    for (int k = 0; k < 4; ++k) {
      const auto from = static_cast<std::uint32_t>(rng() % 8), to = static_cast<std::uint32_t>(rng() % 8);
      const auto mt = static_cast<std::uint8_t>(rng() % 5);
      const std::uint32_t departure = (rng() % 60) * 60;
      const auto q = mc_query(f, from, to, departure, mt);
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " from " << from << " to " << to);
      const auto passes = departure_passes(f.tt, q, 1800);
      const Points window = tb_profile(f, engine, q, passes);
      EXPECT_EQ(tb_profile(f, walkless, q, passes), window);
      EXPECT_EQ(tb_profile(f, walkless, q, {departure}), tb_profile(f, engine, q, {departure}));
      nonempty += !window.empty();
      McTbtrStats with_walks, without;
      run_mctbtr(engine, workspace, q, passes, 0.125, {}, {}, {}, with_walks, false);
      run_mctbtr(walkless, workspace, q, passes, 0.125, {}, {}, {}, without, false);
      pruned_otherwise += with_walks.segments_enqueued != without.segments_enqueued;
    }
  }
  EXPECT_GT(nonempty, 300u);
  EXPECT_GT(pruned_otherwise, 0u);  // the quick journey's walks do prune here
}

// Several access and egress stops, each with its own seconds (an access stop can be a destination too): the
// quick journey's rules for access labels and egress seconds, against the oracle and the round-based search.
TEST(McTbtrDifferential, SeveralAccessAndEgressStopsWithSeconds) {
  std::uint32_t nonempty = 0;
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(90000 + seed);
    const McFixture f = testing::random_mc_fixture(rng, false);
    const McTbtrEngine engine = engine_of(f);
    for (int k = 0; k < 4; ++k) {
      auto ends = [&] {
        std::vector<StopSeconds> list;
        for (std::uint32_t n = 1 + rng() % 3; n > 0; --n) {
          const auto stop = static_cast<std::uint32_t>(rng() % 8);
          list.push_back({stop, rng() % 2 == 0 ? 0u : static_cast<std::uint32_t>(60 * (rng() % 6))});
        }
        return list;
      };
      TransitQuery q = mc_query(f, 0, 0, (rng() % 60) * 60, static_cast<std::uint8_t>(rng() % 5));
      q.access = ends();
      q.egress = ends();
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " query " << k);
      const Points found = tb_profile(f, engine, q, {q.departure});
      Points want;
      for (const ParetoPoint& p : exhaustive_pareto_set(f.view, f.tt, f.fp, f.geo, f.factors, q.departure, q.access,
                                                        q.egress, q.max_transfers))
        want.push_back({q.departure, p.arrival, p.grams, p.rides});
      EXPECT_EQ(found, testing::sorted(want));
      EXPECT_EQ(found, testing::mc_profile(f, q, {q.departure}));
      nonempty += !found.empty();
    }
  }
  EXPECT_GT(nonempty, 300u);
}

// Leaving out the labels with too few rides left changes no destination entry and no journey, tie winners
// included, at any bucket, over windows and several access and egress stops with seconds.
TEST(McTbtrDifferential, LabelsTooFarInRidesLeadNowhere) {
  std::uint32_t compared = 0, pruned = 0;
  McTbtrWorkspace with_space, without_space;
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(70000 + seed);
    const McFixture f = testing::random_mc_fixture(rng, false);
    const McTbtrEngine with = engine_of(f);
    McTbtrEngine without = engine_of(f);
    without.ride_bound = false;
    for (int k = 0; k < 6; ++k) {
      TransitQuery q = mc_query(f, static_cast<std::uint32_t>(rng() % 8), static_cast<std::uint32_t>(rng() % 8),
                                static_cast<std::uint32_t>(rng() % 60 * 60), static_cast<std::uint8_t>(rng() % 4));
      for (std::uint32_t n = rng() % 3; n > 0; --n)
        q.access.push_back({static_cast<std::uint32_t>(rng() % 8), static_cast<std::uint32_t>(rng() % 4 * 90)});
      for (std::uint32_t n = rng() % 3; n > 0; --n)
        q.egress.push_back({static_cast<std::uint32_t>(rng() % 8), static_cast<std::uint32_t>(rng() % 4 * 90)});
      const double bucket = std::vector<double>{0.125, 25.0, 1000.0}[rng() % 3];
      const auto passes = rng() % 2 ? std::vector<std::uint32_t>{q.departure} : departure_passes(f.tt, q, 1800);
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " query " << k);
      McTbtrStats a_stats, b_stats;
      const McTbtrRun a = run_mctbtr(with, with_space, q, passes, bucket, {}, {}, {}, a_stats, false);
      const McTbtrRun b = run_mctbtr(without, without_space, q, passes, bucket, {}, {}, {}, b_stats, false);
      ASSERT_EQ(a.targets.size(), b.targets.size());
      for (std::size_t i = 0; i < a.targets.size(); ++i) {
        EXPECT_EQ(mctbtr_journey(with, a.targets[i], a.segments), mctbtr_journey(without, b.targets[i], b.segments));
        EXPECT_EQ(std::tie(a.targets[i].departure, a.targets[i].arrival, a.targets[i].key, a.targets[i].grams),
                  std::tie(b.targets[i].departure, b.targets[i].arrival, b.targets[i].key, b.targets[i].grams));
      }
      ++compared;
      // Left out after a ride or a walk.
      pruned += a_stats.closure_points_offered < b_stats.closure_points_offered ||
                a_stats.closure_target_admissions < b_stats.closure_target_admissions;
    }
  }
  EXPECT_GT(pruned, compared / 10);
}

// A cached set that does not fit the date's view stops the engine.
TEST(McTbtrEngine, CachedSetMustFitTheView) {
  McBuilder b(2);
  b.ride(b.pattern({0, 1}), 0, 10, 1000.0f, 1.0);
  const McFixture f = b.build();
  const TransferSet wrong;  // sized for a view without entries
  EXPECT_THROW(mctbtr_engine_over(f.tt, f.fp, f.geo, f.factors, f.today, f.yesterday, wrong), InvariantError);
}

// A pass stopped between its rounds (a poll that answers true at its n-th question: the first comes before the pass,
// the next ones before its rounds 2, 3, ...) throws Stopped, and the workspace it leaves answers the next query as a
// fresh one does.
TEST(McTbtrEngine, StopsBetweenRoundsAndTheWorkspaceStaysReusable) {
  int stopped = 0;
  McTbtrWorkspace shared;
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    std::mt19937 rng(seed);
    const McFixture f = testing::random_mc_fixture(rng, seed % 3 == 0);
    const McTbtrEngine engine = engine_of(f);
    const auto q = mc_query(f, rng() % 8, rng() % 8, (rng() % 60) * 60, 4);
    const auto next = mc_query(f, rng() % 8, rng() % 8, (rng() % 60) * 60, 4);
    const int stop_at = 2 + static_cast<int>(rng() % 3);
    int asked = 0;
    McTbtrStats stats;
    try {
      run_mctbtr(engine, shared, q, {{q.departure}}, 0.125, {}, {}, {}, stats, false,
                 [&] { return ++asked == stop_at; });
    } catch (const Stopped&) {
      ++stopped;
    }
    McTbtrWorkspace fresh;
    const McTbtrRun again = run_mctbtr(engine, shared, next, {{next.departure}}, 0.125, {}, {}, {}, stats, false);
    const McTbtrRun expected = run_mctbtr(engine, fresh, next, {{next.departure}}, 0.125, {}, {}, {}, stats, false);
    EXPECT_EQ(again.targets, expected.targets) << "seed " << seed;
    EXPECT_EQ(again.segments.size(), expected.segments.size()) << "seed " << seed;
  }
  EXPECT_GT(stopped, 20);
}

}  // namespace mctbtr_tests
}  // namespace pelmor
