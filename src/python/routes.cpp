// The routes block: journeys between stops and travel times from a stop, on the round-based engine.
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "../core/routers/raptor/search.h"
#include "../core/streets/link.h"
#include "../core/streets/snap.h"
#include "args.h"
#include "entry.h"
#include "journeys.h"
#include "object.h"
#include "options.h"
#include "points.h"
#include "registry.h"

namespace pelmor::py {
namespace {

// The search the single queries reuse, or one of the call's own while it is busy (a query from a signal handler
// that a window's signal check ran). Its tables grow with the rides allowed, so one sized for many more rides than
// usual is not kept on the network once the query is over.
class QuerySearch {
 public:
  // shared_ is decided once, here: the first live QuerySearch on a network claims the network's
  // slot, and any nested one falls back to own_. keep_ reads max_transfers from the query it is
  // built for, so with the default 7 the slot is kept, while with 20 it is reset on exit.
  QuerySearch(const PyNetwork& net, const TransitQuery& q)
      : net_(net), shared_(!net.query_search_busy), keep_(q.max_transfers <= 15) {
    // Only the destructor clears this flag, so it stays set for exactly the lifetime of the
    // instance that claimed the slot, including when the query unwinds with an exception.
    if (shared_) net_.query_search_busy = true;
  }
  ~QuerySearch() {
    // An instance that used own_ must not touch the shared slot or the flag, because the outer
    // instance still owns them.
    if (!shared_) return;
    // Drops the tables of a search sized for more than 15 transfers, so the next ordinary query
    // starts from a fresh slot instead of holding that memory.
    if (!keep_) net_.query_search.reset();
    net_.query_search_busy = false;
  }
  // A copy would run the destructor twice and clear the busy flag while the original still uses
  // the shared slot.
  QuerySearch(const QuerySearch&) = delete;
  QuerySearch& operator=(const QuerySearch&) = delete;
  // The returned slot stays valid only while this object lives; each query here keeps the object
  // in scope until its result list or dict is built.
  RaptorSlot& slot() { return shared_ ? net_.query_search : own_; }

