// The cost matrices block: per pair of an origin and a target stop, the costs (travel time, rides, distances,
// emissions, fare, optionally the rides' geometry) of the earliest journey at one departure (travel_cost_matrix)
// or of the least-emissions or least-fare journey over a departure window (least_cost_matrix), in long format: a
// dict of equal-length columns, one entry per reached pair.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "../core/pool.h"
#include "../core/routers/costs.h"
#include "../core/routers/mcraptor/products.h"
#include "../core/routers/mctbtr/products.h"
#include "../core/routers/raptor/costs.h"
#include "../core/routers/tbtr/costs.h"
#include "../core/streets/link.h"
#include "../core/streets/paths.h"
#include "../core/streets/snap.h"
#include "../core/text.h"
#include "args.h"
#include "arrays.h"
#include "entry.h"
#include "fares.h"
#include "matrices.h"
#include "object.h"
#include "options.h"
#include "points.h"
#include "registry.h"

namespace pelmor::py {
namespace {


// The walking options of a call, as given (validated only where the call walks).
struct WalkingArgs {
  // The raw value passed by the caller; validate_walking_options turns it into the speed the
  // linking uses, and only in the modes that walk.
  double speed_kmph;
  double max_walking_time;
  double max_snap_distance;
};
using Geometry = std::optional<std::vector<std::uint8_t>>;

// One origin's records in column form, kept in place of the records between the search and the result: about
// half their size, which counts when every stop is a target.
struct CostChunk {
  // Column-aligned: entry k of every column describes the same record. There is no "from" column
  // because the chunk's index in the chunk vector gives the origin.
  std::vector<std::uint32_t> to, travel_time, rides;
  std::vector<double> transit_distance, walk_distance, emissions, fare;
  // Left empty when geometries are not asked for, so its size is then 0, not the record count.
  std::vector<Geometry> geometry;  // only when asked for

  CostChunk() = default;
  // Consumes `row`: each record's geometry is moved out and the other fields are copied, so `row`
  // ends up with moved-from geometries.
  CostChunk(std::vector<JourneyCosts>&& row, bool geometries) {
    const std::size_t n = row.size();
    // Every column gets its full size reserved up front, so the pushes below never reallocate.
    for (auto* v : {&to, &travel_time, &rides}) v->reserve(n);
    for (auto* v : {&transit_distance, &walk_distance, &emissions, &fare}) v->reserve(n);
    if (geometries) geometry.reserve(n);
    for (JourneyCosts& c : row) {
      to.push_back(c.to);
      travel_time.push_back(c.travel_time);
      rides.push_back(c.rides);
      transit_distance.push_back(c.transit_distance);
      walk_distance.push_back(c.walk_distance);
      emissions.push_back(c.emissions);
      fare.push_back(c.fare);
      if (geometries) geometry.push_back(std::move(c.geometry));
    }
  }
  // Taken from `to`, which the constructor fills for every record, whatever `geometries` is.
  std::size_t size() const { return to.size(); }
};

// The columns of every origin's records, origin after origin.
struct CostColumns {
  // `from` holds the origin's position in the origin list, filled by join_chunks, not a stop
  // index.
  std::vector<std::uint32_t> from, to, travel_time, rides;
  std::vector<double> transit_distance, walk_distance, emissions, fare;
  std::vector<Geometry> geometry;
};

// Moves `part` into `column` starting at `offset`; `column` must already hold at least offset +
// part.size() elements.
template <class T>
void place(std::vector<T>& column, std::vector<T>& part, std::size_t offset) {
  std::move(part.begin(), part.end(), column.begin() + static_cast<std::ptrdiff_t>(offset));
  // Swapping with an empty vector releases part's capacity at once; clear() would keep the memory
  // until the chunk itself is destroyed.
  std::vector<T>().swap(part);
}

// Joins the chunks in origin order on the pool, freeing each chunk once copied. No Python object.
CostColumns join_chunks(std::vector<CostChunk>& chunks, bool geometries) {
  // Prefix sums of the chunk sizes: chunks of 3, 0 and 2 records give offsets 0, 3, 3, 5, so n is
  // 5 and chunk 2 fills positions 3 and 4.
  std::vector<std::size_t> offsets(chunks.size() + 1, 0);
  for (std::size_t i = 0; i < chunks.size(); ++i) offsets[i + 1] = offsets[i] + chunks[i].size();
  const std::size_t n = offsets.back();
  CostColumns out;
  // Sized before the parallel loop so each worker writes only its own range [offsets[i],
  // offsets[i+1]) and no column reallocates while others write.
  for (auto* v : {&out.from, &out.to, &out.travel_time, &out.rides}) v->resize(n);
  for (auto* v : {&out.transit_distance, &out.walk_distance, &out.emissions, &out.fare}) v->resize(n);
  if (geometries) out.geometry.resize(n);
  // Each iteration touches only chunk i and its own output range, so the workers need no locking.
  parallel_for(chunks.size(), [&](std::size_t i) {
    CostChunk& c = chunks[i];
    const std::size_t at = offsets[i];
    // Every record of chunk i gets `from` = i, the origin's position.
    std::fill_n(out.from.begin() + static_cast<std::ptrdiff_t>(at), c.size(), static_cast<std::uint32_t>(i));
    place(out.to, c.to, at);
    place(out.travel_time, c.travel_time, at);
    place(out.rides, c.rides, at);
    place(out.transit_distance, c.transit_distance, at);
    place(out.walk_distance, c.walk_distance, at);
    place(out.emissions, c.emissions, at);
    place(out.fare, c.fare, at);
    if (geometries) place(out.geometry, c.geometry, at);
  });
  return out;
}

// The result dict: "from", "to", "travel_time", "rides" (uint32), "transit_distance", "walk_distance",
// "emissions", "fare" (float64), then with geometries "geometry", a list of bytes (None for a record without).
Ref cost_columns_to_dict(CostColumns&& c, bool geometries) {
  // All columns have this length after join_chunks, which is what each array's shape {n} must
  // match.
  const std::size_t n = c.from.size();
  Ref geometry;
  if (geometries) {
    // The geometry list is built first, as bytes copies or None per record.
    geometry = list(static_cast<Py_ssize_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      const Geometry& g = c.geometry[i];
      Ref item = g ? Ref::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(g->data()),
                                                          static_cast<Py_ssize_t>(g->size())))
                   : none();
      list_set(geometry, static_cast<Py_ssize_t>(i), std::move(item));
    }
    // Once copied into bytes objects the native geometries are freed, before the arrays are built.
    std::vector<Geometry>().swap(c.geometry);
  }
  Ref out = dict();
  // Each column is handed over to its array without copying; after the move the vector is no
  // longer used.
  dict_set(out, "from", uint32_array(std::move(c.from), {n}));
  dict_set(out, "to", uint32_array(std::move(c.to), {n}));
  dict_set(out, "travel_time", uint32_array(std::move(c.travel_time), {n}));
  dict_set(out, "rides", uint32_array(std::move(c.rides), {n}));
  dict_set(out, "transit_distance", float64_array(std::move(c.transit_distance), {n}));
  dict_set(out, "walk_distance", float64_array(std::move(c.walk_distance), {n}));
  dict_set(out, "emissions", float64_array(std::move(c.emissions), {n}));
  dict_set(out, "fare", float64_array(std::move(c.fare), {n}));
  if (geometries) dict_set(out, "geometry", geometry);
  return out;
}

