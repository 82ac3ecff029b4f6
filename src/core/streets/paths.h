// The street path a walk actually follows: a point-to-point search with predecessors, the choice of the
// destination edge's end, and the polyline drawn along partial and whole edges of the densified geometry.
// Metres are cost metres (edge lengths plus snap distances); the polyline follows the drawn geometry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/geometry.h"
#include "graph.h"
#include "search.h"
#include "snap.h"

namespace pelmor {

struct VertexPath {
  std::vector<std::uint32_t> vertices;  // from where the walk enters the graph to `end`
  std::vector<std::uint32_t> edges;     // the edge of each step: one fewer than vertices
  std::uint32_t end;                    // the end of the destination edge where the graph part stops
  double meters;                        // the whole walk, both snap distances included
};

struct WalkLeg {
  std::vector<Point> points;  // (lon, lat)
  double meters;
};

// Unbounded Dijkstra with predecessors that stops once both targets have been popped (before relaxing the
// second). Strict relaxation: the first of equal routes keeps its predecessor.
void walk_path_search(const StreetGraph& graph, std::span<const Seed> seeds, std::uint32_t target_a,
                      std::uint32_t target_b, WalkScratch& scratch);

// The shortest walk from the origin's snap to the destination's through the graph, on this thread's workspace;
// none when the destination edge's ends are unreachable. Equal walks end at the destination edge's from vertex.
std::optional<VertexPath> walk_path_tls(const StreetGraph& graph, const Snap& origin, const Snap& destination);

// The walked polyline and its metres between two coordinates (given lat, lon) and their snaps: through the graph,
// or along the one edge both snaps share when that is no longer. None when there is no walk.
std::optional<WalkLeg> walk_leg_path(const StreetGraph& graph, double origin_lat, double origin_lon,
                                     const Snap& origin, double destination_lat, double destination_lon,
                                     const Snap& destination);

// The part of edge's geometry between fractions f1 and f2, running from f1 to f2.
std::vector<Point> append_edge_span(const StreetGraph& graph, std::uint32_t edge, double f1, double f2);

Point point_at_fraction(const StreetGraph& graph, std::uint32_t edge, double fraction);

// The point m metres along the points first .. end - 1 (m clamped to their length), interpolated in degrees.
Point point_at_distance(const StreetGraph& graph, std::uint32_t first, std::uint32_t end, double meters);

// Drops points equal to the last kept one; a single survivor is doubled so a line never has one point.
std::vector<Point> clean_polyline(std::vector<Point> points);

// Where a stop meets the street network: its link with the smallest connector (IEEE total order, so -0.0 beats
// 0.0), the first on ties; as a Snap whose distance is the connector. None for a stop without links.
std::optional<Snap> best_stop_link(const StreetGraph& graph, std::uint32_t stop);

}  // namespace pelmor