 private:
  // Held by reference; the network must outlive this object, and its query_search and
  // query_search_busy are changed through this const reference.
  const PyNetwork& net_;
  bool shared_;
  bool keep_;
  // Default-constructed every time but used only when the shared slot was already busy.
  RaptorSlot own_;
};

// The walking options of one call, as given (validated only where a query walks).
struct Walking {
  // Kilometres per hour; it becomes the walking speed only through validate_walking_options.
  double speed_kmph;
  // Seconds; it bounds both the links to stops and the direct walk.
  double max_walking_time;
  // Metres; door_to_door_points uses it before any validation.
  double max_snap_distance;
};

// The footpaths a query relaxes: a whole-day ULTRA set replaces the installed ones.
const Transfers& relaxed_transfers(const Network& net) {
  // This relies on ultra_transfers being set whenever has_whole_day_ultra holds. Every coordinate
  // query and every door-to-door stop query relaxes the same set.
  return has_whole_day_ultra(net) ? *net.ultra_transfers : net.transfers;
}

// Whether a stop query runs door-to-door between the stops' own coordinates: only under a whole-day ULTRA set
// with streets, and only when every stop has a coordinate that snaps within the (unvalidated) snap distance.
std::optional<std::vector<Coordinate>> door_to_door_points(const Network& net, std::initializer_list<std::uint32_t> stops,
                                                           double max_snap_distance) {
  // Returning nullopt sends the caller down its plain stop-to-stop path, which ignores the walking
  // options.
  if (!has_whole_day_ultra(net) || !net.streets) return std::nullopt;
  std::vector<Coordinate> points;
  // The points keep the order of stops, so for {from, to} index 0 is the origin and index 1 the
  // destination. A stop without a coordinate ends the check before any snapping.
  for (std::uint32_t stop : stops) {
    auto point = stop_coordinate(net, stop);
    if (!point) return std::nullopt;
    points.push_back(*point);
  }
  // A failed snap also falls back to the stop query rather than raising, unlike link_coordinate in
  // the coordinate path.
  for (const auto& [lat, lon] : points)
    if (!snap_point(*net.streets, lat, lon, max_snap_distance)) return std::nullopt;
  return points;
}

Ref route_between_coordinates_body(const PyNetwork& net, const Coordinate& origin, const Coordinate& destination,
                                   const std::string& date, const std::string& departure,
                                   std::uint8_t max_transfers, std::optional<std::uint32_t> window,
                                   const Walking& walking, bool geometries) {
  // Input errors surface in a fixed order: missing streets, walking options, origin link,
  // destination link, then time, then date. A call with several bad inputs reports the first one.
  const StreetGraph& graph = require_streets(net);
  const double speed =
      validate_walking_options(walking.speed_kmph, walking.max_walking_time, walking.max_snap_distance);
  const auto& [olat, olon] = origin;
  const auto& [dlat, dlon] = destination;
  // The prefix is prepended to link_coordinate's messages so that the error names which end
  // failed; the trailing space separates it from the rest of the message.
  auto access = link_coordinate(graph, olat, olon, speed, walking.max_walking_time, walking.max_snap_distance,
                                "origin ");
  auto egress = link_coordinate(graph, dlat, dlon, speed, walking.max_walking_time, walking.max_snap_distance,
                                "destination ");
  // The two snap fields start empty and are filled just below, once both snaps are known.
  EndpointBlock endpoints{origin, {}, destination, {}, link_meters(access), link_meters(egress)};
  // Snapping again with the same distance must succeed because linking already snapped this point;
  // require turns a mismatch into an internal failure instead of dereferencing an empty optional.
  auto origin_snap = snap_point(graph, olat, olon, walking.max_snap_distance);
  require(origin_snap.has_value(), "origin linked above");
  auto destination_snap = snap_point(graph, dlat, dlon, walking.max_snap_distance);
  require(destination_snap.has_value(), "destination linked above");
  endpoints.origin_snap = *origin_snap;
  endpoints.destination_snap = *destination_snap;

  std::uint32_t dep = parse_time(departure);
  TransitQuery q;
  q.access = access_seeds(access);
  q.egress = access_seeds(egress);
  // Parsing the date here means an invalid date is reported after every walking and time error.
  ServiceDays days = service_days(net, date);
  q.active_today = std::move(days.today);
  q.active_previous_day = std::move(days.before);
  q.departure = dep;
  q.max_transfers = max_transfers;

  // This is empty when the destination cannot be reached on foot within max_walking_time; the
  // filter and the walking-only entry below then have no effect.
  const std::optional<DirectWalk> walk =
      direct_walk(graph, origin, *origin_snap, destination, *destination_snap, speed, walking.max_walking_time);

  const Transfers& transfers = relaxed_transfers(net);
  // The slot is claimed only after every input check has passed, so a validation error never
  // touches the shared search.
  QuerySearch search(net, q);
  // With a window, the profile search polls for signals between departures under the lock. The
  // filter then drops every ride journey that the direct walk matches or beats.
  std::vector<Journey> journeys = walk_domination_filter(
      window ? raptor_journeys_in_window(search.slot(), net.tt(), transfers, q, *window, paced_locked_signal_poll())
             : raptor_journeys_at(search.slot(), net.tt(), transfers, q),
      walk);
  // The walking-only journey is listed only if no kept journey is ride-free, because such a
  // journey already covers the walk. all_of is true on an empty list, so a reachable destination
  // with no rides yields just the walk.
  const bool show_walk = walk && std::all_of(journeys.begin(), journeys.end(),
                                             [](const Journey& j) { return j.rides() > 0; });
  // The list is sized exactly so that every slot is filled: for two journeys plus the walk, three
  // slots are indexed 0 to 2.
  Ref out = list(static_cast<Py_ssize_t>(journeys.size() + (show_walk ? 1 : 0)));
  Py_ssize_t i = 0;
  if (show_walk) list_set(out, i++, walking_journey_to_dict(net, dep, walk->seconds, walk->meters, endpoints, geometries));
  // Passing the endpoints lets each journey dictionary carry its walked access and egress legs
  // with the snapped street points.
  for (const Journey& j : journeys) list_set(out, i++, journey_to_dict(net, j, geometries, transfers, &endpoints));
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// route_between_stops

constexpr const char* kRouteParams[] = {"from_stop",          "to_stop",          "date",
                                        "departure",          "max_transfers",    "window",
                                        "walking_speed_kmph", "max_walking_time", "max_snap_distance",
                                        "geometries"};
// The 4 matches the leading parameters that have no default in the docstring.
const Signature kRouteBetweenStops{"TransportNetwork.route_between_stops()", kRouteParams, 4};

// The first line and the "--" separator follow CPython's docstring convention, from which it reads
// the method's text signature; the defaults shown there must match the get_or defaults in the
// impl.
constexpr const char* kRouteBetweenStopsDoc =
    "route_between_stops($self, from_stop, to_stop, date, departure, max_transfers=7, window=None, "
    "walking_speed_kmph=3.6, max_walking_time=7200.0, max_snap_distance=1600.0, geometries=True)\n--\n\n"
    "Journeys from one stop to another on a service date (\"YYYY-MM-DD\").\n\n"
    "Without `window`, the Pareto set over arrival and number of rides for the departure\n"
    "(\"HH:MM:SS\"); with `window` seconds, the profile over departure, arrival and rides for\n"
    "departures in [departure, departure + window). A journey boards its first ride at\n"
    "from_stop itself: no footpath is walked before the first ride. It has at most\n"
    "max_transfers + 1 rides and may walk one installed footpath after each ride. Returns a\n"
    "list of journey dictionaries sorted by departure, then rides; the list is empty when no\n"
    "journey exists, as on a date without service (without a whole-day ULTRA set).\n\n"
    "A journey has \"departure\", \"arrival\" (seconds after midnight of the service date;\n"
    "without `window` the departure is the query's, waiting at from_stop included; with it the\n"
    "first ride's departure from from_stop, or the window's last second for a journey that waits\n"
    "for a ride after the window), \"rides\" and \"legs\". Every leg has \"type\",\n"
    "\"departure\", \"arrival\", \"distance\", \"distance_provenance\" and \"geometry\"; an\n"
    "\"access\" leg (0 seconds at from_stop) adds \"to_stop\"; a \"transit\" leg adds \"trip_id\",\n"
    "\"route_id\", \"route_short_name\", \"board_stop\" and \"alight_stop\"; a \"transfer\" leg\n"
    "(a footpath) adds \"from_stop\" and \"to_stop\"; an \"egress\" leg (0 seconds at to_stop)\n"
    "adds \"from_stop\". Distances are metres: a transit leg's from set_trip_distances, a\n"
    "transfer leg's from the footpath, None otherwise. With `geometries` true, a transit leg's\n"
    "geometry is a WKB LineString when leg geometries are installed, and a transfer leg's its\n"
    "walk along the streets when a street network is installed; else None. The walking\n"
    "options are not used. Raises KeyError for an unknown or ambiguous stop id and\n"
    "ValueError for an invalid time or date. Runs with the interpreter lock held; Ctrl-C stops\n"
    "a window between its departures.\n\n"
    "Under a whole-day ULTRA set with a street network, when both stops have coordinates that\n"
    "snap within max_snap_distance, the query is route_between_coordinates between the two\n"
    "stops' coordinates instead, with its walks, its walking-only journey and its errors.\n"
    "A whole-day ULTRA set is computed over every trip whatever its service days: on a date\n"
    "when a trip that ruled a shortcut out does not run, a door-to-door result can arrive\n"
    "later than walking over the full street network would.";

Ref route_between_stops_body(const PyNetwork& net, const std::string& from_stop, const std::string& to_stop,
                             const std::string& date, const std::string& departure, std::uint8_t max_transfers,
                             std::optional<std::uint32_t> window, const Walking& walking, bool geometries) {
  // Both ids are resolved first, so an unknown stop raises KeyError even when the query would have
  // gone door to door.
  std::uint32_t from = resolve_stop_id(net, from_stop);
  std::uint32_t to = resolve_stop_id(net, to_stop);
  // The door-to-door case hands the whole call to the coordinate query, including its time
  // parsing, walking validation and errors.
  if (auto points = door_to_door_points(net, {from, to}, walking.max_snap_distance))
    return route_between_coordinates_body(net, (*points)[0], (*points)[1], date, departure, max_transfers, window,
                                          walking, geometries);
  // On this path the time is parsed before the date, which service_days parses on the next line.
  std::uint32_t dep = parse_time(departure);
  TransitQuery q = stop_query(from, service_days(net, date), dep, max_transfers);
  // The single egress seed is the target stop at 0 seconds, which matches the zero-length egress
  // leg described in the docstring.
  q.egress = {{to, 0}};
  QuerySearch search(net, q);
  // One target: the search drops what cannot reach it in time (the shared slot is reset before a one-to-all row).
  std::vector<Journey> journeys =
      window ? raptor_stop_journeys_in_window(search.slot(), net.tt(), net.transfers, q, *window,
                                              paced_locked_signal_poll())
             : raptor_stop_journeys_at(search.slot(), net.tt(), net.transfers, q);
  Ref out = list(static_cast<Py_ssize_t>(journeys.size()));
  for (std::size_t i = 0; i < journeys.size(); ++i)
    list_set(out, static_cast<Py_ssize_t>(i), journey_to_dict(net, journeys[i], geometries, net.transfers));
  return out;
}

Ref route_between_stops_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Every argument is read and converted before the body runs, so a type error never leaves a
  // query half done.
  Args<10> a(kRouteBetweenStops, args, nargs, kwnames);
  SharedBorrow net(self);
  auto from_stop = a.get<std::string>(0);
  auto to_stop = a.get<std::string>(1);
  auto date = a.get<std::string>(2);
  auto departure = a.get<std::string>(3);
  // These defaults repeat the docstring's values of 7, 3.6, 7200.0, 1600.0 and True; a change
  // needs both places updated.
  auto max_transfers = a.get_or<std::uint8_t>(4, 7);
  auto window = a.get_opt<std::uint32_t>(5);
  // The walking options are always read. They are used only if the call turns out to be a
  // door-to-door one.
  Walking walking{a.get_or<double>(6, 3.6), a.get_or<double>(7, 7200.0), a.get_or<double>(8, 1600.0)};
  auto geometries = a.get_or<bool>(9, true);
  return route_between_stops_body(*net, from_stop, to_stop, date, departure, max_transfers, window, walking,
                                  geometries);
}

// ---------------------------------------------------------------------------------------------------------------
// route_between_coordinates

constexpr const char* kRouteCoordinatesParams[] = {"origin",             "destination",      "date",
                                                   "departure",          "max_transfers",    "window",
                                                   "walking_speed_kmph", "max_walking_time", "max_snap_distance",
                                                   "geometries"};
// The 4 matches origin, destination, date and departure, which have no default.
const Signature kRouteBetweenCoordinates{"TransportNetwork.route_between_coordinates()", kRouteCoordinatesParams, 4};

constexpr const char* kRouteBetweenCoordinatesDoc =
    "route_between_coordinates($self, origin, destination, date, departure, max_transfers=7, window=None, "
    "walking_speed_kmph=3.6, max_walking_time=7200.0, max_snap_distance=1600.0, geometries=True)\n--\n\n"
    "Door-to-door journeys between two (lat, lon) tuples over the street network on a service\n"
    "date (\"YYYY-MM-DD\").\n\n"
    "Both coordinates are snapped to the nearest street within max_snap_distance metres and walk\n"
    "to the stops they reach within max_walking_time seconds at walking_speed_kmph. Without\n"
    "`window`, the Pareto set over arrival and rides for the departure (\"HH:MM:SS\"); with it\n"
    "(seconds), the profile over departures in [departure, departure + window). Journeys that walking\n"
    "straight to the destination would match or beat are dropped, and the walking-only journey,\n"
    "when the destination is within reach on foot, comes first. Walked legs carry their metres\n"
    "and, with `geometries`, their street path as WKB. Rides relax a whole-day ULTRA set when\n"
    "one is computed, else the installed footpaths. Raises ValueError without a street\n"
    "network, for invalid walking options, for a coordinate that cannot be linked, and for an\n"
    "invalid time or date. Runs with the interpreter lock held; Ctrl-C stops a window between\n"
    "its departures.\n"
    "A whole-day ULTRA set is computed over every trip whatever its service days: on a date\n"
    "when a trip that ruled a shortcut out does not run, a door-to-door result can arrive\n"
    "later than walking over the full street network would.";

Ref route_between_coordinates_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Reads the same ten parameters in the same order as route_between_stops, with origin and
  // destination as (lat, lon) coordinates.
  Args<10> a(kRouteBetweenCoordinates, args, nargs, kwnames);
  SharedBorrow net(self);
  auto origin = a.get<Coordinate>(0);
  auto destination = a.get<Coordinate>(1);
  auto date = a.get<std::string>(2);
  auto departure = a.get<std::string>(3);
  auto max_transfers = a.get_or<std::uint8_t>(4, 7);
  auto window = a.get_opt<std::uint32_t>(5);
  Walking walking{a.get_or<double>(6, 3.6), a.get_or<double>(7, 7200.0), a.get_or<double>(8, 1600.0)};
  auto geometries = a.get_or<bool>(9, true);
  return route_between_coordinates_body(*net, origin, destination, date, departure, max_transfers, window, walking,
                                        geometries);
}

// ---------------------------------------------------------------------------------------------------------------
// travel_times_from_stop

constexpr const char* kTravelTimesParams[] = {"from_stop",          "date",
                                              "departure",          "max_transfers",
                                              "walking_speed_kmph", "max_walking_time",
                                              "max_snap_distance"};
// The 3 matches from_stop, date and departure.
const Signature kTravelTimesFromStop{"TransportNetwork.travel_times_from_stop()", kTravelTimesParams, 3};

constexpr const char* kTravelTimesFromStopDoc =
    "travel_times_from_stop($self, from_stop, date, departure, max_transfers=7, walking_speed_kmph=3.6, "
    "max_walking_time=7200.0, max_snap_distance=1600.0)\n--\n\n"
    "Earliest travel times from one stop to every reachable stop for one departure\n"
    "(\"HH:MM:SS\") on a service date (\"YYYY-MM-DD\"), with at most max_transfers + 1 rides and\n"
    "one installed footpath after each ride. The query boards at from_stop itself: no footpath\n"
    "is walked before the first ride. Returns a dict from stop id to seconds after the\n"
    "departure (waiting included), in stop order; the origin maps to 0 and unreached stops are\n"
    "absent, so on a date without service only the origin is there (without a whole-day ULTRA\n"
    "set). The walking options are not used. Raises KeyError for an unknown or ambiguous stop\n"
    "id and ValueError for an invalid time or date.\n\n"
    "Under a whole-day ULTRA set with a street network, when the stop has a coordinate that\n"
    "snaps, the times are door to door: from the stop's coordinate as in\n"
    "travel_times_from_coordinate, and every stop with a coordinate is reported at its\n"
    "coordinate, walked to from the stops that reach it (the origin too, so it can be above 0);\n"
    "a stop whose coordinate does not snap is absent, even where a vehicle reaches it.\n"
    "A whole-day ULTRA set is computed over every trip whatever its service days: on a date\n"
    "when a trip that ruled a shortcut out does not run, a door-to-door result can arrive\n"
    "later than walking over the full street network would.";

// Arrival minus departure for every reached stop, in stop order. Tens of thousands of stops share a few thousand
// distinct travel times, so each distinct value is made into an int object once.
Ref travel_times_dict(const PyNetwork& net, const TimeRow& arrivals, std::uint32_t departure) {
  const std::vector<Ref>& ids = stop_id_objects(net);
  // Every stop index in the row needs an id object; a shorter id list is reported as an index
  // failure before any dict is built.
  if (ids.size() < arrivals.size()) index_out_of_bounds(arrivals.size() - 1, ids.size());
  std::uint32_t longest = 0;
  std::size_t reached = 0;
  // The first pass finds the longest travel time and the count of reached stops, which are the two
  // numbers that size the cache.
  for (const auto& a : arrivals)
    if (a) {
      longest = std::max(longest, *a - departure);
      ++reached;
    }
  // One slot per second up to the longest time, unless that would be far more slots than entries.
  std::vector<Ref> ints(std::size_t{longest} < 4 * reached + 1024 ? std::size_t{longest} + 1 : 0);
  Ref out = dict();
  // Stops are visited by index, and the dict keeps insertion order, so its keys come out in stop
  // order.
  for (std::uint32_t s = 0; s < arrivals.size(); ++s) {
    if (!arrivals[s]) continue;
    const std::uint32_t seconds = *arrivals[s] - departure;
    Ref owned;
    // value refers either to the cached slot for these seconds or to a local Ref that dies after
    // this stop. Either way the int is built only when the Ref is still empty.
    Ref& value = seconds < ints.size() ? ints[seconds] : owned;
    if (!value) value = integer(seconds);
    // PyDict_SetItem takes its own references, so a cached int is shared by every stop with the
    // same time.
    if (PyDict_SetItem(out.get(), ids[s].get(), value.get()) != 0) throw_set();
  }
  return out;
}

// From the stop's own coordinate over the ULTRA set, to every stop's coordinate.
Ref door_to_door_travel_times(const PyNetwork& net, const Coordinate& origin, const std::string& date,
                              std::uint32_t dep, std::uint8_t max_transfers, const Walking& walking) {
  // This skips require_streets because the only caller reaches here after door_to_door_points has
  // confirmed that streets exist.
  const StreetGraph& graph = *net.streets;
  // The walking options are validated only now, after door_to_door_points has already used the
  // unvalidated snap distance.
  const double speed =
      validate_walking_options(walking.speed_kmph, walking.max_walking_time, walking.max_snap_distance);
  auto links = link_coordinate(graph, std::get<0>(origin), std::get<1>(origin), speed, walking.max_walking_time,
                               walking.max_snap_distance, "origin ");
  ServiceDays days = service_days(net, date);
  TransitQuery q;
  q.access = access_seeds(links);
  q.active_today = std::move(days.today);
  q.active_previous_day = std::move(days.before);
  q.departure = dep;
  q.max_transfers = max_transfers;
  QuerySearch search(net, q);
  // The whole-day ULTRA set is used directly; door_to_door_points allowed this path only when that
  // set exists.
  TimeRow arrivals = raptor_travel_time_row(search.slot(), net.tt(), *net.ultra_transfers, q);
  // Every stop's arrival is replaced by the walk to its own coordinate from the stops that reach
  // it. This is why the origin can end above 0 and a stop whose coordinate does not snap is
  // absent. The poll lets Ctrl-C stop the linking of all stops.
  relax_final_walk(arrivals, link_all_stops(net, graph, speed, walking.max_walking_time, walking.max_snap_distance,
                                            paced_locked_signal_poll()));
  return travel_times_dict(net, arrivals, dep);
}

Ref travel_times_from_stop_body(const PyNetwork& net, const std::string& from_stop, const std::string& date,
                                const std::string& departure, std::uint8_t max_transfers, const Walking& walking) {
  std::uint32_t from = resolve_stop_id(net, from_stop);
  // Here the time is parsed before the door-to-door check, so a bad time raises before any walking
  // error. In route_between_stops it is parsed after linking.
  std::uint32_t dep = parse_time(departure);
  if (auto points = door_to_door_points(net, {from}, walking.max_snap_distance))
    return door_to_door_travel_times(net, (*points)[0], date, dep, max_transfers, walking);
  // The date is parsed only now on this path, and inside the door-to-door branch as well.
  TransitQuery q = stop_query(from, service_days(net, date), dep, max_transfers);
  QuerySearch search(net, q);
  // The search stays claimed until the dict is built and this function returns.
  return travel_times_dict(net, raptor_travel_time_row(search.slot(), net.tt(), net.transfers, q), dep);
}

Ref travel_times_from_stop_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The seven parameters are read in signature order. Only max_snap_distance affects the choice of
  // path, and the other walking options matter only when the query goes door to door.
  Args<7> a(kTravelTimesFromStop, args, nargs, kwnames);
  SharedBorrow net(self);
  auto from_stop = a.get<std::string>(0);
  auto date = a.get<std::string>(1);
  auto departure = a.get<std::string>(2);
  auto max_transfers = a.get_or<std::uint8_t>(3, 7);
  Walking walking{a.get_or<double>(4, 3.6), a.get_or<double>(5, 7200.0), a.get_or<double>(6, 1600.0)};
  return travel_times_from_stop_body(*net, from_stop, date, departure, max_transfers, walking);
}

