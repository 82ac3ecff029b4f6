#include "target_distances.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "../invariant.h"

namespace pelmor {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The grams of a hop on one trip, lowered so that any ride over it weighs at least the hops it spans: a ride's own
// arithmetic rounds the f32 difference of two cumulative distances (half an f32 step of the result, which can be far
// longer than the hop: at most 2^-24 of twice the trip's largest distance `reach`, once for the ride and once for a
// part of it scanned before) and the sum to a microgram; and the products err by far less than a millionth.
double hop_grams(float from, float to, double factor, double reach) {
  const double exact = (static_cast<double>(to) - static_cast<double>(from)) / 1000.0 * factor;
  const double f32_steps = reach * 0x1p-22 / 1000.0 * factor;
  return std::max(0.0, exact * (1.0 - 1e-6) - 1e-6 - f32_steps);
}

// A monotone priority queue for Dijkstra over non-negative costs: every key pushed is at least the last key
// popped. Items lie in buckets by the highest bit in which their key differs from that key, so a push is an append
// and a pop empties the lowest non-empty bucket into lower ones only when the equal-key bucket is empty: each item
// moves at most 64 times, and in practice once or twice (on a large feed about twice as fast as a binary heap).
class RadixHeap {
 public:
  using Item = std::pair<std::uint64_t, std::uint32_t>;
  bool empty() const { return size_ == 0; }
  void push(std::uint64_t key, std::uint32_t value) {
    buckets_[bucket(key)].push_back({key, value});
    ++size_;
  }
  // One of the items with the least key.
  Item pop() {
    if (buckets_[0].empty()) {
      std::size_t i = 1;
      while (buckets_[i].empty()) ++i;
      std::vector<Item>& from = buckets_[i];
      last_ = std::min_element(from.begin(), from.end())->first;
      for (const Item& item : from) buckets_[bucket(item.first)].push_back(item);
      from.clear();
    }
    const Item item = buckets_[0].back();
    buckets_[0].pop_back();
    --size_;
    return item;
  }

 private:
  std::size_t bucket(std::uint64_t key) const {
    return key == last_ ? 0 : 64 - static_cast<std::size_t>(std::countl_zero(key ^ last_));
  }
  std::array<std::vector<Item>, 65> buckets_;
  std::uint64_t last_ = 0;
  std::size_t size_ = 0;
};

// Dijkstra backwards from the egress over the edges' `cost` (a value of `none` is no edge). `key` maps values to
// integers in the same order; costs never fall along an edge.
template <class T, class Start, class Cost, class Key>
void backwards(const TargetDistanceGraph& g, std::span<const StopSeconds> egress, std::vector<T>& out, T none,
               Start start, Cost cost, Key key) {
  const std::size_t stops = g.offsets.size() - 1;
  out.assign(stops, none);
  RadixHeap heap;
  auto lower = [&](std::uint32_t stop, T value) {
    if (value < out[stop]) {
      out[stop] = value;
      heap.push(key(value), stop);
    }
  };
  for (const StopSeconds& e : egress)
    if (e.stop < stops) lower(e.stop, start(e));
  while (!heap.empty()) {
    const auto [k, s] = heap.pop();
    const T value = out[s];
    if (k != key(value)) continue;  // lowered since
    for (std::uint32_t i = g.offsets[s]; i < g.offsets[std::size_t{s} + 1]; ++i) {
      const T v = cost(value, g.edges[i]);
      if (v != none) lower(g.edges[i].from, v);
    }
  }
}

// Clamped below kNoPath, which marks a stop that leads nowhere: a lower bound may be lowered.
std::uint32_t clamped(std::uint64_t seconds) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, kNoPath - 1));
}

}  // namespace

