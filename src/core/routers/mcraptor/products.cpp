/*
 * Runs the multicriteria round-based search for one origin over a list of departure passes, and
 * for many origins at once as frontier or least-emission matrices. Each entry point builds or
 * takes an McNetwork, resets a context once, and then runs run_mcraptor for each pass in the order
 * the departures list gives. When max_slower is set, a time-only bound search runs first; its
 * per-pass fastest arrivals become label bounds and later filter the results. The matrix forms
 * build one plan and run rows in parallel, each with its thread's context from the plan, before
 * merging statistics for the report.
 */
#include "products.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>

#include "../../invariant.h"
#include "../../pool.h"
#include "../../transfers.h"
#include "../mc_bounds.h"
#include "../raptor/matrices.h"

namespace pelmor {

namespace {

// The pass of a departure in the descending list.
std::size_t pass_of(std::span<const std::uint32_t> departures, std::uint32_t departure) {
  // The list is descending, so lower_bound with greater<> finds the first departure not later than
  // the one sought. For example, with passes {600, 300, 0}, departure 300 gives index 1, while 450
  // lands on 300, does not match, and fails the invariant.
  const auto it = std::lower_bound(departures.begin(), departures.end(), departure, std::greater<>());
  const auto index = static_cast<std::size_t>(it - departures.begin());
  if (it == departures.end() || *it != departure)
    invariant_failed("every entry comes from a pass departure (it would take position " + std::to_string(index) + ")");
  return index;
}

// Keeps every strict candidate and, nearest first, at most max_options of all candidates.
std::vector<TargetEntry> limit_options(std::vector<TargetEntry> candidates, std::uint64_t max_options) {
  // Candidates are compared by penalised arrival: arrival plus penalty, saturating so that an
  // unreached arrival does not wrap.
  const std::size_t n = candidates.size();
  auto penalised = [](const TargetEntry& e) { return saturating_add(e.arrival, e.penalty); };
  // c dominates d when it departs no earlier, arrives (penalised) no later and has no higher key,
  // and is strictly better in at least one of the three.
  auto dominates = [&](const TargetEntry& c, const TargetEntry& d) {
    const std::uint32_t pc = penalised(c), pd = penalised(d);
    return c.departure >= d.departure && pc <= pd && c.key <= d.key &&
           (c.departure > d.departure || pc < pd || c.key < d.key);
  };
  // A candidate stays strict unless some other candidate dominates it. The check is quadratic in
  // the number of candidates, and the inner loop stops at the first dominator.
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
    // Strict candidates get distance 0. A dominated one gets its smallest penalised-arrival gap to
    // a strict candidate that dominates it, and kUnreached when none does. For example, a
    // dominated arrival of 720 under a strict dominator at 600 gives a distance of 120. The
    // subtraction cannot underflow, because a dominator's penalised arrival is never higher.
    if (!strict[i]) {
      distance = kUnreached;
      for (std::size_t j = 0; j < n; ++j)
        if (strict[j] && dominates(candidates[j], candidates[i]))
          distance = std::min(distance, penalised(candidates[i]) - penalised(candidates[j]));
    }
    strict_count += strict[i];
    ranked.push_back({candidates[i], strict[i], distance});
  }
  // Strict candidates rank first, then the nearest dominated ones, then lower key, then lower
  // grams under a total order. stable_sort keeps the incoming order for full ties, so the result
  // is deterministic.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.strict != b.strict) return a.strict;
    if (a.distance != b.distance) return a.distance < b.distance;
    if (a.entry.key != b.entry.key) return a.entry.key < b.entry.key;
    return total_order_key(a.entry.grams) < total_order_key(b.entry.grams);
  });
  // Every strict candidate is kept even beyond max_options. For example, with 10 candidates of
  // which 3 are strict, max_options 5 keeps the 3 strict ones plus the 2 nearest, while
  // max_options 2 still keeps 3.
  const std::size_t keep = std::min<std::uint64_t>(n, std::max<std::uint64_t>(max_options, strict_count));
  std::vector<TargetEntry> out;
  for (std::size_t i = 0; i < keep; ++i) out.push_back(ranked[i].entry);
  return out;
}

}  // namespace

