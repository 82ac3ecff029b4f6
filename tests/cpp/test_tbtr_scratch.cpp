// The reusable state of the trip-based one-to-all and profile queries: a scratch handed from query to query, and
// from engine to engine, gives what a new one gives.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "core/routers/tbtr/engine.h"
#include "core/routers/tbtr/matrix.h"
#include "core/routers/tbtr/percentiles.h"
#include "tbtr_helpers.h"

namespace tbtr_scratch_tests {

using namespace pelmor;
using namespace pelmor::testing;

namespace {

struct Net {
  Timetable tt;
  Transfers fp, other_fp;  // two footpath sets of the same stops: engines of the same sizes, different answers
  std::vector<bool> today, yesterday;
};

Net random_network(std::mt19937& rng) {
  const std::uint32_t stops = 5 + rng() % 12;
  NetPlan plan = random_net(rng, stops, 3 + rng() % 9, 1 + rng() % 6, 3);
  return {make_timetable(plan), random_closed_footpaths(rng, stops, 0.15), random_closed_footpaths(rng, stops, 0.3),
          random_flags(rng, 3), random_flags(rng, 3)};
}

std::vector<StopSeconds> random_access(std::mt19937& rng, std::uint32_t stops) {
  std::vector<StopSeconds> access;
  for (std::uint32_t i = 0, n = 1 + rng() % 3; i < n; ++i)
    access.push_back({static_cast<std::uint32_t>(rng() % stops), i == 0 ? 0 : static_cast<std::uint32_t>(rng() % 600)});
  return access;
}

}  // namespace

// One scratch for every query of several engines, mixing one-to-all runs and profiles of different numbers of
// rounds and marks; each answer equals the one of a new scratch (and the one-to-all runs the reference).
TEST(TbtrScratch, ReuseAcrossQueriesAndEngines) {
  std::mt19937 rng(4242);
  TbtrScratch scratch;
  const std::vector<double> percentiles = {0, 50, 90, 100};
  int runs = 0;
  for (int n = 0; n < 30; ++n) {
    const Net net = random_network(rng);
    const std::uint32_t stops = net.tt.stop_count;
    const TbtrEngine engines[] = {build_day_engine(net.tt, net.fp, net.today, net.yesterday),
                                  build_day_engine(net.tt, net.other_fp, net.today, net.yesterday)};
    std::vector<std::vector<StopSeconds>> points;
    for (std::uint32_t s = 0; s < stops; s += 2) points.push_back({{s, 30}, {(s + 1) % stops, 90}});
    for (int q = 0; q < 8; ++q) {
      const TbtrEngine& engine = engines[rng() % 2];
      const Transfers& fp = &engine == &engines[0] ? net.fp : net.other_fp;
      TransitQuery query;
      query.access = random_access(rng, stops);
      query.departure = rng() % 9000;
      query.max_transfers = static_cast<std::uint8_t>(rng() % 4);
      const std::uint32_t window = 1 + rng() % 900;
      switch (rng() % 4) {
        case 0: {
          const auto got = plain(tbtr_earliest_arrivals(engine, scratch, query.departure, query.access,
                                                        query.max_transfers));
          ASSERT_EQ(got, reference_arrivals(net.tt, fp, net.today, net.yesterday, query.departure, query.access,
                                            query.max_transfers))
              << "network " << n << " query " << q;
          ASSERT_EQ(got, plain(tbtr_earliest_arrivals(engine, query.departure, query.access, query.max_transfers)));
          break;
        }
        case 1: {
          const auto got = tbtr_profile(engine, scratch, query, window);
          const auto fresh = tbtr_profile(engine, query, window);
          ASSERT_EQ(got.size(), fresh.size());
          for (std::size_t m = 0; m < got.size(); ++m) {
            ASSERT_EQ(got[m].departure, fresh[m].departure);
            ASSERT_EQ(got[m].arrivals, fresh[m].arrivals) << "network " << n << " query " << q << " mark " << m;
          }
          break;
        }
        case 2:
          ASSERT_EQ(tbtr_percentile_row(engine, scratch, window, stops, percentiles, query),
                    tbtr_percentile_row(engine, window, stops, percentiles, query))
              << "network " << n << " query " << q;
          break;
        default:
          ASSERT_EQ(tbtr_percentile_row_from_point(engine, scratch, window, stops, points, percentiles, query),
                    tbtr_percentile_row_from_point(engine, window, stops, points, percentiles, query))
              << "network " << n << " query " << q;
      }
      ++runs;
    }
  }
  EXPECT_EQ(runs, 240);
}

// A query stopped by a broken invariant part way leaves the scratch dirty; the next query clears it in full and
// answers as on a new scratch. Here the first access entry has already been written when the second one, outside
// the stop range, stops the call.
TEST(TbtrScratch, QueryAfterAFailedOne) {
  // Stops 0..3: 0 -> 1 -> 2 at 08:00, 3 -> 2 at 08:30.
  NetPlan plan;
  plan.stops = 4;
  plan.patterns = {{0, 1, 2}, {3, 2}};
  plan.trips = {{0, passes({hms(8, 0), hms(8, 10), hms(8, 20)})}, {1, passes({hms(8, 30), hms(8, 40)})}};
  const Timetable tt = make_timetable(plan);
  const Transfers none = Transfers::empty(4);
  const TbtrEngine engine = build_day_engine(tt, none, {true}, {});
  const std::uint32_t U = kUnreached;
  TbtrScratch scratch;

  const std::vector<StopSeconds> broken = {{0, 0}, {9, 0}};
  EXPECT_THROW(tbtr_earliest_arrivals(engine, scratch, hms(7, 55), broken, 2), InvariantError);
  const StopSeconds from3[] = {{3, 0}};
  EXPECT_EQ(plain(tbtr_earliest_arrivals(engine, scratch, hms(8, 25), from3, 2)),
            (std::vector<std::uint32_t>{U, U, hms(8, 40), hms(8, 25)}));

  TransitQuery query;
  query.access = broken;
  query.departure = hms(7, 55);
  query.max_transfers = 1;
  EXPECT_THROW(tbtr_profile(engine, scratch, query, 120), InvariantError);
  query.access = {{3, 0}};
  query.departure = hms(8, 29);
  const auto rows = tbtr_profile(engine, scratch, query, 120);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].arrivals, (std::vector<std::uint32_t>{U, U, hms(8, 40), hms(8, 29)}));
  EXPECT_EQ(rows[1].arrivals, (std::vector<std::uint32_t>{U, U, hms(8, 40), hms(8, 30)}));
}

