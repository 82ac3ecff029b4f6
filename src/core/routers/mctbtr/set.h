// The multicriteria trip-to-trip changes of one service date and one factor vector: a change from one trip to
// another at the same stop is kept when, for some start stop and departure time, the two-ride journey through it
// reaches some stop with an arrival and exact grams that no single ride or other change leaving then or later
// beats. Also the cleaner-trip chains that the set builder and the engine board along.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "../../geometry.h"
#include "../../timetable.h"
#include "../tbtr/set.h"
#include "../tbtr/view.h"

namespace pelmor {

// Per view entry. Following first_finite, then next_cleaner, gives the trips worth boarding from an entry on: the
// first with a finite factor, then each later one that is strictly cleaner than the previous member or measured
// differently (a shorter measured trip can be the cleaner ride at a dirtier factor).
struct CleanerTrips {
  std::vector<std::uint32_t> first_finite;    // kNoEntry for none
  std::vector<std::uint32_t> next_cleaner;    // kNoEntry for none and for entries with a non-finite factor
  std::vector<std::uint32_t> distance_class;  // first entry of the row with bitwise the same distances
};

CleanerTrips build_cleaner_trips(const DayView& view, const TripGeometry& geometry, std::span<const double> factors);

struct TransferCandidate {
  std::uint32_t from_trip;  // view entries
  std::uint16_t from_pos;
  std::uint32_t to_trip;
  std::uint16_t to_pos;
  auto operator<=>(const TransferCandidate&) const = default;
};

// A label of a stop's arrival set (only `from_*` of a ride) or change set. `has` false: started or rode on here.
struct SetLabel {
  double grams;
  std::uint32_t time;
  bool has = false;
  TransferCandidate what{0, 0, 0, 0};
};

// Whether x rejects y: no later, no dirtier, and better in one of them; on a tie, x has no ride or change, or the
// same one as y.
bool set_label_rejects(const SetLabel& x, const SetLabel& y);

// Workspace of one build task, reused for every stop it handles and reset through the touched list.
struct McTbtrSetScratch {
  const DayView* view;
  const Timetable* timetable;
  const TripGeometry* geometry;
  std::span<const double> factors;
  const CleanerTrips* cleaner;
  std::vector<std::vector<SetLabel>> arrivals, changes;  // per stop
  std::vector<std::uint32_t> touched;
  std::vector<std::uint8_t> touched_flag;
  std::vector<TransferCandidate> out;
  struct Kept {
    std::size_t operator()(const TransferCandidate& c) const {
      return (std::size_t{c.from_trip} * 0x9e3779b97f4a7c15ull) ^ (std::size_t{c.to_trip} * 0xc2b2ae3d27d4eb4full) ^
             (std::size_t{c.from_pos} << 16 | c.to_pos);
    }
  };
  std::unordered_set<TransferCandidate, Kept> kept;
  // Per departure time.
  struct FirstRide {
    std::uint32_t stop;
    double grams;
    std::uint32_t trip;
    std::uint16_t position;
    std::uint32_t time;
  };
  struct ChangeRecord {
    std::uint32_t stop;
    SetLabel label;
  };
  std::vector<FirstRide> first_rides;
  std::vector<ChangeRecord> change_records;
  std::vector<std::uint32_t> times;
};

McTbtrSetScratch new_mctbtr_set_scratch(const DayView& view, const Timetable& timetable, const TripGeometry& geometry,
                                        std::span<const double> factors, const CleanerTrips& cleaner);

bool offer_arrival_label(McTbtrSetScratch& scratch, std::uint32_t stop, const SetLabel& label);
bool offer_change_label(McTbtrSetScratch& scratch, std::uint32_t stop, const SetLabel& label);

// The kept changes found from one start stop, free of duplicates, in the order first kept.
const std::vector<TransferCandidate>& mctbtr_stop_transfers(McTbtrSetScratch& scratch, std::uint32_t stop);

// One list per position of each entry's pattern, from candidates sorted and free of duplicates.
std::vector<EntryTransfers> group_transfers_by_trip(const DayView& view, const Timetable& timetable,
                                                    std::span<const TransferCandidate> sorted);

// The set of a built view, one task per stop on the process-wide pool; independent of the thread count. Reads no
// footpaths. `factors` has one value per timetable trip. Throws Stopped when `poll` stops it.
TransferSet build_mctbtr_transfer_set(const DayView& view, const Timetable& timetable, const TripGeometry& geometry,
                                      std::span<const double> factors, const StopPoll& poll = {});

}  // namespace pelmor
