#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "core/invariant.h"
#include "core/streets/ch.h"
#include "core/streets/search.h"
#include "street_fixtures.h"

namespace ch_tests {

using namespace pelmor;
using street_fixtures::Net;
using street_fixtures::random_net;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// The undirected adjacency a street graph would have for these edges: per edge in order, a half-edge at its
// from vertex and one at its to vertex.
struct Adjacency {
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> targets;
  std::vector<double> meters;
};

Adjacency adjacency(std::uint32_t vertex_count, const std::vector<std::tuple<std::uint32_t, std::uint32_t, double>>& edges) {
  std::vector<std::vector<std::pair<std::uint32_t, double>>> out(vertex_count);
  for (auto [a, b, m] : edges) {
    out[a].emplace_back(b, m);
    out[b].emplace_back(a, m);
  }
  Adjacency adj;
  adj.offsets.push_back(0);
  for (const auto& list : out) {
    for (auto [w, m] : list) {
      adj.targets.push_back(w);
      adj.meters.push_back(m);
    }
    adj.offsets.push_back(static_cast<std::uint32_t>(adj.targets.size()));
  }
  return adj;
}

ContractionHierarchy contract(const Adjacency& a) {
  return build_contraction_hierarchy(static_cast<std::uint32_t>(a.offsets.size() - 1), a.offsets, a.targets, a.meters);
}

// The contraction exactly as written, without any shortcut taken: fresh witness searches at the real
// contraction (with v marked contracted), maps and ordered sets, a copy of the list taken at contraction.
ContractionHierarchy literal_contraction(const Adjacency& a) {
  struct Entry {
    double meters;
    std::uint32_t neighbour, middle;
  };
  const auto n = static_cast<std::uint32_t>(a.offsets.size() - 1);
  std::vector<std::vector<Entry>> lists(n);
  std::vector<bool> contracted(n, false);
  std::vector<std::int64_t> contracted_neighbours(n, 0);
  for (std::uint32_t v = 0; v < n; ++v)
    for (std::uint32_t i = a.offsets[v]; i < a.offsets[v + 1]; ++i) {
      auto it = std::find_if(lists[v].begin(), lists[v].end(), [&](const Entry& e) { return e.neighbour == a.targets[i]; });
      if (it == lists[v].end()) {
        lists[v].push_back({a.meters[i], a.targets[i], kNone});
      } else if (a.meters[i] < it->meters) {
        it->meters = a.meters[i];
        it->middle = kNone;
      }
    }
  auto live = [&](std::uint32_t v) {
    std::vector<Entry> out;
    for (const Entry& e : lists[v])
      if (!contracted[e.neighbour]) out.push_back(e);
    return out;
  };
  auto witness = [&](std::uint32_t v, std::uint32_t u, std::uint32_t w, double bound) {
    std::map<std::uint32_t, double> dist{{u, 0.0}};
    std::set<std::pair<double, std::uint32_t>> heap{{0.0, u}};
    int settled = 0;
    while (true) {
      if (heap.empty()) return false;
      auto [d, x] = *heap.begin();
      heap.erase(heap.begin());
      if (d > bound) return false;
      if (d > dist[x]) continue;
      if (x == w) return true;
      if (++settled == 200) return false;
      for (const Entry& e : lists[x]) {
        if (e.neighbour == v || contracted[e.neighbour]) continue;
        double h = e.meters + d;
        if (h > bound) continue;
        auto known = dist.find(e.neighbour);
        if (known == dist.end() || h < known->second) {
          dist[e.neighbour] = h;
          heap.insert({h, e.neighbour});
        }
      }
    }
  };
  auto shortcuts = [&](std::uint32_t v) {
    std::vector<std::tuple<double, std::uint32_t, std::uint32_t>> out;
    auto nb = live(v);
    for (std::size_t i = 0; i < nb.size(); ++i)
      for (std::size_t j = i + 1; j < nb.size(); ++j) {
        double via = nb[i].meters + nb[j].meters;
        if (!witness(v, nb[i].neighbour, nb[j].neighbour, via + 1e-9)) out.emplace_back(via, nb[i].neighbour, nb[j].neighbour);
      }
    return out;
  };
  auto priority = [&](std::uint32_t v) {
    return static_cast<std::int64_t>(shortcuts(v).size()) + contracted_neighbours[v] -
           static_cast<std::int64_t>(live(v).size());
  };
  auto insert = [&](std::uint32_t u, std::uint32_t w, double m, std::uint32_t v) {
    for (Entry& e : lists[u])
      if (e.neighbour == w) {
        if (m < e.meters || (m == e.meters && v < e.middle)) e = {m, w, v};
        return;
      }
    lists[u].push_back({m, w, v});
  };

  ContractionHierarchy h;
  h.rank.assign(n, 0);
  std::vector<std::vector<Entry>> kept(n);
  std::set<std::pair<std::int64_t, std::uint32_t>> heap;
  for (std::uint32_t v = 0; v < n; ++v) heap.insert({priority(v), v});
  std::uint32_t order = 0;
  while (!heap.empty()) {
    auto [p, v] = *heap.begin();
    heap.erase(heap.begin());
    if (contracted[v]) continue;
    std::int64_t q = priority(v);
    if (q > p && !heap.empty() && q > heap.begin()->first) {
      heap.insert({q, v});
      continue;
    }
    kept[v] = lists[v];
    h.rank[v] = order++;
    contracted[v] = true;
    for (auto [m, u, w] : shortcuts(v)) {
      insert(u, w, m, v);
      insert(w, u, m, v);
    }
    for (const Entry& e : lists[v])
      if (!contracted[e.neighbour]) ++contracted_neighbours[e.neighbour];
  }
  h.up_offsets.push_back(0);
  for (std::uint32_t v = 0; v < n; ++v) {
    std::sort(kept[v].begin(), kept[v].end(), [](const Entry& x, const Entry& y) { return x.neighbour < y.neighbour; });
    for (const Entry& e : kept[v])
      if (h.rank[e.neighbour] > h.rank[v]) {
        h.up_targets.push_back(e.neighbour);
        h.up_weights.push_back(e.meters);
        h.up_middle.push_back(e.middle);
      }
    h.up_offsets.push_back(static_cast<std::uint32_t>(h.up_targets.size()));
  }
  h.graph_fingerprint = graph_fingerprint(a.offsets, a.targets, a.meters);
  return h;
}

Adjacency adjacency_of(const StreetGraph& g) {
  return {std::vector<std::uint32_t>(g.adjacency_offsets().begin(), g.adjacency_offsets().end()),
          std::vector<std::uint32_t>(g.half_edge_targets().begin(), g.half_edge_targets().end()),
          std::vector<double>(g.half_edge_meters().begin(), g.half_edge_meters().end())};
}

std::vector<Snap> random_origins(std::mt19937& rng, const StreetGraph& g) {
  std::vector<Snap> origins;
  int count = 1 + static_cast<int>(rng() % 3);
  for (int k = 0; k < count; ++k)
    origins.push_back({0.125 * (rng() % 9), 0.5 * (rng() % 30), static_cast<std::uint32_t>(rng() % g.edge_count())});
  return origins;
}

// Same stops and seconds; metres equal up to sums taken in another order.
void expect_same_walks(const std::vector<ReachedStop>& plain, const std::vector<ReachedStop>& ch,
                       const std::string& where) {
  ASSERT_EQ(plain.size(), ch.size()) << where;
  for (std::size_t k = 0; k < plain.size(); ++k) {
    EXPECT_EQ(plain[k].stop, ch[k].stop) << where;
    EXPECT_EQ(plain[k].seconds, ch[k].seconds) << where;
    EXPECT_NEAR(plain[k].meters, ch[k].meters, 1e-6) << where;
  }
}

}  // namespace

