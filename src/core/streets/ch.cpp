#include "ch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <queue>
#include <tuple>
#include <utility>

#include "core/invariant.h"
#include "core/pool.h"
#include "core/streets/sweep.h"
#include "core/text.h"

namespace pelmor {

namespace {

// Witness searches give up after settling this many vertices; giving up only adds a shortcut.
constexpr std::uint32_t kWitnessSettleLimit = 200;

// ---- Contraction ----------------------------------------------------------------------------------------------

struct ContractionEntry {
  double meters;
  std::uint32_t neighbour;
  std::uint32_t middle;
};

struct HierarchyShortcut {
  double meters;
  std::uint32_t from, to;
};

class Contraction {
 public:
  explicit Contraction(std::uint32_t vertex_count)
      : lists_(vertex_count), contracted_(vertex_count, 0), contracted_neighbours_(vertex_count, 0),
        witness_dist_(vertex_count, kUnreachedMeters) {}

  std::vector<std::vector<ContractionEntry>>& lists() { return lists_; }

  // Least length per neighbour; a self-loop gives v an entry for itself.
  void add_half_edge(std::uint32_t v, std::uint32_t w, double m) {
    for (ContractionEntry& e : lists_[v])
      if (e.neighbour == w) {
        if (m < e.meters) {
          e.meters = m;
          e.middle = kNoMiddle;
        }
        return;
      }
    lists_[v].push_back({m, w, kNoMiddle});
  }

  // The shortcuts that contracting v needs now, in pair order, and the priority from them. Called with v not
  // yet contracted, so a self-loop is a live neighbour here.
  std::int64_t priority(std::uint32_t v, std::vector<HierarchyShortcut>& shortcuts) {
    live_.clear();
    for (const ContractionEntry& e : lists_[v])
      if (!contracted_[e.neighbour]) live_.push_back(e);
    shortcuts.clear();
    for (std::size_t i = 0; i < live_.size(); ++i)
      for (std::size_t j = i + 1; j < live_.size(); ++j) {
        const double via = live_[i].meters + live_[j].meters;
        if (!witness(v, live_[i].neighbour, live_[j].neighbour, via + 0.000000001))
          shortcuts.push_back({via, live_[i].neighbour, live_[j].neighbour});
      }
    return static_cast<std::int64_t>(shortcuts.size()) + std::int64_t{contracted_neighbours_[v]} -
           static_cast<std::int64_t>(live_.size());
  }

  // Contracts v with the shortcuts priority(v) just found. Once v counts as contracted its self-loop is no longer
  // a live neighbour, so the pairs that involve v itself drop out; a witness search never enters v, so the other
  // pairs come out the same as if they were searched again.
  void contract(std::uint32_t v, const std::vector<HierarchyShortcut>& shortcuts) {
    contracted_[v] = 1;
    for (const HierarchyShortcut& s : shortcuts) {
      if (s.from == v || s.to == v) continue;
      add_shortcut(s.from, s.to, s.meters, v);
      add_shortcut(s.to, s.from, s.meters, v);
    }
    for (const ContractionEntry& e : lists_[v])
      if (!contracted_[e.neighbour]) ++contracted_neighbours_[e.neighbour];
  }

 private:
  // A shortcut replaces an entry when shorter, or as long and bypassing a lower vertex (a street edge's
  // kNoMiddle loses that tie).
  void add_shortcut(std::uint32_t u, std::uint32_t w, double m, std::uint32_t middle) {
    for (ContractionEntry& e : lists_[u])
      if (e.neighbour == w) {
        if (m < e.meters || (m == e.meters && middle < e.middle)) {
          e.meters = m;
          e.middle = middle;
        }
        return;
      }
    lists_[u].push_back({m, w, middle});
  }

