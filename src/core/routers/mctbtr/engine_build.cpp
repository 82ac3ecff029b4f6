// Building the McTBTR engine of a date and factor vector: its view, cleaner chains and transfer set, and the
// per-stop boarding rows and per-entry ride records that its search reads instead of the timetable.
#include "engine.h"

#include <cstddef>
#include <cstdint>
#include <memory>

#include "../../invariant.h"

namespace pelmor {

namespace {

// The per-stop boarding rows and per-entry ride data of the engine's view.
void index_boardings(McTbtrEngine& e) {
  const Timetable& tt = *e.timetable;
  const DayView& view = e.view;
  e.boarding_offsets.assign(std::size_t{tt.stop_count} + 1, 0);
  for (std::uint32_t stop = 0; stop < tt.stop_count; ++stop) {
    for (const PatternStop& ps : tt.patterns_at(stop)) {
      const PatternRows& rows = at(view.pattern_rows, ps.pattern);
      for (const auto& r : {rows.same_day, rows.previous_day}) {
        if (!r) continue;
        const RowTimes row = row_times(view, tt, *r);
        if (std::uint32_t{ps.position} + 1 >= row.length()) break;
        require(e.boarding_departures.size() + (row.end - row.begin) < kNoEntry, "boarding times fit 32-bit indices");
        // A view makes rows only for entries; the boarding search reads a row's first and last departure.
        require(row.end > row.begin, "a boarding row has an entry");
        const auto departures = static_cast<std::uint32_t>(e.boarding_departures.size());
        for (std::uint32_t u = row.begin; u < row.end; ++u)
          e.boarding_departures.push_back(row.times_of(view.entry_trips[u])[ps.position].departure);
        e.boardings.push_back({departures, row.begin, row.end - row.begin, row.shift, e.boarding_departures.back(),
                               tt.pattern_stop_offsets[ps.pattern] + ps.position, ps.position});
      }
    }
    e.boarding_offsets[std::size_t{stop} + 1] = static_cast<std::uint32_t>(e.boardings.size());
  }
  e.cleaner_steps.resize(view.entry_count());
  for (std::uint32_t u = 0; u < view.entry_count(); ++u)
    e.cleaner_steps[u] = {at(e.cleaner.first_finite, u), at(e.cleaner.next_cleaner, u)};
  e.entry_rides.resize(view.entry_count());
  for (std::uint32_t u = 0; u < view.entry_count(); ++u) {
    const std::uint32_t trip = view.entry_trips[u];
    const std::uint32_t pattern = view.row_patterns[view.entry_rows[u]];
    e.entry_rides[u] = {e.geometry->distances_of(trip).data(), at(e.factors, trip), tt.pattern_stop_offsets[pattern]};
  }
  e.entry_scans.resize(view.entry_count());
  for (std::uint32_t u = 0; u < view.entry_count(); ++u) {
    const RowTimes row = row_times(view, tt, at(view.entry_rows, u));
    e.entry_scans[u] = {row.times_of(view.entry_trips[u]), row.stops.data(), e.entry_rides[u].distances,
                        e.entry_rides[u].factor, row.length(), row.shift, e.entry_rides[u].stops};
  }
}

McTbtrEngine base_engine(const Timetable& timetable, const Transfers& transfers, const TripGeometry& geometry,
                         std::span<const double> factors, const std::vector<bool>& active_today,
                         const std::vector<bool>& active_previous_day) {
  require(factors.size() == timetable.trip_count(), "one factor per timetable trip");
  McTbtrEngine e;
  e.timetable = &timetable;
  e.transfers = &transfers;
  e.geometry = &geometry;
  e.factors.assign(factors.begin(), factors.end());
  e.view = build_day_view(timetable, active_today, active_previous_day);
  e.cleaner = build_cleaner_trips(e.view, geometry, e.factors);
  e.negative_factors = has_negative_factor(e.factors);
  index_boardings(e);
  e.target_graph = build_target_distance_graph(timetable, transfers, &geometry, e.factors);
  e.ride_counts = build_ride_count_graph(e.view, timetable, transfers);
  e.composing = composing_footpaths(transfers);
  return e;
}

}  // namespace

McTbtrEngine new_mctbtr_engine(const Timetable& timetable, const Transfers& transfers, const TripGeometry& geometry,
                               std::span<const double> factors, const std::vector<bool>& active_today,
                               const std::vector<bool>& active_previous_day, const StopPoll& poll) {
  McTbtrEngine e = base_engine(timetable, transfers, geometry, factors, active_today, active_previous_day);
  e.owned =
      std::make_unique<const TransferSet>(build_mctbtr_transfer_set(e.view, timetable, geometry, e.factors, poll));
  e.set = e.owned.get();
  return e;
}

McTbtrEngine mctbtr_engine_over(const Timetable& timetable, const Transfers& transfers, const TripGeometry& geometry,
                                std::span<const double> factors, const std::vector<bool>& active_today,
                                const std::vector<bool>& active_previous_day, const TransferSet& cached_set) {
  McTbtrEngine e = base_engine(timetable, transfers, geometry, factors, active_today, active_previous_day);
  require(cached_set.trip_offsets.size() == std::size_t{e.view.entry_count()} + 1,
          "a cached multicriteria set matches its date's view");
  e.set = &cached_set;
  return e;
}

}  // namespace pelmor
