// The time matrices block: travel-time and percentile matrices between stops and between points, one search per
// origin fanned out over the worker pool with the interpreter lock released, returned as uint32 arrays over the
// filled buffer.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "../core/pool.h"
#include "../core/routers/raptor/matrices.h"
#include "../core/routers/raptor/search.h"
#include "../core/routers/tbtr/engine.h"
#include "../core/routers/tbtr/percentiles.h"
#include "../core/streets/search.h"
#include "../core/streets/snap.h"
#include "../core/text.h"
#include "args.h"
#include "arrays.h"
#include "entry.h"
#include "matrices.h"
#include "object.h"
#include "options.h"
#include "points.h"
#include "registry.h"

namespace pelmor::py {
namespace {

// ---------------------------------------------------------------------------------------------------------------
// travel_time_matrix

constexpr const char* kMatrixParams[] = {"from_stops",         "date",          "departure",
                                         "max_transfers",      "router",        "walking_speed_kmph",
                                         "max_walking_time",   "max_snap_distance"};
const Signature kTravelTimeMatrix{"TransportNetwork.travel_time_matrix()", kMatrixParams, 3};
// The docstring opens with the call signature and a "--" line followed by a blank line, which
// CPython reads as the method's text signature and leaves out of the help text; the same layout is
// used by every docstring here.
constexpr const char* kTravelTimeMatrixDoc =
    "travel_time_matrix($self, from_stops, date, departure, max_transfers=7, router=\"auto\", "
    "walking_speed_kmph=3.6, max_walking_time=7200.0, max_snap_distance=1600.0)\n--\n\n"
    "Travel times from each stop of `from_stops` to every stop of the network, leaving at\n"
    "`departure` (\"HH:MM:SS\", seconds after midnight of the service date; hours may pass 23)\n"
    "on the service date `date` (\"YYYY-MM-DD\"). Returns a uint32 array of shape\n"
    "(len(from_stops), stop_count): cell [i, j] is the travel time in seconds from\n"
    "from_stops[i] to the stop stops[j] (the `stops` property's order), arrival minus\n"
    "departure, or 4294967295 when that stop is not reached. On a date without service every\n"
    "cell but the origin's own (0) is 4294967295 (without a whole-day ULTRA set). `router` is\n"
    "\"auto\" (the trip-based engine when a transfer set is cached for this date text, else\n"
    "RAPTOR), \"raptor\" or \"tbtr\"; both engines give the same times. With a whole-day ULTRA\n"
    "set and a street network, and router not \"tbtr\", the matrix is door to door on RAPTOR: an\n"
    "origin stop whose coordinate snaps walks from it to the stops, rides relax the ULTRA set,\n"
    "and every stop with a coordinate is reached by walking from the stops that walk to it (a\n"
    "stop whose coordinate does not snap stays unreached, even where a vehicle reaches it); the\n"
    "walking options apply only then.\n"
    "A whole-day ULTRA set is computed over every trip whatever its service days: on a date\n"
    "when a trip that ruled a shortcut out does not run, a door-to-door result can arrive\n"
    "later than walking over the full street network would.\n"
    "The searches run in parallel with the interpreter lock released; Ctrl-C stops them and\n"
    "raises KeyboardInterrupt. MemoryError when the result cannot be allocated.";

// Arrival minus departure per stop, unreached as 4294967295.
void write_travel_times(const TimeRow& row, std::uint32_t departure, std::uint32_t* out) {
  // The row must hold one entry per stop, because the caller gives each origin a stride of
  // stop_count values. The subtraction assumes a reached arrival is never before the departure.
  // Example: departure 08:00:00 is 28800 and an arrival at 30600 is stored as 1800.
  for (std::size_t s = 0; s < row.size(); ++s) out[s] = row[s] ? *row[s] - departure : kUnreached;
}

// Writes origin i's row at buffer offset i * stop_count, so parallel workers fill disjoint slices
// of a buffer sized before the call. Both engines pass the origin count itself as the worker
// bound, unlike the percentile paths, which pass a memory-limited count. The returned flag comes
// straight from fan_out_origins and goes to finish_fan_out in the caller.
bool travel_time_matrix_nogil(NoGil& unlocked, const StopMatrixJob& job, Engine engine,
                              std::vector<std::uint32_t>& buffer) {
  const Timetable& tt = job.net.tt();
  const std::uint32_t n = tt.stop_count;
  const std::size_t origins = job.origins.size();
  if (engine == Engine::Tbtr) {
    // One engine serves every origin. Each worker's mutable search state comes from the factory
    // lambda, and the body only reads the engine.
    TbtrEngine e = job.tbtr_engine();
    return fan_out_origins(
        unlocked, origins, origins, [] { return TbtrScratch{}; },
        [&](TbtrScratch& scratch, std::size_t i) {
          // The origin is the only seed, boarded 0 seconds after the departure, so its own cell
          // comes out as 0.
          StopSeconds seed{job.origins[i], 0};
          write_travel_times(
              tbtr_earliest_arrivals(e, scratch, job.departure, std::span(&seed, 1), job.max_transfers),
              job.departure, buffer.data() + i * n);
        });
  }
  // The RAPTOR branch builds a MatrixSearch per worker from the job and relaxes the installed
  // footpaths, which are never the ULTRA set here.
  return fan_out_origins(
      unlocked, origins, origins, [&] { return MatrixSearch(job); },
      [&](MatrixSearch& search, std::size_t i) {
        // The query comes from the worker's search, not the job, and is used as it is, with no
        // access seeds of its own.
        const TransitQuery& q = search.query_for(job.origins[i]);
        write_travel_times(raptor_travel_time_row(search.slot(), tt, job.net.transfers, q), job.departure,
                           buffer.data() + i * n);
      });
}

// Door-to-door rows under a whole-day ULTRA set: an origin stop whose coordinate snaps walks from there to the
// stops (access), relaxes the ULTRA set, and every stop with a coordinate is reached by walking on from the stops
// that walk to it; any other origin boards at its stop over the installed footpaths. Rows in origin order.
bool door_to_door_nogil(NoGil& unlocked, const StopMatrixJob& job, const StreetGraph& graph, double speed,
                        double max_walking_time, double max_snap_distance, std::vector<std::uint32_t>& buffer) {
  const PyNetwork& net = job.net;
  const Timetable& tt = net.tt();
  // The door-to-door gate in travel_time_matrix_body already checks for a whole-day ULTRA set, so
  // this only guards the dereference of net.ultra_transfers at the RAPTOR call below.
  require(net.ultra_transfers.has_value(), "door-to-door rows need a whole-day ULTRA set");
  const std::uint32_t n = tt.stop_count;
  const std::size_t origins = job.origins.size();
  // Access walks from the origins' coordinates, on the pool; none marks a closure origin.
  std::vector<std::optional<std::vector<StopSeconds>>> access(origins);
  // Linking walks up to the walking limit from every origin and every stop, seconds on a city's streets: Ctrl-C
  // throws Stopped out of it, with the signal's exception set.
  const StopPoll poll = signal_poll(unlocked);
  stoppable_for(
      origins,
      [&](std::size_t i) {
        // An origin without a coordinate, or one that lies farther than max_snap_distance from the
        // streets, leaves access[i] empty and is picked up by the second pass.
        auto p = stop_coordinate(net, job.origins[i]);
        if (!p) return;
        auto snap = snap_point(graph, std::get<0>(*p), std::get<1>(*p), max_snap_distance);
        if (!snap) return;
        // The walk starts from exactly one snap, the origin's. access_seeds turns the stops it
        // reaches into RAPTOR start seeds with their walking seconds.
        const Snap from[] = {*snap};
        access[i] = access_seeds(walk_to_stops(graph, from, speed, max_walking_time));
      },
      poll);
  // The stops' walk lists first, so that each linked row walks on as soon as it is searched: no row is kept.
  const StopLinks stop_links = link_all_stops(net, graph, speed, max_walking_time, max_snap_distance, poll);
  // The first pass covers only the origins with access walks. It relaxes the ULTRA set and then
  // walks on to every stop through stop_links, which must already be complete, so each row is
  // finished as soon as it is searched.
  const bool completed = fan_out_origins(
      unlocked, origins, origins, [&] { return MatrixSearch(job); },
      [&](MatrixSearch& search, std::size_t i) {
        if (!access[i]) return;
        // A copy is taken from the job, not the worker's query, because its access list is
        // replaced with this origin's walk seeds.
        TransitQuery q = job.query_for(job.origins[i]);
        q.access = *access[i];
        TimeRow row = raptor_travel_time_row(search.slot(), tt, *net.ultra_transfers, q);
        // Reachability is decided by the final walk: a stop whose coordinate does not snap stays
        // unreached, even where a vehicle reaches it.
        relax_final_walk(row, stop_links);
        write_travel_times(row, job.departure, buffer.data() + i * n);
      });
  // If the first pass was stopped, the second is skipped, and the false flag reaches
  // finish_fan_out.
  if (!completed) return false;
  // The second pass covers the origins without an access walk. They board at their stop and relax
  // the installed footpaths, not the ULTRA set, like the plain matrix.
  return fan_out_origins(
      unlocked, origins, origins, [&] { return MatrixSearch(job); },
      [&](MatrixSearch& search, std::size_t i) {
        if (access[i]) return;
        write_travel_times(raptor_travel_time_row(search.slot(), tt, net.transfers, search.query_for(job.origins[i])),
                           job.departure, buffer.data() + i * n);
      });
}

// Everything that can reject the arguments runs while the interpreter lock is held: the router,
// the job's stops, date and departure, and the walking options. Only allocation, linking and the
// searches run inside the NoGil scope.
Ref travel_time_matrix_body(const PyNetwork& net, const std::vector<std::string>& from_stops, const std::string& date,
                            const std::string& departure, std::uint8_t max_transfers, const std::string& router,
                            double speed_kmph, double max_walking_time, double max_snap_distance) {
  Engine engine = resolve_time_router(net, router, date);
  StopMatrixJob job = stop_matrix_job(net, from_stops, date, departure, max_transfers);
  // The door-to-door gate: not "tbtr", a whole-day ULTRA set, a street network and an origin stop that snaps.
  // Only then are the walking options looked at.
  const bool door_to_door = router != "tbtr" && has_whole_day_ultra(net) && net.streets &&
                            any_stop_snaps(net, *net.streets, job.origins, max_snap_distance);
  // The walking options are validated only on the door-to-door path; otherwise they are ignored,
  // and the placeholder 0.0 is never read.
  const double speed =
      door_to_door ? validate_walking_options(speed_kmph, max_walking_time, max_snap_distance) : 0.0;
  // Runs before the lock is released, because the array is created after the lock is taken back.
  import_numpy();
  std::vector<std::uint32_t> buffer;
  bool completed = false;
  {
    // The NoGil scope ends at the closing brace, which takes the lock back before the result is
    // turned into Python objects.
    NoGil unlocked;
    // The buffer is allocated inside the unlocked scope, origins times stop_count values. Per the
    // docstring, a failed allocation surfaces as MemoryError.
    buffer = result_buffer({job.origins.size(), net.tt().stop_count});
    completed = door_to_door ? door_to_door_nogil(unlocked, job, *net.streets, speed, max_walking_time,
                                                  max_snap_distance, buffer)
                             : travel_time_matrix_nogil(unlocked, job, engine, buffer);
  }
  // Gets the completion flag only after the lock is back, so a stopped fan-out can raise in Python
  // (KeyboardInterrupt per the docstring).
  finish_fan_out(completed);
  // The shape here must match the buffer's size from result_buffer; the buffer is moved into the
  // array.
  return uint32_array(std::move(buffer), {job.origins.size(), net.tt().stop_count});
}

// Takes a shared borrow, unlike the street installer's exclusive one, since a matrix only reads
// the network. The borrow lasts for the whole call, including the unlocked searches.
Ref travel_time_matrix_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<8> a(kTravelTimeMatrix, args, nargs, kwnames);
  SharedBorrow net(self);
  auto from_stops = a.get<std::vector<std::string>>(0);
  auto date = a.get<std::string>(1);
  auto departure = a.get<std::string>(2);
  // These defaults must stay in step with the signature line of kTravelTimeMatrixDoc.
  auto max_transfers = a.get_or<std::uint8_t>(3, 7);
  auto router = a.get_or<std::string>(4, "auto");
  auto speed = a.get_or<double>(5, 3.6);
  auto max_walking_time = a.get_or<double>(6, 7200.0);
  auto max_snap_distance = a.get_or<double>(7, 1600.0);
  return travel_time_matrix_body(*net, from_stops, date, departure, max_transfers, router, speed, max_walking_time,
                                 max_snap_distance);
}

// ---------------------------------------------------------------------------------------------------------------
// travel_time_percentiles

constexpr const char* kPercentileParams[] = {"from_stops", "date",          "departure", "window",
                                             "percentiles", "max_transfers", "router"};
// 5 counts the leading parameters read with get, from from_stops to percentiles. max_transfers and
// router use get_or.
const Signature kTravelTimePercentiles{"TransportNetwork.travel_time_percentiles()", kPercentileParams, 5};
constexpr const char* kTravelTimePercentilesDoc =
    "travel_time_percentiles($self, from_stops, date, departure, window, percentiles, max_transfers=7, "
    "router=\"auto\")\n--\n\n"
    "Percentiles of the travel times from each stop of `from_stops` to every stop,\n"
    "over departures at every minute mark departure + 60 k within [departure, departure + window)\n"
    "(`departure` \"HH:MM:SS\" in seconds after midnight of the service date `date`, `window` in\n"
    "seconds). Returns a uint32 array of shape (len(from_stops), stop_count, len(percentiles)):\n"
    "cell [i, j, k] is percentiles[k] of the travel times in seconds from from_stops[i] to the\n"
    "stop stops[j], or 4294967295 where that percentile falls on a mark that does not reach the\n"
    "stop. On a date without service every cell but the origin's own (0) is 4294967295.\n"
    "Percentile p of the n marks is the travel time at index floor(p / 100 * (n - 1) + 0.5) of\n"
    "their times sorted ascending (unreached marks last). Percentiles lie in [0, 100] and are\n"
    "answered in the order given. `router` as for\n"
    "travel_time_matrix: both engines give the same times. The searches board at the stops and\n"
    "walk the installed footpaths only: unlike travel_time_matrix, a whole-day ULTRA set does not\n"
    "make them door to door.\n"
    "Every worker holds the arrivals of all marks of its origin and its rows of percentiles: fewer\n"
    "origins run at once when that keeps them within half of the machine's memory, and a window or\n"
    "percentile list too large for one origin raises MemoryError before any search. Ctrl-C stops\n"
    "the searches and raises KeyboardInterrupt.";

// The negated form also rejects NaN, since every comparison with NaN is false. Examples: 0 and 100
// pass, 100.5 and infinity fail, and a window of 0 fails before any search.
void validate_window_and_percentiles(std::uint32_t window, const std::vector<double>& percentiles) {
  if (window == 0) value_error("window must be at least 1 second");
  if (percentiles.empty()) value_error("percentiles must not be empty");
  for (double p : percentiles)
    if (!(std::isfinite(p) && p >= 0.0 && p <= 100.0)) value_error("percentiles must be finite and within [0, 100]");
}

// Every worker holds all minute marks of its origin.
std::size_t stop_percentile_workers(const StopMatrixJob& job, std::uint32_t window, std::size_t percentiles) {
  // The per-origin cost counts every minute mark's arrivals over all stops plus the percentile
  // row. Per the docstring's marks departure + 60 k within the window, a 3600 s window gives 60
  // marks and a 61 s window gives 2.
  return percentile_workers(
      job.origins.size(),
      percentile_origin_bytes(window_mark_count(job.departure, window), job.net.tt().stop_count, percentiles),
      window, percentiles);
}

bool travel_time_percentiles_nogil(NoGil& unlocked, const StopMatrixJob& job, Engine engine, std::uint32_t window,
                                   const std::vector<double>& percentiles, std::size_t workers,
                                   std::vector<std::uint32_t>& buffer) {
  const Timetable& tt = job.net.tt();
  // Each origin owns stop_count * percentiles values, stop-major. Example: 1000 stops and 3
  // percentiles give 3000 values, so origin 2 starts at offset 6000. stop_count is widened to
  // size_t before the product.
  const std::size_t row = std::size_t{tt.stop_count} * percentiles.size();
  const std::size_t origins = job.origins.size();
  auto store = [&](std::size_t i, const std::vector<std::uint32_t>& values) {
    // A row of any other length would spill into, or fall short of, the next origin's slice, so it
    // is rejected before the copy.
    require(values.size() == row, "percentile rows have stop_count x percentiles values");
    std::copy(values.begin(), values.end(), buffer.begin() + static_cast<std::ptrdiff_t>(i * row));
  };
  // Both engines pass the memory-bounded worker count, not the origin count.
  if (engine == Engine::Tbtr) {
    TbtrEngine e = job.tbtr_engine();
    return fan_out_origins(
        unlocked, origins, workers, [] { return TbtrScratch{}; },
        [&](TbtrScratch& scratch, std::size_t i) {
          // The TBTR row takes the job's query and handles the minute marks of the window itself.
          store(i, tbtr_percentile_row(e, scratch, window, tt.stop_count, percentiles,
                                       job.query_for(job.origins[i])));
        });
  }
  return fan_out_origins(
      unlocked, origins, workers, [&] { return MatrixSearch(job); },
      [&](MatrixSearch& search, std::size_t i) {
        const TransitQuery& q = search.query_for(job.origins[i]);
        store(i, raptor_percentile_row(search.slot(), tt, job.net.transfers, q, window, tt.stop_count,
                                       percentiles));
      });
}

// The window and percentiles are checked before the router and the job, and the worker count is
// fixed while the lock is still held. Any error from these happens before a search starts.
Ref travel_time_percentiles_body(const PyNetwork& net, const std::vector<std::string>& from_stops,
                                 const std::string& date, const std::string& departure, std::uint32_t window,
                                 const std::vector<double>& percentiles, std::uint8_t max_transfers,
                                 const std::string& router) {
  validate_window_and_percentiles(window, percentiles);
  Engine engine = resolve_time_router(net, router, date);
  StopMatrixJob job = stop_matrix_job(net, from_stops, date, departure, max_transfers);
  const std::size_t workers = stop_percentile_workers(job, window, percentiles.size());
  import_numpy();
  std::vector<std::uint32_t> buffer;
  bool completed = false;
  {
    NoGil unlocked;
    buffer = result_buffer({job.origins.size(), net.tt().stop_count, percentiles.size()});
    completed = travel_time_percentiles_nogil(unlocked, job, engine, window, percentiles, workers, buffer);
  }
  finish_fan_out(completed);
  return uint32_array(std::move(buffer), {job.origins.size(), net.tt().stop_count, percentiles.size()});
}

// window arrives as uint32 seconds; 0 is rejected later by validate_window_and_percentiles.
Ref travel_time_percentiles_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<7> a(kTravelTimePercentiles, args, nargs, kwnames);
  SharedBorrow net(self);
  auto from_stops = a.get<std::vector<std::string>>(0);
  auto date = a.get<std::string>(1);
  auto departure = a.get<std::string>(2);
  auto window = a.get<std::uint32_t>(3);
  auto percentiles = a.get<std::vector<double>>(4);
  auto max_transfers = a.get_or<std::uint8_t>(5, 7);
  auto router = a.get_or<std::string>(6, "auto");
  return travel_time_percentiles_body(*net, from_stops, date, departure, window, percentiles,
                                      max_transfers, router);
}

