#include "set.h"

#include <algorithm>

#include "../../pool.h"
#include "../query.h"

namespace pelmor {

namespace {

// One entry read through its row: stops, stop times and shift.
struct EntryTimes {
  std::span<const std::uint32_t> stops;
  const StopTime* times;
  std::uint32_t shift;
  std::uint32_t length() const { return static_cast<std::uint32_t>(stops.size()); }
  std::uint32_t arrival(std::uint32_t i) const { return times[i].arrival - shift; }
};

EntryTimes entry_times(const DayView& view, const Timetable& timetable, std::uint32_t entry) {
  RowTimes r = row_times(view, timetable, at(view.entry_rows, entry));
  return {r.stops, r.times_of(view.entry_trips[entry]), r.shift};
}

// Appends to `out` the first entry of every row serving `stop` (at a position that is not the row's last) that
// departs no earlier than view time `time`, except the changes the same-row and walk-back rules leave out.
void scan_boardings_at_stop(const DayView& view, const Timetable& timetable, std::uint32_t entry, std::uint32_t row,
                            const EntryTimes& t, std::uint32_t i, std::uint32_t stop, std::uint32_t time,
                            std::vector<TripTransfer>& out) {
  auto consider = [&](std::uint32_t r, const RowTimes& row_u, std::uint32_t j, std::uint32_t u) {
    // Within its own row a trip changes only to an earlier entry or to an earlier position.
    if (r == row && u >= entry && j >= i) return;
    // Staying one stop back would have caught u already.
    const StopTime* tu = row_u.times_of(view.entry_trips[u]);
    if (row_u.stops[j] == t.stops[i - 1] && row_u.stops[j + 1] == t.stops[i] &&
        std::int64_t{tu[j].departure} - row_u.shift >= std::int64_t{t.times[i - 1].arrival} - t.shift)
      return;
    out.push_back({u, static_cast<std::uint16_t>(j)});
  };
  for_each_first_departure(view, timetable, stop, time, consider);
}

void reset_scratch(SetScratch& s) {
  for (std::uint32_t stop : s.touched_stops) {
    s.best_arrival[stop] = kUnreached;
    s.witnesses[stop].clear();
  }
  s.touched_stops.clear();
}

// The entry's own trip reaches `stop` at `a`.
void own_arrival(SetScratch& s, std::uint32_t stop, std::uint32_t a) {
  std::uint32_t& best = at(s.best_arrival, stop);
  if (a < best) {
    if (best == kUnreached) s.touched_stops.push_back(stop);
    best = a;
  } else if (a != best || a == kUnreached) {
    return;
  }
  s.held_by_trip[stop] = 1;
  s.witnesses[stop].clear();
}

// The change (u, j) reaches `stop` at `a`.
void offer(SetScratch& s, std::uint32_t stop, std::uint32_t a, std::uint32_t u, std::uint16_t j) {
  std::uint32_t& best = at(s.best_arrival, stop);
  auto& w = s.witnesses[stop];
  if (a < best) {
    if (best == kUnreached) s.touched_stops.push_back(stop);
    best = a;
    s.held_by_trip[stop] = 0;
    w.assign(1, {u, j});
  } else if (a == best && a != kUnreached && !s.held_by_trip[stop]) {
    // Of two boardings of one entry only the earlier position counts: it reaches everything the later one does.
    for (auto& [e, p] : w)
      if (e == u) {
        p = std::min(p, j);
        return;
      }
    w.emplace_back(u, j);
  }
}

bool transfer_is_witness(const SetScratch& s, const EntryTimes& tu, std::uint32_t u, std::uint16_t j) {
  for (std::uint32_t k = std::uint32_t{j} + 1; k < tu.length(); ++k) {
    std::uint32_t a = tu.arrival(k), stop = tu.stops[k];
    if (a == kUnreached || s.best_arrival[stop] != a || s.held_by_trip[stop]) continue;
    for (const auto& [e, p] : s.witnesses[stop])
      if (e == u && p == j) return true;
  }
  return false;
}

}  // namespace

SetScratch new_set_scratch(std::uint32_t stop_count) {
  SetScratch s;
  s.best_arrival.assign(stop_count, kUnreached);
  s.held_by_trip.assign(stop_count, 0);
  s.witnesses.resize(stop_count);
  return s;
}

EntryTransfers trip_transfers(const DayView& view, const Timetable& timetable, SetScratch& scratch,
                              std::uint32_t entry) {
  const std::uint32_t row = at(view.entry_rows, entry);
  const EntryTimes t = entry_times(view, timetable, entry);
  const std::uint32_t n = t.length(), f = view.entry_first_positions[entry];
  auto& lists = scratch.candidates;
  if (lists.size() < n) lists.resize(n);
  for (std::uint32_t i = 0; i < n; ++i) lists[i].clear();

  // Every change at the stops where the trip can be left.
  for (std::uint32_t i = f + 1; i < n; ++i)
    scan_boardings_at_stop(view, timetable, entry, row, t, i, t.stops[i], t.arrival(i), lists[i]);

  // Keep a change only if it gives the earliest arrival somewhere, looking at the later positions first.
  reset_scratch(scratch);
  for (std::uint32_t i = n - 1; i > f; --i) {
    own_arrival(scratch, t.stops[i], t.arrival(i));
    auto& list = lists[i];
    for (const TripTransfer& c : list) {
      EntryTimes tu = entry_times(view, timetable, c.trip);
      for (std::uint32_t k = std::uint32_t{c.position} + 1; k < tu.length(); ++k)
        offer(scratch, tu.stops[k], tu.arrival(k), c.trip, c.position);
    }
    // Decided after all offers of the position, so its candidates compete with each other.
    std::erase_if(list, [&](const TripTransfer& c) {
      return !transfer_is_witness(scratch, entry_times(view, timetable, c.trip), c.trip, c.position);
    });
  }

  EntryTransfers out;
  out.counts.resize(n);
  std::size_t total = 0;
  for (std::uint32_t i = 0; i < n; ++i) total += lists[i].size();
  out.changes.reserve(total);
  for (std::uint32_t i = 0; i < n; ++i) {
    out.counts[i] = static_cast<std::uint32_t>(lists[i].size());
    out.changes.insert(out.changes.end(), lists[i].begin(), lists[i].end());
  }
  return out;
}

TransferSet pack_transfer_set(std::span<const EntryTransfers> entries) {
  TransferSet set;
  std::size_t slots = 0, changes = 0;
  for (const auto& e : entries) {
    slots += e.counts.size();
    changes += e.changes.size();
  }
  require(slots < kUnreached && changes < kUnreached, "transfer set exceeds 32-bit offsets");
  set.trip_offsets.reserve(entries.size() + 1);
  set.position_offsets.reserve(slots + 1);
  set.transfer_entries.reserve(changes);
  std::uint32_t slot = 0, written = 0;
  for (const auto& e : entries) {
    for (std::uint32_t c : e.counts) {
      set.position_offsets.push_back(written += c);
      ++slot;
    }
    set.trip_offsets.push_back(slot);
    set.transfer_entries.insert(set.transfer_entries.end(), e.changes.begin(), e.changes.end());
  }
  require(written == changes, "entry change counts disagree with their lists");
  return set;
}

TransferSet transfer_set_for_view(const DayView& view, const Timetable& timetable, const StopPoll& poll) {
  std::vector<EntryTransfers> per_entry(view.entry_count());
  PerWorker<SetScratch> scratch([&] { return new_set_scratch(timetable.stop_count); });
  stoppable_for(
      per_entry.size(),
      [&](std::size_t e) {
        per_entry[e] = trip_transfers(view, timetable, scratch.local(), static_cast<std::uint32_t>(e));
      },
      poll);
  return pack_transfer_set(per_entry);
}

TransferSet compute_transfer_set(const Timetable& timetable, const std::vector<bool>& active_today,
                                 const std::vector<bool>& active_previous_day, const StopPoll& poll) {
  DayView view = build_day_view(timetable, active_today, active_previous_day);
  return transfer_set_for_view(view, timetable, poll);
}

}  // namespace pelmor