  // Whether a path from u to w of at most `bound` metres avoids v and the contracted vertices, looking no
  // further than kWitnessSettleLimit settled vertices.
  bool witness(std::uint32_t v, std::uint32_t u, std::uint32_t w, double bound) {
    for (std::uint32_t x : witness_touched_) witness_dist_[x] = kUnreachedMeters;
    witness_touched_.clear();
    heap_.clear();
    witness_dist_[u] = 0.0;
    witness_touched_.push_back(u);
    heap_.push_back({0.0, u});
    std::uint32_t settled = 0;
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), heap_after);
      const auto [d, x] = heap_.back();
      heap_.pop_back();
      if (d > bound) return false;
      if (d > witness_dist_[x]) continue;
      if (x == w) return true;
      if (++settled == kWitnessSettleLimit) return false;
      for (const ContractionEntry& e : lists_[x]) {
        const std::uint32_t y = e.neighbour;
        if (y == v || contracted_[y]) continue;
        const double h = e.meters + d;
        if (h > bound || !(h < witness_dist_[y])) continue;
        if (witness_dist_[y] == kUnreachedMeters) witness_touched_.push_back(y);
        witness_dist_[y] = h;
        heap_.push_back({h, y});
        std::push_heap(heap_.begin(), heap_.end(), heap_after);
      }
    }
    return false;
  }

  std::vector<std::vector<ContractionEntry>> lists_;
  std::vector<std::uint8_t> contracted_;
  std::vector<std::uint32_t> contracted_neighbours_;
  std::vector<ContractionEntry> live_;
  std::vector<double> witness_dist_;
  std::vector<std::uint32_t> witness_touched_;
  std::vector<HierarchyScratch::HeapEntry> heap_;
};

// ---- Per-thread workspace -------------------------------------------------------------------------------------

struct ThreadHierarchyScratch {
  HierarchyScratch scratch;
  bool held = false;
};

ThreadHierarchyScratch& thread_hierarchy_scratch() {
  thread_local ThreadHierarchyScratch cell;
  return cell;
}


// Whether x's upward metres are beaten by a walk down into x from one of its higher neighbours. Such an x is not
// the top of any shortest up-down walk from the search's seeds, so a join through it can only give more metres
// than the join through that walk's top: its bucket entries and its bucket scan can be left out without
// changing a minimum.
bool stalled(const ContractionHierarchy& h, const HierarchyScratch& scratch, std::uint32_t x) {
  const double ux = scratch.up[x];
  for (std::uint32_t i = h.up_offsets[x]; i < h.up_offsets[x + 1]; ++i)
    if (h.up_weights[i] + at(scratch.up, h.up_targets[i]) < ux) return true;
  return false;
}

}  // namespace