// What the cost workers read besides the searches: the factors and fare tables the call parsed, the installed
// distances and leg geometries. Owned by the call, shared read-only by the workers.
struct CostCall {
  // Stop indices in the order the call gives them, duplicates kept.
  std::vector<std::uint32_t> targets;
  TripFactors factors;
  std::optional<FareTables> fare_tables;
  CostInputs inputs;

  CostCall(const PyNetwork& net, std::vector<std::uint32_t> targets_, TripFactors factors_,
           std::optional<FareTables> fares, bool geometries)
      : targets(std::move(targets_)), factors(std::move(factors_)), fare_tables(std::move(fares)) {
    // Dereferenced without a check; each caller runs require_trip_distances before it builds a
    // CostCall.
    inputs.trip_geometry = &*net.geometry;
    inputs.factors = factors;
    // Null when no leg geometries are installed.
    inputs.leg_geometry = net.leg_geometry ? &*net.leg_geometry : nullptr;
    inputs.fare_tables = fare_tables ? &*fare_tables : nullptr;
    inputs.geometries = geometries;
  }
  // Copying is deleted because a copy's inputs.fare_tables would still point at the original's
  // member.
  CostCall(const CostCall&) = delete;
  CostCall& operator=(const CostCall&) = delete;
};

// `to_stops` when given, else every stop in index order.
std::vector<std::uint32_t> target_stops(const PyNetwork& net, const std::optional<std::vector<std::string>>& to_stops) {
  // resolve_stop_ids keeps the order and the duplicates of `to_stops`.
  if (to_stops) return resolve_stop_ids(net, *to_stops);
  // Without `to_stops`: stops 0 to stop_count - 1, so stop s sits at position s.
  std::vector<std::uint32_t> all(net.tt().stop_count);
  for (std::uint32_t s = 0; s < all.size(); ++s) all[s] = s;
  return all;
}

std::optional<FareTables> parse_fares(const PyNetwork& net, const std::optional<FareDict>& fares) {
  // No fares dict: no tables, and inputs.fare_tables stays null.
  if (!fares) return std::nullopt;
  return parse_fare_tables(fares->object, static_cast<std::uint32_t>(net.feed.routes.size()), net.tt().stop_count);
}

// A trip-based worker's state: its query scratch and one query whose origin alone changes between origins.
struct TbtrWorker {
  // The query is built once from origin 0's query; every later origin reuses it and changes only
  // the first access seed.
  explicit TbtrWorker(const StopMatrixJob& job) : query(job.query_for(0)) {}
  TbtrSlot slot;
  TransitQuery query;
  const TransitQuery& query_for(std::uint32_t origin) {
    // Assumes the query built for an origin starts its access list with that origin; only that
    // entry is replaced, with a zero-second seed at the new origin.
    query.access.front() = {origin, 0};
    return query;
  }
};

// Fans row(search-or-scratch, query) out over the origins on the chosen engine, each row kept as its chunk, then
// joins the chunks. False when a signal stopped the fan-out.
template <class RaptorRow, class TbtrRow>
bool cost_rows_nogil(NoGil& unlocked, const StopMatrixJob& job, Engine engine, bool geometries,
                     RaptorRow&& raptor_row, TbtrRow&& tbtr_row, CostColumns& out) {
  const std::size_t origins = job.origins.size();
  // One chunk slot per origin, so each worker writes by index and the chunks come out in origin
  // order whatever order the workers run in.
  std::vector<CostChunk> chunks(origins);
  bool completed;
  if (engine == Engine::Tbtr) {
    // Built once and shared read-only by all the workers; each worker keeps its own scratch in
    // TbtrWorker.
    TbtrEngine e = job.tbtr_engine();
    completed = fan_out_origins(
        unlocked, origins, origins, [&] { return TbtrWorker(job); },
        [&](TbtrWorker& w, std::size_t i) {
          chunks[i] = CostChunk(tbtr_row(w.slot, e, w.query_for(job.origins[i])), geometries);
        });
  } else {
    completed = fan_out_origins(
        unlocked, origins, origins, [&] { return MatrixSearch(job); },
        [&](MatrixSearch& search, std::size_t i) {
          chunks[i] = CostChunk(raptor_row(search.slot(), search.query_for(job.origins[i])), geometries);
        });
  }
  // Joined only when every origin finished; after a stop `out` is left as it was.
  if (completed) out = join_chunks(chunks, geometries);
  return completed;
}

template <class RaptorRow, class TbtrRow>
Ref run_cost_rows(const StopMatrixJob& job, Engine engine, bool geometries, RaptorRow&& raptor_row,
                  TbtrRow&& tbtr_row) {
  // Done before the lock is released, so that building the arrays afterwards never needs an
  // import.
  import_numpy();
  CostColumns columns;
  bool completed = false;
  {
    NoGil unlocked;
    completed = cost_rows_nogil(unlocked, job, engine, geometries, raptor_row, tbtr_row, columns);
  }
  // Called after NoGil's scope has closed, with the lock held again; the dict is built only after
  // it returns.
  finish_fan_out(completed);
  return cost_columns_to_dict(std::move(columns), geometries);
}

