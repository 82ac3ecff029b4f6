// Costs of the journeys a trip-based row query found, and the trip-based workers of the travel-cost and
// least-cost matrices. A journey is walked from its winner through the segments it rode: a change walks the
// footpath from the stop one trip was left at to the stop the next was boarded at (nothing at the same stop), and
// the access link is counted at the seed's stop. Same record, sums and candidate rule as the round-based code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../../streets/search.h"
#include "../costs.h"
#include "engine.h"

namespace pelmor {

// The costs of the chain ending at (stop, slot) of the scratch's last row query, with to = stop and travel_time 0.
JourneyCosts tbtr_journey_costs(const TbtrEngine& engine, const QueryScratch& scratch, std::uint32_t stop,
                                std::uint32_t slot, const CostInputs& inputs, const AccessMetres* access);

// The earliest journey to a destination point through its egress links (the earlier link on equal arrivals),
// with the link's metres walked on, to = `point` and the travel time from `departure`.
std::optional<JourneyCosts> tbtr_point_costs(const TbtrEngine& engine, const QueryScratch& scratch,
                                             std::uint32_t point, std::span<const ReachedStop> links,
                                             std::uint32_t departure, const CostInputs& inputs,
                                             const AccessMetres* access);

using TbtrSlot = std::optional<QueryScratch>;

// The travel_cost_matrix worker: one row query at query.departure, the costs of the reached targets in target
// order, each at the first slot of its earliest arrival.
std::vector<JourneyCosts> tbtr_travel_cost_row(TbtrSlot& slot, const TbtrEngine& engine, const TransitQuery& query,
                                               std::span<const std::uint32_t> targets, const CostInputs& inputs);

// The travel_cost_matrix_from_points worker: the reached points in point order (to = point index).
std::vector<JourneyCosts> tbtr_travel_cost_row_from_point(TbtrSlot& slot, const TbtrEngine& engine,
                                                          const TransitQuery& query,
                                                          std::span<const std::vector<ReachedStop>> destinations,
                                                          const CostInputs& inputs, const AccessMetres* access);

// The least_cost_matrix worker: the window's departure passes, descending, on one scratch without reset.
std::vector<JourneyCosts> tbtr_least_cost_row(TbtrSlot& slot, const TbtrEngine& engine, const TransitQuery& query,
                                              std::uint32_t window, std::span<const std::uint32_t> targets,
                                              std::optional<std::uint32_t> budget, const CostInputs& inputs,
                                              CostObjective objective);

// The least_cost_matrix_from_points worker: slots from 1 on (walking alone is not a candidate).
std::vector<JourneyCosts> tbtr_least_cost_row_from_point(TbtrSlot& slot, const TbtrEngine& engine,
                                                         const TransitQuery& query, std::uint32_t window,
                                                         std::span<const std::vector<ReachedStop>> destinations,
                                                         std::optional<std::uint32_t> budget,
                                                         const CostInputs& inputs, CostObjective objective,
                                                         const AccessMetres* access);

}  // namespace pelmor