// A failure after trips were queued (a footpath leading past the timetable's stops, an access entry past them) leaves
// lowered first-reached values and queued segments behind: the next query on the scratch must not inherit them.
TEST(TbtrScratch, QueryAfterOneThatFailedPastItsBoardings) {
  NetPlan plan;
  plan.stops = 4;
  plan.patterns = {{0, 1, 2}, {3, 2}};
  plan.trips = {{0, passes({hms(8, 0), hms(8, 10), hms(8, 20)})}, {1, passes({hms(8, 30), hms(8, 40)})}};
  const Timetable tt = make_timetable(plan);
  const Transfers past_the_stops = footpaths(5, {{2, 4, 60, 80.0}});
  const Transfers none = Transfers::empty(4);
  const TbtrEngine broken = build_day_engine(tt, past_the_stops, {true}, {});
  const TbtrEngine engine = build_day_engine(tt, none, {true}, {});
  const std::uint32_t U = kUnreached;
  const StopSeconds from0[] = {{0, 0}};

  TbtrScratch scratch;
  EXPECT_THROW(tbtr_earliest_arrivals(broken, scratch, hms(7, 55), from0, 2), InvariantError);
  EXPECT_EQ(plain(tbtr_earliest_arrivals(engine, scratch, hms(7, 55), from0, 2)),
            (std::vector<std::uint32_t>{hms(7, 55), hms(8, 10), hms(8, 20), U}));

  // The row query: stop 0 boards the trip, then stop 4 stops the call.
  std::optional<QueryScratch> slot;
  const std::vector<StopSeconds> past = {{0, 0}, {4, 0}};
  EXPECT_THROW(tbtr_matrix_row(engine, hms(7, 55), past, prepare_query_scratch(slot, engine, 2)), InvariantError);
  QueryScratch& again = prepare_query_scratch(slot, engine, 2);
  tbtr_matrix_row(engine, hms(7, 55), from0, again);
  QueryScratch fresh = new_query_scratch(engine, 2);
  tbtr_matrix_row(engine, hms(7, 55), from0, fresh);
  EXPECT_EQ(again.round_arrivals, fresh.round_arrivals);
  EXPECT_EQ(again.arrival(2, 1), hms(8, 20));
}

}  // namespace tbtr_scratch_tests