TargetDistanceGraph build_target_distance_graph(const Timetable& tt, const Transfers& transfers,
                                                const TripGeometry* geometry, std::span<const double> factors) {
  require(transfers.stop_count() == tt.stop_count, "the footpaths cover the timetable's stops");
  TargetDistanceGraph g;
  g.grams = geometry != nullptr && factors.size() == tt.trip_count();
  // Every hop and footpath as (to, edge), laid out by `to` with a counting pass, then merged per (to, from) pair.
  std::vector<std::pair<std::uint32_t, TargetDistanceGraph::Edge>> in;
  std::vector<std::uint32_t> seconds;
  std::vector<double> grams;
  for (std::uint32_t p = 0; p < tt.pattern_count(); ++p) {
    const auto stops = tt.pattern_stops_of(p);
    const std::uint32_t n = tt.stops_in(p);
    if (n < 2) continue;
    seconds.assign(n - 1, kNoPath);
    grams.assign(n - 1, kInf);
    const StopTime* times = tt.pattern_block(p).data();
    for (std::uint32_t t = tt.first_trip(p), end = t + tt.trips_in(p); t < end; ++t, times += n) {
      std::span<const float> d;
      double factor = 0.0, reach = 0.0;
      if (g.grams) {
        factor = factors[t];
        if (!std::isfinite(factor)) continue;  // never boarded
        d = geometry->distances_of(t);
        if (d.size() != n) continue;
        factor = std::max(0.0, factor);
        for (const float x : d) reach = std::max(reach, std::fabs(static_cast<double>(x)));
      }
      // Times never go backwards along a trip (checked on import and on load).
      for (std::uint32_t i = 0; i + 1 < n; ++i) {
        seconds[i] = std::min(seconds[i], times[i + 1].arrival - times[i].departure);
        if (g.grams) grams[i] = std::min(grams[i], hop_grams(d[i], d[i + 1], factor, reach));
      }
    }
    for (std::uint32_t i = 0; i + 1 < n; ++i)
      if (seconds[i] != kNoPath && stops[i] != stops[i + 1])
        in.push_back({stops[i + 1], {stops[i], seconds[i], grams[i]}});
  }
  for (std::uint32_t s = 0; s < transfers.stop_count(); ++s)
    for (const Transfer& f : transfers.from(s))
      if (f.to != s) in.push_back({f.to, {s, f.duration, 0.0}});
  g.offsets.assign(std::size_t{tt.stop_count} + 1, 0);
  for (const auto& [to, edge] : in) ++g.offsets[std::size_t{to} + 1];
  for (std::size_t s = 0; s < tt.stop_count; ++s) g.offsets[s + 1] += g.offsets[s];
  g.edges.resize(in.size());
  {
    std::vector<std::uint32_t> fill(g.offsets.begin(), g.offsets.end() - 1);
    for (const auto& [to, edge] : in) g.edges[fill[to]++] = edge;
  }
  // Repeated pairs (patterns sharing a hop, a footpath beside it): the least seconds and the least grams of each.
  std::uint32_t kept = 0;
  for (std::uint32_t s = 0; s < tt.stop_count; ++s) {
    const auto first = g.edges.begin() + g.offsets[s], last = g.edges.begin() + g.offsets[std::size_t{s} + 1];
    std::sort(first, last, [](const auto& a, const auto& b) { return a.from < b.from; });
    g.offsets[s] = kept;
    for (auto it = first; it != last; ++it) {
      if (kept > g.offsets[s] && g.edges[kept - 1].from == it->from) {
        g.edges[kept - 1].seconds = std::min(g.edges[kept - 1].seconds, it->seconds);
        g.edges[kept - 1].grams = std::min(g.edges[kept - 1].grams, it->grams);
      } else {
        g.edges[kept++] = *it;
      }
    }
  }
  g.offsets[tt.stop_count] = kept;
  g.edges.resize(kept);
  return g;
}

RideCountGraph build_ride_count_graph(const DayView& view, const Timetable& tt, const Transfers& transfers) {
  require(transfers.stop_count() == tt.stop_count, "the footpaths cover the timetable's stops");
  require(view.pattern_rows.size() == tt.pattern_count(), "the view is of the timetable");
  RideCountGraph g;
  g.stop_offsets.assign(std::size_t{tt.stop_count} + 1, 0);
  for (std::uint32_t s = 0; s < tt.stop_count; ++s) {
    for (const PatternStop& ps : tt.patterns_at(s)) {
      const PatternRows& rows = view.pattern_rows[ps.pattern];
      if (rows.same_day || rows.previous_day) g.occurrences.push_back(ps);
    }
    g.stop_offsets[std::size_t{s} + 1] = static_cast<std::uint32_t>(g.occurrences.size());
  }
  g.walks = footpaths_into(transfers);
  return g;
}

FootpathsInto footpaths_into(const Transfers& transfers) {
  const std::uint32_t stops = transfers.stop_count();
  FootpathsInto w;
  w.offsets.assign(std::size_t{stops} + 1, 0);
  for (const Transfer& f : transfers.edges) ++w.offsets[std::size_t{f.to} + 1];
  for (std::size_t s = 0; s < stops; ++s) w.offsets[s + 1] += w.offsets[s];
  w.from.resize(transfers.edges.size());
  std::vector<std::uint32_t> fill(w.offsets.begin(), w.offsets.end() - 1);
  for (std::uint32_t s = 0; s < stops; ++s)
    for (const Transfer& f : transfers.from(s)) w.from[fill[f.to]++] = s;
  return w;
}