// ---------------------------------------------------------------------------------------------------------------
// travel_time_matrix_from_points and travel_time_percentiles_from_points

constexpr const char* kPointMatrixParams[] = {"origins",          "destinations",      "date",
                                              "departure",        "max_transfers",     "router",
                                              "walking_speed_kmph", "max_walking_time", "max_snap_distance"};
// 4 counts the leading parameters read with get: origins, destinations, date and departure.
const Signature kTravelTimeMatrixFromPoints{"TransportNetwork.travel_time_matrix_from_points()", kPointMatrixParams,
                                            4};
constexpr const char* kTravelTimeMatrixFromPointsDoc =
    "travel_time_matrix_from_points($self, origins, destinations, date, departure, max_transfers=7, "
    "router=\"auto\", walking_speed_kmph=3.6, max_walking_time=7200.0, max_snap_distance=1600.0)\n--\n\n"
    "Travel times between (lat, lon) points, leaving at `departure` (\"HH:MM:SS\") on the service\n"
    "date `date`. Each point is linked once to the street network: an origin starts from the\n"
    "stops it walks to within max_walking_time, a destination is reached by walking on from the\n"
    "stops that walk to it, and the direct walk between the two points caps the time. Both\n"
    "engines relax a whole-day ULTRA set when one is computed, else the installed footpaths.\n"
    "A whole-day ULTRA set is computed over every trip whatever its service days: on a date\n"
    "when a trip that ruled a shortcut out does not run, a door-to-door result can arrive\n"
    "later than walking over the full street network would.\n"
    "Returns a dict: \"matrix\", a uint32 array of shape (len(origins), len(destinations)) in\n"
    "seconds, 4294967295 where unreachable; \"unsnapped_from\" and \"unsnapped_to\", the ascending\n"
    "positions of the points farther than max_snap_distance from the streets (their rows and\n"
    "columns are unreachable). Runs in parallel with the interpreter lock released; Ctrl-C stops\n"
    "the searches and raises KeyboardInterrupt.";

