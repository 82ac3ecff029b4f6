// The frontier block: time x emissions journeys between stops or coordinates, frontier matrices and tables over
// many stop pairs, and the exhaustive oracle. Arguments are checked in a fixed order with the lock held; the
// searches run without it (the matrices fanned out over origins); results are built with it again.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../core/routers/exhaustive.h"
#include "../core/routers/mcraptor/products.h"
#include "../core/routers/mctbtr/products.h"
#include "../core/routers/raptor/matrices.h"
#include "../core/streets/snap.h"
#include "args.h"
#include "arrays.h"
#include "entry.h"
#include "journeys.h"
#include "matrices.h"
#include "object.h"
#include "options.h"
#include "points.h"
#include "registry.h"

namespace pelmor::py {
namespace {

using PenaltyRows = std::vector<std::tuple<std::string, std::uint64_t>>;

// ---------------------------------------------------------------------------------------------------------------
// Shared checks

void check_bucket_option(double bucket) {
  // The test is written as a negation so that NaN fails too: every comparison with NaN is false.
  // Infinity is refused by isfinite, and 0 by the strict > 0.
  if (!(std::isfinite(bucket) && bucket > 0.0)) value_error("bucket must be a positive number of grams");
}

void check_window_option(std::uint32_t window) {
  // Only the frontier forms run this check; the single-pair forms take a window of 0 and then
  // search no departure.
  if (window == 0) value_error("window must be a positive number of seconds");
}

// Returns a reference to the geometry installed on the network. The error is raised before any
// dereference when none is installed.
const TripGeometry& require_trip_distances(const Network& net) {
  if (!net.geometry) value_error("no trip distances installed; build the network with trip distances enabled");
  return *net.geometry;
}

void require_leg_geometries(const Network& net) {
  if (!net.leg_geometry) value_error("no leg geometries installed; build the network with leg geometries enabled");
}

// The options of the two single-pair methods, as extracted.
struct McQueryArgs {
  std::string date, departure;
  TripFactorRows factors;
  // Absent means one search at the query's own departure; present means a profile over the
  // departure passes of that many seconds.
  std::optional<std::uint32_t> window;
  std::uint8_t max_transfers;
  double bucket;
  std::string router;
  double walking_speed_kmph, max_walking_time, max_snap_distance;
  bool geometries;
  double slack;
  std::optional<std::uint64_t> max_options;
  std::vector<std::string> banned_routes;
  PenaltyRows route_penalties;
  std::optional<std::uint32_t> max_slower;

