/*
 * Turns the labels of a finished trip-based row query into journey costs, and drives the matrix
 * rows built on them. Each row worker prepares the slot's scratch, runs tbtr_matrix_row on it,
 * then reads round_arrivals per target or per destination link. tbtr_journey_costs walks the
 * chosen winner back through scratch.segments into a CostTrail, so it reads the scratch as the
 * last row query left it. The least-cost workers run one row query per departure pass on that same
 * scratch and offer, per target and round, only the arrivals that lower_least_cost_best accepts.
 */
#include "costs.h"

#include <cmath>

#include "../raptor/matrices.h"
#include "matrix.h"

namespace pelmor {

namespace {

// The first slot of the earliest arrival at `stop`.
struct EarliestSlot {
  // Slot 0 with kUnreached is what a stop that no round reached gets; callers check the arrival
  // before trusting the slot.
  std::uint32_t slot = 0;
  std::uint32_t arrival = kUnreached;
};
// Scans slots 0 through rounds inclusive and replaces the best only on a strictly lower arrival,
// so ties keep the lowest slot: arrivals 900, 840, 840 in slots 0, 1, 2 give slot 1 at 840.
EarliestSlot earliest_slot(const QueryScratch& scratch, std::uint32_t stop) {
  EarliestSlot out;
  for (std::uint32_t k = 0; k <= scratch.rounds; ++k)
    if (const std::uint32_t a = at(scratch.round_arrivals, scratch.slot_of(stop, k)); a < out.arrival) out = {k, a};
  return out;
}

// Costs whose objective value is NaN never reach the cell; any other value goes to
// offer_least_cost, which compares it with what the cell holds.
void offer(LeastCostCells& cells, std::size_t i, JourneyCosts&& costs, CostObjective objective) {
  if (!std::isnan(least_cost_objective(costs, objective))) offer_least_cost(cells.cells[i], std::move(costs), objective);
}

}  // namespace

// Works backwards: the winner at (stop, slot) gives the last step, then each segment adds its ride
// from the stop it boarded to `here` and the change walk before it, until a seed segment adds the
// access. The trail is fed in reverse journey order and finish(stop) closes it.
JourneyCosts tbtr_journey_costs(const TbtrEngine& engine, const QueryScratch& scratch, std::uint32_t stop,
                                std::uint32_t slot, const CostInputs& inputs, const AccessMetres* access) {
  const DayView& v = engine.view();
  CostTrail trail(engine.timetable(), inputs);
  const TbtrLabel& w = at(scratch.winners, scratch.slot_of(stop, slot));
  std::uint32_t here = stop;
  switch (w.kind) {
    case TbtrLabelKind::Unreached:
      // A slot without a label has no journey to cost, so this is an invariant failure rather than
      // a zero cost.
      invariant_failed("internal error: entered unreachable code: cost reconstruction hit an unreached winner");
    case TbtrLabelKind::Origin:
      trail.access(access, stop);
      return trail.finish(stop);
    case TbtrLabelKind::Ride:
      break;
    case TbtrLabelKind::Footpath:
      trail.walk(footpath_metres(engine.transfers(), w.from_stop, stop));
      // The final footpath runs from from_stop to the target, so the ride before it ended at
      // from_stop, and `here` moves there before the segments are walked.
      here = w.from_stop;
      break;
  }
  std::uint32_t g = w.segment;
  std::uint16_t alight = w.alight_position;
  // On each turn g is the segment being costed, alight the position it was left at, and here the
  // stop at that position.
  for (;;) {
    const TripSegment& x = at(scratch.segments, g);
    const std::uint32_t row = at(v.entry_rows, x.entry);
    const std::uint32_t boarded = entry_stop(engine, x.entry, x.board_position);
    trail.ride(at(v.entry_trips, x.entry), at(v.row_shifts, row), x.board_position, alight, boarded, here);
    // A seed segment was boarded straight from the access, so its own stop takes the access link
    // and the chain ends.
    if (x.kind == SegmentKind::Seed) {
      trail.access(access, x.stop);
      return trail.finish(stop);
    }
    // The parent was left at parent_position; when that stop differs from this segment's boarding
    // stop the change walked a footpath between them, otherwise it was a same-stop change with no
    // metres.
    const std::uint32_t left = entry_stop(engine, at(scratch.segments, x.parent_segment).entry, x.parent_position);
    if (left != boarded) trail.walk(footpath_metres(engine.transfers(), left, boarded));
    g = x.parent_segment;
    alight = x.parent_position;
    here = left;
  }
}

std::optional<JourneyCosts> tbtr_point_costs(const TbtrEngine& engine, const QueryScratch& scratch,
                                             std::uint32_t point, std::span<const ReachedStop> links,
                                             std::uint32_t departure, const CostInputs& inputs,
                                             const AccessMetres* access) {
  // The link is picked by the earliest arrival over all rounds at each link's stop; the chosen
  // stop's earliest slot is looked up again so the same journey is costed.
  const auto link =
      first_link_arrival(links, [&](std::uint32_t stop) { return earliest_slot(scratch, stop).arrival; });
  if (!link) return std::nullopt;
  const std::uint32_t stop = link->link->stop;
  JourneyCosts costs = tbtr_journey_costs(engine, scratch, stop, earliest_slot(scratch, stop).slot, inputs, access);
  costs.walk_distance = link->link->meters + costs.walk_distance;
  costs.to = point;
  // Travel time runs from the query's departure to the link's arrival, not to the arrival at the
  // link's stop.
  costs.travel_time = link->arrival - departure;
  return costs;
}

std::vector<JourneyCosts> tbtr_travel_cost_row(TbtrSlot& slot, const TbtrEngine& engine, const TransitQuery& query,
                                               std::span<const std::uint32_t> targets, const CostInputs& inputs) {
  QueryScratch& scratch = prepare_query_scratch(slot, engine, query.max_transfers);
  tbtr_matrix_row(engine, query.departure, query.access, scratch);
  std::vector<JourneyCosts> row;
  for (std::uint32_t s : targets) {
    const EarliestSlot e = earliest_slot(scratch, s);
    // Unreached targets are skipped, so the row can be shorter than targets and keeps target order
    // only among those reached.
    if (e.arrival == kUnreached) continue;
    JourneyCosts costs = tbtr_journey_costs(engine, scratch, s, e.slot, inputs, nullptr);
    costs.travel_time = e.arrival - query.departure;
    row.push_back(std::move(costs));
  }
  return row;
}

std::vector<JourneyCosts> tbtr_travel_cost_row_from_point(TbtrSlot& slot, const TbtrEngine& engine,
                                                          const TransitQuery& query,
                                                          std::span<const std::vector<ReachedStop>> destinations,
                                                          const CostInputs& inputs, const AccessMetres* access) {
  QueryScratch& scratch = prepare_query_scratch(slot, engine, query.max_transfers);
  tbtr_matrix_row(engine, query.departure, query.access, scratch);
  std::vector<JourneyCosts> row;
  for (std::size_t i = 0; i < destinations.size(); ++i)
    if (auto c = tbtr_point_costs(engine, scratch, static_cast<std::uint32_t>(i), destinations[i], query.departure,
                                  inputs, access))
      row.push_back(std::move(*c));
  return row;
}

std::vector<JourneyCosts> tbtr_least_cost_row(TbtrSlot& slot, const TbtrEngine& engine, const TransitQuery& query,
                                              std::uint32_t window, std::span<const std::uint32_t> targets,
                                              std::optional<std::uint32_t> budget, const CostInputs& inputs,
                                              CostObjective objective) {
  // The scratch is prepared once, before all passes; every pass below runs its row query on it
  // again.
  QueryScratch& scratch = prepare_query_scratch(slot, engine, query.max_transfers);
  LeastCostCells cells(targets.size(), scratch.rounds);
  for (std::uint32_t pass : departure_passes(engine.timetable(), query, window)) {
    tbtr_matrix_row(engine, pass, query.access, scratch);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const std::uint32_t s = targets[i];
      const std::span<std::uint32_t> best = cells.best_of(i);
      // Every round's arrival is a candidate, not only the earliest, since one with more rides can
      // cost less under the objective.
      for (std::uint32_t r = 0; r <= scratch.rounds; ++r) {
        const std::uint32_t x = at(scratch.round_arrivals, scratch.slot_of(s, r));
        if (!lower_least_cost_best(best, r, x)) continue;
        const std::uint32_t travel_time = x - pass;
        // The budget counts from this pass's departure: an arrival at 1000 passes a budget of 400
        // for the pass at 700 (300) and fails it for the pass at 400 (600).
        if (budget && travel_time > *budget) continue;
        // Costs are read from the scratch as this pass left it, before the next pass's row query
        // runs.
        JourneyCosts costs = tbtr_journey_costs(engine, scratch, s, r, inputs, nullptr);
        costs.travel_time = travel_time;
        offer(cells, i, std::move(costs), objective);
      }
    }
  }
  return filled_cells(cells.cells);
}