ContractionHierarchy build_contraction_hierarchy(std::uint32_t vertex_count,
                                                 std::span<const std::uint32_t> adjacency_offsets,
                                                 std::span<const std::uint32_t> half_edge_targets,
                                                 std::span<const double> half_edge_meters,
                                                 const StopPoll& poll) {
  require(adjacency_offsets.size() == std::size_t{vertex_count} + 1, "street adjacency does not match its vertex count");
  require(half_edge_targets.size() == half_edge_meters.size(), "street half-edge arrays differ in length");
  Contraction c(vertex_count);
  for (std::uint32_t v = 0; v < vertex_count; ++v) {
    const std::uint32_t begin = adjacency_offsets[v], end = adjacency_offsets[v + 1];
    require(begin <= end && end <= half_edge_targets.size(), "street adjacency range outside the half-edges");
    for (std::uint32_t i = begin; i < end; ++i) {
      require(half_edge_targets[i] < vertex_count, "street half-edge target outside the graph");
      // Negative or NaN lengths only come from damaged stored arrays; they would break every bound below.
      require(half_edge_meters[i] >= 0.0, "a street length is negative or NaN");
      c.add_half_edge(v, half_edge_targets[i], half_edge_meters[i]);
    }
  }

  // Lazy priorities: a popped vertex goes back only if its fresh priority exceeds both the popped one and the
  // current minimum; ties go to the lower vertex.
  using Item = std::pair<std::int64_t, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
  std::vector<HierarchyShortcut> shortcuts;
  {
    std::vector<Item> initial(vertex_count);
    for (std::uint32_t v = 0; v < vertex_count; ++v) {
      if (v % 1024 == 0) stop_if_asked(poll);
      initial[v] = {c.priority(v, shortcuts), v};
    }
    queue = decltype(queue)(std::greater<>{}, std::move(initial));
  }
  ContractionHierarchy h;
  h.rank.assign(vertex_count, 0);
  std::vector<std::uint8_t> done(vertex_count, 0);
  std::uint32_t contracted = 0;
  for (std::uint64_t step = 0; !queue.empty(); ++step) {
    // A contraction can take minutes on a large graph (more on a dense grid): it stops on Ctrl-C.
    if (step % 256 == 0) stop_if_asked(poll);
    const auto [p, v] = queue.top();
    queue.pop();
    if (done[v]) continue;
    const std::int64_t q = c.priority(v, shortcuts);
    if (q > p && !queue.empty() && q > queue.top().first) {
      queue.push({q, v});
      continue;
    }
    h.rank[v] = contracted++;
    done[v] = 1;
    c.contract(v, shortcuts);
  }

  // Upward edges: the entries a vertex had when it was contracted (its list never changes afterwards, since only
  // live neighbours receive shortcuts) that lead to a higher rank, by neighbour.
  auto& lists = c.lists();
  h.up_offsets.assign(std::size_t{vertex_count} + 1, 0);
  for (std::uint32_t v = 0; v < vertex_count; ++v) {
    auto& list = lists[v];
    std::sort(list.begin(), list.end(),
              [](const ContractionEntry& a, const ContractionEntry& b) { return a.neighbour < b.neighbour; });
    for (const ContractionEntry& e : list)
      if (h.rank[e.neighbour] > h.rank[v]) {
        h.up_targets.push_back(e.neighbour);
        h.up_weights.push_back(e.meters);
        h.up_middle.push_back(e.middle);
      }
    require(h.up_targets.size() <= 0xFFFFFFFFu, "too many upward edges");
    h.up_offsets[v + 1] = static_cast<std::uint32_t>(h.up_targets.size());
  }
  h.graph_fingerprint = graph_fingerprint(adjacency_offsets, half_edge_targets, half_edge_meters);
  return h;
}

std::uint64_t graph_fingerprint(std::span<const std::uint32_t> adjacency_offsets,
                                std::span<const std::uint32_t> half_edge_targets,
                                std::span<const double> half_edge_meters) {
  // One XOR and multiply per whole element, not per byte.
  GraphFingerprint h;
  for (std::uint32_t x : adjacency_offsets) h.mix(x);
  for (std::uint32_t x : half_edge_targets) h.mix(x);
  for (double m : half_edge_meters) h.mix(std::bit_cast<std::uint64_t>(m));
  h.mix(adjacency_offsets.size());
  h.mix(half_edge_targets.size());
  h.mix(half_edge_meters.size());
  return h.value();
}

bool validate_contraction_hierarchy(const ContractionHierarchy& h) {
  const std::size_t n = h.rank.size();
  if (h.up_offsets.size() != n + 1 || h.up_offsets[0] != 0) return false;
  const std::size_t edges = h.up_offsets.back();
  if (h.up_targets.size() != edges || h.up_weights.size() != edges || h.up_middle.size() != edges) return false;
  for (std::size_t v = 0; v < n; ++v)
    if (h.up_offsets[v + 1] < h.up_offsets[v]) return false;
  std::vector<std::uint8_t> seen(n, 0);
  for (std::uint32_t r : h.rank) {
    if (r >= n || seen[r]) return false;
    seen[r] = 1;
  }
  for (std::uint32_t m : h.up_middle)
    if (m != kNoMiddle && m >= n) return false;
  for (double w : h.up_weights)
    if (!(std::isfinite(w) && w >= 0.0)) return false;
  // check_upward_edges
  for (std::size_t v = 0; v < n; ++v)
    for (std::uint32_t i = h.up_offsets[v]; i < h.up_offsets[v + 1]; ++i)
      if (h.up_targets[i] >= n || !(h.rank[v] < h.rank[h.up_targets[i]])) return false;
  return true;
}

// ---- Queries --------------------------------------------------------------------------------------------------

void HierarchyScratch::reset_up(std::uint32_t vertex_count) {
  if (up.size() < vertex_count) up.resize(vertex_count, kUnreachedMeters);
  for (std::uint32_t v : up_touched) up[v] = kUnreachedMeters;
  up_touched.clear();
  heap.clear();
}

