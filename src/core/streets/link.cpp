/*
 * Computes walking distances from points snapped onto the street graph to other points and to
 * stops. For point targets, walk_sweep fills per-vertex metres from the snapped origin into a
 * scratch. collect_target_walks then takes each target's metres as the shorter way onto its edge
 * through either end, or straight along a shared edge. walking_matrix snaps the destinations once
 * and runs one such search per origin. link_point_sets links point sets to stops either by one
 * search per point or, on a graph reported symmetric, by one search per linked stop towards all
 * points through PointAttachments.
 */
#include "link.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "core/invariant.h"
#include "core/pool.h"

namespace pelmor {

namespace {

// The distance of a vertex read from a stored edge or link, checked against the graph.
double vertex_distance(const StreetGraph& graph, const WalkScratch& scratch, std::uint32_t v) {
  // Vertex numbers come from edge data, so each is checked against both the graph and the scratch
  // before indexing.
  require(v < graph.vertex_count() && v < scratch.distances.size(), "street vertex outside the graph");
  return scratch.distances[v];
}

// Each task writes only its own slot; points that do not snap stay empty.
std::vector<std::optional<Snap>> snap_all(const StreetGraph& graph, std::span<const LatLon> points,
                                          double max_snap_distance) {
  std::vector<std::optional<Snap>> snaps(points.size());
  parallel_for(points.size(),
               [&](std::size_t i) { snaps[i] = snap_point(graph, points[i].lat, points[i].lon, max_snap_distance); });
  return snaps;
}

}  // namespace

// ---- One origin to given targets ------------------------------------------------------------------------------

std::vector<std::optional<TargetWalk>> collect_target_walks(const StreetGraph& graph, const Snap& origin,
                                                            std::span<const std::optional<Snap>> targets,
                                                            double max_meters, double speed,
                                                            const WalkScratch& scratch) {
  // A target past max_meters plus kWalkSlack stays empty, as does a target that did not snap.
  const double bound = max_meters + kWalkSlack;
  const double origin_length = graph.meters(origin.edge);
  std::vector<std::optional<TargetWalk>> out(targets.size());
  for (std::size_t k = 0; k < targets.size(); ++k) {
    if (!targets[k]) continue;
    const Snap& t = *targets[k];
    const double length = graph.meters(t.edge);
    const double f = t.fraction, d = t.distance;
    // Example: an edge of 200 m, fraction 0.25, snap distance 10, from vertex at 100 m and to
    // vertex at 40 m. Then via_from = 50 + 100 = 150 and via_to = 150 + 40 = 190, so the target is
    // 160 m away.
    const double via_from = length * f + vertex_distance(graph, scratch, graph.edge_from(t.edge));
    const double via_to = (1.0 - f) * length + vertex_distance(graph, scratch, graph.edge_to(t.edge));
    double meters = std::fmin(via_from, via_to) + d;
    // On the origin's own edge the walk can go along the edge without reaching a vertex: fractions
    // 0.75 and 0.25 on a 200 m edge give 100 m plus both snap distances.
    if (t.edge == origin.edge)
      meters = std::fmin(meters, d + (std::fabs(f - origin.fraction) * origin_length + origin.distance));
    if (meters <= bound) out[k] = TargetWalk{walk_seconds(meters, speed), meters};
  }
  return out;
}

std::vector<std::optional<TargetWalk>> walk_to_targets_tls(const StreetGraph& graph, const Snap& origin,
                                                           std::span<const std::optional<Snap>> targets,
                                                           double speed, double max_meters) {
  const std::vector<Seed> seeds = snap_seeds(graph, std::span<const Snap>(&origin, 1));
  // The leased scratch is held until the targets are read, since collect_target_walks reads its
  // distances.
  WalkScratchLease scratch;
  walk_sweep(graph, seeds, max_meters, *scratch);
  return collect_target_walks(graph, origin, targets, max_meters, speed, *scratch);
}

std::vector<std::optional<TargetWalk>> walk_to_targets(const StreetGraph& graph, const Snap& origin,
                                                       std::span<const std::optional<Snap>> targets, double speed,
                                                       double cutoff) {
  // Invalid options give one empty entry per target, keeping the row's length.
  if (!walking_options_valid(speed, cutoff)) return std::vector<std::optional<TargetWalk>>(targets.size());
  return walk_to_targets_tls(graph, origin, targets, speed, speed * cutoff);
}

std::vector<std::optional<TargetWalk>> walk_point_to_targets(const StreetGraph& graph, const LatLon& origin,
                                                             std::span<const LatLon> destinations,
                                                             std::span<const std::optional<Snap>> destination_snaps,
                                                             double speed, double cutoff, double max_snap_distance) {
  // Destinations and snaps are paired by position k.
  require(destinations.size() == destination_snaps.size(), "walking matrix destinations and snaps differ in length");
  const std::optional<Snap> snap = snap_point(graph, origin.lat, origin.lon, max_snap_distance);
  if (!snap) return std::vector<std::optional<TargetWalk>>(destinations.size());
  std::vector<std::optional<TargetWalk>> row = walk_to_targets(graph, *snap, destination_snaps, speed, cutoff);
  // A snapped destination at exactly the origin's coordinates counts as reached in zero metres.
  // One that did not snap stays empty even then.
  for (std::size_t k = 0; k < destinations.size(); ++k)
    if (destination_snaps[k] && destinations[k].lat == origin.lat && destinations[k].lon == origin.lon)
      row[k] = TargetWalk{0, 0.0};
  return row;
}

std::vector<std::vector<std::optional<TargetWalk>>> walking_matrix(const StreetGraph& graph,
                                                                   std::span<const LatLon> origins,
                                                                   std::span<const LatLon> destinations,
                                                                   double speed, double cutoff,
                                                                   double max_snap_distance, const StopPoll& poll) {
  // Destinations are snapped once, in parallel, and every row reads the same snaps.
  const std::vector<std::optional<Snap>> snaps = snap_all(graph, destinations, max_snap_distance);
  std::vector<std::vector<std::optional<TargetWalk>>> rows(origins.size());
  stoppable_for(
      origins.size(),
      [&](std::size_t i) {
        rows[i] = walk_point_to_targets(graph, origins[i], destinations, snaps, speed, cutoff, max_snap_distance);
      },
      poll);
  return rows;
}

// ---- Points to stops ------------------------------------------------------------------------------------------

PointStops link_point_fold(const StreetGraph& graph, const LatLon& point, double speed, double cutoff,
                           double max_snap_distance) {
  if (!walking_options_valid(speed, cutoff)) return std::nullopt;
  // Either invalid options or a point that does not snap gives nullopt.
  const std::optional<Snap> snap = snap_point(graph, point.lat, point.lon, max_snap_distance);
  if (!snap) return std::nullopt;
  return walk_to_stops(graph, std::span<const Snap>(&*snap, 1), speed, cutoff);
}

std::span<const PointAttachments::AtVertex> PointAttachments::at_vertex(std::uint32_t v) const {
  // Offsets hold vertex_count + 1 entries; both the vertex and the run it names are checked before
  // slicing.
  require(std::size_t{v} + 1 < vertex_offsets.size(), "street vertex outside the point attachments");
  const std::uint32_t begin = vertex_offsets[v], end = vertex_offsets[v + 1];
  require(begin <= end && end <= vertex_points.size(), "point attachment offsets out of order");
  return std::span<const AtVertex>(vertex_points).subspan(begin, end - begin);
}

std::span<const PointAttachments::OnEdge> PointAttachments::on_edge(std::uint32_t edge) const {
  // Binary search over edge_points, which build_point_attachments leaves sorted by edge; an edge
  // with no points gives an empty span.
  auto first = std::lower_bound(edge_points.begin(), edge_points.end(), edge,
                                [](const OnEdge& a, std::uint32_t e) { return a.edge < e; });
  auto last = std::upper_bound(first, edge_points.end(), edge,
                               [](std::uint32_t e, const OnEdge& a) { return e < a.edge; });
  return {first, last};
}

PointAttachments build_point_attachments(const StreetGraph& graph, std::span<const std::optional<Snap>> snaps) {
  const std::uint32_t vertex_count = graph.vertex_count();
  PointAttachments a;
  a.vertex_offsets.assign(std::size_t{vertex_count} + 1, 0);
  auto ends = [&](const Snap& s) {
    const std::uint32_t from = graph.edge_from(s.edge), to = graph.edge_to(s.edge);
    require(from < vertex_count && to < vertex_count, "street edge end outside the graph");
    return std::pair{from, to};
  };
  // Count per vertex, then fill in point order: each vertex's run keeps the points ascending.
  for (const auto& s : snaps)
    if (s) {
      auto [from, to] = ends(*s);
      // Shifted by one so that the prefix sum below turns counts into run starts. Each snapped
      // point counts at both ends, so when from equals to that vertex gets two entries for the
      // point.
      ++a.vertex_offsets[from + 1];
      ++a.vertex_offsets[to + 1];
    }
  for (std::uint32_t v = 0; v < vertex_count; ++v) a.vertex_offsets[v + 1] += a.vertex_offsets[v];
  a.vertex_points.resize(a.vertex_offsets[vertex_count]);
  std::vector<std::uint32_t> fill(a.vertex_offsets.begin(), a.vertex_offsets.end() - 1);
  for (std::uint32_t p = 0; p < snaps.size(); ++p) {
    if (!snaps[p]) continue;
    const Snap& s = *snaps[p];
    const double length = graph.meters(s.edge);
    auto [from, to] = ends(s);
    // Each entry holds the metres from the vertex to the point. On a 200 m edge with fraction 0.25
    // and snap distance 10, that is 60 m from the from vertex and 160 m from the to vertex.
    a.vertex_points[fill[from]++] = {p, length * s.fraction + s.distance};
    a.vertex_points[fill[to]++] = {p, length * (1.0 - s.fraction) + s.distance};
    a.edge_points.push_back({s.edge, s.fraction, p, s.distance});
  }
  // Stable, so points on the same edge stay in ascending point order for on_edge.
  std::stable_sort(a.edge_points.begin(), a.edge_points.end(),
                   [](const auto& x, const auto& y) { return x.edge < y.edge; });
  return a;
}

void collect_reached_points(const StreetGraph& graph, const WalkScratch& scratch, std::span<const Snap> origins,
                            const PointAttachments& attachments, double max_meters, std::uint32_t stop,
                            std::vector<PointReach>& out) {
  const double bound = max_meters + kWalkSlack;
  std::vector<std::pair<std::uint32_t, double>> found;  // (point, metres)
  // Every vertex listed in scratch.touched contributes each point attached to it, at the vertex's
  // distance plus the point's metres from that vertex.
  for (std::uint32_t g : scratch.touched) {
    const double at_g = vertex_distance(graph, scratch, g);
    for (const auto& [point, meters] : attachments.at_vertex(g)) {
      const double h = meters + at_g;
      if (h <= bound) found.emplace_back(point, h);
    }
  }
  // Points on an origin's own edge are also tried straight along that edge, as in
  // collect_target_walks, which can be shorter than going through either end.
  if (!attachments.edge_points.empty())
    for (const Snap& o : origins) {
      const auto on_edge = attachments.on_edge(o.edge);
      if (on_edge.empty()) continue;
      const double length = graph.meters(o.edge);
      for (const auto& e : on_edge) {
        const double m = std::fabs(o.fraction - e.fraction) * length + e.distance + o.distance;
        if (m <= bound) found.emplace_back(e.point, m);
      }
    }
  std::sort(found.begin(), found.end());  // by point, then the least metres first
  // Only the first pair of each point, the one with its least metres, is kept, so out gets one row
  // per reached point.
  for (std::size_t k = 0; k < found.size(); ++k)
    if (k == 0 || found[k].first != found[k - 1].first) out.push_back({found[k].first, stop, found[k].second});
}

std::vector<PointReach> walk_from_stop_to_points(const StreetGraph& graph, double max_meters,
                                                 const PointAttachments& attachments, std::uint32_t stop,
                                                 std::span<const Snap> origins) {
  const std::vector<Seed> seeds = snap_seeds(graph, origins);
  std::vector<PointReach> rows;
  WalkScratchLease scratch;
  walk_sweep(graph, seeds, max_meters, *scratch);
  collect_reached_points(graph, *scratch, origins, attachments, max_meters, stop, rows);
  return rows;
}

namespace {

std::size_t linked_stop_count(const StreetGraph& graph) {
  std::vector<std::uint32_t> stops;
  for (const StoredLink& l : graph.links()) stops.push_back(l.stop);
  std::sort(stops.begin(), stops.end());
  return static_cast<std::size_t>(std::unique(stops.begin(), stops.end()) - stops.begin());
}

PointLinks link_per_point(const StreetGraph& graph, std::span<const std::vector<LatLon>> sets, double speed,
                          double cutoff, double max_snap_distance, const StopPoll& poll) {
  // Each point gets its own search; sets run one after another, and the points within a set run
  // under stoppable_for.
  PointLinks out(sets.size());
  for (std::size_t s = 0; s < sets.size(); ++s) {
    const std::vector<LatLon>& points = sets[s];
    out[s].resize(points.size());
    stoppable_for(
        points.size(),
        [&](std::size_t i) { out[s][i] = link_point_fold(graph, points[i], speed, cutoff, max_snap_distance); },
        poll);
  }
  return out;
}

// One search per linked stop towards all snapped points at once.
PointLinks link_reverse(const StreetGraph& graph, std::span<const std::vector<LatLon>> sets, double speed,
                        double cutoff, double max_snap_distance, const StopPoll& poll) {
  const double max_meters = speed * cutoff;
  std::vector<LatLon> points;
  // All sets are flattened into one list so that one set of attachments serves every search.
  // set_starts records where each set begins so the results can be split back.
  std::vector<std::size_t> set_starts;
  for (const auto& set : sets) {
    set_starts.push_back(points.size());
    points.insert(points.end(), set.begin(), set.end());
  }
  require(points.size() <= 0xFFFFFFFFu, "too many points to link in one call");
  const std::vector<std::optional<Snap>> snaps = snap_all(graph, points, max_snap_distance);
  const PointAttachments attachments = build_point_attachments(graph, snaps);

  const StopLinkGroups groups = group_links_by_stop(graph);
  std::vector<std::vector<PointReach>> rows(groups.size());
  // Each group's search writes only its own row; the rows are merged afterwards in group order.
  stoppable_for(
      groups.size(),
      [&](std::size_t g) {
        const std::vector<Snap> origins = group_origins(graph, groups, g);
        rows[g] = walk_from_stop_to_points(graph, max_meters, attachments, group_stop(graph, groups, g), origins);
      },
      poll);

  // Groups run by stop ascending, so every point's list comes out sorted by stop.
  std::vector<std::vector<ReachedStop>> reached(points.size());
  for (const auto& group_rows : rows)
    for (const PointReach& r : group_rows)
      at(reached, r.point).push_back({r.meters, r.stop, walk_seconds(r.meters, speed)});

  PointLinks out(sets.size());
  for (std::size_t s = 0; s < sets.size(); ++s) {
    out[s].resize(sets[s].size());
    for (std::size_t i = 0; i < sets[s].size(); ++i) {
      const std::size_t p = set_starts[s] + i;
      // An unsnapped point stays nullopt, while a snapped one gets its list even when it is empty,
      // so the two cases stay apart.
      if (snaps[p]) out[s][i] = std::move(reached[p]);
    }
  }
  return out;
}

}  // namespace

PointLinks link_point_sets(const StreetGraph& graph, std::span<const std::vector<LatLon>> sets, double speed,
                           double cutoff, double max_snap_distance, const StopPoll& poll) {
  // Invalid options still return one empty entry per point in every set.
  if (!walking_options_valid(speed, cutoff)) {
    PointLinks out(sets.size());
    for (std::size_t s = 0; s < sets.size(); ++s) out[s].resize(sets[s].size());
    return out;
  }
  std::size_t total = 0;
  for (const auto& set : sets) total += set.size();
  // The per-stop search measures walks from stops outward, so it stands in for point-to-stop walks
  // only when is_symmetric holds. It is also skipped with fewer points than linked stops: 50
  // points and 300 linked stops give 50 searches instead of 300.
  if (!is_symmetric(graph) || total < linked_stop_count(graph))
    return link_per_point(graph, sets, speed, cutoff, max_snap_distance, poll);
  return link_reverse(graph, sets, speed, cutoff, max_snap_distance, poll);
}

}  // namespace pelmor
