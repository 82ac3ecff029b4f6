/*
 * Walks from snapped points to stops. snap_seeds turns snaps into vertex seeds, walk_sweep runs
 * the bounded sweep on a WalkScratch, and collect_reached_stops turns the settled distances into
 * one entry per reached stop with its seconds. Workspaces are thread-local and handed out by
 * WalkScratchLease, which fails rather than let nested searches on one thread share one, and reset
 * restores only what the last search touched. walking_transfers runs one search per stop on the
 * pool, and is_symmetric checks once per graph that every half-edge has a reverse of equal length.
 */
#include "search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <tuple>
#include <unordered_set>

#include "core/pool.h"
#include "core/streets/ch.h"
#include "sweep.h"

namespace pelmor {

namespace {


// One workspace per thread; held marks that a lease currently owns it.
struct ThreadWalkScratch {
  WalkScratch scratch;
  bool held = false;
};

ThreadWalkScratch& thread_walk_scratch() {
  thread_local ThreadWalkScratch cell;
  return cell;
}

}  // namespace

// The tiny subtraction keeps a quotient landing a hair above a whole number from rounding up: 120
// m at 1.2 m/s is 100 s even if the division comes out just over 100. NaN and negative results
// give 0, and results beyond the uint32 range saturate.
std::uint32_t walk_seconds(double meters, double speed) {
  double s = std::ceil(meters / speed - 0.000001);
  if (std::isnan(s) || s < 0.0) return 0;
  if (s > 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(s);
}

// Each snap gives two seeds, one per end of its edge, costing the walk along the edge to that end
// plus the snap distance. Example: length 80, fraction 0.25, distance 6 seed from at 26 m and to
// at 66 m.
std::vector<Seed> snap_seeds(const StreetGraph& graph, std::span<const Snap> origins) {
  std::vector<Seed> seeds;
  seeds.reserve(origins.size() * 2);
  for (const Snap& o : origins) {
    const double length = graph.meters(o.edge);
    seeds.push_back({graph.edge_from(o.edge), o.fraction * length + o.distance});
    seeds.push_back({graph.edge_to(o.edge), (1.0 - o.fraction) * length + o.distance});
  }
  return seeds;
}

// Keeps the invariant that every vertex outside touched holds kUnreachedMeters, so the cost of
// reset follows the last search's reach rather than the graph size. distances only grows, and
// predecessors are reset only where slots exist.
void WalkScratch::reset(std::uint32_t vertex_count) {
  if (distances.size() < vertex_count) distances.resize(vertex_count, kUnreachedMeters);
  for (std::uint32_t v : touched) {
    distances[v] = kUnreachedMeters;
    if (v < predecessors.size()) predecessors[v] = {kNoVertex, kNoVertex};
  }
  touched.clear();
  heap.clear();
}

WalkScratchLease::WalkScratchLease() {
  ThreadWalkScratch& cell = thread_walk_scratch();
  // A second lease on the same thread while one is live fails here, since both would share one
  // workspace.
  require(!cell.held, "a street search was started while this thread's walk workspace is in use");
  cell.held = true;
  scratch_ = &cell.scratch;
}

WalkScratchLease::~WalkScratchLease() { thread_walk_scratch().held = false; }

void walk_sweep(const StreetGraph& graph, std::span<const Seed> seeds, double max_meters, WalkScratch& scratch) {
  const std::uint32_t vertex_count = graph.vertex_count();
  scratch.reset(vertex_count);
  const auto targets = graph.half_edge_targets();
  const auto lengths = graph.half_edge_meters();
  // The sweep's bound carries the same kWalkSlack that collect_reached_stops adds to max_meters,
  // so both use one limit.
  bounded_sweep(seeds, max_meters + kWalkSlack, vertex_count, scratch.distances, scratch.touched, scratch.heap,
                "walk seed outside the street graph", "street half-edge target outside the graph",
                [&](std::uint32_t v, auto&& visit) {
                  const IndexRange r = graph.half_edges(v);
                  for (std::uint32_t i = r.begin; i < r.end; ++i) {
                    // A negative length would loop for ever through its two half-edges; only damaged stored
                    // arrays have one.
                    require(lengths[i] >= 0.0, "a street length is negative or NaN");
                    visit(lengths[i], targets[i]);
                  }
                });
}

namespace {

void append_links_at(const StreetGraph& graph, std::uint32_t vertex, std::vector<std::uint32_t>& out) {
  const auto vl = graph.vertex_links();
  // Relies on vertex_links being sorted so that {vertex, 0} lands on the first entry for vertex;
  // the loop then takes every entry of that vertex.
  auto it = std::lower_bound(vl.begin(), vl.end(), VertexLink{vertex, 0});
  for (; it != vl.end() && it->vertex == vertex; ++it) out.push_back(it->link);
}

}  // namespace

std::vector<ReachedStop> collect_reached_stops(const StreetGraph& graph, std::span<const Snap> origins,
                                               double max_meters, double speed, const WalkScratch& scratch) {
  const std::uint32_t vertex_count = graph.vertex_count();
  require(scratch.distances.size() >= vertex_count, "walk workspace smaller than the street graph");
  std::vector<std::uint32_t> candidates;
  // The origins' own edge ends are added even when the sweep left them untouched, so links at
  // those ends can still be met along the origin's edge.
  for (const Snap& o : origins) {
    append_links_at(graph, graph.edge_from(o.edge), candidates);
    append_links_at(graph, graph.edge_to(o.edge), candidates);
  }
  for (std::uint32_t v : scratch.touched) append_links_at(graph, v, candidates);
  std::sort(candidates.begin(), candidates.end());
  // A link can be listed at several vertices, hence the sort and unique.
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  auto distance = [&](std::uint32_t v) {
    require(v < vertex_count, "stop link vertex outside the street graph");
    return scratch.distances[v];
  };
  const double bound = max_meters + kWalkSlack;
  const auto links = graph.links();
  std::vector<std::pair<std::uint32_t, double>> kept;  // (stop, metres)
  for (std::uint32_t j : candidates) {
    const StoredLink& link = at(links, j);
    const double length = graph.meters(link.edge);
    const double f = link.fraction, c = link.connector;
    // A vertex the sweep never touched holds kUnreachedMeters, so that side loses in the fmin
    // below.
    const double via_from = length * f + distance(link.from);
    const double via_to = (1.0 - f) * length + distance(link.to);
    double meters = std::fmin(via_from, via_to) + c;
    // A link on an origin's own edge may also be reached straight along that edge.
    for (const Snap& o : origins)
      if (o.edge == link.edge) meters = std::fmin(meters, std::fabs(f - o.fraction) * length + o.distance + c);
    if (meters <= bound) kept.emplace_back(link.stop, meters);
  }
  std::sort(kept.begin(), kept.end());  // by stop, then the least metres first
  std::vector<ReachedStop> out;
  // Sorted pairs put each stop's least metres first, and only that entry survives. Example: two
  // links of stop 7 at 140 m and 95 m give one entry of 95 m.
  for (std::size_t k = 0; k < kept.size(); ++k)
    if (k == 0 || kept[k].first != kept[k - 1].first)
      out.push_back({kept[k].second, kept[k].first, walk_seconds(kept[k].second, speed)});
  return out;
}

std::vector<ReachedStop> walk_to_stops(const StreetGraph& graph, std::span<const Snap> origins, double speed,
                                       double cutoff) {
  const std::vector<Seed> seeds = snap_seeds(graph, origins);
  // max_meters is speed x cutoff; speed and cutoff are not validated here.
  const double max_meters = speed * cutoff;
  // With a hierarchy the search runs there, and no workspace is leased here.
  if (const WalkingHierarchy* h = graph.hierarchy())
    return walk_to_stops_hierarchy(graph, *h, seeds, max_meters, origins, speed);
  WalkScratchLease scratch;
  walk_sweep(graph, seeds, max_meters, *scratch);
  return collect_reached_stops(graph, origins, max_meters, speed, *scratch);
}

namespace {

// A directed half-edge keyed by its length's exact bits, so symmetry needs bit-identical lengths:
// 0.0 and -0.0 differ.
struct HalfEdgeKey {
  std::uint32_t from, to;
  std::uint64_t bits;
  bool operator==(const HalfEdgeKey&) const = default;
};

struct HalfEdgeHash {
  std::size_t operator()(const HalfEdgeKey& k) const {
    std::uint64_t h = (std::uint64_t{k.from} << 32 | k.to) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h ^ (k.bits + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2)));
  }
};

// Every half-edge u to w needs a w to u with the same length bits. Being a set, it ignores
// multiplicity: two parallel u to w half-edges of equal length need only one reverse.
bool compute_symmetric(const StreetGraph& graph) {
  const std::uint32_t vertex_count = graph.vertex_count();
  const auto targets = graph.half_edge_targets();
  const auto lengths = graph.half_edge_meters();
  std::unordered_set<HalfEdgeKey, HalfEdgeHash> set;
  for (std::uint32_t u = 0; u < vertex_count; ++u) {
    const IndexRange r = graph.half_edges(u);
    for (std::uint32_t i = r.begin; i < r.end; ++i)
      set.insert({u, targets[i], std::bit_cast<std::uint64_t>(lengths[i])});
  }
  for (std::uint32_t u = 0; u < vertex_count; ++u) {
    const IndexRange r = graph.half_edges(u);
    for (std::uint32_t i = r.begin; i < r.end; ++i)
      if (!set.contains({targets[i], u, std::bit_cast<std::uint64_t>(lengths[i])})) return false;
  }
  return true;
}

}  // namespace