// ---------------------------------------------------------------------------------------------------------------
// travel_times_from_coordinate

constexpr const char* kTravelTimesCoordinateParams[] = {"origin",
                                                        "date",
                                                        "departure",
                                                        "max_transfers",
                                                        "walking_speed_kmph",
                                                        "max_walking_time",
                                                        "max_snap_distance"};
// The 3 matches origin, date and departure.
const Signature kTravelTimesFromCoordinate{"TransportNetwork.travel_times_from_coordinate()",
                                           kTravelTimesCoordinateParams, 3};

constexpr const char* kTravelTimesFromCoordinateDoc =
    "travel_times_from_coordinate($self, origin, date, departure, max_transfers=7, walking_speed_kmph=3.6, "
    "max_walking_time=7200.0, max_snap_distance=1600.0)\n--\n\n"
    "Earliest travel times from a (lat, lon) tuple to every reachable stop for one departure\n"
    "(\"HH:MM:SS\") on a service date (\"YYYY-MM-DD\"). The origin is snapped to the nearest\n"
    "street within max_snap_distance metres and walks to the stops it reaches within\n"
    "max_walking_time seconds at walking_speed_kmph; those stops count as reached on foot, also\n"
    "without riding. Returns a dict from stop id to seconds after the departure, in stop order.\n"
    "Under a whole-day ULTRA set the rides relax it and every stop with a coordinate is reported\n"
    "at its coordinate, walked to from the stops that reach it (a stop whose coordinate does not\n"
    "snap is absent, even where a vehicle reaches it). Raises ValueError without a street\n"
    "network, for invalid walking options, for an origin that cannot be linked, and for an\n"
    "invalid time or date.\n"
    "A whole-day ULTRA set is computed over every trip whatever its service days: on a date\n"
    "when a trip that ruled a shortcut out does not run, a door-to-door result can arrive\n"
    "later than walking over the full street network would.";