// Door-to-door rows under a whole-day ULTRA set. An origin stop whose coordinate snaps walks from there to the
// stops it reaches, relaxes the ULTRA set, and reaches each target at the target's coordinate by walking on from
// the stops that walk to it (a target without a coordinate at the stop itself, one whose coordinate does not snap
// never); any other origin boards at its stop over the installed footpaths. Rows in origin order, `to` = the
// target's stop index in both kinds.
bool door_to_door_cost_nogil(NoGil& unlocked, const StopMatrixJob& job, const StreetGraph& graph,
                             const CostCall& call, double speed, double max_walking_time, double max_snap_distance,
                             CostColumns& out) {
  const PyNetwork& net = job.net;
  const Timetable& tt = net.tt();
  // The door-to-door path relaxes the ULTRA set, so it must exist; the caller enters this function
  // only when has_whole_day_ultra holds.
  require(net.ultra_transfers.has_value(), "ultra_usable implies a street network");
  const std::size_t origins = job.origins.size();
  // Nullopt for a stop without a coordinate; otherwise whatever link_point_fold returns, which is
  // also empty when the coordinate does not snap.
  auto link_stop = [&](std::uint32_t stop) -> PointStops {
    auto p = stop_coordinate(net, stop);
    if (!p) return std::nullopt;
    return link_point_fold(graph, LatLon{std::get<0>(*p), std::get<1>(*p)}, speed, max_walking_time,
                           max_snap_distance);
  };
  // Linking walks up to the walking limit from every origin and target, seconds on a city's streets: Ctrl-C throws
  // Stopped out of it, with the signal's exception set. A stop without a coordinate also links to nothing: it is a
  // closure origin all the same.
  const StopPoll poll = signal_poll(unlocked);
  // Links all origins in parallel first; an empty entry marks an origin that is later searched
  // from its stop over the installed footpaths.
  std::vector<PointStops> origin_links(origins);
  stoppable_for(origins, [&](std::size_t i) { origin_links[i] = link_stop(job.origins[i]); }, poll);
  std::vector<CostChunk> chunks(origins);
  // When no origin links, the target links and the first fan-out are skipped and every origin goes
  // through the second pass.
  const bool any_linked = std::any_of(origin_links.begin(), origin_links.end(), [](const auto& l) { return l.has_value(); });
  if (any_linked) {
    const std::vector<std::uint32_t>& targets = call.targets;
    // Indexed by target position, not by stop, so a stop listed twice gets two entries.
    std::vector<std::vector<ReachedStop>> egress(targets.size());
    stoppable_for(
        targets.size(),
        [&](std::size_t t) {
          if (!stop_coordinate(net, targets[t])) {
            // A target without a coordinate is reached at the stop itself: one entry for that stop
            // with zero time and distance.
            egress[t] = {ReachedStop{0.0, targets[t], 0}};
            return;
          }
          // A target whose coordinate does not snap keeps an empty egress list, so no row ever
          // reaches it.
          if (PointStops l = link_stop(targets[t])) egress[t] = std::move(*l);
        },
        poll);
    const bool completed = fan_out_origins(
        unlocked, origins, origins, [&] { return MatrixSearch(job); },
        [&](MatrixSearch& search, std::size_t i) {
          // Unlinked origins are skipped here; the second fan-out fills their chunks.
          if (!origin_links[i]) return;
          TransitQuery q = job.query_for(job.origins[i]);
          q.access = access_seeds(*origin_links[i]);
          AccessMetres metres;
          // Records each access stop's walking metres, so the walk to the first stop counts in
          // walk_distance.
          for (const ReachedStop& r : *origin_links[i]) metres.emplace(r.stop, r.meters);
          std::vector<JourneyCosts> row =
              raptor_travel_cost_row_from_point(search.slot(), tt, *net.ultra_transfers, q, egress, call.inputs, &metres);
          // The row's `to` are target positions; they become stop indices here. With targets {5,
          // 9, 5}, a record at position 2 gets to = 5.
          for (JourneyCosts& c : row) c.to = targets[c.to];
          chunks[i] = CostChunk(std::move(row), call.inputs.geometries);
        });
    // A stop during the first pass returns at once, leaving `out` untouched.
    if (!completed) return false;
  }
  // Second pass over the origins the first one skipped, from the stop itself over net.transfers;
  // when nothing linked, this covers every origin.
  const bool completed = fan_out_origins(
      unlocked, origins, origins, [&] { return MatrixSearch(job); },
      [&](MatrixSearch& search, std::size_t i) {
        if (origin_links[i]) return;
        chunks[i] = CostChunk(raptor_travel_cost_row(search.slot(), tt, net.transfers,
                                                     search.query_for(job.origins[i]), call.targets, call.inputs),
                              call.inputs.geometries);
      });
  // Both passes wrote to the same chunk vector by origin index, so the join keeps origin order
  // whichever pass filled a chunk.
  if (completed) out = join_chunks(chunks, call.inputs.geometries);
  return completed;
}

// ---------------------------------------------------------------------------------------------------------------
// travel_cost_matrix

constexpr const char* kTravelCostParams[] = {"from_stops", "date",
                                             "departure",  "factors",
                                             "max_transfers", "to_stops",
                                             "router",     "walking_speed_kmph",
                                             "max_walking_time", "max_snap_distance",
                                             "geometries", "fares"};
// Four required parameters: from_stops, date, departure and factors.
const Signature kTravelCostMatrix{"TransportNetwork.travel_cost_matrix()", kTravelCostParams, 4};
constexpr const char* kTravelCostMatrixDoc =
    "travel_cost_matrix($self, from_stops, date, departure, factors, max_transfers=7, to_stops=None, "
    "router=\"auto\", walking_speed_kmph=3.6, max_walking_time=7200.0, max_snap_distance=1600.0, "
    "geometries=False, fares=None)\n--\n\n"
    "The costs of the earliest journey from each stop of `from_stops` to each target stop\n"
    "(`to_stops` in the order given, duplicates kept, or every stop in index order), leaving at\n"
    "`departure` (\"HH:MM:SS\") on the service date `date`, in long format: a dict of equal-length\n"
    "columns \"from\" (position in from_stops), \"to\" (stop index), \"travel_time\" (seconds),\n"
    "\"rides\" (uint32), \"transit_distance\", \"walk_distance\" (metres), \"emissions\" (grams) and\n"
    "\"fare\" (float64, in the fare tables' currency), one entry per reached pair, origin after\n"
    "origin in target order; with `geometries`, \"geometry\" lists one WKB MultiLineString per\n"
    "entry (one line per ride).\n"
    "`factors` are (trip_id, grams CO2e per passenger-km) pairs: a trip without one makes the\n"
    "emissions of journeys riding it NaN. `fares` is a dict of flat fare tables (a zone model\n"
    "with \"stop_zone\" and \"products\", or a route model); without it every fare is NaN. Needs\n"
    "trip distances (and leg geometries with `geometries`). `router` as for travel_time_matrix.\n"
    "With a whole-day ULTRA set and a street network, and router not \"tbtr\", the matrix is door\n"
    "to door on RAPTOR: an origin stop whose coordinate snaps walks from it to the stops, rides\n"
    "relax the ULTRA set, and each target is reached at its coordinate by walking from the stops\n"
    "that walk to it (a target without a coordinate at the stop itself, one whose coordinate\n"
    "does not snap never); those walks count in \"walk_distance\". Other origins stay on their\n"
    "stops over the installed footpaths. The walking options apply only in this mode.\n"
    "A whole-day ULTRA set is computed over every trip whatever its service days: on a date\n"
    "when a trip that ruled a shortcut out does not run, a door-to-door result can arrive\n"
    "later than walking over the full street network would.";

Ref travel_cost_matrix_body(const PyNetwork& net, const std::vector<std::string>& from_stops,
                            const std::string& date, const std::string& departure, const TripFactorRows& factor_rows,
                            std::uint8_t max_transfers, const std::optional<std::vector<std::string>>& to_stops,
                            const std::string& router, const WalkingArgs& walking, bool geometries,
                            const std::optional<FareDict>& fares) {
  // The checks run in this order, so with several bad inputs the router's error is the one raised.
  const Engine engine = resolve_time_router(net, router, date);
  require_trip_distances(net);
  require_leg_geometries(net, geometries);
  std::optional<FareTables> tables = parse_fares(net, fares);
  std::vector<std::uint32_t> origins = resolve_stop_ids(net, from_stops);
  // The factors come from the network's cache for these rows; the pointer it returns is
  // dereferenced without a check.
  CostCall call(net, target_stops(net, to_stops), *net.factors.get(net, factor_rows), std::move(tables),
                geometries);
  StopMatrixJob job = stop_matrix_job(net, std::move(origins), date, departure, max_transfers);
  // Door-to-door under a whole-day ULTRA set, when some origin stop's coordinate snaps (not on "tbtr"); only then
  // are the walking options looked at.
  if (router != "tbtr" && has_whole_day_ultra(net) && net.streets &&
      any_stop_snaps(net, *net.streets, job.origins, walking.max_snap_distance)) {
    const double speed =
        validate_walking_options(walking.speed_kmph, walking.max_walking_time, walking.max_snap_distance);
    // NumPy is imported before the lock is released, as in run_cost_rows.
    import_numpy();
    CostColumns columns;
    bool completed = false;
    {
      NoGil unlocked;
      completed = door_to_door_cost_nogil(unlocked, job, *net.streets, call, speed, walking.max_walking_time,
                                          walking.max_snap_distance, columns);
    }
    finish_fan_out(completed);
    return cost_columns_to_dict(std::move(columns), geometries);
  }
  const Timetable& tt = net.tt();
  // Stop-to-stop mode on the resolved engine: both lambdas get one origin's query and return that
  // origin's records over call.targets.
  return run_cost_rows(
      job, engine, geometries,
      [&](RaptorSlot& slot, const TransitQuery& q) {
        return raptor_travel_cost_row(slot, tt, net.transfers, q, call.targets, call.inputs);
      },
      [&](TbtrSlot& slot, const TbtrEngine& e, const TransitQuery& q) {
        return tbtr_travel_cost_row(slot, e, q, call.targets, call.inputs);
      });
}

