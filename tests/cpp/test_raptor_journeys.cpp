#include <gtest/gtest.h>

#include <vector>

#include "core/routers/raptor/matrices.h"
#include "core/routers/raptor/search.h"
#include "raptor_fixtures.h"

namespace raptor_journeys_tests {

using namespace pelmor;
using pelmor::testing::hm;
using pelmor::testing::Network;
using pelmor::testing::NetworkBuilder;
using pelmor::testing::query_from;

namespace {

struct Summary {
  std::uint32_t departure, arrival, rides;
  friend bool operator==(const Summary&, const Summary&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Summary& s) {
    return os << "(" << s.departure << ", " << s.arrival << ", " << s.rides << ")";
  }
};

std::vector<Summary> summarize(const std::vector<Journey>& journeys) {
  std::vector<Summary> out;
  for (const auto& j : journeys) out.push_back({j.departure, j.arrival, j.rides()});
  return out;
}

}  // namespace

TEST(DeparturePasses, ListsTheLatestDeparturesToCatchEachTrip) {
  enum : std::uint32_t { O, X, kStops };
  NetworkBuilder b(kStops);
  std::uint32_t out = b.pattern({O, X});
  for (std::uint32_t t : {hm(8, 0), hm(8, 10), hm(8, 20)}) b.trip_at(out, {t, t + 600}, 0);
  b.trip_at(out, {hm(8, 5), hm(8, 15)}, 1);   // not running
  b.trip_at(out, {hm(25, 0), hm(25, 10)}, 2);  // ran yesterday, leaves at 01:00 today
  b.trip_at(out, {hm(24, 0), hm(24, 10)}, 2);  // ran yesterday, leaves at midnight today
  b.trip_at(b.pattern({X, O}), {hm(8, 0), hm(8, 15)}, 0);  // O is its last stop: nothing to catch
  Network net = b.build();

  const std::uint32_t max = 4294967295u;
  struct Case {
    const char* name;
    std::uint32_t departure, window;
    std::vector<StopSeconds> access;
    std::vector<std::uint32_t> passes;
  };
  const Case cases[] = {
      {"window 0", hm(8, 0), 0, {{O, 0}}, {}},
      {"a trip at departure + window is not a pass", hm(8, 0), 1200, {{O, 0}}, {hm(8, 19, 59), hm(8, 10), hm(8, 0)}},
      {"previous-day trip shifted back", hm(0, 30), 3600, {{O, 0}}, {hm(1, 29, 59), hm(1, 0)}},
      {"previous-day trip at midnight", 0, 60, {{O, 0}}, {59, 0}},
      {"access seconds", hm(7, 50), 1200, {{O, 300}}, {hm(8, 9, 59), hm(8, 5), hm(7, 55)}},
      {"a trip exactly the access seconds after a midnight departure", 0, 60, {{O, hm(8, 0)}}, {59, 0}},
      {"duplicates removed", hm(8, 0), 601, {{O, 0}, {O, 0}}, {hm(8, 10), hm(8, 0)}},
      {"last second clamped", max - 5, 100, {{O, 0}}, {max}},
      {"another pattern's first stop", hm(8, 0), 60, {{X, 0}}, {hm(8, 0, 59), hm(8, 0)}},
  };
  for (const auto& c : cases) {
    TransitQuery q = query_from(O, c.departure);
    q.access = c.access;
    q.active_today = {true, false, false};
    q.active_previous_day = {false, false, true};
    EXPECT_EQ(departure_passes(net.timetable, q, c.window), c.passes) << c.name;
  }
}

// One, two and three rides to D arriving 09:00, 08:40 and 08:35; a fourth ride option arriving 08:35 is dropped.
TEST(RaptorJourneys, ParetoSetOverArrivalAndRides) {
  enum : std::uint32_t { O, A, B, C, D, kStops };
  NetworkBuilder b(kStops);
  b.trip_at(b.pattern({O, D}), {hm(8, 0), hm(9, 0)});
  b.trip_at(b.pattern({O, A}), {hm(8, 5), hm(8, 10)});
  b.trip_at(b.pattern({A, D}), {hm(8, 15), hm(8, 40)});
  b.trip_at(b.pattern({A, B}), {hm(8, 11), hm(8, 12)});
  b.trip_at(b.pattern({B, D}), {hm(8, 13), hm(8, 35)});
  b.trip_at(b.pattern({B, C}), {hm(8, 13), hm(8, 14)});
  b.trip_at(b.pattern({C, D}), {hm(8, 15), hm(8, 35)});
  Network net = b.build();
  TransitQuery q = query_from(O, hm(8, 0));
  q.egress = {{D, 0}};
  auto journeys = raptor_journeys_at(net.timetable, net.transfers, q);
  const std::vector<Summary> expected = {{hm(8, 0), hm(9, 0), 1}, {hm(8, 0), hm(8, 40), 2}, {hm(8, 0), hm(8, 35), 3}};
  EXPECT_EQ(summarize(journeys), expected);

  // Bounded to two rides the three-ride journey goes.
  q.max_transfers = 1;
  EXPECT_EQ(summarize(raptor_journeys_at(net.timetable, net.transfers, q)),
            (std::vector<Summary>{expected[0], expected[1]}));
}

TEST(RaptorJourneys, SameArrivalWithMoreRidesIsNotAJourney) {
  enum : std::uint32_t { O, A, D, kStops };
  NetworkBuilder b(kStops);
  b.trip_at(b.pattern({O, D}), {hm(8, 0), hm(9, 0)});
  b.trip_at(b.pattern({O, A}), {hm(8, 5), hm(8, 10)});
  b.trip_at(b.pattern({A, D}), {hm(8, 15), hm(9, 0)});
  Network net = b.build();
  TransitQuery q = query_from(O, hm(8, 0));
  q.egress = {{D, 0}};
  EXPECT_EQ(summarize(raptor_journeys_at(net.timetable, net.transfers, q)),
            (std::vector<Summary>{{hm(8, 0), hm(9, 0), 1}}));
}

TEST(RaptorJourneys, LegsCarryTheirOwnTimes) {
  enum : std::uint32_t { O, A, B, D, kStops };
  NetworkBuilder b(kStops);
  std::uint32_t first = b.trip_at(b.pattern({O, A}), {hm(8, 5), hm(8, 10)});
  std::uint32_t second = b.trip(b.pattern({B, A, D}), {{hm(8, 0), hm(8, 0)}, {hm(8, 10), hm(8, 12)}, {hm(8, 30), hm(8, 31)}});
  b.footpath(A, B, 100);
  Network net = b.build();
  TransitQuery q = query_from(O, hm(8, 0));
  q.access = {{O, 120}};
  q.egress = {{B, 50}, {D, 30}};
  auto journeys = raptor_journeys_at(net.timetable, net.transfers, q);
  ASSERT_EQ(journeys.size(), 1u);
  // B is reached on foot at 08:11:40; the egress from B is earlier than going on to D.
  const std::vector<JourneyLeg> legs = {
      JourneyLeg::access(O, hm(8, 0), hm(8, 2)),
      JourneyLeg::transit(0, 1, net.trip(first), O, A, hm(8, 5), hm(8, 10)),
      JourneyLeg::transfer(A, B, hm(8, 10), hm(8, 11, 40)),
      JourneyLeg::egress(B, hm(8, 11, 40), hm(8, 12, 30)),
  };
  EXPECT_EQ(journeys[0].legs, legs);
  EXPECT_EQ(journeys[0].departure, hm(8, 0));
  EXPECT_EQ(journeys[0].arrival, hm(8, 12, 30));
  (void)second;
}

// F is reached by a ride at 08:10 and walks on to T; in the same round G's footpath brings F forward to 08:06, after
// F's footpaths were relaxed. The walk to T still left F at 08:10: a transfer leg leaves at its arrival less its own
// duration, not when its from stop was last reached, and the journey rides to F, where that walk left from (not to
// G, walking G -> F -> T).
TEST(RaptorJourneys, ATransferLegLeavesItsDurationBeforeItsArrival) {
  enum : std::uint32_t { O, F, G, T, kStops };
  NetworkBuilder b(kStops);
  const std::uint32_t to_f = b.trip_at(b.pattern({O, F}), {hm(8, 0), hm(8, 10)});
  b.trip_at(b.pattern({O, G}), {hm(8, 0), hm(8, 5)});
  b.footpath(G, F, 60);
  b.footpath(F, T, 50);
  Network net = b.build();
  TransitQuery q = query_from(O, hm(8, 0));
  q.egress = {{T, 0}};
  auto journeys = raptor_journeys_at(net.timetable, net.transfers, q);
  ASSERT_EQ(journeys.size(), 1u);
  const std::vector<JourneyLeg> legs = {
      JourneyLeg::access(O, hm(8, 0), hm(8, 0)),
      JourneyLeg::transit(0, 1, net.trip(to_f), O, F, hm(8, 0), hm(8, 10)),
      JourneyLeg::transfer(F, T, hm(8, 10), hm(8, 10, 50)),
      JourneyLeg::egress(T, hm(8, 10, 50), hm(8, 10, 50)),
  };
  EXPECT_EQ(journeys[0].legs, legs);
}

TEST(RaptorJourneys, EgressTiesGoToTheEarlierEntry) {
  enum : std::uint32_t { O, A, D, kStops };
  NetworkBuilder b(kStops);
  b.trip_at(b.pattern({O, A, D}), {hm(8, 0), hm(8, 10), hm(8, 12)});
  Network net = b.build();
  for (auto egress : {std::vector<StopSeconds>{{A, 120}, {D, 0}}, std::vector<StopSeconds>{{D, 0}, {A, 120}}}) {
    TransitQuery q = query_from(O, hm(8, 0));
    q.egress = egress;
    auto journeys = raptor_journeys_at(net.timetable, net.transfers, q);
    ASSERT_EQ(journeys.size(), 1u);
    EXPECT_EQ(journeys[0].legs.back().stop(), egress[0].stop);
    EXPECT_EQ(journeys[0].arrival, hm(8, 12));
  }
}

TEST(RaptorJourneys, OriginAsDestinationHasNoZeroRideJourney) {
  enum : std::uint32_t { O, A, kStops };
  NetworkBuilder b(kStops);
  b.trip_at(b.pattern({O, A}), {hm(8, 0), hm(8, 10)});
  b.trip_at(b.pattern({A, O}), {hm(8, 20), hm(8, 30)});
  Network net = b.build();
  TransitQuery q = query_from(O, hm(8, 0));
  q.egress = {{O, 0}};
  EXPECT_TRUE(raptor_journeys_at(net.timetable, net.transfers, q).empty());
  EXPECT_EQ(raptor_earliest_arrivals(net.timetable, net.transfers, q)[O], hm(8, 0));
  q.egress.clear();
  EXPECT_TRUE(raptor_journeys_in_window(net.timetable, net.transfers, q, 3600).empty());
}

// From O to D within 08:00-08:30: direct trips at 08:00 (arr 08:30) and 08:20 (arr 08:40), a change at A leaving at
// 08:05 (arr 08:25), and a direct trip at 08:45 (arr 09:10) caught only by waiting past the window.
TEST(RaptorJourneys, WindowProfileOverDepartureArrivalAndRides) {
  enum : std::uint32_t { O, A, D, kStops };
  NetworkBuilder b(kStops);
  std::uint32_t direct = b.pattern({O, D});
  b.trip_at(direct, {hm(8, 0), hm(8, 30)});
  b.trip_at(direct, {hm(8, 20), hm(8, 40)});
  b.trip_at(direct, {hm(8, 45), hm(9, 10)});
  b.trip_at(b.pattern({O, A}), {hm(8, 5), hm(8, 7)});
  b.trip_at(b.pattern({A, D}), {hm(8, 8), hm(8, 25)});
  Network net = b.build();
  TransitQuery q = query_from(O, hm(8, 0));
  q.egress = {{D, 0}};

  auto passes = departure_passes(net.timetable, q, 1800);
  EXPECT_EQ(passes, (std::vector<std::uint32_t>{hm(8, 29, 59), hm(8, 20), hm(8, 5), hm(8, 0)}));
  auto journeys = raptor_journeys_in_window(net.timetable, net.transfers, q, 1800);
  const std::vector<Summary> expected = {
      {hm(8, 0), hm(8, 30), 1}, {hm(8, 5), hm(8, 25), 2}, {hm(8, 20), hm(8, 40), 1}, {hm(8, 29, 59), hm(9, 10), 1}};
  EXPECT_EQ(summarize(journeys), expected);
  EXPECT_EQ(journeys[3].legs.front(), JourneyLeg::access(O, hm(8, 29, 59), hm(8, 29, 59)));

  // The same search driven by hand over the passes gives the same profile.
  RaptorSearch search(net.timetable, net.transfers, q);
  EXPECT_EQ(raptor_journeys(search, passes), journeys);
  EXPECT_TRUE(raptor_journeys_in_window(net.timetable, net.transfers, q, 0).empty());
}

}  // namespace raptor_journeys_tests