constexpr const char* kPointPercentileParams[] = {"origins",       "destinations",       "date",
                                                  "departure",     "window",             "percentiles",
                                                  "max_transfers", "router",             "walking_speed_kmph",
                                                  "max_walking_time", "max_snap_distance"};
// 6 counts the parameters up to percentiles, which have no default.
const Signature kTravelTimePercentilesFromPoints{"TransportNetwork.travel_time_percentiles_from_points()",
                                                 kPointPercentileParams, 6};
constexpr const char* kTravelTimePercentilesFromPointsDoc =
    "travel_time_percentiles_from_points($self, origins, destinations, date, departure, window, percentiles, "
    "max_transfers=7, router=\"auto\", walking_speed_kmph=3.6, max_walking_time=7200.0, "
    "max_snap_distance=1600.0)\n--\n\n"
    "travel_time_percentiles between (lat, lon) points, linked as in\n"
    "travel_time_matrix_from_points: per origin, destination and minute mark of the window, the\n"
    "travel time through the linked stops, of which the requested nearest-rank percentiles are\n"
    "kept, each capped by the direct walk; both engines relax a whole-day ULTRA set as there.\n"
    "A whole-day ULTRA set is computed over every trip whatever its service days: on a date\n"
    "when a trip that ruled a shortcut out does not run, a door-to-door result can arrive\n"
    "later than walking over the full street network would.\n"
    "Returns a dict: \"matrix\", a uint32 array of shape\n"
    "(len(origins), len(destinations), len(percentiles)); \"unsnapped_from\" and \"unsnapped_to\"\n"
    "as for travel_time_matrix_from_points. Fewer origins run at once when the workers' minute\n"
    "marks would pass half of the machine's memory; a window or percentile list too large for one\n"
    "origin raises MemoryError before any search.";

