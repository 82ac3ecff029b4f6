// The routable timetable: trips grouped into patterns (one stop sequence, one route, trips that never overtake
// each other), all in flat arrays keyed by dense indices.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "invariant.h"
#include "result.h"

namespace pelmor {

// Seconds since the start of the service day; may exceed 86400.
struct StopTime {
  std::uint32_t arrival;
  std::uint32_t departure;
  friend bool operator==(const StopTime&, const StopTime&) = default;
};

// One occurrence of a stop in a pattern.
struct PatternStop {
  std::uint32_t pattern;
  std::uint16_t position;
  friend bool operator==(const PatternStop&, const PatternStop&) = default;
};

// Positions are 16-bit and 65535 marks "not queued" in the routers, so no pattern may hold more stops.
inline constexpr std::uint32_t kMaxPatternStops = 65535;

struct TimetableError {
  enum class Kind : std::uint8_t {
    EmptyPattern,
    StopOutOfRange,
    UnknownPattern,
    StopTimeCount,
    TimesGoBackwards,
    TooManyStops,
  };
  Kind kind;
  std::uint32_t index = 0;  // stop (StopOutOfRange), pattern (UnknownPattern) or source (trip errors)
  std::uint32_t stop_count = 0;
  std::uint64_t given = 0;     // stop times given (StopTimeCount)
  std::uint64_t expected = 0;  // the pattern's stops (StopTimeCount)
  std::uint64_t position = 0;  // TimesGoBackwards

  static TimetableError stop_out_of_range(std::uint32_t stop, std::uint32_t count) {
    return {Kind::StopOutOfRange, stop, count};
  }
  std::string display() const;
};

// Field order is the serialised order.
struct Timetable {
  std::uint32_t stop_count = 0;
  std::vector<std::uint32_t> pattern_stop_offsets{0};  // stops of p: pattern_stops[offsets[p] .. offsets[p+1]]
  std::vector<std::uint32_t> pattern_stops;
  std::vector<std::uint32_t> pattern_trip_offsets{0};  // trips of p: offsets[p] .. offsets[p+1]
  std::vector<std::uint32_t> pattern_stop_time_offsets;  // first stop time of p's first trip
  std::vector<StopTime> stop_times;                      // per pattern a trips x stops block, trip-major
  std::vector<std::uint32_t> trip_patterns;
  std::vector<std::uint32_t> trip_sources;   // index in the merged feed's trip list
  std::vector<std::uint32_t> trip_services;  // service index
  std::vector<std::uint32_t> pattern_routes;
  std::vector<std::uint32_t> stop_pattern_offsets{0};  // entries of s: stop_patterns[offsets[s] .. offsets[s+1]]
  std::vector<PatternStop> stop_patterns;              // by stop, then pattern, then position

  std::uint32_t pattern_count() const { return static_cast<std::uint32_t>(pattern_routes.size()); }
  std::uint32_t trip_count() const { return static_cast<std::uint32_t>(trip_patterns.size()); }

  std::uint32_t stops_in(std::uint32_t p) const { return at(pattern_stop_offsets, std::size_t{p} + 1) - pattern_stop_offsets[p]; }
  std::uint32_t trips_in(std::uint32_t p) const { return at(pattern_trip_offsets, std::size_t{p} + 1) - pattern_trip_offsets[p]; }
  std::uint32_t first_trip(std::uint32_t p) const { return at(pattern_trip_offsets, p); }

  std::span<const std::uint32_t> pattern_stops_of(std::uint32_t p) const {
    std::uint32_t b = at(pattern_stop_offsets, p), e = at(pattern_stop_offsets, std::size_t{p} + 1);
    return std::span(pattern_stops).subspan(b, e - b);
  }
  // The whole trips x stops block of pattern p.
  std::span<const StopTime> pattern_block(std::uint32_t p) const {
    return std::span(stop_times).subspan(at(pattern_stop_time_offsets, p), std::size_t{stops_in(p)} * trips_in(p));
  }
  std::span<const PatternStop> patterns_at(std::uint32_t stop) const {
    std::uint32_t b = at(stop_pattern_offsets, stop), e = at(stop_pattern_offsets, std::size_t{stop} + 1);
    return std::span(stop_patterns).subspan(b, e - b);
  }
  // Entry i belongs to the stop pattern_stops_of(trip_patterns[trip])[i].
  std::span<const StopTime> trip_stop_times(std::uint32_t trip) const {
    std::uint32_t p = at(trip_patterns, trip);
    std::uint32_t n = stops_in(p);
    std::size_t begin = at(pattern_stop_time_offsets, p) + std::size_t{trip - pattern_trip_offsets[p]} * n;
    if (begin + n > stop_times.size()) index_out_of_bounds(begin + n, stop_times.size());
    return std::span(stop_times).subspan(begin, n);
  }
};

class TimetableBuilder {
 public:
  explicit TimetableBuilder(std::uint32_t stop_count) : stop_count_(stop_count) {}

  // Returns the new builder pattern's index.
  Result<std::uint32_t, TimetableError> add_pattern(std::span<const std::uint32_t> stops, std::uint32_t route);
  Status<TimetableError> add_trip(std::uint32_t pattern, std::vector<StopTime> stop_times, std::uint32_t source,
                                  std::uint32_t service);
  // The same for a caller that reuses one buffer for every trip (no vector handed over per trip).
  Status<TimetableError> add_trip(std::uint32_t pattern, std::span<const StopTime> stop_times, std::uint32_t source,
                                  std::uint32_t service);
  // Room for this many more trips and stop times, for a caller that knows them ahead.
  void reserve(std::size_t trips, std::size_t stop_times);

  std::uint32_t pattern_count() const { return static_cast<std::uint32_t>(pattern_routes_.size()); }
  // A builder pattern as add_pattern took it.
  std::uint32_t pattern_route(std::uint32_t pattern) const { return pattern_routes_[pattern]; }
  std::span<const std::uint32_t> pattern_stops(std::uint32_t pattern) const {
    return std::span<const std::uint32_t>(pattern_stops_)
        .subspan(pattern_stop_offsets_[pattern], pattern_stop_offsets_[pattern + 1] - pattern_stop_offsets_[pattern]);
  }
  std::uint32_t trip_count() const { return static_cast<std::uint32_t>(trips_.size()); }

  friend Timetable build_timetable(TimetableBuilder&& builder);

 private:
  struct PendingTrip {
    std::size_t times;  // first stop time in times_
    std::uint32_t pattern, source, service;
  };
  std::uint32_t stop_count_;
  std::vector<std::uint32_t> pattern_stop_offsets_{0};
  std::vector<std::uint32_t> pattern_stops_;
  std::vector<std::uint32_t> pattern_routes_;
  std::vector<PendingTrip> trips_;  // in the order add_trip accepted them
  std::vector<StopTime> times_;     // the pending trips' stop times, laid end to end
};

// Sorts the trips, splits every builder pattern into non-overtaking timetable patterns and lays out the arrays.
Timetable build_timetable(TimetableBuilder&& builder);

}  // namespace pelmor
