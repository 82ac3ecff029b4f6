// The trip-based engine of one service date. Round m scans the trip segments boarded as the (m+1)-th ride of a
// journey: changes at the same stop come from the transfer set, footpaths are walked by the query itself after the
// ride that reached their origin, and the trips at their far end are boarded in the next round. Over the same
// timetable, service flags and footpaths it gives the round-based engine's results.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "../../large_pages.h"
#include "../../timetable.h"
#include "../../transfers.h"
#include "../query.h"
#include "../raptor/matrices.h"
#include "../tokens.h"
#include "set.h"
#include "view.h"

namespace pelmor {

// What the one-to-all and profile queries read about one view entry.
struct EntryScan {
  std::uint32_t block;   // its block in the engine's entry stream
  std::uint32_t stops;   // its pattern's first stop in timetable.pattern_stops
  std::uint32_t length;  // stops of its pattern
};

// A footpath as the queries walk it.
struct FootpathHop {
  std::uint32_t to;
  std::uint32_t duration;
};

// Frees a buffer of the tables below.
// Uninitialised words for a large table (on huge pages from a megabyte: the queries jump all over it).
using TableBuffer = std::unique_ptr<std::uint32_t[], LargeArrayDelete>;
TableBuffer new_table_buffer(std::size_t words);

// What the one-to-all and profile queries read, derived from a day view, the transfer set built for it and the
// footpaths: the view and the set laid out so that a segment or a stop costs one jump into memory and then a
// straight read, and the footpaths without their metres. Built once (checked against the timetable and the set)
// and shared read-only, by the engines of one call or kept beside a cached set for as long as the set and the
// footpaths stay. The set and the footpaths are read only while building.
class TbtrTables {
 public:
  TbtrTables(const Timetable& timetable, const Transfers& transfers, DayView view, const TransferSet& set);
  // The same tables over other footpaths: the view's and the set's streams are shared, only the hops are made
  // anew, on the calling thread (installing footpaths keeps the cached set and never fans out).
  TbtrTables(const TbtrTables& tables, const Transfers& transfers);

  const DayView& view() const { return view_; }
  // Entry stream: per view entry, at its scan record's `block`, for each of its n positions the view-time arrival
  // there and the stream index of the position's first change, then a word of padding and one past the last
  // change (2n + 2 words); then the entry's changes in the set's order, two values each: the entry boarded and
  // its position.
  std::span<const EntryScan> entry_scans() const { return entry_scans_; }
  const std::uint32_t* entry_stream() const { return entry_stream_.get(); }
  // Boardings of a stop: for every row of a pattern serving it at a position that is not the pattern's last, in
  // the stop's stored pattern order and a pattern's same-day row first: the row's first entry, its number of
  // entries, the position (low 16 bits, plus bit 16 for a previous-day row), then the timetable departures of the
  // row's entries at that position. Sixteen words of padding follow the last stop, so that a search may read 16
  // departures from wherever it ends up.
  std::span<const std::uint32_t> boardings_at(std::uint32_t stop) const {
    const std::uint32_t b = at(board_offsets_, stop), e = at(board_offsets_, std::size_t{stop} + 1);
    return {board_stream_.get() + b, board_stream_.get() + e};
  }
  // The footpaths without their metres, in their stored order: those of stop s lie at the footpaths'
  // offsets[s] .. offsets[s + 1].
  const FootpathHop* hops() const { return hops_.data(); }
  std::size_t hop_count() const { return hops_.size(); }
  // One bit per view entry, set for the first entry of each row, and one more bit, set, past the last entry.
  const std::uint64_t* row_starts() const { return row_starts_.data(); }
  // The set the tables were built from (compared by address, never read).
  const TransferSet* built_from() const { return set_; }