Ref travel_cost_matrix_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<12> a(kTravelCostMatrix, args, nargs, kwnames);
  SharedBorrow net(self);
  auto from_stops = a.get<std::vector<std::string>>(0);
  auto date = a.get<std::string>(1);
  auto departure = a.get<std::string>(2);
  auto factors = a.get<TripFactorRows>(3);
  // The defaults match those in the docstring's signature; an out-of-range max_transfers fails in
  // the uint8 conversion.
  auto max_transfers = a.get_or<std::uint8_t>(4, 7);
  auto to_stops = a.get_opt<std::vector<std::string>>(5);
  auto router = a.get_or<std::string>(6, "auto");
  // Converted in parameter order 7, 8, 9 because the braces order the evaluation left to right.
  WalkingArgs walking{a.get_or<double>(7, 3.6), a.get_or<double>(8, 7200.0), a.get_or<double>(9, 1600.0)};
  auto geometries = a.get_or<bool>(10, false);
  auto fares = a.get_opt<FareDict>(11);
  return travel_cost_matrix_body(*net, from_stops, date, departure, factors, max_transfers, to_stops, router,
                                 walking, geometries, fares);
}

// ---------------------------------------------------------------------------------------------------------------
// least_cost_matrix

// What the pareto candidates read besides the cost call: the date as written (it picks the cached McTBTR set),
// the walking options for the door-to-door mode, the window, budget and bucket.
struct ParetoOptions {
  // Held by reference: a ParetoOptions must not outlive the caller's date string;
  // least_cost_matrix_body builds one as a temporary for the call.
  const std::string& date;
  double walking_speed_kmph, max_walking_time, max_snap_distance;
  // The departure window, in seconds, validated as non-zero by the caller.
  std::uint32_t window;
  std::optional<std::uint32_t> budget;
  double bucket;
};

// The target positions of a door-to-door row: its records come in position order, one per reached position, and a
// stop listed twice has the same walks at both positions, so both or neither are reached.
std::vector<std::uint32_t> row_positions(const std::vector<JourneyCosts>& row, std::span<const std::uint32_t> targets) {
  // Walks the targets forward, matching each record to the next position that holds its stop. With
  // targets {4, 7, 4} and records to 4, 7, 4 the positions are 0, 1, 2; with the single record 7
  // it is 1.
  std::vector<std::uint32_t> out;
  out.reserve(row.size());
  std::uint32_t p = 0;
  for (const JourneyCosts& c : row) {
    while (at(targets, p) != c.to) ++p;
    // The post-increment moves past the matched position, so a stop listed twice maps to its next
    // listing for the next record.
    out.push_back(p++);
  }
  return out;
}

// The plan's rows into `out`, one origin at a time on the pool with the lock released; false when a signal stopped
// them (`out` is left alone then).
bool mcraptor_cost_rows(NoGil& unlocked, const McLeastEmissionsPlan& plan, std::span<const TransitQuery> queries,
                        std::span<const AccessMetreList> access, std::vector<std::vector<JourneyCosts>>& out) {
  // One result slot per query; the poll is passed into each row, so a long row can stop
  // mid-origin.
  std::vector<McLeastEmissionsRow> rows(queries.size());
  const bool completed = fan_out_long_origins(
      unlocked, queries.size(), queries.size(), [] { return 0; }, [&](int&, std::size_t i, const StopPoll& stop) {
        rows[i] = mcraptor_least_emissions_row(plan, queries[i], access[i], stop);
      });
  if (!completed) return false;
  // Reported only once every row has finished.
  report_mcraptor_least_emissions(plan, rows);
  // `out` is replaced only on completion; after a stop it keeps what it had.
  out.clear();
  out.reserve(rows.size());
  for (McLeastEmissionsRow& r : rows) out.push_back(std::move(r.costs));
  return true;
}