  // Positive slack asks for relaxed candidates, and bans or penalties ask for diverse ones. Either
  // kind can only come from McRAPTOR, so needs_raptor steers the router choice and the TBTR
  // refusals.
  bool relaxed() const { return slack > 0.0; }
  bool diverse() const { return !banned_routes.empty() || !route_penalties.empty(); }
  bool needs_raptor() const { return relaxed() || diverse(); }
};

// Bucket, router, slack and max_options: the first checks of both single-pair forms.
void check_candidate_options(const McQueryArgs& a) {
  // The checks run in this fixed order and the first failing one raises. The same argument
  // mistakes therefore give the same message in both single-pair forms.
  check_bucket_option(a.bucket);
  validate_router(a.router);
  // The negated test refuses NaN as well as negatives and infinity; a slack of exactly 0 keeps the
  // candidates strict.
  if (!(std::isfinite(a.slack) && a.slack >= 0.0)) value_error("slack must be a non-negative number of seconds");
  if (a.max_options && *a.max_options == 0) value_error("max_options must be a positive integer");
}

void check_max_slower(const McQueryArgs& a) {
  // max_slower is refused together with slack, bans or penalties, whichever router is asked for.
  if (a.max_slower && a.needs_raptor()) value_error("max_slower requires strict pareto candidates");
}

// The (route, seconds) tuples become pairs for route_ban_penalties. Its uint32 array is handed to
// the McRAPTOR profile unchanged.
std::vector<std::uint32_t> penalty_array(const Network& net, const McQueryArgs& a) {
  std::vector<std::pair<std::string, std::uint64_t>> penalties;
  penalties.reserve(a.route_penalties.size());
  for (const auto& [route, seconds] : a.route_penalties) penalties.emplace_back(route, seconds);
  return route_ban_penalties(net, a.banned_routes, penalties);
}

// The departures of a single-pair query: the query's own, or the passes of the window (none for a window of 0).
std::vector<std::uint32_t> single_pair_departures(const Timetable& tt, const TransitQuery& q,
                                                  std::optional<std::uint32_t> window) {
  // With no window the query's own departure is the only one. With a window, departure_passes
  // picks the passes in it, and a window of 0 yields none, so the search returns nothing.
  if (!window) return {q.departure};
  return departure_passes(tt, q, *window);
}

// The journeys of one query on the chosen engine, lock released. McTBTR takes strict candidates only (the checks
// refused the rest), so slack, max_options and penalties reach McRAPTOR alone; its profile prints no counters.
// `cached`: the cached set the engine choice matched, or null (McTBTR then builds one for the call). Ctrl-C stops
// it between the rounds of a departure pass (and a set built for the call).
std::vector<Journey> mc_profile_nogil(NoGil& unlocked, const PyNetwork& net, Engine engine,
                                      const TransferSet* cached, const Transfers& transfers,
                                      const TripGeometry& geometry,
                                      const std::shared_ptr<const std::vector<double>>& kept_factors,
                                      const std::string& date, const TransitQuery& q,
                                      std::span<const std::uint32_t> departures, const McQueryArgs& a,
                                      std::span<const std::uint32_t> penalties, const McRaptorProfiling& profiling,
                                      const McTbtrProfiling& tbtr_profiling) {
  // One paced poll serves every step below. The engine build and the profile share its 50 ms
  // clock, so a quick query never takes the lock back.
  const StopPoll poll = paced_signal_poll(unlocked);
  // Nothing ends at a destination that no ride or footpath reaches: no search (nor a set built for it), unless the
  // McRAPTOR counters are to show one.
  if (engine == Engine::Tbtr || !profiling.print) {
    // Every egress stop is collected. When no ride or footpath reaches any of them, an empty
    // result returns before any engine or network is built. The shortcut is skipped only for
    // McRAPTOR with printed counters, so those counters still appear.
    std::vector<std::uint32_t> targets;
    for (const StopSeconds& e : q.egress) targets.push_back(e.stop);
    if (!reached_by_rides(net.tt(), transfers, targets)) return {};
  }
  const std::vector<double>& factors = *kept_factors;
  if (engine == Engine::Tbtr) {
    // Over the cached set the engine is kept for the next query; a set built for the call goes with it.
    if (cached != nullptr) {
      // The cached McTBTR set is turned into an engine through net.mctbtr_engine for these factors
      // and service days. The kept engine serves later queries that match the same set.
      const auto kept = net.mctbtr_engine.get(net.tt(), *cached, transfers, geometry, factors, q.active_today,
                                              q.active_previous_day);
      return mctbtr_profile(kept->engine, q, departures, a.bucket, a.max_slower, tbtr_profiling, poll);
    }
    // With no cached set, an engine is built for this call from the chosen transfers. It is
    // dropped when the call returns, and the poll can stop its build.
    const McTbtrEngine e =
        mctbtr_engine_for(net, transfers, geometry, factors, date, q.active_today, q.active_previous_day, poll);
    return mctbtr_profile(e, q, departures, a.bucket, a.max_slower, tbtr_profiling, poll);
  }
  // The McRAPTOR network comes from a cache on the network, built over the rows for the query's
  // service days. kept_factors is passed as the shared pointer itself, so the factor vector it
  // uses stays alive as long as the network does.
  const auto network = net.mcraptor_network.get(
      net.tt(), transfers, geometry, net.mcraptor_rows.get(net.tt(), geometry, q.active_today, q.active_previous_day),
      kept_factors);
  // Search contexts are pooled on the cached network so that their label memory is reused; the
  // pool may be empty, and then a fresh context is made.
  auto context = network->contexts.take();
  if (!context) context = std::make_unique<McRaptorContext>();
  auto journeys = mcraptor_profile(network->net, *context, q, departures, a.bucket, slack_seconds(a.slack),
                                   a.max_options, penalties, a.max_slower, profiling, poll);
  // A window query can leave hundreds of MB of labels: such a context goes.
  if (mcraptor_context_bytes(*context) <= std::size_t{64} << 20) network->contexts.give_back(std::move(context));
  return journeys;
}

Ref journey_list(const PyNetwork& net, const std::vector<Journey>& journeys, bool geometries,
                 const Transfers& transfers, const EndpointBlock* endpoints = nullptr) {
  // The list is created at full length and each slot is filled by index in the engine's order.
  Ref out = list(static_cast<Py_ssize_t>(journeys.size()));
  for (std::size_t i = 0; i < journeys.size(); ++i)
    list_set(out, static_cast<Py_ssize_t>(i), journey_to_dict(net, journeys[i], geometries, transfers, endpoints));
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// mc_route_between_coordinates

// The walking-only journey joins the result unless max_slower hides it behind the fastest transit journey.
std::optional<DirectWalk> walk_journey_admitted(const std::optional<DirectWalk>& walk, std::uint32_t departure,
                                                const std::vector<Journey>& journeys,
                                                std::optional<std::uint32_t> max_slower) {
  // Without max_slower, or with no transit journey to compare, the walk is always shown. Otherwise
  // it is hidden when walking arrives later than the fastest transit arrival plus max_slower.
  // Example: departure 28800, walk 1200 s so arrival 30000, fastest transit arrival 29400,
  // max_slower 300; 29700 < 30000, so the walk is hidden. saturating_add keeps huge values from
  // wrapping around.
  if (!walk) return std::nullopt;
  if (max_slower && !journeys.empty()) {
    std::uint32_t m = journeys.front().arrival;
    for (const Journey& j : journeys) m = std::min(m, j.arrival);
    if (saturating_add(m, *max_slower) < saturating_add(departure, walk->seconds)) return std::nullopt;
  }
  return walk;
}

Ref mc_route_between_coordinates_body(const PyNetwork& net, const Coordinate& origin, const Coordinate& destination,
                                      const McQueryArgs& a) {
  // The order is candidate options, the TBTR refusal, max_slower, trip distances, streets and
  // walking options. All of these run before any linking, so a bad option raises before any street
  // work.
  check_candidate_options(a);
  if (a.router == "tbtr" && a.needs_raptor()) value_error("route slacks, bans and penalties require router='raptor'");
  check_max_slower(a);
  const TripGeometry& geometry = require_trip_distances(net);
  const StreetGraph& graph = require_streets(net);
  // validate_walking_options checks the three walking options and returns the speed the linking
  // uses.
  const double speed = validate_walking_options(a.walking_speed_kmph, a.max_walking_time, a.max_snap_distance);
  const auto& [olat, olon] = origin;
  const auto& [dlat, dlon] = destination;
  // The last argument prefixes the error text, so a failure names "origin" or "destination".
  auto access = link_coordinate(graph, olat, olon, speed, a.max_walking_time, a.max_snap_distance, "origin ");
  auto egress = link_coordinate(graph, dlat, dlon, speed, a.max_walking_time, a.max_snap_distance, "destination ");
  // The endpoint block is first built with empty snaps; the snaps are filled in just below.
  EndpointBlock endpoints{origin, {}, destination, {}, link_meters(access), link_meters(egress)};
  auto origin_snap = snap_point(graph, olat, olon, a.max_snap_distance);
  // The snap uses the same max_snap_distance under which linking just succeeded, so a missing snap
  // breaks an invariant rather than being a user error.
  require(origin_snap.has_value(), "origin linked above");
  auto destination_snap = snap_point(graph, dlat, dlon, a.max_snap_distance);
  require(destination_snap.has_value(), "destination linked above");
  endpoints.origin_snap = *origin_snap;
  endpoints.destination_snap = *destination_snap;

  // The factor vector comes from a cache on the network as a shared pointer. The pointer itself,
  // not only the vector, is passed on so the McRAPTOR network can hold it.
  const auto kept_factors = net.factors.get(net, a.factors);
  const std::vector<double>& factors = *kept_factors;
  const std::uint32_t dep = parse_time(a.departure);
  TransitQuery q;
  q.access = access_seeds(access);
  // The destination's links become the egress seeds the search ends on, built the same way as the
  // access seeds.
  q.egress = access_seeds(egress);
  ServiceDays days = service_days(net, a.date);
  q.active_today = std::move(days.today);
  q.active_previous_day = std::move(days.before);
  q.departure = dep;
  q.max_transfers = a.max_transfers;
  // The direct walk is computed with the lock still held, before the search. It is used afterwards
  // both to admit the walking journey and to filter transit journeys.
  const std::optional<DirectWalk> walk =
      direct_walk(graph, origin, *origin_snap, destination, *destination_snap, speed, a.max_walking_time);

  const TransferSet* cached = nullptr;
  // resolve_mc_router picks the engine from the router text, the date and the factors.
  // needs_raptor forces McRAPTOR, and `cached` is set only when a cached McTBTR set matched.
  const Engine engine = resolve_mc_router(net, a.router, a.date, factors, a.needs_raptor(), &cached);
  // The same footpath set drives the search and, later, the conversion of its journeys to dicts,
  // so walking legs are described from the set they were found in.
  const Transfers& transfers = emissions_transfers(net, factors) ? *net.mcultra_transfers : net.transfers;
  const std::vector<std::uint32_t> penalties = penalty_array(net, a);
  // The profiling switches are read from the environment while the lock is still held, before it
  // is released below.
  const McRaptorProfiling profiling = mcraptor_profiling_from_env();
  const McTbtrProfiling tbtr_profiling = mctbtr_profiling_from_env();

  std::vector<Journey> journeys;
  {
    // The lock is released only inside this block. NoGil's end takes it back before any Python
    // object is built from the journeys.
    NoGil unlocked;
    journeys = mc_profile_nogil(unlocked, net, engine, cached, transfers, geometry, kept_factors, a.date, q,
                                single_pair_departures(net.tt(), q, a.window), a, penalties, profiling,
                                tbtr_profiling);
  }
  // Admission is tested against the full journey list, before walk_domination_filter drops
  // journeys no faster than walking.
  const std::optional<DirectWalk> shown = walk_journey_admitted(walk, dep, journeys, a.max_slower);
  journeys = walk_domination_filter(std::move(journeys), walk);
  // The walking journey, when shown, takes slot 0, and the transit journeys follow in engine
  // order.
  Ref out = list(static_cast<Py_ssize_t>(journeys.size() + (shown ? 1 : 0)));
  Py_ssize_t i = 0;
  if (shown) list_set(out, i++, walking_journey_to_dict(net, dep, shown->seconds, shown->meters, endpoints, a.geometries));
  for (const Journey& j : journeys) list_set(out, i++, journey_to_dict(net, j, a.geometries, transfers, &endpoints));
  return out;
}

// Arguments 5.. of both single-pair forms; `router_at` is where the router text sits.
McQueryArgs single_pair_args(const auto& args, std::size_t router_at) {
  // Positions 0 and 1 are read by each caller, since one form takes stop ids and the other
  // coordinates.
  McQueryArgs a;
  a.date = args.template get<std::string>(2);
  a.departure = args.template get<std::string>(3);
  a.factors = args.template get<TripFactorRows>(4);
  // Positions after `factors`, skipping the router's slot.
  std::size_t p = 5;
  // next() hands out positions in order and skips the router's slot. With router_at 8 the
  // positions run 5, 6, 7, 9, …, 17; with router_at 17 they run 5 to 16.
  auto next = [&] {
    if (p == router_at) ++p;
    return p++;
  };
  a.window = args.template get_opt<std::uint32_t>(next());
  a.max_transfers = args.template get_or<std::uint8_t>(next(), 7);
  a.bucket = args.template get_or<double>(next(), 25.0);
  // The router is read at its fixed position in each form. In the stops form it sits at 8, between
  // bucket and walking_speed_kmph; in the coordinates form it sits last at 17. The two ifs match
  // those two layouts.
  if (router_at == 8) a.router = args.template get_or<std::string>(8, "auto");
  a.walking_speed_kmph = args.template get_or<double>(next(), 3.6);
  a.max_walking_time = args.template get_or<double>(next(), 7200.0);
  a.max_snap_distance = args.template get_or<double>(next(), 1600.0);
  a.geometries = args.template get_or<bool>(next(), true);
  a.slack = args.template get_or<double>(next(), 0.0);
  a.max_options = args.template get_opt<std::uint64_t>(next());
  a.banned_routes = args.template get_or<std::vector<std::string>>(next(), {});
  a.route_penalties = args.template get_or<PenaltyRows>(next(), {});
  a.max_slower = args.template get_opt<std::uint32_t>(next());
  if (router_at == 17) a.router = args.template get_or<std::string>(17, "auto");
  return a;
}

// The names follow the positions single_pair_args reads with router_at 17: router is last.
constexpr const char* kMcCoordinatesParams[] = {
    "origin",           "destination",       "date",       "departure",     "factors",       "window",
    "max_transfers",    "bucket",            "walking_speed_kmph", "max_walking_time", "max_snap_distance",
    "geometries",       "slack",             "max_options", "banned_routes", "route_penalties", "max_slower",
    "router"};
// The 5 matches the five leading parameters that have no default in the docstring.
const Signature kMcRouteBetweenCoordinates{"TransportNetwork.mc_route_between_coordinates()", kMcCoordinatesParams,
                                           5};
// The first line, up to the "--" line, is the signature text from which CPython builds the
// method's __text_signature__. The rest is the docstring.
constexpr const char* kMcRouteBetweenCoordinatesDoc =
    "mc_route_between_coordinates($self, origin, destination, date, departure, factors, window=None, "
    "max_transfers=7, bucket=25.0, walking_speed_kmph=3.6, max_walking_time=7200.0, max_snap_distance=1600.0, "
    "geometries=True, slack=0.0, max_options=None, banned_routes=..., route_penalties=..., max_slower=None, "
    "router=\"auto\")\n--\n\n"
    "Time x emissions journeys between two (lat, lon) points: the Pareto set over arrival and\n"
    "emissions bucket (`bucket` grams wide), or with `window` seconds over departure, arrival\n"
    "and bucket. Both points walk to nearby stops on the street network; `factors` are\n"
    "(trip_id, grams CO2e per passenger-km) rows, trips not named are never boarded. A journey\n"
    "that takes at least as long as walking is dropped; the walking-only journey comes first\n"
    "unless `max_slower` hides it. `slack` (seconds), `max_options`, `banned_routes` and\n"
    "`route_penalties` widen the candidates (McRAPTOR only); `max_slower` drops journeys that\n"
    "arrive more than that many seconds after the fastest of their departure. With a negative\n"
    "factor that fastest arrival is a time-only search's, which a journey riding back through\n"
    "its origin can beat: `max_slower` may then keep more journeys, never fewer. A whole-day\n"
    "McULTRA set for these factors replaces the installed footpaths. Returns journey\n"
    "dictionaries sorted by departure, arrival, rides; they carry no grams\n"
    "(mc_frontier_table_from_points and the cost matrices report them).";

Ref mc_route_between_coordinates_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The binder takes 18 positions, one per name in kMcCoordinatesParams. The network's shared
  // borrow is taken before any argument is converted and is held until the body returns.
  Args<18> a(kMcRouteBetweenCoordinates, args, nargs, kwnames);
  SharedBorrow net(self);
  auto origin = a.get<Coordinate>(0);
  auto destination = a.get<Coordinate>(1);
  McQueryArgs q = single_pair_args(a, 17);
  return mc_route_between_coordinates_body(*net, origin, destination, q);
}

// ---------------------------------------------------------------------------------------------------------------
// mc_route_between_stops

Ref mc_route_between_stops_body(const PyNetwork& net, const std::string& from_stop, const std::string& to_stop,
                                const McQueryArgs& a) {
  check_candidate_options(a);
  // The two refusals carry separate messages, relaxed and diverse, where the coordinates form has
  // one joint message.
  if (a.router == "tbtr" && a.relaxed()) value_error("relaxed candidates (slack > 0) require router='raptor'");
  if (a.router == "tbtr" && a.diverse())
    value_error("route bans/penalties (diverse candidates) require router='raptor'");
  check_max_slower(a);
  const TripGeometry& geometry = require_trip_distances(net);
  const std::uint32_t from = resolve_stop_id(net, from_stop);
  const std::uint32_t to = resolve_stop_id(net, to_stop);
  const auto kept_factors = net.factors.get(net, a.factors);
  const std::vector<double>& factors = *kept_factors;
  // A whole-day McULTRA set for these factors makes the query door-to-door between the stops' coordinates.
  if (a.router != "tbtr" && emissions_transfers(net, factors) && net.streets) {
    const auto a_point = stop_coordinate(net, from), b_point = stop_coordinate(net, to);
    if (a_point && b_point && snap_point(*net.streets, std::get<0>(*a_point), std::get<1>(*a_point), a.max_snap_distance) &&
        snap_point(*net.streets, std::get<0>(*b_point), std::get<1>(*b_point), a.max_snap_distance))
      return mc_route_between_coordinates_body(net, *a_point, *b_point, a);
  }
  const TransferSet* cached = nullptr;
  const Engine engine = resolve_mc_router(net, a.router, a.date, factors, a.needs_raptor(), &cached);
  const std::uint32_t dep = parse_time(a.departure);
  // The query starts at `from` with no access walk, and its one egress entry ends at `to` with 0
  // seconds.
  TransitQuery q = stop_query(from, service_days(net, a.date), dep, a.max_transfers);
  q.egress = {{to, 0}};
  const std::vector<std::uint32_t> penalties = penalty_array(net, a);
  const McRaptorProfiling profiling = mcraptor_profiling_from_env();
  const McTbtrProfiling tbtr_profiling = mctbtr_profiling_from_env();
  std::vector<Journey> journeys;
  {
    NoGil unlocked;
    // Here the installed footpaths are always used, because the McULTRA case has already returned
    // through the coordinates path.
    journeys = mc_profile_nogil(unlocked, net, engine, cached, net.transfers, geometry, kept_factors, a.date, q,
                                single_pair_departures(net.tt(), q, a.window), a, penalties, profiling,
                                tbtr_profiling);
  }
  return journey_list(net, journeys, a.geometries, net.transfers);
}

// The names follow the positions single_pair_args reads with router_at 8.
constexpr const char* kMcStopsParams[] = {
    "from_stop",     "to_stop",         "date",       "departure",          "factors",          "window",
    "max_transfers", "bucket",          "router",     "walking_speed_kmph", "max_walking_time", "max_snap_distance",
    "geometries",    "slack",           "max_options", "banned_routes",     "route_penalties",  "max_slower"};
const Signature kMcRouteBetweenStops{"TransportNetwork.mc_route_between_stops()", kMcStopsParams, 5};
constexpr const char* kMcRouteBetweenStopsDoc =
    "mc_route_between_stops($self, from_stop, to_stop, date, departure, factors, window=None, max_transfers=7, "
    "bucket=25.0, router=\"auto\", walking_speed_kmph=3.6, max_walking_time=7200.0, max_snap_distance=1600.0, "
    "geometries=True, slack=0.0, max_options=None, banned_routes=..., route_penalties=..., max_slower=None)\n--\n\n"
    "Time x emissions journeys from one stop to another: the Pareto set over arrival and\n"
    "emissions bucket (`bucket` grams wide), or with `window` seconds over departure, arrival\n"
    "and bucket (a window of 0 finds no journey). `factors` are (trip_id, grams CO2e per\n"
    "passenger-km) rows; trips not named, or with a factor that is not finite, are never\n"
    "boarded. The journey boards at from_stop itself and walks installed footpaths after rides;\n"
    "but with a whole-day McULTRA set for these factors (router other than \"tbtr\") and both\n"
    "stops on the street network, the query runs door to door between the stops' coordinates\n"
    "as mc_route_between_coordinates does, and the walking options apply.\n"
    "`slack` (seconds) admits journeys up to that much later than a dominating one,\n"
    "`max_options` caps how many such extra journeys are kept, `banned_routes` are never ridden\n"
    "and `route_penalties` add seconds per ride of a route (route ids that name no route are\n"
    "ignored): all McRAPTOR only (router \"raptor\" or \"auto\"). `max_slower` drops journeys arriving more than that many seconds\n"
    "after the fastest one of their departure (strict candidates only); with a negative factor\n"
    "that fastest arrival is a time-only search's, which a journey riding back through its\n"
    "origin can beat, so it may then keep more journeys, never fewer. Returns journey\n"
    "dictionaries as route_between_stops does, sorted by departure, arrival, rides; they carry\n"
    "no grams (mc_frontier_table and the cost matrices report them).";

Ref mc_route_between_stops_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<18> a(kMcRouteBetweenStops, args, nargs, kwnames);
  SharedBorrow net(self);
  auto from_stop = a.get<std::string>(0);
  auto to_stop = a.get<std::string>(1);
  McQueryArgs q = single_pair_args(a, 8);
  return mc_route_between_stops_body(*net, from_stop, to_stop, q);
}

// ---------------------------------------------------------------------------------------------------------------
// mc_frontier_matrix, mc_frontier_table

// One journey of a cell as a table row sees it.
struct FrontierPoint {
  std::uint32_t departure;
  std::uint32_t arrival;
  std::uint32_t rides;
  double emissions;  // the exact sum over rides, NaN after a NaN factor
  std::uint32_t travel_time() const { return arrival - departure; }
};

FrontierPoint journey_frontier_point(const TripGeometry& geometry, std::span<const double> factors,
                                     const Journey& j) {
  // Only transit legs count as rides. Grams are the factor times the ridden distance in km, from
  // the trip's cumulative distances at the board and alight positions. Example: factor 80, board
  // at 1200 m, alight at 4700 m, so 3.5 km gives 280 g. A NaN factor still counts its ride but
  // makes the total NaN.
  FrontierPoint p{j.departure, j.arrival, 0, 0.0};
  bool unresolved = false;
  for (const JourneyLeg& l : j.legs) {
    if (l.kind != JourneyLegKind::Transit) continue;
    ++p.rides;
    const double factor = at(factors, l.trip);
    if (std::isnan(factor)) {
      unresolved = true;
      continue;
    }
    const auto d = geometry.distances_of(l.trip);
    const float metres = at(d, l.alight_position) - at(d, l.board_position);
    p.emissions += factor * (static_cast<double>(metres) / 1000.0);
  }
  if (unresolved) p.emissions = std::nan("");
  return p;
}

struct FrontierTable {
  // Column-wise storage: each row appends one entry to every vector, so all eight stay the same
  // length.
  std::vector<std::uint32_t> from_index, to_index, departure, arrival, travel_time, rides;
  std::vector<double> emissions;
  std::vector<std::uint8_t> frontier;
};

// NaN above every number, two NaNs equal.
bool emissions_less(double a, double b) {
  // Numbers sort before NaN, and two NaNs compare as neither less. The stable sort then keeps
  // their engine order.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

void append_cell_frontier_rows(FrontierTable& t, std::uint32_t i, std::uint32_t j, std::vector<FrontierPoint> points) {
  // Rows of a cell are sorted by travel time, then emissions, and the stable sort keeps engine
  // order for full ties. travel_time is an unsigned difference of arrival and departure.
  std::stable_sort(points.begin(), points.end(), [](const FrontierPoint& a, const FrontierPoint& b) {
    if (a.travel_time() != b.travel_time()) return a.travel_time() < b.travel_time();
    return emissions_less(a.emissions, b.emissions);
  });
  for (std::size_t k = 0; k < points.size(); ++k) {
    const FrontierPoint& p = points[k];
    // A row is on the frontier unless another row with numeric emissions is no worse in both
    // travel time and grams and strictly better in one. NaN rows are never on it and never exclude
    // another. Example: (600 s, 40 g) excludes (600 s, 50 g), while two identical rows both stay
    // on. The test compares every pair in the cell.
    bool on = !std::isnan(p.emissions);
    for (std::size_t m = 0; on && m < points.size(); ++m) {
      const FrontierPoint& q = points[m];
      if (m == k || std::isnan(q.emissions)) continue;
      if (q.emissions <= p.emissions && q.travel_time() <= p.travel_time() &&
          (q.emissions < p.emissions || q.travel_time() < p.travel_time()))
        on = false;
    }
    t.from_index.push_back(i);
    t.to_index.push_back(j);
    t.departure.push_back(p.departure);
    t.arrival.push_back(p.arrival);
    t.travel_time.push_back(p.travel_time());
    t.rides.push_back(p.rides);
    t.emissions.push_back(p.emissions);
    t.frontier.push_back(on ? 1 : 0);
  }
}

Ref frontier_table_to_dict(FrontierTable&& t) {
  Ref out = dict();
  // n is read before the vector is moved into the one-dimensional uint32 array.
  auto column = [](std::vector<std::uint32_t>& v) {
    const std::size_t n = v.size();
    return uint32_array(std::move(v), {n});
  };
  dict_set(out, "from_index", column(t.from_index));
  dict_set(out, "to_index", column(t.to_index));
  dict_set(out, "departure", column(t.departure));
  dict_set(out, "arrival", column(t.arrival));
  dict_set(out, "travel_time", column(t.travel_time));
  dict_set(out, "rides", column(t.rides));
  dict_set(out, "emissions", float64_array(std::move(t.emissions)));
  dict_set(out, "frontier", bool_array(std::move(t.frontier)));
  return out;
}

// Everything a frontier search needs once the arguments are checked.
struct FrontierJob {
  std::vector<std::uint32_t> origins, destinations;
  std::vector<double> factors;
  std::string date;  // as written: it picks the cached McTBTR set
  std::uint32_t departure;
  ServiceDays days;
  Engine engine;
};

// The McTBTR cells: one row per origin on the pool, lock released, stopping on a signal; the counters are printed
// once every origin is done.
std::vector<std::vector<std::vector<Journey>>> mctbtr_frontier_cells(const PyNetwork& net, const FrontierJob& job,
                                                                     const TripGeometry& geometry,
                                                                     std::uint8_t max_transfers, std::uint32_t window,
                                                                     double bucket,
                                                                     std::optional<std::uint32_t> max_slower) {
  const McTbtrProfiling profiling = mctbtr_profiling_from_env();
  // There is one preallocated row per origin, and each task writes only rows[i], so the workers
  // share no written state.
  std::vector<McTbtrFrontierRow> rows(job.origins.size());
  bool completed = false;
  {
    NoGil unlocked;
    // The McTBTR engine for this call is built with the lock released, and a signal can stop its
    // build.
    const McTbtrEngine e = mctbtr_engine_for(net, net.transfers, geometry, job.factors, job.date, job.days.today,
                                             job.days.before, signal_poll(unlocked));
    const std::vector<std::vector<SlotEgress>> no_egress;
    // The destinations are stops, so the per-stop egress list is empty. The plan is told there are
    // as many slots as destination stops.
    const McTbtrFrontierPlan plan = mctbtr_frontier_plan(e, job.destinations, no_egress, false,
                                                         static_cast<std::uint32_t>(job.destinations.size()), window,
                                                         bucket, max_slower, profiling);
    // Each worker copies this base query and overwrites its single access seed with its own origin
    // before each row.
    const TransitQuery base = stop_query(0, job.days, job.departure, max_transfers);
    struct Worker {
      TransitQuery query;
      McTbtrWorkspace workspace;
    };
    // One task per origin at most, and each worker keeps its own query and McTBTR workspace across
    // the origins it takes.
    completed = fan_out_long_origins(
        unlocked, job.origins.size(), job.origins.size(), [&] { return Worker{base, {}}; },
        [&](Worker& w, std::size_t i, const StopPoll& stop) {
          w.query.access.front() = {job.origins[i], 0};
          rows[i] = mctbtr_frontier_row(plan, w.workspace, w.query, stop);
        });
    // Counters are reported only for a finished run. finish_fan_out runs after the block so that
    // the signal's exception is raised with the lock taken back.
    if (completed) report_mctbtr_frontier(plan, rows);
  }
  finish_fan_out(completed);
  std::vector<std::vector<std::vector<Journey>>> out;
  out.reserve(rows.size());
  for (McTbtrFrontierRow& r : rows) out.push_back(std::move(r.cells));
  return out;
}

// Per origin, per destination, the cell's journeys: one window profile per origin on the pool, lock released.
std::vector<std::vector<std::vector<Journey>>> frontier_cells(const PyNetwork& net, const FrontierJob& job,
                                                              const TripGeometry& geometry, std::uint8_t max_transfers,
                                                              std::uint32_t window, double bucket,
                                                              std::optional<std::uint32_t> max_slower) {
  if (job.engine == Engine::Tbtr)
    return mctbtr_frontier_cells(net, job, geometry, max_transfers, window, bucket, max_slower);
  const McRaptorProfiling profiling = mcraptor_profiling_from_env();
  std::vector<McFrontierRow> rows(job.origins.size());
  bool completed = false;
  {
    NoGil unlocked;
    // The day view of the two service days is built once per call and shared read-only by all
    // origins through the plan.
    const DayView view = build_day_view(net.tt(), job.days.today, job.days.before);
    const McFrontierPlan plan =
        mcraptor_frontier_plan(view, net.tt(), net.transfers, geometry, job.factors, job.destinations, {}, false,
                               static_cast<std::uint32_t>(job.destinations.size()), window, bucket, max_slower,
                               profiling);
    const TransitQuery base = stop_query(0, job.days, job.departure, max_transfers);
    // Each worker's state is a copy of the base query; mcraptor_frontier_row needs only the plan
    // and that query.
    completed = fan_out_long_origins(
        unlocked, job.origins.size(), job.origins.size(), [&] { return base; },
        [&](TransitQuery& q, std::size_t i, const StopPoll& stop) {
          q.access.front() = {job.origins[i], 0};
          rows[i] = mcraptor_frontier_row(plan, q, stop);
        });
    if (completed) report_mcraptor_frontier(plan, rows);
  }
  finish_fan_out(completed);
  std::vector<std::vector<std::vector<Journey>>> out;
  out.reserve(rows.size());
  for (McFrontierRow& r : rows) out.push_back(std::move(r.cells));
  return out;
}

struct FrontierArgs {
  std::vector<std::string> from_stops, to_stops;
  std::string date, departure;
  TripFactorRows factors;
  std::uint32_t window;
  std::uint8_t max_transfers;
  double bucket;
  bool geometries = false;
  std::optional<std::uint32_t> max_slower;
  std::string router;
};

// The checks and preparation both frontier forms share, in their order.
FrontierJob checked_frontier_job(const PyNetwork& net, const FrontierArgs& a, bool matrix,
                                 const TripGeometry*& geometry) {
  // The checks run in a fixed order: bucket, router text, window, trip distances, leg geometries
  // (matrix with geometries only), stop ids, factors, router choice, time, service date. The first
  // failing check raises.
  check_bucket_option(a.bucket);
  validate_router(a.router);
  check_window_option(a.window);
  geometry = &require_trip_distances(net);
  if (matrix && a.geometries) require_leg_geometries(net);
  FrontierJob job;
  job.origins = resolve_stop_ids(net, a.from_stops);
  job.destinations = resolve_stop_ids(net, a.to_stops);
  // The factors are copied out of the cache, so the job owns its own vector.
  job.factors = *net.factors.get(net, a.factors);
  // False: frontier searches ask for strict candidates only, so nothing forces McRAPTOR.
  job.engine = resolve_mc_router(net, a.router, a.date, job.factors, false);
  job.departure = parse_time(a.departure);
  job.days = service_days(net, a.date);
  job.date = a.date;
  return job;
}

FrontierArgs frontier_args(const auto& args, bool matrix) {
  FrontierArgs a;
  a.from_stops = args.template get<std::vector<std::string>>(0);
  a.to_stops = args.template get<std::vector<std::string>>(1);
  a.date = args.template get<std::string>(2);
  a.departure = args.template get<std::string>(3);
  a.factors = args.template get<TripFactorRows>(4);
  // window is read with get, not get_or, so it is required. The matrix form has geometries at 8,
  // which shifts max_slower and router one position later than in the table form.
  a.window = args.template get<std::uint32_t>(5);
  a.max_transfers = args.template get_or<std::uint8_t>(6, 7);
  a.bucket = args.template get_or<double>(7, 25.0);
  const std::size_t p = matrix ? 9 : 8;
  if (matrix) a.geometries = args.template get_or<bool>(8, false);
  a.max_slower = args.template get_opt<std::uint32_t>(p);
  a.router = args.template get_or<std::string>(p + 1, "auto");
  return a;
}

constexpr const char* kFrontierMatrixParams[] = {"from_stops",    "to_stops", "date",       "departure",
                                                 "factors",       "window",   "max_transfers", "bucket",
                                                 "geometries",    "max_slower", "router"};
// Six required parameters, window included.
const Signature kMcFrontierMatrix{"TransportNetwork.mc_frontier_matrix()", kFrontierMatrixParams, 6};
constexpr const char* kMcFrontierMatrixDoc =
    "mc_frontier_matrix($self, from_stops, to_stops, date, departure, factors, window, max_transfers=7, "
    "bucket=25.0, geometries=False, max_slower=None, router=\"auto\")\n--\n\n"
    "Per origin stop and destination stop the time x emissions Pareto journeys over departure,\n"
    "arrival and emissions bucket for departures in [departure, departure + window): what\n"
    "mc_route_between_stops returns with the same window and strict candidates, over the\n"
    "installed footpaths (at a fine bucket the same departures, arrivals, rides and emissions,\n"
    "though journeys that tie may take other legs; at a coarse bucket a journey may land one\n"
    "bucket off). `window` (seconds) must be positive; `geometries=True` adds each\n"
    "leg's line and needs installed leg geometries; `max_slower` (seconds) and `router` work as\n"
    "there. Returns one list per origin holding one list of journey dictionaries per\n"
    "destination. The origins run in parallel with the interpreter lock released; Ctrl-C\n"
    "stops them and raises KeyboardInterrupt.";

Ref mc_frontier_matrix_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<11> a(kMcFrontierMatrix, args, nargs, kwnames);
  SharedBorrow net(self);
  const FrontierArgs f = frontier_args(a, true);
  const TripGeometry* geometry = nullptr;
  const FrontierJob job = checked_frontier_job(*net, f, true, geometry);
  // The search runs before any result object exists. Its lock release and signal handling stay
  // inside frontier_cells.
  const auto cells = frontier_cells(*net, job, *geometry, f.max_transfers, f.window, f.bucket, f.max_slower);
  Ref out = list(static_cast<Py_ssize_t>(cells.size()));
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // The nested lists are built with the lock held, and signals are checked once per origin row.
    check_signals();
    Ref row = list(static_cast<Py_ssize_t>(cells[i].size()));
    for (std::size_t j = 0; j < cells[i].size(); ++j)
      list_set(row, static_cast<Py_ssize_t>(j), journey_list(*net, cells[i][j], f.geometries, net->transfers));
    list_set(out, static_cast<Py_ssize_t>(i), std::move(row));
  }
  return out;
}