bool is_symmetric(const StreetGraph& graph) {
  OnceBool& slot = graph.symmetry_slot();
  // call_once computes the answer once per graph, and concurrent first callers wait for it.
  std::call_once(slot.once, [&] { slot.value = compute_symmetric(graph); });
  return slot.value;
}

// Link indices are stably sorted by stop, so links keep their stored order within a group; starts
// holds each group's first position plus a final sentinel. Example: link stops 4, 2, 4 give links
// 1, 0, 2 and starts 0, 1, 3.
StopLinkGroups group_links_by_stop(const StreetGraph& graph) {
  const auto links = graph.links();
  StopLinkGroups groups;
  groups.links.resize(links.size());
  for (std::uint32_t j = 0; j < groups.links.size(); ++j) groups.links[j] = j;
  std::stable_sort(groups.links.begin(), groups.links.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return links[a].stop < links[b].stop; });
  groups.starts.clear();
  for (std::size_t k = 0; k < groups.links.size(); ++k)
    if (k == 0 || links[groups.links[k]].stop != links[groups.links[k - 1]].stop) groups.starts.push_back(k);
  groups.starts.push_back(groups.links.size());
  return groups;
}

std::uint32_t group_stop(const StreetGraph& graph, const StopLinkGroups& groups, std::size_t g) {
  const auto links = graph.links();
  return at(links, at(groups.links, at(groups.starts, g))).stop;
}

