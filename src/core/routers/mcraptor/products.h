// The entry points of the round-based multicriteria search: the journeys of one origin-destination request and
// the frontier matrix. One context per origin serves all of its departure passes, latest first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "search.h"

namespace pelmor {

// `departures` are the passes latest first (or the query's departure alone); `slack` in whole seconds; the route
// penalties per route (kBannedRoute bans; empty for none). Journeys sorted by departure, arrival, rides.
std::vector<Journey> mcraptor_profile(const DayView& view, const Timetable& timetable, const Transfers& transfers,
                                      const TripGeometry& geometry, std::span<const double> factors,
                                      const TransitQuery& query, std::span<const std::uint32_t> departures,
                                      double bucket, std::uint32_t slack, std::optional<std::uint64_t> max_options,
                                      std::span<const std::uint32_t> route_penalties,
                                      std::optional<std::uint32_t> max_slower);

// Per origin (query order), per destination, the Pareto journeys over (departure, arrival, bucket) in the window.
// Stop mode: one cell per listed destination stop, an empty egress map, slot_count = the number of destination
// stops. Point mode: one egress list per stop of (slot, walk seconds, metres), one cell per destination point.
std::vector<std::vector<std::vector<Journey>>> mcraptor_frontier_matrix(
    const DayView& view, const Timetable& timetable, const Transfers& transfers, const TripGeometry& geometry,
    std::span<const double> factors, std::span<const TransitQuery> queries,
    std::span<const std::uint32_t> destination_stops, const std::vector<std::vector<SlotEgress>>& egress_map,
    bool point_mode, std::uint32_t slot_count, std::uint32_t window, double bucket,
    std::optional<std::uint32_t> max_slower);

}  // namespace pelmor