TEST(WalkingHierarchy, HandDerivedContractions) {
  struct Case {
    const char* name;
    std::uint32_t vertices;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, double>> edges;
    std::vector<std::uint32_t> rank, up_offsets, up_targets;
    std::vector<double> up_weights;
    std::vector<std::uint32_t> up_middle;
  };
  const Case cases[] = {
      // No edges: every priority 0, ties by vertex.
      {"empty", 3, {}, {0, 1, 2}, {0, 0, 0, 0}, {}, {}, {}},
      {"no vertices", 0, {}, {}, {0}, {}, {}, {}},
      // Priorities -1, -1, -1; 0 goes first, then 1 is re-queued at 0 and 2 goes before it.
      {"path", 3, {{0, 1, 1.0}, {1, 2, 2.0}}, {0, 2, 1}, {0, 1, 1, 2}, {1, 1}, {1.0, 2.0}, {kNone, kNone}},
      // Leaves first in vertex order (-1 each), the centre (0 = three shortcuts - three neighbours) last.
      {"star", 4, {{0, 1, 1.0}, {0, 2, 2.0}, {0, 3, 3.0}}, {3, 0, 1, 2}, {0, 0, 1, 2, 3}, {0, 0, 0}, {1.0, 2.0, 3.0},
       {kNone, kNone, kNone}},
      {"parallel", 2, {{0, 1, 5.0}, {0, 1, 3.0}}, {0, 1}, {0, 1, 1}, {1}, {3.0}, {kNone}},
      // Middle vertex 0 goes first and leaves the shortcut 1 - 2 of 3 m; 1 is re-queued, 2 (priority 0, not above
      // the top's 0) goes next and keeps the shortcut as its upward edge.
      {"shortcut", 3, {{1, 0, 1.0}, {0, 2, 2.0}}, {0, 2, 1}, {0, 2, 2, 3}, {1, 2, 1}, {1.0, 2.0, 3.0}, {kNone, kNone, 0}},
      // The direct 1 - 2 edge is a witness for the walk through 0 (priority -2): no shortcut.
      {"witness", 3, {{1, 0, 1.0}, {0, 2, 2.0}, {1, 2, 2.5}}, {0, 2, 1}, {0, 2, 2, 3}, {1, 2, 1}, {1.0, 2.0, 2.5},
       {kNone, kNone, kNone}},
      // A witness exactly as long as the walk through 0, or within the 1e-9 slack, still counts.
      {"tied witness", 3, {{1, 0, 1.0}, {0, 2, 2.0}, {1, 2, 3.0}}, {0, 2, 1}, {0, 2, 2, 3}, {1, 2, 1}, {1.0, 2.0, 3.0},
       {kNone, kNone, kNone}},
      {"witness in slack", 3, {{1, 0, 1.0}, {0, 2, 2.0}, {1, 2, 3.0000000005}}, {0, 2, 1}, {0, 2, 2, 3}, {1, 2, 1},
       {1.0, 2.0, 3.0000000005}, {kNone, kNone, kNone}},
      // Slightly longer than the slack: 0 would need a shortcut (priority -1), 1 and 2 have witnesses (-2); 1
      // goes first, 2 is then re-queued at 0 above 0's -1, 0 (fresh 0, not above the top's 0) goes, then 2.
      {"no witness", 3, {{1, 0, 1.0}, {0, 2, 2.0}, {1, 2, 3.001}}, {1, 0, 2}, {0, 1, 3, 3}, {2, 0, 2}, {2.0, 1.0, 3.001},
       {kNone, kNone, kNone}},
  };
  for (const Case& c : cases) {
    Adjacency a = adjacency(c.vertices, c.edges);
    ContractionHierarchy h = contract(a);
    EXPECT_EQ(h.rank, c.rank) << c.name;
    EXPECT_EQ(h.up_offsets, c.up_offsets) << c.name;
    EXPECT_EQ(h.up_targets, c.up_targets) << c.name;
    EXPECT_EQ(h.up_weights, c.up_weights) << c.name;
    EXPECT_EQ(h.up_middle, c.up_middle) << c.name;
    EXPECT_EQ(h.graph_fingerprint, graph_fingerprint(a.offsets, a.targets, a.meters)) << c.name;
    EXPECT_TRUE(validate_contraction_hierarchy(h)) << c.name;
  }
}

