#include "products.h"

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>

#include "../../invariant.h"
#include "../../pool.h"
#include "../../transfers.h"
#include "../mc_bounds.h"
#include "../raptor/matrices.h"

namespace pelmor {

namespace {

// The pass of a departure in the descending list.
std::size_t pass_of(std::span<const std::uint32_t> departures, std::uint32_t departure) {
  const auto it = std::lower_bound(departures.begin(), departures.end(), departure, std::greater<>());
  const auto index = static_cast<std::size_t>(it - departures.begin());
  if (it == departures.end() || *it != departure)
    invariant_failed("every entry comes from a pass departure (it would take position " + std::to_string(index) + ")");
  return index;
}

void sort_journeys(std::vector<Journey>& journeys) {
  std::stable_sort(journeys.begin(), journeys.end(), [](const Journey& a, const Journey& b) {
    const std::uint32_t ra = a.rides(), rb = b.rides();
    return std::tie(a.departure, a.arrival, ra) < std::tie(b.departure, b.arrival, rb);
  });
}

// Keeps every strict candidate and, nearest first, at most max_options of all candidates.
std::vector<TargetEntry> limit_options(std::vector<TargetEntry> candidates, std::uint64_t max_options) {
  const std::size_t n = candidates.size();
  auto penalised = [](const TargetEntry& e) { return saturating_add(e.arrival, e.penalty); };
  auto dominates = [&](const TargetEntry& c, const TargetEntry& d) {
    const std::uint32_t pc = penalised(c), pd = penalised(d);
    return c.departure >= d.departure && pc <= pd && c.key <= d.key &&
           (c.departure > d.departure || pc < pd || c.key < d.key);
  };
  std::vector<bool> strict(n, true);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n && strict[i]; ++j)
      if (j != i && dominates(candidates[j], candidates[i])) strict[i] = false;
  struct Ranked {
    TargetEntry entry;
    bool strict;
    std::uint32_t distance;
  };
  std::vector<Ranked> ranked;
  std::size_t strict_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t distance = 0;
    if (!strict[i]) {
      distance = kUnreached;
      for (std::size_t j = 0; j < n; ++j)
        if (strict[j] && dominates(candidates[j], candidates[i]))
          distance = std::min(distance, penalised(candidates[i]) - penalised(candidates[j]));
    }
    strict_count += strict[i];
    ranked.push_back({candidates[i], strict[i], distance});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.strict != b.strict) return a.strict;
    if (a.distance != b.distance) return a.distance < b.distance;
    if (a.entry.key != b.entry.key) return a.entry.key < b.entry.key;
    return total_order_key(a.entry.grams) < total_order_key(b.entry.grams);
  });
  const std::size_t keep = std::min<std::uint64_t>(n, std::max<std::uint64_t>(max_options, strict_count));
  std::vector<TargetEntry> out;
  for (std::size_t i = 0; i < keep; ++i) out.push_back(ranked[i].entry);
  return out;
}

}  // namespace

std::vector<Journey> mcraptor_profile(const DayView& view, const Timetable& timetable, const Transfers& transfers,
                                      const TripGeometry& geometry, std::span<const double> factors,
                                      const TransitQuery& query, std::span<const std::uint32_t> departures,
                                      double bucket, std::uint32_t slack, std::optional<std::uint64_t> max_options,
                                      std::span<const std::uint32_t> route_penalties,
                                      std::optional<std::uint32_t> max_slower) {
  check_bucket(bucket);
  const McNetwork net = mc_network(view, timetable, transfers, geometry, factors);
  McBounds bounds;
  std::vector<std::uint32_t> fastest;
  if (max_slower) {
    bounds = compute_mc_bounds(view, timetable, transfers, factors, query, departures);
    fastest = fastest_target_arrivals(bounds, query.egress);
  }
  McRaptorContext context = new_mcraptor_context(net, bucket, slack, route_penalties);
  DestinationSlots none;
  for (std::size_t j = 0; j < departures.size(); ++j) {
    // Negative grams can make a label worth more than the time-only search sees: no bounds then.
    if (max_slower && !net.negative_factors) context.bounds = stop_bounds(bounds[j], *max_slower, fastest[j]);
    run_mcraptor(context, query, departures[j], nullptr, none);
  }
  std::vector<TargetEntry> candidates;
  for (const TargetEntry& e : context.target_bag)
    if (!max_slower || e.arrival <= saturating_add(fastest[pass_of(departures, e.departure)], *max_slower))
      candidates.push_back(e);
  if (max_options && *max_options < candidates.size()) candidates = limit_options(std::move(candidates), *max_options);
  std::vector<Journey> journeys;
  for (const TargetEntry& e : candidates) journeys.push_back(mcraptor_journey(context, e));
  sort_journeys(journeys);
  return journeys;
}

