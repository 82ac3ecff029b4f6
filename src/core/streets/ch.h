// The walking contraction hierarchy: an order of the street vertices with upward edges (street edges and
// shortcuts) such that every shortest walk goes up and then down, plus per-vertex buckets of the stop vertices
// that reach each vertex upward. A one-to-many walk to stops then runs a small upward search from the seeds and
// joins it with the buckets instead of sweeping the graph; it finds the same stops at the same metres, but for
// sums taken in another order.
//
// The contraction order, the upward arrays and the fingerprint are saved with a network and checked on load, so
// the build is deterministic to the bit: it runs on one thread, ties always go to the lower vertex. The buckets
// are rebuilt on every install and never saved.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/pool.h"
#include "core/streets/graph.h"
#include "core/streets/search.h"

namespace pelmor {

// Middle of an upward edge that is a street edge rather than a shortcut.
inline constexpr std::uint32_t kNoMiddle = 0xFFFFFFFFu;

// V = vertex count of the street graph. Field order is the serialised order.
struct ContractionHierarchy {
  std::vector<std::uint32_t> rank;        // V: contraction order, a permutation; the first contracted has rank 0
  std::vector<std::uint32_t> up_offsets;  // V + 1: upward edges of v are up_offsets[v] .. up_offsets[v+1]
  std::vector<std::uint32_t> up_targets;  // rank[target] > rank[source]; ascending within a vertex
  std::vector<double> up_weights;         // metres, finite, not negative
  std::vector<std::uint32_t> up_middle;   // the bypassed vertex of a shortcut; kNoMiddle for a street edge
  std::uint64_t graph_fingerprint = 0;    // of the street arrays the hierarchy was built from
  friend bool operator==(const ContractionHierarchy&, const ContractionHierarchy&) = default;
};

// For every vertex x the stop vertices whose upward search reaches x, with the metres of that search: entries of
// x run from offsets[x] to offsets[x+1], ascending by stop vertex. Entries name a stop vertex by its position in
// stop_vertices (sorted, distinct), so a query's results fit a small dense array. radius is the budget of the
// upward searches.
struct HierarchyBuckets {
  std::vector<std::uint32_t> stop_vertices;
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint32_t> entry_stops;  // positions in stop_vertices
  std::vector<double> entry_meters;
  double radius = 0.0;
};

// What a street graph carries once a hierarchy is installed, with lookups derived from the graph's links: the
// position of each vertex in buckets.stop_vertices (kNoStopVertex if none) and, per stop vertex, the links that
// touch it, ascending.
inline constexpr std::uint32_t kNoStopVertex = 0xFFFFFFFFu;
struct WalkingHierarchy {
  ContractionHierarchy hierarchy;
  HierarchyBuckets buckets;
  std::vector<std::uint32_t> vertex_stop_positions;
  std::vector<std::uint32_t> stop_link_offsets;
  std::vector<std::uint32_t> stop_links;
};

// Contracts every vertex of the undirected adjacency (the street graph's arrays), on the calling thread.
// vertex_count is adjacency_offsets.size() - 1. `poll` is asked now and then; Stopped is thrown when it answers
// true.
ContractionHierarchy build_contraction_hierarchy(std::uint32_t vertex_count,
                                                 std::span<const std::uint32_t> adjacency_offsets,
                                                 std::span<const std::uint32_t> half_edge_targets,
                                                 std::span<const double> half_edge_meters,
                                                 const StopPoll& poll = {});

// graph_fingerprint word by word, for arrays read in pieces: every offset, every target and every metres bit
// pattern in that order, then the three lengths.
class GraphFingerprint {
 public:
  void mix(std::uint64_t word) { h_ = (h_ ^ word) * 0x100000001b3ull; }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ull;
};

// FNV-1a over whole elements (offsets, targets, metres bit patterns), then the three array lengths.
std::uint64_t graph_fingerprint(std::span<const std::uint32_t> adjacency_offsets,
                                std::span<const std::uint32_t> half_edge_targets,
                                std::span<const double> half_edge_meters);

// Whether a hierarchy (typically one read from a file) has a consistent shape: sizes, a rank permutation,
// middles, weights, and upward edges that really go up.
bool validate_contraction_hierarchy(const ContractionHierarchy& h);

// Buckets over the given stop vertices (sorted, distinct), one upward search each on the process-wide pool.
HierarchyBuckets build_hierarchy_buckets(const ContractionHierarchy& h, std::span<const std::uint32_t> stop_vertices,
                                         double radius);

// Builds unbounded buckets over both ends of every stored link and installs the hierarchy in the graph,
// replacing any previous one. The caller has exclusive access to the graph and has checked that the hierarchy
// belongs to it.
void install_hierarchy(StreetGraph& graph, ContractionHierarchy h);

// Contracts the graph's adjacency and installs the result. False, installing nothing, when a shortcut's length
// overflows to infinity (edges near the largest double): a stored hierarchy holds finite lengths only, and one that
// did not could be saved but never loaded again. Stopped by `poll` as the contraction is (nothing installed then).
[[nodiscard]] bool install_walking_hierarchy(StreetGraph& graph, const StopPoll& poll = {});

// The per-thread workspace of hierarchy queries (and, one per worker, of a bucket build). Arrays only grow; a
// query resets only what the previous one touched.
struct HierarchyScratch {
  using HeapEntry = SweepHeapEntry;
  std::vector<double> up;                     // upward metres per vertex, +inf when not reached
  std::vector<std::uint32_t> up_touched;      // vertices with a finite `up`, in the order they got it
  std::vector<double> result;                 // metres per stop vertex position, +inf when not reached
  std::vector<std::uint32_t> result_touched;  // stop vertex positions with a finite `result`
  std::vector<HeapEntry> heap;                // min-heap by (metres, vertex)
  // Collection: links already looked at, and the least metres per stop.
  std::vector<std::uint8_t> link_seen;
  std::vector<std::uint32_t> links_touched;
  std::vector<double> stop_meters;
  std::vector<std::uint32_t> stops_touched;