std::vector<JourneyCosts> tbtr_least_cost_row_from_point(TbtrSlot& slot, const TbtrEngine& engine,
                                                         const TransitQuery& query, std::uint32_t window,
                                                         std::span<const std::vector<ReachedStop>> destinations,
                                                         std::optional<std::uint32_t> budget,
                                                         const CostInputs& inputs, CostObjective objective,
                                                         const AccessMetres* access) {
  QueryScratch& scratch = prepare_query_scratch(slot, engine, query.max_transfers);
  LeastCostCells cells(destinations.size(), scratch.rounds);
  DestinationLinks links(destinations, scratch.rounds);
  for (std::uint32_t pass : departure_passes(engine.timetable(), query, window)) {
    tbtr_matrix_row(engine, pass, query.access, scratch);
    // links.pass reads each stop's arrival per round through the first lambda and calls the second
    // for each (point, round, link) it yields.
    links.pass([&](std::uint32_t r, std::uint32_t s) { return at(scratch.round_arrivals, scratch.slot_of(s, r)); },
               [&](std::size_t i, std::uint32_t r, const LinkArrival& link) {
                 if (!lower_least_cost_best(cells.best_of(i), r, link.arrival)) return;
                 const std::uint32_t travel_time = link.arrival - pass;
                 if (budget && travel_time > *budget) return;
                 // The chain is costed to the link's stop; the link's metres, the travel time to
                 // the link's arrival and the point index are then set on it.
                 JourneyCosts costs = tbtr_journey_costs(engine, scratch, link.link->stop, r, inputs, access);
                 costs.walk_distance += link.link->meters;
                 costs.travel_time = travel_time;
                 costs.to = static_cast<std::uint32_t>(i);
                 offer(cells, i, std::move(costs), objective);
               });
  }
  return filled_cells(cells.cells);
}

}  // namespace pelmor
