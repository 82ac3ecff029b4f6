#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "core/routers/percentile.h"
#include "core/routers/raptor/matrices.h"
#include "core/routers/tbtr/engine.h"
#include "core/routers/tbtr/percentiles.h"
#include "core/routers/tbtr/matrix.h"
#include "tbtr_helpers.h"

namespace tbtr_engine_tests {

using namespace pelmor;
using namespace pelmor::testing;

namespace {

// Stops O=0, A=1, B=2, C=3. O->A and O->B feed pattern A->B->C, whose two trips both leave B at 08:10; the
// later one, caught at A, reaches C five minutes after the earlier one, caught at B.
NetPlan equal_departure_net() {
  NetPlan net;
  net.stops = 4;
  net.patterns = {{0, 1}, {0, 2}, {1, 2, 3}};
  net.trips = {
      {0, passes({hms(8, 0), hms(8, 2)})},
      {1, passes({hms(8, 1), hms(8, 10)})},
      {2, times({{hms(8, 0), hms(8, 0)}, {hms(8, 5), hms(8, 10)}, {hms(8, 20), hms(8, 20)}})},
      {2, passes({hms(8, 5), hms(8, 10), hms(8, 25)})},
  };
  return net;
}

}  // namespace

TEST(TbtrEngine, EqualDeparturesTakeTheEarlierTrip) {
  Timetable tt = make_timetable(equal_departure_net());
  Transfers none = Transfers::empty(4);
  TbtrEngine engine = build_day_engine(tt, none, {true}, {});
  const StopSeconds origin[] = {{0, 0}};
  auto arrivals = tbtr_earliest_arrivals(engine, hms(8, 0), origin, 1);
  EXPECT_EQ(arrivals[3], std::optional<std::uint32_t>(hms(8, 20)));
  EXPECT_EQ(arrivals[2], std::optional<std::uint32_t>(hms(8, 10)));
}

// Tables built once are kept beside a cached set: an engine takes them only for the very set and footpaths they
// were built from, never for an equal copy of the set or for other footpaths; and it takes no set that does not fit
// the view.
TEST(TbtrEngine, RefusesTablesAndSetsBuiltForSomethingElse) {
  const Timetable tt = make_timetable(equal_departure_net());
  const Transfers none = Transfers::empty(4);
  const Transfers walk = footpaths(4, {{1, 2, 60, 80.0}});
  const DayView view = build_day_view(tt, {true}, {});
  const TransferSet set = transfer_set_for_view(view, tt);
  const TransferSet copy = set;
  const auto tables = build_tbtr_tables(tt, none, view, set);
  EXPECT_NO_THROW((void)TbtrEngine(tt, none, tables, set));
  EXPECT_THROW((void)TbtrEngine(tt, none, tables, copy), InvariantError);
  EXPECT_THROW((void)TbtrEngine(tt, walk, tables, set), InvariantError);

  // A set with a slot too many for the first entry's pattern does not fit the view, though its offsets agree.
  std::vector<EntryTransfers> entries(view.entry_count());
  for (std::uint32_t e = 0; e < view.entry_count(); ++e)
    entries[e].counts.assign(set.trip_offsets[e + 1] - set.trip_offsets[e] + (e == 0 ? 1 : 0), 0);
  EXPECT_THROW((void)TbtrEngine(tt, none, view, pack_transfer_set(entries)), InvariantError);
}

TEST(TbtrEngine, SmallCases) {
  // Stops 0..5. Pattern 0: 0->1->2; pattern 1: 2->3; pattern 2 (service 1, yesterday): 4->5 after midnight.
  // Footpaths 1->4 (60 s) and 0->5 (30 s).
  NetPlan net;
  net.stops = 6;
  net.patterns = {{0, 1, 2}, {2, 3}, {4, 5}};
  net.trips = {
      {0, passes({hms(8, 0), hms(8, 10), hms(8, 20)}), 0},
      {1, passes({hms(8, 20), hms(8, 30)}), 0},
      {1, passes({hms(8, 25), hms(8, 35)}), 0},
      {2, passes({hms(23, 50), hms(24, 5)}), 1},
      {2, passes({hms(24, 11), hms(24, 20)}), 1},
  };
  Timetable tt = make_timetable(net);
  Transfers fp = footpaths(6, {{1, 4, 60, 80.0}, {0, 5, 30, 40.0}});
  TbtrEngine engine = build_day_engine(tt, fp, {true, false}, {false, true});
  const std::uint32_t U = kUnreached;
  struct Case {
    const char* name;
    std::vector<StopSeconds> seeds;
    std::uint32_t departure;
    std::uint8_t max_transfers;
    std::vector<std::uint32_t> expected;
  };
  const Case cases[] = {
      // Boarding at a departure equal to the ready time; the change at stop 2 is to the 08:20 trip.
      {"change at equal time", {{0, 0}}, hms(8, 0), 1,
       {hms(8, 0), hms(8, 10), hms(8, 20), hms(8, 30), hms(8, 11), U}},
      // One ride and the footpath after it; no change. Stop 5 is only a footpath away from the seed: unreached.
      {"one ride", {{0, 0}}, hms(8, 0), 0, {hms(8, 0), hms(8, 10), hms(8, 20), U, hms(8, 11), U}},
      {"no seeds", {}, hms(8, 0), 3, {U, U, U, U, U, U}},
      {"seed offset", {{2, 300}}, hms(8, 17), 0, {U, U, hms(8, 22), hms(8, 35), U, U}},
      // Yesterday's trips: the 23:50 one is never boarded at 4 before midnight; the 24:11 one is, at 00:11.
      {"previous day", {{4, 0}}, hms(0, 1), 0, {U, U, U, U, hms(0, 1), hms(0, 20)}},
      // An access past 32 bits reaches nothing: it must not wrap round to an early boarding.
      {"access past 32 bits", {{0, U - 100}}, hms(8, 0), 1, {U, U, U, U, U, U}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plain(tbtr_earliest_arrivals(engine, c.departure, c.seeds, c.max_transfers)), c.expected) << c.name;

  // Yesterday's trips on both rides: 0 -> 1 leaving at 24:01, walk 1 -> 4, then 4 -> 5 leaving at 24:11.
  NetPlan night = net;
  night.trips.push_back({0, passes({hms(24, 1), hms(24, 5), hms(24, 8)}), 1});
  Timetable tn = make_timetable(night);
  TbtrEngine ne = build_day_engine(tn, fp, {true, false}, {false, true});
  const StopSeconds at_stop0[] = {{0, 0}};
  EXPECT_EQ(plain(tbtr_earliest_arrivals(ne, 0, at_stop0, 1)),
            (std::vector<std::uint32_t>{0, hms(0, 5), hms(0, 8), hms(8, 30), hms(0, 6), hms(0, 20)}));
  EXPECT_EQ(plain(tbtr_earliest_arrivals(ne, 0, at_stop0, 0)),
            (std::vector<std::uint32_t>{0, hms(0, 5), hms(0, 8), U, hms(0, 6), U}));
  // Without yesterday's services the same query waits for the morning.
  TbtrEngine day_only = build_day_engine(tn, fp, {true, false}, {});
  EXPECT_EQ(plain(tbtr_earliest_arrivals(day_only, 0, at_stop0, 1)),
            (std::vector<std::uint32_t>{0, hms(8, 10), hms(8, 20), hms(8, 30), hms(8, 11), U}));
}

TEST(TbtrEngine, RidesWalkOnWhenTheRoundsFootpathsReachedTheirStopFirst) {
  // Stops X=0, A=1, B=2, C=3. From X, one trip reaches A at 600 and another B at 720; footpaths A->B 60 s and
  // B->C 30 s, none A->C. B holds 660 from the walk, yet the ride reaching it at 720 walks on: C at 750.
  NetPlan net;
  net.stops = 4;
  net.patterns = {{0, 1}, {0, 2}};
  net.trips = {{0, passes({0, 600})}, {1, passes({0, 720})}};
  Timetable tt = make_timetable(net);
  Transfers fp = footpaths(4, {{1, 2, 60, 70.0}, {2, 3, 30, 35.0}});
  TbtrEngine engine = build_day_engine(tt, fp, {true}, {});
  const std::vector<std::uint32_t> expected{0, 600, 660, 750};
  TransitQuery query;
  query.access = {{0, 0}};
  query.active_today = {true};
  query.departure = 0;
  query.max_transfers = 0;
  EXPECT_EQ(plain(raptor_earliest_arrivals(tt, fp, query)), expected);
  EXPECT_EQ(plain(tbtr_earliest_arrivals(engine, 0, query.access, 0)), expected);
  auto rows = tbtr_profile(engine, query, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].arrivals, expected);
  // The canonical row: C's winner is the walk from the ride to B.
  QueryScratch sc = new_query_scratch(engine, 0);
  tbtr_matrix_row(engine, 0, query.access, sc);
  for (std::uint32_t s = 1; s < 4; ++s) EXPECT_EQ(sc.arrival(s, 1), expected[s]) << s;
  EXPECT_EQ(sc.winner(3, 1).kind, TbtrLabelKind::Footpath);
  EXPECT_EQ(sc.winner(3, 1).from_stop, 2u);
  EXPECT_EQ(sc.winner(2, 1).kind, TbtrLabelKind::Footpath);
}

namespace {

std::vector<StopSeconds> random_seeds(std::mt19937& rng, std::uint32_t stops) {
  std::vector<StopSeconds> seeds;
  std::uint32_t count = rng() % 4 == 0 ? 2 + rng() % 2 : 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto stop = static_cast<std::uint32_t>(rng() % stops);
    seeds.push_back({stop, count == 1 ? 0 : static_cast<std::uint32_t>(rng() % 900)});
  }
  return seeds;
}

}  // namespace