 private:
  DayView view_;
  const TransferSet* set_;
  std::vector<EntryScan> entry_scans_;             // per view entry
  std::shared_ptr<std::uint32_t[]> entry_stream_;   // written in full by the build: no zero-fill first
  std::vector<std::uint32_t> board_offsets_;       // boardings of stop s: board_stream_[offsets[s] .. offsets[s+1]]
  std::shared_ptr<std::uint32_t[]> board_stream_;
  std::vector<FootpathHop> hops_;
  std::vector<std::uint64_t> row_starts_;
};

// How many of the first n (at most 16) values are below `target`; reads 16 values (the tables are padded).
inline std::uint32_t count_departures_below(const std::uint32_t* d, std::uint32_t n, std::uint32_t target) {
#if defined(__SSE2__)
  const __m128i flip = _mm_set1_epi32(INT32_MIN);
  const __m128i t = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(target)), flip);
  const __m128i lanes = _mm_set_epi32(3, 2, 1, 0), limit = _mm_set1_epi32(static_cast<int>(n));
  __m128i acc = _mm_setzero_si128();
  for (int q = 0; q < 4; ++q) {
    const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + 4 * q)), flip);
    const __m128i in = _mm_cmpgt_epi32(limit, _mm_add_epi32(lanes, _mm_set1_epi32(4 * q)));
    acc = _mm_sub_epi32(acc, _mm_and_si128(_mm_cmpgt_epi32(t, v), in));
  }
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4e));
  acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xb1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(acc));
#else
  std::uint32_t below = 0;
  for (std::uint32_t i = 0; i < n; ++i) below += d[i] < target;
  return below;
#endif
}

// The first of n non-decreasing departures of a boarding (TbtrTables::boardings_at) at or after `target` (n when
// none is). Longer rows are halved down to at most 16 departures, which are counted at once, without a branch on
// the times.
inline std::uint32_t first_departure_at_or_after(const std::uint32_t* d, std::uint32_t n, std::uint32_t target) {
  const std::uint32_t* base = d;
  while (n > 16) {
    const std::uint32_t half = n / 2;
    base = base[half - 1] < target ? base + half : base;
    n -= half;
  }
  return static_cast<std::uint32_t>(base - d) + count_departures_below(base, n, target);
}

std::shared_ptr<const TbtrTables> build_tbtr_tables(const Timetable& timetable, const Transfers& transfers,
                                                    DayView view, const TransferSet& set);

// Shared read-only by the per-origin workers. The set is either owned (computed for the call) or borrowed from
// the network's cache, which must then outlive the engine; so must prebuilt tables' set and footpaths.
class TbtrEngine {
 public:
  // An rvalue set is taken over; an lvalue set is borrowed. Both build their tables.
  TbtrEngine(const Timetable& timetable, const Transfers& transfers, DayView view, TransferSet&& owned_set);
  TbtrEngine(const Timetable& timetable, const Transfers& transfers, DayView view, const TransferSet& cached_set);
  // Over tables built for this cached set and these footpaths.
  TbtrEngine(const Timetable& timetable, const Transfers& transfers, std::shared_ptr<const TbtrTables> tables,
             const TransferSet& cached_set);

  const DayView& view() const { return tables_->view(); }
  const TransferSet& transfer_set() const { return *set_; }
  bool owns_set() const { return owned_ != nullptr; }
  const Timetable& timetable() const { return *timetable_; }
  const Transfers& transfers() const { return *transfers_; }  // the footpaths the queries walk
  const TbtrTables& tables() const { return *tables_; }

  std::span<const EntryScan> entry_scans() const { return tables_->entry_scans(); }
  const std::uint32_t* entry_stream() const { return tables_->entry_stream(); }
  std::span<const std::uint32_t> boardings_at(std::uint32_t stop) const { return tables_->boardings_at(stop); }
  const FootpathHop* hops() const { return tables_->hops(); }
  const std::uint64_t* row_starts() const { return tables_->row_starts(); }

 private:
  std::unique_ptr<const TransferSet> owned_;  // on the heap so that set_ survives a move
  const TransferSet* set_;
  const Timetable* timetable_;
  const Transfers* transfers_;
  std::shared_ptr<const TbtrTables> tables_;
};

