/*
 * Computes the walk a leg actually follows and draws it. walk_path_search runs a Dijkstra with
 * predecessors from the origin's two seeds until both ends of the destination edge are settled.
 * walk_path_tls then picks the cheaper end and unwinds the predecessor chain, and walk_leg_path
 * turns that vertex chain into a polyline of partial and whole edge spans, or uses the direct span
 * when both snaps share an edge and it is no longer. Spans are cut from each edge's
 * cumulative-metre geometry by point_at_distance, and clean_polyline drops the repeated joints.
 */
#include "paths.h"

#include <algorithm>
#include <cmath>

#include "core/transfers.h"
#include "geo.h"
#include "sweep.h"

namespace pelmor {

namespace {

// Returns geometry point k as (lon, lat) in degrees, the order Point uses throughout, converting
// both stored e7 values with e7_to_degrees.
Point stored_point(const StreetGraph& graph, std::uint32_t k) {
  const auto lons = graph.longitudes_e7();
  const auto lats = graph.latitudes_e7();
  return {e7_to_degrees(at(lons, k)), e7_to_degrees(at(lats, k))};
}

// The drawn length comes from the geometry, the cumulative metres at the edge's last point, rather
// than from graph.meters, so fractions are placed on the drawn line. A NaN total fails the require
// because NaN >= 0 is false.
double geometric_length(const StreetGraph& graph, std::uint32_t edge) {
  const IndexRange r = graph.edge_points(edge);
  require(r.end - r.begin >= 2, "street edge with fewer than two geometry points");
  const double total = graph.cumulative_meters()[r.end - 1];
  require(total >= 0.0, "street edge geometry length is negative or NaN");
  return total;
}

// The fraction where a partial span on `edge` meets the rest of the walk: the edge's end at `vertex`, or for a
// loop the nearer end by fraction.
double meeting_fraction(const StreetGraph& graph, std::uint32_t edge, double fraction, std::uint32_t vertex) {
  // For a loop both ends are the same vertex, so only the fraction decides: 0.7 meets at 1.0,
  // while 0.5 and below meet at 0.0.
  if (graph.edge_from(edge) == graph.edge_to(edge)) return fraction > 0.5 ? 1.0 : 0.0;
  return vertex == graph.edge_from(edge) ? 0.0 : 1.0;
}

void append(std::vector<Point>& out, const std::vector<Point>& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

void walk_path_search(const StreetGraph& graph, std::span<const Seed> seeds, std::uint32_t target_a,
                      std::uint32_t target_b, WalkScratch& scratch) {
  const std::uint32_t vertex_count = graph.vertex_count();
  // Seeds only lower a vertex's distance strictly, and each kept seed clears its predecessor so
  // the chain unwound later stops there. Heap entries are never updated in place: a vertex is
  // pushed again on each improvement and stale entries are skipped when popped.
  scratch.reset(vertex_count);
  // reset clears predecessors only for touched vertices that already have a slot, so the array is
  // grown here to cover every vertex with no predecessor; after that each search's touched list
  // keeps it clean.
  if (scratch.predecessors.size() < vertex_count) scratch.predecessors.resize(vertex_count, {kNoVertex, kNoVertex});
  auto& dist = scratch.distances;
  auto& heap = scratch.heap;
  for (const Seed& s : seeds) {
    require(s.vertex < vertex_count, "walk seed outside the street graph");
    if (!(s.meters < dist[s.vertex])) continue;
    // touched records each vertex the first time it leaves the unreached state, which lets reset
    // restore the workspace without scanning the whole graph.
    if (dist[s.vertex] == kUnreachedMeters) scratch.touched.push_back(s.vertex);
    dist[s.vertex] = s.meters;
    scratch.predecessors[s.vertex] = {kNoVertex, kNoVertex};
    heap.push_back({s.meters, s.vertex});
    std::push_heap(heap.begin(), heap.end(), heap_after);
  }
  const auto targets = graph.half_edge_targets();
  const auto lengths = graph.half_edge_meters();
  const auto edges = graph.half_edge_edges();
  bool popped_a = false, popped_b = false;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), heap_after);
    const auto [d, v] = heap.back();
    heap.pop_back();
    // A stale entry: the vertex was pushed again with a smaller distance that has already been
    // settled.
    if (d > dist[v]) continue;
    popped_a = popped_a || v == target_a;
    popped_b = popped_b || v == target_b;
    // Both targets' distances are final here even though other vertices may still be tentative;
    // passing the same vertex as both targets ends the search at its first pop.
    if (popped_a && popped_b) return;
    const IndexRange r = graph.half_edges(v);
    for (std::uint32_t i = r.begin; i < r.end; ++i) {
      require(lengths[i] >= 0.0, "a street length is negative or NaN");
      const double l = lengths[i] + d;
      const std::uint32_t w = targets[i];
      require(w < vertex_count, "street half-edge target outside the graph");
      // Strict less-than: an equal route found later keeps the earlier predecessor.
      if (!(l < dist[w])) continue;
      if (dist[w] == kUnreachedMeters) scratch.touched.push_back(w);
      dist[w] = l;
      scratch.predecessors[w] = {v, edges[i]};
      heap.push_back({l, w});
      std::push_heap(heap.begin(), heap.end(), heap_after);
    }
  }
}

