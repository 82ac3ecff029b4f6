// Lower bounds on the seconds from every stop to a query's destinations, for pruning single-destination searches: a
// label whose arrival plus its stop's bound is already beaten by a found result can lead to no result.
//
// The graph rides every pattern hop at the least time any trip takes for it and walks every footpath, in any
// number and order, so no journey of any search is faster than its bound. Given factors, it also bounds the grams
// still to come: every hop at the least grams a boardable trip emits on it (a little less, for the roundings of
// a ride's arithmetic), footpaths free but never two in a row, as no journey walks them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../geometry.h"
#include "../timetable.h"
#include "../transfers.h"
#include "query.h"

namespace pelmor {

struct TargetDistanceGraph {
  struct Edge {
    std::uint32_t from;
    std::uint32_t seconds;
  };
  std::vector<std::uint32_t> offsets;  // edges into stop s: edges[offsets[s] .. offsets[s + 1]]
  std::vector<Edge> edges;
  // With factors: hops into stop s with their least grams, and footpaths into s, each laid out as above.
  struct GramsEdge {
    std::uint32_t from;
    double grams;
  };
  std::vector<std::uint32_t> hop_offsets;
  std::vector<GramsEdge> hops;
  std::vector<std::uint32_t> walk_offsets;
  std::vector<std::uint32_t> walks;
  bool has_grams() const { return !hop_offsets.empty(); }
};

// Per stop the least grams still to come on the way to the egress: for a label that may walk a footpath next
// (it came by a ride) and for one that must ride next or end there (it came on foot or at access). Infinite where
// no journey leads there.
struct GramsToTargets {
  std::vector<double> after_ride;
  std::vector<double> after_walk;
};

inline constexpr std::uint32_t kNoPath = 4294967295u;

// `factors` (per timetable trip, with `geometry`'s distances) may be empty: no grams then. Negative factors are
// taken as free, non-finite ones (never boarded) as absent.
TargetDistanceGraph build_target_distance_graph(const Timetable& timetable, const Transfers& transfers,
                                                const TripGeometry* geometry = nullptr,
                                                std::span<const double> factors = {});

// Per stop the least seconds to some (stop, egress seconds) of `egress`, egress included; kNoPath where none leads.
void seconds_to_targets(const TargetDistanceGraph& graph, std::span<const StopSeconds> egress,
                        std::vector<std::uint32_t>& out);

// Requires has_grams().
void grams_to_targets(const TargetDistanceGraph& graph, std::span<const StopSeconds> egress, GramsToTargets& out);

}  // namespace pelmor