// Against the reference and the round-based engine on random networks: stops served twice, trips of both days,
// footpaths closed under shortest paths and footpaths as generated (not closed).
TEST(TbtrEngine, EarliestArrivalsMatchTheReference) {
  std::mt19937 rng(20240611);
  for (bool closed : {true, false}) {
    int compared = 0;
    for (int net = 0; net < 60; ++net) {
      const std::uint32_t stops = 6 + rng() % 10;
      RandomCase c = random_case(rng, stops, 3 + rng() % 8, closed);
      TbtrEngine engine = build_day_engine(c.tt, c.fp, c.today, c.yesterday);
      // The same set borrowed from a cache gives the same answers.
      TransferSet cached = compute_transfer_set(c.tt, c.today, c.yesterday);
      TbtrEngine borrowing = new_tbtr_engine(c.tt, c.fp, build_day_view(c.tt, c.today, c.yesterday), cached);
      ASSERT_FALSE(borrowing.owns_set());
      for (int q = 0; q < 12; ++q) {
        TransitQuery query;
        query.access = random_seeds(rng, stops);
        query.departure = rng() % 9000;
        query.max_transfers = static_cast<std::uint8_t>(rng() % 4);
        query.active_today = c.today;
        query.active_previous_day = c.yesterday;
        auto expected = reference_arrivals(c.tt, c.fp, c.today, c.yesterday, query.departure, query.access,
                                           query.max_transfers);
        ASSERT_EQ(plain(tbtr_earliest_arrivals(engine, query.departure, query.access, query.max_transfers)),
                  expected)
            << "closed " << closed << " net " << net << " query " << q << " departure " << query.departure
            << " max_transfers " << int{query.max_transfers};
        ASSERT_EQ(plain(tbtr_earliest_arrivals(borrowing, query.departure, query.access, query.max_transfers)),
                  expected);
        ASSERT_EQ(plain(raptor_earliest_arrivals(c.tt, c.fp, query)), expected)
            << "closed " << closed << " net " << net << " query " << q;
        ++compared;
      }
    }
    EXPECT_EQ(compared, 720);
  }
}

