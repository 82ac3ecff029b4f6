#include "target_distances.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <functional>
#include <queue>

namespace pelmor {

namespace {

// Edges (to, from, value) laid out by `to`, the least value of each (to, from) pair kept.
template <class Value, class Out>
void lay_out(std::vector<std::tuple<std::uint32_t, std::uint32_t, Value>>& in, std::uint32_t stops,
             std::vector<std::uint32_t>& offsets, std::vector<Out>& edges, Out (*make)(std::uint32_t, Value)) {
  std::sort(in.begin(), in.end());
  offsets.assign(std::size_t{stops} + 1, 0);
  edges.clear();
  for (std::size_t k = 0; k < in.size(); ++k) {
    const auto& [to, from, value] = in[k];
    if (k > 0 && std::get<0>(in[k - 1]) == to && std::get<1>(in[k - 1]) == from) continue;
    edges.push_back(make(from, value));
    ++offsets[std::size_t{to} + 1];
  }
  for (std::size_t s = 0; s < stops; ++s) offsets[s + 1] += offsets[s];
}

// The grams of a hop on one trip, lowered by a millionth and a microgram: a ride's own arithmetic (f32 difference
// of cumulative distances, microgram rounding of the sum) can come out that much under the exact product.
double hop_grams(float from, float to, double factor) {
  const double exact = (static_cast<double>(to) - static_cast<double>(from)) / 1000.0 * factor;
  return std::max(0.0, exact * (1.0 - 1e-6) - 1e-6);
}

}  // namespace

TargetDistanceGraph build_target_distance_graph(const Timetable& tt, const Transfers& transfers,
                                                const TripGeometry* geometry, std::span<const double> factors) {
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
  if (geometry == nullptr || factors.size() != tt.trip_count()) return g;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, double>> grams;
  std::vector<double> least_grams;
  for (std::uint32_t p = 0; p < tt.pattern_count(); ++p) {
    const auto stops = tt.pattern_stops_of(p);
    const std::uint32_t n = tt.stops_in(p);
    if (n < 2) continue;
    least_grams.assign(n - 1, std::numeric_limits<double>::infinity());
    for (std::uint32_t t = tt.first_trip(p), end = t + tt.trips_in(p); t < end; ++t) {
      const double factor = factors[t];
      if (!std::isfinite(factor)) continue;
      const auto d = geometry->distances_of(t);
      if (d.size() != n) continue;
      for (std::uint32_t i = 0; i + 1 < n; ++i)
        least_grams[i] = std::min(least_grams[i], hop_grams(d[i], d[i + 1], std::max(0.0, factor)));
    }
    for (std::uint32_t i = 0; i + 1 < n; ++i)
      if (std::isfinite(least_grams[i])) grams.emplace_back(stops[i + 1], stops[i], least_grams[i]);
  }
  lay_out<double, TargetDistanceGraph::GramsEdge>(
      grams, tt.stop_count, g.hop_offsets, g.hops,
      [](std::uint32_t from, double value) { return TargetDistanceGraph::GramsEdge{from, value}; });
  std::vector<std::tuple<std::uint32_t, std::uint32_t, int>> walks;
  for (std::uint32_t s = 0; s < transfers.stop_count(); ++s)
    for (const Transfer& f : transfers.from(s))
      if (f.to != s) walks.emplace_back(f.to, s, 0);
  lay_out<int, std::uint32_t>(walks, tt.stop_count, g.walk_offsets, g.walks,
                              [](std::uint32_t from, int) { return from; });
  return g;
}

void grams_to_targets(const TargetDistanceGraph& g, std::span<const StopSeconds> egress, GramsToTargets& out) {
  const std::size_t stops = g.hop_offsets.size() - 1;
  constexpr double kNone = std::numeric_limits<double>::infinity();
  out.after_ride.assign(stops, kNone);
  out.after_walk.assign(stops, kNone);
  // Items (grams, stop * 2 + walked): backwards, a ride into a stop continues either kind of label at the stop it
  // left; a footpath into a stop where the label came on foot continues only a label that came by a ride.
  using Item = std::pair<double, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
  for (const StopSeconds& e : egress) {
    if (e.stop >= stops || out.after_ride[e.stop] == 0.0) continue;
    out.after_ride[e.stop] = out.after_walk[e.stop] = 0.0;
    heap.push({0.0, e.stop * 2});
    heap.push({0.0, e.stop * 2 + 1});
  }
  auto lower = [&](std::vector<double>& v, std::uint32_t stop, double grams, std::uint32_t item) {
    if (grams < v[stop]) {
      v[stop] = grams;
      heap.push({grams, item});
    }
  };
  while (!heap.empty()) {
    const auto [d, item] = heap.top();
    heap.pop();
    const std::uint32_t s = item / 2;
    if (item % 2 == 0) {  // a label at s that came by a ride
      if (d != out.after_ride[s]) continue;
      for (std::uint32_t k = g.hop_offsets[s]; k < g.hop_offsets[std::size_t{s} + 1]; ++k) {
        const auto& e = g.hops[k];
        lower(out.after_ride, e.from, d + e.grams, e.from * 2);
        lower(out.after_walk, e.from, d + e.grams, e.from * 2 + 1);
      }
    } else {  // a label at s that came on foot
      if (d != out.after_walk[s]) continue;
      for (std::uint32_t k = g.walk_offsets[s]; k < g.walk_offsets[std::size_t{s} + 1]; ++k)
        lower(out.after_ride, g.walks[k], d, g.walks[k] * 2);
    }
  }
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
