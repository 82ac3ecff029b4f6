#pragma once
// The bounded Dijkstra shared by the street sweep and the upward hierarchy search: they differ only in the
// edges they relax.

#include <algorithm>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

#include "core/invariant.h"
#include "search.h"

namespace pelmor {

// A greater-than for std::*_heap, so the front is the smallest (metres, vertex).
inline bool heap_after(const SweepHeapEntry& a, const SweepHeapEntry& b) {
  return std::tie(a.meters, a.vertex) > std::tie(b.meters, b.vertex);
}

// Settles every vertex within `bound` metres of the seeds. `dist` holds kUnreachedMeters for every vertex (sized to
// vertex_count), and `touched` gets each vertex as its distance first becomes finite. `each_edge(v, visit)`
// calls visit(metres, target) for every edge out of v.
template <class EachEdge>
void bounded_sweep(std::span<const Seed> seeds, double bound, std::uint32_t vertex_count, std::vector<double>& dist,
                   std::vector<std::uint32_t>& touched, std::vector<SweepHeapEntry>& heap, const char* seed_outside,
                   const char* target_outside, EachEdge&& each_edge) {
  auto reach = [&](std::uint32_t v, double meters) {
    if (dist[v] == kUnreachedMeters) touched.push_back(v);
    dist[v] = meters;
    heap.push_back({meters, v});
    std::push_heap(heap.begin(), heap.end(), heap_after);
  };
  for (const Seed& s : seeds) {
    require(s.vertex < vertex_count, seed_outside);
    if (!(s.meters <= bound) || !(s.meters < dist[s.vertex])) continue;
    reach(s.vertex, s.meters);
  }
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), heap_after);
    const auto [d, v] = heap.back();
    heap.pop_back();
    if (d > dist[v]) continue;
    each_edge(v, [&](double meters, std::uint32_t w) {
      const double l = meters + d;
      if (!(l <= bound)) return;
      require(w < vertex_count, target_outside);
      if (!(l < dist[w])) return;
      reach(w, l);
    });
  }
}

}  // namespace pelmor