// Builds the network for this call, reusing `rows` when given, and runs the profile with a fresh
// context and no poll of its own.
std::vector<Journey> mcraptor_profile(const DayView& view, const Timetable& timetable, const Transfers& transfers,
                                      const TripGeometry& geometry, std::span<const double> factors,
                                      const TransitQuery& query, std::span<const std::uint32_t> departures,
                                      double bucket, std::uint32_t slack, std::optional<std::uint64_t> max_options,
                                      std::span<const std::uint32_t> route_penalties,
                                      std::optional<std::uint32_t> max_slower, const McRaptorProfiling& profiling,
                                      std::shared_ptr<const McRowData> rows) {
  check_bucket(bucket);
  const McNetwork net = mc_network(view, timetable, transfers, geometry, factors, std::move(rows));
  McRaptorContext context{};
  return mcraptor_profile(net, context, query, departures, bucket, slack, max_options, route_penalties, max_slower,
                          profiling);
}

// When max_slower is set, bounds are computed for these same departures, so bounds.earliest[j] and
// floors[j] belong to departures[j].
std::vector<Journey> mcraptor_profile(const McNetwork& net, McRaptorContext& context, const TransitQuery& query,
                                      std::span<const std::uint32_t> departures, double bucket, std::uint32_t slack,
                                      std::optional<std::uint64_t> max_options,
                                      std::span<const std::uint32_t> route_penalties,
                                      std::optional<std::uint32_t> max_slower, const McRaptorProfiling& profiling,
                                      const StopPoll& poll) {
  check_bucket(bucket);
  McBounds bounds;
  std::vector<std::uint32_t> fastest, floors;
  if (max_slower) {
    bounds = compute_mc_bounds(*net.view, *net.timetable, *net.transfers, net.factors, query, departures, poll);
    fastest = fastest_target_arrivals(bounds, query.egress);
    floors = fastest;
    // fastest keeps the raw per-pass arrivals for the final filter; only the copy in floors is
    // raised.
    raise_to_following_passes(bounds, floors);
  }
  // Reset once for all passes, so whatever one pass leaves in the context, including the target
  // bag read below, is there for the next pass.
  reset_mcraptor_context(context, net, bucket, slack, route_penalties, profiling.counting);
  DestinationSlots none;
  for (std::size_t j = 0; j < departures.size(); ++j) {
    stop_if_asked(poll);
    // Negative grams can make a label worth more than the time-only search sees: no bounds then.
    if (max_slower && !net.negative_factors) context.bounds = stop_bounds(bounds.earliest[j], *max_slower, floors[j]);
    run_mcraptor(context, query, departures[j], nullptr, none, poll);
  }
  std::vector<TargetEntry> candidates;
  // An entry survives when its arrival is within max_slower of the fastest arrival of its own
  // pass. For example, a fastest arrival of 3600 with max_slower 600 admits arrivals up to 4200.
  for (const TargetEntry& e : context.target_bag)
    if (!max_slower || e.arrival <= saturating_add(fastest[pass_of(departures, e.departure)], *max_slower))
      candidates.push_back(e);
  // limit_options runs only when there are more candidates than asked for, so a count at or below
  // max_options keeps every candidate.
  if (max_options && *max_options < candidates.size()) candidates = limit_options(std::move(candidates), *max_options);
  std::vector<Journey> journeys;
  for (const TargetEntry& e : candidates) journeys.push_back(mcraptor_journey(context, e));
  sort_journeys(journeys);
  if (profiling.print) write_stderr_line(mcraptor_stats_line(context.stats, "profile"));
  return journeys;
}

// Builds everything a frontier row needs that does not depend on the origin. Stop mode maps
// destination stops to slots with zero-second egress. Point mode leaves every stop on slot 0 and
// takes slots and walk seconds from the per-stop egress map.
McFrontierPlan mcraptor_frontier_plan(const DayView& view, const Timetable& timetable, const Transfers& transfers,
                                      const TripGeometry& geometry, std::span<const double> factors,
                                      std::span<const std::uint32_t> destination_stops,
                                      const std::vector<std::vector<SlotEgress>>& egress_map, bool point_mode,
                                      std::uint32_t slot_count, std::uint32_t window, double bucket,
                                      std::optional<std::uint32_t> max_slower, const McRaptorProfiling& profiling) {
  check_bucket(bucket);
  const std::uint32_t stops = timetable.stop_count;
  if (point_mode)
    require(egress_map.size() == stops, "the egress map must be per stop");
  else
    require(slot_count == destination_stops.size(), "stop mode takes one slot per destination stop");
  McFrontierPlan plan;
  plan.net = mc_network(view, timetable, transfers, geometry, factors);
  plan.stop_slots.assign(stops, 0);
  plan.slots = slot_count;
  plan.point_mode = point_mode;
  plan.window = window;
  plan.bucket = bucket;
  plan.max_slower = max_slower;
  plan.profiling = profiling;
  if (!point_mode) {
    StopSlots slots = stop_slots_of(stops, destination_stops);
    plan.stop_slots = std::move(slots.stop_slots);
    plan.destination_slot = std::move(slots.destination_slot);
    // slots.count can be below the number of destination stops, in which case several destinations
    // share a slot; the row copies cells back out per destination.
    plan.slots = slots.count;
    for (std::size_t d = 0; d < destination_stops.size(); ++d)
      plan.slot_egress.push_back({plan.destination_slot[d], destination_stops[d], 0});
  } else {
    plan.egress = egress_map;
    for (std::uint32_t s = 0; s < stops; ++s)
      for (const SlotEgress& e : egress_map[s]) plan.slot_egress.push_back({e.slot, s, e.walk_seconds});
  }
  return plan;
}

