#include "products.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "../../invariant.h"
#include "../mcraptor/search.h"
#include "../../pool.h"
#include "../mc_bounds.h"
#include "../raptor/matrices.h"

namespace pelmor {

namespace {

// The pass of a departure in the descending list.
std::size_t pass_of(std::span<const std::uint32_t> departures, std::uint32_t departure, const char* what) {
  const auto it = std::lower_bound(departures.begin(), departures.end(), departure, std::greater<>());
  if (it == departures.end() || *it != departure) invariant_failed(what);
  return static_cast<std::size_t>(it - departures.begin());
}

// The stop at a position of an entry's pattern.
std::uint32_t stop_at(const McTbtrEngine& e, std::uint32_t entry, std::uint16_t position) {
  const Timetable& tt = *e.timetable;
  const auto stops = tt.pattern_stops_of(at(e.view.row_patterns, at(e.view.entry_rows, entry)));
  return at(stops, position);
}

std::uint32_t footpath_seconds(const Transfers& transfers, std::uint32_t from, std::uint32_t to) {
  for (const Transfer& t : transfers.from(from))
    if (t.to == to) return t.duration;
  return 0;
}

// No single destination to prune against, but a label that cannot reach any slot within its rides left is as
// useless: in a matrix most labels of the last rounds are. Both left empty where the engine bounds no rides.
void slot_ride_bound(const McTbtrEngine& engine, std::span<const StopSeconds> ends,
                     std::vector<std::uint8_t>& rides_to_slots, std::vector<std::uint8_t>& rides_ahead) {
  if (!engine.ride_bound) return;
  std::vector<std::uint16_t> covered;
  rides_to_targets(engine.ride_counts, *engine.timetable, ends, rides_to_slots, covered);
  rides_ahead_of(*engine.timetable, rides_to_slots, rides_ahead);
}

}  // namespace

Journey mctbtr_journey(const McTbtrEngine& engine, const McTbtrTargetEntry& entry,
                       std::span<const McTripSegment> segments) {
  const DayView& view = engine.view;
  Journey j;
  j.departure = entry.departure;
  j.arrival = entry.arrival;
  std::uint32_t s = entry.segment;
  std::uint16_t position = entry.position;
  {
    const McTripSegment& seg = at(segments, s);
    const RowTimes row = row_times(view, *engine.timetable, at(view.entry_rows, seg.trip));
    const std::uint32_t a = shifted(row.times_of(view.entry_trips[seg.trip])[position].arrival, row.shift);
    const std::uint32_t stop = at(row.stops, position);
    if (entry.kind == 1) {
      const std::uint32_t walked = saturating_add(a, entry.footpath_seconds);
      j.legs.push_back(JourneyLeg::egress(entry.footpath_stop, walked, entry.arrival));
      j.legs.push_back(JourneyLeg::transfer(stop, entry.footpath_stop, a, walked));
    } else {
      j.legs.push_back(JourneyLeg::egress(stop, a, entry.arrival));
    }
  }
  for (;;) {
    const McTripSegment& seg = at(segments, s);
    const std::uint32_t trip = at(view.entry_trips, seg.trip);
    const RowTimes row = row_times(view, *engine.timetable, view.entry_rows[seg.trip]);
    const StopTime* times = row.times_of(trip);
    j.legs.push_back(JourneyLeg::transit(seg.board_position, position, trip, at(row.stops, seg.board_position),
                                         at(row.stops, position), shifted(times[seg.board_position].departure, row.shift),
                                         shifted(times[position].arrival, row.shift)));
    if (seg.kind == McSegmentKind::Access) {
      j.legs.push_back(JourneyLeg::access(seg.parent, seg.departure, saturating_add(seg.departure, seg.seconds)));
      break;
    }
    require(seg.parent < s, "a segment's parent comes before it");
    const McTripSegment& parent = segments[seg.parent];
    const std::uint32_t boards = row.stops[seg.board_position];
    const std::uint32_t left = stop_at(engine, parent.trip, seg.from_position);
    if (boards != left) {
      const RowTimes prow = row_times(view, *engine.timetable, view.entry_rows[parent.trip]);
      const std::uint32_t a = shifted(prow.times_of(view.entry_trips[parent.trip])[seg.from_position].arrival, prow.shift);
      const std::uint32_t w =
          seg.kind == McSegmentKind::Walk ? seg.seconds : footpath_seconds(*engine.transfers, left, boards);
      j.legs.push_back(JourneyLeg::transfer(left, boards, a, saturating_add(a, w)));
    }
    position = seg.from_position;
    s = seg.parent;
  }
  std::reverse(j.legs.begin(), j.legs.end());
  return j;
}

std::optional<JourneyCosts> mctbtr_journey_costs(const McTbtrEngine& engine, const CostInputs& inputs,
                                                 std::span<const McTripSegment> segments, std::uint32_t stop,
                                                 const LeastEmissionsSlot& slot) {
  if (slot.kind == 2) return std::nullopt;
  const DayView& view = engine.view;
  CostTrail trail(*engine.timetable, inputs);
  if (slot.segment != kNoSegment) {
    std::uint32_t s = slot.segment;
    std::uint16_t position = slot.position;
    if (slot.kind == 1)
      trail.walk(footpath_metres(*engine.transfers, stop_at(engine, at(segments, s).trip, position), stop));
    for (;;) {
      const McTripSegment& seg = at(segments, s);
      const std::uint32_t trip = at(view.entry_trips, seg.trip);
      const RowTimes row = row_times(view, *engine.timetable, view.entry_rows[seg.trip]);
      trail.ride(trip, row.shift, seg.board_position, position, at(row.stops, seg.board_position),
                 at(row.stops, position));
      if (seg.kind == McSegmentKind::Access) break;
      require(seg.parent < s, "a segment's parent comes before it");
      const std::uint32_t boards = row.stops[seg.board_position];
      const std::uint32_t left = stop_at(engine, segments[seg.parent].trip, seg.from_position);
      if (boards != left) trail.walk(footpath_metres(*engine.transfers, left, boards));
      position = seg.from_position;
      s = seg.parent;
    }
  }
  JourneyCosts out = trail.finish(stop);
  out.emissions = slot.grams;
  out.travel_time = slot.travel_time;
  return out;
}

std::vector<Journey> mctbtr_profile(const McTbtrEngine& engine, const TransitQuery& query,
                                    std::span<const std::uint32_t> departures, double bucket,
                                    std::optional<std::uint32_t> max_slower, const McTbtrProfiling& profiling,
                                    const StopPoll& poll) {
  check_bucket(bucket);
  std::vector<std::vector<std::uint32_t>> bounds;
  std::vector<std::uint32_t> fastest;
  if (max_slower) {
    McBounds earliest = compute_mc_bounds(engine.view, *engine.timetable, *engine.transfers, engine.factors, query,
                                          departures, poll);
    fastest = fastest_target_arrivals(earliest, query.egress);
    // Negative grams can make a label worth more than the time-only search sees: no bounds then, the filter stays.
    if (!engine.negative_factors) {
      std::vector<std::uint32_t> floors = fastest;
      raise_to_following_passes(earliest, floors);
      for (std::size_t k = 0; k < departures.size(); ++k)
        bounds.push_back(stop_bounds(earliest.earliest[k], *max_slower, floors[k]));
    }
  }
  McTbtrEngine::KeptWorkspace& kept = engine.workspaces.local();
  std::optional<McTbtrWorkspace> own;
  McTbtrWorkspace& workspace = kept.busy ? own.emplace() : kept.workspace;
  struct Hold {
    bool* busy;
    ~Hold() {
      if (busy != nullptr) *busy = false;
    }
  } hold{own ? nullptr : &kept.busy};
  kept.busy = true;
  McTbtrStats stats;
  const McTbtrRun run =
      run_mctbtr(engine, workspace, query, departures, bucket, bounds, {}, {}, stats, profiling.count_ops, poll);
  std::vector<Journey> journeys;
  for (const McTbtrTargetEntry& e : run.targets) {
    if (max_slower) {
      const std::size_t k = pass_of(departures, e.departure, "every destination entry comes from a pass departure");
      if (e.arrival > saturating_add(fastest[k], *max_slower)) continue;
    }
    journeys.push_back(mctbtr_journey(engine, e, run.segments));
  }
  sort_journeys(journeys);
  return journeys;
}

McTbtrFrontierPlan mctbtr_frontier_plan(const McTbtrEngine& engine, std::span<const std::uint32_t> destination_stops,
                                        const std::vector<std::vector<SlotEgress>>& egress_map, bool point_mode,
                                        std::uint32_t slot_count, std::uint32_t window, double bucket,
                                        std::optional<std::uint32_t> max_slower, const McTbtrProfiling& profiling) {
  check_bucket(bucket);
  const std::uint32_t stops = engine.timetable->stop_count;
  McTbtrFrontierPlan plan;
  plan.engine = &engine;
  plan.stop_slots.assign(stops, 0);
  plan.egress = &egress_map;
  plan.slots = slot_count;
  plan.destinations = destination_stops.size();
  plan.point_mode = point_mode;
  plan.window = window;
  plan.bucket = bucket;
  plan.max_slower = max_slower;
  if (point_mode) {
    require(egress_map.size() == stops, "the egress map must be per stop");
    for (std::uint32_t s = 0; s < stops; ++s)
      for (const SlotEgress& e : egress_map[s]) plan.slot_egress.push_back({e.slot, s, e.walk_seconds});
  } else {
    require(slot_count == destination_stops.size(), "stop mode takes one slot per destination stop");
    StopSlots slots = stop_slots_of(stops, destination_stops);
    plan.stop_slots = std::move(slots.stop_slots);
    plan.destination_slot = std::move(slots.destination_slot);
    plan.slots = slots.count;
    for (std::size_t d = 0; d < destination_stops.size(); ++d)
      plan.slot_egress.push_back({plan.destination_slot[d], destination_stops[d], 0});
  }
  plan.profiling = profiling;
  std::vector<StopSeconds> ends;
  for (const SlotStopEgress& e : plan.slot_egress) ends.push_back({e.stop, 0});
  slot_ride_bound(engine, ends, plan.rides_to_slots, plan.rides_ahead);
  return plan;
}

McTbtrFrontierRow mctbtr_frontier_row(const McTbtrFrontierPlan& plan, McTbtrWorkspace& workspace,
                                      const TransitQuery& query, const StopPoll& poll) {
  const McTbtrEngine& engine = *plan.engine;
  const Timetable& tt = *engine.timetable;
  const std::uint32_t slots = plan.slots;
  const std::vector<std::uint32_t> departures = departure_passes(tt, query, plan.window);
  std::vector<std::vector<std::uint32_t>> fastest;
  std::vector<std::vector<std::uint32_t>> bounds;
  if (plan.max_slower) {
    McBounds earliest = compute_mc_bounds(engine.view, tt, *engine.transfers, engine.factors, query, departures, poll);
    fastest = fastest_slot_arrivals(earliest, plan.slot_egress, slots);
    if (!engine.negative_factors) {
      std::vector<std::uint32_t> floors;
      for (const auto& f : fastest) floors.push_back(slot_floor(f));
      raise_to_following_passes(earliest, floors);
      for (std::size_t k = 0; k < departures.size(); ++k)
        bounds.push_back(stop_bounds(earliest.earliest[k], *plan.max_slower, floors[k]));
    }
  }
  std::vector<std::vector<McTbtrTargetEntry>> lists(slots);
  McTbtrFrontier frontier;
  frontier.mode = plan.point_mode ? 1 : 0;
  frontier.stop_slots = plan.stop_slots;
  frontier.egress = plan.egress;
  frontier.lists = &lists;
  frontier.rides_to_slots = plan.rides_to_slots;
  frontier.rides_ahead = plan.rides_ahead;
  McTbtrFrontierRow row;
  const McTbtrRun run =
      run_mctbtr(engine, workspace, query, departures, plan.bucket, bounds, {}, frontier, row.stats,
                 plan.profiling.count_ops,
                 poll);
  row.cells.resize(slots);
  for (std::uint32_t s = 0; s < slots; ++s) {
    for (const McTbtrTargetEntry& e : lists[s]) {
      if (plan.max_slower) {
        const std::size_t k = pass_of(departures, e.departure, "every frontier entry comes from a pass");
        if (e.arrival > saturating_add(fastest[k][s], *plan.max_slower)) continue;
      }
      row.cells[s].push_back(mctbtr_journey(engine, e, run.segments));
    }
    sort_journeys(row.cells[s]);
  }
  if (!plan.point_mode && slots < plan.destinations) {
    std::vector<std::vector<Journey>> copies;
    for (std::uint32_t slot : plan.destination_slot) copies.push_back(row.cells[slot]);
    row.cells = std::move(copies);
  }
  return row;
}

void report_mctbtr_frontier(const McTbtrFrontierPlan& plan, std::span<const McTbtrFrontierRow> rows) {
  McTbtrStats total;
  for (const McTbtrFrontierRow& row : rows) merge_mctbtr_stats(total, row.stats);
  report_mctbtr_stats(total, "frontier_matrix", plan.profiling);
}

std::vector<std::vector<std::vector<Journey>>> mctbtr_frontier_matrix(
    const McTbtrEngine& engine, std::span<const TransitQuery> queries,
    std::span<const std::uint32_t> destination_stops, const std::vector<std::vector<SlotEgress>>& egress_map,
    bool point_mode, std::uint32_t slot_count, std::uint32_t window, double bucket,
    std::optional<std::uint32_t> max_slower, const McTbtrProfiling& profiling) {
  const McTbtrFrontierPlan plan = mctbtr_frontier_plan(engine, destination_stops, egress_map, point_mode, slot_count,
                                                       window, bucket, max_slower, profiling);
  std::vector<McTbtrFrontierRow> rows(queries.size());
  PerWorker<McTbtrWorkspace> workspaces;
  parallel_for(queries.size(), [&](std::size_t o) { rows[o] = mctbtr_frontier_row(plan, workspaces.local(), queries[o]); });
  report_mctbtr_frontier(plan, rows);
  std::vector<std::vector<std::vector<Journey>>> out;
  out.reserve(rows.size());
  for (McTbtrFrontierRow& row : rows) out.push_back(std::move(row.cells));
  return out;
}

McTbtrLeastEmissionsPlan mctbtr_least_emissions_plan(const McTbtrEngine& engine, const CostInputs& inputs,
                                                      std::span<const std::uint32_t> destination_stops,
                                                      std::uint32_t window, std::optional<std::uint32_t> budget,
                                                      double bucket, const McTbtrProfiling& profiling) {
  check_bucket(bucket);
  McTbtrLeastEmissionsPlan plan;
  plan.engine = &engine;
  plan.inputs = &inputs;
  plan.destinations.assign(destination_stops.begin(), destination_stops.end());
  plan.slots = stop_slots_of(engine.timetable->stop_count, destination_stops);
  plan.window = window;
  plan.budget = budget;
  plan.bucket = bucket;
  plan.count_ops = profiling.count_ops;
  std::vector<StopSeconds> ends;
  for (std::uint32_t stop : destination_stops) ends.push_back({stop, 0});
  slot_ride_bound(engine, ends, plan.rides_to_slots, plan.rides_ahead);
  return plan;
}

std::vector<JourneyCosts> mctbtr_least_emissions_row(const McTbtrLeastEmissionsPlan& plan,
                                                     McTbtrWorkspace& workspace, const TransitQuery& query,
                                                     const StopPoll& poll) {
  const McTbtrEngine& engine = *plan.engine;
  const std::vector<std::uint32_t> departures = departure_passes(*engine.timetable, query, plan.window);
  std::vector<LeastEmissionsSlot> cells(plan.slots.count);
  McTbtrLeastEmissions least;
  least.tag = plan.budget ? 1 : 0;
  least.budget = plan.budget.value_or(0);
  least.stop_slots = plan.slots.stop_slots;
  least.slots = &cells;
  least.rides_to_slots = plan.rides_to_slots;
  least.rides_ahead = plan.rides_ahead;
  McTbtrStats discarded;
  const McTbtrRun run =
      run_mctbtr(engine, workspace, query, departures, plan.bucket, {}, least, {}, discarded, plan.count_ops, poll);
  std::vector<JourneyCosts> row;
  for (std::size_t d = 0; d < plan.destinations.size(); ++d)
    if (auto costs = mctbtr_journey_costs(engine, *plan.inputs, run.segments, plan.destinations[d],
                                          cells[plan.slots.destination_slot[d]]))
      row.push_back(std::move(*costs));
  return row;
}

std::vector<std::vector<JourneyCosts>> mctbtr_least_emissions_matrix(
    const McTbtrEngine& engine, const CostInputs& inputs, std::span<const TransitQuery> queries,
    std::span<const std::uint32_t> destination_stops, std::uint32_t window, std::optional<std::uint32_t> budget,
    double bucket, const McTbtrProfiling& profiling) {
  const McTbtrLeastEmissionsPlan plan =
      mctbtr_least_emissions_plan(engine, inputs, destination_stops, window, budget, bucket, profiling);
  std::vector<std::vector<JourneyCosts>> out(queries.size());
  PerWorker<McTbtrWorkspace> workspaces;
  parallel_for(queries.size(),
               [&](std::size_t o) { out[o] = mctbtr_least_emissions_row(plan, workspaces.local(), queries[o]); });
  return out;
}

}  // namespace pelmor
