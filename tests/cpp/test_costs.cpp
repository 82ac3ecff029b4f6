// Journey costs on a small hand-made network, the same from both engines: the record of a journey, the choice of
// journey, and the least-cost candidate rule.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/routers/raptor/costs.h"
#include "core/routers/tbtr/costs.h"
#include "core/routers/tbtr/matrix.h"
#include "cost_fixtures.h"
#include "tbtr_helpers.h"

namespace costs_tests {

using namespace pelmor;
using namespace pelmor::testing;

namespace {

// Stops 0..5; each pattern is its own route. Plan trip k has source k.
//   T0  0 -> 1 -> 2   8:00, 8:10, 8:20
//   T1  1 -> 3        8:15, 8:30
//   T2  4 -> 5        8:25, 8:40
//   T3  0 -> 3        8:05, 8:30   (as early at 3 as T0 + T1, with one ride)
//   T4  0 -> 2        8:30, 8:45
// Footpath 2 -> 4: 120 s, 150 m.
class HandCosts : public ::testing::Test {
 protected:
  HandCosts()
      : tt(make_timetable({6,
                           {{0, 1, 2}, {1, 3}, {4, 5}, {0, 3}, {0, 2}},
                           {{0, passes({hms(8, 0), hms(8, 10), hms(8, 20)})},
                            {1, passes({hms(8, 15), hms(8, 30)})},
                            {2, passes({hms(8, 25), hms(8, 40)})},
                            {3, passes({hms(8, 5), hms(8, 30)})},
                            {4, passes({hms(8, 30), hms(8, 45)})}}})),
        fp(footpaths(6, {{2, 4, 120, 150.0}})),
        engine(build_day_engine(tt, fp, {true}, {false})) {
    std::vector<std::vector<float>> metres{{0, 1000, 2500}, {0, 3000}, {0, 800}, {0, 5000}, {0, 1000}};
    std::vector<double> by_source{10.0, 30.0, 20.0, kNaN, 50.0};
    std::vector<TripDistanceRow> rows;
    factors.resize(5);
    std::vector<Polyline> lines;
    std::vector<LegGeometryRow> leg_rows;
    for (std::uint32_t t = 0; t < 5; ++t) {
      const std::uint32_t source = tt.trip_sources[t];
      rows.push_back({t, metres[source], DistanceProvenance::ShapeDist});
      factors[t] = by_source[source];
      const std::size_t n = metres[source].size();
      lines.push_back({{0.0 + source, 1.0 + source}, {50.0, 51.0}, {0.0, 10.0 * (n - 1)}});
      std::vector<double> positions;
      for (std::size_t i = 0; i < n; ++i) positions.push_back(10.0 * i);
      leg_rows.push_back({t, t, positions});
    }
    distances = build_trip_distances(tt, std::move(rows)).value();
    legs = build_leg_geometries(tt, lines, std::move(leg_rows)).value();
    RouteFares f;
    f.route_type = {0, 0, 0, 0, 0};
    f.route_fare = {2.0, 2.0, 2.0, 2.0, 2.0};
    f.unlimited_transfers = {false};
    f.allow_same_route = {true};
    f.pair_fare = {3.0};
    f.transfer_allowance = 1800.0;
    f.fare_cap = kNaN;
    f.max_discounted_transfers = 1;
    fares = f;
  }

  std::uint32_t trip(std::uint32_t source) const {
    for (std::uint32_t t = 0; t < tt.trip_count(); ++t)
      if (tt.trip_sources[t] == source) return t;
    return kUnreached;
  }

  TransitQuery query(std::uint32_t departure, std::vector<StopSeconds> access = {{0, 0}}) const {
    TransitQuery q;
    q.access = std::move(access);
    q.active_today = {true};
    q.active_previous_day = {false};
    q.departure = departure;
    q.max_transfers = 3;
    return q;
  }

  CostInputs inputs(bool with_fares = true, bool geometries = false, bool with_legs = true) const {
    return {&distances, factors, with_legs ? &legs : nullptr, with_fares ? &fares : nullptr, geometries};
  }