void HierarchyScratch::reset_result(std::size_t stop_vertex_count) {
  if (result.size() < stop_vertex_count) result.resize(stop_vertex_count, kUnreachedMeters);
  for (std::uint32_t s : result_touched) result[s] = kUnreachedMeters;
  result_touched.clear();
}

HierarchyScratchLease::HierarchyScratchLease() {
  ThreadHierarchyScratch& cell = thread_hierarchy_scratch();
  require(!cell.held, "a hierarchy query was started while this thread's hierarchy workspace is in use");
  cell.held = true;
  scratch_ = &cell.scratch;
}

HierarchyScratchLease::~HierarchyScratchLease() { thread_hierarchy_scratch().held = false; }

void upward_search(const ContractionHierarchy& h, std::span<const Seed> seeds, double budget,
                   HierarchyScratch& scratch) {
  const auto vertex_count = static_cast<std::uint32_t>(h.rank.size());
  require(h.up_offsets.size() == std::size_t{vertex_count} + 1, "hierarchy offsets do not match its vertex count");
  scratch.reset_up(vertex_count);
  bounded_sweep(seeds, budget + kWalkSlack, vertex_count, scratch.up, scratch.up_touched, scratch.heap,
                "hierarchy seed outside the street graph", "hierarchy edge target outside the street graph",
                [&](std::uint32_t x, auto&& visit) {
                  const std::uint32_t begin = h.up_offsets[x], end = h.up_offsets[x + 1];
                  require(begin <= end && end <= h.up_targets.size() && end <= h.up_weights.size(),
                          "hierarchy upward range outside its edges");
                  for (std::uint32_t i = begin; i < end; ++i) visit(h.up_weights[i], h.up_targets[i]);
                });
}

void hierarchy_one_to_many(const ContractionHierarchy& h, const HierarchyBuckets& buckets, std::span<const Seed> seeds,
                           double cutoff, HierarchyScratch& scratch) {
  if (cutoff > buckets.radius + kWalkSlack)
    invariant_failed(cat("one_to_many cutoff ", cutoff, " exceeds the bucket build cutoff ", buckets.radius,
                         "; rebuild the buckets for at least this cutoff"));
  const auto vertex_count = static_cast<std::uint32_t>(h.rank.size());
  require(buckets.offsets.size() == std::size_t{vertex_count} + 1, "hierarchy buckets do not match the hierarchy");
  upward_search(h, seeds, cutoff, scratch);
  const std::size_t stop_count = buckets.stop_vertices.size();
  scratch.reset_result(stop_count);
  const double bound = cutoff + kWalkSlack;
  double* result = scratch.result.data();
  for (std::uint32_t x : scratch.up_touched) {
    if (stalled(h, scratch, x)) continue;
    const double d = scratch.up[x];
    const std::uint32_t begin = buckets.offsets[x], end = buckets.offsets[x + 1];
    require(begin <= end && end <= buckets.entry_stops.size() && end <= buckets.entry_meters.size(),
            "hierarchy bucket range outside its entries");
    // The hottest loop of a query: most entries neither improve nor newly reach their stop, so keep it branch-light.
    for (std::uint32_t k = begin; k < end; ++k) {
      const double o = buckets.entry_meters[k] + d;
      const std::uint32_t s = buckets.entry_stops[k];
      require(s < stop_count, "hierarchy bucket entry outside its stop vertices");
      const double r = result[s];
      const bool take = o <= bound && o < r;
      if (take && r == kUnreachedMeters) scratch.result_touched.push_back(s);
      result[s] = take ? o : r;
    }
  }
}