namespace {

// The percentile values of the reference for one origin: per destination the mark values, sorted, indexed.
std::vector<std::uint32_t> reference_percentiles(const RandomCase& c, const TransitQuery& query, std::uint32_t window,
                                                 const std::vector<std::vector<StopSeconds>>& destinations,
                                                 const std::vector<double>& percentiles) {
  std::vector<std::uint32_t> marks;
  for (std::uint64_t k = 0; k < std::max<std::uint64_t>(1, (std::uint64_t{window} + 59) / 60); ++k)
    if (query.departure + 60 * k <= kUnreached) marks.push_back(static_cast<std::uint32_t>(query.departure + 60 * k));
  std::vector<std::vector<std::uint32_t>> arrivals;
  for (std::uint32_t m : marks)
    arrivals.push_back(reference_arrivals(c.tt, c.fp, c.today, c.yesterday, m, query.access, query.max_transfers));
  auto access = access_seconds_by_stop(c.tt.stop_count, query);
  std::vector<std::uint32_t> out;
  for (const auto& links : destinations) {
    std::vector<std::uint32_t> values;
    for (std::size_t m = 0; m < marks.size(); ++m) {
      std::uint64_t best = kUnreached, walk = kUnreached;
      for (const auto& l : links) {
        const std::uint64_t ride = arrivals[m][l.stop], on_foot = access[l.stop];
        if (ride != kUnreached) best = std::min(best, ride + l.seconds);
        if (on_foot != kUnreached) walk = std::min(walk, on_foot + l.seconds);
      }
      std::uint64_t travel = best >= kUnreached ? kUnreached : best - marks[m];
      values.push_back(static_cast<std::uint32_t>(std::min({travel, walk, std::uint64_t{kUnreached}})));
    }
    std::sort(values.begin(), values.end());
    for (double p : percentiles) out.push_back(values[percentile_index(p, values.size())]);
  }
  return out;
}

}  // namespace