constexpr const char* kFrontierTableParams[] = {"from_stops", "to_stops",      "date",   "departure",  "factors",
                                                "window",     "max_transfers", "bucket", "max_slower", "router"};
const Signature kMcFrontierTable{"TransportNetwork.mc_frontier_table()", kFrontierTableParams, 6};
constexpr const char* kMcFrontierTableDoc =
    "mc_frontier_table($self, from_stops, to_stops, date, departure, factors, window, max_transfers=7, "
    "bucket=25.0, max_slower=None, router=\"auto\")\n--\n\n"
    "The journeys of mc_frontier_matrix as flat NumPy columns, one row per journey: a dict of\n"
    "\"from_index\", \"to_index\" (positions in from_stops and to_stops), \"departure\", \"arrival\",\n"
    "\"travel_time\", \"rides\" (uint32), \"emissions\" (float64 grams, the exact sum over rides)\n"
    "and \"frontier\" (bool: no other journey of the cell is as fast and as clean and better in\n"
    "one). Rows of a cell are sorted by travel time, then emissions.";

Ref mc_frontier_table_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<10> a(kMcFrontierTable, args, nargs, kwnames);
  SharedBorrow net(self);
  const FrontierArgs f = frontier_args(a, false);
  const TripGeometry* geometry = nullptr;
  const FrontierJob job = checked_frontier_job(*net, f, false, geometry);
  const auto cells = frontier_cells(*net, job, *geometry, f.max_transfers, f.window, f.bucket, f.max_slower);
  // NumPy is imported only after the search, when the columns are about to be built.
  import_numpy();
  FrontierTable table;
  for (std::size_t i = 0; i < cells.size(); ++i)
    for (std::size_t j = 0; j < cells[i].size(); ++j) {
      std::vector<FrontierPoint> points;
      // Each journey is reduced to a FrontierPoint with exact grams from the job's factors. Only
      // the bucket shaped which journeys the search kept.
      for (const Journey& journey : cells[i][j]) points.push_back(journey_frontier_point(*geometry, job.factors, journey));
      append_cell_frontier_rows(table, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), std::move(points));
    }
  return frontier_table_to_dict(std::move(table));
}