TEST(WalkingHierarchy, PathBucketsAndQuery) {
  ContractionHierarchy h = contract(adjacency(3, {{0, 1, 1.0}, {1, 2, 2.0}}));
  const std::vector<std::uint32_t> stops{0, 2};
  HierarchyBuckets b = build_hierarchy_buckets(h, stops, kInf);
  EXPECT_EQ(b.stop_vertices, stops);
  EXPECT_EQ(b.offsets, (std::vector<std::uint32_t>{0, 1, 3, 4}));
  EXPECT_EQ(b.entry_stops, (std::vector<std::uint32_t>{0, 0, 1, 1}));  // positions of stop vertices 0, 0, 2, 2
  EXPECT_EQ(b.entry_meters, (std::vector<double>{0.0, 1.0, 2.0, 0.0}));
  EXPECT_EQ(b.radius, kInf);

  HierarchyScratchLease scratch;
  const std::vector<Seed> seed{{0, 0.0}};
  hierarchy_one_to_many(h, b, seed, 10.0, *scratch);
  std::map<std::uint32_t, double> got;
  for (std::uint32_t k : scratch->result_touched) got[b.stop_vertices[k]] = scratch->result[k];
  EXPECT_EQ(got, (std::map<std::uint32_t, double>{{0, 0.0}, {2, 3.0}}));
  // 3 m is kept at a cutoff of 3 and dropped below it; the upward search stays within the cutoff too.
  hierarchy_one_to_many(h, b, seed, 3.0, *scratch);
  EXPECT_EQ(scratch->result_touched.size(), 2u);
  hierarchy_one_to_many(h, b, seed, 2.5, *scratch);
  EXPECT_EQ(scratch->result_touched, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(scratch->result[1], kInf);  // reset from the previous query

  // Buckets built for a radius refuse a larger cutoff; 1e-9 above it is still fine.
  HierarchyBuckets small = build_hierarchy_buckets(h, stops, 1.5);
  EXPECT_EQ(small.offsets, (std::vector<std::uint32_t>{0, 1, 2, 3}));  // vertex 1 is 2 m up from vertex 2
  hierarchy_one_to_many(h, small, seed, 1.5 + 1e-10, *scratch);
  try {
    hierarchy_one_to_many(h, small, seed, 2.0, *scratch);
    ADD_FAILURE() << "cutoff above the radius accepted";
  } catch (const InvariantError& e) {
    EXPECT_STREQ(e.what(),
                 "one_to_many cutoff 2 exceeds the bucket build cutoff 1.5; rebuild the buckets for at least this cutoff");
  }

  // No stop vertices: every bucket empty, every query empty.
  HierarchyBuckets none = build_hierarchy_buckets(h, {}, kInf);
  EXPECT_EQ(none.offsets, (std::vector<std::uint32_t>{0, 0, 0, 0}));
  hierarchy_one_to_many(h, none, seed, 10.0, *scratch);
  EXPECT_TRUE(scratch->result_touched.empty());
}

TEST(WalkingHierarchy, FollowsTheWrittenContractionOnRandomGraphs) {
  // Small length sets make many ties; self-loops, parallel and zero-length edges come from the generator.
  std::mt19937 rng(4106);
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t vertices = 5 + rng() % (round < 30 ? 40 : 300);
    const std::uint32_t edges = vertices + rng() % (2 * vertices);
    std::vector<std::tuple<std::uint32_t, std::uint32_t, double>> list;
    for (std::uint32_t e = 0; e < edges; ++e) {
      std::uint32_t a = rng() % vertices, b = rng() % 8 == 0 ? a : rng() % vertices;
      double m = round % 2 == 0 ? double(rng() % 4) : std::ldexp(double(rng() % 1000000), -10) / 3.0;
      list.emplace_back(a, b, m);
    }
    Adjacency a = adjacency(vertices, list);
    ContractionHierarchy got = contract(a);
    ASSERT_EQ(got, literal_contraction(a)) << "round " << round;
    ASSERT_TRUE(validate_contraction_hierarchy(got));
  }
}