// plan.contexts.local() gives each thread its own context, so rows of one plan can run at once
// while the plan itself stays const.
McFrontierRow mcraptor_frontier_row(const McFrontierPlan& plan, const TransitQuery& query, const StopPoll& poll) {
  const auto start = std::chrono::steady_clock::now();
  const McNetwork& net = plan.net;
  const Timetable& timetable = *net.timetable;
  const std::vector<std::uint32_t> departures = departure_passes(timetable, query, plan.window);
  McBounds bounds;
  std::vector<std::vector<std::uint32_t>> fastest;
  std::vector<std::uint32_t> floors;
  if (plan.max_slower) {
    bounds = compute_mc_bounds(*net.view, timetable, *net.transfers, net.factors, query, departures, poll);
    fastest = fastest_slot_arrivals(bounds, plan.slot_egress, plan.slots);
    for (const auto& f : fastest) floors.push_back(slot_floor(f));
    raise_to_following_passes(bounds, floors);
  }
  McRaptorContext& context = plan.contexts.local();
  // Frontier rows use zero slack and no route penalties, whatever the plan was built with.
  reset_mcraptor_context(context, net, plan.bucket, 0, {}, plan.profiling.counting);
  DestinationSlots collector;
  collector.stop_slots = plan.stop_slots;
  if (plan.point_mode) collector.egress = plan.egress;
  collector.slot_lists.resize(plan.slots);
  collector.mode = plan.point_mode ? SlotMode::EgressMap : SlotMode::Stops;
  for (std::size_t j = 0; j < departures.size(); ++j) {
    stop_if_asked(poll);
    if (plan.max_slower && !net.negative_factors)
      context.bounds = stop_bounds(bounds.earliest[j], *plan.max_slower, floors[j]);
    // The collector gathers target entries per slot, and each list is then filtered and turned
    // into journeys below.
    run_mcraptor(context, query, departures[j], nullptr, collector, poll);
  }
  McFrontierRow row;
  std::vector<std::vector<Journey>> cells(plan.slots);
  for (std::uint32_t s = 0; s < plan.slots; ++s) {
    for (const TargetEntry& e : collector.slot_lists[s]) {
      // The same max_slower filter as in the profile, but against the fastest arrival of this pass
      // at this slot.
      if (plan.max_slower &&
          e.arrival > saturating_add(fastest[pass_of(departures, e.departure)][s], *plan.max_slower))
        continue;
      cells[s].push_back(mcraptor_journey(context, e));
    }
    sort_journeys(cells[s]);
  }
  // Shared slots are expanded into one cell per destination, in destination order, each a copy of
  // its slot's journeys.
  if (!plan.point_mode && plan.slots < plan.destination_slot.size()) {
    std::vector<std::vector<Journey>> copies;
    for (std::uint32_t slot : plan.destination_slot) copies.push_back(cells[slot]);
    cells = std::move(copies);
  }
  for (const auto& c : cells) row.profile.rows += c.size();
  row.cells = std::move(cells);
  row.profile.stats = context.stats;
  // Wall time covers the whole row, the bound search included.
  row.profile.wall_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  return row;
}

void report_mcraptor_frontier(const McFrontierPlan& plan, std::span<const McFrontierRow> rows) {
  // Nothing is written unless printing was asked for and at least one row exists.
  if (!plan.profiling.print || rows.empty()) return;
  std::vector<McOriginProfile> origins;
  McRaptorStats merged;
  for (const McFrontierRow& r : rows) {
    origins.push_back(r.profile);
    merge_mcraptor_stats(merged, r.profile.stats);
  }
  const std::string lines = mcraptor_origin_lines(origins);
  // One write per line.
  std::size_t from = 0;
  while (from < lines.size()) {
    // end is one past the newline, so each piece written keeps its newline.
    const std::size_t end = lines.find('\n', from) + 1;
    write_stderr_line(std::string_view(lines).substr(from, end - from));
    from = end;
  }
  write_stderr_line(mcraptor_stats_line(merged, "frontier_matrix"));
}