// ---------------------------------------------------------------------------------------------------------------
// mc_frontier_matrix_from_points, mc_frontier_table_from_points

struct FrontierPointArgs {
  Points origins, destinations;
  std::string date, departure;
  TripFactorRows factors;
  std::uint32_t window;
  std::uint8_t max_transfers;
  double bucket, walking_speed_kmph, max_walking_time, max_snap_distance;
  bool geometries = false;
  std::optional<std::uint32_t> max_slower;
  std::string router;
};

// The point forms read three walking options at positions 8–10. geometries sits at 11 in the
// matrix form only, which moves max_slower and router by one.
FrontierPointArgs frontier_point_args(const auto& args, bool matrix) {
  FrontierPointArgs a;
  a.origins = args.template get<Points>(0);
  a.destinations = args.template get<Points>(1);
  a.date = args.template get<std::string>(2);
  a.departure = args.template get<std::string>(3);
  a.factors = args.template get<TripFactorRows>(4);
  a.window = args.template get<std::uint32_t>(5);
  a.max_transfers = args.template get_or<std::uint8_t>(6, 7);
  a.bucket = args.template get_or<double>(7, 25.0);
  a.walking_speed_kmph = args.template get_or<double>(8, 3.6);
  a.max_walking_time = args.template get_or<double>(9, 7200.0);
  a.max_snap_distance = args.template get_or<double>(10, 1600.0);
  const std::size_t p = matrix ? 12 : 11;
  if (matrix) a.geometries = args.template get_or<bool>(11, false);
  a.max_slower = args.template get_opt<std::uint32_t>(p);
  a.router = args.template get_or<std::string>(p + 1, "auto");
  return a;
}