TEST(WalkingHierarchy, GraphFingerprint) {
  // FNV-1a with one XOR and multiply per whole element, then the three lengths.
  EXPECT_EQ(graph_fingerprint(std::vector<std::uint32_t>{0}, {}, {}), 0x447bfb7f98e6154aull);
  const std::vector<std::uint32_t> offsets{0, 1, 3, 4}, targets{1, 0, 2, 1};
  std::vector<double> meters{1.0, 1.0, 2.0, 2.0};
  EXPECT_EQ(graph_fingerprint(offsets, targets, meters), 0xcd8a37e830e1f53full);
  meters[2] = std::nextafter(2.0, 3.0);
  EXPECT_NE(graph_fingerprint(offsets, targets, meters), 0xcd8a37e830e1f53full);
  // Moving an element from one array to another keeps the words but not the lengths.
  EXPECT_NE(graph_fingerprint(std::vector<std::uint32_t>{0, 1}, std::vector<std::uint32_t>{}, {}),
            graph_fingerprint(std::vector<std::uint32_t>{0}, std::vector<std::uint32_t>{1}, {}));
}

TEST(WalkingHierarchy, Validation) {
  const ContractionHierarchy good = contract(adjacency(3, {{0, 1, 1.0}, {1, 2, 2.0}}));
  ASSERT_TRUE(validate_contraction_hierarchy(good));
  struct Case {
    const char* name;
    void (*damage)(ContractionHierarchy&);
    bool valid;
  };
  const Case cases[] = {
      {"negative zero weight", [](ContractionHierarchy& h) { h.up_weights[0] = -0.0; }, true},
      {"repeated rank", [](ContractionHierarchy& h) { h.rank[2] = 0; }, false},
      {"rank out of range", [](ContractionHierarchy& h) { h.rank[1] = 3; }, false},
      {"middle equal to V", [](ContractionHierarchy& h) { h.up_middle[0] = 3; }, false},
      {"middle below V", [](ContractionHierarchy& h) { h.up_middle[0] = 2; }, true},
      {"NaN weight", [](ContractionHierarchy& h) { h.up_weights[1] = kNan; }, false},
      {"negative weight", [](ContractionHierarchy& h) { h.up_weights[1] = -1.0; }, false},
      {"infinite weight", [](ContractionHierarchy& h) { h.up_weights[1] = kInf; }, false},
      {"decreasing offsets", [](ContractionHierarchy& h) { h.up_offsets = {0, 2, 1, 2}; }, false},
      {"first offset", [](ContractionHierarchy& h) { h.up_offsets[0] = 1; }, false},
      {"offsets count", [](ContractionHierarchy& h) { h.up_offsets.pop_back(); }, false},
      {"edge count", [](ContractionHierarchy& h) { h.up_middle.pop_back(); }, false},
      {"edge down", [](ContractionHierarchy& h) { h.up_targets[1] = 0; }, false},  // rank 1 -> rank 0
      {"edge to itself", [](ContractionHierarchy& h) { h.up_targets[1] = 2; }, false},
      {"target out of range", [](ContractionHierarchy& h) { h.up_targets[0] = 3; }, false},
  };
  for (const Case& c : cases) {
    ContractionHierarchy h = good;
    c.damage(h);
    EXPECT_EQ(validate_contraction_hierarchy(h), c.valid) << c.name;
  }
}