// Each query's row goes to rows[o], so the output follows query order whatever order the threads
// finish in.
std::vector<std::vector<std::vector<Journey>>> mcraptor_frontier_matrix(
    const DayView& view, const Timetable& timetable, const Transfers& transfers, const TripGeometry& geometry,
    std::span<const double> factors, std::span<const TransitQuery> queries,
    std::span<const std::uint32_t> destination_stops, const std::vector<std::vector<SlotEgress>>& egress_map,
    bool point_mode, std::uint32_t slot_count, std::uint32_t window, double bucket,
    std::optional<std::uint32_t> max_slower, const McRaptorProfiling& profiling) {
  const McFrontierPlan plan = mcraptor_frontier_plan(view, timetable, transfers, geometry, factors, destination_stops,
                                                     egress_map, point_mode, slot_count, window, bucket, max_slower,
                                                     profiling);
  std::vector<McFrontierRow> rows(queries.size());
  parallel_for(queries.size(), [&](std::size_t o) { rows[o] = mcraptor_frontier_row(plan, queries[o]); });
  report_mcraptor_frontier(plan, rows);
  std::vector<std::vector<std::vector<Journey>>> out;
  out.reserve(rows.size());
  for (McFrontierRow& r : rows) out.push_back(std::move(r.cells));
  return out;
}

// Rebuilds distances and times by walking the label chain backwards from the cell's label. It adds
// the egress metres first, then each ride or footpath, and finally the access walk. Emissions and
// travel time are then taken from the cell, not from the trail.
JourneyCosts mcraptor_journey_costs(const McRaptorContext& context, const CostInputs& inputs, const McCostCell& cell,
                                    std::uint32_t destination, const AccessMetreList& access) {
  const McNetwork& net = *context.network;
  CostTrail trail(*net.timetable, inputs);
  trail.walk(cell.egress_metres);
  const McLabel* l = &at(context.labels, cell.label);
  for (std::size_t steps = 0;; ++steps) {
    // The chain must reach an access label within as many steps as there are labels; otherwise the
    // require fails rather than looping forever.
    require(steps <= context.labels.size(), "a label chain ends at an access label");
    if (l->kind == McLabelKind::Access) {
      // Only the first access entry for the label's stop counts, and a stop with no entry adds no
      // access walk.
      for (const auto& [stop, metres] : access)
        if (stop == l->stop) {
          trail.walk(metres);
          break;
        }
      break;
    }
    const McLabel& parent = at(context.labels, l->parent);
    if (l->kind == McLabelKind::Ride) {
      const std::uint32_t trip = at(net.view->entry_trips, l->entry);
      const std::uint32_t row = at(net.view->entry_rows, l->entry);
      const auto stops = net.timetable->pattern_stops_of(at(net.view->row_patterns, row));
      // Board and alight positions index the row pattern's stops, and the row's shift is passed
      // along with the trip.
      trail.ride(trip, at(net.view->row_shifts, row), l->board_position, l->alight_position,
                 at(stops, l->board_position), at(stops, l->alight_position));
    } else {
      trail.walk(footpath_metres(*net.transfers, parent.stop, l->stop));
    }
    l = &parent;
  }
  JourneyCosts out = trail.finish(destination);
  out.emissions = cell.grams;
  out.travel_time = cell.travel_time;
  return out;
}

