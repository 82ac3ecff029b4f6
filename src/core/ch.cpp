/*
 * Builds a contraction hierarchy over the street graph and answers walking queries from it.
 * Contraction keeps a per-vertex neighbour list and, guided by lazily updated priorities,
 * contracts vertices one by one, adding a shortcut wherever a bounded witness search finds no
 * other path as short. The surviving entries toward higher ranks become the upward edges. Buckets
 * then record, for each vertex, the stop vertices whose upward search reached it and how far. A
 * query runs one upward search from the walk's seeds, meets those buckets to get metres to every
 * stop vertex, and turns them into per-stop distances using a thread-local workspace held by a
 * lease.
 */
#include "ch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <queue>
#include <tuple>
#include <utility>

#include "core/invariant.h"
#include "core/pool.h"
#include "core/text.h"

namespace pelmor {

namespace {

// Marks a vertex not yet reached in every distance array; resets write it back, and tests such as
// "== kInf" decide whether a vertex is newly touched.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Witness searches give up after settling this many vertices; giving up only adds a shortcut.
constexpr std::uint32_t kWitnessSettleLimit = 200;

// Used as the comparator for std::push_heap and std::pop_heap, so the heap front is the smallest
// metres. Equal metres go to the lower vertex, which keeps the settle order independent of
// insertion order.
bool heap_after(const HierarchyScratch::HeapEntry& a, const HierarchyScratch::HeapEntry& b) {
  return std::tie(a.meters, a.vertex) > std::tie(b.meters, b.vertex);
}

// ---- Contraction ----------------------------------------------------------------------------------------------

struct ContractionEntry {
  // Current least length from the list's owner to `neighbour`.
  double meters;
  // Each neighbour appears at most once per list, because add_half_edge and add_shortcut both
  // update an existing entry instead of appending.
  std::uint32_t neighbour;
  // The contracted vertex this entry bypasses, or kNoMiddle for a plain street edge.
  std::uint32_t middle;
};

// A shortcut wanted between two live neighbours of the vertex being contracted, with the length of
// the path through it.
struct HierarchyShortcut {
  double meters;
  std::uint32_t from, to;
};

class Contraction {
 public:
  // Every per-vertex array is sized once here and indexed by vertex id, so all vertex arguments
  // must be below vertex_count.
  explicit Contraction(std::uint32_t vertex_count)
      : lists_(vertex_count), contracted_(vertex_count, 0), contracted_neighbours_(vertex_count, 0),
        witness_dist_(vertex_count, kInf) {}

  std::vector<std::vector<ContractionEntry>>& lists() { return lists_; }

  // Least length per neighbour; a self-loop gives v an entry for itself.
  void add_half_edge(std::uint32_t v, std::uint32_t w, double m) {
    // Linear scan per neighbour; parallel street edges collapse into one entry holding the
    // shortest length.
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
    // Collects the uncontracted neighbours into the reused live_ buffer; contracted ones are
    // ignored from now on.
    live_.clear();
    for (const ContractionEntry& e : lists_[v])
      if (!contracted_[e.neighbour]) live_.push_back(e);
    shortcuts.clear();
    for (std::size_t i = 0; i < live_.size(); ++i)
      for (std::size_t j = i + 1; j < live_.size(); ++j) {
        const double via = live_[i].meters + live_[j].meters;
        // The tiny slack lets a witness of equal length, up to rounding, count as a witness, so
        // ties add no shortcut. For example, via = 10.0 is still witnessed by a path of
        // 10.0000000001.
        if (!witness(v, live_[i].neighbour, live_[j].neighbour, via + 0.000000001))
          shortcuts.push_back({via, live_[i].neighbour, live_[j].neighbour});
      }
    // Shortcuts added, plus contracted neighbours, minus live edges removed. For example, 3 live
    // neighbours, 2 shortcuts and 1 contracted neighbour give 2 + 1 − 3 = 0.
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
    // Raises the neighbours' counts, which pushes later priorities up around areas that are
    // already contracted and so spreads contraction across the graph.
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
    // Lazy reset: only the entries the previous search touched go back to kInf, so each search
    // costs what it visits rather than the vertex count.
    for (std::uint32_t x : witness_touched_) witness_dist_[x] = kInf;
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
      // Heap order makes every later label at least d, so nothing within the bound can still be
      // found.
      if (d > bound) return false;
      // Skips a stale heap entry whose vertex has since received a shorter label.
      if (d > witness_dist_[x]) continue;
      if (x == w) return true;
      // The 200th settled vertex ends the search before relaxing its edges, counting as no
      // witness.
      if (++settled == kWitnessSettleLimit) return false;
      for (const ContractionEntry& e : lists_[x]) {
        const std::uint32_t y = e.neighbour;
        if (y == v || contracted_[y]) continue;
        const double h = e.meters + d;
        // Entries past the bound are never queued; the negated comparison also rejects NaN.
        if (h > bound || !(h < witness_dist_[y])) continue;
        if (witness_dist_[y] == kInf) witness_touched_.push_back(y);
        witness_dist_[y] = h;
        heap_.push_back({h, y});
        std::push_heap(heap_.begin(), heap_.end(), heap_after);
      }
    }
    return false;
  }

