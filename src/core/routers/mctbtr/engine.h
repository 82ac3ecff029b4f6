// The trip-based multicriteria engine (McTBTR) of one service date and factor vector: rides whole trip suffixes,
// changes at a stop only along the multicriteria transfer set, walks one footpath after a ride (the closure) and
// boards from the stops reached on foot. One call runs all departure passes of one origin, latest first, and keeps
// every label across them.
//
// Stop bags and closure points compare exact micrograms; boarding marks compare the unquantised grams projected to
// the trip's first stop; bucket keys decide only what is returned (targets, frontier slots, the staircase).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "../../geometry.h"
#include "../../pool.h"
#include "../../timetable.h"
#include "../../transfers.h"
#include "../mcraptor/bag.h"
#include "../mcraptor/plain_bag.h"
#include "../query.h"
#include "../target_distances.h"
#include "../tbtr/set.h"
#include "../tbtr/view.h"
#include "set.h"
#include "stats.h"

namespace pelmor {

// A point reachable on foot from a stop (the round-based search's type, from mcraptor/search.h). Declared only, so
// that this header can sit beside network/network.h, which repeats that header's route-ban constants.
struct SlotEgress;

struct McTbtrEngine;

// Values are fixed: 0 boarded at an access stop, 1 along a set transfer, 2 after a walk.
enum class McSegmentKind : std::uint16_t { Access = 0, Transfer = 1, Walk = 2 };

struct McTripSegment {
  double grams;  // at boarding
  McSegmentKind kind;
  std::uint16_t from_position;  // Transfer, Walk: where the parent's trip was left
  std::uint32_t parent;         // Access: the access stop; else the parent segment
  std::uint32_t seconds;        // Access: access seconds; Walk: footpath seconds
  std::uint32_t trip;           // view entry
  std::uint32_t departure;      // the pass
  std::uint16_t board_position;
};

// One mark of a (entry, r) list.
struct BoardingMark {
  double base_grams;  // projected to the trip's first stop, unquantised
  std::uint32_t segment;
  std::uint16_t position;
};

// Where a (entry, r) list lies in the mark pool: `size` marks from `begin`, with room for 2^(`room` - 1) of them
// (none while `room` is 0). Its marks never dominate each other, so it holds at most one per boarding position;
// they stand by position, their base grams falling.
struct MarkList {
  std::uint32_t begin;
  std::uint16_t size;
  std::uint8_t room;
};

// Per-worker state, reused across calls and reset through touched lists.
struct McTbtrWorkspace {
  const McTbtrEngine* engine = nullptr;
  std::uint32_t rounds = 0;
  // Stop bags in the plain insert's split stores (emptied per call through `bag_touched`).
  std::vector<BagBlock> bags;  // per stop
  PlainEntries bag_entries;
  PlainGrams bag_grams;
  // A copy of each bag's first entry, where most offers are rejected without fetching the bag itself.
  // An empty bag's copy holds the largest key, arrival and rides: no newcomer is strictly worse, so it rejects none.
  struct alignas(16) BagFront {
    std::int64_t key = std::numeric_limits<std::int64_t>::max();
    std::uint32_t arrival = std::numeric_limits<std::uint32_t>::max();
    std::uint8_t rides = std::numeric_limits<std::uint8_t>::max();
  };
  std::vector<BagFront> fronts;  // per stop
  std::vector<std::uint32_t> bag_touched;
  std::vector<std::uint8_t> bag_flag;
  std::vector<MarkList> mark_lists;  // (r, entry), round-major
  std::vector<BoardingMark> marks;   // every list's marks side by side; a list that outgrows its room moves on
  std::vector<std::uint32_t> marks_touched;
  std::vector<std::vector<std::uint32_t>> queues;  // per round
  std::vector<std::uint8_t> states;                // per segment: 0 queued, 1 taken, 2 cancelled
  struct ClosurePoint {
    double grams;
    std::int64_t key;  // microgram key
    std::uint32_t segment;
    std::uint32_t arrival;
    std::uint32_t next;
    std::uint16_t position;
    std::uint8_t live;
  };
  std::vector<ClosurePoint> points;
  std::vector<std::uint32_t> heads, tails, point_touched;  // per stop
  std::uint64_t evicted = 0;
  struct ScanRecord {  // a label the direct scan admitted
    double grams;
    std::uint32_t segment, arrival, trip, stop;
    std::uint16_t position;
  };
  struct WalkBoard {
    double grams;
    std::uint32_t segment, stop, arrival, seconds, departure;
    std::uint16_t position;
  };
  std::vector<std::uint32_t> kept, collected;
  // The trips a phase of a round boards, in order, each with the label it boards from (as the segments it starts
  // take it, grams included): gathered first, so that their scattered data can be fetched several boardings ahead.
  struct PendingBoarding {
    std::uint32_t entry;
    std::uint32_t boarder;  // into boarders
    std::uint16_t position;
  };
  std::vector<McTripSegment> boarders;
  std::vector<PendingBoarding> pending;
  std::vector<ScanRecord> scans;
  std::vector<std::uint32_t> changing;  // the scans whose changes a round boards
  std::vector<WalkBoard> walks;
  std::vector<std::pair<std::uint32_t, std::int64_t>> staircase;
  std::vector<std::uint32_t> to_target;  // profile mode: per stop the least seconds to the query's egress
  std::vector<double> grams_to_target;   // and the least grams
  std::vector<std::uint8_t> rides_to_target;  // and the fewest rides
  std::vector<std::uint8_t> rides_ahead;      // and their least over each pattern stop's later stops
  std::vector<std::uint16_t> rides_scratch;
  // Profile mode: the quick search by arrival alone that finds the first pass a journey to prune against.
  struct SeedSegment {
    double grams;  // at boarding
    std::uint32_t entry;
    std::uint16_t from, to;  // boarded at `from`; scanned up to `to`, where the entry was boarded before
    std::uint8_t rides;
  };
  std::vector<std::pair<std::uint64_t, std::uint32_t>> seed_heap;  // (boarding time + 3 x bound, segment)
  std::vector<std::uint16_t> seed_reached;  // per view entry: the earliest position boarded so far, or 65535
  std::vector<std::uint32_t> seed_walked;   // per stop: the earliest arrival on foot so far
  std::vector<std::uint32_t> seed_access;   // per stop: the arrival of its access label, or kNoPath
  std::vector<std::uint32_t> seed_rode;     // per stop: the earliest arrival on a ride so far (any_journey)
  std::vector<std::uint32_t> seed_touched, seed_walked_touched, seed_rode_touched;
  std::vector<SeedSegment> seed_segments, seed_next;
};

// Shared read-only by every origin of a query or batch. Owns its view, cleaner chains and factors; the set is owned
// (built for the call) or borrowed from the network's cache, which must then outlive the engine, as must the
// timetable, footpaths and distances.
struct McTbtrEngine {
  const Timetable* timetable = nullptr;
  const Transfers* transfers = nullptr;  // the footpaths walked: installed ones or a whole-day McULTRA set
  const TripGeometry* geometry = nullptr;
  std::vector<double> factors;  // per timetable trip
  DayView view;
  CleanerTrips cleaner;
  std::unique_ptr<const TransferSet> owned;  // on the heap so that `set` survives a move
  const TransferSet* set = nullptr;
  bool negative_factors = false;
  // Over `transfers` and the factors: a profile prunes what cannot reach its egress in time or clean enough.
  TargetDistanceGraph target_graph;
  RideCountGraph ride_counts;
  bool ride_bound = true;  // false: a profile keeps labels with too few rides left (the reference for that pruning)
  std::vector<bool> composing;  // composing_footpaths(*transfers): none on a dense set, the quick search walks less

