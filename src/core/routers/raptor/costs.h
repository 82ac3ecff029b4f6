// Costs of the journeys a round-based search found: the earliest journey to each target of the travel-cost
// matrices, and the candidates of a window's departure passes among which the least-cost matrices keep, per
// target, the lowest emissions or fare within a travel-time budget.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../../streets/search.h"
#include "../costs.h"
#include "search.h"

namespace pelmor {

// The costs of the label chain ending at (round, stop), with to = stop and travel_time 0. `access` (null for stop
// origins) gives the metres of the access link at the chain's origin stop.
JourneyCosts raptor_journey_costs(const RaptorSearch& search, std::uint32_t stop, std::uint32_t round,
                                  const CostInputs& inputs, const AccessMetres* access);

// The earliest journey to `target` after one run, with the fewest rides among the earliest; travel time from the
// search query's departure. None when unreached.
std::optional<JourneyCosts> raptor_cost_to_stop(const RaptorSearch& search, const CostInputs& inputs,
                                                std::uint32_t target);

// The earliest journey to a destination point through its egress links (the earlier link on equal arrivals), with
// the link's metres walked on, to = `point` and the travel time from `departure`. None when no link is reached.
std::optional<JourneyCosts> raptor_cost_to_point(const RaptorSearch& search, std::uint32_t point,
                                                 std::span<const ReachedStop> links, std::uint32_t departure,
                                                 const CostInputs& inputs, const AccessMetres* access);

// Offers the candidates of the pass that departed at `pass` (just run on `search`) to the cells of the target
// stops: per round, an arrival strictly earlier than any offered with as many rides or fewer, within the budget
// (inclusive), with a non-NaN objective.
void raptor_least_cost_targets(const RaptorSearch& search, std::uint32_t pass, std::span<const std::uint32_t> targets,
                               std::optional<std::uint32_t> budget, const CostInputs& inputs,
                               const AccessMetres* access, CostObjective objective, LeastCostCells& cells);

// The same per destination point: rounds 1 .. max_rides only (walking alone is not a candidate), a round's arrival
// at the point through its best egress link, whose metres are walked on.
void raptor_least_cost_points(const RaptorSearch& search, std::uint32_t pass, DestinationLinks& destinations,
                              std::optional<std::uint32_t> budget, const CostInputs& inputs,
                              const AccessMetres* access, CostObjective objective, LeastCostCells& cells);

// The travel_cost_matrix worker: one run at query.departure, the costs of the reached targets in target order.
std::vector<JourneyCosts> raptor_travel_cost_row(RaptorSlot& slot, const Timetable& timetable,
                                                 const Transfers& transfers, const TransitQuery& query,
                                                 std::span<const std::uint32_t> targets, const CostInputs& inputs);

// The travel_cost_matrix_from_points worker: the costs of the reached points in point order (to = point index).
std::vector<JourneyCosts> raptor_travel_cost_row_from_point(RaptorSlot& slot, const Timetable& timetable,
                                                            const Transfers& transfers, const TransitQuery& query,
                                                            std::span<const std::vector<ReachedStop>> destinations,
                                                            const CostInputs& inputs, const AccessMetres* access);

// The least_cost_matrix worker: the departure passes of the window, descending, on one search without reset; the
// filled cells in target order.
std::vector<JourneyCosts> raptor_least_cost_row(RaptorSlot& slot, const Timetable& timetable,
                                                const Transfers& transfers, const TransitQuery& query,
                                                std::uint32_t window, std::span<const std::uint32_t> targets,
                                                std::optional<std::uint32_t> budget, const CostInputs& inputs,
                                                CostObjective objective);

// The least_cost_matrix_from_points worker: the filled cells in point order.
std::vector<JourneyCosts> raptor_least_cost_row_from_point(RaptorSlot& slot, const Timetable& timetable,
                                                           const Transfers& transfers, const TransitQuery& query,
                                                           std::uint32_t window,
                                                           std::span<const std::vector<ReachedStop>> destinations,
                                                           std::optional<std::uint32_t> budget,
                                                           const CostInputs& inputs, CostObjective objective,
                                                           const AccessMetres* access);

}  // namespace pelmor
