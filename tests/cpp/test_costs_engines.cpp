// Journey costs of both engines on seeded random networks with distances, factors, geometries and fare tables:
// the same rows from both, the rows equal to costs worked out from the journeys the round-based search reports,
// and the least-cost rows equal to a brute force over each departure pass of the window run on its own.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/routers/raptor/costs.h"
#include "core/routers/raptor/matrices.h"
#include "core/routers/tbtr/costs.h"
#include "cost_fixtures.h"
#include "tbtr_helpers.h"

namespace costs_engines_tests {

using namespace pelmor;
using namespace pelmor::testing;

namespace {

// One seeded test network with every cost input built for its timetable: trip distances, leg
// geometry, trip factors and one kind of fare table.
struct CostCase {
  RandomCase net;
  TripGeometry distances;
  LegGeometry legs;
  TripFactors factors;
  FareTables fares;
};

// Draws the network and then each input from the same generator in a fixed order, so a seed always
// rebuilds the same cases. The third argument to random_case runs from 3 to 12.
CostCase random_cost_case(std::mt19937& rng, std::uint32_t stops) {
  RandomCase net = random_case(rng, stops, 3 + rng() % 10);
  TripGeometry d = random_trip_geometry(rng, net.tt);
  LegGeometry g = random_leg_geometry(rng, net.tt);
  TripFactors f = random_factors(rng, net.tt);
  // One random bit picks route fares or zone fares, so across the seeded cases both kinds of table
  // reach the costing code.
  FareTables fares = rng() % 2 ? FareTables{random_route_fares(rng, net.tt)} : FareTables{random_zone_fares(rng, net.tt)};
  return {std::move(net), std::move(d), std::move(g), std::move(f), std::move(fares)};
}

// A single access at the origin with zero walking seconds, run on the case's today and
// previous-day service.
TransitQuery stop_query(const CostCase& c, std::uint32_t origin, std::uint32_t departure, std::uint8_t transfers) {
  TransitQuery q;
  q.access = {{origin, 0}};
  q.active_today = c.net.today;
  q.active_previous_day = c.net.yesterday;
  q.departure = departure;
  q.max_transfers = transfers;
  return q;
}

// Every stop from 0 to n-1 is a target, the origin included, so each row also holds a record for
// the stop the query starts at.
std::vector<std::uint32_t> all_stops(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

// For each network, both engines price the same queries to every stop. Then each record of the
// round-based row is priced again from the earliest journey that a single-target search finds to
// that stop.
TEST(CostsAcrossEngines, TravelCostRowsAgreeAndMatchTheJourneys) {
  std::mt19937 rng(515);
  std::size_t records = 0, ridden = 0, priced = 0;
  for (int n = 0; n < 40; ++n) {
    const std::uint32_t stops = 6 + rng() % 14;
    const CostCase c = random_cost_case(rng, stops);
    const TbtrEngine engine = build_day_engine(c.net.tt, c.net.fp, c.net.today, c.net.yesterday);
    // The last input flips with the parity of n, so half of the networks run with it set and half
    // without.
    const CostInputs in{&c.distances, c.factors, &c.legs, &c.fares, n % 2 == 0};
    const std::vector<std::uint32_t> targets = all_stops(stops);
    RaptorSlot rslot;
    TbtrSlot tslot;
    for (int o = 0; o < 6; ++o) {
      const std::uint32_t origin = rng() % stops;
      const TransitQuery q = stop_query(c, origin, rng() % 9000, static_cast<std::uint8_t>(rng() % 4));
      const auto raptor = raptor_travel_cost_row(rslot, c.net.tt, c.net.fp, q, targets, in);
      const auto tbtr = tbtr_travel_cost_row(tslot, engine, q, targets, in);
      const std::string where = "network " + std::to_string(n) + " origin " + std::to_string(origin);
      ASSERT_EQ(raptor.size(), tbtr.size()) << where;
      for (std::size_t i = 0; i < raptor.size(); ++i) {
        expect_same_costs(raptor[i], tbtr[i], where + " to " + std::to_string(raptor[i].to));
        ++records;
        // ridden counts records reached with at least one ride, and priced counts those of them
        // whose fare is not NaN.
        ridden += raptor[i].rides > 0;
        priced += raptor[i].rides > 0 && !std::isnan(raptor[i].fare);
      }
      for (const JourneyCosts& got : raptor) {
        if (got.to == origin) continue;  // no ride: the round-based journeys list starts at one ride
        TransitQuery single = q;
        // The same query is narrowed to one egress at the record's stop with zero seconds, so
        // every journey it lists ends there.
        single.egress = {{got.to, 0}};
        const std::vector<Journey> journeys = raptor_journeys_at(c.net.tt, c.net.fp, single);
        ASSERT_FALSE(journeys.empty()) << where;
        // The strict comparison keeps the first listed of any journeys that tie on arrival.
        const Journey* earliest = &journeys[0];
        for (const Journey& j : journeys)
          if (j.arrival < earliest->arrival) earliest = &j;
        JourneyCosts expected = costs_from_legs(*earliest, c.net.tt, c.net.fp, in);
        // The target is copied from the row record, so only the priced fields can differ in the
        // comparison.
        expected.to = got.to;
        expect_same_costs(got, expected, where + " journey to " + std::to_string(got.to));
      }
    }
  }
  // These floors keep the test from passing on networks that seldom connect. records above ridden
  // means some zero-ride records, such as the origin's own, were compared too.
  EXPECT_GT(ridden, 300u) << "the random networks should connect often enough";
  EXPECT_GT(priced, 100u);
  EXPECT_GT(records, ridden);
}

// Destination points linked to a few stops each, origins reached through several access stops with walks.
// The least-cost row to points with every link of every point read after every pass: per round, the first link of
// least sum is a candidate when below the point's best.
std::vector<JourneyCosts> rescanned_least_cost_points(const CostCase& c, const TransitQuery& q, std::uint32_t window,
                                                      std::span<const std::vector<ReachedStop>> points,
                                                      std::optional<std::uint32_t> budget, const CostInputs& in,
                                                      CostObjective objective, const AccessMetres& access) {
  // One prepared search is rerun for every departure pass. The cells keep a best arrival per point
  // and ride count, sized by the number of points and max_rides.
  RaptorSlot slot;
  RaptorSearch& search = prepare_raptor_slot(slot, c.net.tt, c.net.fp, q);
  LeastCostCells cells(points.size(), search.max_rides());
  for (std::uint32_t pass : departure_passes(c.net.tt, q, window)) {
    run_raptor(search, pass);
    for (std::size_t i = 0; i < points.size(); ++i)
      for (std::uint32_t r = 1; r <= search.max_rides(); ++r) {
        // Reads round r's arrival at each link's stop through the callback and picks one link by
        // the rule above, the first link on ties.
        const auto link = first_link_arrival(points[i], [&](std::uint32_t s) { return search.arrival(r, s); });
        // A candidate exists only when some link is reached and lower_least_cost_best accepts its
        // arrival as an improvement for this point and round.
        if (!link || !lower_least_cost_best(cells.best_of(i), r, link->arrival)) continue;
        // The budget bounds the time from the pass, not from the query. With pass 3600, arrival
        // 4500 and budget 600, the time is 900 seconds, so the candidate is skipped.
        if (budget && link->arrival - pass > *budget) continue;
        // Costs of the journey to the link's stop in round r, counting the access walks' metres.
        // The egress link's metres are then added, and the travel time is reset to run from the
        // pass to the link's arrival.
        JourneyCosts x = raptor_journey_costs(search, link->link->stop, r, in, &access);
        x.walk_distance += link->link->meters;
        x.travel_time = link->arrival - pass;
        // to holds the point's index in points, not a stop number.
        x.to = static_cast<std::uint32_t>(i);
        // A candidate whose objective is NaN is never offered.
        if (!std::isnan(least_cost_objective(x, objective))) offer_least_cost(cells.cells[i], std::move(x), objective);
      }
  }
  return filled_cells(cells.cells);
}

TEST(CostsAcrossEngines, PointRowsAgree) {
  std::mt19937 rng(616);
  std::size_t records = 0;
  for (int n = 0; n < 30; ++n) {
    const std::uint32_t stops = 6 + rng() % 14;
    const CostCase c = random_cost_case(rng, stops);
    const TbtrEngine engine = build_day_engine(c.net.tt, c.net.fp, c.net.today, c.net.yesterday);
    const CostInputs in{&c.distances, c.factors, &c.legs, &c.fares, n % 2 == 1};
    // One to eight points, each with zero to three links of up to about 1419 metres to a random
    // stop. A link has zero walk seconds a third of the time and otherwise up to 899.
    std::vector<std::vector<ReachedStop>> points(1 + rng() % 8);
    for (auto& p : points) {
      for (std::uint32_t k = 0, links = rng() % 4; k < links; ++k)
        p.push_back({(rng() % 2000) * 0.71, static_cast<std::uint32_t>(rng() % stops),
                     static_cast<std::uint32_t>(rng() % 3 == 0 ? 0 : rng() % 900)});
      // A later link that ties the first one on every arrival: the first one is taken, with its metres.
      if (!p.empty()) p.push_back({p[0].meters + 1.0, p[0].stop, p[0].seconds});
    }
    RaptorSlot rslot;
    TbtrSlot tslot;
    for (int o = 0; o < 5; ++o) {
      TransitQuery q = stop_query(c, 0, rng() % 9000, static_cast<std::uint8_t>(rng() % 4));
      // The origin from stop_query is dropped in favour of one to three access stops with up to
      // 599 walk seconds each. access holds their metres, and a stop drawn twice keeps only its
      // last metres while appearing twice in q.access.
      q.access.clear();
      AccessMetres access;
      for (std::uint32_t k = 0, m = 1 + rng() % 3; k < m; ++k) {
        const std::uint32_t s = rng() % stops;
        q.access.push_back({s, static_cast<std::uint32_t>(rng() % 600)});
        access[s] = (rng() % 900) * 1.3;
      }
      const std::string where = "network " + std::to_string(n) + " origin " + std::to_string(o);
      const auto raptor = raptor_travel_cost_row_from_point(rslot, c.net.tt, c.net.fp, q, points, in, &access);
      const auto tbtr = tbtr_travel_cost_row_from_point(tslot, engine, q, points, in, &access);
      ASSERT_EQ(raptor.size(), tbtr.size()) << where;
      for (std::size_t i = 0; i < raptor.size(); ++i) expect_same_costs(raptor[i], tbtr[i], where);
      records += raptor.size();
      // Each objective gets its own budget and window. The budget is either none, half the time,
      // or 600 to 4199 seconds; the window is 60 to 2459 seconds.
      for (CostObjective objective : {CostObjective::Emissions, CostObjective::Fare}) {
        const std::optional<std::uint32_t> budget =
            rng() % 2 ? std::nullopt : std::optional<std::uint32_t>(600 + rng() % 3600);
        const std::uint32_t window = 60 + rng() % 2400;
        const auto rl = raptor_least_cost_row_from_point(rslot, c.net.tt, c.net.fp, q, window, points, budget, in,
                                                         objective, &access);
        const auto tl = tbtr_least_cost_row_from_point(tslot, engine, q, window, points, budget, in, objective,
                                                       &access);
        ASSERT_EQ(rl.size(), tl.size()) << where;
        const auto reference = rescanned_least_cost_points(c, q, window, points, budget, in, objective, access);
        ASSERT_EQ(rl.size(), reference.size()) << where;
        for (std::size_t i = 0; i < rl.size(); ++i) {
          // Point least-cost records carry no zero-ride entry, which matches the rescan, since it
          // only reads rounds from 1 upward.
          EXPECT_GE(rl[i].rides, 1u) << where;
          expect_same_costs(rl[i], tl[i], where + " least cost");
          expect_same_costs(rl[i], reference[i], where + " least cost, every link rescanned");
        }
      }
    }
  }
  EXPECT_GT(records, 50u);
}

// The least-cost rule applied to journeys found by a fresh search per departure pass, priced here.
std::vector<JourneyCosts> brute_least_cost(const CostCase& c, const TransitQuery& q, std::uint32_t window,
                                           std::span<const std::uint32_t> targets,
                                           std::optional<std::uint32_t> budget, const CostInputs& in,
                                           CostObjective objective) {
  const std::vector<std::uint32_t> passes = departure_passes(c.net.tt, q, window);
  std::vector<JourneyCosts> out;
  for (std::uint32_t t : targets) {
    // best holds, for each ride count from 0 to max_rides, the earliest arrival at t seen so far.
    // It lives across all passes of the window.
    std::vector<std::uint32_t> best(q.max_rides() + 1, kUnreached);
    std::optional<JourneyCosts> cell;
    auto offer = [&](JourneyCosts&& x) {
      const double v = objective == CostObjective::Fare ? x.fare : x.emissions;
      // Candidates with a NaN objective or over the budget are dropped. A lower objective wins,
      // and an equal one wins only with a shorter travel time: fare 2.5 at 1500 seconds replaces
      // fare 2.5 at 1800, but not the reverse.
      if (std::isnan(v) || (budget && x.travel_time > *budget)) return;
      const double held = !cell ? 0 : objective == CostObjective::Fare ? cell->fare : cell->emissions;
      if (!cell || v < held || (v == held && x.travel_time < cell->travel_time)) cell = std::move(x);
    };
    for (std::uint32_t p : passes) {
      TransitQuery single = q;
      single.departure = p;
      single.egress = {{t, 0}};
      std::vector<Journey> journeys = raptor_journeys_at(c.net.tt, c.net.fp, single);
      // The origin itself, reached without a ride.
      for (const StopSeconds& a : q.access)
        if (a.stop == t && p + a.seconds < best[0]) {
          // Reaching the target on foot beats every ride count, so each entry of best is lowered.
          // The travel time is just the walk, and the fare is 0 with fare tables and NaN without.
          for (auto& b : best) b = std::min(b, p + a.seconds);
          JourneyCosts x;
          x.to = t;
          x.travel_time = a.seconds;
          x.fare = in.fare_tables ? 0.0 : kNaN;
          offer(std::move(x));
        }
      for (const Journey& j : journeys) {  // ascending rides
        const std::uint32_t r = j.rides();
        // A journey counts only if it arrives before every journey already seen with as many or
        // fewer rides.
        if (j.arrival >= best[r]) continue;
        for (std::uint32_t k = r; k < best.size(); ++k) best[k] = std::min(best[k], j.arrival);
        Journey from_pass = j;
        // The journey is priced as leaving at the pass rather than at its own departure.
        from_pass.departure = p;
        JourneyCosts x = costs_from_legs(from_pass, c.net.tt, c.net.fp, in);
        x.to = t;
        offer(std::move(x));
      }
    }
    // A target with no accepted candidate gives no record, so out can be shorter than targets.
    if (cell) out.push_back(std::move(*cell));
  }
  return out;
}

TEST(CostsAcrossEngines, LeastCostRowsAgreeAndMatchABruteForce) {
  std::mt19937 rng(717);
  std::size_t cells = 0, ridden = 0;
  for (int n = 0; n < 30; ++n) {
    const std::uint32_t stops = 6 + rng() % 10;
    const CostCase c = random_cost_case(rng, stops);
    const TbtrEngine engine = build_day_engine(c.net.tt, c.net.fp, c.net.today, c.net.yesterday);
    // Leg geometry is left out and the last flag is cleared for every network here.
    const CostInputs in{&c.distances, c.factors, nullptr, &c.fares, false};
    const std::vector<std::uint32_t> targets = all_stops(stops);
    RaptorSlot rslot;
    TbtrSlot tslot;
    for (int o = 0; o < 4; ++o) {
      const TransitQuery q = stop_query(c, rng() % stops, rng() % 9000, static_cast<std::uint8_t>(rng() % 4));
      const std::uint32_t window = 60 + rng() % 3600;
      const std::optional<std::uint32_t> budget =
          rng() % 3 == 0 ? std::nullopt : std::optional<std::uint32_t>(300 + rng() % 5000);
      for (CostObjective objective : {CostObjective::Emissions, CostObjective::Fare}) {
        const std::string where = "network " + std::to_string(n) + " query " + std::to_string(o) +
                                  (objective == CostObjective::Fare ? " fare" : " emissions");
        const auto raptor = raptor_least_cost_row(rslot, c.net.tt, c.net.fp, q, window, targets, budget, in, objective);
        const auto tbtr = tbtr_least_cost_row(tslot, engine, q, window, targets, budget, in, objective);
        ASSERT_EQ(raptor.size(), tbtr.size()) << where;
        for (std::size_t i = 0; i < raptor.size(); ++i) expect_same_costs(raptor[i], tbtr[i], where);
        const auto brute = brute_least_cost(c, q, window, targets, budget, in, objective);
        ASSERT_EQ(raptor.size(), brute.size()) << where;
        for (std::size_t i = 0; i < raptor.size(); ++i) {
          // Only the target, the travel time and the chosen objective are checked against the
          // brute force.
          EXPECT_EQ(raptor[i].to, brute[i].to) << where;
          EXPECT_EQ(raptor[i].travel_time, brute[i].travel_time) << where << " to " << brute[i].to;
          const double got = objective == CostObjective::Fare ? raptor[i].fare : raptor[i].emissions;
          const double want = objective == CostObjective::Fare ? brute[i].fare : brute[i].emissions;
          EXPECT_EQ(got, want) << where << " to " << brute[i].to;
          ridden += raptor[i].rides > 0;
        }
        cells += raptor.size();
      }
    }
  }
  EXPECT_GT(ridden, 200u) << "the random networks should connect often enough";
  EXPECT_GT(cells, ridden);
}

}  // namespace

}  // namespace costs_engines_tests
