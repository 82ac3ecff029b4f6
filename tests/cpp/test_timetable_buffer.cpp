// Trips handed to the builder from one reused buffer, with room reserved ahead, build the same timetable and meet
// the same refusals as trips handed over in vectors of their own.
#include <gtest/gtest.h>

#include <random>
#include <span>
#include <vector>

#include "core/timetable.h"

namespace timetable_buffer_tests {

using namespace pelmor;

namespace {

// One generated trip, kept so the same input can be given to both builders.
struct GivenTrip {
  std::uint32_t pattern;
  std::vector<StopTime> times;
};

// Every public array is compared on its own, so a failure names the array that differs.
void expect_same(const Timetable& a, const Timetable& b) {
  EXPECT_EQ(a.stop_count, b.stop_count);
  EXPECT_EQ(a.pattern_stop_offsets, b.pattern_stop_offsets);
  EXPECT_EQ(a.pattern_stops, b.pattern_stops);
  EXPECT_EQ(a.pattern_trip_offsets, b.pattern_trip_offsets);
  EXPECT_EQ(a.pattern_stop_time_offsets, b.pattern_stop_time_offsets);
  EXPECT_EQ(a.stop_times, b.stop_times);
  EXPECT_EQ(a.trip_patterns, b.trip_patterns);
  EXPECT_EQ(a.trip_sources, b.trip_sources);
  EXPECT_EQ(a.trip_services, b.trip_services);
  EXPECT_EQ(a.pattern_routes, b.pattern_routes);
  EXPECT_EQ(a.stop_pattern_offsets, b.stop_pattern_offsets);
  EXPECT_EQ(a.stop_patterns, b.stop_patterns);
}

}  // namespace

// 300 seeded random trips over three patterns: each hop adds 0 to 89 s, and each dwell is 0 in
// about one case in five, otherwise 0 to 19 s.
TEST(TimetableBuilder, TripsFromAReusedBufferBuildTheSameTimetable) {
  std::mt19937 rng(4);
  const std::vector<std::vector<std::uint32_t>> patterns{{0, 1, 2}, {2, 1}, {3, 0, 3, 1}};
  std::vector<GivenTrip> trips;
  for (int i = 0; i < 300; ++i) {
    const auto p = static_cast<std::uint32_t>(rng() % patterns.size());
    std::vector<StopTime> times;
    std::uint32_t t = rng() % 500;
    for (std::size_t k = 0; k < patterns[p].size(); ++k, t += rng() % 90) {
      const std::uint32_t wait = rng() % 5 == 0 ? 0 : rng() % 20;
      times.push_back({t, t + wait});
      t += wait;
    }
    // Trip 0 gets both faults; the pop then removes the backwards stop, so trip 0 is refused for
    // its stop-time count instead.
    if (i % 37 == 0) times.back().departure = times.back().arrival - 1;  // going backwards at the last stop
    if (i % 53 == 0) times.pop_back();                                   // a stop time short
    trips.push_back({p, times});
  }

  TimetableBuilder whole(4), buffered(4);
  // Only the buffered builder reserves room: one slot per trip and four stop times each, the
  // longest pattern's length.
  buffered.reserve(trips.size(), 4 * trips.size());
  for (TimetableBuilder* b : {&whole, &buffered})
    for (std::uint32_t route = 0; route < patterns.size(); ++route) ASSERT_TRUE(b->add_pattern(patterns[route], route).ok());
  std::vector<StopTime> buffer;
  for (std::uint32_t i = 0; i < trips.size(); ++i) {
    auto a = whole.add_trip(trips[i].pattern, trips[i].times, i, i % 3);
    // The same buffer is overwritten for every trip and passed as a span, so equal timetables show
    // that no trip's times depend on a buffer reused later.
    buffer.assign(trips[i].times.begin(), trips[i].times.end());
    auto b = buffered.add_trip(trips[i].pattern, std::span<const StopTime>(buffer), i, i % 3);
    // Each trip goes to both builders with the same pattern, source i and service i % 3. Refusals
    // must match, down to the message.
    ASSERT_EQ(a.ok(), b.ok()) << i;
    if (!a.ok()) {
      EXPECT_EQ(a.error().display(), b.error().display()) << i;
    }
  }
  EXPECT_EQ(whole.trip_count(), buffered.trip_count());
  // At least one trip must have been refused, so the refusal path is covered.
  EXPECT_LT(whole.trip_count(), trips.size());
  expect_same(build_timetable(std::move(whole)), build_timetable(std::move(buffered)));
}

}  // namespace timetable_buffer_tests