// Seeds both ends of the origin's edge, settles both ends of the destination's edge, then adds the
// walk along the destination edge plus its snap distance to each. The lease must outlive the
// unwinding below, which still reads the workspace.
std::optional<VertexPath> walk_path_tls(const StreetGraph& graph, const Snap& origin, const Snap& destination) {
  const std::vector<Seed> seeds = snap_seeds(graph, std::span(&origin, 1));
  const std::uint32_t from = graph.edge_from(destination.edge), to = graph.edge_to(destination.edge);
  const double length = graph.meters(destination.edge);
  WalkScratchLease scratch;
  walk_path_search(graph, seeds, from, to, *scratch);
  const std::uint32_t vertex_count = graph.vertex_count();
  require(from < vertex_count && to < vertex_count, "street edge endpoint outside the graph");
  const double f = destination.fraction, dd = destination.distance;
  // Example: length 100, fraction 0.3, distance 5, from reached at 50 m and to at 20 m give
  // via_from = 30 + 50 + 5 = 85 and via_to = 70 + 20 + 5 = 95, so the walk ends at from with 85 m.
  const double via_from = f * length + scratch->distances[from] + dd;
  const double via_to = (1.0 - f) * length + scratch->distances[to] + dd;
  VertexPath path;
  if (via_to >= via_from) {
    path.end = from;
    path.meters = via_from;
  } else {
    path.end = to;
    path.meters = via_to;
  }
  // A total that is not finite gives none.
  if (!std::isfinite(path.meters)) return std::nullopt;
  path.vertices.push_back(path.end);
  // A predecessor chain longer than the vertex count can only come from a damaged graph.
  for (;;) {
    // Follows predecessors from the end back to a seed, whose predecessor is kNoVertex; both lists
    // are built backwards and reversed below, so edges[i] joins vertices[i] to vertices[i + 1].
    auto [p, e] = at(scratch->predecessors, path.vertices.back());
    if (p == kNoVertex) break;
    require(path.edges.size() < vertex_count, "walk predecessor chain does not end");
    path.vertices.push_back(p);
    path.edges.push_back(e);
  }
  std::reverse(path.vertices.begin(), path.vertices.end());
  std::reverse(path.edges.begin(), path.edges.end());
  return path;
}

std::optional<WalkLeg> walk_leg_path(const StreetGraph& graph, double origin_lat, double origin_lon,
                                     const Snap& origin, double destination_lat, double destination_lon,
                                     const Snap& destination) {
  // On a shared edge the direct walk is |fo - fd| x L plus both snap distances; otherwise it is
  // kUnreachedMeters so any graph path wins. Example: L 100, fractions 0.2 and 0.7, distances 3
  // and 4 give 50 + 7 = 57 m.
  const bool same_edge = origin.edge == destination.edge;
  const double la = graph.meters(origin.edge);
  const double direct =
      same_edge ? la * std::fabs(origin.fraction - destination.fraction) + origin.distance + destination.distance
                : kUnreachedMeters;
  const std::optional<VertexPath> path = walk_path_tls(graph, origin, destination);
  // Every line starts at the given origin coordinate and its snapped point; clean_polyline later
  // removes the repeats where consecutive spans share a joint.
  std::vector<Point> points{{origin_lon, origin_lat}, point_at_fraction(graph, origin.edge, origin.fraction)};
  // On a shared edge the graph path is drawn only when strictly shorter, so a path equal to the
  // direct walk is drawn along the edge instead.
  if (path && (!same_edge || path->meters < direct)) {
    require(!path->vertices.empty(), "walk path without vertices");
    append(points, append_edge_span(graph, origin.edge, origin.fraction,
                                    meeting_fraction(graph, origin.edge, origin.fraction, path->vertices.front())));
    for (std::size_t i = 0; i < path->edges.size(); ++i) {
      const std::uint32_t e = path->edges[i];
      // Each path edge is drawn in walking direction: forward when the step leaves its from
      // vertex, reversed otherwise.
      append(points, path->vertices[i] == graph.edge_from(e) ? append_edge_span(graph, e, 0.0, 1.0)
                                                              : append_edge_span(graph, e, 1.0, 0.0));
    }
    // On the destination edge the span runs from the end where the graph part stopped to the
    // destination's fraction.
    append(points, append_edge_span(graph, destination.edge,
                                    meeting_fraction(graph, destination.edge, destination.fraction, path->end),
                                    destination.fraction));
    points.push_back(point_at_fraction(graph, destination.edge, destination.fraction));
    points.push_back({destination_lon, destination_lat});
    return WalkLeg{clean_polyline(std::move(points)), path->meters};
  }
  // Different edges and no path through the graph: no walk.
  if (!same_edge) return std::nullopt;
  append(points, append_edge_span(graph, origin.edge, origin.fraction, destination.fraction));
  points.push_back(point_at_fraction(graph, destination.edge, destination.fraction));
  points.push_back({destination_lon, destination_lat});
  return WalkLeg{clean_polyline(std::move(points)), direct};
}

