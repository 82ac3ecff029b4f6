/*
 * Prices RAPTOR journeys after a search has run. The reconstruction walks a stop's labels back
 * from a round to the origin, feeding each ride, footpath and access leg into a CostTrail. The
 * plain rows run one search at the query departure and price the earliest arrival at each target
 * stop or linked point. The least-cost rows rerun the search at each pass of the departure window,
 * measuring travel time from that pass, and offer each priced candidate to per-target cells that
 * persist across passes. Candidates whose objective is NaN are dropped.
 */
#include "costs.h"

#include <cmath>

#include "matrices.h"

namespace pelmor {

namespace {

// The round of the earliest arrival at `stop` over all rounds, the first on equal arrivals (the fewest rides).
struct EarliestRound {
  std::uint32_t round = 0;
  std::uint32_t arrival = kUnreached;
};
// Scans rounds 0 to max_rides with a strict comparison, so on equal arrivals the lowest round
// wins: arrivals of 900 in rounds 2 and 3 give round 2. A stop never reached leaves round 0 and
// kUnreached, which callers check before reconstructing.
EarliestRound earliest_round(const RaptorSearch& search, std::uint32_t stop) {
  EarliestRound out;
  for (std::uint32_t r = 0; r <= search.max_rides(); ++r)
    if (const std::uint32_t a = search.arrival(r, stop); a < out.arrival) out = {r, a};
  return out;
}

// A candidate's costs, or none when its objective is NaN.
std::optional<JourneyCosts> priced(JourneyCosts&& costs, CostObjective objective) {
  // Candidates with a NaN objective are dropped here, before any offer reaches the cells.
  if (std::isnan(least_cost_objective(costs, objective))) return std::nullopt;
  return std::move(costs);
}

}  // namespace

// Follows labels from (stop, round) back to an Origin label, feeding each leg to the trail in
// reverse order of travel. The loop ends only at Origin, or fails on an Unreached label.
JourneyCosts raptor_journey_costs(const RaptorSearch& search, std::uint32_t stop, std::uint32_t round,
                                  const CostInputs& inputs, const AccessMetres* access) {
  const Timetable& timetable = search.timetable();
  CostTrail trail(timetable, inputs);
  std::uint32_t s = stop, k = round;
  for (bool walked = false;;) {
    // Right after a footpath, the label at the walk's start is read with walked_from instead of
    // label for the same round. The flag is cleared at once, so only that one read uses it.
    const RaptorLabel& l = walked ? search.walked_from(k, s) : search.label(k, s);
    walked = false;
    switch (l.kind) {
      case RaptorLabelKind::Ride: {
        const std::uint32_t trip = l.trip();
        const auto stops = timetable.pattern_stops_of(at(timetable.trip_patterns, trip));
        const std::uint32_t board_stop = at(stops, l.board_position);
        // Records the ride with its day shift and board and alight positions. The walk back then
        // continues from the boarding stop one round lower, since each ride takes one round.
        trail.ride(trip, l.day_shift(), l.board_position, l.alight_position, board_stop, s);
        s = board_stop;
        --k;  // a ride in round 0 would wrap and fail the row check
        break;
      }
      case RaptorLabelKind::Footpath:
        // A footpath stays in the same round; its metres come from the transfer table between the
        // walk's start and s.
        trail.walk(footpath_metres(search.transfers(), l.from_stop(), s));
        s = l.from_stop();
        walked = true;
        break;
      case RaptorLabelKind::Origin:
        // Callers pricing plain stop targets pass a null access. finish receives the original
        // target stop, not the origin.
        trail.access(access, s);
        return trail.finish(stop);
      case RaptorLabelKind::Unreached:
        invariant_failed("internal error: entered unreachable code: cost reconstruction hit an unreached label");
    }
  }
}

std::optional<JourneyCosts> raptor_cost_to_stop(const RaptorSearch& search, const CostInputs& inputs,
                                                std::uint32_t target) {
  // Prices the earliest arrival over all rounds, taking the fewest rides among equal arrivals.
  // Travel time is then the arrival minus the query departure, e.g. 30600 - 28800 = 1800.
  const EarliestRound e = earliest_round(search, target);
  if (e.arrival == kUnreached) return std::nullopt;
  JourneyCosts costs = raptor_journey_costs(search, target, e.round, inputs, nullptr);
  costs.travel_time = e.arrival - search.query().departure;
  costs.to = target;
  return costs;
}

std::optional<JourneyCosts> raptor_cost_to_point(const RaptorSearch& search, std::uint32_t point,
                                                 std::span<const ReachedStop> links, std::uint32_t departure,
                                                 const CostInputs& inputs, const AccessMetres* access) {
  // Best arrivals up to the last round drive the choice of link. The chosen link's stop is then
  // reconstructed from its own earliest round.
  const std::span<const std::uint32_t> best = search.best_arrivals(search.max_rides());
  const auto link = first_link_arrival(links, [&](std::uint32_t stop) { return at(best, stop); });
  if (!link) return std::nullopt;
  const EarliestRound e = earliest_round(search, link->link->stop);
  JourneyCosts costs = raptor_journey_costs(search, link->link->stop, e.round, inputs, access);
  // The link's metres are added to the reconstructed walking. to names the destination index, and
  // travel time runs from the given departure to the link arrival.
  costs.walk_distance += link->link->meters;
  costs.to = point;
  costs.travel_time = link->arrival - departure;
  return costs;
}

void raptor_least_cost_targets(const RaptorSearch& search, std::uint32_t pass, std::span<const std::uint32_t> targets,
                               std::optional<std::uint32_t> budget, const CostInputs& inputs,
                               const AccessMetres* access, CostObjective objective, LeastCostCells& cells) {
  // Each target keeps its own best record across passes. A round is priced only when
  // lower_least_cost_best accepts its arrival there.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::uint32_t s = targets[i];
    const std::span<std::uint32_t> best = cells.best_of(i);
    for (std::uint32_t r = 0; r <= search.max_rides(); ++r) {
      const std::uint32_t a = search.arrival(r, s);
      if (!lower_least_cost_best(best, r, a)) continue;
      const std::uint32_t travel_time = a - pass;
      // Over-budget candidates are skipped before any reconstruction.
      if (budget && travel_time > *budget) continue;
      JourneyCosts costs = raptor_journey_costs(search, s, r, inputs, access);
      costs.travel_time = travel_time;
      costs.to = s;
      if (auto c = priced(std::move(costs), objective)) offer_least_cost(cells.cells[i], std::move(*c), objective);
    }
  }
}

