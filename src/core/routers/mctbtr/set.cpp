/*
 * Builds the trip-to-trip changes of a multicriteria trip-based search over one day view. For each
 * stop, a profile search runs over the stop's departure times, latest first. It keeps Pareto sets
 * of (time, grams) labels per stop: one set for first rides and one for rides after a single
 * change. A change is kept only if its label is still in a change set when its departure time is
 * done. Stops run in parallel with one scratch per worker, and their lists are merged, sorted,
 * deduplicated, grouped by from entry and packed.
 */
#include "set.h"

#include <algorithm>
#include <bit>
#include <tuple>

#include "../../invariant.h"
#include "../../pool.h"
#include "../mcraptor/bag.h"
#include "../mcraptor/network.h"
#include "../query.h"

namespace pelmor {

namespace {

// One pass: no entry of a set rejects another and rejection is transitive, so once the label rejects an entry no
// entry can reject the label, and the pass compacts the set from there.
bool offer(McTbtrSetScratch& s, std::vector<SetLabel>& set, std::uint32_t stop, const SetLabel& label) {
  // On acceptance the label goes to the back, and `stop` is listed in the touched list once, so
  // the next stop's call can clear the set.
  const std::size_t n = set.size();
  std::size_t i = 0;
  for (; i < n; ++i) {
    if (set_label_rejects(set[i], label)) return false;
    if (set_label_rejects(label, set[i])) break;
  }
  std::size_t kept = i;
  for (; i < n; ++i)
    if (!set_label_rejects(label, set[i])) set[kept++] = set[i];
  set.resize(kept);
  if (!s.touched_flag[stop]) {
    s.touched_flag[stop] = 1;
    s.touched.push_back(stop);
  }
  set.push_back(label);
  return true;
}

}  // namespace

// Per row, first_finite[e] is the nearest boardable entry at or after e, and next_cleaner[e] the
// nearer of two entries: the next strictly cleaner one and the next one in another distance class.
// Following the chain from first_finite visits every entry worth boarding after a first departure.
CleanerTrips build_cleaner_trips(const DayView& view, const TripGeometry& geometry, std::span<const double> factors) {
  const std::uint32_t n = view.entry_count();
  CleanerTrips c;
  c.first_finite.assign(n, kNoEntry);
  c.next_cleaner.assign(n, kNoEntry);
  c.distance_class = distance_classes(view, geometry);
  std::vector<std::uint32_t> stack;
  for (std::uint32_t r = 0; r < view.row_count(); ++r) {
    const std::uint32_t begin = view.row_offsets[r], end = view.row_offsets[r + 1];
    // From the back: a monotone stack gives the nearest later strictly cleaner entry; n1 is the nearest later finite
    // entry and n2 the nearest later finite one measured unlike n1, so one of them is the nearest measured unlike e.
    stack.clear();
    std::uint32_t n1 = kNoEntry, n2 = kNoEntry;
    // Example, one class, factors 3,2,5,1 at entries 0..3: from the back, next_cleaner of 3 is
    // none, and of 2 and 1 it is 3; for 0 the stack top is 1 (2<3), so the chain from 0 is 0, 1,
    // 3.
    for (std::uint32_t e = end; e-- > begin;) {
      const double f = at(factors, view.entry_trips[e]);
      if (boardable_factor(f)) {
        while (!stack.empty() && f <= factors[view.entry_trips[stack.back()]]) stack.pop_back();
        const std::uint32_t cleaner = stack.empty() ? kNoEntry : stack.back();
        const std::uint32_t cls = c.distance_class[e];
        const std::uint32_t other = n1 == kNoEntry ? kNoEntry : c.distance_class[n1] != cls ? n1 : n2;
        c.next_cleaner[e] = std::min(cleaner, other);
        stack.push_back(e);
        // n2 must stay unlike the new n1 (that is, e): the old n1 qualifies only if its class
        // differs; otherwise the old n2 already does.
        if (n1 != kNoEntry && c.distance_class[n1] != cls) n2 = n1;
        n1 = e;
      }
      // Set for unboardable entries too, so boarding at any entry lands on the nearest boardable
      // one.
      c.first_finite[e] = n1;
    }
  }
  return c;
}

bool set_label_rejects(const SetLabel& x, const SetLabel& y) {
  // Rejection needs no worse time and no worse grams; the tie rules follow.
  if (!(x.time <= y.time && x.grams <= y.grams)) return false;
  // Of two rides or changes that tie, a query may meet either one alone (its bags keep the first of equals, in its
  // own order): both stay. A label without a ride or change still wins a tie, and an identical one is refused.
  return x.time < y.time || x.grams < y.grams || !x.has || (y.has && x.what == y.what);
}

McTbtrSetScratch new_mctbtr_set_scratch(const DayView& view, const Timetable& timetable, const TripGeometry& geometry,
                                        std::span<const double> factors, const CleanerTrips& cleaner) {
  McTbtrSetScratch s;
  s.view = &view;
  s.timetable = &timetable;
  s.geometry = &geometry;
  s.factors = factors;
  s.cleaner = &cleaner;
  // One arrival set and one change set per stop; they persist across the departure times of a stop
  // and are cleared at the start of the next call.
  s.arrivals.resize(timetable.stop_count);
  s.changes.resize(timetable.stop_count);
  s.touched_flag.assign(timetable.stop_count, 0);
  return s;
}

bool offer_arrival_label(McTbtrSetScratch& s, std::uint32_t stop, const SetLabel& label) {
  return offer(s, at(s.arrivals, stop), stop, label);
}

bool offer_change_label(McTbtrSetScratch& s, std::uint32_t stop, const SetLabel& label) {
  return offer(s, at(s.changes, stop), stop, label);
}

const std::vector<TransferCandidate>& mctbtr_stop_transfers(McTbtrSetScratch& s, std::uint32_t stop) {
  const DayView& view = *s.view;
  const Timetable& tt = *s.timetable;
  const CleanerTrips& cleaner = *s.cleaner;
  // Clears only the stops the previous call touched, so the scratch costs nothing per untouched
  // stop.
  for (std::uint32_t u : s.touched) {
    s.arrivals[u].clear();
    s.changes[u].clear();
    s.touched_flag[u] = 0;
  }
  s.touched.clear();
  s.out.clear();
  s.kept.clear();

  s.times.clear();
  for (const PatternStop& ps : tt.patterns_at(stop)) {
    // A pattern's last position has no departure to board.
    if (std::uint32_t{ps.position} + 1 >= tt.stops_in(ps.pattern)) continue;
    const PatternRows& rows = at(view.pattern_rows, ps.pattern);
    for (const auto& r : {rows.same_day, rows.previous_day}) {
      if (!r) continue;
      const RowTimes row = row_times(view, tt, *r);
      for (std::uint32_t e = row.begin; e < row.end; ++e) {
        const std::uint32_t dep = row.times_of(view.entry_trips[e])[ps.position].departure;
        // Drops departures that would fall before zero after the row's shift.
        if (dep >= row.shift) s.times.push_back(dep - row.shift);
      }
    }
  }
  // Latest first, as the sets are not cleared between times: labels of later departures stay and
  // reject those of earlier ones that come no earlier and no cleaner.
  std::sort(s.times.begin(), s.times.end(), std::greater<>());
  s.times.erase(std::unique(s.times.begin(), s.times.end()), s.times.end());

  for (const std::uint32_t t : s.times) {
    // The seed labels carry no ride, so by the tie rule they refuse any ride that only ties them
    // at this stop.
    offer_arrival_label(s, stop, {0.0, t});
    offer_change_label(s, stop, {0.0, t});
    s.first_rides.clear();
    s.change_records.clear();

    for_each_first_departure(view, tt, stop, t, [&](std::uint32_t, const RowTimes& row, std::uint32_t i,
                                                    std::uint32_t e) {
      // Only the first departing entry and the cleaner or differently measured entries after it in
      // the row.
      for (std::uint32_t h = cleaner.first_finite[e]; h != kNoEntry; h = cleaner.next_cleaner[h]) {
        const std::uint32_t trip = view.entry_trips[h];
        const auto d = s.geometry->distances_of(trip);
        const double factor = at(s.factors, trip);
        const StopTime* times = row.times_of(trip);
        for (std::uint32_t j = i + 1; j < row.length(); ++j) {
          const double grams = ride_grams(0.0, d, factor, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(j));
          const std::uint32_t time = shifted(times[j].arrival, row.shift);
          const std::uint32_t x = row.stops[j];
          SetLabel l{grams, time, true, {h, static_cast<std::uint16_t>(j), 0, 0}};
          // A ride whose arrival label is refused starts no change search.
          if (!offer_arrival_label(s, x, l)) continue;
          s.first_rides.push_back({x, grams, h, static_cast<std::uint16_t>(j), time});
          // Offered without a ride or change, so a change that only ties riding straight to x is
          // refused.
          offer_change_label(s, x, {grams, time});
        }
      }
    });

    // Records whose arrival label was pushed out later still count: their change labels compete on their own.
    for (const auto& fr : s.first_rides) {
      const std::uint32_t from_row = view.entry_rows[fr.trip];
      const std::uint32_t from_class = cleaner.distance_class[fr.trip];
      const double from_factor = s.factors[view.entry_trips[fr.trip]];
      for_each_first_departure(view, tt, fr.stop, fr.time, [&](std::uint32_t r, const RowTimes& row, std::uint32_t k,
                                                               std::uint32_t e) {
        const bool continuation = r == from_row && k >= fr.position;
        for (std::uint32_t q = cleaner.first_finite[e]; q != kNoEntry; q = cleaner.next_cleaner[q]) {
          const std::uint32_t trip = view.entry_trips[q];
          const double factor = at(s.factors, trip);
          const auto d = s.geometry->distances_of(trip);
          // Staying on the trip is as early and no dirtier, unless the other trip is measured differently or the
          // pattern comes back to the stop after some distance (a loop): then getting off and on again skips the
          // loop's grams.
          if (continuation && q >= fr.trip && factor >= from_factor && cleaner.distance_class[q] == from_class &&
              at(d, k) == at(d, fr.position))
            continue;
          const StopTime* times = row.times_of(trip);
          for (std::uint32_t m = k + 1; m < row.length(); ++m) {
            const double grams =
                ride_grams(fr.grams, d, factor, static_cast<std::uint16_t>(k), static_cast<std::uint16_t>(m));
            SetLabel l{grams, shifted(times[m].arrival, row.shift), true,
                       {fr.trip, fr.position, q, static_cast<std::uint16_t>(k)}};
            const std::uint32_t y = row.stops[m];
            // Every accepted change is recorded, though a later change may push it out; the check
            // below drops those.
            if (offer_change_label(s, y, l)) s.change_records.push_back({y, l});
          }
        }
      });
    }

    // Keeps a record only if its exact label survived in its stop's change set; `kept` makes each
    // candidate appear once per call.
    for (const auto& rec : s.change_records) {
      require(rec.label.has, "recorded labels are candidates");
      for (const SetLabel& x : s.changes[rec.stop]) {
        // Grams compared bit for bit, so only the very label recorded, or an identical one,
        // matches.
        if (x.time == rec.label.time && std::bit_cast<std::uint64_t>(x.grams) == std::bit_cast<std::uint64_t>(rec.label.grams) &&
            x.has && x.what == rec.label.what) {
          if (s.kept.insert(x.what).second) s.out.push_back(x.what);
          break;
        }
      }
    }
  }
  return s.out;
}

std::vector<EntryTransfers> group_transfers_by_trip(const DayView& view, const Timetable& timetable,
                                                    std::span<const TransferCandidate> sorted) {
  // Each entry gets one count per position of its row's pattern; the changes are appended in the
  // order of `sorted`.
  std::vector<EntryTransfers> out(view.entry_count());
  for (std::uint32_t e = 0; e < view.entry_count(); ++e)
    out[e].counts.assign(timetable.stops_in(at(view.row_patterns, view.entry_rows[e])), 0);
  for (const TransferCandidate& c : sorted) {
    EntryTransfers& e = at(out, c.from_trip);
    ++at(e.counts, c.from_pos);
    e.changes.push_back({c.to_trip, c.to_pos});
  }
  return out;
}

TransferSet build_mctbtr_transfer_set(const DayView& view, const Timetable& timetable, const TripGeometry& geometry,
                                      std::span<const double> factors, const StopPoll& poll) {
  require(factors.size() == timetable.trip_count(), "one factor per timetable trip");
  // Built once and shared read-only by every worker's scratch.
  const CleanerTrips cleaner = build_cleaner_trips(view, geometry, factors);
  std::vector<std::vector<TransferCandidate>> per_stop(timetable.stop_count);
  PerWorker<McTbtrSetScratch> scratch(
      [&] { return new_mctbtr_set_scratch(view, timetable, geometry, factors, cleaner); });
  stoppable_for(
      per_stop.size(),
      [&](std::size_t stop) {
        // The returned list lives in the worker's scratch and is reused by its next stop, so it is
        // copied here.
        per_stop[stop] = mctbtr_stop_transfers(scratch.local(), static_cast<std::uint32_t>(stop));
      },
      poll);
  std::vector<TransferCandidate> all;
  for (const auto& list : per_stop) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  // Sorting and uniqueness make the merged list independent of the order in which workers
  // finished.
  all.erase(std::unique(all.begin(), all.end()), all.end());
  const std::vector<EntryTransfers> grouped = group_transfers_by_trip(view, timetable, all);
  return pack_transfer_set(grouped);
}

}  // namespace pelmor
