// The time matrices block: travel-time and percentile matrices between stops, one search per origin fanned out
// over the worker pool with the interpreter lock released, returned as uint32 arrays over the filled buffer.
#include <unistd.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "../core/pool.h"
#include "../core/routers/raptor/matrices.h"
#include "../core/routers/raptor/search.h"
#include "../core/routers/tbtr/engine.h"
#include "../core/routers/tbtr/percentiles.h"
#include "../core/routers/tbtr/view.h"
#include "../core/text.h"
#include "args.h"
#include "arrays.h"
#include "entry.h"
#include "object.h"
#include "options.h"
#include "registry.h"

namespace pelmor::py {
namespace {

// Everything a stop matrix needs once arguments are validated; read-only while the lock is released.
struct StopMatrixJob {
  const PyNetwork& net;
  const TransferSet* cached_set;  // the cached trip-based set of the date, or null
  std::shared_ptr<const TbtrTables> cached_tables;  // its tables, or null
  std::vector<std::uint32_t> origins;
  std::uint32_t departure;
  ServiceDays days;
  std::uint8_t max_transfers;

  TransitQuery query_for(std::uint32_t origin) const { return stop_query(origin, days, departure, max_transfers); }

  // The trip-based engine of the date over the installed footpaths: over the cached set when its date text
  // matches, otherwise over a set computed for this call.
  TbtrEngine tbtr_engine() const {
    const Timetable& tt = net.tt();
    if (cached_tables) return TbtrEngine(tt, net.transfers, cached_tables, *cached_set);
    if (cached_set) return new_tbtr_engine(tt, net.transfers, build_day_view(tt, days.today, days.before), *cached_set);
    return build_day_engine(tt, net.transfers, days.today, days.before);
  }
};

// A RAPTOR worker's state for one call: a search from the network's shelf, given back at the end unless it is
// sized for more rides than usual (as the single queries' search), and one query whose service flags are copied
// once, with only its origin changed between origins.
class MatrixSearch {
 public:
  explicit MatrixSearch(const StopMatrixJob& job)
      : job_(job), slot_(job.net.matrix_searches.take()), query_(job.query_for(0)) {}
  ~MatrixSearch() {
    if (job_.max_transfers <= 15) job_.net.matrix_searches.give_back(std::move(slot_));
  }
  MatrixSearch(const MatrixSearch&) = delete;
  MatrixSearch& operator=(const MatrixSearch&) = delete;

  RaptorSlot& slot() { return slot_; }
  const TransitQuery& query_for(std::uint32_t origin) {
    query_.access.front() = {origin, 0};
    return query_;
  }

