/*
 * Links coordinates and stops to the street graph. Each input point is snapped within
 * max_snap_distance and walked along the streets up to a cutoff, then the reached stops are
 * reshaped into the lists that queries need: access and egress seeds, per-stop arrivals after a
 * final walk, per-position walk lists and walking matrices. Stops take part only when they carry
 * both latitude and longitude, and batches of points run on the pool through stoppable_for or
 * walking_matrix, where `poll` can stop them. The file also registers the access_stops method,
 * which runs this linking under a shared borrow of the network.
 */
#include "points.h"

#include <cmath>

#include "../core/pool.h"
#include "../core/streets/link.h"
#include "../core/streets/snap.h"
#include "../core/text.h"
#include "args.h"
#include "entry.h"
#include "object.h"
#include "options.h"
#include "registry.h"

namespace pelmor::py {

std::vector<ReachedStop> link_coordinate(const StreetGraph& graph, double lat, double lon, double speed,
                                         double cutoff, double max_snap_distance, std::string_view label) {
  // Finiteness is checked before snapping, so a NaN never reaches snap_point; the label prefixes
  // both messages.
  if (!std::isfinite(lat) || !std::isfinite(lon)) value_error(cat(label, "lat and lon must be finite"));
  auto snap = snap_point(graph, lat, lon, max_snap_distance);
  if (!snap)
    value_error(cat(label, "(", lat, ", ", lon, ") is farther than ", max_snap_distance,
                    " m from the walking network"));
  // walk_to_stops takes a span of origins; here it is a single snap.
  const Snap origins[] = {*snap};
  return walk_to_stops(graph, origins, speed, cutoff);
}

std::optional<DirectWalk> direct_walk(const StreetGraph& graph, const Coordinate& origin, const Snap& origin_snap,
                                      const Coordinate& destination, const Snap& destination_snap, double speed,
                                      double cutoff) {
  // Equal coordinates give a zero walk without a search, even if the snaps differ.
  if (origin == destination) return DirectWalk{0, 0.0};
  const std::optional<Snap> targets[] = {destination_snap};
  // One target, so the result list has exactly one entry; an empty entry means no walk within the
  // cutoff.
  if (auto w = walk_to_targets(graph, origin_snap, targets, speed, cutoff).at(0)) return DirectWalk{w->seconds, w->meters};
  return std::nullopt;
}

std::vector<Journey> walk_domination_filter(std::vector<Journey> journeys, const std::optional<DirectWalk>& walk) {
  if (!walk) return journeys;
  // A tie drops the journey too. Example: a 600 s walk removes a journey from 08:00 to 08:10 (600
  // s) and keeps one taking 599 s.
  std::erase_if(journeys, [&](const Journey& j) { return j.arrival - j.departure >= walk->seconds; });
  return journeys;
}

std::unordered_map<std::uint32_t, double> link_meters(const std::vector<ReachedStop>& links) {
  std::unordered_map<std::uint32_t, double> out;
  // emplace keeps the first metres for a stop that appears twice.
  for (const ReachedStop& r : links) out.emplace(r.stop, r.meters);
  return out;
}

std::vector<StopSeconds> access_seeds(const std::vector<ReachedStop>& links) {
  std::vector<StopSeconds> out;
  out.reserve(links.size());
  for (const ReachedStop& r : links) out.push_back({r.stop, r.seconds});
  return out;
}

std::optional<Coordinate> stop_coordinate(const Network& net, std::uint32_t stop) {
  const gtfs::Stop& s = at(net.feed.stops, stop);
  if (!s.latitude || !s.longitude) return std::nullopt;
  return Coordinate{*s.latitude, *s.longitude};
}

void relax_final_walk(std::vector<std::optional<std::uint32_t>>& arrivals, const StopLinks& links) {
  // The copy is what keeps walks from chaining: every candidate reads pre-walk arrivals, never
  // ones already relaxed in this pass.
  const std::vector<std::optional<std::uint32_t>> before = arrivals;
  for (std::size_t i = 0; i < links.size() && i < arrivals.size(); ++i) {
    if (!links[i]) continue;
    std::optional<std::uint32_t> best;
    for (const StopSeconds& walk : *links[i]) {
      const auto& from = at(before, walk.stop);
      // Example: links of stop 5 are (2, 60 s) and (3, 30 s), with arrivals 1000 at stop 2 and
      // 1040 at stop 3; the candidates are 1060 and 1070, so stop 5 gets 1060.
      if (!from || walk.seconds >= kUnreached - *from) continue;  // overflows or lands on "unreached"
      const std::uint32_t t = *from + walk.seconds;
      if (!best || t < *best) best = t;
    }
    // An empty list, or one whose candidates were all skipped, leaves best empty and makes the
    // stop unreached.
    arrivals[i] = best;
  }
}

namespace {

// The coordinates of the listed stops that have one, in list order, and per list position the rank of its
// coordinate among them.
struct ListCoordinates {
  // Only the coordinates that exist, packed without gaps, which is the form walking searches take.
  std::vector<LatLon> points;
  // Same length as the stop list; entry i indexes points, or is empty for a stop without a
  // coordinate.
  std::vector<std::optional<std::uint32_t>> rank;
};

// Example: stops [7 without coordinate, 9, 4] give rank [none, 0, 1] and two points. A repeated
// stop gets a point for each position.
ListCoordinates list_coordinates(const Network& net, std::span<const std::uint32_t> stops) {
  ListCoordinates out;
  out.rank.reserve(stops.size());
  for (std::uint32_t s : stops) {
    auto p = stop_coordinate(net, s);
    if (!p) {
      out.rank.emplace_back();
      continue;
    }
    out.rank.emplace_back(static_cast<std::uint32_t>(out.points.size()));
    out.points.push_back({std::get<0>(*p), std::get<1>(*p)});
  }
  return out;
}

// One walking search per point on the pool, results in point order.
std::vector<PointStops> link_points(const StreetGraph& graph, std::span<const LatLon> points, double speed,
                                    double cutoff, double max_snap_distance, const StopPoll& poll) {
  // Presized so each task writes only its own slot, and the pool needs no locking.
  std::vector<PointStops> linked(points.size());
  stoppable_for(
      points.size(),
      [&](std::size_t i) { linked[i] = link_point_fold(graph, points[i], speed, cutoff, max_snap_distance); },
      poll);
  return linked;
}

}  // namespace

StopLinks link_all_stops(const Network& net, const StreetGraph& graph, double speed, double cutoff,
                         double max_snap_distance, const StopPoll& poll) {
  // Stops and points stay index-aligned: points[i] is the coordinate of stops[i].
  const std::uint32_t stop_count = net.tt().stop_count;
  std::vector<std::uint32_t> stops;
  std::vector<LatLon> points;
  for (std::uint32_t s = 0; s < stop_count; ++s) {
    if (auto p = stop_coordinate(net, s)) {
      stops.push_back(s);
      points.push_back({std::get<0>(*p), std::get<1>(*p)});
    }
  }
  std::vector<PointStops> linked = link_points(graph, points, speed, cutoff, max_snap_distance, poll);
  // Stops without a coordinate stay empty; a coordinate that does not snap gets an empty list,
  // which relax_final_walk treats as unreached.
  StopLinks out(stop_count);
  for (std::size_t i = 0; i < stops.size(); ++i) {
    std::vector<StopSeconds> walks;
    if (linked[i]) walks = access_seeds(*linked[i]);
    out[stops[i]] = std::move(walks);
  }
  return out;
}

void validate_points(std::span<const Coordinate> points) {
  for (std::size_t i = 0; i < points.size(); ++i) {
    auto [lat, lon] = points[i];
    // Only the first bad index is reported.
    if (!std::isfinite(lat) || !std::isfinite(lon)) value_error(cat("point ", i, " has non-finite coordinates"));
  }
}

bool any_stop_snaps(const Network& net, const StreetGraph& graph, std::span<const std::uint32_t> stops,
                    double max_snap_distance) {
  for (std::uint32_t s : stops) {
    auto p = stop_coordinate(net, s);
    // Stops without a coordinate are skipped; the loop returns at the first snap.
    if (p && snap_point(graph, std::get<0>(*p), std::get<1>(*p), max_snap_distance)) return true;
  }
  return false;
}

std::vector<std::vector<PositionWalk>> stop_walking_matrix(const Network& net, const StreetGraph& graph,
                                                           std::span<const std::uint32_t> origins,
                                                           std::span<const std::uint32_t> destinations, double speed,
                                                           double cutoff, double max_snap_distance,
                                                           const StopPoll& poll) {
  const ListCoordinates from = list_coordinates(net, origins);
  const ListCoordinates to = list_coordinates(net, destinations);
  // The matrix is indexed by rank; the loops below map ranks back to list positions, so the output
  // holds positions.
  auto matrix = walking_matrix(graph, from.points, to.points, speed, cutoff, max_snap_distance, poll);
  std::vector<std::vector<PositionWalk>> out(origins.size());
  for (std::size_t o = 0; o < origins.size(); ++o) {
    if (!from.rank[o]) continue;
    const auto& row = at(matrix, *from.rank[o]);
    for (std::size_t d = 0; d < destinations.size(); ++d) {
      if (!to.rank[d]) continue;
      if (const auto& walk = at(row, *to.rank[d]))
        out[o].push_back({static_cast<std::uint32_t>(d), walk->seconds, walk->meters});
    }
  }
  return out;
}

// Each snapped position adds itself to every stop it reaches, so the output is indexed by
// timetable stop, not by position.
std::vector<std::vector<PositionWalk>> link_stop_list(const Network& net, const StreetGraph& graph,
                                                      std::span<const std::uint32_t> stops, double speed,
                                                      double cutoff, double max_snap_distance, const StopPoll& poll) {
  const ListCoordinates coords = list_coordinates(net, stops);
  const std::vector<PointStops> linked = link_points(graph, coords.points, speed, cutoff, max_snap_distance, poll);
  std::vector<std::vector<PositionWalk>> out(net.tt().stop_count);
  for (std::size_t pos = 0; pos < stops.size(); ++pos) {
    if (!coords.rank[pos]) continue;
    const PointStops& links = linked[*coords.rank[pos]];
    if (!links) continue;
    for (const ReachedStop& r : *links)
      at(out, r.stop).push_back({static_cast<std::uint32_t>(pos), r.seconds, r.meters});
  }
  // A second pass, so no-coordinate positions come after all linked ones in each stop's list; each
  // sits on its own stop at 0 s, 0 m.
  for (std::size_t pos = 0; pos < stops.size(); ++pos)
    if (!coords.rank[pos]) at(out, stops[pos]).push_back({static_cast<std::uint32_t>(pos), 0, 0.0});
  return out;
}

KeyedStopLinks link_stop_list_keyed(const Network& net, const StreetGraph& graph, std::span<const std::uint32_t> stops,
                                    double speed, double cutoff, double max_snap_distance, const StopPoll& poll) {
  const ListCoordinates coords = list_coordinates(net, stops);
  const std::vector<PointStops> linked = link_points(graph, coords.points, speed, cutoff, max_snap_distance, poll);
  KeyedStopLinks out;
  out.links.reserve(stops.size());
  out.linked.reserve(stops.size());
  for (std::size_t pos = 0; pos < stops.size(); ++pos) {
    // Null for a stop without a coordinate; an empty PointStops for one that does not snap. Both
    // take the fallback below.
    const PointStops* links = coords.rank[pos] ? &linked[*coords.rank[pos]] : nullptr;
    if (links && *links) {
      std::vector<LinkTriple> triples;
      triples.reserve((*links)->size());
      for (const ReachedStop& r : **links) triples.push_back({r.stop, r.seconds, r.meters});
      out.links.push_back(std::move(triples));
      out.linked.push_back(true);
    } else {
      // The fallback keeps every position usable by walking nowhere from its own stop.
      out.links.push_back({{stops[pos], 0, 0.0}});
      out.linked.push_back(false);
    }
  }
  return out;
}

// Index order, so the result ascends.
std::vector<std::uint32_t> unsnapped_indices(std::span<const PointStops> links) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < links.size(); ++i)
    if (!links[i]) out.push_back(static_cast<std::uint32_t>(i));
  return out;
}

