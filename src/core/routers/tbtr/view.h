// The trips that can be ridden on one service date, arranged by rows for the trip-based routers. A row holds the
// trips of one pattern and one day: the date's own trips with their timetable times, or the previous day's trips
// still under way after midnight, read 86400 seconds earlier. Every (trip, day) pair gets a dense view entry.
// Views are rebuilt per query; the build is deterministic, so the same timetable and flags give the same entries
// (a stored transfer set relies on it).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../../timetable.h"

namespace pelmor {

struct PatternRows {
  std::optional<std::uint32_t> same_day;
  std::optional<std::uint32_t> previous_day;  // never present in the dateless view
  friend bool operator==(const PatternRows&, const PatternRows&) = default;
};

// Invariants: rows go pattern by pattern, a pattern's same-day row before its previous-day row, each with at least
// one entry; a row's entries are consecutive and follow the pattern's trips in increasing trip index, so departures
// and arrivals at any one position never decrease along a row. Every previous-day entry can still ride at least
// one stop after its first position.
struct DayView {
  std::vector<std::uint32_t> entry_trips;            // entry -> timetable trip
  std::vector<std::uint32_t> entry_rows;             // entry -> row
  std::vector<std::uint16_t> entry_first_positions;  // entry -> first position it may be boarded at
  std::vector<std::uint32_t> row_patterns;           // row -> timetable pattern
  std::vector<std::uint32_t> row_shifts;             // row -> 0 or 86400 (subtracted from timetable times)
  std::vector<std::uint32_t> row_offsets{0};         // entries of r: row_offsets[r] .. row_offsets[r+1]
  std::vector<PatternRows> pattern_rows;             // pattern -> its rows

  std::uint32_t entry_count() const { return static_cast<std::uint32_t>(entry_trips.size()); }
  std::uint32_t row_count() const { return static_cast<std::uint32_t>(row_patterns.size()); }
};

// The view of a date from the service flags of the date and of the day before (an index past a list's end counts as
// not running).
DayView build_day_view(const Timetable& timetable, const std::vector<bool>& active_today,
                       const std::vector<bool>& active_previous_day);

// One unshifted row per pattern holding all of its trips, for searches that are not bound to a date.
DayView build_timetable_view(const Timetable& timetable);

// First entry of `row` boardable at `position` at or after view time `time`; nothing at the pattern's last stop.
std::optional<std::uint32_t> earliest_trip(const DayView& view, const Timetable& timetable, std::uint32_t row,
                                           std::uint16_t position, std::uint32_t time);

// The first-reached table of the trip-based engine before a query: per (entry, round), entry-major, the entry's
// number of stops ("not reached in that round").
std::vector<std::uint16_t> initial_first_reached(const DayView& view, const Timetable& timetable, std::uint32_t rounds);
// The same written over `out` (resized to fit), reusing its buffer.
void reset_first_reached(const DayView& view, const Timetable& timetable, std::uint32_t rounds,
                         std::vector<std::uint16_t>& out);

// A row read for scanning: its pattern's stops and stop-time block, and the shift of its times.
struct RowTimes {
  std::span<const std::uint32_t> stops;
  const StopTime* block;      // the pattern's trips x stops block
  std::uint32_t first_trip;   // timetable trip of the block's first line
  std::uint32_t shift;
  std::uint32_t begin, end;   // the row's entries

  std::uint32_t length() const { return static_cast<std::uint32_t>(stops.size()); }
  // Stop times of a trip of this row's pattern.
  const StopTime* times_of(std::uint32_t trip) const { return block + std::size_t{trip - first_trip} * stops.size(); }
};

RowTimes row_times(const DayView& view, const Timetable& timetable, std::uint32_t row);

// A timetable time read in a row's view time: `shift` seconds earlier, 0 where that would fall before the day.
inline std::uint32_t shifted(std::uint32_t time, std::uint32_t shift) { return time < shift ? 0 : time - shift; }

// The search of earliest_trip over a prepared row, with the target already shifted (t + shift, so it may exceed
// 32 bits). Returns the first entry whose departure at `position` is at least `target`, or `kNoEntry`.
inline constexpr std::uint32_t kNoEntry = 4294967295u;
inline std::uint32_t first_departing_entry(const DayView& view, const RowTimes& row, std::uint32_t position,
                                           std::uint64_t target) {
  // The row's entries and their trips come from the view's own build, so they lie inside the pattern's block.
  std::uint32_t lo = row.begin, hi = row.end;
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    if (row.times_of(view.entry_trips[mid])[position].departure < target)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < row.end ? lo : kNoEntry;
}

// Calls visit(row, row times, position, entry) with the first entry of every row serving `stop`, at a position that
// is not its pattern's last, that departs at or after view time `time`: in the stop's pattern order, a pattern's
// same-day row first.
template <class Visit>
void for_each_first_departure(const DayView& view, const Timetable& timetable, std::uint32_t stop, std::uint32_t time,
                              Visit&& visit) {
  for (const PatternStop& ps : timetable.patterns_at(stop)) {
    const PatternRows& rows = at(view.pattern_rows, ps.pattern);
    for (const auto& r : {rows.same_day, rows.previous_day}) {
      if (!r) continue;
      const RowTimes row = row_times(view, timetable, *r);
      if (std::uint32_t{ps.position} + 1 >= row.length()) break;  // the pattern's last stop: no boarding in either row
      const std::uint32_t u = first_departing_entry(view, row, ps.position, std::uint64_t{time} + row.shift);
      if (u != kNoEntry) visit(*r, row, ps.position, u);
    }
  }
}

}  // namespace pelmor
