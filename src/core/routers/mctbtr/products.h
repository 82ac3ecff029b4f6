// What the query methods call on the trip-based multicriteria engine: the journeys of one origin-destination request,
// the frontier matrix and the least-emissions cost matrix, with the reconstructions of a target entry into a
// journey and of a least-emissions slot into costs. Callers build the engine (new_mctbtr_engine or
// mctbtr_engine_over a cached set), validate, and release the interpreter lock first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../costs.h"
#include "../journey.h"
#include "../mc_bounds.h"
#include "engine.h"

namespace pelmor {

// Journeys sorted by departure, arrival, rides. `departures` are the passes latest first (or the query's departure
// alone). Never prints statistics. Throws Stopped when `poll`, asked before each pass, answers true.
std::vector<Journey> mctbtr_profile(const McTbtrEngine& engine, const TransitQuery& query,
                                    std::span<const std::uint32_t> departures, double bucket,
                                    std::optional<std::uint32_t> max_slower, const McTbtrProfiling& profiling = {},
                                    const StopPoll& poll = {});

// The shared part of a frontier matrix: slots and egress, read by every origin's row.
struct McTbtrFrontierPlan {
  const McTbtrEngine* engine = nullptr;
  std::vector<std::uint32_t> stop_slots;        // per stop: 1-based slot, 0 for none
  std::vector<std::uint32_t> destination_slot;  // stop mode: per listed destination its slot
  const std::vector<std::vector<SlotEgress>>* egress = nullptr;  // point mode: per stop
  std::vector<SlotStopEgress> slot_egress;                       // for the bounds
  std::uint32_t slots = 0;
  std::size_t destinations = 0;
  bool point_mode = false;
  std::uint32_t window = 0;
  double bucket = 0.0;
  std::optional<std::uint32_t> max_slower;
  McTbtrProfiling profiling;
  // For McTbtrFrontier, both empty where the engine bounds no rides.
  std::vector<std::uint8_t> rides_to_slots;  // per stop
  std::vector<std::uint8_t> rides_ahead;     // per pattern stop
};

struct McTbtrFrontierRow {
  std::vector<std::vector<Journey>> cells;
  McTbtrStats stats;
};

// Stop mode and point mode as for mctbtr_frontier_matrix; the engine and egress map must outlive the plan.
McTbtrFrontierPlan mctbtr_frontier_plan(const McTbtrEngine& engine, std::span<const std::uint32_t> destination_stops,
                                        const std::vector<std::vector<SlotEgress>>& egress_map, bool point_mode,
                                        std::uint32_t slot_count, std::uint32_t window, double bucket,
                                        std::optional<std::uint32_t> max_slower, const McTbtrProfiling& profiling);

// One origin's cells; `workspace` is the calling worker's. Throws Stopped when `poll`, asked before each departure
// pass, answers true.
McTbtrFrontierRow mctbtr_frontier_row(const McTbtrFrontierPlan& plan, McTbtrWorkspace& workspace,
                                      const TransitQuery& query, const StopPoll& poll = {});

// The merged "frontier_matrix" statistics line when the plan's profiling asks for it, zero rows included.
void report_mctbtr_frontier(const McTbtrFrontierPlan& plan, std::span<const McTbtrFrontierRow> rows);

// Per origin (query order), per destination, the Pareto journeys over (departure, arrival, bucket) in the window.
// Stop mode: one cell per listed destination stop (repeats copied), an empty egress map, slot_count = the number of
// destination stops. Point mode: one egress list per stop of (slot, walk seconds, metres), one cell per point.
// Prints the "frontier_matrix" statistics line when `profiling` asks for it, zero origins included.
std::vector<std::vector<std::vector<Journey>>> mctbtr_frontier_matrix(
    const McTbtrEngine& engine, std::span<const TransitQuery> queries,
    std::span<const std::uint32_t> destination_stops, const std::vector<std::vector<SlotEgress>>& egress_map,
    bool point_mode, std::uint32_t slot_count, std::uint32_t window, double bucket,
    std::optional<std::uint32_t> max_slower, const McTbtrProfiling& profiling = {});

// The shared part of a least-emissions matrix; the engine and cost inputs must outlive it.
struct McTbtrLeastEmissionsPlan {
  const McTbtrEngine* engine = nullptr;
  const CostInputs* inputs = nullptr;
  std::vector<std::uint32_t> destinations;
  StopSlots slots;
  std::uint32_t window = 0;
  std::optional<std::uint32_t> budget;
  double bucket = 0.0;
  bool count_ops = false;
  // For McTbtrLeastEmissions, as in McTbtrFrontierPlan.
  std::vector<std::uint8_t> rides_to_slots;
  std::vector<std::uint8_t> rides_ahead;
};

McTbtrLeastEmissionsPlan mctbtr_least_emissions_plan(const McTbtrEngine& engine, const CostInputs& inputs,
                                                      std::span<const std::uint32_t> destination_stops,
                                                      std::uint32_t window, std::optional<std::uint32_t> budget,
                                                      double bucket, const McTbtrProfiling& profiling);

// One origin's records as in mctbtr_least_emissions_matrix; `workspace` is the calling worker's. Throws Stopped
// when `poll`, asked before each departure pass, answers true.
std::vector<JourneyCosts> mctbtr_least_emissions_row(const McTbtrLeastEmissionsPlan& plan,
                                                     McTbtrWorkspace& workspace, const TransitQuery& query,
                                                     const StopPoll& poll = {});

// Per origin, per destination stop in order (repeats included), the costs of the lowest-grams label within the
// budget (travel seconds), ties to the shorter travel time; unreached destinations are left out. The queries must
// have their access over installed footpaths as [(origin stop, 0)]: no access metres are added.
std::vector<std::vector<JourneyCosts>> mctbtr_least_emissions_matrix(
    const McTbtrEngine& engine, const CostInputs& inputs, std::span<const TransitQuery> queries,
    std::span<const std::uint32_t> destination_stops, std::uint32_t window, std::optional<std::uint32_t> budget,
    double bucket, const McTbtrProfiling& profiling = {});

Journey mctbtr_journey(const McTbtrEngine& engine, const McTbtrTargetEntry& entry,
                       std::span<const McTripSegment> segments);

std::optional<JourneyCosts> mctbtr_journey_costs(const McTbtrEngine& engine, const CostInputs& inputs,
                                                 std::span<const McTripSegment> segments, std::uint32_t stop,
                                                 const LeastEmissionsSlot& slot);

}  // namespace pelmor
