// A search reused across queries keeps what it derived from the timetable and the service flags; every reuse
// must still answer like a search built for the query.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/routers/raptor/search.h"
#include "raptor_fixtures.h"

namespace raptor_reuse_tests {

using namespace pelmor;
using pelmor::testing::hm;
using pelmor::testing::Network;
using pelmor::testing::NetworkBuilder;
using pelmor::testing::query_from;

namespace {

TimeRow fresh_row(const Network& net, const TransitQuery& q) {
  RaptorSearch search(net.timetable, net.transfers, q);
  run_raptor(search, q.departure);
  TimeRow out;
  for (std::uint32_t a : search.best_arrivals(search.max_rides()))
    out.push_back(a == 4294967295u ? std::nullopt : std::optional<std::uint32_t>(a));
  return out;
}

// The same network with the times shifted and the trips moved between the three services: the same shape (stops,
// patterns, trips) with other contents.
Network reshuffled(const Network& net, std::mt19937& rng) {
  Network out = net;
  const std::uint32_t shift = static_cast<std::uint32_t>(rng() % 8) * 900;
  for (StopTime& t : out.timetable.stop_times) t = {t.arrival + shift, t.departure + shift};
  for (std::uint32_t& s : out.timetable.trip_services) s = static_cast<std::uint32_t>(rng() % 3);
  return out;
}

TransitQuery random_query(std::mt19937& rng, std::uint32_t stops) {
  TransitQuery q = query_from(static_cast<std::uint32_t>(rng() % stops), static_cast<std::uint32_t>(rng() % 30) * 3600,
                              static_cast<std::uint8_t>(rng() % 2 ? 3 : rng() % 5));
  if (rng() % 2) q.access.push_back({static_cast<std::uint32_t>(rng() % stops), 120});
  q.active_today.clear();
  q.active_previous_day.clear();
  for (int s = 0; s < 3; ++s) {
    q.active_today.push_back(rng() % 3 != 0);
    q.active_previous_day.push_back(rng() % 3 == 0);
  }
  return q;
}

}  // namespace

// Networks taking turns at one address: each call answers for the network it is given (a trip of the first one
// that ran is not run by the second, and the second runs later).
TEST(RaptorReuse, EarliestArrivalsForgetTheLastTimetable) {
  enum : std::uint32_t { O, A, B, kStops };
  auto build = [](std::uint32_t service, std::uint32_t start) {
    NetworkBuilder b(kStops);
    std::uint32_t p = b.pattern({O, A, B});
    b.trip_at(p, {start, start + 600, start + 1200}, service);
    b.trip_at(p, {start + 3600, start + 4200, start + 4800}, 1);
    return b.build();
  };
  TransitQuery q = query_from(O, hm(8, 0));
  q.active_today = {true, true};

  Network net = build(0, hm(8, 0));
  const Timetable* address = &net.timetable;
  EXPECT_EQ(raptor_earliest_arrivals(net.timetable, net.transfers, q)[B], hm(8, 20));
  net = build(2, hm(8, 0));
  ASSERT_EQ(&net.timetable, address);
  EXPECT_EQ(raptor_earliest_arrivals(net.timetable, net.transfers, q)[B], hm(9, 20));
  net = build(0, hm(6, 0));
  q.departure = hm(6, 0);
  EXPECT_EQ(raptor_earliest_arrivals(net.timetable, net.transfers, q)[B], hm(6, 20));

  // Random sequences: networks of one shape taking turns at one address, other flags, earlier and later
  // departures, other numbers of rides.
  std::mt19937 rng(5);
  for (int instance = 0; instance < 30; ++instance) {
    const Network base = pelmor::testing::random_network(rng, 12, 10);
    net = base;
    for (int call = 0; call < 8; ++call) {
      if (call % 2) net = reshuffled(base, rng);
      const TransitQuery query = random_query(rng, 12);
      SCOPED_TRACE(::testing::Message() << "instance " << instance << " call " << call);
      EXPECT_EQ(raptor_earliest_arrivals(net.timetable, net.transfers, query), fresh_row(net, query));
    }
  }
}

// One slot across origins on two timetables of one shape taken in turns, with departures going up and down and,
// in some instances, service flags that change between origins.
TEST(RaptorReuse, SlotFollowsTimetablesFlagsAndDepartures) {
  std::mt19937 rng(8);
  for (int instance = 0; instance < 40; ++instance) {
    const Network base = pelmor::testing::random_network(rng, 15, 12);
    const Network other = reshuffled(base, rng);
    const TransitQuery first = random_query(rng, 15);
    const bool new_flags = instance % 2;
    RaptorSlot slot;
    for (int origin = 0; origin < 10; ++origin) {
      const Network& net = rng() % 2 ? other : base;
      TransitQuery q = random_query(rng, 15);
      q.max_transfers = first.max_transfers;
      if (!new_flags) {
        q.active_today = first.active_today;
        q.active_previous_day = first.active_previous_day;
      }
      SCOPED_TRACE(::testing::Message() << "instance " << instance << " origin " << origin);
      EXPECT_EQ(raptor_travel_time_row(slot, net.timetable, net.transfers, q), fresh_row(net, q));
    }
  }
}

}  // namespace raptor_reuse_tests