Ref travel_times_from_coordinate_body(const PyNetwork& net, const Coordinate& origin, const std::string& date,
                                      const std::string& departure, std::uint8_t max_transfers,
                                      const Walking& walking) {
  // This is the only travel-times path that raises when no street network is installed.
  const StreetGraph& graph = require_streets(net);
  const double speed =
      validate_walking_options(walking.speed_kmph, walking.max_walking_time, walking.max_snap_distance);
  auto links = link_coordinate(graph, std::get<0>(origin), std::get<1>(origin), speed, walking.max_walking_time,
                               walking.max_snap_distance, "origin ");
  std::uint32_t dep = parse_time(departure);
  TransitQuery q;
  // The linked stops are the query's access seeds, which is how stops within walking reach count
  // as reached without a ride.
  q.access = access_seeds(links);
  ServiceDays days = service_days(net, date);
  q.active_today = std::move(days.today);
  q.active_previous_day = std::move(days.before);
  q.departure = dep;
  q.max_transfers = max_transfers;
  QuerySearch search(net, q);
  // Without a whole-day ULTRA set, this relaxes the installed footpaths and the stops keep their
  // plain arrival times.
  TimeRow arrivals = raptor_travel_time_row(search.slot(), net.tt(), relaxed_transfers(net), q);
  // The final walk to each stop's coordinate runs only under a whole-day ULTRA set, matching
  // route_between_coordinates' choice of footpaths.
  if (has_whole_day_ultra(net))
    relax_final_walk(arrivals, link_all_stops(net, graph, speed, walking.max_walking_time, walking.max_snap_distance,
                                            paced_locked_signal_poll()));
  return travel_times_dict(net, arrivals, dep);
}