// What the point forms know once every check passed.
struct FrontierPointCall {
  PointMatrixJob job;
  // A reference into the network's installed geometry, valid while the call's shared borrow lasts.
  const TripGeometry& geometry;
  std::vector<double> factors;
  Engine engine;
  const Transfers& footpaths;  // a whole-day McULTRA set for these factors, else the installed closure
};

FrontierPointCall checked_frontier_point_call(const PyNetwork& net, const FrontierPointArgs& a, bool matrix) {
  check_bucket_option(a.bucket);
  validate_router(a.router);
  check_window_option(a.window);
  const TripGeometry& geometry = require_trip_distances(net);
  if (matrix && a.geometries) require_leg_geometries(net);
  const StreetGraph& graph = require_streets(net);
  // The points and walking options go to point_matrix_job before the factors are read or the
  // router is resolved, keeping the fixed check order.
  PointMatrixJob job = point_matrix_job(net, graph, a.origins, a.destinations, a.date, a.max_transfers,
                                        a.walking_speed_kmph, a.max_walking_time, a.max_snap_distance);
  std::vector<double> factors = *net.factors.get(net, a.factors);
  const Engine engine = resolve_mc_router(net, a.router, a.date, factors, false);
  // The departure text is parsed only after the router is resolved. It sets job.departure, which
  // the callers read for walking rows.
  job.finish(a.departure);
  const bool relaxed = emissions_transfers(net, factors);
  return {std::move(job), geometry, std::move(factors), engine, relaxed ? *net.mcultra_transfers : net.transfers};
}

