// The routes block: journeys between stops and travel times from a stop, on the round-based engine.
#include <optional>
#include <string>

#include "../core/routers/raptor/search.h"
#include "args.h"
#include "entry.h"
#include "journeys.h"
#include "object.h"
#include "options.h"
#include "registry.h"

namespace pelmor::py {
namespace {

// The search the single queries reuse. Its tables grow with the rides allowed, so one sized for many more rides
// than usual is not kept on the network once the query is over.
class QuerySearch {
 public:
  QuerySearch(const Network& net, const TransitQuery& q) : slot_(net.query_search), keep_(q.max_transfers <= 15) {}
  ~QuerySearch() {
    if (!keep_) slot_.reset();
  }
  QuerySearch(const QuerySearch&) = delete;
  QuerySearch& operator=(const QuerySearch&) = delete;
  RaptorSlot& slot() { return slot_; }

 private:
  RaptorSlot& slot_;
  bool keep_;
};

// ---------------------------------------------------------------------------------------------------------------
// route_between_stops

constexpr const char* kRouteParams[] = {"from_stop",          "to_stop",          "date",
                                        "departure",          "max_transfers",    "window",
                                        "walking_speed_kmph", "max_walking_time", "max_snap_distance",
                                        "geometries"};
const Signature kRouteBetweenStops{"TransportNetwork.route_between_stops()", kRouteParams, 4};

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
    "journey exists, as on a date without service.\n\n"
    "A journey has \"departure\", \"arrival\" (seconds after midnight of the service date,\n"
    "waiting at from_stop included), \"rides\" and \"legs\". Every leg has \"type\",\n"
    "\"departure\", \"arrival\", \"distance\", \"distance_provenance\" and \"geometry\"; an\n"
    "\"access\" leg (0 seconds at from_stop) adds \"to_stop\"; a \"transit\" leg adds \"trip_id\",\n"
    "\"route_id\", \"route_short_name\", \"board_stop\" and \"alight_stop\"; a \"transfer\" leg\n"
    "(a footpath) adds \"from_stop\" and \"to_stop\"; an \"egress\" leg (0 seconds at to_stop)\n"
    "adds \"from_stop\". Distances are metres: a transit leg's from set_trip_distances, a\n"
    "transfer leg's from the footpath, None otherwise; a transit leg's geometry is a WKB\n"
    "LineString when leg geometries are installed and `geometries` is true, else None. The\n"
    "walking options are accepted and not used. Raises KeyError for an unknown or ambiguous\n"
    "stop id and ValueError for an invalid time or date.";

Ref route_between_stops_body(const Network& net, const std::string& from_stop, const std::string& to_stop,
                             const std::string& date, const std::string& departure, std::uint8_t max_transfers,
                             std::optional<std::uint32_t> window, bool geometries) {
  std::uint32_t from = resolve_stop_id(net, from_stop);
  std::uint32_t to = resolve_stop_id(net, to_stop);
  // Door-to-door routing between the two stops' coordinates (a whole-day ULTRA set and a street network) would
  // branch off here; without a street network the stops are routed as stops.
  std::uint32_t dep = parse_time(departure);
  TransitQuery q = stop_query(from, service_days(net, date), dep, max_transfers);
  q.egress = {{to, 0}};
  QuerySearch search(net, q);
  std::vector<Journey> journeys =
      window ? raptor_journeys_in_window(search.slot(), net.tt(), net.transfers, q, *window)
             : raptor_journeys_at(search.slot(), net.tt(), net.transfers, q);
  Ref out = list(static_cast<Py_ssize_t>(journeys.size()));
  for (std::size_t i = 0; i < journeys.size(); ++i)
    list_set(out, static_cast<Py_ssize_t>(i), journey_to_dict(net, journeys[i], geometries, net.transfers));
  return out;
}

Ref route_between_stops_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<10> a(kRouteBetweenStops, args, nargs, kwnames);
  SharedBorrow net(self);
  auto from_stop = a.get<std::string>(0);
  auto to_stop = a.get<std::string>(1);
  auto date = a.get<std::string>(2);
  auto departure = a.get<std::string>(3);
  auto max_transfers = a.get_or<std::uint8_t>(4, 7);
  auto window = a.get_opt<std::uint32_t>(5);
  a.get_or<double>(6, 3.6);
  a.get_or<double>(7, 7200.0);
  a.get_or<double>(8, 1600.0);
  auto geometries = a.get_or<bool>(9, true);
  return route_between_stops_body(*net, from_stop, to_stop, date, departure, max_transfers, window, geometries);
}

// ---------------------------------------------------------------------------------------------------------------
// travel_times_from_stop

constexpr const char* kTravelTimesParams[] = {"from_stop",          "date",
                                              "departure",          "max_transfers",
                                              "walking_speed_kmph", "max_walking_time",
                                              "max_snap_distance"};
const Signature kTravelTimesFromStop{"TransportNetwork.travel_times_from_stop()", kTravelTimesParams, 3};

constexpr const char* kTravelTimesFromStopDoc =
    "travel_times_from_stop($self, from_stop, date, departure, max_transfers=7, walking_speed_kmph=3.6, "
    "max_walking_time=7200.0, max_snap_distance=1600.0)\n--\n\n"
    "Earliest travel times from one stop to every reachable stop for one departure\n"
    "(\"HH:MM:SS\") on a service date (\"YYYY-MM-DD\"), with at most max_transfers + 1 rides and\n"
    "one installed footpath after each ride. The query boards at from_stop itself: no footpath\n"
    "is walked before the first ride. Returns a dict from stop id to seconds after the\n"
    "departure (waiting included), in stop order; the origin maps to 0 and unreached stops are\n"
    "absent, so on a date without service only the origin is there. The walking options are\n"
    "accepted and not used. Raises KeyError for an unknown or ambiguous stop id and ValueError\n"
    "for an invalid time or date.";

// Arrival minus departure for every reached stop, in stop order.
Ref travel_times_dict(const Network& net, const TimeRow& arrivals, std::uint32_t departure) {
  Ref out = dict();
  for (std::uint32_t s = 0; s < arrivals.size(); ++s)
    if (arrivals[s]) dict_set(out, stop_id_object(net, s), integer(*arrivals[s] - departure));
  return out;
}

Ref travel_times_from_stop_body(const Network& net, const std::string& from_stop, const std::string& date,
                                const std::string& departure, std::uint8_t max_transfers) {
  std::uint32_t from = resolve_stop_id(net, from_stop);
  std::uint32_t dep = parse_time(departure);
  // Door-to-door from the stop's coordinate (a whole-day ULTRA set and a street network) would branch off here.
  TransitQuery q = stop_query(from, service_days(net, date), dep, max_transfers);
  QuerySearch search(net, q);
  return travel_times_dict(net, raptor_travel_time_row(search.slot(), net.tt(), net.transfers, q), dep);
}

Ref travel_times_from_stop_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<7> a(kTravelTimesFromStop, args, nargs, kwnames);
  SharedBorrow net(self);
  auto from_stop = a.get<std::string>(0);
  auto date = a.get<std::string>(1);
  auto departure = a.get<std::string>(2);
  auto max_transfers = a.get_or<std::uint8_t>(3, 7);
  a.get_or<double>(4, 3.6);
  a.get_or<double>(5, 7200.0);
  a.get_or<double>(6, 1600.0);
  return travel_times_from_stop_body(*net, from_stop, date, departure, max_transfers);
}

const RegisterBlock kRoutesBlock({
    method("route_between_stops", fastcall_entry<route_between_stops_impl>, kRouteBetweenStopsDoc),
    method("travel_times_from_stop", fastcall_entry<travel_times_from_stop_impl>, kTravelTimesFromStopDoc),
});

}  // namespace
}  // namespace pelmor::py
