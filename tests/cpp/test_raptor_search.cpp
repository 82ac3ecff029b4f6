#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/routers/raptor/search.h"
#include "raptor_fixtures.h"

namespace raptor_search_tests {

using namespace pelmor;
using pelmor::testing::hm;
using pelmor::testing::Network;
using pelmor::testing::NetworkBuilder;
using pelmor::testing::query_from;

namespace {

std::vector<std::uint32_t> transit_trips(const Journey& j) {
  std::vector<std::uint32_t> out;
  for (const auto& l : j.legs)
    if (l.kind == JourneyLegKind::Transit) out.push_back(l.trip);
  return out;
}

}  // namespace

// Equal arrivals in one round: the ride on the smaller trip index wins whichever pattern is scanned first, and a
// ride beats a footpath even when the footpath's chain rides a smaller trip.
TEST(RaptorSearch, EqualArrivalsAreSettledByTheTokenList) {
  enum : std::uint32_t { O1, O2, X, Y, kStops };
  NetworkBuilder b(kStops);
  std::uint32_t to_y = b.pattern({O1, Y});
  std::uint32_t from_o1 = b.pattern({O1, X});
  std::uint32_t from_o2 = b.pattern({O2, X});
  std::uint32_t via_y = b.trip_at(to_y, {hm(8, 0), hm(8, 25)});
  std::uint32_t first = b.trip_at(from_o1, {hm(8, 0), hm(8, 30)});
  std::uint32_t second = b.trip_at(from_o2, {hm(8, 5), hm(8, 30)});
  b.footpath(Y, X, 300);
  Network net = b.build();
  ASSERT_LT(net.trip(via_y), net.trip(first));
  ASSERT_LT(net.trip(first), net.trip(second));

  // The access order decides which pattern is queued, and so scanned, first.
  const std::vector<std::vector<StopSeconds>> access_orders = {{{O1, 0}, {O2, 0}}, {{O2, 0}, {O1, 0}}};
  for (const auto& access : access_orders) {
    TransitQuery q = query_from(O1, hm(8, 0), 0);
    q.access = access;
    q.egress = {{X, 0}};
    auto journeys = raptor_journeys_at(net.timetable, net.transfers, q);
    ASSERT_EQ(journeys.size(), 1u);
    EXPECT_EQ(journeys[0].arrival, hm(8, 30));
    EXPECT_EQ(transit_trips(journeys[0]), std::vector<std::uint32_t>{net.trip(first)}) << "access " << access[0].stop;
    EXPECT_EQ(journeys[0].legs.size(), 3u) << "the footpath from Y ties and loses";
  }
}

// B and A, reached in that order by one ride, both walk to X in the same time: the footpath relaxed second ties,
// and its smaller token (from A) must take the label, whichever stop was marked first.
TEST(RaptorSearch, EqualFootpathArrivalsGoToTheSmallerFromStop) {
  enum : std::uint32_t { O, A, B, X, kStops };
  NetworkBuilder b(kStops);
  std::uint32_t ride = b.trip_at(b.pattern({O, B, A}), {hm(8, 0), hm(8, 5), hm(8, 10)});
  b.footpath(B, X, 600);
  b.footpath(A, X, 300);
  Network net = b.build();
  TransitQuery q = query_from(O, hm(8, 0), 0);
  q.egress = {{X, 0}};
  auto journeys = raptor_journeys_at(net.timetable, net.transfers, q);
  ASSERT_EQ(journeys.size(), 1u);
  const std::vector<JourneyLeg> legs = {
      JourneyLeg::access(O, hm(8, 0), hm(8, 0)),
      JourneyLeg::transit(0, 2, net.trip(ride), O, A, hm(8, 0), hm(8, 10)),
      JourneyLeg::transfer(A, X, hm(8, 10), hm(8, 15)),
      JourneyLeg::egress(X, hm(8, 15), hm(8, 15)),
  };
  EXPECT_EQ(journeys[0].legs, legs);
}

TEST(RaptorSearch, PreviousDayTrips) {
  enum : std::uint32_t { O, X, kStops };
  NetworkBuilder b(kStops);
  std::uint32_t p = b.pattern({O, X});
  b.trip_at(p, {hm(24, 10), hm(24, 40)}, 1);
  b.trip_at(p, {hm(25, 0), hm(25, 30)}, 2);
  Network net = b.build();

  struct Case {
    const char* name;
    std::uint32_t departure;
    std::vector<bool> today, previous_day;
    std::optional<std::uint32_t> at_x;
  };
  const std::uint32_t late = 4294967295u - 100;
  const Case cases[] = {
      {"ran yesterday: boarded and shifted back a day", hm(0, 5), {}, {false, true}, hm(0, 40)},
      {"ready plus a day equal to the departure", hm(0, 10), {}, {false, true}, hm(0, 40)},
      {"second trip when the first one left", hm(0, 11), {}, {false, true, true}, hm(1, 30)},
      {"no service ran yesterday", hm(0, 5), {false, true}, {false, false}, hm(24, 40)},
      {"only a service without trips ran yesterday", hm(0, 5), {}, {true, false, false}, std::nullopt},
      {"both days: the shifted ride is earlier", hm(0, 5), {false, true}, {false, true}, hm(0, 40)},
      {"ready time plus a day does not fit", late, {}, {true, true, true}, std::nullopt},
  };
  for (const auto& c : cases) {
    TransitQuery q = query_from(O, c.departure, 3);
    q.active_today = c.today;
    q.active_previous_day = c.previous_day;
    auto row = raptor_earliest_arrivals(net.timetable, net.transfers, q);
    EXPECT_EQ(row[X], c.at_x) << c.name;
    EXPECT_EQ(row[O], c.departure) << c.name;
  }

  TransitQuery q = query_from(O, hm(0, 5), 0);
  q.active_today = {};
  q.active_previous_day = {false, true};
  q.egress = {{X, 0}};
  auto journeys = raptor_journeys_at(net.timetable, net.transfers, q);
  ASSERT_EQ(journeys.size(), 1u);
  const JourneyLeg& ride = journeys[0].legs[1];
  EXPECT_EQ(ride, JourneyLeg::transit(0, 1, net.trip(0), O, X, hm(0, 10), hm(0, 40)));
}

// O -> A -> B -> C on three trips, and a footpath from A to W after the first ride.
TEST(RaptorSearch, MaxTransfersBoundsTheRides) {
  enum : std::uint32_t { O, A, B, C, W, kStops };
  NetworkBuilder b(kStops);
  b.trip_at(b.pattern({O, A}), {hm(8, 0), hm(8, 10)});
  b.trip_at(b.pattern({A, B}), {hm(8, 15), hm(8, 25)});
  b.trip_at(b.pattern({B, C}), {hm(8, 30), hm(8, 40)});
  b.footpath(A, W, 120);
  Network net = b.build();

  struct Case {
    std::uint8_t max_transfers;
    std::vector<std::optional<std::uint32_t>> row;
  };
  const auto none = std::nullopt;
  const Case cases[] = {
      {0, {hm(8, 0), hm(8, 10), none, none, hm(8, 12)}},
      {1, {hm(8, 0), hm(8, 10), hm(8, 25), none, hm(8, 12)}},
      {2, {hm(8, 0), hm(8, 10), hm(8, 25), hm(8, 40), hm(8, 12)}},
      {255, {hm(8, 0), hm(8, 10), hm(8, 25), hm(8, 40), hm(8, 12)}},
  };
  for (const auto& c : cases) {
    TransitQuery q = query_from(O, hm(8, 0), c.max_transfers);
    RaptorSearch search(net.timetable, net.transfers, q);
    EXPECT_EQ(search.max_rides(), std::uint32_t{c.max_transfers} + 1);
    EXPECT_EQ(raptor_earliest_arrivals(net.timetable, net.transfers, q), c.row) << int(c.max_transfers);
  }
}

TEST(RaptorSearch, FootpathsOneHopAfterARideNeverFromTheOrigin) {
  enum : std::uint32_t { O, N, A, B, C, kStops };
  NetworkBuilder b(kStops);
  b.trip_at(b.pattern({O, A}), {hm(8, 0), hm(8, 10)});
  b.footpath(O, N, 60);   // from the origin: never walked
  b.footpath(A, B, 60);   // after the ride
  b.footpath(B, C, 60);   // a second hop: never, B was reached on foot
  Network net = b.build();
  auto row = raptor_earliest_arrivals(net.timetable, net.transfers, query_from(O, hm(8, 0)));
  const std::vector<std::optional<std::uint32_t>> expected = {hm(8, 0), std::nullopt, hm(8, 10), hm(8, 11),
                                                              std::nullopt};
  EXPECT_EQ(row, expected);

  // Without any trip nothing but the origin is reached.
  NetworkBuilder lone(2);
  lone.footpath(0, 1, 10);
  Network walk = lone.build();
  auto only = raptor_earliest_arrivals(walk.timetable, walk.transfers, query_from(0, 100));
  EXPECT_EQ(only, (std::vector<std::optional<std::uint32_t>>{100, std::nullopt}));
}

// Two trips of one pattern leave B at the same second; the later one was boarded upstream at A. The earlier trip
// of the pattern order must replace it at B, or C is reached five minutes late.
TEST(RaptorSearch, BoardsTheEarlierTripOfThePatternOnEqualDepartures) {
  enum : std::uint32_t { O, A, B, C, kStops };
  NetworkBuilder b(kStops);
  b.trip_at(b.pattern({O, A}), {hm(8, 0), hm(8, 2)});
  b.trip_at(b.pattern({O, B}), {hm(8, 1), hm(8, 10)});
  std::uint32_t p = b.pattern({A, B, C});
  std::uint32_t h0 = b.trip(p, {{hm(8, 0), hm(8, 0)}, {hm(8, 5), hm(8, 10)}, {hm(8, 20), hm(8, 20)}});
  b.trip(p, {{hm(8, 5), hm(8, 5)}, {hm(8, 10), hm(8, 10)}, {hm(8, 25), hm(8, 25)}});
  Network net = b.build();
  ASSERT_EQ(net.timetable.pattern_count(), 3u) << "both trips share one pattern";

  TransitQuery q = query_from(O, hm(8, 0), 1);
  q.egress = {{C, 0}};
  EXPECT_EQ(raptor_earliest_arrivals(net.timetable, net.transfers, q)[C], hm(8, 20));
  auto journeys = raptor_journeys_at(net.timetable, net.transfers, q);
  ASSERT_EQ(journeys.size(), 1u);
  EXPECT_EQ(journeys[0].legs[2], JourneyLeg::transit(1, 2, net.trip(h0), B, C, hm(8, 10), hm(8, 20)));
}

TEST(RaptorSearch, AccessEntriesThatReachTheEndOfTimeAreIgnored) {
  enum : std::uint32_t { A, B, C, D, kStops };
  NetworkBuilder b(kStops);
  Network net = b.build();
  const std::uint32_t late = 4294967295u - 10;
  TransitQuery q = query_from(A, late);
  q.access = {{A, 10}, {B, 5}, {C, 4294967295u}, {D, 0}, {B, 3}};
  const std::vector<std::optional<std::uint32_t>> expected = {std::nullopt, late + 3, std::nullopt, late};
  EXPECT_EQ(raptor_earliest_arrivals(net.timetable, net.transfers, q), expected);
}

// A loop pattern X O Y O Z: from O the scan starts at O's first position, so Y is reached.
TEST(RaptorSearch, ScansALoopFromItsEarliestMarkedPosition) {
  enum : std::uint32_t { X, O, Y, Z, kStops };
  NetworkBuilder b(kStops);
  b.trip_at(b.pattern({X, O, Y, O, Z}), {hm(8, 0), hm(8, 5), hm(8, 10), hm(8, 15), hm(8, 20)});
  Network net = b.build();
  auto row = raptor_earliest_arrivals(net.timetable, net.transfers, query_from(O, hm(8, 0)));
  EXPECT_EQ(row[Y], hm(8, 10));
  EXPECT_EQ(row[Z], hm(8, 20));
  EXPECT_EQ(row[O], hm(8, 0));
  EXPECT_EQ(row[X], std::nullopt);
}

// The canonical key of a chain walks from its end back to the origin.
TEST(RaptorSearch, CanonicalKeyListsTheChainLastStepFirst) {
  enum : std::uint32_t { O, A, B, C, kStops };
  NetworkBuilder b(kStops);
  std::uint32_t first = b.trip_at(b.pattern({O, A}), {hm(8, 0), hm(8, 10)});
  std::uint32_t second = b.trip_at(b.pattern({B, C}), {hm(8, 20), hm(8, 30)});
  b.footpath(A, B, 90);
  Network net = b.build();
  TransitQuery q = query_from(O, hm(7, 59), 2);
  q.access = {{O, 60}};
  RaptorSearch search(net.timetable, net.transfers, q);
  run_raptor(search, hm(7, 59));
  std::vector<CanonicalToken> key;
  EXPECT_EQ(raptor_canonical_key(search, C, 2, key), hm(7, 59));
  const std::vector<CanonicalToken> expected = {TransitToken{net.trip(second), 0, 0, 1}, TransferToken{A, B, 90},
                                                TransitToken{net.trip(first), 0, 0, 1}, AccessToken{O, 60}};
  EXPECT_EQ(key, expected);
  std::vector<CanonicalToken> unreached;
  EXPECT_THROW(raptor_canonical_key(search, C, 1, unreached), InvariantError);
  try {
    raptor_canonical_key(search, C, 1, unreached);
  } catch (const InvariantError& e) {
    EXPECT_STREQ(e.what(), "internal error: entered unreachable code: canonical key walked an unreached label");
  }
}

}  // namespace raptor_search_tests
