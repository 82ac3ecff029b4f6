// The trip-to-trip changes of one service date: for every view entry and every position of its pattern, the
// entries a passenger leaving there can usefully board at the same stop. Footpaths are not part of the set (the
// engine walks them at query time), so it depends only on the timetable and the date's service flags, and it is
// meaningful only together with the view built from the same two.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "../../pool.h"
#include "../../timetable.h"
#include "view.h"

namespace pelmor {

struct TripTransfer {
  std::uint32_t trip;      // the view entry boarded (not a timetable trip)
  std::uint16_t position;  // where it is boarded
  friend bool operator==(const TripTransfer&, const TripTransfer&) = default;
};

// Field order is the serialised order. Entry e owns the position slots trip_offsets[e] .. trip_offsets[e+1], one
// per position of its pattern; the changes of slot s are transfer_entries[position_offsets[s] ..
// position_offsets[s+1]].
struct TransferSet {
  std::vector<std::uint32_t> trip_offsets{0};
  std::vector<std::uint32_t> position_offsets{0};
  std::vector<TripTransfer> transfer_entries;

  std::size_t size() const { return transfer_entries.size(); }
  // The changes of `entry` left at `position`.
  std::span<const TripTransfer> transfers_from(std::uint32_t entry, std::uint32_t position) const {
    std::size_t slot = std::size_t{at(trip_offsets, entry)} + position;
    std::uint32_t b = at(position_offsets, slot), e = at(position_offsets, slot + 1);
    return std::span(transfer_entries).subspan(b, e - b);
  }
};

// The changes of one entry: one list per position of its pattern, laid end to end (counts[i] changes for
// position i).
struct EntryTransfers {
  std::vector<std::uint32_t> counts;
  std::vector<TripTransfer> changes;
};

// Workspace of one generation task, reused across the entries it handles; reset through `touched_stops`.
struct SetScratch {
  std::vector<std::uint32_t> best_arrival;  // per stop, view time; kUnreached = none
  std::vector<std::uint8_t> held_by_trip;   // per stop: the best is matched by the entry's own trip
  std::vector<std::vector<std::pair<std::uint32_t, std::uint16_t>>> witnesses;  // per stop: changes at the best
  std::vector<std::uint32_t> touched_stops;
  std::vector<std::vector<TripTransfer>> candidates;  // per position of the current entry
};

SetScratch new_set_scratch(std::uint32_t stop_count);

// The reduced changes of one view entry.
EntryTransfers trip_transfers(const DayView& view, const Timetable& timetable, SetScratch& scratch,
                              std::uint32_t entry);

// Packs per-entry change lists, given in entry order.
TransferSet pack_transfer_set(std::span<const EntryTransfers> entries);

// The set of a built view, one task per entry on the process-wide pool; the result does not depend on the number
// of threads. Throws Stopped when `poll` stops it.
TransferSet transfer_set_for_view(const DayView& view, const Timetable& timetable, const StopPoll& poll = {});

// The set of a date: builds the date's view, computes its set and drops the view.
TransferSet compute_transfer_set(const Timetable& timetable, const std::vector<bool>& active_today,
                                 const std::vector<bool>& active_previous_day, const StopPoll& poll = {});

}  // namespace pelmor
