/*
 * Builds the day view pattern by pattern: first a same-day row of the trips running on the date,
 * then a previous-day row of the day-before trips that still have a stop to ride after midnight.
 * add_entry stamps each new entry with the current row count, and close_row then appends that row
 * with its end offset, so a row's entries must all be added before it is closed. row_times and
 * earliest_trip read a row back for searching. reset_first_reached fills the engine's per-round
 * table from each row's stop count.
 */
#include "view.h"

#include <algorithm>

#include "../query.h"

namespace pelmor {

namespace {

// Returns the new row's index. It equals the row count that add_entry stamped on the entries just
// added, and the pushed offset ends the row.
std::uint32_t close_row(DayView& view, std::uint32_t pattern, std::uint32_t shift) {
  auto row = view.row_count();
  view.row_patterns.push_back(pattern);
  view.row_shifts.push_back(shift);
  view.row_offsets.push_back(view.entry_count());
  return row;
}

void add_entry(DayView& view, std::uint32_t trip, std::uint16_t first_position) {
  view.entry_trips.push_back(trip);
  view.entry_rows.push_back(view.row_count());  // the row being filled is closed after its entries
  view.entry_first_positions.push_back(first_position);
}

}  // namespace

DayView build_day_view(const Timetable& timetable, const std::vector<bool>& active_today,
                       const std::vector<bool>& active_previous_day) {
  DayView view;
  const std::uint32_t patterns = timetable.pattern_count();
  view.pattern_rows.resize(patterns);
  for (std::uint32_t p = 0; p < patterns; ++p) {
    const std::uint32_t first = timetable.first_trip(p), last = first + timetable.trips_in(p);
    const std::uint32_t n = timetable.stops_in(p);
    PatternRows rows;

    // A row is closed only if some trip was added, so no row is empty and an unused optional stays
    // absent.
    const auto before_today = view.entry_count();
    for (std::uint32_t t = first; t < last; ++t)
      if (service_active(active_today, at(timetable.trip_services, t))) add_entry(view, t, 0);
    if (view.entry_count() > before_today) rows.same_day = close_row(view, p, 0);

    const auto before_yesterday = view.entry_count();
    for (std::uint32_t t = first; t < last; ++t) {
      if (!service_active(active_previous_day, at(timetable.trip_services, t))) continue;
      auto times = timetable.trip_stop_times(t);
      // Departures along a trip never decrease: c is the first position departing at or after midnight.
      auto c = static_cast<std::uint32_t>(
          std::partition_point(times.begin(), times.end(), [](const StopTime& st) { return st.departure < kDay; }) -
          times.begin());
      // A stop must follow c. With n = 5 and c = 3, the entry boards at 3 and rides to 4. With c =
      // 4 (only the last stop falls after midnight) or c = 5 (every departure is before midnight),
      // nothing is added.
      if (c + 1 < n) add_entry(view, t, static_cast<std::uint16_t>(c));
    }
    // Times in this row are read kDay seconds earlier.
    if (view.entry_count() > before_yesterday) rows.previous_day = close_row(view, p, kDay);

    view.pattern_rows[p] = rows;
  }
  return view;
}

DayView build_timetable_view(const Timetable& timetable) {
  DayView view;
  const std::uint32_t patterns = timetable.pattern_count();
  view.pattern_rows.resize(patterns);
  for (std::uint32_t p = 0; p < patterns; ++p) {
    const std::uint32_t first = timetable.first_trip(p), last = first + timetable.trips_in(p);
    // A pattern with no trips gets no row, and both of its optionals stay empty.
    if (first == last) continue;
    for (std::uint32_t t = first; t < last; ++t) add_entry(view, t, 0);
    view.pattern_rows[p].same_day = close_row(view, p, 0);
  }
  return view;
}

RowTimes row_times(const DayView& view, const Timetable& timetable, std::uint32_t row) {
  const std::uint32_t p = at(view.row_patterns, row);
  RowTimes r;
  r.stops = timetable.pattern_stops_of(p);
  r.block = timetable.pattern_block(p).data();
  r.first_trip = timetable.first_trip(p);
  r.shift = view.row_shifts[row];
  r.begin = view.row_offsets[row];
  r.end = at(view.row_offsets, std::size_t{row} + 1);
  return r;
}

std::optional<std::uint32_t> earliest_trip(const DayView& view, const Timetable& timetable, std::uint32_t row,
                                           std::uint16_t position, std::uint32_t time) {
  RowTimes r = row_times(view, timetable, row);
  // There is no boarding at the pattern's last position or beyond it.
  if (std::uint32_t{position} + 1 >= r.length()) return std::nullopt;
  // The sum is taken in 64 bits, since time plus the shift can pass 32 bits.
  auto e = first_departing_entry(view, r, position, std::uint64_t{time} + r.shift);
  if (e == kNoEntry) return std::nullopt;
  return e;
}

std::vector<std::uint16_t> initial_first_reached(const DayView& view, const Timetable& timetable,
                                                 std::uint32_t rounds) {
  std::vector<std::uint16_t> out;
  reset_first_reached(view, timetable, rounds, out);
  return out;
}

void reset_first_reached(const DayView& view, const Timetable& timetable, std::uint32_t rounds,
                         std::vector<std::uint16_t>& out) {
  // Entry-major layout: entry e in round k sits at e * rounds + k.
  out.resize(std::size_t{view.entry_count()} * rounds);
  auto* slot = out.data();
  for (std::uint32_t r = 0; r < view.row_count(); ++r) {
    // Patterns hold at most 65535 stops, so the count fits.
    auto n = static_cast<std::uint16_t>(timetable.stops_in(view.row_patterns[r]));
    std::size_t entries = std::size_t{view.row_offsets[r + 1]} - view.row_offsets[r];
    // Rows are visited in order and hold consecutive entries, so the slot walks the entries in
    // sequence. Each slot is set to the stop count, which means not reached.
    slot = std::fill_n(slot, entries * rounds, n);
  }
  // Holds only if the row offsets cover every entry exactly once.
  require(slot == out.data() + out.size(), "day view rows do not cover its entries");
}

}  // namespace pelmor