TEST(WalkingHierarchy, SameWalksAsTheSweepOnRandomGraphs) {
  std::mt19937 rng(2106);
  for (int round = 0; round < 24; ++round) {
    Net n = random_net(rng, 60, 110, 15, 60);
    if (round % 2 == 1)  // lengths whose sums round, so only metres within 1e-6 can be asked for
      for (StreetEdge& e : n.edges)
        if (e.meters > 0.0) e.meters = e.meters * 1.1 + 0.1 / (1 + rng() % 7);
    StreetGraph g = n.build();
    std::vector<std::vector<Snap>> origins;
    std::vector<double> cutoffs;
    std::vector<std::vector<ReachedStop>> plain;
    for (int q = 0; q < 25; ++q) {
      origins.push_back(random_origins(rng, g));
      cutoffs.push_back(q == 0 ? 1e6 : 40.0 * (rng() % 12) + 3.0);
      plain.push_back(walk_to_stops(g, origins.back(), 1.25, cutoffs.back()));
    }
    auto plain_rows = walking_transfers(g, 1.25, 150.0);
    ASSERT_TRUE(install_walking_hierarchy(g));
    ASSERT_NE(g.hierarchy(), nullptr);
    for (std::size_t q = 0; q < origins.size(); ++q) {
      const std::string where = "round " + std::to_string(round) + " query " + std::to_string(q);
      auto ch = walk_to_stops(g, origins[q], 1.25, cutoffs[q]);
      if (round % 2 == 0)
        ASSERT_EQ(ch, plain[q]) << where;  // exact lengths: any order of sums gives the same metres
      else
        expect_same_walks(plain[q], ch, where);
    }
    // The stop-to-stop rows run the hierarchy query on pool workers.
    auto ch_rows = walking_transfers(g, 1.25, 150.0);
    ASSERT_EQ(ch_rows.size(), plain_rows.size());
    for (std::size_t k = 0; k < ch_rows.size(); ++k) {
      EXPECT_EQ(std::tie(ch_rows[k].from, ch_rows[k].to, ch_rows[k].seconds),
                std::tie(plain_rows[k].from, plain_rows[k].to, plain_rows[k].seconds));
      EXPECT_NEAR(ch_rows[k].meters, plain_rows[k].meters, 1e-6);
    }
  }
}

