// The exhaustive time-emissions oracle on hand-built networks.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "mc_fixtures.h"

namespace pelmor {

void PrintTo(const ParetoPoint& p, std::ostream* os) {
  *os << "(" << p.arrival << ", " << p.grams << " g, " << p.rides << " rides)";
}

namespace exhaustive_tests {

using testing::kNaN;
using testing::McBuilder;
using testing::McFixture;

std::vector<ParetoPoint> oracle(const McFixture& f, std::uint32_t from, std::uint32_t to, std::uint32_t departure,
                                std::uint8_t max_transfers = 7) {
  const StopSeconds seeds[] = {{from, 0}}, targets[] = {{to, 0}};
  return exhaustive_pareto_set(f.view, f.tt, f.fp, f.geo, f.factors, departure, seeds, targets, max_transfers);
}

// Stops O 0, M 1, D 2.
TEST(ExhaustiveOracle, ParetoPointsWithFewestRides) {
  McBuilder b(3);
  const auto od = b.pattern({0, 2});
  b.ride(od, 100, 300, 1000.0f, 10.0);  // (300, 10 g), one ride
  b.ride(od, 200, 500, 1000.0f, 4.0);   // later and cleaner: a point of its own
  b.ride(od, 250, 600, 1000.0f, 6.0);   // later and dirtier: dominated
  const auto om = b.pattern({0, 1}), md = b.pattern({1, 2});
  b.ride(om, 0, 100, 1000.0f, 5.0);
  b.ride(md, 150, 300, 1000.0f, 5.0);  // (300, 10 g) again with two rides
  b.ride(md, 400, 800, 1000.0f, 0.0);  // (800, 5 g), two rides
  const McFixture f = b.build();
  EXPECT_EQ(oracle(f, 0, 2, 0), (std::vector<ParetoPoint>{{300, 10.0, 1}, {500, 4.0, 1}}));
  EXPECT_EQ(oracle(f, 0, 2, 150), (std::vector<ParetoPoint>{{500, 4.0, 1}}));
  EXPECT_EQ(oracle(f, 0, 2, 0, 0), (std::vector<ParetoPoint>{{300, 10.0, 1}, {500, 4.0, 1}}));
  // Without the direct trips, the two-ride journeys; max_transfers 0 leaves nothing.
  McBuilder c(3);
  const auto om2 = c.pattern({0, 1}), md2 = c.pattern({1, 2});
  c.ride(om2, 0, 100, 1000.0f, 5.0);
  c.ride(md2, 150, 300, 1000.0f, 5.0);
  c.ride(md2, 400, 800, 1000.0f, 0.0);
  const McFixture g = c.build();
  EXPECT_EQ(oracle(g, 0, 2, 0), (std::vector<ParetoPoint>{{300, 10.0, 2}, {800, 5.0, 2}}));
  EXPECT_EQ(oracle(g, 0, 2, 0, 0), std::vector<ParetoPoint>{});
}

TEST(ExhaustiveOracle, GramsRoundAfterEveryRide) {
  McBuilder b(3);
  b.ride(b.pattern({0, 1}), 0, 100, 1.0f, 0.0005);
  b.ride(b.pattern({1, 2}), 100, 200, 1.0f, 0.0005);
  const McFixture f = b.build();
  // Half a microgram per ride rounds up each time: 2 µg, where one rounding of the total would give 1 µg.
  EXPECT_EQ(oracle(f, 0, 2, 0), (std::vector<ParetoPoint>{{200, 2e-6, 2}}));
}

// Past a few thousand tonnes rounding to a microgram is no longer idempotent: the target's second rounding moves
// the grams on by a microgram, and the point still finds the round that recorded it.
TEST(ExhaustiveOracle, PointsPastRepeatedRoundingsKeepTheirRides) {
  McBuilder b(2);
  b.ride(b.pattern({0, 1}), 0, 100, 15922.8271484375f, 270910781.363289);
  const McFixture f = b.build();
  const std::vector<ParetoPoint> points = oracle(f, 0, 1, 0);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].arrival, 100u);
  EXPECT_EQ(points[0].rides, 1u);
  EXPECT_NEAR(points[0].grams, 4313665544.2958, 1e-5);
}

TEST(ExhaustiveOracle, NonFiniteFactorsAreNeverBoarded) {
  for (double bad : {kNaN, std::numeric_limits<double>::infinity()}) {
    McBuilder b(2);
    b.ride(b.pattern({0, 1}), 10, 20, 100.0f, bad);
    EXPECT_EQ(oracle(b.build(), 0, 1, 0), std::vector<ParetoPoint>{}) << bad;
  }
}

TEST(ExhaustiveOracle, OriginAsDestination) {
  McBuilder b(2);
  b.ride(b.pattern({0, 1}), 10, 20, 1000.0f, 5.0);
  b.ride(b.pattern({1, 0}), 30, 40, 1000.0f, 2.0);
  EXPECT_EQ(oracle(b.build(), 0, 0, 0), std::vector<ParetoPoint>{});
  // A ride back with negative grams ends below the seed's 0 g.
  McBuilder c(2);
  c.ride(c.pattern({0, 1}), 10, 20, 1000.0f, 5.0);
  c.ride(c.pattern({1, 0}), 30, 40, 1000.0f, -7.0);
  EXPECT_EQ(oracle(c.build(), 0, 0, 0), (std::vector<ParetoPoint>{{40, -2.0, 2}}));
}

TEST(ExhaustiveOracle, FootpathsOnlyAfterARide) {
  // O 0, M 1, D 2, W 3: O -> M by trip, M walks to D; O also walks to W, from where a trip reaches D.
  McBuilder b(4);
  b.ride(b.pattern({0, 1}), 0, 100, 1000.0f, 1.0);
  b.ride(b.pattern({3, 2}), 50, 60, 1000.0f, 0.0);
  b.footpath(1, 2, 30);
  b.footpath(0, 3, 10);
  const McFixture f = b.build();
  // The walk after the last ride arrives in the ride's round; the walk before the first ride is never taken.
  EXPECT_EQ(oracle(f, 0, 2, 0), (std::vector<ParetoPoint>{{130, 1.0, 1}}));
}

TEST(ExhaustiveOracle, PreviousDayTripsBoardOnlyAfterMidnight) {
  // A trip of the day before: O at 23:53:20, M at 00:01:40 (100 today), D at 00:10:00 (600 today).
  McBuilder b(3);
  b.trip(b.pattern({0, 1, 2}), {{86000, 86000}, {86500, 86500}, {87000, 87000}}, {0.0f, 500.0f, 1000.0f}, 2.0, 0);
  const McFixture f = b.build({false}, {true});
  EXPECT_EQ(oracle(f, 0, 2, 0), std::vector<ParetoPoint>{});
  EXPECT_EQ(oracle(f, 1, 2, 0), (std::vector<ParetoPoint>{{600, 1.0, 1}}));
}

TEST(ExhaustiveOracle, MaxTransfers255Runs256Rounds) {
  constexpr std::uint32_t kRides = 256;
  McBuilder b(kRides + 1);
  for (std::uint32_t i = 0; i < kRides; ++i) b.ride(b.pattern({i, i + 1}), 10 * i, 10 * i + 5, 125.0f, 8.0);
  const McFixture f = b.build();
  EXPECT_EQ(oracle(f, 0, kRides, 0, 255), (std::vector<ParetoPoint>{{10 * (kRides - 1) + 5, 256.0, 256}}));
  EXPECT_EQ(oracle(f, 0, kRides, 0, 254), std::vector<ParetoPoint>{});
}

}  // namespace exhaustive_tests
}  // namespace pelmor