// Fractions are clamped to [0, 1] and scaled by the drawn length; the span is built low to high
// and reversed when f1 > f2. Example: total 200, f1 0.8, f2 0.2 give a = 40 and b = 160: the point
// at 40, stored points strictly between, the point at 160, then reversed to run from 160 to 40.
// Equal fractions give a single point.
std::vector<Point> append_edge_span(const StreetGraph& graph, std::uint32_t edge, double f1, double f2) {
  const double total = geometric_length(graph, edge);
  const IndexRange r = graph.edge_points(edge);
  const double lo = std::min(f1, f2), hi = std::max(f1, f2);
  const double a = std::clamp(lo, 0.0, 1.0) * total, b = std::clamp(hi, 0.0, 1.0) * total;
  const auto cum = graph.cumulative_meters();
  std::vector<Point> out{point_at_distance(graph, r.begin, r.end, a)};
  for (std::uint32_t k = r.begin; k < r.end; ++k)
    if (cum[k] > a && cum[k] < b) out.push_back(stored_point(graph, k));
  if (a < b) out.push_back(point_at_distance(graph, r.begin, r.end, b));
  if (f1 > f2) std::reverse(out.begin(), out.end());
  return out;
}

Point point_at_fraction(const StreetGraph& graph, std::uint32_t edge, double fraction) {
  const double total = geometric_length(graph, edge);
  const IndexRange r = graph.edge_points(edge);
  return point_at_distance(graph, r.begin, r.end, std::clamp(fraction, 0.0, 1.0) * total);
}

Point point_at_distance(const StreetGraph& graph, std::uint32_t first, std::uint32_t end, double meters) {
  const auto cum = graph.cumulative_meters();
  require(first < end && end - first >= 2 && end <= cum.size() && end <= graph.point_count(),
          "street geometry range outside the point arrays");
  // Needs at least two points inside both arrays; m is clamped to the span's last cumulative
  // value.
  const double m = std::clamp(meters, 0.0, static_cast<double>(cum[end - 1]));
  // The first of first + 1 .. end - 2 beyond m, else end - 1.
  const auto it = std::upper_bound(cum.begin() + first + 1, cum.begin() + (end - 1), m,
                                   [](double value, float c) { return value < static_cast<double>(c); });
  // Ending the search at end - 1 keeps k a valid index even when m equals the total, and starting
  // at first + 1 keeps j at or after first. Example: cum 0, 10, 30 with first 0 and end 3: m 5
  // gives k 1, j 0, t 0.5; m 15 finds nothing, so k 2, j 1, t 0.25.
  const auto k = static_cast<std::uint32_t>(it - cum.begin());
  const std::uint32_t j = k - 1;
  const double cj = cum[j], ck = cum[k];
  // A zero-length segment gives t 0, the earlier point, instead of dividing by zero.
  const double t = ck - cj > 0.0 ? (m - cj) / (ck - cj) : 0.0;
  const Point pj = stored_point(graph, j), pk = stored_point(graph, k);
  return {pj.lon + t * (pk.lon - pj.lon), pj.lat + t * (pk.lat - pj.lat)};
}

// Only consecutive exact duplicates are removed; an empty input stays empty, and the reserve
// leaves room for the doubled single point.
std::vector<Point> clean_polyline(std::vector<Point> points) {
  std::vector<Point> out;
  out.reserve(points.size() + 1);
  for (const Point& p : points)
    if (out.empty() || !(p.lon == out.back().lon && p.lat == out.back().lat)) out.push_back(p);
  if (out.size() == 1) out.push_back(out.front());
  return out;
}

// Scans every stored link, so each call costs one pass over all links; the strict comparison keeps
// the first of equal connectors.
std::optional<Snap> best_stop_link(const StreetGraph& graph, std::uint32_t stop) {
  const StoredLink* best = nullptr;
  for (const StoredLink& l : graph.links())
    if (l.stop == stop && (best == nullptr || total_order_key(l.connector) < total_order_key(best->connector)))
      best = &l;
  if (best == nullptr) return std::nullopt;
  return Snap{best->fraction, best->connector, best->edge};
}

}  // namespace pelmor
