// Journeys to one stop on runs pruned by that stop against the same journeys on full runs, on seeded random
// networks: the footpaths as generated (not closed, zero seconds and self-loops included) and their shortest-walk
// closure, whole-minute times so that equal arrivals are common.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/routers/raptor/search.h"
#include "raptor_fixtures.h"

namespace raptor_pruned_tests {

using namespace pelmor;
using pelmor::testing::hm;
using pelmor::testing::Network;
using pelmor::testing::NetworkBuilder;
using pelmor::testing::query_from;

namespace {

// Every shortest walk of the network's footpaths as one footpath (Floyd-Warshall over the few stops).
Transfers closed_footpaths(const Network& net) {
  const std::uint32_t n = net.timetable.stop_count;
  std::vector<std::uint64_t> d(std::size_t{n} * n, kUnreached);
  for (std::uint32_t s = 0; s < n; ++s)
    for (const Transfer& f : net.transfers.from(s))
      if (s != f.to) d[std::size_t{s} * n + f.to] = std::min<std::uint64_t>(d[std::size_t{s} * n + f.to], f.duration);
  for (std::uint32_t m = 0; m < n; ++m)
    for (std::uint32_t a = 0; a < n; ++a)
      for (std::uint32_t b = 0; b < n; ++b)
        d[std::size_t{a} * n + b] = std::min(d[std::size_t{a} * n + b], d[std::size_t{a} * n + m] + d[std::size_t{m} * n + b]);
  std::vector<TransferRow> rows;
  for (std::uint32_t a = 0; a < n; ++a)
    for (std::uint32_t b = 0; b < n; ++b)
      if (a != b && d[std::size_t{a} * n + b] < kUnreached)
        rows.push_back({a, b, static_cast<std::uint32_t>(d[std::size_t{a} * n + b]), 0.0});
  return transfers_from_edges(n, rows).value();
}

// A stop-to-stop query as route_between_stops makes it, now and then with more access entries or egress seconds.
TransitQuery random_query(std::mt19937& rng, std::uint32_t stops) {
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  TransitQuery q;
  q.access = {{pick(stops), 0}};
  if (pick(4) == 0) q.access.push_back({pick(stops), pick(5) * 60});
  q.egress = {{pick(stops), pick(4) == 0 ? pick(300) : 0}};
  for (int s = 0; s < 3; ++s) {
    q.active_today.push_back(pick(4) != 0);
    q.active_previous_day.push_back(pick(3) == 0);
  }
  q.departure = (pick(2) ? pick(6 * 60) : pick(28 * 60)) * 60;
  q.max_transfers = static_cast<std::uint8_t>(pick(5));
  return q;
}

}  // namespace

TEST(RaptorStopJourneys, EqualTheJourneysOfFullRuns) {
  std::mt19937 rng(4242);
  int with_journeys = 0, pruned_somewhere = 0;
  for (int instance = 0; instance < 400; ++instance) {
    const std::uint32_t stops = 4 + static_cast<std::uint32_t>(rng() % 40);
    const Network net = pelmor::testing::random_network(rng, stops, 2 + static_cast<std::uint32_t>(rng() % 50));
    const Transfers closed = closed_footpaths(net);
    for (const Transfers* footpaths : {&net.transfers, &closed}) {
      // One slot for every pruned query, as the module's single queries share one with the one-to-all rows.
      RaptorSlot slot;
      for (int query = 0; query < 6; ++query) {
        const TransitQuery q = random_query(rng, stops);
        const std::uint32_t window = query % 2 ? 60 + static_cast<std::uint32_t>(rng() % 7200) : 0;
        SCOPED_TRACE(::testing::Message() << "instance " << instance << (footpaths == &closed ? " closed" : " as generated")
                                          << " query " << query << " window " << window);
        const auto full = window ? raptor_journeys_in_window(net.timetable, *footpaths, q, window)
                                 : raptor_journeys_at(net.timetable, *footpaths, q);
        const auto pruned = window ? raptor_stop_journeys_in_window(slot, net.timetable, *footpaths, q, window)
                                   : raptor_stop_journeys_at(slot, net.timetable, *footpaths, q);
        ASSERT_EQ(pruned, full);
        with_journeys += !full.empty();
        if (!window) {
          // The pruned run really leaves stops out, and the slot goes back to full rows after it.
          const TimeRow row = raptor_earliest_arrivals(net.timetable, *footpaths, q);
          const auto left = slot->best_arrivals(slot->max_rides());
          pruned_somewhere += !std::ranges::equal(left, row, [](std::uint32_t a, const std::optional<std::uint32_t>& b) {
            return a == b.value_or(kUnreached);
          });
          ASSERT_EQ(raptor_travel_time_row(slot, net.timetable, *footpaths, q), row);
        }
      }
    }
  }
  EXPECT_GT(with_journeys, 1000) << "the random networks should connect often enough";
  EXPECT_GT(pruned_somewhere, 200) << "the pruning should leave stops out often";
}

// A trip that ran yesterday reaches B before midnight and leaves it after: shifted back a day its arrival at B is
// negative, which must count as early rather than as past the target's limit, or the pruned scan stops before the
// boarding and only the slow direct ride is found.
TEST(RaptorStopJourneys, PreviousDayTripReachingItsBoardingStopBeforeMidnight) {
  enum : std::uint32_t { O, B, C, kStops };
  NetworkBuilder b(kStops);
  b.trip_at(b.pattern({O, C}), {hm(0, 5), hm(3, 0)});
  b.trip_at(b.pattern({O, B}), {hm(0, 5), hm(0, 10)});
  b.trip(b.pattern({B, C}), {{hm(23, 55), hm(24, 15)}, {hm(24, 30), hm(24, 30)}}, 1);
  Network net = b.build();
  TransitQuery q = query_from(O, hm(0, 5));
  q.active_today = {true, false};
  q.active_previous_day = {false, true};
  q.egress = {{C, 0}};
  const auto full = raptor_journeys_at(net.timetable, net.transfers, q);
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(full[1].arrival, hm(0, 30));
  RaptorSlot slot;
  EXPECT_EQ(raptor_stop_journeys_at(slot, net.timetable, net.transfers, q), full);
}

}  // namespace raptor_pruned_tests