  // Boarding at a stop reads these instead of searching the rows through the timetable: per stop, the rows that
  // leave it, in the order for_each_first_departure visits them, each with its departures there laid end to end.
  struct StopBoarding {
    std::uint32_t departures;  // into boarding_departures: `count` timetable times, one per entry of the row
    std::uint32_t begin;       // the row's first entry
    std::uint32_t count;
    std::uint32_t shift;
    std::uint32_t last;  // the row's last departure here: a later time boards nothing
    std::uint32_t ahead;  // its pattern's offset in the timetable's pattern_stops, plus `position`
    std::uint16_t position;
  };
  // Per view entry, the cleaner chains' first_finite and next_cleaner side by side: a boarding reads the one at the
  // entry its search found and then, as that is mostly the first itself, the other on the same line.
  struct CleanerStep {
    std::uint32_t first;
    std::uint32_t next;
  };
  std::vector<CleanerStep> cleaner_steps;
  std::vector<std::uint32_t> boarding_offsets;  // stop -> boardings[offsets[s] .. offsets[s + 1]]
  std::vector<StopBoarding> boardings;
  std::vector<std::uint32_t> boarding_departures;
  // Per view entry, its trip's cumulative distances and factor side by side (every boarding reads both), with where
  // its pattern's stops start; 32 bytes, so that a record never straddles two cache lines.
  struct alignas(32) EntryRide {
    const float* distances;
    double factor;
    std::uint32_t stops;  // where its pattern's stops start in the timetable's pattern_stops
  };
  std::vector<EntryRide> entry_rides;
  // Per view entry, all that the scan of one of its segments reads, on one cache line: the scan is fed segments
  // of scattered trips, and their rows' data would cost a chain of misses each.
  struct alignas(64) EntryScan {
    const StopTime* times;  // the trip's own, not shifted
    const std::uint32_t* stops;
    const float* distances;
    double factor;
    std::uint32_t length;
    std::uint32_t shift;
    std::uint32_t stop_offset;  // `stops` in the timetable's pattern_stops
  };
  std::vector<EntryScan> entry_scans;