  // Adjacency per vertex, extended with shortcuts while live; contraction leaves a contracted
  // vertex's list as it is.
  std::vector<std::vector<ContractionEntry>> lists_;
  std::vector<std::uint8_t> contracted_;
  // For each vertex, how many of its neighbours are already contracted; it feeds the priority.
  std::vector<std::uint32_t> contracted_neighbours_;
  // Scratch buffer reused by each priority call.
  std::vector<ContractionEntry> live_;
  std::vector<double> witness_dist_;
  std::vector<std::uint32_t> witness_touched_;
  std::vector<HierarchyScratch::HeapEntry> heap_;
};

// ---- Per-thread workspace -------------------------------------------------------------------------------------

struct ThreadHierarchyScratch {
  // Reused across queries on one thread so its arrays keep their grown size.
  HierarchyScratch scratch;
  // Set while a HierarchyScratchLease holds the workspace; a second lease on the same thread fails
  // its requirement.
  bool held = false;
};

ThreadHierarchyScratch& thread_hierarchy_scratch() {
  thread_local ThreadHierarchyScratch cell;
  return cell;
}

// lower_bound relies on vertex_links being sorted so that a vertex's entries are contiguous and
// none sorts before {vertex, 0}.
void append_links_at(const StreetGraph& graph, std::uint32_t vertex, std::vector<std::uint32_t>& out) {
  const auto vl = graph.vertex_links();
  auto it = std::lower_bound(vl.begin(), vl.end(), VertexLink{vertex, 0});
  for (; it != vl.end() && it->vertex == vertex; ++it) out.push_back(it->link);
}

}  // namespace