// The cells of a point frontier with the links and walks they came from.
struct PointFrontierCells {
  PointLinksOfCall links;
  std::vector<std::vector<std::vector<Journey>>> cells;  // per origin, per destination point
};

// Links both point lists, then one window profile per origin reaching the destination points through per-stop
// egress lists; lock released throughout, the origins watched for Ctrl-C.
PointFrontierCells point_frontier_cells(const FrontierPointCall& call, const FrontierPointArgs& a) {
  const PyNetwork& net = call.job.net;
  const Timetable& tt = net.tt();
  // One slot per destination point; cells are indexed by slot, not by stop.
  const auto slots = static_cast<std::uint32_t>(call.job.destinations.size());
  // Read here, while the lock is held: getenv races with a Python thread that changes os.environ.
  const McRaptorProfiling profiling = mcraptor_profiling_from_env();
  const McTbtrProfiling tbtr_profiling = mctbtr_profiling_from_env();
  PointFrontierCells out;
  bool completed = true;
  {
    NoGil unlocked;
    // Linking runs with the lock released and can be stopped by a signal. It yields one query per
    // origin, the stops each destination reaches, the direct walks and the access links.
    out.links = link_points(call.job, true, signal_poll(unlocked));
    // The per-destination reach lists are inverted into per-stop lists of (slot, seconds, meters).
    // Example: if destination 2 reaches stop 40 in 90 s, egress[40] gains {2, 90, meters}.
    std::vector<std::vector<SlotEgress>> egress(tt.stop_count);
    for (std::uint32_t j = 0; j < slots; ++j)
      for (const ReachedStop& r : out.links.egress[j]) at(egress, r.stop).push_back({j, r.seconds, r.meters});
    const std::vector<TransitQuery>& queries = out.links.queries;
    if (call.engine == Engine::Tbtr) {
      const McTbtrEngine e = mctbtr_engine_for(net, call.footpaths, call.geometry, call.factors, a.date,
                                               call.job.days.today, call.job.days.before, signal_poll(unlocked));
      const McTbtrFrontierPlan plan =
          mctbtr_frontier_plan(e, {}, egress, true, slots, a.window, a.bucket, a.max_slower, tbtr_profiling);
      std::vector<McTbtrFrontierRow> rows(queries.size());
      // Each worker keeps one McTBTR workspace across its origins, and each origin's query is
      // already complete from linking.
      completed = fan_out_long_origins(
          unlocked, queries.size(), queries.size(), [] { return McTbtrWorkspace{}; },
          [&](McTbtrWorkspace& w, std::size_t i, const StopPoll& stop) {
            rows[i] = mctbtr_frontier_row(plan, w, queries[i], stop);
          });
      if (completed) {
        report_mctbtr_frontier(plan, rows);
        // Cells are filled only for a finished run. Otherwise finish_fan_out raises the signal's
        // exception once the lock is back.
        for (McTbtrFrontierRow& r : rows) out.cells.push_back(std::move(r.cells));
      }
    } else {
      const DayView view = build_day_view(tt, call.job.days.today, call.job.days.before);
      const McFrontierPlan plan = mcraptor_frontier_plan(view, tt, call.footpaths, call.geometry, call.factors, {},
                                                         egress, true, slots, a.window, a.bucket, a.max_slower,
                                                         profiling);
      std::vector<McFrontierRow> rows(queries.size());
      // The per-worker state is an unused int: the McRAPTOR row needs only the plan and the
      // origin's prepared query.
      completed = fan_out_long_origins(
          unlocked, queries.size(), queries.size(), [] { return 0; },
          [&](int&, std::size_t i, const StopPoll& stop) { rows[i] = mcraptor_frontier_row(plan, queries[i], stop); });
      if (completed) {
        report_mcraptor_frontier(plan, rows);
        for (McFrontierRow& r : rows) out.cells.push_back(std::move(r.cells));
      }
    }
  }
  finish_fan_out(completed);
  return out;
}

