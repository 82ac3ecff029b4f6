// The round-based multicriteria search (McRAPTOR) over one service date: labels over (arrival, emissions, rides)
// per stop with route penalties and an optional slack, delivered to a destination Pareto list (profile), to one
// such list per destination slot (frontier matrix) or to one least-emissions label per slot.
//
// One context serves every departure pass of one origin, latest first, and keeps its bags, labels and destination
// lists between them, so that later departures prune earlier ones. Contexts are never shared between origins.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "../../large_pages.h"
#include "../../pool.h"
#include "../../timetable.h"
#include "../journey.h"
#include "../query.h"
#include "bag.h"
#include "network.h"
#include "plain_bag.h"
#include "stats.h"

namespace pelmor {

// Values are fixed: 0 access, 1 ride, 2 footpath.
enum class McLabelKind : std::uint16_t { Access = 0, Ride = 1, Footpath = 2 };

// The number of rides is the round that made the label; it lives in the label's bag entry.
struct McLabel {
  McLabelKind kind = McLabelKind::Access;
  std::uint16_t board_position = 0;   // ride
  std::uint16_t alight_position = 0;  // ride
  std::uint32_t parent = 0;           // ride, footpath
  std::uint32_t entry = 0;            // ride: the view entry ridden
  std::uint32_t walk_seconds = 0;     // footpath
  double grams = 0.0;
  std::uint32_t arrival = 0;
  std::uint32_t stop = 0;
  std::uint32_t departure = 0;  // of the pass that made the label
  std::uint32_t penalty = 0;
};

// The first index of the ascending d[0, n) whose value is at least `target` (n for none), searched outward from
// `hint` in steps that double (a hint beyond n: a plain binary search): the boarding searches of one row mostly
// end where its last one did.
inline std::uint32_t lower_bound_from(const std::uint32_t* d, std::uint32_t n, std::uint32_t hint,
                                      std::uint32_t target) {
  std::uint32_t lo = 0, hi = n;  // the answer lies in [lo, hi]
  if (hint < n && d[hint] < target) {
    lo = hint + 1;
    for (std::uint64_t step = 1;; step *= 2) {
      const std::uint64_t probe = lo + step - 1;
      if (probe >= n) break;
      if (d[probe] >= target) {
        hi = static_cast<std::uint32_t>(probe);
        break;
      }
      lo = static_cast<std::uint32_t>(probe) + 1;
    }
  } else if (hint <= n) {
    hi = hint;
    for (std::uint64_t step = 1; hi >= step; step *= 2) {
      if (d[hi - step] < target) {
        lo = static_cast<std::uint32_t>(hi - step + 1);
        break;
      }
      hi -= static_cast<std::uint32_t>(step);
    }
  }
  return static_cast<std::uint32_t>(std::lower_bound(d + lo, d + hi, target) - d);
}

// A trip boarded while one row is scanned.
struct RouteLabel {
  // The grams projected back to the trip's first stop, unquantised: comparable between stops (NaN: not yet
  // worked out).
  double base_grams;
  double grams;       // at boarding
  double factor;
  std::uint32_t entry;
  std::uint32_t parent;
  std::uint32_t departure;
  std::uint32_t penalty;
  std::uint16_t board_position;
  // Without slack, once the destination list rejects the rider at a stop it rejects it at every later one (it
  // arrives no earlier with no fewer grams there): it is passed over from then on.
  bool beaten;
  const std::uint32_t* arrivals;  // of the trip, by position, from its row's arrival table; null: from `times`
  const StopTime* times;          // of the trip, by position
  const float* distances;         // of the trip, by position
  // For quick_ride_key: the grams per metre ridden and the grams at boarding, both in buckets.
  double buckets_per_metre;
  double boarding_buckets;
};

// A candidate at a destination. Lists of them are Pareto sets over (departure later, penalised arrival earlier,
// bucket key lower) with the slack; rides are not a criterion.
struct TargetEntry {
  std::int64_t key;
  double grams;
  std::uint32_t departure;
  std::uint32_t arrival;  // egress included
  std::uint32_t penalty;
  std::uint32_t label;
  friend bool operator==(const TargetEntry&, const TargetEntry&) = default;
};

// The target-entry rule's verdict on candidate `n`: 1 some entry rejects it, 0 none does. Without `kGrams` the
// candidate's grams are not known: -1 where an entry equal in departure, key and penalised arrival leaves it to them.
// Inline: the search asks it for every candidate. Below, whether `list` rejects `n`, and the insert that uses it.
template <bool kGrams>
inline int target_verdict(std::span<const TargetEntry> list, const TargetEntry& n, std::uint32_t slack) {
  const std::uint32_t np = saturating_add(n.arrival, n.penalty);
  bool tie = false;
  for (const TargetEntry& t : list) {
    if ((t.departure < n.departure) | (t.key > n.key)) continue;
    const std::uint32_t tp = saturating_add(t.arrival, t.penalty);
    if (t.departure == n.departure && t.key == n.key && tp == np) {
      if constexpr (kGrams) {
        if (n.grams >= t.grams) return 1;
      } else {
        tie = true;
      }
    } else if (np >= saturating_add(tp, slack)) {
      return 1;
    }
  }
  return tie ? -1 : 0;
}
inline bool target_rejects(std::span<const TargetEntry> list, const TargetEntry& n, std::uint32_t slack) {
  return target_verdict<true>(list, n, slack) == 1;
}
bool offer_target(std::vector<TargetEntry>& list, const TargetEntry& n, std::uint32_t slack);

struct SlotEgress {
  std::uint32_t slot;  // 0-based
  std::uint32_t walk_seconds;
  double metres;
};

enum class SlotMode : std::uint8_t { Stops = 0, EgressMap = 1, None = 2 };

// The frontier collector of one origin, kept across its passes.
struct DestinationSlots {
  std::vector<std::uint32_t> stop_slots;              // per stop: 1-based slot, 0 for none
  std::vector<std::vector<SlotEgress>> egress;        // per stop
  std::vector<std::vector<TargetEntry>> slot_lists;   // per slot
  SlotMode mode = SlotMode::None;
};

struct TargetSlot {
  bool set = false;
  double grams = 0.0;
  std::uint32_t travel_time = 0;
  std::uint32_t label = 0;
  double egress_metres = 0.0;
};

// The least-emissions collector of one origin: per slot the lowest-grams label within the budget.
struct TargetSlots {
  std::optional<std::uint32_t> budget;  // travel seconds
  std::vector<std::uint32_t> stop_slots;
  std::vector<std::vector<SlotEgress>> egress;
  std::vector<TargetSlot> slots;
  bool egress_mode = false;
};

// Footpath sources of one round in the plain mode: per stop the Pareto-reduced ride labels.
struct BatchPointSet {
  struct Point {
    double grams;
    std::int64_t key;
    std::uint32_t label;
    std::uint32_t arrival;
    std::uint32_t next;
    bool live;
  };
  std::vector<std::uint32_t> touched;  // first-touch order
  std::vector<Point> points;
  std::vector<std::uint32_t> collected;
  std::vector<std::uint32_t> heads, tails;  // per stop; kUnreached for none
  std::uint64_t rejected = 0, killed = 0;
};

struct McRaptorContext {
  std::vector<McLabel, LargePageAllocator<McLabel>> labels;  // arena; only grows
  // The stop bags, each a block of entries in one store.
  using BagBlock = pelmor::BagBlock;
  std::vector<BagBlock> bags;  // per stop
  std::vector<BagEntry> bag_store;  // with slack or penalties
  // The plain mode's bags, over the same blocks in two stores: what the dominance scan reads, four entries to a
  // cache line (blocks start at multiples of four), and apart the grams, read only on exact ties. Every entry there
  // has penalty 0.
  using PlainEntry = pelmor::PlainEntry;
  PlainEntries plain_store;
  PlainGrams plain_grams;
  // Per stop a copy of its bag's first entry (set once the bag has one), kept in step by every insert: an entry
  // it rejects is rejected by the bag without change, and the copies lie together. Used with slack or penalties.
  struct BagFront {
    BagEntry entry;
    bool set = false;
  };
  std::vector<BagFront> bag_fronts;
  // The same in the plain mode, where every entry has penalty 0: the first entry rejects a newcomer that it equals
  // or beats in arrival, key and rides unless all three are equal (then grams decide, in the bag). Small enough
  // that the copies of all stops stay near the core.
  struct alignas(16) PlainFront {
    std::int64_t key = 0;
    std::uint32_t arrival = 0;
    std::uint8_t rides = 0;
    bool set = false;
  };
  std::vector<PlainFront> plain_fronts;
  std::vector<TargetEntry> target_bag;
  // The earliest penalised arrival and the least key in `target_bag`: a candidate arriving earlier, penalty added,
  // or with a lower key is rejected by no entry, and most candidates at the stops on the way are one or the other
  // (partial journeys have fewer grams than whole ones); they skip the list.
  std::uint32_t target_earliest = std::numeric_limits<std::uint32_t>::max();
  std::int64_t target_least_key = std::numeric_limits<std::int64_t>::max();
  // The same list as a staircase, for a window's many entries: by penalised arrival, the least key among the
  // entries arriving no later (one step where it falls). A candidate departing no later than every entry (passes go
  // latest first) is judged by the step it reaches; the list is read only where that step holds its own key.
  std::vector<std::pair<std::uint32_t, std::int64_t>> target_steps;
  std::uint32_t target_least_departure = std::numeric_limits<std::uint32_t>::max();
  // Per stop, or empty for none; replaced by the caller before each pass, never looser than the pass before (the
  // bags carry over: a label kept under a looser bound could reject one that a later pass needs).
  std::vector<std::uint32_t> bounds;
  // In the single-destination profile, per stop 1 where it is a destination or a chain of footpaths leads from it
  // to one, worked out when the query first reaches a last round: there a label anywhere else is left out. It would
  // never be marked (no round follows), its walks end at such stops too, it could only beat labels of as many rides
  // there, in this pass or a later one, and a rider that reaches no such stop could only turn away riders of its
  // trip boarded no earlier.
  std::vector<std::uint8_t> ends_near;
  // The marked labels of one stop, in marking order, queued once per row and position of that stop.
  struct QueueItem {
    std::uint32_t position;
    std::uint32_t group;  // into stop_groups
  };
  struct StopGroup {
    std::uint32_t stop, begin, count;  // a range of grouped_labels
    std::uint32_t earliest;            // the earliest arrival of the group's labels
  };
  // The row queue of a round: whether it has items, its first queued position and its items that can board
  // something (an item whose labels all arrive after the row's latest departure boards nothing); and apart, the end
  // of its boarding items in `queue_items`, where each row's items lie together.
  struct RowQueue {
    std::uint32_t boarding = 0;
    std::uint16_t first = 0;
    bool queued = false;
  };
  std::vector<RowQueue> row_queues;  // per view row
  std::vector<std::uint32_t> row_queue_ends;
  // Per view row, where in its departure table the last boarding search ended: where the next one starts looking.
  // A hint only; its value never changes what a search finds.
  std::vector<std::uint32_t> row_hints;
  std::vector<QueueItem> queue_items;
  std::vector<std::uint32_t> queued_rows;  // the rows with an item that boards, in queueing order
  std::optional<BatchPointSet> point_set;  // exactly when plain
  const McNetwork* network;
  std::span<const std::uint32_t> route_penalties;  // per route; kBannedRoute bans
  double bucket;
  std::uint32_t slack;
  bool target_pruning = false;
  bool plain;     // no slack and no penalties
  bool counting;  // the bag-scanning counters are kept
  bool walk_every_departure = false;  // boards by visiting every later departure; the reference for the jumps
  bool ride_bound = true;  // false: keeps the last round's labels that reach no destination (the reference)
  McRaptorStats stats;

