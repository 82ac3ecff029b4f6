// The service calendar and the timetable assembly over feeds built in memory.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gtfs/service.h"
#include "gtfs/timetable.h"

namespace gtfs_assembly_tests {

using namespace pelmor;
using namespace pelmor::gtfs;

namespace {

// Parses an ISO date and takes the value directly, so a mistyped date in a test fails loudly.
Date day(const char* text) { return Date::parse(text).value(); }

// Stands for a blank arrival or departure field in a stop time row.
constexpr std::optional<std::uint32_t> kBlank = std::nullopt;
// Seconds since midnight; hms(8, 9, 0) is 29340.
std::uint32_t hms(unsigned h, unsigned m, unsigned s) { return h * 3600 + m * 60 + s; }

struct TimeRow {
  std::uint32_t stop;
  std::optional<std::uint32_t> arrival, departure;
};

Trip trip(std::string id, std::uint32_t route, const std::vector<TimeRow>& rows, std::string service = "S",
          std::uint16_t feed = 0) {
  Trip t;
  t.feed = feed;
  t.id = std::move(id);
  t.route = route;
  t.service_id = std::move(service);
  std::uint32_t seq = 1;
  // Stop sequences are numbered from 1 in row order, so stop times are already in sequence.
  for (const TimeRow& r : rows) t.stop_times.push_back({r.stop, r.arrival, r.departure, seq++, std::nullopt});
  return t;
}

Feed feed_with(std::uint32_t stops, std::uint32_t routes, std::vector<Trip> trips) {
  Feed f;
  // Stops and routes all belong to feed 0 and are named s0, s1, ... and r0, r1, ...; trips refer
  // to them by index.
  for (std::uint32_t s = 0; s < stops; ++s) f.stops.push_back({0, "s" + std::to_string(s)});
  for (std::uint32_t r = 0; r < routes; ++r) f.routes.push_back({0, "r" + std::to_string(r)});
  f.trips = std::move(trips);
  f.feed_count = 1;
  return f;
}

// The timetable reorders trips, so a trip is found by its source, the index of the trip in the
// feed. An empty result means the trip did not reach the timetable.
std::vector<StopTime> times_of(const FeedTimetable& ft, std::uint32_t source) {
  const Timetable& tt = ft.timetable;
  for (std::uint32_t t = 0; t < tt.trip_count(); ++t)
    if (tt.trip_sources[t] == source) {
      auto s = tt.trip_stop_times(t);
      return {s.begin(), s.end()};
    }
  return {};
}

}  // namespace

TEST(ServiceCalendar, AnswersFromPatternsAndExceptions) {
  Feed f;
  f.feed_count = 2;
  // Weekdays only, January 2024; a removal inside, an addition outside.
  f.calendars.push_back({0, "WK", {true, true, true, true, true, false, false}, day("2024-01-01"), day("2024-01-31")});
  f.calendar_dates.push_back({0, "WK", day("2024-01-10"), CalendarException::Removed});
  f.calendar_dates.push_back({0, "WK", day("2024-02-03"), CalendarException::Added});
  // Only additions.
  f.calendar_dates.push_back({0, "ADD", day("2024-03-05"), CalendarException::Added});
  // Added and removed on the same date, in either order.
  f.calendar_dates.push_back({0, "BOTH", day("2024-01-09"), CalendarException::Added});
  f.calendar_dates.push_back({0, "BOTH", day("2024-01-09"), CalendarException::Removed});
  f.calendar_dates.push_back({0, "BOTH", day("2024-01-08"), CalendarException::Removed});
  f.calendar_dates.push_back({0, "BOTH", day("2024-01-08"), CalendarException::Added});
  // The same service_id in another feed, with its own calendar.
  f.calendars.push_back({1, "WK", {false, false, false, false, false, true, true}, day("2024-01-01"), day("2024-01-31")});
  // A service named only by a trip.
  f.trips.push_back({0, "T", 0, "TRIPONLY"});
  f.trips.push_back({1, "T", 0, "WK"});

  ServiceCalendar c = ServiceCalendar::from_feed(f);
  ASSERT_EQ(c.service_count(), 5u);
  // Calendar rows first, then calendar-date-only services, then trip-only ones.
  EXPECT_EQ(c.service_index(0, "WK"), 0u);
  EXPECT_EQ(c.service_index(1, "WK"), 1u);
  EXPECT_EQ(c.service_index(0, "ADD"), 2u);
  EXPECT_EQ(c.service_index(0, "BOTH"), 3u);
  EXPECT_EQ(c.service_index(0, "TRIPONLY"), 4u);
  EXPECT_EQ(c.service_index(1, "ADD"), std::nullopt);
  // The four same-day exceptions come out sorted by date and then by flag, whatever their input
  // order.
  EXPECT_EQ(c.exceptions[3], (std::vector<ServiceException>{{day("2024-01-08"), false},
                                                             {day("2024-01-08"), true},
                                                             {day("2024-01-09"), false},
                                                             {day("2024-01-09"), true}}));

  struct Case {
    std::uint32_t service;
    const char* date;
    bool active;
  } cases[] = {
      {0, "2024-01-01", true},  {0, "2024-01-31", true},  {0, "2024-01-06", false}, {0, "2024-01-10", false},
      {0, "2024-01-11", true},  {0, "2023-12-29", false}, {0, "2024-02-01", false}, {0, "2024-02-03", true},
      {1, "2024-01-06", true},  {1, "2024-01-10", false}, {2, "2024-03-05", true},  {2, "2024-03-06", false},
      {3, "2024-01-08", false}, {3, "2024-01-09", false}, {4, "2024-01-10", false},
  };
  for (const Case& k : cases) EXPECT_EQ(c.is_service_active(k.service, day(k.date)), k.active) << k.service << " " << k.date;
  // Only 5 services exist, so index 5 must throw rather than read out of range.
  EXPECT_THROW((void)c.is_service_active(5, day("2024-01-01")), InvariantError);
}

TEST(Assembly, CompletesAndInterpolatesStopTimes) {
  const auto t8 = hms(8, 0, 0);
  // Blanks between two known times are spread evenly. For "gap", 9 minutes over 3 steps puts the
  // stops at 8:03 and 8:06. For "floor", 10 s over 3 steps is floored to 3 and 6. The ends take
  // one value for both arrival and departure.
  Feed f = feed_with(5, 1, {
      trip("gap", 0, {{0, kBlank, t8}, {1, kBlank, kBlank}, {2, kBlank, kBlank}, {3, hms(8, 9, 0), kBlank}}),
      trip("floor", 0, {{0, t8, t8}, {1, kBlank, kBlank}, {2, kBlank, kBlank}, {3, t8 + 10, t8 + 10}}),
      trip("arrivals", 0, {{0, t8, kBlank}, {1, t8 + 60, kBlank}, {2, t8 + 120, kBlank}, {3, t8 + 180, kBlank}}),
      // Two gaps: each runs from the departure before it to the arrival after it.
      trip("two gaps", 0, {{0, kBlank, t8}, {1, kBlank, kBlank}, {2, t8 + 100, t8 + 160}, {3, kBlank, kBlank},
                           {4, t8 + 400, kBlank}}),
  });
  auto r = assemble_timetable(f);
  ASSERT_TRUE(r.ok());
  const FeedTimetable& ft = r.value();
  EXPECT_TRUE(ft.quarantined.empty());
  // Trip 2 had only arrivals, and copying them into departures does not count as interpolation, so
  // only trips 0, 1 and 3 are listed.
  EXPECT_EQ(ft.interpolated, (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(times_of(ft, 0), (std::vector<StopTime>{{t8, t8}, {hms(8, 3, 0), hms(8, 3, 0)}, {hms(8, 6, 0), hms(8, 6, 0)},
                                                    {hms(8, 9, 0), hms(8, 9, 0)}}));
  EXPECT_EQ(times_of(ft, 1), (std::vector<StopTime>{{t8, t8}, {t8 + 3, t8 + 3}, {t8 + 6, t8 + 6}, {t8 + 10, t8 + 10}}));
  EXPECT_EQ(times_of(ft, 2), (std::vector<StopTime>{{t8, t8}, {t8 + 60, t8 + 60}, {t8 + 120, t8 + 120}, {t8 + 180, t8 + 180}}));
  // Each gap is filled on its own: 0..100 over 2 steps gives 50, and 160..400 over 2 steps gives
  // 280.
  EXPECT_EQ(times_of(ft, 3), (std::vector<StopTime>{{t8, t8}, {t8 + 50, t8 + 50}, {t8 + 100, t8 + 160},
                                                    {t8 + 280, t8 + 280}, {t8 + 400, t8 + 400}}));
  EXPECT_EQ(ft.timetable.trip_count(), 4u);
}

TEST(Assembly, QuarantinesBrokenTripsAndKeepsTheRest) {
  const auto t8 = hms(8, 0, 0);
  std::vector<TimeRow> long_trip;
  // One stop more than kMaxPatternStops, so this trip is refused for having too many stops.
  for (std::uint32_t i = 0; i <= kMaxPatternStops; ++i) long_trip.push_back({0, t8 + i, t8 + i});
  Feed f = feed_with(3, 1, {
      trip("a-empty", 0, {}),
      trip("b-blank-last", 0, {{0, t8, t8}, {1, t8 + 60, t8 + 60}, {2, kBlank, kBlank}}),
      trip("c-blank-first", 0, {{0, kBlank, kBlank}, {1, t8 + 60, t8 + 60}, {2, t8 + 120, t8 + 120}}),
      trip("d-backwards-gap", 0, {{0, t8, t8 + 600}, {1, kBlank, kBlank}, {2, t8 + 60, t8 + 60}}),
      trip("e-ok", 0, {{0, t8, t8}, {1, t8 + 60, t8 + 60}, {2, t8 + 120, t8 + 120}}),
      trip("f-too-long", 0, long_trip),
  });
  auto r = assemble_timetable(f);
  ASSERT_TRUE(r.ok());
  const FeedTimetable& ft = r.value();
  ASSERT_EQ(ft.quarantined.size(), 5u);
  std::vector<std::string> texts;
  // q.trip is the trip's index in the feed, so the report can be matched to feed rows after
  // reordering.
  for (const QuarantinedTrip& q : ft.quarantined) texts.push_back(std::to_string(q.trip) + " " + q.error.display());
  // A blank with no known time on one side, or a trip with no stop times at all, is refused before
  // assembly. The backwards and too-long trips are refused during assembly, so their messages
  // carry the timetable error prefix.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "0 trip 'a-empty' has a stop time without arrival and departure",
                       "1 trip 'b-blank-last' has a stop time without arrival and departure",
                       "2 trip 'c-blank-first' has a stop time without arrival and departure",
                       "3 could not assemble timetable: trip (source 3) has stop times going backwards at position 2",
                       "5 could not assemble timetable: trip '5' has more than 65535 stops",
                   }));
  EXPECT_EQ(ft.quarantined[4].error.timetable.kind, TimetableError::Kind::TooManyStops);
  // The backwards trip got the previous departure at its blank and is listed in both reports.
  EXPECT_EQ(ft.interpolated, std::vector<std::uint32_t>{3});
  EXPECT_EQ(ft.timetable.trip_count(), 1u);
  // Only the valid trip, feed index 4, is kept.
  EXPECT_EQ(ft.timetable.trip_sources, std::vector<std::uint32_t>{4});
  // The refused trips' builder patterns have no trips and are gone.
  EXPECT_EQ(ft.timetable.pattern_count(), 1u);
}