// The router, then the street network; the rest of the checks follow in point_matrix_job.
const StreetGraph& check_point_router(const PyNetwork& net, const std::string& router, const std::string& date,
                                      Engine& engine) {
  // The engine is set through the reference first, so a bad router or date is reported before a
  // missing street network.
  engine = resolve_time_router(net, router, date);
  return require_streets(net);
}

// A whole-day ULTRA set replaces the installed footpaths on both engines.
const Transfers& point_footpaths(const PyNetwork& net) {
  // For point matrices the ULTRA set replaces the footpaths on TBTR as well as RAPTOR, whereas the
  // stop matrix uses it only on the door-to-door RAPTOR path.
  return has_whole_day_ultra(net) ? *net.ultra_transfers : net.transfers;
}

// One cell per destination from an origin's arrivals: the least arrival at a stop of the destination's egress plus
// that walk (sums that pass or reach 4294967295 do not count), minus the departure.
void join_egress(const TimeRow& row, std::uint32_t departure, std::span<const std::vector<ReachedStop>> egress,
                 std::uint32_t* out) {
  // egress[d] lists the stops that walk to destination d, with their walking seconds. The least
  // sum of arrival plus walk wins.
  for (std::size_t d = 0; d < egress.size(); ++d) {
    std::uint32_t best = kUnreached;
    for (const ReachedStop& e : egress[d]) {
      const auto& arrival = at(row, e.stop);
      if (!arrival) continue;
      // The sum is taken in 64 bits, so an arrival near the uint32 limit plus a walk cannot wrap.
      // Only sums below 4294967295 beat the initial best. Example: arrival 30000 plus a 120 s walk
      // gives 30120, and with departure 28800 the cell is 1320.
      const std::uint64_t t = std::uint64_t{*arrival} + e.seconds;
      if (t < best) best = static_cast<std::uint32_t>(t);
    }
    // A destination that no stop reaches keeps 4294967295 instead of having the departure
    // subtracted from it.
    out[d] = best == kUnreached ? kUnreached : best - departure;
  }
}

