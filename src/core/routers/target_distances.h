// Lower bounds on what a journey still needs to reach a query's destinations from each stop, for pruning
// single-destination searches: a label whose arrival and grams plus its stop's bounds are beaten by a found
// result can lead to no result.
//
// The graph rides every pattern hop at the least seconds a trip takes for it and, given factors, at the least
// grams a boardable trip emits on it (a little less, for the roundings of a ride's arithmetic); it walks every
// footpath at its seconds and no grams. Walks chain freely: a label's bound is the same whether it came by a ride
// or on foot, so that a label that another beats in a bag is never bounded more loosely than that one.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../geometry.h"
#include "../timetable.h"
#include "../transfers.h"
#include "query.h"
#include "tbtr/view.h"

namespace pelmor {

struct TargetDistanceGraph {
  // Into stop s: edges[offsets[s] .. offsets[s + 1]], one per (from, s) pair, hops and footpaths merged.
  struct Edge {
    std::uint32_t from;
    std::uint32_t seconds;
    double grams;  // infinite without factors
  };
  std::vector<std::uint32_t> offsets;
  std::vector<Edge> edges;
  bool grams = false;
};

inline constexpr std::uint32_t kNoPath = 4294967295u;

// The footpaths backwards: the stops with a footpath into stop s are from[offsets[s] .. offsets[s + 1]].
struct FootpathsInto {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> from;
};
FootpathsInto footpaths_into(const Transfers& transfers);

// Per stop 1 where it is one of the stops of `egress` or some chain of footpaths leads from it to one, else 0.
void walks_to_targets(const FootpathsInto& walks, std::span<const StopSeconds> egress, std::vector<std::uint8_t>& out);

// What the fewest rides still needed are worked out over: per stop the positions at it of the patterns that run on
// the day, and the footpaths into it.
struct RideCountGraph {
  std::vector<std::uint32_t> stop_offsets;  // at stop s: occurrences[stop_offsets[s] .. stop_offsets[s + 1]]
  std::vector<PatternStop> occurrences;
  FootpathsInto walks;
};

// Over the patterns with a row in `view` (of `timetable`).
RideCountGraph build_ride_count_graph(const DayView& view, const Timetable& timetable, const Transfers& transfers);

// Per stop at least how many more rides reach one of the stops of `egress` (0 at one, and where walks lead to one),
// 255 where none leads or it takes more. Walks chain freely, as for the distances below: a label that another beats
// in a bag (no fewer rides, at the same stop) is never bounded more loosely than that one, a walk never leads to a
// stop that needs fewer, and a ride from a stop needs at most one ride more than any later stop of the ride.
// `covered` is scratch.
void rides_to_targets(const RideCountGraph& graph, const Timetable& timetable, std::span<const StopSeconds> egress,
                      std::vector<std::uint8_t>& out, std::vector<std::uint16_t>& covered);
// Per pattern stop (the timetable's pattern_stops), the least of `rides` (per stop, as rides_to_targets gives them)
// over the stops after it in its pattern, 255 at a pattern's last stop: a trip boarded there, or a scan going on
// from there, with more rides than that allows reaches no target.
void rides_ahead_of(const Timetable& timetable, std::span<const std::uint8_t> rides, std::vector<std::uint8_t>& out);

// `factors` (per timetable trip, with `geometry`'s distances) may be empty: then no grams, and every trip's hops
// count. With factors, trips whose factor is not finite are never boarded and count for nothing; negative factors
// count as free.
TargetDistanceGraph build_target_distance_graph(const Timetable& timetable, const Transfers& transfers,
                                                const TripGeometry* geometry = nullptr,
                                                std::span<const double> factors = {});

// Per stop the least seconds to some (stop, egress seconds) of `egress`, egress included; kNoPath where none leads
// (sums are clamped below it).
void seconds_to_targets(const TargetDistanceGraph& graph, std::span<const StopSeconds> egress,
                        std::vector<std::uint32_t>& out);

// Per stop the least grams still to come on the way to `egress`; infinite where none leads, or where every way there
// rides a hop whose grams overflow. Requires graph.grams.
void grams_to_targets(const TargetDistanceGraph& graph, std::span<const StopSeconds> egress, std::vector<double>& out);

}  // namespace pelmor