ContractionHierarchy build_contraction_hierarchy(std::uint32_t vertex_count,
                                                 std::span<const std::uint32_t> adjacency_offsets,
                                                 std::span<const std::uint32_t> half_edge_targets,
                                                 std::span<const double> half_edge_meters) {
  // Offsets are in CSR form: vertex v's half-edges are the index range [offsets[v], offsets[v+1]).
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
  // A min-queue on (priority, vertex), so the lowest priority comes first and ties go to the lower
  // vertex id.
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
  std::vector<HierarchyShortcut> shortcuts;
  {
    std::vector<Item> initial(vertex_count);
    for (std::uint32_t v = 0; v < vertex_count; ++v) initial[v] = {c.priority(v, shortcuts), v};
    // Building the queue from the whole vector heapifies once instead of pushing each vertex.
    queue = decltype(queue)(std::greater<>{}, std::move(initial));
  }
  ContractionHierarchy h;
  h.rank.assign(vertex_count, 0);
  std::vector<std::uint8_t> done(vertex_count, 0);
  std::uint32_t contracted = 0;
  while (!queue.empty()) {
    const auto [p, v] = queue.top();
    queue.pop();
    // A vertex may sit in the queue more than once after re-queueing; its later copies are dropped
    // here.
    if (done[v]) continue;
    // This call also refills `shortcuts`, which contract(v, shortcuts) below depends on, so no
    // other priority call may come between them.
    const std::int64_t q = c.priority(v, shortcuts);
    // For example, popped p = 2 with fresh q = 4 goes back when the top is 3, but is contracted
    // when the top is 4, since q is not above it.
    if (q > p && !queue.empty() && q > queue.top().first) {
      queue.push({q, v});
      continue;
    }
    // Rank is the contraction order, from 0 to vertex_count − 1.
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
    // Sorting by neighbour gives each vertex's upward edges a fixed order regardless of how
    // shortcuts were appended.
    std::sort(list.begin(), list.end(),
              [](const ContractionEntry& a, const ContractionEntry& b) { return a.neighbour < b.neighbour; });
    for (const ContractionEntry& e : list)
      if (h.rank[e.neighbour] > h.rank[v]) {
        h.up_targets.push_back(e.neighbour);
        h.up_weights.push_back(e.meters);
        h.up_middle.push_back(e.middle);
      }
    // Offsets are stored as 32-bit values, so the running edge count must fit in one.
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
  std::uint64_t h = 0xcbf29ce484222325ull;
  // The constants are FNV-1a's 64-bit offset basis and prime. Doubles are mixed by bit pattern, so
  // 0.0 and −0.0 hash differently.
  auto mix = [&h](std::uint64_t word) { h = (h ^ word) * 0x100000001b3ull; };
  for (std::uint32_t x : adjacency_offsets) mix(x);
  for (std::uint32_t x : half_edge_targets) mix(x);
  for (double m : half_edge_meters) mix(std::bit_cast<std::uint64_t>(m));
  // Mixing the lengths separates inputs whose concatenated elements agree but that split
  // differently across the three arrays.
  mix(adjacency_offsets.size());
  mix(half_edge_targets.size());
  mix(half_edge_meters.size());
  return h;
}

bool validate_contraction_hierarchy(const ContractionHierarchy& h) {
  const std::size_t n = h.rank.size();
  // The size check comes first, so up_offsets[0] exists even when n is 0.
  if (h.up_offsets.size() != n + 1 || h.up_offsets[0] != 0) return false;
  const std::size_t edges = h.up_offsets.back();
  if (h.up_targets.size() != edges || h.up_weights.size() != edges || h.up_middle.size() != edges) return false;
  for (std::size_t v = 0; v < n; ++v)
    if (h.up_offsets[v + 1] < h.up_offsets[v]) return false;
  std::vector<std::uint8_t> seen(n, 0);
  for (std::uint32_t r : h.rank) {
    // n ranks that are all below n and pairwise distinct form a permutation of 0 .. n−1.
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
  // The array grows but never shrinks; a larger hierarchy enlarges it for later queries too.
  if (up.size() < vertex_count) up.resize(vertex_count, kInf);
  for (std::uint32_t v : up_touched) up[v] = kInf;
  up_touched.clear();
  heap.clear();
}

void HierarchyScratch::reset_result(std::uint32_t vertex_count) {
  if (result.size() < vertex_count) result.resize(vertex_count, kInf);
  for (std::uint32_t v : result_touched) result[v] = kInf;
  result_touched.clear();
}

// The workspace is held until the lease is destroyed. A query nested on the same thread would
// otherwise overwrite results the outer query is still reading.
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
  // kWalkSlack widens every bound by the same margin used in hierarchy_one_to_many and
  // collect_reached_stops_hierarchy.
  const double bound = budget + kWalkSlack;
  auto& up = scratch.up;
  auto& heap = scratch.heap;
  for (const Seed& s : seeds) {
    require(s.vertex < vertex_count, "hierarchy seed outside the street graph");
    // Drops seeds beyond the bound or NaN, and duplicates no shorter than a seed already given to
    // the vertex.
    if (!(s.meters <= bound) || !(s.meters < up[s.vertex])) continue;
    if (up[s.vertex] == kInf) scratch.up_touched.push_back(s.vertex);
    up[s.vertex] = s.meters;
    heap.push_back({s.meters, s.vertex});
    std::push_heap(heap.begin(), heap.end(), heap_after);
  }
  // A full Dijkstra search over upward edges only, with no target. It ends when every vertex
  // within the bound has its final label, and up_touched lists them all.
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), heap_after);
    const auto [d, x] = heap.back();
    heap.pop_back();
    if (d > up[x]) continue;
    const std::uint32_t begin = h.up_offsets[x], end = h.up_offsets[x + 1];
    require(begin <= end && end <= h.up_targets.size() && end <= h.up_weights.size(),
            "hierarchy upward range outside its edges");
    for (std::uint32_t i = begin; i < end; ++i) {
      const double l = h.up_weights[i] + d;
      if (!(l <= bound)) continue;
      const std::uint32_t y = h.up_targets[i];
      require(y < vertex_count, "hierarchy edge target outside the street graph");
      if (!(l < up[y])) continue;
      if (up[y] == kInf) scratch.up_touched.push_back(y);
      up[y] = l;
      heap.push_back({l, y});
      std::push_heap(heap.begin(), heap.end(), heap_after);
    }
  }
}