  // Single-origin calls take their workspace here: clearing one costs far less than allocating its mark heads.
  // `busy` while a call runs on it: a call that a poll lets in on the same thread (a Python signal handler's query)
  // makes a workspace of its own.
  struct KeptWorkspace {
    McTbtrWorkspace workspace;
    bool busy = false;
  };
  mutable PerWorker<KeptWorkspace> workspaces;

  const TransferSet& transfer_set() const { return *set; }
  bool owns_set() const { return owned != nullptr; }
};

// Builds the date's view and a set for it (in parallel on the pool). Throws Stopped when `poll` stops the build.
McTbtrEngine new_mctbtr_engine(const Timetable& timetable, const Transfers& transfers, const TripGeometry& geometry,
                               std::span<const double> factors, const std::vector<bool>& active_today,
                               const std::vector<bool>& active_previous_day, const StopPoll& poll = {});

// Over a cached set built for the same date and factors (the caller matches the date text and fingerprint).
McTbtrEngine mctbtr_engine_over(const Timetable& timetable, const Transfers& transfers, const TripGeometry& geometry,
                                std::span<const double> factors, const std::vector<bool>& active_today,
                                const std::vector<bool>& active_previous_day, const TransferSet& cached_set);

// A result at a target or frontier slot; kind 0 ended a ride there, kind 1 walked a footpath after it.
struct McTbtrTargetEntry {
  std::int64_t key;
  double grams;
  std::uint32_t kind;
  std::uint32_t footpath_stop;
  std::uint32_t footpath_seconds;
  std::uint32_t departure;
  std::uint32_t arrival;  // egress or walk included
  std::uint32_t segment;
  std::uint16_t position;
  friend bool operator==(const McTbtrTargetEntry&, const McTbtrTargetEntry&) = default;
};

// Pareto over (departure later, arrival earlier, key lower); fewer grams break a full tie; rides are no criterion.
bool offer_mctbtr_target(std::vector<McTbtrTargetEntry>& list, const McTbtrTargetEntry& entry);

inline constexpr std::uint32_t kNoSegment = 4294967295u;

struct LeastEmissionsSlot {
  double grams = 0.0;
  std::uint32_t travel_time = 0;
  std::uint32_t segment = kNoSegment;  // none: reached at access
  std::uint16_t position = 0;
  std::uint8_t kind = 2;  // 0 ride end or access, 1 after a footpath, 2 empty
};

struct McTbtrLeastEmissions {
  std::int32_t tag = -1;  // -1 off, 0 on, 1 on with the budget
  std::uint32_t budget = 0;
  std::span<const std::uint32_t> stop_slots;  // per stop, 1-based, 0 for none
  std::vector<LeastEmissionsSlot>* slots = nullptr;
  // Empty, or as McTbtrFrontier's over the slots' stops (a call has one or the other).
  std::span<const std::uint8_t> rides_to_slots;
  std::span<const std::uint8_t> rides_ahead;
};

struct McTbtrFrontier {
  std::uint8_t mode = 2;                      // 0 stop mode, 1 point mode, 2 none
  std::span<const std::uint32_t> stop_slots;  // stop mode: per stop, 1-based, 0 for none
  const std::vector<std::vector<SlotEgress>>* egress = nullptr;  // point mode: per stop
  std::vector<std::vector<McTbtrTargetEntry>>* lists = nullptr;  // per slot
  // Empty, or per stop the fewest rides still needed to reach a slot's stop (rides_to_targets over them): labels
  // that cannot are left out. Taken only by a query without egress, whose targets it would not cover.
  std::span<const std::uint8_t> rides_to_slots;
  // With rides_to_slots, per pattern stop (the timetable's pattern_stops) the least of it over the pattern's later
  // stops: a trip boarded there with too many rides for that is not boarded, and a scan stops there.
  std::span<const std::uint8_t> rides_ahead;
};

struct McTbtrRun {
  std::vector<McTripSegment> segments;
  std::vector<McTbtrTargetEntry> targets;
};

// One origin's passes (departures latest first). `bounds` is empty or one per-stop array per departure, as the
// max_slower products build them (a stop's earliest arrival in the pass, or the floor, plus max_slower): each pass's
// no looser than the one before. Bounds of another shape can cut the rides that a change left out of the set relies
// on, or let a boarding mark of one pass hold back another, and then journeys are missed (and the quick journey of a
// single-destination query can claim one the search cannot take). Frontier slots and least-emissions slots are
// filled in place. `count_ops`: mctbtr_profiling_from_env().count_ops, read by the caller.
// `poll` is asked before each pass and between its rounds; Stopped is thrown when it answers true (the workspace
// stays reusable).
McTbtrRun run_mctbtr(const McTbtrEngine& engine, McTbtrWorkspace& workspace, const TransitQuery& query,
                     std::span<const std::uint32_t> departures, double bucket,
                     std::span<const std::vector<std::uint32_t>> bounds, const McTbtrLeastEmissions& least,
                     const McTbtrFrontier& frontier, McTbtrStats& stats, bool count_ops, const StopPoll& poll = {});

}  // namespace pelmor