 private:
  const StopMatrixJob& job_;
  RaptorSlot slot_;
  TransitQuery query_;
};

// Stops, then departure, then the date's service days.
StopMatrixJob stop_matrix_job(const PyNetwork& net, const std::vector<std::string>& from_stops,
                              const std::string& date, const std::string& departure, std::uint8_t max_transfers) {
  std::vector<std::uint32_t> origins = resolve_stop_ids(net, from_stops);
  std::uint32_t dep = parse_time(departure);
  return {net, cached_tbtr_set(net, date), cached_tbtr_tables(net, date), std::move(origins), dep,
          service_days(net, date), max_transfers};
}

// ---------------------------------------------------------------------------------------------------------------
// travel_time_matrix

constexpr const char* kMatrixParams[] = {"from_stops",         "date",          "departure",
                                         "max_transfers",      "router",        "walking_speed_kmph",
                                         "max_walking_time",   "max_snap_distance"};
const Signature kTravelTimeMatrix{"TransportNetwork.travel_time_matrix()", kMatrixParams, 3};
constexpr const char* kTravelTimeMatrixDoc =
    "travel_time_matrix($self, from_stops, date, departure, max_transfers=7, router=\"auto\", "
    "walking_speed_kmph=3.6, max_walking_time=7200.0, max_snap_distance=1600.0)\n--\n\n"
    "Travel times from each stop of `from_stops` to every stop of the network, leaving at\n"
    "`departure` (\"HH:MM:SS\", seconds after midnight of the service date; hours may pass 23)\n"
    "on the service date `date` (\"YYYY-MM-DD\"). Returns a uint32 array of shape\n"
    "(len(from_stops), stop_count): cell [i, j] is the travel time in seconds from\n"
    "from_stops[i] to the stop stops[j] (the `stops` property's order), arrival minus\n"
    "departure, or 4294967295 when that stop is not reached. On a date without service every\n"
    "cell but the origin's own (0) is 4294967295. `router` is \"auto\" (the trip-based engine\n"
    "when a transfer set is cached for this date text, else RAPTOR), \"raptor\" or \"tbtr\";\n"
    "both engines give the same times.\n"
    "The searches run in parallel with the interpreter lock released; Ctrl-C stops them and\n"
    "raises KeyboardInterrupt. MemoryError when the result cannot be allocated.";

// Arrival minus departure per stop, unreached as 4294967295.
void write_travel_times(const TimeRow& row, std::uint32_t departure, std::uint32_t* out) {
  for (std::size_t s = 0; s < row.size(); ++s) out[s] = row[s] ? *row[s] - departure : kUnreached;
}

// The zeroed buffer of a result of this shape (made without the lock: no Python object). When it cannot be had,
// MemoryError says how much was asked for.
std::vector<std::uint32_t> result_buffer(std::initializer_list<std::size_t> shape) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t bytes = sizeof(std::uint32_t);
  std::string dims;
  for (std::size_t d : shape) {
    bytes = d != 0 && bytes > kMax / d ? kMax : bytes * d;
    dims += cat(dims.empty() ? "" : ", ", d);
  }
  auto refuse = [&] {
    memory_error(cat("a result of shape (", dims, ") needs ", bytes == kMax ? "more than " : "", bytes,
                     " bytes, more than could be allocated"));
  };
  if (bytes == kMax || bytes / sizeof(std::uint32_t) > std::vector<std::uint32_t>().max_size()) refuse();
  try {
    return std::vector<std::uint32_t>(static_cast<std::size_t>(bytes / sizeof(std::uint32_t)));
  } catch (const std::bad_alloc&) {
    refuse();
  }
  return {};
}

bool travel_time_matrix_nogil(NoGil& unlocked, const StopMatrixJob& job, Engine engine,
                              std::vector<std::uint32_t>& buffer) {
  const Timetable& tt = job.net.tt();
  const std::uint32_t n = tt.stop_count;
  const std::size_t origins = job.origins.size();
  if (engine == Engine::Tbtr) {
    TbtrEngine e = job.tbtr_engine();
    return fan_out_origins(
        unlocked, origins, origins, [] { return TbtrScratch{}; },
        [&](TbtrScratch& scratch, std::size_t i) {
          StopSeconds seed{job.origins[i], 0};
          write_travel_times(
              tbtr_earliest_arrivals(e, scratch, job.departure, std::span(&seed, 1), job.max_transfers),
              job.departure, buffer.data() + i * n);
        });
  }
  return fan_out_origins(
      unlocked, origins, origins, [&] { return MatrixSearch(job); },
      [&](MatrixSearch& search, std::size_t i) {
        const TransitQuery& q = search.query_for(job.origins[i]);
        write_travel_times(raptor_travel_time_row(search.slot(), tt, job.net.transfers, q), job.departure,
                           buffer.data() + i * n);
      });
}

Ref travel_time_matrix_body(const PyNetwork& net, const std::vector<std::string>& from_stops, const std::string& date,
                            const std::string& departure, std::uint8_t max_transfers, const std::string& router) {
  Engine engine = resolve_time_router(net, router, date);
  StopMatrixJob job = stop_matrix_job(net, from_stops, date, departure, max_transfers);
  // Door-to-door routing under a whole-day ULTRA set (with a street network) would take over here; otherwise the
  // walking options are not looked at.
  import_numpy();
  std::vector<std::uint32_t> buffer;
  bool completed = false;
  {
    NoGil unlocked;
    buffer = result_buffer({job.origins.size(), net.tt().stop_count});
    completed = travel_time_matrix_nogil(unlocked, job, engine, buffer);
  }
  finish_fan_out(completed);
  return uint32_array(std::move(buffer), {job.origins.size(), net.tt().stop_count});
}

Ref travel_time_matrix_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<8> a(kTravelTimeMatrix, args, nargs, kwnames);
  SharedBorrow net(self);
  auto from_stops = a.get<std::vector<std::string>>(0);
  auto date = a.get<std::string>(1);
  auto departure = a.get<std::string>(2);
  auto max_transfers = a.get_or<std::uint8_t>(3, 7);
  auto router = a.get_or<std::string>(4, "auto");
  a.get_or<double>(5, 3.6);
  a.get_or<double>(6, 7200.0);
  a.get_or<double>(7, 1600.0);
  return travel_time_matrix_body(*net, from_stops, date, departure, max_transfers, router);
}

// ---------------------------------------------------------------------------------------------------------------
// travel_time_percentiles

constexpr const char* kPercentileParams[] = {"from_stops", "date",          "departure", "window",
                                             "percentiles", "max_transfers", "router"};