void hierarchy_one_to_many(const ContractionHierarchy& h, const HierarchyBuckets& buckets, std::span<const Seed> seeds,
                           double cutoff, HierarchyScratch& scratch) {
  // Buckets hold only the upward reaches that fitted within their radius, so a larger cutoff could
  // miss stops.
  if (cutoff > buckets.radius + kWalkSlack)
    invariant_failed(cat("one_to_many cutoff ", cutoff, " exceeds the bucket build cutoff ", buckets.radius,
                         "; rebuild the buckets for at least this cutoff"));
  const auto vertex_count = static_cast<std::uint32_t>(h.rank.size());
  require(buckets.offsets.size() == std::size_t{vertex_count} + 1, "hierarchy buckets do not match the hierarchy");
  upward_search(h, seeds, cutoff, scratch);
  scratch.reset_result(vertex_count);
  const double bound = cutoff + kWalkSlack;
  auto& result = scratch.result;
  for (std::uint32_t x : scratch.up_touched) {
    // Each reached vertex x is a meeting point: d from the seeds up to x, plus the bucket's metres
    // from x down to a stop vertex, gives one candidate path.
    const double d = scratch.up[x];
    const std::uint32_t begin = buckets.offsets[x], end = buckets.offsets[x + 1];
    require(begin <= end && end <= buckets.stop_vertices.size() && end <= buckets.meters.size(),
            "hierarchy bucket range outside its entries");
    for (std::uint32_t k = begin; k < end; ++k) {
      const double o = buckets.meters[k] + d;
      const std::uint32_t s = buckets.stop_vertices[k];
      if (!(o <= bound)) continue;
      require(s < vertex_count, "hierarchy bucket vertex outside the street graph");
      // The minimum over all meeting points is kept, so only stop vertices ever get a result.
      if (!(o < result[s])) continue;
      if (result[s] == kInf) scratch.result_touched.push_back(s);
      result[s] = o;
    }
  }
}

HierarchyBuckets build_hierarchy_buckets(const ContractionHierarchy& h, std::span<const std::uint32_t> stop_vertices,
                                         double radius) {
  const auto vertex_count = static_cast<std::uint32_t>(h.rank.size());
  // One upward search per stop vertex; results by stop position, so scheduling never shows.
  std::vector<std::vector<std::pair<std::uint32_t, double>>> reached(stop_vertices.size());
  PerWorker<HierarchyScratch> scratches;
  parallel_for(stop_vertices.size(), [&](std::size_t k) {
    HierarchyScratch& scratch = scratches.local();
    const Seed seed{stop_vertices[k], 0.0};
    upward_search(h, std::span<const Seed>(&seed, 1), radius, scratch);
    auto& out = reached[k];
    out.reserve(scratch.up_touched.size());
    for (std::uint32_t x : scratch.up_touched) out.emplace_back(x, scratch.up[x]);
  });
  HierarchyBuckets b;
  b.radius = radius;
  b.offsets.assign(std::size_t{vertex_count} + 1, 0);
  for (const auto& r : reached)
    for (const auto& [x, m] : r) ++b.offsets[x + 1];
  for (std::uint32_t v = 0; v < vertex_count; ++v) {
    // Checks the prefix sum for 32-bit overflow before adding, using subtraction so the check
    // itself cannot overflow.
    require(b.offsets[v + 1] <= 0xFFFFFFFFu - b.offsets[v], "too many hierarchy bucket entries");
    b.offsets[v + 1] += b.offsets[v];
  }
  b.stop_vertices.resize(b.offsets.back());
  b.meters.resize(b.offsets.back());
  // next[x] is the write position in vertex x's bucket and advances as entries fill it.
  std::vector<std::uint32_t> next(b.offsets.begin(), b.offsets.end() - 1);
  for (std::size_t k = 0; k < stop_vertices.size(); ++k)  // ascending stop vertices: each bucket comes out sorted
    for (const auto& [x, m] : reached[k]) {
      b.stop_vertices[next[x]] = stop_vertices[k];
      b.meters[next[x]++] = m;
    }
  return b;
}