// Each point gets its snap, or nullopt when it lies farther than max_snap_distance from the
// streets, in input order.
std::vector<std::optional<Snap>> snap_points(const StreetGraph& graph, const Points& points,
                                             double max_snap_distance) {
  std::vector<std::optional<Snap>> out;
  out.reserve(points.size());
  for (const auto& [lat, lon] : points) out.push_back(snap_point(graph, lat, lon, max_snap_distance));
  return out;
}

// Visits every cell in row-major order with its surviving journeys (engine order), the walking-only alternative
// when it is shown, and the endpoints when both points snapped.
template <class Visit>
void assemble_point_cells(const FrontierPointCall& call, const FrontierPointArgs& a, PointFrontierCells& run,
                          Visit&& visit) {
  const StreetGraph& graph = call.job.graph;
  // The snaps are computed again here, with the lock held, for the endpoint blocks and the snapped
  // test.
  const auto origin_snaps = snap_points(graph, a.origins, a.max_snap_distance);
  const auto destination_snaps = snap_points(graph, a.destinations, a.max_snap_distance);
  for (std::size_t i = 0; i < run.cells.size(); ++i)
    for (std::size_t j = 0; j < run.cells[i].size(); ++j) {
      std::optional<DirectWalk> walk;
      // A point paired with itself gets a zero walk. Otherwise the walk comes from linking, and
      // there may be none.
      if (a.origins[i] == a.destinations[j])
        walk = DirectWalk{0, 0.0};
      else if (const auto& w = run.links.walks[i][j])
        walk = DirectWalk{w->seconds, w->meters};
      const bool snapped = origin_snaps[i] && destination_snaps[j];
      std::vector<Journey>& journeys = run.cells[i][j];
      // The same order as the single-pair form: admission is tested on all journeys, and a walk is
      // never shown in a cell with an unsnapped point.
      std::optional<DirectWalk> shown = walk_journey_admitted(walk, call.job.departure, journeys, a.max_slower);
      if (!snapped) shown.reset();
      // walk_domination_filter drops transit journeys no faster than the walk. The cell is changed
      // in place, so the visitor sees the filtered list.
      journeys = walk_domination_filter(std::move(journeys), walk);
      std::optional<EndpointBlock> endpoints;
      if (snapped)
        endpoints = EndpointBlock{a.origins[i], *origin_snaps[i], a.destinations[j], *destination_snaps[j],
                                  run.links.access[i], link_meters(run.links.egress[j])};
      visit(i, j, shown, journeys, endpoints ? &*endpoints : nullptr);
    }
}

constexpr const char* kFrontierMatrixPointParams[] = {
    "origins",          "destinations",      "date",       "departure",  "factors", "window",
    "max_transfers",    "bucket",            "walking_speed_kmph", "max_walking_time", "max_snap_distance",
    "geometries",       "max_slower",        "router"};
const Signature kMcFrontierMatrixFromPoints{"TransportNetwork.mc_frontier_matrix_from_points()",
                                            kFrontierMatrixPointParams, 6};
constexpr const char* kMcFrontierMatrixFromPointsDoc =
    "mc_frontier_matrix_from_points($self, origins, destinations, date, departure, factors, window, "
    "max_transfers=7, bucket=25.0, walking_speed_kmph=3.6, max_walking_time=7200.0, max_snap_distance=1600.0, "
    "geometries=False, max_slower=None, router=\"auto\")\n--\n\n"
    "mc_frontier_matrix between (lat, lon) points: per origin and destination point what\n"
    "mc_route_between_coordinates returns with the same window and strict candidates, the\n"
    "walking-only journey first where it is shown (at a fine bucket the same departures,\n"
    "arrivals, rides and emissions, though journeys that tie may take other legs; at a coarse\n"
    "bucket a journey may land one bucket off). Returns a dict of \"journeys\" (one list per\n"
    "origin holding one list of journey dictionaries per destination), \"unsnapped_from\" and\n"
    "\"unsnapped_to\" (positions of the points farther than max_snap_distance from the streets;\n"
    "their cells are empty). A whole-day McULTRA set for these factors replaces the installed\n"
    "footpaths. The origins run in parallel with the interpreter lock released; Ctrl-C stops\n"
    "them and raises KeyboardInterrupt.";