// The least-emissions rows of the window's (departure, arrival, bucket) Pareto sets. Door-to-door (McRAPTOR over a
// whole-day McULTRA set of these factors, from the origins' coordinates to the targets') when the gate holds, a
// street network is installed and the router is not "tbtr"; else the engine of resolve_mc_router over the
// installed footpaths from the stops themselves.
Ref least_cost_pareto(const PyNetwork& net, const StopMatrixJob& job, const CostCall& call, const std::string& router,
                      const ParetoOptions& o) {
  const Timetable& tt = net.tt();
  const std::size_t origins = job.origins.size();
  // The gate: not "tbtr", emissions_transfers holding for these factors, and a street network;
  // only then is the McULTRA set dereferenced below.
  const bool door_to_door = router != "tbtr" && emissions_transfers(net, call.factors) && net.streets;
  std::vector<TransitQuery> plain(origins);
  for (std::size_t i = 0; i < origins; ++i) plain[i] = job.query_for(job.origins[i]);
  // One empty egress list per stop: targets are reached only at their own stops.
  const std::vector<std::vector<SlotEgress>> no_egress(tt.stop_count);
  // Empty access metres per origin, since plain queries start at the stop with no walk.
  const std::vector<AccessMetreList> no_access(origins);
  const McRaptorProfiling profiling = mcraptor_profiling_from_env();
  const McTbtrProfiling tbtr_profiling = mctbtr_profiling_from_env();
  std::vector<std::vector<JourneyCosts>> rows;
  bool completed = true;
  if (door_to_door) {
    const double speed = validate_walking_options(o.walking_speed_kmph, o.max_walking_time, o.max_snap_distance);
    const StreetGraph& graph = *net.streets;
    // Linking walks up to the walking limit from every origin and target (seconds on a city's streets), here
    // with the lock held: it looks for Ctrl-C now and then.
    const StopPoll poll = paced_locked_signal_poll();
    // seeds.links holds each origin's walks to stops, and seeds.linked marks the origins that
    // snapped.
    const KeyedStopLinks seeds =
        link_stop_list_keyed(net, graph, job.origins, speed, o.max_walking_time, o.max_snap_distance, poll);
    const auto target_links =
        link_stop_list(net, graph, call.targets, speed, o.max_walking_time, o.max_snap_distance, poll);
    const auto walks = stop_walking_matrix(net, graph, job.origins, call.targets, speed, o.max_walking_time,
                                           o.max_snap_distance, poll);
    // Regrouped by stop: each stop lists the target positions it walks to, with seconds and
    // metres.
    std::vector<std::vector<SlotEgress>> egress(tt.stop_count);
    for (std::uint32_t s = 0; s < tt.stop_count; ++s)
      for (const PositionWalk& w : target_links[s]) egress[s].push_back({w.position, w.seconds, w.meters});
    // A copy of the plain queries whose access is replaced by the origin's walk seeds; an unlinked
    // origin ends up with no access.
    std::vector<TransitQuery> linked = plain;
    std::vector<AccessMetreList> metres(origins);
    for (std::size_t i = 0; i < origins; ++i) {
      linked[i].access.clear();
      for (const LinkTriple& l : seeds.links[i]) {
        linked[i].access.push_back({l.stop, l.seconds});
        metres[i].emplace_back(l.stop, l.meters);
      }
    }
    // The lock stays released until the end of this branch, which covers the day view, the plans,
    // both fan-outs and the walk merging.
    NoGil unlocked;
    const DayView view = build_day_view(tt, job.days.today, job.days.before);
    const McLeastEmissionsPlan plan = mcraptor_least_emissions_plan(
        view, tt, *net.mcultra_transfers, call.inputs, call.targets, egress, true, o.window, o.budget, o.bucket,
        profiling);
    completed = mcraptor_cost_rows(unlocked, plan, linked, metres, rows);
    // Run only when some origin did not link: those origins get stop-to-stop rows over the
    // installed footpaths in place of their empty door-to-door rows.
    if (completed && std::find(seeds.linked.begin(), seeds.linked.end(), false) != seeds.linked.end()) {
      const McLeastEmissionsPlan closure_plan = mcraptor_least_emissions_plan(
          view, tt, net.transfers, call.inputs, call.targets, no_egress, false, o.window, o.budget, o.bucket,
          profiling);
      std::vector<std::vector<JourneyCosts>> closure;
      completed = mcraptor_cost_rows(unlocked, closure_plan, plain, no_access, closure);
      if (completed)
        for (std::size_t i = 0; i < origins; ++i)
          if (!seeds.linked[i]) rows[i] = std::move(closure[i]);
    }
    const bool have_fares = call.fare_tables.has_value();
    // The loop ends early once a fan-out was stopped; unlinked origins have no direct walks to
    // merge.
    for (std::size_t i = 0; completed && i < origins; ++i) {
      if (!seeds.linked[i]) continue;
      std::vector<PositionedWalk> direct;
      for (const PositionWalk& w : walks[i]) direct.push_back({w.position, w.seconds, w.meters});
      // Positions are worked out before the merge, since merge_walking_candidates may change
      // rows[i].
      merge_walking_candidates(rows[i], row_positions(rows[i], call.targets), direct, call.targets, o.budget,
                               have_fares);
    }
  } else {
    const Engine engine = resolve_mc_router(net, router, o.date, call.factors, false);
    NoGil unlocked;
    if (engine == Engine::Tbtr) {
      // Built after the lock is released and given a signal poll, so a long build can be
      // interrupted.
      const McTbtrEngine e = mctbtr_engine_for(net, net.transfers, *net.geometry, call.factors, o.date,
                                               job.days.today, job.days.before, signal_poll(unlocked));
      const McTbtrLeastEmissionsPlan plan =
          mctbtr_least_emissions_plan(e, call.inputs, call.targets, o.window, o.budget, o.bucket, tbtr_profiling);
      // Sized here because the workers write rows[i] by index; mcraptor_cost_rows fills its output
      // itself.
      rows.resize(origins);
      completed = fan_out_long_origins(
          unlocked, origins, origins, [] { return McTbtrWorkspace{}; },
          [&](McTbtrWorkspace& w, std::size_t i, const StopPoll& stop) {
            rows[i] = mctbtr_least_emissions_row(plan, w, plain[i], stop);
          });
    } else {
      const DayView view = build_day_view(tt, job.days.today, job.days.before);
      const McLeastEmissionsPlan plan = mcraptor_least_emissions_plan(
          view, tt, net.transfers, call.inputs, call.targets, no_egress, false, o.window, o.budget, o.bucket,
          profiling);
      completed = mcraptor_cost_rows(unlocked, plan, plain, no_access, rows);
    }
  }
  // Called once, after every unlocked scope has closed.
  finish_fan_out(completed);
  // NumPy is imported with the lock held, before the join below releases it again.
  import_numpy();
  const bool geometries = call.inputs.geometries;
  std::vector<CostChunk> chunks;
  chunks.reserve(origins);
  // Rows are consumed into column chunks while the lock is held; the join itself then runs without
  // it.
  for (auto& row : rows) chunks.emplace_back(std::move(row), geometries);
  CostColumns columns;
  {
    NoGil unlocked;
    columns = join_chunks(chunks, geometries);
  }
  return cost_columns_to_dict(std::move(columns), geometries);
}

constexpr const char* kLeastCostParams[] = {"from_stops", "date",          "departure",  "window",
                                            "factors",    "objective",     "fares",      "budget",
                                            "max_transfers", "to_stops",   "candidates", "bucket",
                                            "router",     "walking_speed_kmph", "max_walking_time",
                                            "max_snap_distance", "geometries"};
// Five required parameters: from_stops, date, departure, window and factors.
const Signature kLeastCostMatrix{"TransportNetwork.least_cost_matrix()", kLeastCostParams, 5};
constexpr const char* kLeastCostMatrixDoc =
    "least_cost_matrix($self, from_stops, date, departure, window, factors, objective=\"emissions\", "
    "fares=None, budget=None, max_transfers=7, to_stops=None, candidates=\"time\", bucket=25.0, "
    "router=\"auto\", walking_speed_kmph=3.6, max_walking_time=7200.0, max_snap_distance=1600.0, "
    "geometries=False)\n--\n\n"
    "Per pair of an origin stop and a target stop, the costs of the journey with the lowest\n"
    "`objective` (\"emissions\", or \"fare\" with `fares`) among the journeys departing in\n"
    "[departure, departure + window) (`window` seconds) whose travel time is at most `budget`\n"
    "seconds (no limit without it); on equal values the shorter travel time wins, then the\n"
    "later departure and the fewer rides. The candidates are the window's Pareto set over\n"
    "departure, arrival and rides (candidates=\"time\": the time engines, stop to stop over the\n"
    "installed footpaths), or over departure, arrival and emissions bucket\n"
    "(candidates=\"pareto\", `bucket` grams wide, objective \"emissions\" only: the time x\n"
    "emissions engines, so a cell can hold a cleaner but slower journey; its grams are rounded\n"
    "to the microgram after every ride, as mc_frontier_table reports them). With \"pareto\" and a\n"
    "whole-day McULTRA set for these factors (router other than \"tbtr\"), origins and targets on\n"
    "the street network are reached door to door from their coordinates, a walking-only record\n"
    "where walking wins, and the walking options apply; a whole-day ULTRA set alone changes\n"
    "nothing here. Result, factors, fares and targets as for travel_cost_matrix; pairs without\n"
    "a candidate are absent, and so are candidates whose objective is NaN.";

