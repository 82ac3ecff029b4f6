// Bounded walking searches over the street graph: a multi-source Dijkstra sweep in metres, the stops it reaches
// through their links, and the stop-to-stop walking rows. Distances are edge metres plus snap and connector
// metres; seconds come from metres only at the end, through walk_seconds.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/transfers.h"
#include "graph.h"
#include "snap.h"

namespace pelmor {

inline constexpr std::uint32_t kNoVertex = 0xFFFFFFFFu;
// What every bound adds, so a walk of exactly speed x cutoff metres is kept.
inline constexpr double kWalkSlack = 1e-9;

// A vertex and the metres already walked when the search reaches it.
struct Seed {
  std::uint32_t vertex;
  double meters;
};

// The distance of a vertex no search has reached.
inline constexpr double kUnreachedMeters = std::numeric_limits<double>::infinity();

// An entry of the min-heaps of the walk and hierarchy searches, ordered by (metres, vertex).
struct SweepHeapEntry {
  double meters;
  std::uint32_t vertex;
};

// One stop reached by a walk: the whole walk's metres (snap, street and connector) and its seconds.
struct ReachedStop {
  double meters;
  std::uint32_t stop;
  std::uint32_t seconds;
  friend bool operator==(const ReachedStop&, const ReachedStop&) = default;
};

// A speed that is finite and positive and a cutoff that is finite and >= 0 (-0.0 passes).
inline bool walking_options_valid(double speed, double cutoff) {
  return std::isfinite(speed) && speed > 0.0 && std::isfinite(cutoff) && cutoff >= 0.0;
}

// ceil(m / v - 1e-6): a quotient at most 1e-6 above a whole number counts as that number. NaN and negative
// results give 0, and the result saturates at 4294967295.
std::uint32_t walk_seconds(double meters, double speed);

// A stored link read as an origin: its fraction, its connector as the distance, its edge.
inline Snap link_origin(const StoredLink& link) { return {link.fraction, link.connector, link.edge}; }

// Two seeds per origin, origin order kept: (from, f x L + d), then (to, (1 - f) x L + d).
std::vector<Seed> snap_seeds(const StreetGraph& graph, std::span<const Snap> origins);

// The per-thread state of the sweep and the path search. Arrays only grow; a search resets only the vertices
// the previous one touched, so its cost follows what it reaches, not the graph's size.
struct WalkScratch {
  using HeapEntry = SweepHeapEntry;
  std::vector<double> distances;  // +inf when unreached since the last reset
  std::vector<std::pair<std::uint32_t, std::uint32_t>> predecessors;  // (vertex, edge); kNoVertex for none
  std::vector<std::uint32_t> touched;  // vertices whose distance became finite, in that order
  std::vector<HeapEntry> heap;         // min-heap by (metres, vertex)

  // Sizes the arrays to the graph and forgets the previous search.
  void reset(std::uint32_t vertex_count);
};

// The calling thread's WalkScratch, held until the lease ends. Taking it while this thread already holds it is
// a broken invariant: street searches never nest on one thread.
class WalkScratchLease {
 public:
  WalkScratchLease();
  ~WalkScratchLease();
  WalkScratchLease(const WalkScratchLease&) = delete;
  WalkScratchLease& operator=(const WalkScratchLease&) = delete;
  WalkScratch& operator*() const { return *scratch_; }
  WalkScratch* operator->() const { return scratch_; }

 private:
  WalkScratch* scratch_;
};

// The stored links grouped by stop, stops ascending, link order kept within a stop; stops without links have no
// group. Group g holds links[starts[g]] .. links[starts[g + 1]].
struct StopLinkGroups {
  std::vector<std::uint32_t> links;
  std::vector<std::size_t> starts{0};
  std::size_t size() const { return starts.size() - 1; }
};

StopLinkGroups group_links_by_stop(const StreetGraph& graph);

// Group g's stop and its links read as origins.
std::uint32_t group_stop(const StreetGraph& graph, const StopLinkGroups& groups, std::size_t g);
std::vector<Snap> group_origins(const StreetGraph& graph, const StopLinkGroups& groups, std::size_t g);

// Bounded multi-source Dijkstra: every vertex within max + 1e-9 metres of a seed gets its distance. No early
// exit; relaxation is strict, so the first of equal routes stays.
void walk_sweep(const StreetGraph& graph, std::span<const Seed> seeds, double max_meters, WalkScratch& scratch);

// The stops reached after walk_sweep: through the links at the origins' own edge ends and at every touched
// vertex, or directly along an origin's own edge. Each stop once, with its least metres, sorted by stop.
std::vector<ReachedStop> collect_reached_stops(const StreetGraph& graph, std::span<const Snap> origins,
                                               double max_meters, double speed, const WalkScratch& scratch);

// The stops within speed x cutoff of the origins, through the graph's walking hierarchy when one is installed,
// else by the sweep; on this thread's workspace. Speed and cutoff are the caller's to validate.
std::vector<ReachedStop> walk_to_stops(const StreetGraph& graph, std::span<const Snap> origins, double speed,
                                       double cutoff);

// Whether every half-edge (u, w, metres bits) has its reverse (w, u, same bits). Computed once per graph.
bool is_symmetric(const StreetGraph& graph);

// Directed walking rows between linked stops, one pool task per stop, sorted by (from, to), without rows from
// a stop to itself. Empty for a speed that is not finite and positive or a cutoff that is not finite and >= 0.
std::vector<TransferRow> walking_transfers(const StreetGraph& graph, double speed, double cutoff);

}  // namespace pelmor