Ref mc_frontier_matrix_from_points_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  Args<14> a(kMcFrontierMatrixFromPoints, args, nargs, kwnames);
  SharedBorrow net(self);
  const FrontierPointArgs f = frontier_point_args(a, true);
  const FrontierPointCall call = checked_frontier_point_call(*net, f, true);
  PointFrontierCells run = point_frontier_cells(call, f);
  import_numpy();
  const std::uint32_t dep = call.job.departure;
  Ref journeys = list(static_cast<Py_ssize_t>(run.cells.size()));
  std::vector<Ref> row;
  assemble_point_cells(call, f, run, [&](std::size_t i, std::size_t j, const std::optional<DirectWalk>& shown,
                                         const std::vector<Journey>& cell, const EndpointBlock* endpoints) {
    // Signals are checked at the start of each origin's row, while Python objects are built with
    // the lock held.
    if (j == 0) check_signals();
    Ref out = list(static_cast<Py_ssize_t>(cell.size() + (shown ? 1 : 0)));
    Py_ssize_t k = 0;
    if (shown)
      list_set(out, k++, walking_journey_to_dict(*net, dep, shown->seconds, shown->meters, *endpoints, f.geometries));
    for (const Journey& journey : cell)
      list_set(out, k++, journey_to_dict(*net, journey, f.geometries, call.footpaths, endpoints));
    row.push_back(std::move(out));
    // At the last destination of a row, the collected cell lists are moved into a row list stored
    // at position i, and the buffer is cleared for the next origin.
    if (j + 1 == run.cells[i].size()) {
      Ref r = list(static_cast<Py_ssize_t>(row.size()));
      for (std::size_t m = 0; m < row.size(); ++m) list_set(r, static_cast<Py_ssize_t>(m), std::move(row[m]));
      row.clear();
      list_set(journeys, static_cast<Py_ssize_t>(i), std::move(r));
    }
  });
  // Rows without destinations get no visit.
  if (f.destinations.empty())
    for (std::size_t i = 0; i < run.cells.size(); ++i) list_set(journeys, static_cast<Py_ssize_t>(i), list(0));
  Ref out = dict();
  dict_set(out, "journeys", std::move(journeys));
  // add_unsnapped adds the "unsnapped_from" and "unsnapped_to" entries from the links.
  add_unsnapped(out, run.links);
  return out;
}

constexpr const char* kFrontierTablePointParams[] = {
    "origins",          "destinations",      "date",       "departure",  "factors", "window",
    "max_transfers",    "bucket",            "walking_speed_kmph", "max_walking_time", "max_snap_distance",
    "max_slower",       "router"};
const Signature kMcFrontierTableFromPoints{"TransportNetwork.mc_frontier_table_from_points()",
                                           kFrontierTablePointParams, 6};
constexpr const char* kMcFrontierTableFromPointsDoc =
    "mc_frontier_table_from_points($self, origins, destinations, date, departure, factors, window, "
    "max_transfers=7, bucket=25.0, walking_speed_kmph=3.6, max_walking_time=7200.0, max_snap_distance=1600.0, "
    "max_slower=None, router=\"auto\")\n--\n\n"
    "The journeys of mc_frontier_matrix_from_points as the NumPy columns of mc_frontier_table\n"
    "(\"from_index\" and \"to_index\" are positions in origins and destinations; a walking-only\n"
    "journey is a row with 0 rides and 0.0 emissions), followed by \"unsnapped_from\" and\n"
    "\"unsnapped_to\".";

Ref mc_frontier_table_from_points_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<13> a(kMcFrontierTableFromPoints, args, nargs, kwnames);
  SharedBorrow net(self);
  const FrontierPointArgs f = frontier_point_args(a, false);
  const FrontierPointCall call = checked_frontier_point_call(*net, f, false);
  PointFrontierCells run = point_frontier_cells(call, f);
  import_numpy();
  const std::uint32_t dep = call.job.departure;
  FrontierTable table;
  assemble_point_cells(call, f, run, [&](std::size_t i, std::size_t j, const std::optional<DirectWalk>& shown,
                                         const std::vector<Journey>& cell, const EndpointBlock*) {
    std::vector<FrontierPoint> points;
    // The walking row departs at the query departure and arrives after the walk's seconds, with 0
    // rides and 0.0 g. It enters the frontier test like any transit row.
    if (shown) points.push_back({dep, saturating_add(dep, shown->seconds), 0, 0.0});
    for (const Journey& journey : cell) points.push_back(journey_frontier_point(call.geometry, call.factors, journey));
    append_cell_frontier_rows(table, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), std::move(points));
  });
  Ref out = frontier_table_to_dict(std::move(table));
  add_unsnapped(out, run.links);
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// pareto_oracle

constexpr const char* kOracleParams[] = {"origin", "destination", "date", "departure", "factors", "max_transfers"};
// The first five parameters are required; only max_transfers has a default.
const Signature kParetoOracle{"TransportNetwork.pareto_oracle()", kOracleParams, 5};
constexpr const char* kParetoOracleDoc =
    "pareto_oracle($self, origin, destination, date, departure, factors, max_transfers=7)\n--\n\n"
    "The exact time x emissions Pareto set between two stops for one departure, by trying every\n"
    "trip with a finite factor from every reached stop: a list of (arrival, grams, rides)\n"
    "tuples (arrival in seconds after midnight of the service date) sorted by arrival (grams\n"
    "strictly decrease), rides the fewest that reach the point, grams rounded to the microgram\n"
    "after every ride. No bucket; installed footpaths only. Slow by design: meant for checking\n"
    "the other methods on small networks.";

std::vector<ParetoPoint> pareto_oracle_body(const PyNetwork& net, const std::string& origin,
                                            const std::string& destination, const std::string& date,
                                            const std::string& departure, const TripFactorRows& rows,
                                            std::uint8_t max_transfers) {
  const TripGeometry& geometry = require_trip_distances(net);
  const std::uint32_t from = resolve_stop_id(net, origin);
  const std::uint32_t to = resolve_stop_id(net, destination);
  const auto kept_factors = net.factors.get(net, rows);
  const std::vector<double>& factors = *kept_factors;
  const std::uint32_t dep = parse_time(departure);
  const ServiceDays days = service_days(net, date);
  // The lock stays released until the function returns. Only the day view and the exhaustive
  // search run without it, and the paced poll stops the search on a signal.
  NoGil unlocked;
  const DayView view = build_day_view(net.tt(), days.today, days.before);
  // One origin seed and one target, both with 0 seconds of walking.
  const StopSeconds seeds[] = {{from, 0}}, targets[] = {{to, 0}};
  return exhaustive_pareto_set(view, net.tt(), net.transfers, geometry, factors, dep, seeds, targets, max_transfers,
                               paced_signal_poll(unlocked));
}

Ref pareto_oracle_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<6> a(kParetoOracle, args, nargs, kwnames);
  SharedBorrow net(self);
  auto origin = a.get<std::string>(0);
  auto destination = a.get<std::string>(1);
  auto date = a.get<std::string>(2);
  auto departure = a.get<std::string>(3);
  auto factors = a.get<TripFactorRows>(4);
  auto max_transfers = a.get_or<std::uint8_t>(5, 7);
  const std::vector<ParetoPoint> points =
      pareto_oracle_body(*net, origin, destination, date, departure, factors, max_transfers);
  Ref out = list(static_cast<Py_ssize_t>(points.size()));
  for (std::size_t i = 0; i < points.size(); ++i)
    list_set(out, static_cast<Py_ssize_t>(i),
             tuple(integer(points[i].arrival), real(points[i].grams), integer(points[i].rides)));
  return out;
}

// Every method is registered through fastcall_entry, so each call runs its _impl under trap and no
// C++ exception reaches CPython.
const RegisterBlock kFrontiersBlock({
    method("mc_route_between_stops", fastcall_entry<mc_route_between_stops_impl>, kMcRouteBetweenStopsDoc),
    method("mc_route_between_coordinates", fastcall_entry<mc_route_between_coordinates_impl>,
           kMcRouteBetweenCoordinatesDoc),
    method("mc_frontier_matrix", fastcall_entry<mc_frontier_matrix_impl>, kMcFrontierMatrixDoc),
    method("mc_frontier_table", fastcall_entry<mc_frontier_table_impl>, kMcFrontierTableDoc),
    method("mc_frontier_matrix_from_points", fastcall_entry<mc_frontier_matrix_from_points_impl>,
           kMcFrontierMatrixFromPointsDoc),
    method("mc_frontier_table_from_points", fastcall_entry<mc_frontier_table_from_points_impl>,
           kMcFrontierTableFromPointsDoc),
    method("pareto_oracle", fastcall_entry<pareto_oracle_impl>, kParetoOracleDoc),
});

}  // namespace
}  // namespace pelmor::py