Ref least_cost_matrix_body(const PyNetwork& net, const std::vector<std::string>& from_stops, const std::string& date,
                           const std::string& departure, std::uint32_t window, const TripFactorRows& factor_rows,
                           const std::string& objective_text, const std::optional<FareDict>& fares,
                           std::optional<std::uint32_t> budget, std::uint8_t max_transfers,
                           const std::optional<std::vector<std::string>>& to_stops, const std::string& candidates,
                           double bucket, const std::string& router, bool geometries,
                           const std::tuple<double, double, double>& walking) {
  // Run first on both paths, so an invalid router or date is reported before the window, fares or
  // candidates.
  const Engine engine = resolve_time_router(net, router, date);
  require_trip_distances(net);
  require_leg_geometries(net, geometries);
  // Zero is rejected; negative values have already failed in the uint32 conversion.
  if (window == 0) value_error("window must be a positive number of seconds");
  std::optional<FareTables> tables = parse_fares(net, fares);
  if (candidates != "time" && candidates != "pareto") value_error("candidates must be 'time' or 'pareto'");
  const bool pareto = candidates == "pareto";
  if (pareto) {
    if (objective_text != "emissions") value_error("pareto candidates support the 'emissions' objective only");
    // The negation also rejects NaN and infinity: bucket=NaN fails isfinite and raises, and so
    // does bucket=0.
    if (!(std::isfinite(bucket) && bucket > 0.0)) value_error("bucket must be a positive number of grams");
  }
  // Given whether fare tables exist, so that it can tell the "fare" objective apart from a call
  // without fares.
  const CostObjective objective = parse_objective(objective_text, tables.has_value());
  std::vector<std::uint32_t> origins = resolve_stop_ids(net, from_stops);
  CostCall call(net, target_stops(net, to_stops), *net.factors.get(net, factor_rows), std::move(tables),
                geometries);
  StopMatrixJob job = stop_matrix_job(net, std::move(origins), date, departure, max_transfers);
  if (pareto) {
    // The walking options are unpacked in the order they were converted: speed, time limit, snap
    // distance.
    const auto& [speed, max_walking_time, max_snap_distance] = walking;
    return least_cost_pareto(net, job, call, router,
                             {date, speed, max_walking_time, max_snap_distance, window, budget, bucket});
  }
  const Timetable& tt = net.tt();
  return run_cost_rows(
      job, engine, geometries,
      [&](RaptorSlot& slot, const TransitQuery& q) {
        // Each origin's window search over call.targets, filtered by the budget and ranked by the
        // objective.
        return raptor_least_cost_row(slot, tt, net.transfers, q, window, call.targets, budget, call.inputs,
                                     objective);
      },
      [&](TbtrSlot& slot, const TbtrEngine& e, const TransitQuery& q) {
        return tbtr_least_cost_row(slot, e, q, window, call.targets, budget, call.inputs, objective);
      });
}

Ref least_cost_matrix_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<17> a(kLeastCostMatrix, args, nargs, kwnames);
  SharedBorrow net(self);
  auto from_stops = a.get<std::vector<std::string>>(0);
  auto date = a.get<std::string>(1);
  auto departure = a.get<std::string>(2);
  auto window = a.get<std::uint32_t>(3);
  auto factors = a.get<TripFactorRows>(4);
  auto objective = a.get_or<std::string>(5, "emissions");
  auto fares = a.get_opt<FareDict>(6);
  auto budget = a.get_opt<std::uint32_t>(7);
  auto max_transfers = a.get_or<std::uint8_t>(8, 7);
  auto to_stops = a.get_opt<std::vector<std::string>>(9);
  auto candidates = a.get_or<std::string>(10, "time");
  auto bucket = a.get_or<double>(11, 25.0);
  auto router = a.get_or<std::string>(12, "auto");
  // A brace-initialised tuple evaluates its elements left to right, so parameters 13 to 15 are
  // converted in order.
  const std::tuple<double, double, double> walking{a.get_or<double>(13, 3.6), a.get_or<double>(14, 7200.0),
                                                   a.get_or<double>(15, 1600.0)};
  auto geometries = a.get_or<bool>(16, false);
  return least_cost_matrix_body(*net, from_stops, date, departure, window, factors, objective, fares, budget,
                                max_transfers, to_stops, candidates, bucket, router, geometries, walking);
}

// ---------------------------------------------------------------------------------------------------------------
// travel_cost_matrix_from_points and least_cost_matrix_from_points

// The shared point job and whether the records carry geometries.
struct PointCostJob : PointMatrixJob {
  bool geometries;
};

// The WKB of the direct walk between two points, when asked for: a two-point line for equal coordinates, else the
// walked path between their snaps; none when either does not snap or no path joins them.
Geometry walking_pair_geometry(const PointCostJob& job, std::size_t origin, std::size_t destination) {
  // Without `geometries` no walk path is computed at all.
  if (!job.geometries) return std::nullopt;
  const LatLon& o = job.origins[origin];
  const LatLon& d = job.destinations[destination];
  std::vector<std::vector<Point>> lines(1);
  // Equal coordinates give a two-point line at that point, written as (lon, lat) pairs like the
  // other lines.
  if (o.lat == d.lat && o.lon == d.lon) {
    lines[0] = {{o.lon, o.lat}, {o.lon, o.lat}};
    return write_wkb_multilinestring(lines);
  }
  auto from = snap_point(job.graph, o.lat, o.lon, job.max_snap_distance);
  auto to = snap_point(job.graph, d.lat, d.lon, job.max_snap_distance);
  // Either point failing to snap within max_snap_distance leaves the record without a geometry.
  if (!from || !to) return std::nullopt;
  auto leg = walk_leg_path(job.graph, o.lat, o.lon, *from, d.lat, d.lon, *to);
  if (!leg) return std::nullopt;
  lines[0] = std::move(leg->points);
  return write_wkb_multilinestring(lines);
}

// Whether the direct walk of s seconds replaces a transit record: the travel-cost rule (faster, or as fast while
// the record rides) or, with an objective, the least-cost rule (within the budget, and a record that costs more
// than nothing, or nothing while the walk is faster).
struct WalkRule {
  std::optional<CostObjective> objective;  // none: travel cost
  std::optional<std::uint32_t> budget;

  // Without an objective (the travel-cost rule) or without a budget every walk is admitted; with
  // budget 600, a 700-second walk is not.
  bool admits(std::uint32_t s) const { return !objective || !budget || s <= *budget; }
  bool replaces(const JourneyCosts& record, std::uint32_t s) const {
    // Travel-cost rule: a 900-second walk replaces a 900-second record with one ride, but not a
    // 900-second record with no rides.
    if (!objective) return s < record.travel_time || (s == record.travel_time && record.rides > 0);
    if (!admits(s)) return false;
    const double value = least_cost_objective(record, *objective);
    // Least-cost rule: a walk costs nothing, so it wins over any record whose objective is above
    // zero. A NaN objective fails both comparisons, so such a record is kept.
    return value > 0.0 || (value == 0.0 && s < record.travel_time);
  }
};

