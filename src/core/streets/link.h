// Linking coordinate points to the stops they can walk to, and walks between points. Built on the snapping and
// the bounded sweep; everything runs on the process-wide pool with per-thread walk workspaces and collects its
// results in input order, so no output depends on scheduling. Nothing here raises for bad input: invalid walking
// options, points that do not snap and targets out of reach all give none.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../pool.h"
#include "graph.h"
#include "search.h"
#include "snap.h"

namespace pelmor {

// A coordinate in degrees, latitude first.
struct LatLon {
  double lat;
  double lon;
  friend bool operator==(const LatLon&, const LatLon&) = default;
};

// The walk to one given target.
struct TargetWalk {
  std::uint32_t seconds;
  double meters;
  friend bool operator==(const TargetWalk&, const TargetWalk&) = default;
};

// Per point: none when it does not snap (or the walking options are invalid), else its stops sorted by stop.
using PointStops = std::optional<std::vector<ReachedStop>>;
// Per point set, per point of the set.
using PointLinks = std::vector<std::vector<PointStops>>;

// ---- One origin to given targets ------------------------------------------------------------------------------

// After walk_sweep from the origin's seeds with max_meters: per target, through either end of its edge, or along
// the origin's own edge when the target lies on it. Missing targets and walks beyond max + 1e-9 give none.
std::vector<std::optional<TargetWalk>> collect_target_walks(const StreetGraph& graph, const Snap& origin,
                                                            std::span<const std::optional<Snap>> targets,
                                                            double max_meters, double speed,
                                                            const WalkScratch& scratch);

// The sweep and the collection on this thread's workspace; speed and max are the caller's to validate.
std::vector<std::optional<TargetWalk>> walk_to_targets_tls(const StreetGraph& graph, const Snap& origin,
                                                           std::span<const std::optional<Snap>> targets,
                                                           double speed, double max_meters);

// One entry per target, in target order; all none for invalid walking options.
std::vector<std::optional<TargetWalk>> walk_to_targets(const StreetGraph& graph, const Snap& origin,
                                                       std::span<const std::optional<Snap>> targets, double speed,
                                                       double cutoff);

// One row of walking_matrix: none throughout when the origin does not snap; otherwise walk_to_targets, with
// (0 s, 0 m) for every snapped destination at exactly the origin's coordinates, whatever the walk gave.
std::vector<std::optional<TargetWalk>> walk_point_to_targets(const StreetGraph& graph, const LatLon& origin,
                                                             std::span<const LatLon> destinations,
                                                             std::span<const std::optional<Snap>> destination_snaps,
                                                             double speed, double cutoff, double max_snap_distance);

// Per origin, in origin order, one entry per destination in destination order. Destinations are snapped on the
// pool first, then one task per origin. With `poll`, the calling thread asks it while the tasks run: Stopped is
// thrown once they have ended if it answered true.
std::vector<std::vector<std::optional<TargetWalk>>> walking_matrix(const StreetGraph& graph,
                                                                   std::span<const LatLon> origins,
                                                                   std::span<const LatLon> destinations,
                                                                   double speed, double cutoff,
                                                                   double max_snap_distance,
                                                                   const StopPoll& poll = {});

// ---- Points to stops ------------------------------------------------------------------------------------------

// One point: none for invalid walking options or a point that does not snap, else walk_to_stops from its snap.
PointStops link_point_fold(const StreetGraph& graph, const LatLon& point, double speed, double cutoff,
                           double max_snap_distance);

// Where the snapped points of a call sit on the graph, for the searches that run from the stops towards them.
struct PointAttachments {
  struct AtVertex {
    std::uint32_t point;
    double meters;  // from the vertex along the point's snap edge, plus its snap distance
  };
  struct OnEdge {
    std::uint32_t edge;
    double fraction;
    std::uint32_t point;
    double distance;
  };
  // The points at vertex v: vertex_points[vertex_offsets[v] .. vertex_offsets[v + 1]], in point order.
  std::vector<std::uint32_t> vertex_offsets;
  std::vector<AtVertex> vertex_points;
  // Sorted by edge, then point.
  std::vector<OnEdge> edge_points;

  std::span<const AtVertex> at_vertex(std::uint32_t v) const;
  std::span<const OnEdge> on_edge(std::uint32_t edge) const;
};

// Each snapped point p (fraction f, distance d on edge e of length L): (p, L x f + d) at e's from vertex,
// (p, L x (1 - f) + d) at its to vertex, and (e, f, p, d) on e.
PointAttachments build_point_attachments(const StreetGraph& graph, std::span<const std::optional<Snap>> snaps);

// One point reached from one stop.
struct PointReach {
  std::uint32_t point;
  std::uint32_t stop;
  double meters;
  friend bool operator==(const PointReach&, const PointReach&) = default;
};

// After walk_sweep from a stop's seeds: the least metres of every attached point within max + 1e-9, through the
// touched vertices or along the edge of one of the stop's origins. Appends to `out` in point order, one per point.
void collect_reached_points(const StreetGraph& graph, const WalkScratch& scratch, std::span<const Snap> origins,
                            const PointAttachments& attachments, double max_meters, std::uint32_t stop,
                            std::vector<PointReach>& out);

// The sweep from a stop's links and the collection above, on this thread's workspace.
std::vector<PointReach> walk_from_stop_to_points(const StreetGraph& graph, double max_meters,
                                                 const PointAttachments& attachments, std::uint32_t stop,
                                                 std::span<const Snap> origins);

// Every point of every set linked to the stops within speed x cutoff. One search per point when the graph is not
// symmetric or the points are fewer than the linked stops; otherwise one search per linked stop towards the
// snapped points. Both give the same stops and seconds, metres up to the last bits. `poll` as for walking_matrix.
PointLinks link_point_sets(const StreetGraph& graph, std::span<const std::vector<LatLon>> sets, double speed,
                           double cutoff, double max_snap_distance, const StopPoll& poll = {});

}  // namespace pelmor