  // The travel-cost row from both engines, which must agree.
  std::vector<JourneyCosts> cost_row(const TransitQuery& q, std::vector<std::uint32_t> targets, const CostInputs& in) {
    const auto raptor = raptor_travel_cost_row(rslot, tt, fp, q, targets, in);
    const auto tbtr = tbtr_travel_cost_row(tslot, engine, q, targets, in);
    EXPECT_EQ(raptor.size(), tbtr.size());
    for (std::size_t i = 0; i < std::min(raptor.size(), tbtr.size()); ++i) expect_same_costs(raptor[i], tbtr[i], "row");
    return raptor;
  }

  std::vector<JourneyCosts> least_row(const TransitQuery& q, std::uint32_t window, std::vector<std::uint32_t> targets,
                                      std::optional<std::uint32_t> budget, CostObjective objective) {
    const CostInputs in = inputs();
    const auto raptor = raptor_least_cost_row(rslot, tt, fp, q, window, targets, budget, in, objective);
    const auto tbtr = tbtr_least_cost_row(tslot, engine, q, window, targets, budget, in, objective);
    EXPECT_EQ(raptor.size(), tbtr.size());
    for (std::size_t i = 0; i < std::min(raptor.size(), tbtr.size()); ++i)
      expect_same_costs(raptor[i], tbtr[i], "least-cost row");
    return raptor;
  }