// Caps every value of an origin's cells (`per_cell` values each) with the direct walks.
void cap_with_walks(const std::vector<std::optional<TargetWalk>>& walks, std::size_t per_cell, std::uint32_t* out) {
  // per_cell is 1 for the plain matrix and the percentile count otherwise. Example: with 3
  // percentiles, destination 2's values sit at 6, 7 and 8. An unreached cell with a direct walk
  // becomes that walk's seconds, and destinations without a walk stay as they are.
  for (std::size_t d = 0; d < walks.size(); ++d)
    if (walks[d])
      for (std::size_t k = 0; k < per_cell; ++k)
        out[d * per_cell + k] = std::min(out[d * per_cell + k], walks[d]->seconds);
}

bool travel_time_matrix_from_points_nogil(NoGil& unlocked, const PointMatrixJob& job, Engine engine,
                                          const PointLinksOfCall& links, std::vector<std::uint32_t>& buffer) {
  // The frame is the stop-level view of the point job, which the engines and MatrixSearch are
  // built from.
  const StopMatrixJob frame = job.frame();
  const Transfers& footpaths = point_footpaths(job.net);
  const std::size_t origins = job.origins.size(), n = job.destinations.size();
  // Each row is joined to the destinations through their egress walks first, then capped by the
  // origin's direct walks; the cap must come last.
  auto store = [&](std::size_t i, const TimeRow& row) {
    std::uint32_t* out = buffer.data() + i * n;
    join_egress(row, job.departure, links.egress, out);
    cap_with_walks(links.walks[i], 1, out);
  };
  if (engine == Engine::Tbtr) {
    // Unlike the stop matrix, the TBTR engine is built over the chosen footpaths, which may be the
    // ULTRA set.
    TbtrEngine e = frame.tbtr_engine(footpaths);
    return fan_out_origins(
        unlocked, origins, origins, [] { return TbtrScratch{}; },
        [&](TbtrScratch& scratch, std::size_t i) {
          // TBTR starts from the origin's linked stops, using only the access seeds of its query.
          store(i, tbtr_earliest_arrivals(e, scratch, job.departure, links.queries[i].access, job.max_transfers));
        });
  }
  return fan_out_origins(
      unlocked, origins, origins, [&] { return MatrixSearch(frame); },
      [&](MatrixSearch& search, std::size_t i) {
        // RAPTOR takes the whole linked query of the origin, access seeds included.
        store(i, raptor_travel_time_row(search.slot(), job.net.tt(), footpaths, links.queries[i]));
      });
}