std::vector<std::vector<std::vector<Journey>>> mcraptor_frontier_matrix(
    const DayView& view, const Timetable& timetable, const Transfers& transfers, const TripGeometry& geometry,
    std::span<const double> factors, std::span<const TransitQuery> queries,
    std::span<const std::uint32_t> destination_stops, const std::vector<std::vector<SlotEgress>>& egress_map,
    bool point_mode, std::uint32_t slot_count, std::uint32_t window, double bucket,
    std::optional<std::uint32_t> max_slower) {
  check_bucket(bucket);
  const std::uint32_t stops = timetable.stop_count;
  if (point_mode)
    require(egress_map.size() == stops, "the egress map must be per stop");
  else
    require(slot_count == destination_stops.size(), "stop mode takes one slot per destination stop");
  // Stop mode: one slot per distinct stop, in first-occurrence order; repeated stops share it.
  std::vector<std::uint32_t> stop_slots(stops, 0), destination_slot;
  std::uint32_t slots = slot_count;
  std::vector<SlotStopEgress> slot_egress;
  if (!point_mode) {
    slots = 0;
    for (std::uint32_t s : destination_stops) {
      std::uint32_t& slot = at(stop_slots, s);
      if (slot == 0) slot = ++slots;
      destination_slot.push_back(slot - 1);
      slot_egress.push_back({slot - 1, s, 0});
    }
  } else {
    for (std::uint32_t s = 0; s < stops; ++s)
      for (const SlotEgress& e : egress_map[s]) slot_egress.push_back({e.slot, s, e.walk_seconds});
  }
  const McNetwork net = mc_network(view, timetable, transfers, geometry, factors);

  std::vector<std::vector<std::vector<Journey>>> out(queries.size());
  parallel_for(queries.size(), [&](std::size_t o) {
    const TransitQuery& query = queries[o];
    const std::vector<std::uint32_t> departures = departure_passes(timetable, query, window);
    McBounds bounds;
    std::vector<std::vector<std::uint32_t>> fastest;
    if (max_slower) {
      bounds = compute_mc_bounds(view, timetable, transfers, factors, query, departures);
      fastest = fastest_slot_arrivals(bounds, slot_egress, slots);
    }
    McRaptorContext context = new_mcraptor_context(net, bucket, 0, {});
    DestinationSlots collector;
    collector.stop_slots = stop_slots;
    if (point_mode) collector.egress = egress_map;
    collector.slot_lists.resize(slots);
    collector.mode = point_mode ? SlotMode::EgressMap : SlotMode::Stops;
    for (std::size_t j = 0; j < departures.size(); ++j) {
      if (max_slower && !net.negative_factors) {
        // The floor is the slowest reached slot's fastest arrival: every slot must keep its own journeys.
        std::uint32_t floor = 0;
        bool reached = false;
        for (std::uint32_t f : fastest[j])
          if (f != kUnreached) {
            floor = std::max(floor, f);
            reached = true;
          }
        context.bounds = stop_bounds(bounds[j], *max_slower, reached ? floor : kUnreached);
      }
      run_mcraptor(context, query, departures[j], nullptr, collector);
    }
    std::vector<std::vector<Journey>> cells(slots);
    for (std::uint32_t s = 0; s < slots; ++s) {
      for (const TargetEntry& e : collector.slot_lists[s]) {
        if (max_slower &&
            e.arrival > saturating_add(fastest[pass_of(departures, e.departure)][s], *max_slower))
          continue;
        cells[s].push_back(mcraptor_journey(context, e));
      }
      sort_journeys(cells[s]);
    }
    if (!point_mode && slots < destination_stops.size()) {
      std::vector<std::vector<Journey>> copies;
      for (std::uint32_t slot : destination_slot) copies.push_back(cells[slot]);
      cells = std::move(copies);
    }
    out[o] = std::move(cells);
  });
  return out;
}

}  // namespace pelmor