// One origin's transit records merged with its direct walks, in destination order.
std::vector<JourneyCosts> merge_point_walks(const PointCostJob& job, const PointLinksOfCall& links,
                                            const WalkRule& rule, bool have_fares, std::size_t origin,
                                            std::vector<JourneyCosts> row) {
  const auto& walks = links.walks[origin];
  // Builds a walking-only record for destination d from its walk; the fare is 0 when fare tables
  // exist, else NaN, as transit fares are.
  auto walking_record = [&](std::uint32_t d) {
    JourneyCosts c;
    c.to = d;
    c.travel_time = walks[d]->seconds;
    c.walk_distance = walks[d]->meters;
    c.fare = have_fares ? 0.0 : std::numeric_limits<double>::quiet_NaN();
    c.geometry = walking_pair_geometry(job, origin, d);
    return c;
  };
  // Marked before any replacement; a replaced record keeps its `to`, so the marks stay valid.
  std::vector<bool> has_record(walks.size(), false);
  for (const JourneyCosts& c : row) has_record[c.to] = true;
  for (JourneyCosts& c : row)
    if (const auto& w = walks[c.to]; w && rule.replaces(c, w->seconds)) c = walking_record(c.to);
  // The workers give the records in destination order: walking-only records merge in at their place.
  std::vector<JourneyCosts> out;
  out.reserve(row.size());
  auto next = row.begin();
  // Merges walking-only records in at their place: with records to 1 and 3 and walks to 0 and 2,
  // the output is 0 (walk), 1, 2 (walk), 3.
  for (std::uint32_t d = 0; d < walks.size(); ++d) {
    for (; next != row.end() && next->to <= d; ++next) out.push_back(std::move(*next));
    // has_record prevents a second record for a destination that transit already reaches.
    if (!has_record[d] && walks[d] && rule.admits(walks[d]->seconds)) out.push_back(walking_record(d));
  }
  // Appends any records left over, so none are dropped.
  for (; next != row.end(); ++next) out.push_back(std::move(*next));
  return out;
}

template <class RaptorRow, class TbtrRow>
Ref run_point_cost_rows(const PointCostJob& job, Engine engine, const Transfers& footpaths, const WalkRule& rule,
                        bool have_fares, RaptorRow&& raptor_row, TbtrRow&& tbtr_row) {
  import_numpy();
  // The stop-matrix frame of the point job, used for the RAPTOR searches and the trip-based
  // engine.
  const StopMatrixJob frame = job.frame();
  CostColumns columns;
  PointLinksOfCall links;
  bool completed = false;
  {
    NoGil unlocked;
    // Linking runs with the lock released and can be interrupted by a signal; its queries, egress
    // and access feed every origin's row.
    links = link_points(job, true, signal_poll(unlocked));
    const std::size_t origins = job.origins.size();
    std::vector<CostChunk> chunks(origins);
    // Each worker merges its origin's direct walks before chunking, so the join sees the final
    // records.
    auto keep = [&](std::size_t i, std::vector<JourneyCosts> row) {
      chunks[i] = CostChunk(merge_point_walks(job, links, rule, have_fares, i, std::move(row)), job.geometries);
    };
    if (engine == Engine::Tbtr) {
      // The engine is built over the footpaths the caller chose.
      TbtrEngine e = frame.tbtr_engine(footpaths);
      completed = fan_out_origins(
          unlocked, origins, origins, [] { return TbtrSlot{}; },
          [&](TbtrSlot& slot, std::size_t i) {
            keep(i, tbtr_row(slot, e, links.queries[i], links.egress, links.access[i]));
          });
    } else {
      completed = fan_out_origins(
          unlocked, origins, origins, [&] { return MatrixSearch(frame); },
          [&](MatrixSearch& search, std::size_t i) {
            keep(i, raptor_row(search.slot(), footpaths, links.queries[i], links.egress, links.access[i]));
          });
    }
    if (completed) columns = join_chunks(chunks, job.geometries);
  }
  finish_fan_out(completed);
  Ref out = cost_columns_to_dict(std::move(columns), job.geometries);
  // Adds the unsnapped point lists after the columns.
  add_unsnapped(out, links);
  return out;
}

// Router, street network, trip distances, leg geometries, fares (and, for the least cost, the window and the
// objective in between, through `between`), walking options, the points, factors, departure and date.
template <class Between>
PointCostJob point_cost_job(const PyNetwork& net, const Points& origins, const Points& destinations,
                            const std::string& date, std::uint8_t max_transfers, const std::string& router, double speed_kmph, double max_walking_time,
                            double max_snap_distance, bool geometries, const std::optional<FareDict>& fares,
                            Engine& engine, std::optional<FareTables>& tables, Between&& between) {
  // Engine and tables are out-parameters, so the caller gets them besides the job; the checks
  // raise in the order listed above.
  engine = resolve_time_router(net, router, date);
  const StreetGraph& graph = require_streets(net);
  require_trip_distances(net);
  require_leg_geometries(net, geometries);
  // The hooks let the least-cost form place its window and objective checks at those points,
  // keeping the error order.
  between.before_fares();
  tables = parse_fares(net, fares);
  between.after_fares(tables.has_value());
  // An aggregate: the base point job first, then the geometries flag.
  return {point_matrix_job(net, graph, origins, destinations, date, max_transfers, speed_kmph, max_walking_time,
                           max_snap_distance),
          geometries};
}

constexpr const char* kTravelCostPointParams[] = {"origins",       "destinations",       "date",
                                                  "departure",     "factors",            "max_transfers",
                                                  "router",        "walking_speed_kmph", "max_walking_time",
                                                  "max_snap_distance", "geometries",     "fares"};
// Five required parameters: origins, destinations, date, departure and factors.
const Signature kTravelCostMatrixFromPoints{"TransportNetwork.travel_cost_matrix_from_points()",
                                            kTravelCostPointParams, 5};
constexpr const char* kTravelCostMatrixFromPointsDoc =
    "travel_cost_matrix_from_points($self, origins, destinations, date, departure, factors, max_transfers=7, "
    "router=\"auto\", walking_speed_kmph=3.6, max_walking_time=7200.0, max_snap_distance=1600.0, "
    "geometries=False, fares=None)\n--\n\n"
    "travel_cost_matrix between (lat, lon) points: each point is linked once to the street\n"
    "network; an origin starts from the stops it walks to, a destination is reached from the\n"
    "stops that walk to it, and those walks count in \"walk_distance\". A direct walk replaces a\n"
    "transit record when it is faster (or as fast while the record rides) and adds a record\n"
    "(rides 0, emissions 0, fare 0 with fare tables) where transit reaches nothing; rows are\n"
    "sorted by destination. \"from\" and \"to\" index the point lists; \"unsnapped_from\" and\n"
    "\"unsnapped_to\" list the points farther than max_snap_distance from the streets. Both\n"
    "engines relax a whole-day ULTRA set when one is computed, else the installed footpaths.\n"
    "A whole-day ULTRA set is computed over every trip whatever its service days: on a date\n"
    "when a trip that ruled a shortcut out does not run, a door-to-door result can arrive\n"
    "later than walking over the full street network would.";

// The travel-cost form has no checks around the fare tables.
struct NothingBetween {
  void before_fares() {}
  void after_fares(bool) {}
};