TEST(TbtrEngine, ProfileAndPercentilesMatchTheReference) {
  std::mt19937 rng(77);
  const std::vector<double> percentiles = {0, 25, 50, 70, 100};
  for (int net = 0; net < 50; ++net) {
    const std::uint32_t stops = 6 + rng() % 8;
    const bool closed = net % 2 == 0;
    RandomCase c = random_case(rng, stops, 3 + rng() % 7, closed);
    TbtrEngine engine = build_day_engine(c.tt, c.fp, c.today, c.yesterday);
    std::vector<std::vector<StopSeconds>> every_stop, points;
    for (std::uint32_t s = 0; s < stops; ++s) every_stop.push_back({{s, 0}});
    for (int p = 0; p < 5; ++p) {
      std::vector<StopSeconds> links;
      for (std::uint32_t l = rng() % 3; l > 0; --l)
        links.push_back({static_cast<std::uint32_t>(rng() % stops), static_cast<std::uint32_t>(rng() % 400)});
      points.push_back(links);
    }
    for (int q = 0; q < 4; ++q) {
      TransitQuery query;
      query.access = random_seeds(rng, stops);
      query.departure = rng() % 8000;
      query.max_transfers = static_cast<std::uint8_t>(rng() % 3);
      const std::uint32_t window = 1 + rng() % 1800;

      query.active_today = c.today;
      query.active_previous_day = c.yesterday;
      const bool alone = closed && query.access.size() == 1;

      // The round-based engine runs the same marks carrying its bounds over from the later ones.
      RaptorSlot raptor;
      const auto raptor_rows = raptor_window_arrivals(raptor, c.tt, c.fp, query, window);
      auto rows = tbtr_profile(engine, query, window);
      const std::size_t marks = (window + 59) / 60;
      ASSERT_EQ(rows.size(), marks);
      ASSERT_EQ(raptor_rows.size(), marks);
      for (std::size_t m = 0; m < marks; ++m) {
        ASSERT_EQ(rows[m].departure, query.departure + 60 * m);
        ASSERT_EQ(rows[m].arrivals, raptor_rows[m].arrivals) << "net " << net << " query " << q << " mark " << m;
        // The reference runs each mark alone. A bound carried over from a later mark can keep a ride from walking
        // on where a search of this mark alone would walk: on footpaths that are not closed, and where a ride
        // reaches a second access stop before a later mark's access time there.
        if (alone) {
          ASSERT_EQ(rows[m].arrivals, reference_arrivals(c.tt, c.fp, c.today, c.yesterday, rows[m].departure,
                                                         query.access, query.max_transfers))
              << "net " << net << " query " << q << " mark " << m;
        }
      }
      const auto by_stop = tbtr_percentile_row(engine, window, stops, percentiles, query);
      const auto by_point = tbtr_percentile_row_from_point(engine, window, stops, points, percentiles, query);
      EXPECT_EQ(by_stop, raptor_percentile_row(raptor, c.tt, c.fp, query, window, stops, percentiles));
      EXPECT_EQ(by_point,
                raptor_percentile_row_from_point(raptor, c.tt, c.fp, query, window, stops, points, percentiles));
      if (!alone) continue;
      EXPECT_EQ(by_stop, reference_percentiles(c, query, window, every_stop, percentiles));
      EXPECT_EQ(by_point, reference_percentiles(c, query, window, points, percentiles));
    }
  }
}