// The stop at `position` of a view entry's pattern, and the entry's view-time arrival there, from its scan record
// (two reads, where the view's row and pattern tables take four).
inline std::uint32_t entry_stop(const TbtrEngine& engine, std::uint32_t entry, std::uint32_t position) {
  const std::span<const EntryScan> scans = engine.entry_scans();
  const EntryScan& scan = at(scans, entry);
  require(position < scan.length, "a position lies on its entry's pattern");
  return engine.timetable().pattern_stops[scan.stops + position];
}
inline std::uint32_t entry_arrival(const TbtrEngine& engine, std::uint32_t entry, std::uint32_t position) {
  const std::span<const EntryScan> scans = engine.entry_scans();
  const EntryScan& scan = at(scans, entry);
  require(position < scan.length, "a position lies on its entry's pattern");
  return engine.entry_stream()[scan.block + 2 * position];
}

TbtrEngine new_tbtr_engine(const Timetable& timetable, const Transfers& transfers, DayView view, TransferSet&& set);
TbtrEngine new_tbtr_engine(const Timetable& timetable, const Transfers& transfers, DayView view,
                           const TransferSet& cached_set);

// An engine owning a set computed for the date (in parallel on the pool).
TbtrEngine build_day_engine(const Timetable& timetable, const Transfers& transfers,
                            const std::vector<bool>& active_today, const std::vector<bool>& active_previous_day);

enum class SegmentKind : std::uint8_t { Seed = 0, Change = 1 };

// A view entry boarded at a position, scanned from the next position on.
struct TripSegment {
  std::uint32_t entry = 0;
  std::uint16_t board_position = 0;
  SegmentKind kind = SegmentKind::Seed;
  // Change: the previous ride was left at parent_position of segment parent_segment.
  std::uint16_t parent_position = 0;
  std::uint32_t parent_segment = 0;
  // Seed: boarded at its own stop, reached access_seconds after the run's departure.
  std::uint32_t stop = 0;
  std::uint32_t access_seconds = 0;
  std::uint32_t departure = 0;

  static TripSegment seed(std::uint32_t stop, std::uint32_t access_seconds, std::uint32_t departure) {
    TripSegment s;
    s.kind = SegmentKind::Seed;
    s.stop = stop;
    s.access_seconds = access_seconds;
    s.departure = departure;
    return s;
  }
  static TripSegment change(std::uint16_t parent_position, std::uint32_t parent_segment) {
    TripSegment s;
    s.kind = SegmentKind::Change;
    s.parent_position = parent_position;
    s.parent_segment = parent_segment;
    return s;
  }
};

// A segment waiting in a round's queue: scanned up to end_position (the entry's first-reached value when it was
// queued), capped at the pattern's last position.
struct QueuedSegment {
  std::uint32_t segment;
  std::uint16_t end_position;
};

enum class TbtrLabelKind : std::uint16_t { Unreached = 0, Origin = 1, Ride = 2, Footpath = 3 };

// The winner of a (stop, slot) in the canonical row.
struct TbtrLabel {
  TbtrLabelKind kind = TbtrLabelKind::Unreached;
  std::uint16_t alight_position = 0;  // Ride, Footpath
  std::uint32_t segment = 0;          // Ride, Footpath: the segment ridden (to from_stop for a footpath)
  std::uint32_t from_stop = 0;        // Footpath
  std::uint32_t departure = 0;        // Origin
  std::uint32_t access_seconds = 0;   // Origin
};

