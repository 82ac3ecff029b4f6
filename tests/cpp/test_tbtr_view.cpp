#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/routers/tbtr/view.h"
#include "tbtr_helpers.h"

namespace tbtr_view_tests {

using namespace pelmor;
using namespace pelmor::testing;

namespace {

using Rows = std::vector<std::uint32_t>;

// Pattern 0 (stops 0-1-2) holds trips of several kinds on services 0 (today only), 1 (yesterday only) and 2
// (both days); pattern 1 (stops 3-4) runs on service 3, which neither flag list covers.
NetPlan midnight_net() {
  NetPlan net;
  net.stops = 5;
  net.patterns = {{0, 1, 2}, {3, 4}};
  net.trips = {
      // same day only
      {0, passes({hms(8, 0), hms(8, 10), hms(8, 20)}), 0},
      // yesterday, every departure before midnight: left out of the previous-day row
      {0, passes({hms(9, 0), hms(9, 10), hms(9, 20)}), 1},
      // yesterday, departs stop 1 at exactly 24:00:00: kept from position 1
      {0, passes({hms(23, 50), hms(24, 0), hms(24, 10)}), 1},
      // yesterday, only its last stop lies after midnight: left out
      {0, times({{hms(23, 40), hms(23, 40)}, {hms(23, 50), hms(23, 51)}, {hms(24, 2), hms(24, 2)}}), 1},
      // both days, starts after midnight: in both rows, from position 0 in the previous-day one
      {0, passes({hms(24, 30), hms(24, 40), hms(24, 50)}), 2},
      {1, passes({hms(8, 0), hms(8, 5)}), 3},
  };
  return net;
}

}  // namespace

TEST(DayView, RowsOfTheDateAndOfThePreviousDay) {
  Timetable tt = make_timetable(midnight_net());
  ASSERT_EQ(tt.pattern_count(), 2u);
  // Flag lists shorter than the services: service 3 runs on neither day.
  DayView v = build_day_view(tt, {true, false, true}, {false, true, true});

  auto trip_at = [&](std::uint32_t departure) {
    for (std::uint32_t t = 0; t < tt.trip_count(); ++t)
      if (tt.trip_stop_times(t)[0].departure == departure) return t;
    ADD_FAILURE() << "no trip departing " << departure;
    return 0u;
  };
  const std::uint32_t today = trip_at(hms(8, 0)), at_midnight = trip_at(hms(23, 50)), both = trip_at(hms(24, 30));

  EXPECT_EQ(v.row_patterns, (Rows{0, 0}));
  EXPECT_EQ(v.row_shifts, (Rows{0, kDay}));
  EXPECT_EQ(v.row_offsets, (Rows{0, 2, 4}));
  EXPECT_EQ(v.entry_trips, (Rows{today, both, at_midnight, both}));
  EXPECT_EQ(v.entry_rows, (Rows{0, 0, 1, 1}));
  EXPECT_EQ(v.entry_first_positions, (std::vector<std::uint16_t>{0, 0, 1, 0}));
  ASSERT_EQ(v.pattern_rows.size(), 2u);
  EXPECT_EQ(v.pattern_rows[0], (PatternRows{0u, 1u}));
  EXPECT_EQ(v.pattern_rows[1], (PatternRows{}));

  // 24:00:00 is view time 0 in the previous-day row.
  EXPECT_EQ(earliest_trip(v, tt, 1, 1, 0), std::optional<std::uint32_t>(2));
  EXPECT_EQ(earliest_trip(v, tt, 1, 1, 1), std::optional<std::uint32_t>(3));
  // Before its first position the midnight trip departs below 86400 and is never found.
  EXPECT_EQ(earliest_trip(v, tt, 1, 0, 0), std::optional<std::uint32_t>(3));
  // The shifted target passes 32 bits without wrapping around.
  EXPECT_EQ(earliest_trip(v, tt, 1, 1, 4294967295u), std::nullopt);

  const auto fr = initial_first_reached(v, tt, 2);
  EXPECT_EQ(fr, std::vector<std::uint16_t>(8, 3));
}

TEST(DayView, EarliestTrip) {
  NetPlan net;
  net.stops = 3;
  net.patterns = {{0, 1, 2}};
  for (std::uint32_t start : {hms(8, 0), hms(8, 10), hms(8, 10), hms(8, 20)})
    net.trips.push_back({0, passes({start, start + 300, start + 600}), 0});
  Timetable tt = make_timetable(net);
  DayView v = build_day_view(tt, {true}, {});
  ASSERT_EQ(v.entry_count(), 4u);
  struct Case {
    std::uint16_t position;
    std::uint32_t time;
    std::optional<std::uint32_t> entry;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, hms(8, 0), 0},
      {0, hms(8, 0) + 1, 1},     // equal departures: the first of them
      {1, hms(8, 15), 1},
      {0, hms(8, 20), 3},
      {0, hms(8, 20) + 1, std::nullopt},  // after every departure
      {2, 0, std::nullopt},               // the last stop boards nothing
      {1, 4294967295u, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(earliest_trip(v, tt, 0, c.position, c.time), c.entry) << c.position << " " << c.time;
  // A day before with every departure before midnight gives no previous-day row.
  EXPECT_EQ(build_day_view(tt, {}, {true}).entry_count(), 0u);
}

TEST(DayView, DatelessViewAndEmptyTimetable) {
  Timetable tt = make_timetable(midnight_net());
  DayView v = build_timetable_view(tt);
  EXPECT_EQ(v.row_patterns, (Rows{0, 1}));
  EXPECT_EQ(v.row_shifts, (Rows{0, 0}));
  EXPECT_EQ(v.row_offsets, (Rows{0, 5, 6}));
  EXPECT_EQ(v.entry_trips, (Rows{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(v.entry_first_positions, std::vector<std::uint16_t>(6, 0));
  EXPECT_EQ(v.pattern_rows, (std::vector<PatternRows>{{0u, std::nullopt}, {1u, std::nullopt}}));
  EXPECT_EQ(initial_first_reached(v, tt, 1), (std::vector<std::uint16_t>{3, 3, 3, 3, 3, 2}));

  NetPlan empty;
  empty.stops = 2;
  empty.patterns = {{0, 1}};  // a pattern without trips does not reach the timetable
  Timetable none = make_timetable(empty);
  for (const DayView& e : {build_day_view(none, {true}, {true}), build_timetable_view(none)}) {
    EXPECT_TRUE(e.entry_trips.empty() && e.entry_rows.empty() && e.entry_first_positions.empty());
    EXPECT_TRUE(e.row_patterns.empty() && e.row_shifts.empty() && e.pattern_rows.empty());
    EXPECT_EQ(e.row_offsets, Rows{0});
  }
}

}  // namespace tbtr_view_tests
