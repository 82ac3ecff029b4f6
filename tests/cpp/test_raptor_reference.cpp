// The round-based search against a brute-force reference on seeded random networks.
//
// The reference knows nothing of patterns, queues or labels: round k tries every trip (today and, shifted back a
// day, yesterday) from every stop reached with fewer rides, then walks one footpath from each stop whose ride
// arrival beat everything known before the round. Access stops are never walked from.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/routers/raptor/search.h"
#include "raptor_fixtures.h"

namespace raptor_reference_tests {

using namespace pelmor;
using pelmor::testing::Network;

namespace {

// Held in 64 bits so that a 32-bit time plus seconds compares against it without wrapping; a sum
// that reaches it does not fit a time and is dropped.
constexpr std::uint64_t kMax = 4294967295u;

// Both tables have one row per round, 0 through max_rides, and one entry per stop; round 0 holds
// the access arrivals in both.
struct Reference {
  std::vector<std::vector<std::uint32_t>> best;      // per round: earliest arrival with at most that many rides
  std::vector<std::vector<std::uint32_t>> improved;  // per round: the arrival that beat the previous round, or none
};

// Recomputes every round from scratch on the previous round's best row, so a round's rides can
// only start from stops reached with fewer rides, never from stops reached earlier in the same
// round.
Reference reference(const Network& net, const TransitQuery& q, std::uint32_t departure) {
  const Timetable& tt = net.timetable;
  const std::uint32_t n = tt.stop_count, rides = q.max_rides();
  Reference out;
  std::vector<std::uint32_t> e(n, kUnreached);
  for (const auto& a : q.access) {
    // Duplicate access stops keep the smaller arrival; for example, departure kMax - 10 with 30 s
    // of access does not fit and leaves the stop unreached.
    std::uint64_t t = std::uint64_t{departure} + a.seconds;
    if (t < kMax) e[a.stop] = std::min<std::uint32_t>(e[a.stop], static_cast<std::uint32_t>(t));
  }
  out.best.push_back(e);
  out.improved.push_back(e);
  for (std::uint32_t k = 1; k <= rides; ++k) {
    const std::vector<std::uint32_t>& before = out.best.back();
    std::vector<std::uint32_t> ride(n, kUnreached);
    for (std::uint32_t trip = 0; trip < tt.trip_count(); ++trip) {
      auto times = tt.trip_stop_times(trip);
      auto stops = tt.pattern_stops_of(tt.trip_patterns[trip]);
      const std::uint32_t service = tt.trip_services[trip];
      // A shift of kDay runs yesterday's services, moving the times back a day; the boarding test
      // adds the shift to the known arrival instead of subtracting it from the departure, so
      // nothing goes negative.
      for (std::uint32_t shift : {0u, kDay}) {
        if (!service_active(shift ? q.active_previous_day : q.active_today, service)) continue;
        // Once aboard, the trip is held to its last stop, so boarding at its first reachable
        // position gives every arrival a later boarding could.
        bool aboard = false;
        for (std::size_t i = 0; i < stops.size(); ++i) {
          if (aboard) {
            // A shifted arrival before midnight would be negative and is clamped to 0; for
            // example, 23:55 yesterday becomes 0, which counts as early.
            std::uint32_t a = times[i].arrival < shift ? 0 : times[i].arrival - shift;
            ride[stops[i]] = std::min(ride[stops[i]], a);
          } else if (i + 1 < stops.size() && before[stops[i]] != kUnreached &&
                     std::uint64_t{before[stops[i]]} + shift <= times[i].departure) {
            // The last stop of a pattern is never a boarding position, and the boarding test reads
            // the previous round's row, which limits a round to one ride.
            aboard = true;
          }
        }
      }
    }
    // Only arrivals strictly earlier than the previous best count as improvements; an equal
    // arrival is not one.
    std::vector<std::uint32_t> improved(n, kUnreached);
    for (std::uint32_t s = 0; s < n; ++s)
      if (ride[s] < before[s]) improved[s] = ride[s];
    // Walking is one footpath from an improved stop, never chained, and a walk must beat the
    // previous round's best at its target.
    std::vector<std::uint32_t> walked = improved;
    for (std::uint32_t s = 0; s < n; ++s) {
      if (improved[s] == kUnreached) continue;
      for (const Transfer& f : net.transfers.from(s)) {
        std::uint64_t a = std::uint64_t{improved[s]} + f.duration;
        if (a < kMax && a < before[f.to]) walked[f.to] = std::min<std::uint32_t>(walked[f.to], static_cast<std::uint32_t>(a));
      }
    }
    // The best row is the previous best merged with this round's rides and walks; the improved row
    // is the rides and walks alone.
    std::vector<std::uint32_t> best = before;
    for (std::uint32_t s = 0; s < n; ++s) best[s] = std::min(best[s], walked[s]);
    out.best.push_back(best);
    out.improved.push_back(walked);
  }
  return out;
}

// Departures fall either in the first six hours or up to 27:59 to reach past midnight;
// max_transfers runs 0 to 4, and egress seconds run 0 to 299.
TransitQuery random_query(std::mt19937& rng, std::uint32_t stops) {
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  TransitQuery q;
  q.access = {{pick(stops), 0}};
  for (std::uint32_t i = 0, extra = pick(3); i < extra; ++i) q.access.push_back({pick(stops), pick(10) * 60});
  for (std::uint32_t i = 0, count = 1 + pick(3); i < count; ++i) q.egress.push_back({pick(stops), pick(300)});
  for (int s = 0; s < 3; ++s) {
    q.active_today.push_back(pick(4) != 0);
    q.active_previous_day.push_back(pick(3) == 0);
  }
  q.departure = (pick(2) ? pick(6 * 60) : pick(28 * 60)) * 60;
  q.max_transfers = static_cast<std::uint8_t>(pick(5));
  return q;
}

// A journey is a chain of legs that exists in the network and never leaves before the previous leg arrives.
void expect_valid(const Network& net, const TransitQuery& q, const Journey& j) {
  const Timetable& tt = net.timetable;
  ASSERT_GE(j.legs.size(), 3u);
  const JourneyLeg& access = j.legs.front();
  ASSERT_EQ(access.kind, JourneyLegKind::Access);
  EXPECT_EQ(access.departure, j.departure);
  // The expected arrival uses the per-stop access seconds, which covers access lists naming a stop
  // twice.
  EXPECT_EQ(access.arrival, j.departure + access_seconds_by_stop(tt.stop_count, q)[access.stop()]);
  const JourneyLeg& egress = j.legs.back();
  ASSERT_EQ(egress.kind, JourneyLegKind::Egress);
  EXPECT_TRUE(std::ranges::any_of(q.egress, [&](const StopSeconds& e) {
    return e.stop == egress.stop() && egress.arrival == egress.departure + e.seconds;
  }));
  EXPECT_EQ(j.arrival, egress.arrival);
  std::uint32_t stop = access.stop(), time = access.arrival;
  for (std::size_t i = 1; i + 1 < j.legs.size(); ++i) {
    const JourneyLeg& l = j.legs[i];
    EXPECT_GE(l.departure, time);
    EXPECT_EQ(l.from_stop, stop);
    if (l.kind == JourneyLegKind::Transit) {
      auto times = tt.trip_stop_times(l.trip);
      auto stops = tt.pattern_stops_of(tt.trip_patterns[l.trip]);
      ASSERT_LT(l.board_position, l.alight_position);
      ASSERT_LT(l.alight_position, stops.size());
      EXPECT_EQ(stops[l.board_position], l.board_stop());
      EXPECT_EQ(stops[l.alight_position], l.alight_stop());
      // The day shift is recovered from the boarding stop's timetable departure, so a leg is valid
      // only on today's or yesterday's run of its trip.
      const std::uint32_t shift = times[l.board_position].departure - l.departure;
      ASSERT_TRUE(shift == 0 || shift == kDay);
      EXPECT_TRUE(service_active(shift ? q.active_previous_day : q.active_today, tt.trip_services[l.trip]));
      EXPECT_EQ(l.arrival, times[l.alight_position].arrival - shift);
    } else {
      ASSERT_EQ(l.kind, JourneyLegKind::Transfer);
      auto walks = net.transfers.from(l.from_stop);
      EXPECT_TRUE(std::ranges::any_of(walks, [&](const Transfer& f) {
        return f.to == l.to_stop && l.arrival - l.departure == f.duration;
      }));
      EXPECT_NE(j.legs[i - 1].kind, JourneyLegKind::Access) << "walked from an access stop";
    }
    stop = l.to_stop;
    time = l.arrival;
  }
  EXPECT_EQ(egress.stop(), stop);
  EXPECT_EQ(egress.departure, time);
  // A journey made only of access and egress is not accepted; it needs a ride.
  EXPECT_GE(j.rides(), 1u);
  EXPECT_LE(j.rides(), q.max_rides());
}

}  // namespace

// Checks the best and improved rows of every round, then the earliest-arrival row, then the
// journeys against the reference.
TEST(RaptorReference, EarliestArrivalsEqualABruteForceSearch) {
  std::mt19937 rng(2024);
  int compared = 0;
  for (int instance = 0; instance < 500; ++instance) {
    const std::uint32_t stops = 4 + static_cast<std::uint32_t>(rng() % 24);
    Network net = pelmor::testing::random_network(rng, stops, 2 + static_cast<std::uint32_t>(rng() % 20));
    for (int query = 0; query < 4; ++query) {
      TransitQuery q = random_query(rng, stops);
      Reference ref = reference(net, q, q.departure);
      SCOPED_TRACE(::testing::Message() << "instance " << instance << " query " << query);

      RaptorSearch search(net.timetable, net.transfers, q);
      run_raptor(search, q.departure);
      for (std::uint32_t k = 0; k <= q.max_rides(); ++k) {
        ASSERT_TRUE(std::ranges::equal(search.best_arrivals(k), ref.best[k])) << "round " << k;
        ASSERT_TRUE(std::ranges::equal(search.arrivals(k), ref.improved[k])) << "round " << k;
      }
      TimeRow row = raptor_earliest_arrivals(net.timetable, net.transfers, q);
      for (std::uint32_t s = 0; s < stops; ++s)
        EXPECT_EQ(row[s].value_or(kUnreached), ref.best.back()[s]);

      // Journeys: valid chains, a Pareto front over (arrival, rides), the earliest arrival among them.
      auto journeys = raptor_journeys_at(net.timetable, net.transfers, q);
      for (std::size_t i = 0; i < journeys.size(); ++i) {
        expect_valid(net, q, journeys[i]);
        if (i > 0) {
          // Journeys are ordered by more rides and strictly earlier arrival, so the last is the
          // earliest.
          EXPECT_GT(journeys[i].rides(), journeys[i - 1].rides());
          EXPECT_LT(journeys[i].arrival, journeys[i - 1].arrival);
        }
      }
      // Rounds start at 1 because a journey needs a ride; a round-0 access arrival at an egress
      // stop is not a journey.
      std::uint64_t earliest = kMax;
      for (const auto& e : q.egress)
        for (std::uint32_t k = 1; k <= q.max_rides(); ++k)
          if (ref.improved[k][e.stop] != kUnreached)
            earliest = std::min<std::uint64_t>(earliest, std::uint64_t{ref.improved[k][e.stop]} + e.seconds);
      if (earliest < kMax) {
        ASSERT_FALSE(journeys.empty());
        EXPECT_EQ(journeys.back().arrival, earliest);
        ++compared;
      } else {
        EXPECT_TRUE(journeys.empty());
      }
    }
  }
  // Guards against random networks too sparse to exercise the comparison; 500 of the 2000 queries
  // must reach an egress.
  EXPECT_GT(compared, 500) << "the random networks should connect often enough";
}

// Over a window every journey is valid, left within the window, and not dominated by one that leaves no earlier
// with no more rides.
TEST(RaptorReference, WindowProfilesAreValidAndNonDominated) {
  std::mt19937 rng(77);
  for (int instance = 0; instance < 200; ++instance) {
    const std::uint32_t stops = 4 + static_cast<std::uint32_t>(rng() % 16);
    Network net = pelmor::testing::random_network(rng, stops, 2 + static_cast<std::uint32_t>(rng() % 12));
    TransitQuery q = random_query(rng, stops);
    const std::uint32_t window = 60 + static_cast<std::uint32_t>(rng() % 7200);
    SCOPED_TRACE(::testing::Message() << "instance " << instance);
    auto journeys = raptor_journeys_in_window(net.timetable, net.transfers, q, window);
    for (std::size_t i = 0; i < journeys.size(); ++i) {
      const Journey& a = journeys[i];
      expect_valid(net, q, a);
      EXPECT_GE(a.departure, q.departure);
      EXPECT_LT(a.departure, q.departure + window);
      if (i > 0) {
        const Journey& p = journeys[i - 1];
        // Journeys are ordered by departure, with ties by fewer rides.
        EXPECT_TRUE(p.departure < a.departure || (p.departure == a.departure && p.rides() < a.rides()));
      }
      // Any journey leaving no earlier with no more rides must arrive strictly later; otherwise a
      // would be dominated.
      for (const Journey& b : journeys)
        if (&a != &b && b.departure >= a.departure && b.rides() <= a.rides()) {
          EXPECT_LT(a.arrival, b.arrival);
        }
    }
  }
}

}  // namespace raptor_reference_tests
