// Linking coordinates and stops to the street network: the walks a door-to-door query starts and ends with, and
// the exact messages for a coordinate that cannot be used.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "../core/routers/journey.h"
#include "../core/routers/query.h"
#include "../core/streets/snap.h"
#include "../core/streets/search.h"
#include "network.h"

namespace pelmor::py {

// A (lat, lon) argument: a tuple of exactly two numbers.
using Coordinate = std::tuple<double, double>;

// The stops the coordinate walks to within the cutoff, sorted by stop (possibly none). ValueError
// "{label}lat and lon must be finite" before snapping, then "{label}({lat}, {lon}) is farther than {max} m from
// the walking network" when it does not snap. The label carries its own trailing blank.
std::vector<ReachedStop> link_coordinate(const StreetGraph& graph, double lat, double lon, double speed,
                                         double cutoff, double max_snap_distance, std::string_view label);

// Links as (stop, seconds) access or egress entries, in link order.
std::vector<StopSeconds> access_seeds(const std::vector<ReachedStop>& links);

// A stop's (lat, lon) when both are present.
std::optional<Coordinate> stop_coordinate(const Network& net, std::uint32_t stop);

// A walk that beats a journey: (seconds, metres) straight from the origin to the destination.
struct DirectWalk {
  std::uint32_t seconds;
  double meters;
};

// (0 s, 0 m) for equal coordinates (0.0 equals -0.0), else the walk between the snaps within the cutoff, if any.
std::optional<DirectWalk> direct_walk(const StreetGraph& graph, const Coordinate& origin, const Snap& origin_snap,
                                      const Coordinate& destination, const Snap& destination_snap, double speed,
                                      double cutoff);

// A journey stays only when it arrives sooner after its own departure than walking would.
std::vector<Journey> walk_domination_filter(std::vector<Journey> journeys, const std::optional<DirectWalk>& walk);

// Walking metres by stop of a linked point's reached stops.
std::unordered_map<std::uint32_t, double> link_meters(const std::vector<ReachedStop>& links);

// Per timetable stop: none without a coordinate, else the (stop, seconds) walks that reach its coordinate.
using StopLinks = std::vector<std::optional<std::vector<StopSeconds>>>;

// Turns stop arrivals into arrivals at the stops' coordinates: each linked stop takes the least arrival at a stop
// that walks to it plus that walk, read from the arrivals before any change (walks do not chain); sums that pass
// or reach 4294967295 do not count, and a stop with an empty list becomes unreached. Stops without a coordinate
// keep their arrival.
void relax_final_walk(std::vector<std::optional<std::uint32_t>>& arrivals, const StopLinks& links);

// Every stop linked from its own coordinate, one walking search per coordinate on the pool; the tasks touch no
// Python object, so the caller may keep the interpreter lock. A coordinate that does not snap gives an empty list.
StopLinks link_all_stops(const Network& net, const StreetGraph& graph, double speed, double cutoff,
                         double max_snap_distance);

}  // namespace pelmor::py