std::vector<Snap> group_origins(const StreetGraph& graph, const StopLinkGroups& groups, std::size_t g) {
  const auto links = graph.links();
  std::vector<Snap> origins;
  for (std::size_t k = at(groups.starts, g); k < at(groups.starts, g + 1); ++k)
    origins.push_back(link_origin(at(links, groups.links[k])));
  return origins;
}

std::vector<TransferRow> walking_transfers(const StreetGraph& graph, double speed, double cutoff) {
  if (!walking_options_valid(speed, cutoff)) return {};
  const StopLinkGroups groups = group_links_by_stop(graph);
  std::vector<std::vector<TransferRow>> rows(groups.size());
  // Each task writes only its own rows[g], so no locking is needed and the result does not depend
  // on scheduling.
  parallel_for(groups.size(), [&](std::size_t g) {
    const std::vector<Snap> origins = group_origins(graph, groups, g);
    const std::uint32_t from = group_stop(graph, groups, g);
    for (const ReachedStop& r : walk_to_stops(graph, origins, speed, cutoff))
      if (r.stop != from) rows[g].push_back({from, r.stop, r.seconds, r.meters});
  });
  std::vector<TransferRow> out;
  for (auto& part : rows) out.insert(out.end(), part.begin(), part.end());
  // collect_reached_stops yields one entry per stop and group stops are distinct, so on that path
  // each (from, to) pair occurs once and the unstable sort still gives a fixed order.
  std::sort(out.begin(), out.end(),
            [](const TransferRow& a, const TransferRow& b) { return std::tie(a.from, a.to) < std::tie(b.from, b.to); });
  return out;
}

}  // namespace pelmor