Ref travel_time_matrix_from_points_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  Args<9> a(kTravelTimeMatrixFromPoints, args, nargs, kwnames);
  SharedBorrow net(self);
  auto origins = a.get<Points>(0);
  auto destinations = a.get<Points>(1);
  auto date = a.get<std::string>(2);
  auto departure = a.get<std::string>(3);
  auto max_transfers = a.get_or<std::uint8_t>(4, 7);
  auto router = a.get_or<std::string>(5, "auto");
  auto speed = a.get_or<double>(6, 3.6);
  auto max_walking_time = a.get_or<double>(7, 7200.0);
  auto max_snap_distance = a.get_or<double>(8, 1600.0);

  // Left unset here; check_point_router assigns it before any use.
  Engine engine;
  const StreetGraph& graph = check_point_router(*net, router, date, engine);
  // The remaining argument checks live in point_matrix_job, all run while the lock is held.
  PointMatrixJob job = point_matrix_job(*net, graph, origins, destinations, date, max_transfers, speed,
                                        max_walking_time, max_snap_distance);
  // The departure is parsed into the job here, and the joins, marks and queries read it afterward.
  job.finish(departure);
  import_numpy();
  const std::size_t rows = job.origins.size(), columns = job.destinations.size();
  std::vector<std::uint32_t> buffer;
  PointLinksOfCall links;
  bool completed = false;
  {
    NoGil unlocked;
    buffer = result_buffer({rows, columns});
    // Linking the points walks the streets, so it runs unlocked with its own signal poll. It must
    // finish before the searches, because they read links.queries, links.egress and links.walks.
    links = link_points(job, false, signal_poll(unlocked));
    completed = travel_time_matrix_from_points_nogil(unlocked, job, engine, links, buffer);
  }
  finish_fan_out(completed);
  Ref out = dict();
  dict_set(out, "matrix", uint32_array(std::move(buffer), {rows, columns}));
  // Adds the ascending positions of the points that failed to snap, and their rows and columns
  // stay 4294967295.
  add_unsnapped(out, links);
  return out;
}