TEST(Assembly, GroupsTripsIntoPatternsByRouteAndStops) {
  const auto t8 = hms(8, 0, 0);
  // Builds stop times 60 s apart at the given stops, so trips differ only by route, stops or
  // start.
  auto run = [&](std::uint32_t start, std::vector<std::uint32_t> stops) {
    std::vector<TimeRow> rows;
    for (std::size_t i = 0; i < stops.size(); ++i) rows.push_back({stops[i], start + 60 * i, start + 60 * i});
    return rows;
  };
  Feed f = feed_with(4, 2, {
      trip("a", 0, run(t8, {0, 1, 2})),
      trip("b", 0, run(t8 + 600, {0, 1, 2})),
      trip("c", 1, run(t8, {0, 1, 2})),
      trip("d", 0, run(t8, {0, 1, 3})),
      trip("e", 0, run(t8, {0, 1, 0, 2})),  // a loop keeps both visits
  });
  auto r = assemble_timetable(f);
  ASSERT_TRUE(r.ok());
  const Timetable& tt = r.value().timetable;
  // Patterns are keyed by route and stop sequence: a and b share one, c differs by route, d by its
  // last stop, and e by its loop. Patterns are numbered in the order they first appear.
  ASSERT_EQ(tt.pattern_count(), 4u);
  EXPECT_EQ(tt.trips_in(0), 2u);
  EXPECT_EQ(tt.pattern_routes, (std::vector<std::uint32_t>{0, 1, 0, 0}));
  auto loop = tt.pattern_stops_of(3);
  EXPECT_EQ(std::vector<std::uint32_t>(loop.begin(), loop.end()), (std::vector<std::uint32_t>{0, 1, 0, 2}));
  // Four patterns visit stop 0 but there are five entries, because the loop pattern is listed for
  // each of its two visits.
  EXPECT_EQ(tt.patterns_at(0).size(), 5u);
}

TEST(Assembly, ServicesOfTripsAreTheCalendarsIndices) {
  const auto t8 = hms(8, 0, 0);
  Feed f = feed_with(2, 1, {
      trip("a", 0, {{0, t8, t8}, {1, t8 + 60, t8 + 60}}, "LATER"),
      trip("b", 0, {{0, t8 + 1, t8 + 1}, {1, t8 + 61, t8 + 61}}, "CAL"),
  });
  f.calendars.push_back({0, "CAL", {true, true, true, true, true, true, true}, day("2024-01-01"), day("2024-12-31")});
  auto r = assemble_timetable(f);
  ASSERT_TRUE(r.ok());
  const FeedTimetable& ft = r.value();
  EXPECT_EQ(ft.timetable.trip_sources, (std::vector<std::uint32_t>{0, 1}));
  // Trip services use the calendar's service numbering, where calendar rows come first: CAL is 0
  // and the trip-only LATER is 1.
  EXPECT_EQ(ft.timetable.trip_services, (std::vector<std::uint32_t>{1, 0}));
}

}  // namespace gtfs_assembly_tests