// Per-worker state of the canonical row, reused across origins. R = rounds = max_transfers + 1, N stops, E view
// entries. Slot k of best_by_rides means at most k + 1 rides; slot 0 of round_arrivals and winners is the access
// arrival and slot k >= 1 what the k-th ride (or a footpath after it) set. The per-stop tables are slot-major: a
// round reads and writes one slot of every stop it reaches, and those slots then lie in a table of N values.
struct QueryScratch {
  std::vector<std::uint16_t> first_reached;       // E x R, entry-major
  std::vector<TripSegment> segments;              // every segment queued by the current origin
  std::vector<std::vector<QueuedSegment>> queues;  // R
  std::vector<std::uint32_t> best_by_rides;       // R x N, slot-major
  std::vector<std::uint8_t> footpath_reached;     // N: 1 while the stop is listed in footpath_touched
  std::vector<std::uint32_t> footpath_touched;    // stops a footpath reached in the current round
  std::vector<std::uint32_t> round_arrivals;      // (R + 1) x N, slot-major
  std::vector<TbtrLabel> winners;                 // (R + 1) x N, slot-major
  std::vector<std::uint32_t> queued_segment;      // E x R: the segment queued for (entry, round) this round
  // Whether queued_segment is all unreached: a row that runs to its end leaves it so (each round clears the slots
  // of the segments it scans), so the next origin need not clear its E x R slots; false while a row runs, and
  // after one that threw.
  bool queued_clean = true;
  std::vector<CanonicalToken> candidate_key, current_key;
  // Per segment of the round being scanned, in queue order: its entry's block and pattern stops, the positions
  // scanned, and the stream range of their changes (read a few segments ahead of the scan).
  struct Located {
    std::uint32_t block, stops, first, end, changes, changes_end;
  };
  std::vector<Located> located;
  std::uint32_t rounds = 0;
  std::uint32_t stops = 0;  // N

  // Slot `slot` (0 .. rounds) of a stop in round_arrivals and winners, and (0 .. rounds - 1) in best_by_rides.
  std::size_t slot_of(std::uint32_t stop, std::uint32_t slot) const { return std::size_t{slot} * stops + stop; }
  std::uint32_t& arrival(std::uint32_t stop, std::uint32_t slot) { return round_arrivals[slot_of(stop, slot)]; }
  std::uint32_t arrival(std::uint32_t stop, std::uint32_t slot) const { return round_arrivals[slot_of(stop, slot)]; }
  TbtrLabel& winner(std::uint32_t stop, std::uint32_t slot) { return winners[slot_of(stop, slot)]; }
  const TbtrLabel& winner(std::uint32_t stop, std::uint32_t slot) const { return winners[slot_of(stop, slot)]; }
  // Empties footpath_touched for the next round or origin.
  void clear_footpath_touched() {
    for (std::uint32_t q : footpath_touched) footpath_reached[q] = 0;
    footpath_touched.clear();
  }
};

QueryScratch new_query_scratch(const TbtrEngine& engine, std::uint8_t max_transfers);
void reset_query_scratch(QueryScratch& scratch, const TbtrEngine& engine);
// A worker slot made ready for the next origin: a new scratch when empty or sized for another max_transfers or
// engine, otherwise the held one reset.
QueryScratch& prepare_query_scratch(std::optional<QueryScratch>& slot, const TbtrEngine& engine,
                                    std::uint8_t max_transfers);

// Queues the segment `record` (its entry and board position set) in round k unless the entry is already reached
// there at that position or earlier; then lowers first_reached for the entry and the later entries of its row,
// rounds k .. R - 1. Returns the new segment's index, or kNoEntry when nothing was queued.
std::uint32_t enqueue_segment(const DayView& view, std::vector<std::uint16_t>& first_reached, std::uint32_t rounds,
                              std::vector<TripSegment>& segments, std::vector<QueuedSegment>& queue,
                              std::uint32_t k, const TripSegment& record);
void lower_first_reached(const DayView& view, std::vector<std::uint16_t>& first_reached, std::uint32_t rounds,
                         std::uint32_t entry, std::uint32_t k, std::uint16_t position);

// Lowers one entry's first_reached values of rounds k .. rounds - 1 to `position`. False, touching nothing, when
// round k already is at or below it: so are the later rounds, and the later entries of the row.
inline bool lower_from_round(std::uint16_t* slot, std::uint32_t k, std::uint32_t rounds, std::uint16_t position) {
  if (slot[k] <= position) return false;
  for (std::uint32_t r = k; r < rounds && slot[r] > position; ++r) slot[r] = position;
  return true;
}

}  // namespace pelmor