  // Scratch of one search.
  std::vector<std::uint32_t> marked, ride_labels, footpath_labels;
  std::vector<std::int64_t> ride_keys, footpath_keys;  // the bucket keys of those labels' grams, in the same order
  std::vector<StopGroup> stop_groups;         // in the order of their stops' first marked label
  std::vector<std::uint32_t> group_of_stop;   // per stop; kUnreached outside collect_row_queues
  // What boarding reads of a marked label, copied out of the arena in grouped order.
  struct MarkedLabel {
    double grams;
    std::uint32_t arrival, departure, penalty;
    std::uint32_t index;
  };
  std::vector<MarkedLabel> grouped_labels;
  std::vector<std::uint32_t> group_at_position;  // per position of the scanned row; kUnreached outside scan_row
  std::vector<RouteLabel> route_bag;
};

// The penalty of `route` under the context's route penalties (0 beyond them), or kBannedRoute.
inline std::uint32_t route_penalty(const McRaptorContext& context, std::uint32_t route) {
  return route < context.route_penalties.size() ? context.route_penalties[route] : 0;
}

McRaptorContext new_mcraptor_context(const McNetwork& network, double bucket, std::uint32_t slack,
                                     std::span<const std::uint32_t> route_penalties, bool counting = false);
// Makes `context` what new_mcraptor_context returns, reusing its buffers (a kept context is already paged in).
void reset_mcraptor_context(McRaptorContext& context, const McNetwork& network, double bucket, std::uint32_t slack,
                            std::span<const std::uint32_t> route_penalties, bool counting = false);
// The size of the context's growing stores, for a keeper that bounds what it holds.
std::size_t mcraptor_context_bytes(const McRaptorContext& context);

// One search for one departure pass. Results are left in the context's target bag, the slot lists and the target
// slots; the labels stay in the arena for reconstruction. `poll` is asked before each round after the first (a
// pass over a dense footpath set can take seconds): Stopped leaves the context to be reset before any other use.
void run_mcraptor(McRaptorContext& context, const TransitQuery& query, std::uint32_t departure,
                  TargetSlots* targets, DestinationSlots& slots, const StopPoll& poll = {});

// The least-emissions offer of one label.
void offer_to_targets(TargetSlots& targets, const McLabel& label, std::uint32_t label_index);

// Offers a ride label as a footpath source of its stop.
void offer_batch_point(BatchPointSet& set, std::uint32_t stop, std::uint32_t label, std::uint32_t arrival,
                       std::int64_t key, double grams);

Journey mcraptor_journey(const McRaptorContext& context, const TargetEntry& entry);

}  // namespace pelmor
