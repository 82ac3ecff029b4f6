// Linking coordinates and stops to the street network: the walks a door-to-door query starts and ends with, and
// the exact messages for a coordinate that cannot be used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "../core/routers/journey.h"
#include "../core/routers/query.h"
#include "../core/streets/link.h"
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

// ValueError "point {} has non-finite coordinates" for the first point whose lat or lon is NaN or infinite.
void validate_points(std::span<const Coordinate> points);

// Links as (stop, seconds) access or egress entries, in link order.
std::vector<StopSeconds> access_seeds(const std::vector<ReachedStop>& links);

// A stop's (lat, lon) when both are present.
std::optional<Coordinate> stop_coordinate(const Network& net, std::uint32_t stop);

// Whether any of the stops has a coordinate that snaps within max_snap_distance; stops to the first that does.
bool any_stop_snaps(const Network& net, const StreetGraph& graph, std::span<const std::uint32_t> stops,
                    double max_snap_distance);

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
// With a two-hour walking limit this is seconds of work on a city's stops: `poll` (if any) is asked while it runs,
// and answering true throws Stopped.
StopLinks link_all_stops(const Network& net, const StreetGraph& graph, double speed, double cutoff,
                         double max_snap_distance, const StopPoll& poll);

// A walk to a position of a stop or point list, or the walk of a link to a stop.
struct PositionWalk {
  std::uint32_t position;
  std::uint32_t seconds;
  double meters;
  friend bool operator==(const PositionWalk&, const PositionWalk&) = default;
};
struct LinkTriple {
  std::uint32_t stop;
  std::uint32_t seconds;
  double meters;
  friend bool operator==(const LinkTriple&, const LinkTriple&) = default;
};

// The three below walk up to the walking limit from each listed stop on the pool; `poll` (if any) is asked while
// they run, and answering true throws Stopped.

// Per origin position, the destination positions it walks to, in destination order; origins and destinations
// without a coordinate walk nowhere. One walking_matrix over the coordinates on the pool.
std::vector<std::vector<PositionWalk>> stop_walking_matrix(const Network& net, const StreetGraph& graph,
                                                           std::span<const std::uint32_t> origins,
                                                           std::span<const std::uint32_t> destinations, double speed,
                                                           double cutoff, double max_snap_distance,
                                                           const StopPoll& poll = {});

// Per timetable stop, the list positions that walk to it: first the linked positions in position order, then the
// positions whose own stop has no coordinate (0 s, 0 m). A position whose coordinate does not snap is nowhere.
std::vector<std::vector<PositionWalk>> link_stop_list(const Network& net, const StreetGraph& graph,
                                                      std::span<const std::uint32_t> stops, double speed,
                                                      double cutoff, double max_snap_distance, const StopPoll& poll = {});

// Per list position: its links and true when its stop has a coordinate that snaps, else its own stop at 0 s, 0 m
// and false.
struct KeyedStopLinks {
  std::vector<std::vector<LinkTriple>> links;
  std::vector<bool> linked;
};
KeyedStopLinks link_stop_list_keyed(const Network& net, const StreetGraph& graph, std::span<const std::uint32_t> stops,
                                    double speed, double cutoff, double max_snap_distance, const StopPoll& poll = {});

// The positions, ascending, of the points that did not snap.
std::vector<std::uint32_t> unsnapped_indices(std::span<const PointStops> links);

// Per point its links as triples, empty for a point that did not snap.
std::vector<std::vector<LinkTriple>> point_link_lists(std::span<const PointStops> links);

}  // namespace pelmor::py
