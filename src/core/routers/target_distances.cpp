#include "target_distances.h"

#include <algorithm>
#include <functional>
#include <queue>

namespace pelmor {

TargetDistanceGraph build_target_distance_graph(const Timetable& tt, const Transfers& transfers) {
  // Every hop and footpath as (to, from, seconds), laid out by `to` with a counting pass, then the least seconds of
  // each (to, from) pair kept.
  struct Hop {
    std::uint32_t to, from, seconds;
  };
  std::vector<Hop> hops;
  std::vector<std::uint32_t> least;
  for (std::uint32_t p = 0; p < tt.pattern_count(); ++p) {
    const auto stops = tt.pattern_stops_of(p);
    const std::uint32_t n = tt.stops_in(p), trips = tt.trips_in(p);
    if (n < 2 || trips == 0) continue;
    const StopTime* block = tt.pattern_block(p).data();
    least.assign(n - 1, kNoPath);
    // Times never go backwards along a trip (checked on import and on load).
    for (std::uint32_t t = 0; t < trips; ++t, block += n)
      for (std::uint32_t i = 0; i + 1 < n; ++i) least[i] = std::min(least[i], block[i + 1].arrival - block[i].departure);
    for (std::uint32_t i = 0; i + 1 < n; ++i)
      if (stops[i] != stops[i + 1]) hops.push_back({stops[i + 1], stops[i], least[i]});
  }
  for (std::uint32_t s = 0; s < transfers.stop_count(); ++s)
    for (const Transfer& f : transfers.from(s))
      if (f.to != s) hops.push_back({f.to, s, f.duration});
  TargetDistanceGraph g;
  g.offsets.assign(std::size_t{tt.stop_count} + 1, 0);
  for (const Hop& h : hops) ++g.offsets[std::size_t{h.to} + 1];
  for (std::size_t s = 0; s < tt.stop_count; ++s) g.offsets[s + 1] += g.offsets[s];
  g.edges.resize(hops.size());
  {
    std::vector<std::uint32_t> fill(g.offsets.begin(), g.offsets.end() - 1);
    for (const Hop& h : hops) g.edges[fill[h.to]++] = {h.from, h.seconds};
  }
  // Repeated pairs (patterns sharing a hop, a footpath beside it) reduced to their least seconds.
  std::uint32_t kept = 0;
  for (std::uint32_t s = 0; s < tt.stop_count; ++s) {
    const auto first = g.edges.begin() + g.offsets[s], last = g.edges.begin() + g.offsets[std::size_t{s} + 1];
    std::sort(first, last, [](const auto& a, const auto& b) {
      return a.from != b.from ? a.from < b.from : a.seconds < b.seconds;
    });
    g.offsets[s] = kept;
    for (auto it = first; it != last; ++it)
      if (it == first || it->from != (it - 1)->from) g.edges[kept++] = *it;
  }
  g.offsets[tt.stop_count] = kept;
  g.edges.resize(kept);
  return g;
}

void seconds_to_targets(const TargetDistanceGraph& g, std::span<const StopSeconds> egress,
                        std::vector<std::uint32_t>& out) {
  const std::size_t stops = g.offsets.size() - 1;
  out.assign(stops, kNoPath);
  using Item = std::pair<std::uint32_t, std::uint32_t>;  // (seconds, stop)
  std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
  for (const StopSeconds& e : egress) {
    const std::uint32_t seconds = std::min(e.seconds, kNoPath - 1);
    if (e.stop >= stops || seconds >= out[e.stop]) continue;
    out[e.stop] = seconds;
    heap.push({seconds, e.stop});
  }
  while (!heap.empty()) {
    const auto [d, s] = heap.top();
    heap.pop();
    if (d != out[s]) continue;
    for (std::uint32_t k = g.offsets[s]; k < g.offsets[std::size_t{s} + 1]; ++k) {
      const auto& e = g.edges[k];
      // Clamped below kNoPath, which marks a stop that leads nowhere: a lower bound may be lowered.
      const auto nd = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{d} + e.seconds, kNoPath - 1));
      if (nd < out[e.from]) {
        out[e.from] = nd;
        heap.push({nd, e.from});
      }
    }
  }
}

}  // namespace pelmor
