#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/routers/raptor/matrices.h"
#include "core/routers/raptor/search.h"
#include "raptor_fixtures.h"

namespace raptor_matrices_tests {

using namespace pelmor;
using pelmor::testing::hm;
using pelmor::testing::Network;
using pelmor::testing::NetworkBuilder;
using pelmor::testing::query_from;

namespace {

constexpr std::uint32_t kMax = 4294967295u;

// O reaches X on one trip leaving 08:05 and arriving 08:10; Q is an access stop 30 s away; U is never reached.
enum : std::uint32_t { O, X, Q, U, kStops };

Network mark_network() {
  NetworkBuilder b(kStops);
  b.trip_at(b.pattern({O, X}), {hm(8, 5), hm(8, 10)});
  b.trip_at(b.pattern({U, O}), {hm(7, 0), hm(7, 5)});
  return b.build();
}

TransitQuery mark_query(std::uint32_t departure) {
  TransitQuery q = query_from(O, departure);
  q.access = {{O, 0}, {Q, 30}};
  return q;
}

std::vector<std::uint32_t> marks_of(const std::vector<MarkArrivals>& arrivals) {
  std::vector<std::uint32_t> out;
  for (const auto& m : arrivals) out.push_back(m.mark);
  return out;
}

}  // namespace

TEST(RaptorWindowArrivals, OneMarkPerStartedMinute) {
  Network net = mark_network();
  struct Case {
    std::uint32_t departure, window;
    std::vector<std::uint32_t> marks;
  };
  const Case cases[] = {
      {hm(8, 0), 59, {hm(8, 0)}},
      {hm(8, 0), 60, {hm(8, 0)}},
      {hm(8, 0), 61, {hm(8, 0), hm(8, 1)}},
      {hm(8, 0), 240, {hm(8, 0), hm(8, 1), hm(8, 2), hm(8, 3)}},
      {kMax - 30, 120, {kMax - 30}},                // the second mark does not fit
      {kMax - 60, 120, {kMax - 60, kMax}},          // ... and here it just does
      {kMax - 5, kMax, {kMax - 5}},                 // a huge window near the end of time
  };
  for (const auto& c : cases) {
    TransitQuery q = mark_query(c.departure);
    RaptorSlot slot;
    auto arrivals = raptor_window_arrivals(slot, net.timetable, net.transfers, q, c.window);
    EXPECT_EQ(marks_of(arrivals), c.marks) << c.departure << " + " << c.window;
  }

  TransitQuery q = mark_query(hm(8, 0));
  RaptorSlot slot;
  auto arrivals = raptor_window_arrivals(slot, net.timetable, net.transfers, q, 240);
  for (const auto& m : arrivals) {
    EXPECT_EQ(m.arrivals, (std::vector<std::uint32_t>{m.mark, hm(8, 10), m.mark + 30, kMax})) << m.mark;
  }
}

// X is 600, 540, 480 and 420 s away from the four marks 08:00..08:03.
TEST(RaptorPercentileRow, NearestRankOverTheMarks) {
  Network net = mark_network();
  TransitQuery q = mark_query(hm(8, 0));
  const std::vector<double> percentiles = {0, 25, 50, 100, 70};
  RaptorSlot slot;
  auto row = raptor_percentile_row(slot, net.timetable, net.transfers, q, 240, kStops, percentiles);
  const std::vector<std::uint32_t> expected = {
      0,    0,    0,    0,    0,     // the origin
      420,  480,  540,  600,  540,   // 50 of 4 values takes index 2; 70 takes floor(2.1 + 0.5)
      30,   30,   30,   30,   30,    // reached by its access only
      kMax, kMax, kMax, kMax, kMax,  // never reached
  };
  EXPECT_EQ(row, expected);

  // A single mark: every percentile gives its travel time.
  auto single = raptor_percentile_row(slot, net.timetable, net.transfers, q, 60, kStops, percentiles);
  EXPECT_EQ(std::vector<std::uint32_t>(single.begin() + 5, single.begin() + 10),
            (std::vector<std::uint32_t>(5, 600)));

  // At the end of time Q's access arrival does not fit a time of day, yet its 30 s of access still count.
  auto late = raptor_percentile_row(slot, net.timetable, net.transfers, mark_query(kMax - 10), 60, kStops, percentiles);
  EXPECT_EQ(std::vector<std::uint32_t>(late.begin() + 10, late.begin() + 15), (std::vector<std::uint32_t>(5, 30)));
}

TEST(RaptorPercentileRow, PointsThroughTheirEgressLinks) {
  Network net = mark_network();
  TransitQuery q = mark_query(hm(8, 0));
  const std::vector<double> percentiles = {0, 50, 100};
  const std::vector<std::vector<StopSeconds>> destinations = {
      {{X, 100}},               // 520, 580, 640, 700
      {{Q, 10}},                // access only: 30 + 10
      {},                       // no links
      {{U, 5}},                 // a link to an unreached stop
      {{X, kMax}, {O, 5}},      // the overflowing link is skipped
      {{Q, kMax - 20}},         // the access-only sum overflows
      {{X, 100}, {O, 620}},     // the smaller of the two per mark
  };
  RaptorSlot slot;
  auto row = raptor_percentile_row_from_point(slot, net.timetable, net.transfers, q, 240, kStops, destinations,
                                              percentiles);
  const std::vector<std::uint32_t> expected = {
      520,  640,  700,   //
      40,   40,   40,    //
      kMax, kMax, kMax,  //
      kMax, kMax, kMax,  //
      5,    5,    5,     //
      kMax, kMax, kMax,  //
      520,  620,  620,   //
  };
  EXPECT_EQ(row, expected);
}

// Rows of origins that share a slot equal those computed on a fresh search, also when max_transfers changes
// between origins; the reset search holds exactly the arrays of a new one.
TEST(RaptorSlot, ReusedSlotEqualsAFreshSearch) {
  std::mt19937 rng(11);
  Network net = pelmor::testing::random_network(rng, 30, 25);
  const std::uint8_t max_transfers[] = {2, 2, 0, 5, 2, 2, 1};
  std::vector<TransitQuery> queries;
  for (std::size_t i = 0; i < std::size(max_transfers); ++i) {
    TransitQuery q = query_from(static_cast<std::uint32_t>(rng() % 30), static_cast<std::uint32_t>(rng() % 86400),
                                max_transfers[i]);
    q.active_today = {true, false, true};
    q.active_previous_day = {true, true, false};
    queries.push_back(q);
  }
  const std::vector<double> percentiles = {0, 50, 90};
  RaptorSlot shared, shared_percentiles;
  for (const auto& q : queries) {
    RaptorSlot fresh;
    EXPECT_EQ(raptor_travel_time_row(shared, net.timetable, net.transfers, q),
              raptor_travel_time_row(fresh, net.timetable, net.transfers, q));
    RaptorSlot fresh_percentiles;
    EXPECT_EQ(raptor_percentile_row(shared_percentiles, net.timetable, net.transfers, q, 1800, 30, percentiles),
              raptor_percentile_row(fresh_percentiles, net.timetable, net.transfers, q, 1800, 30, percentiles));
  }

  // The whole state after a reset and a run, on a small network (most stops touched) and on a sparse one (few).
  for (std::uint32_t stops : {30u, 600u}) {
    Network sized = pelmor::testing::random_network(rng, stops, 25);
    auto origin = [&](std::uint32_t i) {
      TransitQuery q = queries[i];
      q.access = {{static_cast<std::uint32_t>(rng() % stops), 0}};
      return q;
    };
    const TransitQuery first = origin(0), second = origin(1);
    RaptorSearch used(sized.timetable, sized.transfers, first);
    run_raptor(used, first.departure);
    run_raptor(used, first.departure / 2);
    reset_raptor_search(used, second);
    run_raptor(used, second.departure);
    RaptorSearch fresh(sized.timetable, sized.transfers, second);
    run_raptor(fresh, second.departure);
    for (std::uint32_t k = 0; k <= used.max_rides(); ++k) {
      EXPECT_TRUE(std::ranges::equal(used.arrivals(k), fresh.arrivals(k))) << stops << " stops, round " << k;
      EXPECT_TRUE(std::ranges::equal(used.best_arrivals(k), fresh.best_arrivals(k))) << stops << " stops, round " << k;
      EXPECT_TRUE(std::ranges::equal(used.labels(k), fresh.labels(k))) << stops << " stops, round " << k;
    }
  }
}

}  // namespace raptor_matrices_tests
