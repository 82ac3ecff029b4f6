// Lower bounds on the seconds from every stop to a query's destinations, for pruning single-destination searches: a
// label whose arrival plus its stop's bound is already beaten by a found result can lead to no result.
//
// The graph rides every pattern hop at the least time any trip takes for it and walks every footpath, in any
// number and order, so no journey of any search is faster than its bound.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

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
};

inline constexpr std::uint32_t kNoPath = 4294967295u;

TargetDistanceGraph build_target_distance_graph(const Timetable& timetable, const Transfers& transfers);

// Per stop the least seconds to some (stop, egress seconds) of `egress`, egress included; kNoPath where none leads.
void seconds_to_targets(const TargetDistanceGraph& graph, std::span<const StopSeconds> egress,
                        std::vector<std::uint32_t>& out);

}  // namespace pelmor