void walks_to_targets(const FootpathsInto& walks, std::span<const StopSeconds> egress, std::vector<std::uint8_t>& out) {
  const auto stops = static_cast<std::uint32_t>(walks.offsets.size() - 1);
  out.assign(stops, 0);
  std::vector<std::uint32_t> reached;
  for (const StopSeconds& e : egress) {
    if (e.stop >= stops) index_out_of_bounds(e.stop, stops);
    if (!out[e.stop]) reached.push_back(e.stop);
    out[e.stop] = 1;
  }
  for (std::size_t i = 0; i < reached.size(); ++i)
    for (std::uint32_t k = walks.offsets[reached[i]]; k < walks.offsets[std::size_t{reached[i]} + 1]; ++k)
      if (!out[walks.from[k]]) {
        out[walks.from[k]] = 1;
        reached.push_back(walks.from[k]);
      }
}

void rides_to_targets(const RideCountGraph& g, const Timetable& tt, std::span<const StopSeconds> egress,
                      std::vector<std::uint8_t>& out, std::vector<std::uint16_t>& covered) {
  const std::uint32_t stops = tt.stop_count;
  out.assign(stops, 255);
  // Per pattern, the positions before this one have their rides: a stop later in the pattern at the same or a
  // higher count adds nothing there.
  covered.assign(tt.pattern_count(), 0);
  std::vector<std::uint32_t> level, next;
  auto reach = [&](std::uint32_t s, std::uint8_t rides, std::vector<std::uint32_t>& list) {
    if (out[s] != 255) return;
    out[s] = rides;
    list.push_back(s);
  };
  for (const StopSeconds& e : egress) {
    if (e.stop >= stops) index_out_of_bounds(e.stop, stops);
    reach(e.stop, 0, level);
  }
  // Breadth first by rides; a walk costs none, so the stops it comes from join the count being worked on.
  for (std::uint8_t rides = 0;; ++rides) {
    for (std::size_t i = 0; i < level.size(); ++i)
      for (std::uint32_t k = g.walks.offsets[level[i]]; k < g.walks.offsets[std::size_t{level[i]} + 1]; ++k)
        reach(g.walks.from[k], rides, level);
    if (level.empty() || rides == 254) break;
    next.clear();
    for (const std::uint32_t s : level)
      for (std::uint32_t k = g.stop_offsets[s]; k < g.stop_offsets[std::size_t{s} + 1]; ++k) {
        const PatternStop ps = g.occurrences[k];
        std::uint16_t& c = covered[ps.pattern];
        if (ps.position <= c) continue;
        const std::uint32_t* on = tt.pattern_stops.data() + tt.pattern_stop_offsets[ps.pattern];
        for (std::uint32_t j = c; j < ps.position; ++j) reach(on[j], static_cast<std::uint8_t>(rides + 1), next);
        c = ps.position;
      }
    std::swap(level, next);
  }
}

void rides_ahead_of(const Timetable& timetable, std::span<const std::uint8_t> rides, std::vector<std::uint8_t>& out) {
  require(rides.size() == timetable.stop_count, "rides must be per stop");
  out.assign(timetable.pattern_stops.size(), 255);
  for (std::uint32_t p = 0; p < timetable.pattern_count(); ++p) {
    const std::uint32_t begin = timetable.pattern_stop_offsets[p], end = timetable.pattern_stop_offsets[std::size_t{p} + 1];
    for (std::uint32_t k = end; k-- > begin + 1;)
      out[k - 1] = std::min(out[k], rides[timetable.pattern_stops[k]]);
  }
}

void seconds_to_targets(const TargetDistanceGraph& g, std::span<const StopSeconds> egress,
                        std::vector<std::uint32_t>& out) {
  backwards<std::uint32_t>(
      g, egress, out, kNoPath, [](const StopSeconds& e) { return clamped(e.seconds); },
      [](std::uint32_t v, const TargetDistanceGraph::Edge& e) { return clamped(std::uint64_t{v} + e.seconds); },
      [](std::uint32_t v) { return std::uint64_t{v}; });
}

void grams_to_targets(const TargetDistanceGraph& g, std::span<const StopSeconds> egress, std::vector<double>& out) {
  backwards<double>(
      g, egress, out, kInf, [](const StopSeconds&) { return 0.0; },
      [](double v, const TargetDistanceGraph::Edge& e) { return v + e.grams; },
      // Grams are never negative (edges and starts are at least +0.0), and such doubles order as their bits.
      [](double v) { return std::bit_cast<std::uint64_t>(v); });
}

}  // namespace pelmor
