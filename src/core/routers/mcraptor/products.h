// The entry points of the round-based multicriteria search: the journeys of one origin-destination request, the
// frontier matrix and the least-emissions matrix. One context serves all departure passes of an origin, latest
// first; a matrix's workers keep theirs from origin to origin.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../costs.h"
#include "../../pool.h"
#include "../mc_bounds.h"
#include "search.h"
#include "stats.h"

namespace pelmor {

// `departures` are the passes latest first (or the query's departure alone); `slack` in whole seconds; the route
// penalties per route (kBannedRoute bans; empty for none); `rows` as in mc_network. Journeys sorted by departure,
// arrival, rides.
std::vector<Journey> mcraptor_profile(const DayView& view, const Timetable& timetable, const Transfers& transfers,
                                      const TripGeometry& geometry, std::span<const double> factors,
                                      const TransitQuery& query, std::span<const std::uint32_t> departures,
                                      double bucket, std::uint32_t slack, std::optional<std::uint64_t> max_options,
                                      std::span<const std::uint32_t> route_penalties,
                                      std::optional<std::uint32_t> max_slower, const McRaptorProfiling& profiling = {},
                                      std::shared_ptr<const McRowData> rows = nullptr);
// The same over a network built with mc_network and a context of the caller's, reset first (a caller that keeps
// both saves building them; `context` may be one that another query left). Throws Stopped when `poll`, asked
// before each pass, answers true.
std::vector<Journey> mcraptor_profile(const McNetwork& net, McRaptorContext& context, const TransitQuery& query,
                                      std::span<const std::uint32_t> departures, double bucket, std::uint32_t slack,
                                      std::optional<std::uint64_t> max_options,
                                      std::span<const std::uint32_t> route_penalties,
                                      std::optional<std::uint32_t> max_slower, const McRaptorProfiling& profiling,
                                      const StopPoll& poll = {});

// What every origin of a frontier matrix shares: the network, the slots and the options. Built once per call;
// it must stay in place while rows use it.
struct McFrontierPlan {
  McNetwork net{};
  std::vector<std::uint32_t> stop_slots;          // per stop: 1-based slot, 0 for none
  std::vector<std::uint32_t> destination_slot;    // stop mode: per listed destination its slot
  std::vector<std::vector<SlotEgress>> egress;    // point mode: per stop
  std::vector<SlotStopEgress> slot_egress;        // for the bounds
  std::uint32_t slots = 0;
  bool point_mode = false;
  std::uint32_t window = 0;
  double bucket = 0.0;
  std::optional<std::uint32_t> max_slower;
  McRaptorProfiling profiling;
  // Reset for each origin: a kept context is already paged in, where a new one faults in its pages afresh.
  mutable PerWorker<McRaptorContext> contexts;
};

// One origin's cells (per destination in stop mode, per point in point mode) with its counters and wall time.
struct McFrontierRow {
  std::vector<std::vector<Journey>> cells;
  McOriginProfile profile;
};

// Stop mode: the listed destination stops, an empty egress map, slot_count = the number of destination stops.
// Point mode: one egress list per stop of (slot, walk seconds, metres), slot_count destination points.
McFrontierPlan mcraptor_frontier_plan(const DayView& view, const Timetable& timetable, const Transfers& transfers,
                                      const TripGeometry& geometry, std::span<const double> factors,
                                      std::span<const std::uint32_t> destination_stops,
                                      const std::vector<std::vector<SlotEgress>>& egress_map, bool point_mode,
                                      std::uint32_t slot_count, std::uint32_t window, double bucket,
                                      std::optional<std::uint32_t> max_slower, const McRaptorProfiling& profiling);

// Throws Stopped when `poll`, asked before each departure pass, answers true.
McFrontierRow mcraptor_frontier_row(const McFrontierPlan& plan, const TransitQuery& query, const StopPoll& poll = {});

// The origin lines, the summary and the merged stats line, when printing was asked for and there are origins.
void report_mcraptor_frontier(const McFrontierPlan& plan, std::span<const McFrontierRow> rows);

// Per origin (query order), per destination, the Pareto journeys over (departure, arrival, bucket) in the window:
// the plan, its rows in parallel on the pool, the report.
std::vector<std::vector<std::vector<Journey>>> mcraptor_frontier_matrix(
    const DayView& view, const Timetable& timetable, const Transfers& transfers, const TripGeometry& geometry,
    std::span<const double> factors, std::span<const TransitQuery> queries,
    std::span<const std::uint32_t> destination_stops, const std::vector<std::vector<SlotEgress>>& egress_map,
    bool point_mode, std::uint32_t slot_count, std::uint32_t window, double bucket,
    std::optional<std::uint32_t> max_slower, const McRaptorProfiling& profiling = {});

// Walking metres of an origin's access links: (stop, metres), the first entry of a stop counts.
using AccessMetreList = std::vector<std::pair<std::uint32_t, double>>;

// One least-emissions destination of an origin.
struct McCostCell {
  double grams;
  std::uint32_t travel_time;
  std::uint32_t label;
  double egress_metres;
};

// The costs of the label chain of the cell: distances ridden and walked (footpaths, access link, egress), fare and
// geometry from the rides; emissions and travel time are the cell's, to = `destination`.
JourneyCosts mcraptor_journey_costs(const McRaptorContext& context, const CostInputs& inputs, const McCostCell& cell,
                                    std::uint32_t destination, const AccessMetreList& access);

// What every origin of a least-emissions matrix shares; built once per call, it must stay in place while rows use
// it, and the cost inputs must outlive it.
struct McLeastEmissionsPlan {
  McNetwork net{};
  const CostInputs* inputs = nullptr;
  std::vector<std::uint32_t> destinations;
  std::vector<std::uint32_t> stop_slots;        // per stop: 1-based slot, 0 for none (point mode: all 0)
  std::vector<std::uint32_t> destination_slot;  // stop mode: per listed destination its slot
  std::vector<std::vector<SlotEgress>> egress;  // per stop
  std::uint32_t slots = 0;
  bool point_mode = false;
  std::uint32_t window = 0;
  std::optional<std::uint32_t> budget;
  double bucket = 0.0;
  McRaptorProfiling profiling;
  mutable PerWorker<McRaptorContext> contexts;  // as a frontier plan's
};

struct McLeastEmissionsRow {
  std::vector<JourneyCosts> costs;
  McRaptorStats stats;
};

// Arguments as for mcraptor_least_emissions_matrix, without the requests.
McLeastEmissionsPlan mcraptor_least_emissions_plan(const DayView& view, const Timetable& timetable,
                                                   const Transfers& transfers, const CostInputs& inputs,
                                                   std::span<const std::uint32_t> destinations,
                                                   const std::vector<std::vector<SlotEgress>>& egress_map,
                                                   bool point_mode, std::uint32_t window,
                                                   std::optional<std::uint32_t> budget, double bucket,
                                                   const McRaptorProfiling& profiling);

// One origin's records with its counters; `access` is its access links' walking metres. Throws Stopped when
// `poll`, asked before each departure pass, answers true.
McLeastEmissionsRow mcraptor_least_emissions_row(const McLeastEmissionsPlan& plan, const TransitQuery& query,
                                                 const AccessMetreList& access, const StopPoll& poll = {});

// The merged stats line when printing was asked for, zero rows included.
void report_mcraptor_least_emissions(const McLeastEmissionsPlan& plan, std::span<const McLeastEmissionsRow> rows);

// Per origin (query order) the costs of the lowest-emissions journey within the budget to every destination that
// has one. `destinations` are stop indices; stop mode gives one record per listed destination (repeats repeated),
// point mode one per point i with to = destinations[i], reached through the egress map (one list per stop).
std::vector<std::vector<JourneyCosts>> mcraptor_least_emissions_matrix(
    const DayView& view, const Timetable& timetable, const Transfers& transfers, const CostInputs& inputs,
    std::span<const TransitQuery> queries, std::span<const std::uint32_t> destinations,
    const std::vector<std::vector<SlotEgress>>& egress_map, std::span<const AccessMetreList> access_metres,
    bool point_mode, std::uint32_t window, std::optional<std::uint32_t> budget, double bucket,
    const McRaptorProfiling& profiling = {});

}  // namespace pelmor