TEST(WalkingHierarchy, SameWalksOnGridsWithTies) {
  // A 7 x 7 grid of equal (or zero) lengths: many equally short walks, witnesses exactly as long as the walk
  // they replace, and stops on both ends of edges.
  for (double length : {1.0, 2.5, 0.0}) {
    Net n;
    n.vertex_count = 49;
    n.stop_count = 20;
    for (std::uint32_t r = 0; r < 7; ++r)
      for (std::uint32_t c = 0; c < 7; ++c) {
        if (c + 1 < 7) n.edges.push_back({r * 7 + c, r * 7 + c + 1, length});
        if (r + 1 < 7) n.edges.push_back({r * 7 + c, r * 7 + c + 7, length});
      }
    n.edges.push_back({3, 45, 6 * length});  // a long edge exactly as long as the grid walk
    n.edges.push_back({10, 10, length});      // a self-loop
    std::mt19937 rng(static_cast<unsigned>(length * 10));
    for (std::uint32_t j = 0; j < 40; ++j)
      n.links.push_back({0.25 * (rng() % 5), 0.5 * (rng() % 3), j % 20, static_cast<std::uint32_t>(rng() % n.edges.size())});
    StreetGraph g = n.build();
    std::vector<std::vector<Snap>> origins;
    std::vector<std::vector<ReachedStop>> plain;
    for (int q = 0; q < 30; ++q) {
      origins.push_back(random_origins(rng, g));
      plain.push_back(walk_to_stops(g, origins.back(), 1.0, 1.0 + q % 9));
    }
    ASSERT_TRUE(install_walking_hierarchy(g));
    for (std::size_t q = 0; q < origins.size(); ++q)
      EXPECT_EQ(walk_to_stops(g, origins[q], 1.0, 1.0 + q % 9), plain[q]) << length << " query " << q;
  }
}

TEST(WalkingHierarchy, InstallReplacesAndQueriesGoThroughIt) {
  std::mt19937 rng(11);
  Net n = random_net(rng, 40, 70, 10, 30);
  StreetGraph g = n.build();
  EXPECT_EQ(g.hierarchy(), nullptr);
  const std::vector<Snap> origin{{0.5, 0.0, 0}};
  auto plain = walk_to_stops(g, origin, 1.0, 1e5);
  ASSERT_GT(plain.size(), 2u);

  // A hierarchy without upward edges reaches only the origin's own edge: walk_to_stops really uses it.
  ContractionHierarchy flat;
  for (std::uint32_t v = 0; v < g.vertex_count(); ++v) flat.rank.push_back(v);
  flat.up_offsets.assign(g.vertex_count() + 1, 0);
  install_hierarchy(g, flat);
  const WalkingHierarchy* first = g.hierarchy();
  ASSERT_NE(first, nullptr);
  EXPECT_LT(walk_to_stops(g, origin, 1.0, 1e5).size(), plain.size());

  ASSERT_TRUE(install_walking_hierarchy(g));
  EXPECT_NE(g.hierarchy(), first);
  EXPECT_EQ(walk_to_stops(g, origin, 1.0, 1e5), plain);
  // The buckets hold both ends of every link.
  std::set<std::uint32_t> ends, bucketed;
  for (const StoredLink& l : g.links()) ends.insert({l.from, l.to});
  const HierarchyBuckets& b = g.hierarchy()->buckets;
  bucketed.insert(b.stop_vertices.begin(), b.stop_vertices.end());
  EXPECT_EQ(bucketed, ends);
  for (std::uint32_t k = 0; k < b.stop_vertices.size(); ++k)  // each stop vertex is in its own bucket at 0 m
    EXPECT_NE(std::find(b.entry_stops.begin() + b.offsets[b.stop_vertices[k]],
                        b.entry_stops.begin() + b.offsets[b.stop_vertices[k] + 1], k),
              b.entry_stops.begin() + b.offsets[b.stop_vertices[k] + 1]);

  EXPECT_THROW(install_hierarchy(g, contract(adjacency(3, {}))), InvariantError);
  {
    HierarchyScratchLease held;
    EXPECT_THROW(walk_to_stops(g, origin, 1.0, 100.0), InvariantError);
  }
  EXPECT_EQ(walk_to_stops(g, origin, 1.0, 1e5), plain);
}