std::vector<std::vector<LinkTriple>> point_link_lists(std::span<const PointStops> links) {
  std::vector<std::vector<LinkTriple>> out(links.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    // A point that did not snap keeps its empty list, so positions still line up with the input.
    if (!links[i]) continue;
    out[i].reserve(links[i]->size());
    for (const ReachedStop& r : *links[i]) out[i].push_back({r.stop, r.seconds, r.meters});
  }
  return out;
}

namespace {

// ---------------------------------------------------------------------------------------------------------------
// access_stops

constexpr const char* kAccessStopsParams[] = {"lat", "lon", "walking_speed_kmph", "max_walking_time",
                                              "max_snap_distance"};
const Signature kAccessStops{"TransportNetwork.access_stops()", kAccessStopsParams, 2};
// The first line up to "--" followed by a blank line is CPython's text signature, which Python
// reads as the method's signature.
constexpr const char* kAccessStopsDoc =
    "access_stops($self, lat, lon, walking_speed_kmph=3.6, max_walking_time=7200.0, max_snap_distance=1600.0)\n"
    "--\n\n"
    "The stops reachable on foot from a coordinate: a dict from stop id to walking seconds, in\n"
    "stop order, for every stop within max_walking_time seconds at walking_speed_kmph. The\n"
    "coordinate is snapped to the nearest street within max_snap_distance metres; the walk\n"
    "runs along the street network and through each stop's link. Raises ValueError without a\n"
    "street network, for invalid walking options and for a coordinate that is not finite or\n"
    "lies farther than max_snap_distance from the streets.";

Ref access_stops_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<5> a(kAccessStops, args, nargs, kwnames);
  // The borrow is taken after argument parsing and held to the end, including while stop id
  // strings are cached.
  SharedBorrow net(self);
  auto lat = a.get<double>(0);
  auto lon = a.get<double>(1);
  auto speed_kmph = a.get_or<double>(2, 3.6);
  auto max_walking_time = a.get_or<double>(3, 7200.0);
  auto max_snap_distance = a.get_or<double>(4, 1600.0);

  // Checks run streets first, then walking options, then the coordinate, so with several faults
  // the first of these raises.
  const StreetGraph& graph = require_streets(*net);
  double speed = validate_walking_options(speed_kmph, max_walking_time, max_snap_distance);
  auto links = link_coordinate(graph, lat, lon, speed, max_walking_time, max_snap_distance, "");
  Ref out = dict();
  // Insertion follows the links, which come sorted by stop, so the dict is in stop order; seconds
  // become Python ints.
  for (const ReachedStop& r : links) dict_set(out, stop_id_object(*net, r.stop), integer(r.seconds));
  return out;
}

// A static block, so the method is registered when this file's statics are initialised.
const RegisterBlock kPointsBlock({
    method("access_stops", fastcall_entry<access_stops_impl>, kAccessStopsDoc),
});

}  // namespace
}  // namespace pelmor::py