const Signature kTravelTimePercentiles{"TransportNetwork.travel_time_percentiles()", kPercentileParams, 5};
constexpr const char* kTravelTimePercentilesDoc =
    "travel_time_percentiles($self, from_stops, date, departure, window, percentiles, max_transfers=7, "
    "router=\"auto\")\n--\n\n"
    "Nearest-rank percentiles of the travel times from each stop of `from_stops` to every stop,\n"
    "over departures at every minute mark departure + 60 k within [departure, departure + window)\n"
    "(`departure` \"HH:MM:SS\" in seconds after midnight of the service date `date`, `window` in\n"
    "seconds). Returns a uint32 array of shape (len(from_stops), stop_count, len(percentiles)):\n"
    "cell [i, j, k] is percentiles[k] of the travel times in seconds from from_stops[i] to the\n"
    "stop stops[j], or 4294967295 where that percentile falls on a mark that does not reach the\n"
    "stop. On a date without service every cell but the origin's own (0) is 4294967295.\n"
    "Percentiles lie in [0, 100] and are answered in the order given. `router` as for\n"
    "travel_time_matrix: both engines give the same times.\n"
    "Every worker holds the arrivals of all marks of its origin: fewer origins run at once when\n"
    "that keeps them within half of the machine's memory, and a window too large for one origin\n"
    "raises MemoryError before any search. Ctrl-C stops the searches and raises KeyboardInterrupt.";

void validate_window_and_percentiles(std::uint32_t window, const std::vector<double>& percentiles) {
  if (window == 0) value_error("window must be at least 1 second");
  if (percentiles.empty()) value_error("percentiles must not be empty");
  for (double p : percentiles)
    if (!(std::isfinite(p) && p >= 0.0 && p <= 100.0)) value_error("percentiles must be finite and within [0, 100]");
}

// The machine's physical memory in bytes, 0 when it cannot be told.
std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

// How many origins may be searched at once: every worker holds all minute marks of its origin, so the workers
// together stay within half of the machine's memory. A window too large for even one origin raises MemoryError.
std::size_t percentile_workers(const StopMatrixJob& job, std::uint32_t window, std::size_t percentiles) {
  const std::uint64_t memory = physical_memory();
  if (memory == 0) return job.origins.size();
  const std::uint64_t per_origin =
      percentile_origin_bytes(window_mark_count(job.departure, window), job.net.tt().stop_count, percentiles);
  const std::uint64_t budget = memory / 2;
  if (per_origin > budget)
    memory_error(cat("a window of ", window, " seconds needs ", per_origin,
                     " bytes of working memory per origin, more than half of this machine's memory of ", memory,
                     " bytes"));
  return static_cast<std::size_t>(std::min<std::uint64_t>(budget / per_origin, job.origins.size()));
}

bool travel_time_percentiles_nogil(NoGil& unlocked, const StopMatrixJob& job, Engine engine, std::uint32_t window,
                                   const std::vector<double>& percentiles, std::size_t workers,
                                   std::vector<std::uint32_t>& buffer) {
  const Timetable& tt = job.net.tt();
  const std::size_t row = std::size_t{tt.stop_count} * percentiles.size();
  const std::size_t origins = job.origins.size();
  auto store = [&](std::size_t i, const std::vector<std::uint32_t>& values) {
    require(values.size() == row, "percentile rows have stop_count x percentiles values");
    std::copy(values.begin(), values.end(), buffer.begin() + static_cast<std::ptrdiff_t>(i * row));
  };
  if (engine == Engine::Tbtr) {
    TbtrEngine e = job.tbtr_engine();
    return fan_out_origins(
        unlocked, origins, workers, [] { return TbtrScratch{}; },
        [&](TbtrScratch& scratch, std::size_t i) {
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

Ref travel_time_percentiles_body(const PyNetwork& net, const std::vector<std::string>& from_stops,
                                 const std::string& date, const std::string& departure, std::uint32_t window,
                                 const std::vector<double>& percentiles, std::uint8_t max_transfers,
                                 const std::string& router) {
  validate_window_and_percentiles(window, percentiles);
  Engine engine = resolve_time_router(net, router, date);
  StopMatrixJob job = stop_matrix_job(net, from_stops, date, departure, max_transfers);
  const std::size_t workers = percentile_workers(job, window, percentiles.size());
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

const RegisterBlock kTimeMatricesBlock({
    method("travel_time_matrix", fastcall_entry<travel_time_matrix_impl>, kTravelTimeMatrixDoc),
    method("travel_time_percentiles", fastcall_entry<travel_time_percentiles_impl>, kTravelTimePercentilesDoc),
});

}  // namespace
}  // namespace pelmor::py