HierarchyBuckets build_hierarchy_buckets(const ContractionHierarchy& h, std::span<const std::uint32_t> stop_vertices,
                                         double radius) {
  const auto vertex_count = static_cast<std::uint32_t>(h.rank.size());
  require(std::is_sorted(stop_vertices.begin(), stop_vertices.end()) &&
              std::adjacent_find(stop_vertices.begin(), stop_vertices.end()) == stop_vertices.end(),
          "bucket stop vertices are not sorted and distinct");
  // One upward search per stop vertex; results by stop position, so scheduling never shows.
  std::vector<std::vector<std::pair<std::uint32_t, double>>> reached(stop_vertices.size());
  PerWorker<HierarchyScratch> scratches;
  parallel_for(stop_vertices.size(), [&](std::size_t k) {
    HierarchyScratch& scratch = scratches.local();
    const Seed seed{stop_vertices[k], 0.0};
    upward_search(h, std::span<const Seed>(&seed, 1), radius, scratch);
    auto& out = reached[k];
    out.reserve(scratch.up_touched.size());
    for (std::uint32_t x : scratch.up_touched)
      if (!stalled(h, scratch, x)) out.emplace_back(x, scratch.up[x]);
  });
  HierarchyBuckets b;
  b.stop_vertices.assign(stop_vertices.begin(), stop_vertices.end());
  b.radius = radius;
  b.offsets.assign(std::size_t{vertex_count} + 1, 0);
  for (const auto& r : reached)
    for (const auto& [x, m] : r) ++b.offsets[x + 1];
  for (std::uint32_t v = 0; v < vertex_count; ++v) {
    require(b.offsets[v + 1] <= 0xFFFFFFFFu - b.offsets[v], "too many hierarchy bucket entries");
    b.offsets[v + 1] += b.offsets[v];
  }
  b.entry_stops.resize(b.offsets.back());
  b.entry_meters.resize(b.offsets.back());
  std::vector<std::uint32_t> next(b.offsets.begin(), b.offsets.end() - 1);
  for (std::size_t k = 0; k < stop_vertices.size(); ++k)  // ascending stop vertices: each bucket comes out sorted
    for (const auto& [x, m] : reached[k]) {
      b.entry_stops[next[x]] = static_cast<std::uint32_t>(k);
      b.entry_meters[next[x]++] = m;
    }
  return b;
}

void install_hierarchy(StreetGraph& graph, ContractionHierarchy h) {
  const std::uint32_t vertex_count = graph.vertex_count();
  require(h.rank.size() == vertex_count, "hierarchy built for another street graph");
  std::vector<std::uint32_t> stop_vertices;
  for (const StoredLink& link : graph.links()) {
    require(link.from < vertex_count && link.to < vertex_count, "stop link vertex outside the street graph");
    stop_vertices.push_back(link.from);
    stop_vertices.push_back(link.to);
  }
  std::sort(stop_vertices.begin(), stop_vertices.end());
  stop_vertices.erase(std::unique(stop_vertices.begin(), stop_vertices.end()), stop_vertices.end());

  auto w = std::make_shared<WalkingHierarchy>();
  w->buckets = build_hierarchy_buckets(h, stop_vertices, kUnreachedMeters);
  w->hierarchy = std::move(h);
  w->vertex_stop_positions.assign(vertex_count, kNoStopVertex);
  for (std::uint32_t k = 0; k < stop_vertices.size(); ++k) w->vertex_stop_positions[stop_vertices[k]] = k;
  // vertex_links is sorted by (vertex, link), and every vertex in it is a stop vertex.
  w->stop_link_offsets.assign(stop_vertices.size() + 1, 0);
  for (const VertexLink& vl : graph.vertex_links()) {
    const std::uint32_t k = at(w->vertex_stop_positions, vl.vertex);
    require(k != kNoStopVertex, "vertex link at a vertex without stop links");
    ++w->stop_link_offsets[k + 1];
    w->stop_links.push_back(vl.link);
  }
  for (std::size_t k = 0; k < stop_vertices.size(); ++k) w->stop_link_offsets[k + 1] += w->stop_link_offsets[k];
  graph.set_hierarchy(std::move(w));
}

bool install_walking_hierarchy(StreetGraph& graph, const StopPoll& poll) {
  ContractionHierarchy h = build_contraction_hierarchy(graph.vertex_count(), graph.adjacency_offsets(),
                                                       graph.half_edge_targets(), graph.half_edge_meters(), poll);
  for (double w : h.up_weights)
    if (!std::isfinite(w)) return false;
  install_hierarchy(graph, std::move(h));
  return true;
}

