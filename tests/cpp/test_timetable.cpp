/*
 * Checks how TimetableBuilder turns patterns (stop lists with a route) and trips (stop times,
 * source, service) into the flat offset arrays of a Timetable once build_timetable consumes it.
 * Patterns that end up with no trips vanish and later pattern indices move down. Trips within a
 * pattern are ordered by their times, with equal trips kept in insertion order. Trips that
 * overtake are moved into further patterns of the same route, so every pattern stays FIFO. The
 * stop index lists each pattern occurrence, and bad input to add_pattern or add_trip is refused
 * without appending anything.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/timetable.h"

namespace timetable_tests {

using namespace pelmor;

namespace {

using Times = std::vector<StopTime>;

// Trip times at every stop with equal arrival and departure.
Times at_stops(std::initializer_list<std::uint32_t> t) {
  Times out;
  for (auto v : t) out.push_back({v, v});
  return out;
}

// A refused trip fails the test, but ASSERT_TRUE in a void helper returns only from the helper, so
// the calling test keeps running; every trip added here runs on service 0.
void add(TimetableBuilder& b, std::uint32_t pattern, Times times, std::uint32_t source) {
  ASSERT_TRUE(b.add_trip(pattern, std::move(times), source, 0).ok());
}

}  // namespace

// With no trips every pattern is dropped, so the pattern arrays keep only their leading 0, while
// stop_pattern_offsets still holds stop_count + 1 entries (3 stops give four zeros).
TEST(TimetableBuilder, NoTripsGivesEmptyTimetable) {
  TimetableBuilder b(3);
  ASSERT_TRUE(b.add_pattern(std::vector<std::uint32_t>{0, 1}, 0).ok());
  Timetable tt = build_timetable(std::move(b));
  EXPECT_EQ(tt.pattern_count(), 0u);
  EXPECT_EQ(tt.trip_count(), 0u);
  EXPECT_EQ(tt.pattern_stop_offsets, std::vector<std::uint32_t>{0});
  EXPECT_EQ(tt.pattern_trip_offsets, std::vector<std::uint32_t>{0});
  EXPECT_EQ(tt.stop_pattern_offsets, (std::vector<std::uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(tt.stop_count, 3u);
}

// Only patterns 0 and 2 get trips, so old pattern 2 becomes index 1: the routes read 7, 9 and the
// stops 2, 3 of pattern 1 are gone. trip_sources follows pattern order, so source 1 (pattern 0)
// comes before source 0. Pattern 0 holds one trip of two stops, so pattern 1's stop times start at
// offset 2.
TEST(TimetableBuilder, PatternsWithoutTripsVanishAndIndicesCloseUp) {
  TimetableBuilder b(4);
  ASSERT_EQ(b.add_pattern(std::vector<std::uint32_t>{0, 1}, 7).value(), 0u);
  ASSERT_EQ(b.add_pattern(std::vector<std::uint32_t>{2, 3}, 8).value(), 1u);
  ASSERT_EQ(b.add_pattern(std::vector<std::uint32_t>{1, 3}, 9).value(), 2u);
  add(b, 2, at_stops({100, 200}), 0);
  add(b, 0, at_stops({50, 60}), 1);
  Timetable tt = build_timetable(std::move(b));
  ASSERT_EQ(tt.pattern_count(), 2u);
  EXPECT_EQ(tt.pattern_routes, (std::vector<std::uint32_t>{7, 9}));
  EXPECT_EQ(tt.pattern_stops, (std::vector<std::uint32_t>{0, 1, 1, 3}));
  EXPECT_EQ(tt.trip_sources, (std::vector<std::uint32_t>{1, 0}));
  EXPECT_EQ(tt.pattern_stop_time_offsets, (std::vector<std::uint32_t>{0, 2}));
}

// Sources 3 and 1 both leave stop 0 at 100, and 3 comes first because it reaches stop 1 at 150
// rather than 200. Sources 0 and 2 are identical and keep their insertion order. Both reach stop 2
// at 300 together with source 1, and that tie does not split the pattern.
TEST(TimetableBuilder, SortsTripsAndKeepsInsertionOrderOfEqualTrips) {
  TimetableBuilder b(3);
  ASSERT_TRUE(b.add_pattern(std::vector<std::uint32_t>{0, 1, 2}, 0).ok());
  add(b, 0, at_stops({300, 400, 500}), 0);
  add(b, 0, at_stops({100, 200, 300}), 1);
  add(b, 0, at_stops({300, 400, 500}), 2);  // identical to source 0
  add(b, 0, at_stops({100, 150, 300}), 3);  // same first departure, earlier at stop 1
  Timetable tt = build_timetable(std::move(b));
  EXPECT_EQ(tt.pattern_count(), 1u);  // equal times do not overtake
  EXPECT_EQ(tt.trip_sources, (std::vector<std::uint32_t>{3, 1, 0, 2}));
  // Index 1 is source 1 after sorting, so its stop 1 time is 200.
  EXPECT_EQ(tt.trip_stop_times(1)[1], (StopTime{200, 200}));
}

// Source 1 leaves at 200, after source 0 at 100, yet arrives at 300, before 500, so the two cannot
// share a pattern. Source 2 (600, 900) is later than source 0 at both stops and joins the first
// group. Both resulting patterns keep route 5, and the second one's stop times start at 4 (two
// trips of two stops).
TEST(TimetableBuilder, OvertakingTripsSplitFirstFit) {
  TimetableBuilder b(2);
  ASSERT_TRUE(b.add_pattern(std::vector<std::uint32_t>{0, 1}, 5).ok());
  add(b, 0, at_stops({100, 500}), 0);  // slow
  add(b, 0, at_stops({200, 300}), 1);  // leaves later, arrives earlier: overtakes
  add(b, 0, at_stops({600, 900}), 2);  // fits behind the first group's last trip
  Timetable tt = build_timetable(std::move(b));
  ASSERT_EQ(tt.pattern_count(), 2u);
  EXPECT_EQ(tt.pattern_routes, (std::vector<std::uint32_t>{5, 5}));
  EXPECT_EQ(tt.pattern_trip_offsets, (std::vector<std::uint32_t>{0, 2, 3}));
  EXPECT_EQ(tt.trip_sources, (std::vector<std::uint32_t>{0, 2, 1}));
  EXPECT_EQ(tt.trip_patterns, (std::vector<std::uint32_t>{0, 0, 1}));
  EXPECT_EQ(tt.pattern_stop_time_offsets, (std::vector<std::uint32_t>{0, 4}));
  // Every timetable pattern is FIFO.
  for (std::uint32_t p = 0; p < tt.pattern_count(); ++p)
    for (std::uint32_t t = tt.first_trip(p) + 1; t < tt.first_trip(p) + tt.trips_in(p); ++t)
      for (std::size_t i = 0; i < tt.stops_in(p); ++i) {
        // Arrivals and departures are compared separately at every position of consecutive trips
        // in each pattern.
        EXPECT_GE(tt.trip_stop_times(t)[i].arrival, tt.trip_stop_times(t - 1)[i].arrival);
        EXPECT_GE(tt.trip_stop_times(t)[i].departure, tt.trip_stop_times(t - 1)[i].departure);
      }
}

// Stop 2 appears at positions 0 and 2 of pattern 0 and gets one entry for each. Entries are
// grouped by stop, then by pattern and position: stop 0 holds (0,1),(1,0); stop 1 holds nothing
// (offsets 2, 2); stop 2 holds (0,0),(0,2); stop 3 holds (1,1).
TEST(TimetableBuilder, StopIndexListsEveryOccurrenceInPatternOrder) {
  TimetableBuilder b(4);
  ASSERT_TRUE(b.add_pattern(std::vector<std::uint32_t>{2, 0, 2}, 0).ok());  // a loop through stop 2
  ASSERT_TRUE(b.add_pattern(std::vector<std::uint32_t>{0, 3}, 1).ok());
  add(b, 0, at_stops({1, 2, 3}), 0);
  add(b, 1, at_stops({1, 2}), 1);
  Timetable tt = build_timetable(std::move(b));
  EXPECT_EQ(tt.stop_pattern_offsets, (std::vector<std::uint32_t>{0, 2, 2, 4, 5}));
  EXPECT_EQ(tt.stop_patterns, (std::vector<PatternStop>{{0, 1}, {1, 0}, {0, 0}, {0, 2}, {1, 1}}));
  ASSERT_EQ(tt.patterns_at(2).size(), 2u);
}

TEST(TimetableBuilder, AddPatternChecks) {
  TimetableBuilder b(5);
  auto empty = b.add_pattern(std::vector<std::uint32_t>{}, 0);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "pattern has no stops");
  auto out = b.add_pattern(std::vector<std::uint32_t>{0, 7, 9}, 0);
  ASSERT_FALSE(out.ok());
  // The message names the first bad stop (7, not 9) and the builder's stop count.
  EXPECT_EQ(out.error().display(), "stop index 7 is out of range (5 stops)");
  EXPECT_EQ(b.pattern_count(), 0u);  // nothing appended on failure
}

// Each case starts from a fresh builder with one four-stop pattern. In the last case position 2
// departs at 9 but position 3 arrives at 8, so position 3 is reported. Messages carry the source
// passed in (42), and a refused trip leaves trip_count at 0.
TEST(TimetableBuilder, AddTripChecksInOrder) {
  struct Case {
    const char* name;
    std::uint32_t pattern;
    Times times;
    const char* message;
  };
  const Case cases[] = {
      {"unknown pattern", 3, at_stops({1, 2, 3, 4}), "unknown pattern index 3"},
      {"count", 0, at_stops({1, 2}), "trip (source 42) has 2 stop times but its pattern has 4 stops"},
      {"departure before arrival at 0", 0, {{10, 5}, {20, 20}, {30, 30}, {40, 40}},
       "trip (source 42) has stop times going backwards at position 0"},
      {"arrival before previous departure at 3", 0, {{1, 1}, {2, 2}, {3, 9}, {8, 10}},
       "trip (source 42) has stop times going backwards at position 3"},
  };
  for (const auto& c : cases) {
    TimetableBuilder b(4);
    ASSERT_TRUE(b.add_pattern(std::vector<std::uint32_t>{0, 1, 2, 3}, 0).ok());
    auto r = b.add_trip(c.pattern, c.times, 42, 0);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.message) << c.name;
    EXPECT_EQ(b.trip_count(), 0u) << c.name;
  }
  TimetableBuilder b(2);
  ASSERT_TRUE(b.add_pattern(std::vector<std::uint32_t>{0, 1}, 0).ok());
  // A zero-second dwell and a zero-second hop both pass the ordering check.
  EXPECT_TRUE(b.add_trip(0, {{5, 5}, {5, 5}}, 0, 0).ok()) << "equal times are not backwards";
}

// A pattern of kMaxPatternStops + 1 stops is accepted; the limit is applied only when a trip is
// added to it, and the error has its own kind. The refused trip leaves that pattern in place, so
// the shorter pattern added next is index 1.
TEST(TimetableBuilder, RefusesTripsLongerThanPositionsCanHold) {
  TimetableBuilder b(1);
  std::vector<std::uint32_t> stops(kMaxPatternStops + 1, 0);
  ASSERT_TRUE(b.add_pattern(stops, 0).ok());
  auto r = b.add_trip(0, Times(stops.size(), {0, 0}), 9, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, TimetableError::Kind::TooManyStops);
  EXPECT_EQ(r.error().display(), "trip '9' has more than 65535 stops");
  stops.pop_back();
  ASSERT_TRUE(b.add_pattern(stops, 0).ok());
  EXPECT_TRUE(b.add_trip(1, Times(stops.size(), {0, 0}), 9, 0).ok());
}

// trip_stop_times checks its index against the trip count and throws InvariantError, with a
// message giving the length and the index.
TEST(Timetable, TripIndexOutsideTheTimetableIsAnInvariantFailure) {
  TimetableBuilder b(1);
  ASSERT_TRUE(b.add_pattern(std::vector<std::uint32_t>{0}, 0).ok());
  add(b, 0, at_stops({1}), 0);
  Timetable tt = build_timetable(std::move(b));
  EXPECT_EQ(tt.trip_stop_times(0).size(), 1u);
  EXPECT_THROW(tt.trip_stop_times(1), InvariantError);
  try {
    tt.trip_stop_times(5);
  } catch (const InvariantError& e) {
    EXPECT_STREQ(e.what(), "index out of bounds: the len is 1 but the index is 5");
  }
}

}  // namespace timetable_tests
