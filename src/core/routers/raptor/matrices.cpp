/*
 * Turns round-based runs over a departure window into matrix rows. departure_passes lists the
 * departures worth a run; raptor_window_arrivals runs one search per minute mark, latest mark
 * first, without reset; stop_percentile_rows and percentile_rows reduce each stop's or point's
 * per-mark travel times to nearest-rank percentiles. The two workers at the end chain those steps,
 * and percentile_origin_bytes estimates the memory one origin of the stop variant holds.
 */
#include "matrices.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "../percentile.h"

namespace pelmor {

namespace {

// kUnreached, or the travel time from `mark`.
std::uint32_t travel_time(std::uint32_t arrival, std::uint32_t mark) {
  // Arrivals before the mark clamp to 0. Example: mark 3600, arrival 4000 gives 400.
  if (arrival == kUnreached) return kUnreached;
  return arrival < mark ? 0 : arrival - mark;
}

// After this check every marks[m].arrivals[s] with s < stop_count is in range, so the callers
// index those vectors directly.
void check_marks(std::span<const MarkArrivals> marks, std::uint32_t stop_count) {
  for (const auto& m : marks)
    if (m.arrivals.size() < stop_count) index_out_of_bounds(stop_count - 1, m.arrivals.size());
}

// Sorts the n mark values and appends the value of every percentile.
void append_percentiles(std::vector<std::uint32_t>& values, std::span<const double> percentiles,
                        std::vector<std::uint32_t>& out) {
  // Sorts in place: callers refill the same buffer for each stop or point. With no marks, each
  // percentile gets kUnreached.
  std::sort(values.begin(), values.end());
  for (double p : percentiles) out.push_back(values.empty() ? kUnreached : at(values, percentile_index(p, values.size())));
}

}  // namespace

std::vector<std::uint32_t> departure_passes(const Timetable& timetable, const TransitQuery& query,
                                            std::uint32_t window) {
  // 64-bit bounds so that departure + window cannot wrap.
  const std::uint64_t begin = query.departure;
  const std::uint64_t end = begin + window;
  std::vector<std::uint32_t> out;
  for (const StopSeconds& a : query.access) {
    auto consider = [&](std::uint32_t c) {
      // The subtraction would underflow. Such a trip leaves before the access walk could end at
      // any departure.
      if (c < a.seconds) return;
      std::uint32_t x = c - a.seconds;  // the latest time to leave the origin and still catch the trip
      if (x >= begin && x < end) out.push_back(x);
    };
    for (const PatternStop& ps : timetable.patterns_at(a.stop)) {
      const std::uint32_t n = timetable.stops_in(ps.pattern);
      // The last position of a pattern boards nothing, so its departures are not passes.
      if (std::uint32_t{ps.position} + 1 >= n) continue;
      const std::uint32_t first = timetable.first_trip(ps.pattern);
      std::span<const StopTime> block = timetable.pattern_block(ps.pattern);
      for (std::uint32_t j = 0, trips = timetable.trips_in(ps.pattern); j < trips; ++j) {
        const std::uint32_t dep = block[std::size_t{j} * n + ps.position].departure;
        const std::uint32_t svc = at(timetable.trip_services, first + j);
        if (service_active(query.active_today, svc)) consider(dep);
        // A previous-day trip at kDay + 1800 or later on that day's clock is caught at 1800 on
        // today's.
        if (service_active(query.active_previous_day, svc) && dep >= kDay) consider(dep - kDay);
      }
    }
  }
  // Journeys that leave within the window but wait for a ride after it.
  if (window != 0) out.push_back(static_cast<std::uint32_t>(std::min(end - 1, kMaxTime)));
  std::sort(out.begin(), out.end(), std::greater<>());
  // After the sort, std::unique drops duplicates, leaving the list strictly descending.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::uint64_t window_mark_count(std::uint32_t departure, std::uint32_t window) {
  // Example: window 90 gives ceil(90 / 60) = 2 marks at departure and departure + 60. Window 0
  // still gives 1 mark. The second bound keeps departure + 60k at or below kMaxTime.
  return std::min(std::max<std::uint64_t>(1, (std::uint64_t{window} + 59) / 60), (kMaxTime - departure) / 60 + 1);
}

std::uint64_t percentile_origin_bytes(std::uint64_t mark_count, std::uint32_t stop_count, std::size_t percentiles) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturating multiply and add, so huge inputs report 2^64 - 1 instead of wrapping.
  auto times = [](std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; };
  auto plus = [](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
  const std::uint64_t value = sizeof(std::uint32_t);
  // Each mark: its struct, stop_count arrivals and one slot of the per-stop values buffer. Each
  // stop: the access seconds plus one row value per percentile.
  const std::uint64_t per_mark = sizeof(MarkArrivals) + value * (std::uint64_t{stop_count} + 1);
  const std::uint64_t per_stop = times(value, plus(percentiles, 1));
  return plus(times(mark_count, per_mark), times(stop_count, per_stop));
}

std::vector<MarkArrivals> raptor_window_arrivals(RaptorSlot& slot, const Timetable& timetable,
                                                 const Transfers& transfers, const TransitQuery& query,
                                                 std::uint32_t window) {
  RaptorSearch& search = prepare_raptor_slot(slot, timetable, transfers, query);
  const std::uint64_t count = window_mark_count(query.departure, window);
  std::vector<MarkArrivals> out;
  out.reserve(count);
  // k runs from count - 1 down to 0, so later marks run first. The reverse below restores
  // ascending order.
  for (std::uint64_t k = count; k-- > 0;) {
    const auto mark = static_cast<std::uint32_t>(query.departure + 60 * k);
    // No reset between marks: an arrival found from a later mark is also reachable from this
    // earlier one by waiting, so it stays a valid bound.
    run_raptor(search, mark);
    // Best arrivals with at most max_rides rides, copied because the next run overwrites them.
    auto best = search.best_arrivals(search.max_rides());
    out.push_back({mark, std::vector<std::uint32_t>(best.begin(), best.end())});
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<std::uint32_t> stop_percentile_rows(std::span<const MarkArrivals> marks, const TransitQuery& query,
                                                std::uint32_t stop_count, std::span<const double> percentiles) {
  const std::vector<std::uint32_t> access_seconds = access_seconds_by_stop(stop_count, query);
  check_marks(marks, stop_count);
  std::vector<std::uint32_t> out;
  out.reserve(std::size_t{stop_count} * percentiles.size());
  std::vector<std::uint32_t> values(marks.size());
  for (std::uint32_t s = 0; s < stop_count; ++s) {
    for (std::size_t m = 0; m < marks.size(); ++m)
      values[m] = std::min(access_seconds[s], travel_time(marks[m].arrivals[s], marks[m].mark));
    append_percentiles(values, percentiles, out);
  }
  return out;
}

std::vector<std::uint32_t> percentile_rows(std::span<const MarkArrivals> marks, const TransitQuery& query,
                                           std::uint32_t stop_count,
                                           std::span<const std::vector<StopSeconds>> destinations,
                                           std::span<const double> percentiles) {
  const std::vector<std::uint32_t> access_seconds = access_seconds_by_stop(stop_count, query);
  check_marks(marks, stop_count);
  const std::size_t n = marks.size();
  // Stop-major copy of the marks' arrivals, so a link reads its n values in one run.
  std::vector<std::uint32_t> by_stop(std::size_t{stop_count} * n);
  for (std::size_t m = 0; m < n; ++m)
    for (std::uint32_t s = 0; s < stop_count; ++s) by_stop[std::size_t{s} * n + m] = marks[m].arrivals[s];

  std::vector<std::uint32_t> out;
  out.reserve(destinations.size() * percentiles.size());
  std::vector<std::uint32_t> values(n);
  for (const auto& links : destinations) {
    // The access-then-walk time does not depend on the mark, so it is computed once per point. The
    // 64-bit sum is capped at kUnreached by the min.
    std::uint32_t access_only = kUnreached;
    for (const StopSeconds& l : links) {
      std::uint32_t a = at(access_seconds, l.stop);
      if (a == kUnreached) continue;
      access_only = static_cast<std::uint32_t>(std::min<std::uint64_t>(access_only, std::uint64_t{a} + l.seconds));
    }
    for (std::size_t m = 0; m < n; ++m) {
      std::uint32_t best = kUnreached;
      for (const StopSeconds& l : links) {
        // Unlike the at() read above, by_stop is indexed raw, so the link stop is checked here.
        if (l.stop >= stop_count) index_out_of_bounds(l.stop, stop_count);
        std::uint32_t a = by_stop[std::size_t{l.stop} * n + m];
        if (a == kUnreached) continue;
        // Widened so that arrival plus walk cannot wrap. A sum at or above kUnreached is never
        // kept, because best starts there.
        std::uint64_t t = std::uint64_t{a} + l.seconds;
        if (t < best) best = static_cast<std::uint32_t>(t);
      }
      // The walk is added before the mark is subtracted: the point's arrival is measured from this
      // mark.
      values[m] = std::min(access_only, travel_time(best, marks[m].mark));
    }
    append_percentiles(values, percentiles, out);
  }
  return out;
}

std::vector<std::uint32_t> raptor_percentile_row(RaptorSlot& slot, const Timetable& timetable,
                                                 const Transfers& transfers, const TransitQuery& query,
                                                 std::uint32_t window, std::uint32_t stop_count,
                                                 std::span<const double> percentiles) {
  // The marks are kept only until the percentiles are computed.
  std::vector<MarkArrivals> marks = raptor_window_arrivals(slot, timetable, transfers, query, window);
  return stop_percentile_rows(marks, query, stop_count, percentiles);
}

std::vector<std::uint32_t> raptor_percentile_row_from_point(RaptorSlot& slot, const Timetable& timetable,
                                                            const Transfers& transfers, const TransitQuery& query,
                                                            std::uint32_t window, std::uint32_t stop_count,
                                                            std::span<const std::vector<StopSeconds>> destinations,
                                                            std::span<const double> percentiles) {
  std::vector<MarkArrivals> marks = raptor_window_arrivals(slot, timetable, transfers, query, window);
  return percentile_rows(marks, query, stop_count, destinations, percentiles);
}

}  // namespace pelmor
