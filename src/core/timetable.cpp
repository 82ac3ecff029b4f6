/*
 * Collects patterns and trips, then builds a timetable in which no trip overtakes another within a
 * pattern. TimetableBuilder validates each pattern and trip as it is added, appending to flat
 * arrays addressed by offsets. build_timetable consumes the builder: it sorts trips, splits each
 * builder pattern into non-overtaking groups that become timetable patterns, lays out stop times,
 * then indexes patterns by stop.
 */
#include "timetable.h"

#include <algorithm>
#include <numeric>

#include "text.h"

namespace pelmor {

std::string TimetableError::display() const {
  switch (kind) {
    case Kind::EmptyPattern: return "pattern has no stops";
    case Kind::StopOutOfRange: return cat("stop index ", index, " is out of range (", stop_count, " stops)");
    case Kind::UnknownPattern: return cat("unknown pattern index ", index);
    case Kind::StopTimeCount:
      return cat("trip (source ", index, ") has ", given, " stop times but its pattern has ", expected, " stops");
    case Kind::TimesGoBackwards:
      return cat("trip (source ", index, ") has stop times going backwards at position ", position);
    case Kind::TooManyStops: return cat("trip '", index, "' has more than ", kMaxPatternStops, " stops");
  }
  invariant_failed("unknown timetable error kind");
}

Result<std::uint32_t, TimetableError> TimetableBuilder::add_pattern(std::span<const std::uint32_t> stops,
                                                                     std::uint32_t route) {
  // Pattern m's stops are pattern_stops_[offsets[m]] .. [offsets[m + 1]], and the new pattern's
  // index is the count minus one.
  if (stops.empty()) return Err{TimetableError{TimetableError::Kind::EmptyPattern}};
  for (std::uint32_t s : stops)
    if (s >= stop_count_) return Err{TimetableError::stop_out_of_range(s, stop_count_)};
  pattern_stops_.insert(pattern_stops_.end(), stops.begin(), stops.end());
  pattern_stop_offsets_.push_back(static_cast<std::uint32_t>(pattern_stops_.size()));
  pattern_routes_.push_back(route);
  return pattern_count() - 1;
}

Status<TimetableError> TimetableBuilder::add_trip(std::uint32_t pattern, std::vector<StopTime> stop_times,
                                                  std::uint32_t source, std::uint32_t service) {
  return add_trip(pattern, std::span<const StopTime>(stop_times), source, service);
}

void TimetableBuilder::reserve(std::size_t trips, std::size_t stop_times) {
  // Adds to the current sizes, so repeated calls cover later batches.
  trips_.reserve(trips_.size() + trips);
  times_.reserve(times_.size() + stop_times);
}

Status<TimetableError> TimetableBuilder::add_trip(std::uint32_t pattern, std::span<const StopTime> stop_times,
                                                  std::uint32_t source, std::uint32_t service) {
  using K = TimetableError::Kind;
  if (pattern >= pattern_count()) return Err{TimetableError{K::UnknownPattern, pattern}};
  std::uint64_t n = pattern_stop_offsets_[pattern + 1] - pattern_stop_offsets_[pattern];
  if (stop_times.size() != n) {
    TimetableError e{K::StopTimeCount, source};
    e.given = stop_times.size();
    e.expected = n;
    return Err{e};
  }
  if (n > kMaxPatternStops) return Err{TimetableError{K::TooManyStops, source}};
  for (std::size_t i = 0; i < stop_times.size(); ++i) {
    // Equal times pass. Stops (600, 620) then an arrival of 610 fail at position 1.
    bool backwards = stop_times[i].departure < stop_times[i].arrival ||
                     (i > 0 && stop_times[i].arrival < stop_times[i - 1].departure);
    if (backwards) {
      TimetableError e{K::TimesGoBackwards, source};
      e.position = i;
      return Err{e};
    }
  }
  // Only the block's start is stored; its length comes from the pattern.
  trips_.push_back({times_.size(), pattern, source, service});
  times_.insert(times_.end(), stop_times.begin(), stop_times.end());
  return Ok{};
}

Timetable build_timetable(TimetableBuilder&& b) {
  using Trip = TimetableBuilder::PendingTrip;
  auto stops_of = [&](std::uint32_t m) { return b.pattern_stop_offsets_[m + 1] - b.pattern_stop_offsets_[m]; };
  auto times_of = [&](const Trip& t) {
    return std::span<const StopTime>(b.times_).subspan(t.times, stops_of(t.pattern));
  };

  // 1. Stable sort by builder pattern, departure at the first stop, then every (arrival, departure) in order.
  std::vector<std::uint32_t> order(b.trips_.size());
  std::iota(order.begin(), order.end(), 0u);
  // stable_sort keeps insertion order on ties. Trips of one pattern have equal length, so the
  // positional comparison stays in range.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
    const Trip& a = b.trips_[x];
    const Trip& c = b.trips_[y];
    if (a.pattern != c.pattern) return a.pattern < c.pattern;
    auto ta = times_of(a), tc = times_of(c);
    if (ta[0].departure != tc[0].departure) return ta[0].departure < tc[0].departure;
    for (std::size_t i = 0; i < ta.size(); ++i) {
      if (ta[i].arrival != tc[i].arrival) return ta[i].arrival < tc[i].arrival;
      if (ta[i].departure != tc[i].departure) return ta[i].departure < tc[i].departure;
    }
    return false;
  });

  Timetable tt;
  tt.stop_count = b.stop_count_;
  std::vector<std::uint32_t> trip_order;  // pending trip per timetable trip
  trip_order.reserve(order.size());

  // 2-3. First-fit split of each builder pattern into groups that never overtake their group's last trip.
  std::vector<std::vector<std::uint32_t>> groups;
  // A trip joins the first group whose latest trip it matches or exceeds at every arrival and
  // departure, or else opens a group. Trips departing at 100 and 110 that reach the second stop at
  // 200 and 190 land in two groups.
  for (std::size_t run = 0; run < order.size();) {
    std::uint32_t m = b.trips_[order[run]].pattern;
    std::size_t end = run;
    while (end < order.size() && b.trips_[order[end]].pattern == m) ++end;
    groups.clear();
    for (std::size_t k = run; k < end; ++k) {
      auto times = times_of(b.trips_[order[k]]);
      bool placed = false;
      for (auto& g : groups) {
        auto last = times_of(b.trips_[g.back()]);
        bool follows = true;
        for (std::size_t i = 0; i < times.size() && follows; ++i)
          follows = times[i].arrival >= last[i].arrival && times[i].departure >= last[i].departure;
        if (follows) {
          g.push_back(order[k]);
          placed = true;
          break;
        }
      }
      if (!placed) groups.push_back({order[k]});
    }
    auto stops = std::span<const std::uint32_t>(b.pattern_stops_)
                     .subspan(b.pattern_stop_offsets_[m], stops_of(m));
    // Each group becomes a timetable pattern with a copy of the builder pattern's stops and route.
    for (auto& g : groups) {
      tt.pattern_stops.insert(tt.pattern_stops.end(), stops.begin(), stops.end());
      tt.pattern_stop_offsets.push_back(static_cast<std::uint32_t>(tt.pattern_stops.size()));
      tt.pattern_routes.push_back(b.pattern_routes_[m]);
      tt.pattern_trip_offsets.push_back(tt.pattern_trip_offsets.back() + static_cast<std::uint32_t>(g.size()));
      trip_order.insert(trip_order.end(), g.begin(), g.end());
    }
    run = end;
  }

  // 4. Trips in final order, their stop-time blocks and per-trip columns.
  std::uint32_t patterns = tt.pattern_count();
  tt.pattern_stop_time_offsets.resize(patterns);
  std::size_t total = 0;
  for (std::uint32_t p = 0; p < patterns; ++p) {
    require(total <= UINT32_MAX, "stop times exceed the 32-bit offset range");
    tt.pattern_stop_time_offsets[p] = static_cast<std::uint32_t>(total);
    total += std::size_t{tt.stops_in(p)} * tt.trips_in(p);
  }
  tt.stop_times.reserve(total);
  tt.trip_patterns.reserve(trip_order.size());
  tt.trip_sources.reserve(trip_order.size());
  tt.trip_services.reserve(trip_order.size());
  for (std::uint32_t p = 0; p < patterns; ++p) {
    for (std::uint32_t t = tt.pattern_trip_offsets[p]; t < tt.pattern_trip_offsets[p + 1]; ++t) {
      const Trip& trip = b.trips_[trip_order[t]];
      auto times = times_of(trip);
      tt.stop_times.insert(tt.stop_times.end(), times.begin(), times.end());
      tt.trip_patterns.push_back(p);
      tt.trip_sources.push_back(trip.source);
      tt.trip_services.push_back(trip.service);
    }
  }

  // 5. Stop index by counting, then placing.
  tt.stop_pattern_offsets.assign(std::size_t{tt.stop_count} + 1, 0);
  for (std::uint32_t s : tt.pattern_stops) ++tt.stop_pattern_offsets[s + 1];
  std::partial_sum(tt.stop_pattern_offsets.begin(), tt.stop_pattern_offsets.end(), tt.stop_pattern_offsets.begin());
  // Each stop's cursor starts at its first slot. Ascending pattern order keeps entries sorted by
  // pattern, and a stop visited twice by one pattern gets two entries.
  std::vector<std::uint32_t> cursor(tt.stop_pattern_offsets.begin(), tt.stop_pattern_offsets.end() - 1);
  tt.stop_patterns.resize(tt.pattern_stops.size());
  for (std::uint32_t p = 0; p < patterns; ++p) {
    auto stops = tt.pattern_stops_of(p);
    for (std::size_t i = 0; i < stops.size(); ++i)
      tt.stop_patterns[cursor[stops[i]]++] = {p, static_cast<std::uint16_t>(i)};
  }
  return tt;
}

}  // namespace pelmor