// The working memory of one origin of a point percentile matrix: every mark's arrivals and their stop-major copy,
// the access seconds, one destination's values over the marks and the row of destinations x percentiles values.
std::uint64_t point_percentile_origin_bytes(const PointMatrixJob& job, std::uint32_t window,
                                            std::size_t percentiles) {
  // times and plus saturate at the uint64 maximum instead of wrapping, so an absurd window or
  // percentile list reads as too large rather than small.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto times = [](std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; };
  auto plus = [](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
  const std::uint64_t marks = window_mark_count(job.departure, window);
  const std::uint32_t stops = job.net.tt().stop_count;
  const std::uint64_t value = sizeof(std::uint32_t);
  // The base cost is counted with no percentile row, because the point row of destinations x
  // percentiles is added separately at the end.
  std::uint64_t bytes = percentile_origin_bytes(marks, stops, 0);
  // This is the stop-major copy of every mark's arrivals. Example: 60 marks over 10000 stops at 4
  // bytes each add 2,400,000 bytes.
  bytes = plus(bytes, times(times(marks, stops), value));
  // One destination's values over the marks, 4 bytes each: 240 bytes for 60 marks.
  bytes = plus(bytes, times(marks, value));
  // Example: 500 destinations and 3 percentiles add 6000 bytes.
  return plus(bytes, times(times(job.destinations.size(), percentiles), value));
}

// The egress walks are converted to StopSeconds lists once per call and only read by every worker.
bool travel_time_percentiles_from_points_nogil(NoGil& unlocked, const PointMatrixJob& job, Engine engine,
                                               std::uint32_t window, const std::vector<double>& percentiles,
                                               std::size_t workers, const PointLinksOfCall& links,
                                               std::vector<std::uint32_t>& buffer) {
  const StopMatrixJob frame = job.frame();
  const Transfers& footpaths = point_footpaths(job.net);
  const Timetable& tt = job.net.tt();
  // Each origin owns destinations * percentiles values, destination-major, so cap_with_walks
  // receives the percentile count as per_cell.
  const std::size_t origins = job.origins.size(), row = job.destinations.size() * percentiles.size();
  std::vector<std::vector<StopSeconds>> egress;
  egress.reserve(links.egress.size());
  for (const auto& l : links.egress) egress.push_back(access_seeds(l));
  auto store = [&](std::size_t i, const std::vector<std::uint32_t>& values) {
    require(values.size() == row, "point percentile rows have destinations x percentiles values");
    std::uint32_t* out = buffer.data() + i * row;
    std::copy(values.begin(), values.end(), out);
    cap_with_walks(links.walks[i], percentiles.size(), out);
  };
  if (engine == Engine::Tbtr) {
    TbtrEngine e = frame.tbtr_engine(footpaths);
    return fan_out_origins(
        unlocked, origins, workers, [] { return TbtrScratch{}; },
        [&](TbtrScratch& scratch, std::size_t i) {
          // The engine is given the egress lists and takes the percentiles itself, so the
          // direct-walk cap in store applies to each percentile value after they are chosen.
          store(i, tbtr_percentile_row_from_point(e, scratch, window, tt.stop_count, egress, percentiles,
                                                  links.queries[i]));
        });
  }
  return fan_out_origins(
      unlocked, origins, workers, [&] { return MatrixSearch(frame); },
      [&](MatrixSearch& search, std::size_t i) {
        store(i, raptor_percentile_row_from_point(search.slot(), tt, footpaths, links.queries[i], window,
                                                  tt.stop_count, egress, percentiles));
      });
}

// The router and street network are checked before the window and percentiles, then the job is
// built, then the departure is set. The worker count needs the job's departure and destinations,
// so it comes last.
Ref travel_time_percentiles_from_points_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  Args<11> a(kTravelTimePercentilesFromPoints, args, nargs, kwnames);
  SharedBorrow net(self);
  auto origins = a.get<Points>(0);
  auto destinations = a.get<Points>(1);
  auto date = a.get<std::string>(2);
  auto departure = a.get<std::string>(3);
  auto window = a.get<std::uint32_t>(4);
  auto percentiles = a.get<std::vector<double>>(5);
  auto max_transfers = a.get_or<std::uint8_t>(6, 7);
  auto router = a.get_or<std::string>(7, "auto");
  auto speed = a.get_or<double>(8, 3.6);
  auto max_walking_time = a.get_or<double>(9, 7200.0);
  auto max_snap_distance = a.get_or<double>(10, 1600.0);

  Engine engine;
  const StreetGraph& graph = check_point_router(*net, router, date, engine);
  validate_window_and_percentiles(window, percentiles);
  PointMatrixJob job = point_matrix_job(*net, graph, origins, destinations, date, max_transfers, speed,
                                        max_walking_time, max_snap_distance);
  job.finish(departure);
  // Uses the point-specific per-origin cost, which adds the stop-major copy and the destination
  // row to the stop-matrix cost.
  const std::size_t workers = percentile_workers(
      job.origins.size(), point_percentile_origin_bytes(job, window, percentiles.size()), window, percentiles.size());
  import_numpy();
  const std::size_t rows = job.origins.size(), columns = job.destinations.size(), k = percentiles.size();
  std::vector<std::uint32_t> buffer;
  PointLinksOfCall links;
  bool completed = false;
  {
    NoGil unlocked;
    buffer = result_buffer({rows, columns, k});
    // As in the plain point matrix, linking runs unlocked and must finish before the searches.
    links = link_points(job, false, signal_poll(unlocked));
    completed = travel_time_percentiles_from_points_nogil(unlocked, job, engine, window, percentiles, workers,
                                                          links, buffer);
  }
  finish_fan_out(completed);
  Ref out = dict();
  dict_set(out, "matrix", uint32_array(std::move(buffer), {rows, columns, k}));
  add_unsnapped(out, links);
  return out;
}

// One static table registers the four matrix methods, each impl wrapped by fastcall_entry and
// documented by its docstring.
const RegisterBlock kTimeMatricesBlock({
    method("travel_time_matrix", fastcall_entry<travel_time_matrix_impl>, kTravelTimeMatrixDoc),
    method("travel_time_percentiles", fastcall_entry<travel_time_percentiles_impl>, kTravelTimePercentilesDoc),
    method("travel_time_matrix_from_points", fastcall_entry<travel_time_matrix_from_points_impl>,
           kTravelTimeMatrixFromPointsDoc),
    method("travel_time_percentiles_from_points", fastcall_entry<travel_time_percentiles_from_points_impl>,
           kTravelTimePercentilesFromPointsDoc),
});

}  // namespace
}  // namespace pelmor::py
