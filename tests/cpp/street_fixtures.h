// Small street networks for tests: a plain input list that builds a StreetGraph, a random generator and a
// reference Dijkstra over the built graph.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <queue>
#include <random>
#include <utility>
#include <vector>

#include "core/streets/graph.h"
#include "core/streets/search.h"

namespace street_fixtures {

struct Net {
  std::uint32_t vertex_count = 0;
  std::uint32_t stop_count = 0;
  std::vector<pelmor::StreetEdge> edges;
  std::vector<pelmor::StopLink> links;

  // Geometry plays no part in the searches: each vertex sits on its own spot of a small grid.
  pelmor::StreetGraph build() const {
    std::vector<std::uint32_t> offsets{0};
    std::vector<double> lon, lat;
    for (const pelmor::StreetEdge& e : edges) {
      for (std::uint32_t v : {e.from, e.to}) {
        lon.push_back(0.0001 * (v % 10));
        lat.push_back(0.0001 * (v / 10));
      }
      offsets.push_back(static_cast<std::uint32_t>(lon.size()));
    }
    auto g = pelmor::build_street_graph(vertex_count, stop_count, edges, offsets, lon, lat, links);
    if (!g.ok()) ADD_FAILURE() << g.error().display();
    return std::move(g).value();
  }
};

// Lengths in quarter metres, fractions in eighths, distances in halves: every sum is exact, so any summation
// order gives the same metres. Self-loops, parallel and zero-length edges and isolated vertices included.
inline Net random_net(std::mt19937& rng, std::uint32_t vertices, std::uint32_t edges, std::uint32_t stops,
                      std::uint32_t links) {
  Net n;
  n.vertex_count = vertices;
  n.stop_count = stops;
  auto pick = [&](std::uint32_t k) { return static_cast<std::uint32_t>(rng() % k); };
  for (std::uint32_t e = 0; e < edges; ++e) {
    std::uint32_t a = pick(vertices - 2), b = pick(6) == 0 ? a : pick(vertices - 2);
    n.edges.push_back({a, b, pick(8) == 0 ? 0.0 : 0.25 * pick(800)});
  }
  for (std::uint32_t j = 0; j < links; ++j) n.links.push_back({0.125 * pick(9), 0.5 * pick(20), pick(stops), pick(edges)});
  return n;
}

// Unbounded Dijkstra from the seeds over the edges, edge by edge: kept apart from the searches it checks.
inline std::vector<double> reference_distances(const pelmor::StreetGraph& g, const std::vector<pelmor::Seed>& seeds) {
  std::vector<double> dist(g.vertex_count(), std::numeric_limits<double>::infinity());
  using Item = std::pair<double, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
  for (const pelmor::Seed& s : seeds)
    if (s.meters < dist[s.vertex]) {
      dist[s.vertex] = s.meters;
      queue.push({s.meters, s.vertex});
    }
  while (!queue.empty()) {
    auto [d, v] = queue.top();
    queue.pop();
    if (d > dist[v]) continue;
    for (std::uint32_t e = 0; e < g.edge_count(); ++e) {
      std::uint32_t a = g.edge_from(e), b = g.edge_to(e);
      if (a != v && b != v) continue;
      std::uint32_t w = a == v ? b : a;
      if (d + g.meters(e) < dist[w]) {
        dist[w] = d + g.meters(e);
        queue.push({dist[w], w});
      }
    }
  }
  return dist;
}

}  // namespace street_fixtures