TEST(TbtrEngine, ProfileMarks) {
  Timetable tt = make_timetable(equal_departure_net());
  Transfers none = Transfers::empty(4);
  TbtrEngine engine = build_day_engine(tt, none, {true}, {});
  TransitQuery query;
  query.access = {{0, 0}};
  query.departure = hms(7, 59);
  query.max_transfers = 1;
  struct Case {
    std::uint32_t departure, window;
    std::vector<std::uint32_t> marks;
  };
  const Case cases[] = {
      {hms(7, 59), 59, {hms(7, 59)}},
      {hms(7, 59), 60, {hms(7, 59)}},
      {hms(7, 59), 61, {hms(7, 59), hms(8, 0)}},
      {4294967295u - 90, 200, {4294967295u - 90, 4294967295u - 30}},  // the mark past 32 bits is dropped
  };
  for (const auto& c : cases) {
    query.departure = c.departure;
    auto rows = tbtr_profile(engine, query, c.window);
    std::vector<std::uint32_t> marks;
    for (const auto& r : rows) marks.push_back(r.departure);
    EXPECT_EQ(marks, c.marks) << c.window;
  }
  // From 07:59 nothing can be caught before 08:00 and the profile row of 07:59 holds the 08:00 answers.
  query.departure = hms(7, 59);
  auto rows = tbtr_profile(engine, query, 61);
  EXPECT_EQ(rows[0].arrivals[3], hms(8, 20));
  EXPECT_EQ(rows[1].arrivals[3], hms(8, 20));
  const double median[] = {50};
  // Travel times 21 and 20 minutes; the origin itself is 0.
  EXPECT_EQ(tbtr_percentile_row(engine, 61, 4, median, query),
            (std::vector<std::uint32_t>{0, hms(0, 3), hms(0, 11), hms(0, 21)}));
}

TEST(TbtrEngine, ProfileKeepsFewerRidesOfEarlierMarks) {
  // Access at O (0 s) and at B (600 s). At 08:01 trip u (B -> C, 08:10) is caught only as a second ride, via
  // O -> B; at 08:00 it is caught directly from B, which leaves a ride for w (C -> D) with max_transfers 1.
  NetPlan net;
  net.stops = 4;
  net.patterns = {{0, 1}, {1, 2}, {2, 3}};
  net.trips = {
      {0, passes({hms(8, 1), hms(8, 5)})},
      {1, passes({hms(8, 10), hms(8, 20)})},
      {2, passes({hms(8, 25), hms(8, 30)})},
  };
  Timetable tt = make_timetable(net);
  Transfers none = Transfers::empty(4);
  TbtrEngine engine = build_day_engine(tt, none, {true}, {});
  TransitQuery query;
  query.access = {{0, 0}, {1, 600}};
  query.departure = hms(8, 0);
  query.max_transfers = 1;
  auto rows = tbtr_profile(engine, query, 61);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].arrivals, (std::vector<std::uint32_t>{hms(8, 0), hms(8, 5), hms(8, 20), hms(8, 30)}));
  EXPECT_EQ(rows[1].arrivals, (std::vector<std::uint32_t>{hms(8, 1), hms(8, 5), hms(8, 20), kUnreached}));
}

}  // namespace tbtr_engine_tests