// The egress map is required per stop in both modes. In point mode there is one slot per
// destination point, and every stop stays on slot 0.
McLeastEmissionsPlan mcraptor_least_emissions_plan(const DayView& view, const Timetable& timetable,
                                                   const Transfers& transfers, const CostInputs& inputs,
                                                   std::span<const std::uint32_t> destinations,
                                                   const std::vector<std::vector<SlotEgress>>& egress_map,
                                                   bool point_mode, std::uint32_t window,
                                                   std::optional<std::uint32_t> budget, double bucket,
                                                   const McRaptorProfiling& profiling) {
  check_bucket(bucket);
  const std::uint32_t stops = timetable.stop_count;
  require(egress_map.size() == stops, "the egress map must be per stop");
  McLeastEmissionsPlan plan;
  plan.inputs = &inputs;
  plan.destinations.assign(destinations.begin(), destinations.end());
  StopSlots slots = stop_slots_of(stops, destinations);
  plan.stop_slots = std::move(slots.stop_slots);
  plan.destination_slot = std::move(slots.destination_slot);
  plan.slots = slots.count;
  if (point_mode) {
    // One slot per destination point, reached only through the egress map.
    plan.slots = static_cast<std::uint32_t>(destinations.size());
    plan.stop_slots.assign(stops, 0);
  }
  plan.egress = egress_map;
  plan.point_mode = point_mode;
  plan.window = window;
  plan.budget = budget;
  plan.bucket = bucket;
  plan.profiling = profiling;
  // The network takes its geometry and factors from the cost inputs, so costs and search agree on
  // them.
  plan.net = mc_network(view, timetable, transfers, *inputs.trip_geometry, inputs.factors);
  return plan;
}

McLeastEmissionsRow mcraptor_least_emissions_row(const McLeastEmissionsPlan& plan, const TransitQuery& query,
                                                 const AccessMetreList& access, const StopPoll& poll) {
  McRaptorContext& context = plan.contexts.local();
  reset_mcraptor_context(context, plan.net, plan.bucket, 0, {}, plan.profiling.counting);
  const std::vector<std::uint32_t> departures = departure_passes(*plan.net.timetable, query, plan.window);
  TargetSlots targets;
  // The budget given to the targets applies to every pass of this row.
  targets.budget = plan.budget;
  targets.stop_slots = plan.stop_slots;
  targets.egress = plan.egress;
  targets.slots.resize(plan.slots);
  targets.egress_mode = plan.point_mode;
  DestinationSlots none;
  for (std::uint32_t d : departures) {
    stop_if_asked(poll);
    run_mcraptor(context, query, d, &targets, none, poll);
  }
  McLeastEmissionsRow row;
  auto record = [&](std::uint32_t slot, std::uint32_t to) {
    const TargetSlot& t = targets.slots[slot];
    // A slot that was never set adds no entry, so costs can be shorter than the destination list,
    // and positions need not match destinations.
    if (!t.set) return;
    row.costs.push_back(mcraptor_journey_costs(context, *plan.inputs,
                                               {t.grams, t.travel_time, t.label, t.egress_metres}, to, access));
  };
  if (plan.point_mode) {
    for (std::uint32_t i = 0; i < plan.slots; ++i) record(i, plan.destinations[i]);
  } else {
    // In stop mode, destinations that share a slot each get their own costs entry from that slot.
    for (std::size_t i = 0; i < plan.destinations.size(); ++i) record(plan.destination_slot[i], plan.destinations[i]);
  }
  row.stats = context.stats;
  return row;
}

void report_mcraptor_least_emissions(const McLeastEmissionsPlan& plan, std::span<const McLeastEmissionsRow> rows) {
  if (!plan.profiling.print) return;
  McRaptorStats merged;
  for (const McLeastEmissionsRow& r : rows) merge_mcraptor_stats(merged, r.stats);
  write_stderr_line(mcraptor_stats_line(merged, "least_emissions_matrix"));
}

std::vector<std::vector<JourneyCosts>> mcraptor_least_emissions_matrix(
    const DayView& view, const Timetable& timetable, const Transfers& transfers, const CostInputs& inputs,
    std::span<const TransitQuery> queries, std::span<const std::uint32_t> destinations,
    const std::vector<std::vector<SlotEgress>>& egress_map, std::span<const AccessMetreList> access_metres,
    bool point_mode, std::uint32_t window, std::optional<std::uint32_t> budget, double bucket,
    const McRaptorProfiling& profiling) {
  const McLeastEmissionsPlan plan = mcraptor_least_emissions_plan(view, timetable, transfers, inputs, destinations,
                                                                  egress_map, point_mode, window, budget, bucket,
                                                                  profiling);
  // Checked after the plan is built: one access list per query, indexed alongside it.
  require(access_metres.size() == queries.size(), "the access-meter map must be per request");
  std::vector<McLeastEmissionsRow> rows(queries.size());
  parallel_for(queries.size(),
               [&](std::size_t o) { rows[o] = mcraptor_least_emissions_row(plan, queries[o], access_metres[o]); });
  report_mcraptor_least_emissions(plan, rows);
  std::vector<std::vector<JourneyCosts>> out;
  out.reserve(rows.size());
  for (McLeastEmissionsRow& r : rows) out.push_back(std::move(r.costs));
  return out;
}

}  // namespace pelmor