Ref travel_times_from_coordinate_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Unlike the stop version, the walking options here always apply, so invalid values raise
  // ValueError on every call.
  Args<7> a(kTravelTimesFromCoordinate, args, nargs, kwnames);
  SharedBorrow net(self);
  auto origin = a.get<Coordinate>(0);
  auto date = a.get<std::string>(1);
  auto departure = a.get<std::string>(2);
  auto max_transfers = a.get_or<std::uint8_t>(3, 7);
  Walking walking{a.get_or<double>(4, 3.6), a.get_or<double>(5, 7200.0), a.get_or<double>(6, 1600.0)};
  return travel_times_from_coordinate_body(*net, origin, date, departure, max_transfers, walking);
}

// This static object registers the four methods when the library loads. fastcall_entry turns each
// impl's Ref result and its exceptions into the Python calling convention.
const RegisterBlock kRoutesBlock({
    method("route_between_stops", fastcall_entry<route_between_stops_impl>, kRouteBetweenStopsDoc),
    method("travel_times_from_stop", fastcall_entry<travel_times_from_stop_impl>, kTravelTimesFromStopDoc),
    method("route_between_coordinates", fastcall_entry<route_between_coordinates_impl>,
           kRouteBetweenCoordinatesDoc),
    method("travel_times_from_coordinate", fastcall_entry<travel_times_from_coordinate_impl>,
           kTravelTimesFromCoordinateDoc),
});

}  // namespace
}  // namespace pelmor::py