  void reset_up(std::uint32_t vertex_count);
  void reset_result(std::size_t stop_vertex_count);
};

// The calling thread's HierarchyScratch, held until the lease ends; taking it twice on one thread is a broken
// invariant.
class HierarchyScratchLease {
 public:
  HierarchyScratchLease();
  ~HierarchyScratchLease();
  HierarchyScratchLease(const HierarchyScratchLease&) = delete;
  HierarchyScratchLease& operator=(const HierarchyScratchLease&) = delete;
  HierarchyScratch& operator*() const { return *scratch_; }
  HierarchyScratch* operator->() const { return scratch_; }

 private:
  HierarchyScratch* scratch_;
};

// Every vertex reached upward from the seeds within budget + 1e-9, with its least metres, into scratch.up.
void upward_search(const ContractionHierarchy& h, std::span<const Seed> seeds, double budget,
                   HierarchyScratch& scratch);

// Every stop vertex within cutoff + 1e-9 of the seeds, with its least metres, into scratch.result (by position in
// buckets.stop_vertices). A cutoff above the buckets' radius is a broken invariant.
void hierarchy_one_to_many(const ContractionHierarchy& h, const HierarchyBuckets& buckets, std::span<const Seed> seeds,
                           double cutoff, HierarchyScratch& scratch);

// collect_reached_stops over the result of hierarchy_one_to_many.
std::vector<ReachedStop> collect_reached_stops_hierarchy(const StreetGraph& graph, const WalkingHierarchy& hierarchy,
                                                         std::span<const Snap> origins, double max_meters,
                                                         double speed, HierarchyScratch& scratch);

// walk_to_stops through the installed hierarchy, on this thread's HierarchyScratch.
std::vector<ReachedStop> walk_to_stops_hierarchy(const StreetGraph& graph, const WalkingHierarchy& hierarchy,
                                                 std::span<const Seed> seeds, double max_meters,
                                                 std::span<const Snap> origins, double speed);

}  // namespace pelmor