std::vector<ReachedStop> collect_reached_stops_hierarchy(const StreetGraph& graph, const WalkingHierarchy& hierarchy,
                                                         std::span<const Snap> origins, double max_meters,
                                                         double speed, HierarchyScratch& scratch) {
  // As collect_reached_stops, with the stop vertices the query reached in place of the sweep's touched vertices.
  // Only each stop's least metres is kept, so the links can be taken in any order: marks instead of a sorted
  // candidate list, a dense per-stop minimum instead of sorted pairs.
  const auto links = graph.links();
  const auto& positions = hierarchy.vertex_stop_positions;
  for (std::uint32_t j : scratch.links_touched) scratch.link_seen[j] = 0;
  scratch.links_touched.clear();
  for (std::uint32_t s : scratch.stops_touched) scratch.stop_meters[s] = kUnreachedMeters;
  scratch.stops_touched.clear();
  if (scratch.link_seen.size() < links.size()) scratch.link_seen.resize(links.size(), 0);

  auto distance = [&](std::uint32_t v) {
    const std::uint32_t k = at(positions, v);
    return k < scratch.result.size() ? scratch.result[k] : kUnreachedMeters;
  };
  const double bound = max_meters + kWalkSlack;
  auto try_links_at = [&](std::uint32_t k) {
    require(std::size_t{k} + 1 < hierarchy.stop_link_offsets.size(), "stop vertex outside the hierarchy's links");
    for (std::uint32_t i = hierarchy.stop_link_offsets[k]; i < hierarchy.stop_link_offsets[k + 1]; ++i) {
      const std::uint32_t j = at(hierarchy.stop_links, i);
      if (at(scratch.link_seen, j)) continue;
      scratch.link_seen[j] = 1;
      scratch.links_touched.push_back(j);
      const StoredLink& link = links[j];
      const double length = graph.meters(link.edge);
      const double f = link.fraction, c = link.connector;
      const double via_from = length * f + distance(link.from);
      const double via_to = (1.0 - f) * length + distance(link.to);
      double meters = std::fmin(via_from, via_to) + c;
      for (const Snap& o : origins)
        if (o.edge == link.edge) meters = std::fmin(meters, std::fabs(f - o.fraction) * length + o.distance + c);
      if (!(meters <= bound)) continue;
      if (scratch.stop_meters.size() <= link.stop) scratch.stop_meters.resize(std::size_t{link.stop} + 1, kUnreachedMeters);
      double& best = scratch.stop_meters[link.stop];
      if (!(meters < best)) continue;
      if (best == kUnreachedMeters) scratch.stops_touched.push_back(link.stop);
      best = meters;
    }
  };
  for (const Snap& o : origins)
    for (std::uint32_t v : {graph.edge_from(o.edge), graph.edge_to(o.edge)}) {
      const std::uint32_t k = at(positions, v);
      if (k != kNoStopVertex) try_links_at(k);
    }
  for (std::uint32_t k : scratch.result_touched) try_links_at(k);

  std::sort(scratch.stops_touched.begin(), scratch.stops_touched.end());
  std::vector<ReachedStop> out;
  out.reserve(scratch.stops_touched.size());
  for (std::uint32_t stop : scratch.stops_touched) {
    const double m = scratch.stop_meters[stop];
    out.push_back({m, stop, walk_seconds(m, speed)});
  }
  return out;
}

std::vector<ReachedStop> walk_to_stops_hierarchy(const StreetGraph& graph, const WalkingHierarchy& hierarchy,
                                                 std::span<const Seed> seeds, double max_meters,
                                                 std::span<const Snap> origins, double speed) {
  require(hierarchy.hierarchy.rank.size() == graph.vertex_count(), "hierarchy built for another street graph");
  HierarchyScratchLease scratch;
  hierarchy_one_to_many(hierarchy.hierarchy, hierarchy.buckets, seeds, max_meters, *scratch);
  return collect_reached_stops_hierarchy(graph, hierarchy, origins, max_meters, speed, *scratch);
}

}  // namespace pelmor