TEST(WalkingHierarchy, IndependentOfTheThreadCount) {
  // A street-like grid with gaps and uneven lengths (random graphs of this size have no small separators and
  // contract into huge cliques).
  std::mt19937 rng(7);
  Net n;
  constexpr std::uint32_t side = 50;
  n.vertex_count = side * side;
  n.stop_count = 300;
  for (std::uint32_t r = 0; r < side; ++r)
    for (std::uint32_t c = 0; c < side; ++c) {
      const std::uint32_t v = r * side + c;
      if (c + 1 < side && rng() % 10 != 0) n.edges.push_back({v, v + 1, 0.25 * (200 + rng() % 400)});
      if (r + 1 < side && rng() % 10 != 0) n.edges.push_back({v, v + side, 0.25 * (200 + rng() % 400)});
    }
  for (std::uint32_t j = 0; j < 1500; ++j)
    n.links.push_back({0.125 * (rng() % 9), 0.5 * (rng() % 20), static_cast<std::uint32_t>(rng() % n.stop_count),
                       static_cast<std::uint32_t>(rng() % n.edges.size())});
  StreetGraph serial_graph = n.build(), parallel_graph = n.build();
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    ASSERT_TRUE(install_walking_hierarchy(serial_graph));
  }
  ASSERT_TRUE(install_walking_hierarchy(parallel_graph));
  const WalkingHierarchy& s = *serial_graph.hierarchy();
  const WalkingHierarchy& p = *parallel_graph.hierarchy();
  EXPECT_EQ(s.hierarchy, p.hierarchy);
  EXPECT_EQ(s.hierarchy.graph_fingerprint, graph_fingerprint(serial_graph.adjacency_offsets(),
                                                            serial_graph.half_edge_targets(),
                                                            serial_graph.half_edge_meters()));
  EXPECT_GT(s.buckets.entry_stops.size(), 10000u);
  EXPECT_EQ(s.buckets.offsets, p.buckets.offsets);
  EXPECT_EQ(s.buckets.stop_vertices, p.buckets.stop_vertices);
  EXPECT_EQ(s.buckets.entry_stops, p.buckets.entry_stops);
  EXPECT_EQ(s.buckets.entry_meters, p.buckets.entry_meters);
  EXPECT_EQ(s.hierarchy, literal_contraction(adjacency_of(serial_graph)));
}

TEST(WalkingHierarchy, KeepsTheBoundAndSlackOfThePlainSearch) {
  // 0 - 1 - 2, the first edge exactly 1 m plus the 1e-9 m slack: stop 0 at vertex 1 lies on the bound of a 1 m
  // walk from vertex 0, one rounding step further out than the cutoff. Stop 1 sits mid-way along the second edge.
  Net n;
  n.vertex_count = 3;
  n.stop_count = 2;
  n.edges = {{0, 1, 1.0 + kWalkSlack}, {1, 2, 4.0}};
  n.links = {{0.0, 0.0, 0, 1}, {0.5, 0.0, 1, 1}};
  StreetGraph g = n.build();
  ASSERT_EQ(std::make_tuple(g.edge_from(0), g.edge_to(0), g.edge_from(1)), std::make_tuple(0u, 1u, 1u));
  struct Case {
    const char* name;
    Snap origin;
    double cutoff;
    std::vector<ReachedStop> expected;
  };
  const Case cases[] = {
      // Reached through vertex 1 on the slack; the next double below the cutoff loses it.
      {"on the slack", {0.0, 0.0, 0}, 1.0, {{1.0 + kWalkSlack, 0, 1}}},
      {"below the slack", {0.0, 0.0, 0}, std::nextafter(1.0, 0.0), {}},
      // Both ends of the origin's edge beyond the cutoff: only the direct walk along it reaches stop 1.
      {"own edge only", {0.375, 0.0, 1}, 1.0, {{0.5, 1, 1}}},
  };
  std::vector<std::vector<ReachedStop>> plain;
  for (const Case& c : cases) {
    plain.push_back(walk_to_stops(g, std::vector<Snap>{c.origin}, 1.0, c.cutoff));
    EXPECT_EQ(plain.back(), c.expected) << c.name;
  }
  ASSERT_TRUE(install_walking_hierarchy(g));
  for (std::size_t k = 0; k < std::size(cases); ++k)
    EXPECT_EQ(walk_to_stops(g, std::vector<Snap>{cases[k].origin}, 1.0, cases[k].cutoff), plain[k]) << cases[k].name;
}

}  // namespace ch_tests