Ref travel_cost_matrix_from_points_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  Args<12> a(kTravelCostMatrixFromPoints, args, nargs, kwnames);
  SharedBorrow net(self);
  auto origins = a.get<Points>(0);
  auto destinations = a.get<Points>(1);
  auto date = a.get<std::string>(2);
  auto departure = a.get<std::string>(3);
  auto factor_rows = a.get<TripFactorRows>(4);
  auto max_transfers = a.get_or<std::uint8_t>(5, 7);
  auto router = a.get_or<std::string>(6, "auto");
  auto speed = a.get_or<double>(7, 3.6);
  auto max_walking_time = a.get_or<double>(8, 7200.0);
  auto max_snap_distance = a.get_or<double>(9, 1600.0);
  auto geometries = a.get_or<bool>(10, false);
  auto fares = a.get_opt<FareDict>(11);

  Engine engine;
  std::optional<FareTables> tables;
  PointCostJob job = point_cost_job(*net, origins, destinations, date, max_transfers, router, speed,
                                    max_walking_time, max_snap_distance, geometries, fares, engine, tables,
                                    NothingBetween{});
  const bool have_fares = tables.has_value();
  // Targets are left empty: point rows reach destinations through links.egress, not through
  // call.targets.
  CostCall call(*net, {}, *net->factors.get(*net, factor_rows), std::move(tables), geometries);
  // The departure is applied last, after every other check.
  job.finish(departure);
  // A whole-day ULTRA set replaces the installed footpaths on both engines.
  const Transfers& footpaths = has_whole_day_ultra(*net) ? *net->ultra_transfers : net->transfers;
  const Timetable& tt = net->tt();
  return run_point_cost_rows(
      job, engine, footpaths, WalkRule{}, have_fares,
      [&](RaptorSlot& slot, const Transfers& f, const TransitQuery& q, std::span<const std::vector<ReachedStop>> d,
          const AccessMetres& access) {
        // The access metres let the walk to the first stop count in walk_distance.
        return raptor_travel_cost_row_from_point(slot, tt, f, q, d, call.inputs, &access);
      },
      [&](TbtrSlot& slot, const TbtrEngine& e, const TransitQuery& q, std::span<const std::vector<ReachedStop>> d,
          const AccessMetres& access) { return tbtr_travel_cost_row_from_point(slot, e, q, d, call.inputs, &access); });
}

constexpr const char* kLeastCostPointParams[] = {"origins",    "destinations", "date",          "departure",
                                                 "window",     "factors",      "objective",     "fares",
                                                 "budget",     "max_transfers", "router",       "walking_speed_kmph",
                                                 "max_walking_time", "max_snap_distance", "geometries"};
// Six required parameters, `window` and `factors` included.
const Signature kLeastCostMatrixFromPoints{"TransportNetwork.least_cost_matrix_from_points()",
                                           kLeastCostPointParams, 6};
constexpr const char* kLeastCostMatrixFromPointsDoc =
    "least_cost_matrix_from_points($self, origins, destinations, date, departure, window, factors, "
    "objective=\"emissions\", fares=None, budget=None, max_transfers=7, router=\"auto\", "
    "walking_speed_kmph=3.6, max_walking_time=7200.0, max_snap_distance=1600.0, geometries=False)\n--\n\n"
    "least_cost_matrix between (lat, lon) points, linked as in travel_cost_matrix_from_points:\n"
    "the candidates are the window's journeys with at least one ride over the installed\n"
    "footpaths; a direct walk within the budget replaces a record whose objective is above 0 (or\n"
    "0 while the walk is faster) and adds a record where no candidate qualifies. Rows are sorted\n"
    "by destination; \"unsnapped_from\" and \"unsnapped_to\" as in the travel-cost form.";

// The window's check comes after the leg geometries, the objective after the fare tables.
struct LeastCostBetween {
  std::uint32_t window;
  // A reference to the caller's string; the between object lives only for the call.
  const std::string& objective_text;
  // A placeholder until after_fares parses the real objective.
  CostObjective objective = CostObjective::Emissions;
  void before_fares() {
    // Raised after the leg-geometry check and before the fare tables are parsed.
    if (window == 0) value_error("window must be a positive number of seconds");
  }
  // Parsed once the fare tables are known, so "fare" without tables can be rejected.
  void after_fares(bool have_fares) { objective = parse_objective(objective_text, have_fares); }
};

Ref least_cost_matrix_from_points_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  Args<15> a(kLeastCostMatrixFromPoints, args, nargs, kwnames);
  SharedBorrow net(self);
  auto origins = a.get<Points>(0);
  auto destinations = a.get<Points>(1);
  auto date = a.get<std::string>(2);
  auto departure = a.get<std::string>(3);
  auto window = a.get<std::uint32_t>(4);
  auto factor_rows = a.get<TripFactorRows>(5);
  auto objective_text = a.get_or<std::string>(6, "emissions");
  auto fares = a.get_opt<FareDict>(7);
  auto budget = a.get_opt<std::uint32_t>(8);
  auto max_transfers = a.get_or<std::uint8_t>(9, 7);
  auto router = a.get_or<std::string>(10, "auto");
  auto speed = a.get_or<double>(11, 3.6);
  auto max_walking_time = a.get_or<double>(12, 7200.0);
  auto max_snap_distance = a.get_or<double>(13, 1600.0);
  auto geometries = a.get_or<bool>(14, false);

  Engine engine;
  std::optional<FareTables> tables;
  // Passed as an lvalue, so the forwarding reference binds to this object and the objective that
  // after_fares sets is read back below.
  LeastCostBetween between{window, objective_text};
  PointCostJob job = point_cost_job(*net, origins, destinations, date, max_transfers, router, speed,
                                    max_walking_time, max_snap_distance, geometries, fares, engine, tables, between);
  const bool have_fares = tables.has_value();
  // Read only after point_cost_job has returned, since after_fares sets it there.
  const CostObjective objective = between.objective;
  CostCall call(*net, {}, *net->factors.get(*net, factor_rows), std::move(tables), geometries);
  job.finish(departure);
  const Timetable& tt = net->tt();
  // Always the installed footpaths.
  return run_point_cost_rows(
      job, engine, net->transfers, WalkRule{objective, budget}, have_fares,
      [&](RaptorSlot& slot, const Transfers& f, const TransitQuery& q, std::span<const std::vector<ReachedStop>> d,
          const AccessMetres& access) {
        return raptor_least_cost_row_from_point(slot, tt, f, q, window, d, budget, call.inputs, objective, &access);
      },
      [&](TbtrSlot& slot, const TbtrEngine& e, const TransitQuery& q, std::span<const std::vector<ReachedStop>> d,
          const AccessMetres& access) {
        return tbtr_least_cost_row_from_point(slot, e, q, window, d, budget, call.inputs, objective, &access);
      });
}

// Registers the four cost-matrix methods of the network class.
const RegisterBlock kCostMatricesBlock({
    method("travel_cost_matrix", fastcall_entry<travel_cost_matrix_impl>, kTravelCostMatrixDoc),
    method("least_cost_matrix", fastcall_entry<least_cost_matrix_impl>, kLeastCostMatrixDoc),
    method("travel_cost_matrix_from_points", fastcall_entry<travel_cost_matrix_from_points_impl>,
           kTravelCostMatrixFromPointsDoc),
    method("least_cost_matrix_from_points", fastcall_entry<least_cost_matrix_from_points_impl>,
           kLeastCostMatrixFromPointsDoc),
});

}  // namespace
}  // namespace pelmor::py