  Timetable tt;
  Transfers fp;
  TbtrEngine engine;
  TripGeometry distances;
  LegGeometry legs;
  TripFactors factors;
  FareTables fares;
  RaptorSlot rslot;
  TbtrSlot tslot;
};

TEST_F(HandCosts, TheOriginItselfHasNoRide) {
  for (bool with_fares : {true, false}) {
    const auto row = cost_row(query(hms(7, 55)), {0}, inputs(with_fares, true));
    ASSERT_EQ(row.size(), 1u);
    const JourneyCosts& c = row[0];
    EXPECT_EQ(c.to, 0u);
    EXPECT_EQ(c.rides, 0u);
    EXPECT_EQ(c.travel_time, 0u);
    EXPECT_EQ(c.transit_distance, 0.0);
    EXPECT_EQ(c.walk_distance, 0.0);
    EXPECT_EQ(c.emissions, 0.0);
    if (with_fares)
      EXPECT_EQ(c.fare, 0.0);
    else
      EXPECT_TRUE(std::isnan(c.fare));
    EXPECT_EQ(c.geometry, (std::vector<std::uint8_t>{1, 5, 0, 0, 0, 0, 0, 0, 0}));
  }
}

TEST_F(HandCosts, JourneyRecords) {
  const auto row = cost_row(query(hms(7, 55)), {1, 2, 3, 4, 5}, inputs(true, true));
  ASSERT_EQ(row.size(), 5u);
  // To 3 the direct trip arrives as early as the change at 1 and is the one costed; its factor is NaN.
  const JourneyCosts& to3 = row[2];
  EXPECT_EQ(to3.rides, 1u);
  EXPECT_EQ(to3.travel_time, 35u * 60);
  EXPECT_EQ(to3.transit_distance, 5000.0);
  EXPECT_TRUE(std::isnan(to3.emissions));
  EXPECT_EQ(to3.fare, 2.0);
  // To 5: a ride to 2, the footpath to 4 and a ride on, priced as one discounted pair.
  const JourneyCosts& to5 = row[4];
  EXPECT_EQ(to5.to, 5u);
  EXPECT_EQ(to5.rides, 2u);
  EXPECT_EQ(to5.travel_time, 45u * 60);
  EXPECT_EQ(to5.transit_distance, 3300.0);
  EXPECT_EQ(to5.walk_distance, 150.0);
  EXPECT_EQ(to5.emissions, 0.8 * 20.0 + 2.5 * 10.0);
  EXPECT_EQ(to5.fare, 3.0);
  const std::vector<std::vector<Point>> parts{leg_polyline(legs, trip(0), 0, 2), leg_polyline(legs, trip(2), 0, 1)};
  EXPECT_EQ(to5.geometry, write_wkb_multilinestring(parts));
  // Reached on foot after a ride: the footpath's metres, no second ride.
  EXPECT_EQ(row[3].rides, 1u);
  EXPECT_EQ(row[3].walk_distance, 150.0);
  EXPECT_EQ(row[3].transit_distance, 2500.0);
}

TEST_F(HandCosts, GeometryOnlyWhenAskedForAndInstalled) {
  for (auto [asked, installed] : {std::pair{true, false}, {false, true}}) {
    const auto row = cost_row(query(hms(7, 55)), {0, 5}, inputs(true, asked, installed));
    ASSERT_EQ(row.size(), 2u);
    EXPECT_FALSE(row[0].geometry.has_value());
    EXPECT_FALSE(row[1].geometry.has_value());
    EXPECT_EQ(row[1].fare, 3.0);
    EXPECT_EQ(row[1].transit_distance, 3300.0);
  }
}

TEST_F(HandCosts, AccessAndEgressMetres) {
  // Access at 0 after 60 s and 75 m; the point is linked to 5 and to 3, and 3 is reached first.
  const TransitQuery q = query(hms(7, 55), {{0, 60}});
  const AccessMetres access{{0, 75.0}, {1, 999.0}};
  const std::vector<std::vector<ReachedStop>> points{
      {{40.0, 5, 30}, {12.0, 3, 10}},
      {{7.0, 3, 600}, {9.0, 5, 0}},  // both at 8:40: the first link
      {{1.0, 5, 4294967295u}},       // overflows: never reached
  };
  const CostInputs in = inputs();
  const auto raptor = raptor_travel_cost_row_from_point(rslot, tt, fp, q, points, in, &access);
  const auto tbtr = tbtr_travel_cost_row_from_point(tslot, engine, q, points, in, &access);
  ASSERT_EQ(raptor.size(), 2u);
  ASSERT_EQ(tbtr.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) expect_same_costs(raptor[i], tbtr[i], "point " + std::to_string(i));
  EXPECT_EQ(raptor[0].to, 0u);
  EXPECT_EQ(raptor[0].walk_distance, 75.0 + 12.0);
  EXPECT_EQ(raptor[0].travel_time, 35u * 60 + 10);
  EXPECT_EQ(raptor[0].rides, 1u);
  EXPECT_EQ(raptor[1].to, 1u);
  EXPECT_EQ(raptor[1].walk_distance, 75.0 + 7.0);
  EXPECT_EQ(raptor[1].travel_time, 45u * 60);
}

TEST_F(HandCosts, LeastCostCandidates) {
  // Passes from 7:50 over 45 minutes: 8:34:59, 8:30 (T4), 8:05 (T3), 8:00 (T0).
  const TransitQuery q = query(hms(7, 50));
  const std::uint32_t window = 45 * 60;
  struct Case {
    std::string name;
    std::uint32_t target;
    std::optional<std::uint32_t> budget;
    CostObjective objective;
    std::optional<std::uint32_t> travel_time;  // none: no cell
    double value;
  } cases[] = {
      // T4 (pass 8:30) and T0 (pass 8:00) cost the same: the shorter travel time wins.
      {"equal fares", 2, std::nullopt, CostObjective::Fare, 15 * 60, 2.0},
      {"lower emissions win over time", 2, std::nullopt, CostObjective::Emissions, 20 * 60, 25.0},
      // To 3, T3 from its pass is the only candidate: T0 + T1 arrive no earlier with more rides.
      {"budget met exactly", 3, 25 * 60, CostObjective::Fare, 25 * 60, 2.0},
      {"one second over the budget", 3, 25 * 60 - 1, CostObjective::Fare, std::nullopt, 0.0},
      // T3's NaN factor discards it, and the later change via 1 is still no candidate.
      {"a NaN objective discards", 3, std::nullopt, CostObjective::Emissions, std::nullopt, 0.0},
      {"the origin", 0, std::nullopt, CostObjective::Fare, 0, 0.0},
  };
  for (const Case& c : cases) {
    const auto row = least_row(q, window, {c.target}, c.budget, c.objective);
    if (!c.travel_time) {
      EXPECT_TRUE(row.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(row.size(), 1u) << c.name;
    EXPECT_EQ(row[0].to, c.target) << c.name;
    EXPECT_EQ(row[0].travel_time, *c.travel_time) << c.name;
    EXPECT_EQ(c.objective == CostObjective::Fare ? row[0].fare : row[0].emissions, c.value) << c.name;
  }
}

TEST_F(HandCosts, PointLeastCostNeedsARide) {
  // The point lies at the origin stop itself: walking alone is never offered.
  const std::vector<std::vector<ReachedStop>> points{{{5.0, 0, 0}}, {{5.0, 2, 0}}};
  const TransitQuery q = query(hms(7, 50));
  const CostInputs in = inputs();
  const auto raptor = raptor_least_cost_row_from_point(rslot, tt, fp, q, 45 * 60, points, std::nullopt, in,
                                                       CostObjective::Fare, nullptr);
  const auto tbtr = tbtr_least_cost_row_from_point(tslot, engine, q, 45 * 60, points, std::nullopt, in,
                                                   CostObjective::Fare, nullptr);
  ASSERT_EQ(raptor.size(), 1u);
  ASSERT_EQ(tbtr.size(), 1u);
  expect_same_costs(raptor[0], tbtr[0], "point");
  EXPECT_EQ(raptor[0].to, 1u);
  EXPECT_EQ(raptor[0].travel_time, 15u * 60);
  EXPECT_EQ(raptor[0].walk_distance, 5.0);

  // The budget is inclusive for points as for stops: 15 minutes exactly still keeps the cell.
  const auto exact = raptor_least_cost_row_from_point(rslot, tt, fp, q, 45 * 60, points, 15u * 60, in,
                                                      CostObjective::Fare, nullptr);
  const auto tbtr_exact = tbtr_least_cost_row_from_point(tslot, engine, q, 45 * 60, points, 15u * 60, in,
                                                         CostObjective::Fare, nullptr);
  ASSERT_EQ(exact.size(), 1u);
  ASSERT_EQ(tbtr_exact.size(), 1u);
  expect_same_costs(exact[0], tbtr_exact[0], "point within the budget");
  EXPECT_EQ(exact[0].travel_time, 15u * 60);
}

TEST_F(HandCosts, APointCandidateMustBeatEveryArrivalWithFewerRides) {
  // The point is reached from 3 (T3 at 8:30, one ride, NaN factor) or from 5 (T0, the walk and T2 at 8:40, two
  // rides, finite grams). The two-ride journey arrives later than the one-ride one, so it is no candidate, and
  // with T3 discarded for its emissions the point has no cell.
  const std::vector<std::vector<ReachedStop>> points{{{0.0, 3, 0}, {0.0, 5, 0}}};
  const TransitQuery q = query(hms(7, 50));
  const CostInputs in = inputs();
  EXPECT_TRUE(raptor_least_cost_row_from_point(rslot, tt, fp, q, 45 * 60, points, std::nullopt, in,
                                               CostObjective::Emissions, nullptr)
                  .empty());
  EXPECT_TRUE(tbtr_least_cost_row_from_point(tslot, engine, q, 45 * 60, points, std::nullopt, in,
                                             CostObjective::Emissions, nullptr)
                  .empty());
}

TEST_F(HandCosts, AnUnreachedChainIsAnInvariantFailure) {
  const TransitQuery q = query(hms(7, 55));
  RaptorSearch& search = prepare_raptor_slot(rslot, tt, fp, q);
  run_raptor(search, q.departure);
  const CostInputs in = inputs();
  try {
    raptor_journey_costs(search, 5, 1, in, nullptr);  // 5 needs two rides
    FAIL() << "no failure";
  } catch (const InvariantError& e) {
    EXPECT_STREQ(e.what(), "internal error: entered unreachable code: cost reconstruction hit an unreached label");
  }
  QueryScratch& scratch = prepare_query_scratch(tslot, engine, q.max_transfers);
  tbtr_matrix_row(engine, q.departure, q.access, scratch);
  try {
    tbtr_journey_costs(engine, scratch, 5, 1, in, nullptr);
    FAIL() << "no failure";
  } catch (const InvariantError& e) {
    EXPECT_STREQ(e.what(), "internal error: entered unreachable code: cost reconstruction hit an unreached winner");
  }
}

}  // namespace

namespace {

JourneyCosts transit_record(std::uint32_t to, std::uint32_t travel_time, double emissions) {
  JourneyCosts c;
  c.to = to;
  c.travel_time = travel_time;
  c.rides = 1;
  c.transit_distance = 1000.0;
  c.emissions = emissions;
  c.fare = 2.5;
  return c;
}

struct MergeCase {
  const char* name;
  std::vector<JourneyCosts> row;
  std::vector<std::uint32_t> positions;
  std::vector<PositionedWalk> walks;
  std::optional<std::uint32_t> budget;
  // Expected (to, travel_time, rides, emissions) per record, in row order.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, double>> want;
};

}  // namespace

// Targets are stops 7, 9, 7 (stop 7 listed twice) and 4: a walk is matched to the record of its own position.
TEST(MergeWalkingCandidates, ByTargetPosition) {
  const std::vector<std::uint32_t> targets{7, 9, 7, 4};
  const std::vector<MergeCase> cases{
      // Both positions of stop 7 have a dirty record: each walk replaces its own, so the two stay equal. Matching
      // the first record with the same stop would replace position 0 twice and leave position 2's transit record.
      {"listed twice, both replaced",
       {transit_record(7, 600, 10.0), transit_record(9, 500, 5.0), transit_record(7, 600, 10.0)},
       {0, 1, 2},
       {{0, 900, 1200.0}, {2, 900, 1200.0}},
       std::nullopt,
       {{7, 900, 0, 0.0}, {9, 500, 1, 5.0}, {7, 900, 0, 0.0}}},
      // Neither position of stop 7 was reached: one walking record each, appended in walk order.
      {"listed twice, both appended",
       {transit_record(9, 500, 5.0)},
       {1},
       {{0, 900, 1200.0}, {2, 900, 1200.0}, {3, 100, 90.0}},
       std::nullopt,
       {{9, 500, 1, 5.0}, {7, 900, 0, 0.0}, {7, 900, 0, 0.0}, {4, 100, 0, 0.0}}},
      // A zero-emission record stays unless the walk is strictly faster; a negative one always stays; a walk over
      // the budget neither replaces nor adds.
      {"zero, negative and budget",
       {transit_record(7, 600, 0.0), transit_record(9, 500, -3.0), transit_record(7, 600, 0.0),
        transit_record(4, 50, 8.0)},
       {0, 1, 2, 3},
       {{0, 600, 700.0}, {1, 10, 20.0}, {2, 599, 700.0}, {3, 1001, 1300.0}},
       1000,
       {{7, 600, 1, 0.0}, {9, 500, 1, -3.0}, {7, 599, 0, 0.0}, {4, 50, 1, 8.0}}},
      // A walk exactly at the budget qualifies: it replaces a dirty record and adds an unreached target.
      {"at the budget",
       {transit_record(4, 50, 8.0)},
       {3},
       {{3, 1000, 1300.0}, {1, 1000, 500.0}},
       1000,
       {{4, 1000, 0, 0.0}, {9, 1000, 0, 0.0}}},
  };
  for (const MergeCase& c : cases) {
    std::vector<JourneyCosts> row = c.row;
    merge_walking_candidates(row, c.positions, c.walks, targets, c.budget, true);
    ASSERT_EQ(row.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const auto& [to, time, rides, grams] = c.want[i];
      EXPECT_EQ(row[i].to, to) << c.name << " " << i;
      EXPECT_EQ(row[i].travel_time, time) << c.name << " " << i;
      EXPECT_EQ(row[i].rides, rides) << c.name << " " << i;
      EXPECT_EQ(row[i].emissions, grams) << c.name << " " << i;
      if (rides == 0) {
        EXPECT_EQ(row[i].fare, 0.0) << c.name;
        EXPECT_EQ(row[i].transit_distance, 0.0) << c.name;
        EXPECT_FALSE(row[i].geometry.has_value()) << c.name;
      }
    }
  }
  // Walking metres, and the fare without tables.
  std::vector<JourneyCosts> row;
  const std::vector<std::uint32_t> none;
  const std::vector<PositionedWalk> walk{{1, 30, 42.5}};
  merge_walking_candidates(row, none, walk, targets, std::nullopt, false);
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0].walk_distance, 42.5);
  EXPECT_TRUE(std::isnan(row[0].fare));
}

}  // namespace costs_tests