void raptor_least_cost_points(const RaptorSearch& search, std::uint32_t pass, DestinationLinks& destinations,
                              std::optional<std::uint32_t> budget, const CostInputs& inputs,
                              const AccessMetres* access, CostObjective objective, LeastCostCells& cells) {
  // The first callback supplies arrivals by round and stop. The second gets each destination
  // index, round and link, and prices it like a stop target plus the link's metres.
  destinations.pass([&](std::uint32_t r, std::uint32_t stop) { return search.arrival(r, stop); },
                    [&](std::size_t i, std::uint32_t r, const LinkArrival& link) {
                      if (!lower_least_cost_best(cells.best_of(i), r, link.arrival)) return;
                      const std::uint32_t travel_time = link.arrival - pass;
                      if (budget && travel_time > *budget) return;
                      JourneyCosts costs = raptor_journey_costs(search, link.link->stop, r, inputs, access);
                      costs.walk_distance += link.link->meters;
                      costs.travel_time = travel_time;
                      costs.to = static_cast<std::uint32_t>(i);
                      if (auto c = priced(std::move(costs), objective))
                        offer_least_cost(cells.cells[i], std::move(*c), objective);
                    });
}

std::vector<JourneyCosts> raptor_travel_cost_row(RaptorSlot& slot, const Timetable& timetable,
                                                 const Transfers& transfers, const TransitQuery& query,
                                                 std::span<const std::uint32_t> targets, const CostInputs& inputs) {
  // A single run at the query departure. Unreached targets are left out, so row positions need not
  // match target positions; the to field names each target.
  RaptorSearch& search = prepare_raptor_slot(slot, timetable, transfers, query);
  run_raptor(search, query.departure);
  std::vector<JourneyCosts> row;
  for (std::uint32_t t : targets)
    if (auto c = raptor_cost_to_stop(search, inputs, t)) row.push_back(std::move(*c));
  return row;
}

std::vector<JourneyCosts> raptor_travel_cost_row_from_point(RaptorSlot& slot, const Timetable& timetable,
                                                            const Transfers& transfers, const TransitQuery& query,
                                                            std::span<const std::vector<ReachedStop>> destinations,
                                                            const CostInputs& inputs, const AccessMetres* access) {
  // Works like the stop row, but to holds the destination index and each point's link walk is
  // added.
  RaptorSearch& search = prepare_raptor_slot(slot, timetable, transfers, query);
  run_raptor(search, query.departure);
  std::vector<JourneyCosts> row;
  for (std::size_t i = 0; i < destinations.size(); ++i)
    if (auto c = raptor_cost_to_point(search, static_cast<std::uint32_t>(i), destinations[i], query.departure,
                                      inputs, access))
      row.push_back(std::move(*c));
  return row;
}

std::vector<JourneyCosts> raptor_least_cost_row(RaptorSlot& slot, const Timetable& timetable,
                                                const Transfers& transfers, const TransitQuery& query,
                                                std::uint32_t window, std::span<const std::uint32_t> targets,
                                                std::optional<std::uint32_t> budget, const CostInputs& inputs,
                                                CostObjective objective) {
  RaptorSearch& search = prepare_raptor_slot(slot, timetable, transfers, query);
  LeastCostCells cells(targets.size(), search.max_rides());
  // The search is rerun at every pass departure, and its candidates compete in the same cells as
  // those of earlier passes.
  for (std::uint32_t pass : departure_passes(timetable, query, window)) {
    run_raptor(search, pass);
    raptor_least_cost_targets(search, pass, targets, budget, inputs, nullptr, objective, cells);
  }
  return filled_cells(cells.cells);
}

std::vector<JourneyCosts> raptor_least_cost_row_from_point(RaptorSlot& slot, const Timetable& timetable,
                                                           const Transfers& transfers, const TransitQuery& query,
                                                           std::uint32_t window,
                                                           std::span<const std::vector<ReachedStop>> destinations,
                                                           std::optional<std::uint32_t> budget,
                                                           const CostInputs& inputs, CostObjective objective,
                                                           const AccessMetres* access) {
  RaptorSearch& search = prepare_raptor_slot(slot, timetable, transfers, query);
  LeastCostCells cells(destinations.size(), search.max_rides());
  // The links are built once and reused by every pass.
  DestinationLinks links(destinations, search.max_rides());
  for (std::uint32_t pass : departure_passes(timetable, query, window)) {
    run_raptor(search, pass);
    raptor_least_cost_points(search, pass, links, budget, inputs, access, objective, cells);
  }
  return filled_cells(cells.cells);
}

}  // namespace pelmor