void install_hierarchy(StreetGraph& graph, ContractionHierarchy h) {
  require(h.rank.size() == graph.vertex_count(), "hierarchy built for another street graph");
  std::vector<std::uint32_t> stop_vertices;
  // Each stop link's two endpoints become the stop vertices that buckets point back to.
  for (const StoredLink& link : graph.links()) {
    stop_vertices.push_back(link.from);
    stop_vertices.push_back(link.to);
  }
  std::sort(stop_vertices.begin(), stop_vertices.end());
  stop_vertices.erase(std::unique(stop_vertices.begin(), stop_vertices.end()), stop_vertices.end());
  for (std::uint32_t s : stop_vertices) require(s < graph.vertex_count(), "stop link vertex outside the street graph");
  // An infinite radius keeps every upward reach, so the cutoff check in hierarchy_one_to_many
  // passes for any finite cutoff.
  HierarchyBuckets buckets = build_hierarchy_buckets(h, stop_vertices, kInf);
  graph.set_hierarchy(std::make_shared<const WalkingHierarchy>(WalkingHierarchy{std::move(h), std::move(buckets)}));
}

void install_walking_hierarchy(StreetGraph& graph) {
  install_hierarchy(graph, build_contraction_hierarchy(graph.vertex_count(), graph.adjacency_offsets(),
                                                       graph.half_edge_targets(), graph.half_edge_meters()));
}

std::vector<ReachedStop> collect_reached_stops_hierarchy(const StreetGraph& graph, std::span<const Snap> origins,
                                                         double max_meters, double speed,
                                                         const HierarchyScratch& scratch) {
  // As collect_reached_stops, with the stop vertices the query reached in place of the sweep's touched vertices.
  std::vector<std::uint32_t> candidates;
  for (const Snap& o : origins) {
    // The origin edge's endpoints are added so that links on the origin's own edge are considered
    // even when neither endpoint was reached.
    append_links_at(graph, graph.edge_from(o.edge), candidates);
    append_links_at(graph, graph.edge_to(o.edge), candidates);
  }
  for (std::uint32_t v : scratch.result_touched) append_links_at(graph, v, candidates);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  // result may be shorter than the vertex count after a reset on a smaller graph; such vertices
  // count as unreached.
  auto distance = [&](std::uint32_t v) { return v < scratch.result.size() ? scratch.result[v] : kInf; };
  const double bound = max_meters + kWalkSlack;
  const auto links = graph.links();
  std::vector<std::pair<std::uint32_t, double>> kept;  // (stop, metres)
  for (std::uint32_t j : candidates) {
    const StoredLink& link = at(links, j);
    const double length = graph.meters(link.edge);
    const double f = link.fraction, c = link.connector;
    // For example, length 100 and f = 0.3 with the from-vertex at 50 and the to-vertex at 20 give
    // via_from = 80 and via_to = 90.
    const double via_from = length * f + distance(link.from);
    const double via_to = (1.0 - f) * length + distance(link.to);
    double meters = std::fmin(via_from, via_to) + c;
    for (const Snap& o : origins)
      if (o.edge == link.edge) meters = std::fmin(meters, std::fabs(f - o.fraction) * length + o.distance + c);
    if (meters <= bound) kept.emplace_back(link.stop, meters);
  }
  // Sorting pairs orders each stop's entries by metres, so the first one is that stop's shortest.
  std::sort(kept.begin(), kept.end());
  std::vector<ReachedStop> out;
  for (std::size_t k = 0; k < kept.size(); ++k)
    if (k == 0 || kept[k].first != kept[k - 1].first)
      out.push_back({kept[k].second, kept[k].first, walk_seconds(kept[k].second, speed)});
  return out;
}

std::vector<ReachedStop> walk_to_stops_hierarchy(const StreetGraph& graph, const WalkingHierarchy& hierarchy,
                                                 std::span<const Seed> seeds, double max_meters,
                                                 std::span<const Snap> origins, double speed) {
  require(hierarchy.hierarchy.rank.size() == graph.vertex_count(), "hierarchy built for another street graph");
  // The lease must outlive collect_reached_stops_hierarchy, which reads the results the query left
  // in the workspace.
  HierarchyScratchLease scratch;
  hierarchy_one_to_many(hierarchy.hierarchy, hierarchy.buckets, seeds, max_meters, *scratch);
  return collect_reached_stops_hierarchy(graph, origins, max_meters, speed, *scratch);
}

}  // namespace pelmor
