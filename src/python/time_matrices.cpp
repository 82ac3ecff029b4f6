// The time matrices block: travel-time and percentile matrices between stops, one search per origin fanned out
// over the worker pool with the interpreter lock released, returned as uint32 arrays over the filled buffer.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "../core/pool.h"
#include "../core/routers/raptor/matrices.h"
#include "../core/routers/raptor/search.h"
#include "../core/routers/tbtr/engine.h"
#include "../core/routers/tbtr/percentiles.h"
#include "../core/routers/tbtr/view.h"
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
  const Network& net;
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

// Stops, then departure, then the date's service days.
StopMatrixJob stop_matrix_job(const Network& net, const std::vector<std::string>& from_stops,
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
    "Travel times from each stop of `from_stops` to every stop of the network for one\n"
    "departure (\"HH:MM:SS\") on a service date (\"YYYY-MM-DD\"), as a uint32 array of shape\n"
    "(len(from_stops), stop_count); 4294967295 marks an unreached stop. `router` is \"auto\"\n"
    "(the trip-based engine when a transfer set is cached for this date text, else RAPTOR),\n"
    "\"raptor\" or \"tbtr\"; both engines give the same times.\n"
    "The searches run in parallel with the interpreter lock released.";

// Arrival minus departure per stop, unreached as 4294967295.
void write_travel_times(const TimeRow& row, std::uint32_t departure, std::uint32_t* out) {
  for (std::size_t s = 0; s < row.size(); ++s) out[s] = row[s] ? *row[s] - departure : kUnreached;
}

std::vector<std::uint32_t> travel_time_matrix_nogil(const StopMatrixJob& job, Engine engine) {
  const Timetable& tt = job.net.tt();
  const std::uint32_t n = tt.stop_count;
  std::vector<std::uint32_t> buffer(job.origins.size() * std::size_t{n});
  if (engine == Engine::Tbtr) {
    TbtrEngine e = job.tbtr_engine();
    PerWorker<TbtrScratch> scratch;
    parallel_for(job.origins.size(), [&](std::size_t i) {
      StopSeconds seed{job.origins[i], 0};
      write_travel_times(
          tbtr_earliest_arrivals(e, scratch.local(), job.departure, std::span(&seed, 1), job.max_transfers),
          job.departure, buffer.data() + i * n);
    });
  } else {
    PerWorker<RaptorSlot> slots;
    parallel_for(job.origins.size(), [&](std::size_t i) {
      TransitQuery q = job.query_for(job.origins[i]);
      write_travel_times(raptor_travel_time_row(slots.local(), tt, job.net.transfers, q), job.departure,
                         buffer.data() + i * n);
    });
  }
  return buffer;
}

Ref travel_time_matrix_body(const Network& net, const std::vector<std::string>& from_stops, const std::string& date,
                            const std::string& departure, std::uint8_t max_transfers, const std::string& router) {
  Engine engine = resolve_time_router(net, router, date);
  StopMatrixJob job = stop_matrix_job(net, from_stops, date, departure, max_transfers);
  // Door-to-door routing under a whole-day ULTRA set (with a street network) would take over here; otherwise the
  // walking options are not looked at.
  std::vector<std::uint32_t> buffer;
  {
    NoGil unlocked;
    buffer = travel_time_matrix_nogil(job, engine);
  }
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
    "over departures at every minute mark of [departure, departure + window) on a service date,\n"
    "as a uint32 array of shape (len(from_stops), stop_count, len(percentiles)); 4294967295\n"
    "where the percentile falls on a mark that reaches nothing. Percentiles lie in [0, 100] and\n"
    "are answered in the order given. `router` as for travel_time_matrix.";

void validate_window_and_percentiles(std::uint32_t window, const std::vector<double>& percentiles) {
  if (window == 0) value_error("window must be at least 1 second");
  if (percentiles.empty()) value_error("percentiles must not be empty");
  for (double p : percentiles)
    if (!(std::isfinite(p) && p >= 0.0 && p <= 100.0)) value_error("percentiles must be finite and within [0, 100]");
}

std::vector<std::uint32_t> travel_time_percentiles_nogil(const StopMatrixJob& job, Engine engine,
                                                         std::uint32_t window, const std::vector<double>& percentiles) {
  const Timetable& tt = job.net.tt();
  const std::size_t row = std::size_t{tt.stop_count} * percentiles.size();
  std::vector<std::uint32_t> buffer(job.origins.size() * row);
  auto store = [&](std::size_t i, const std::vector<std::uint32_t>& values) {
    require(values.size() == row, "percentile rows have stop_count x percentiles values");
    std::copy(values.begin(), values.end(), buffer.begin() + static_cast<std::ptrdiff_t>(i * row));
  };
  if (engine == Engine::Tbtr) {
    TbtrEngine e = job.tbtr_engine();
    PerWorker<TbtrScratch> scratch;
    parallel_for(job.origins.size(), [&](std::size_t i) {
      store(i, tbtr_percentile_row(e, scratch.local(), window, tt.stop_count, percentiles,
                                   job.query_for(job.origins[i])));
    });
  } else {
    PerWorker<RaptorSlot> slots;
    parallel_for(job.origins.size(), [&](std::size_t i) {
      TransitQuery q = job.query_for(job.origins[i]);
      store(i, raptor_percentile_row(slots.local(), tt, job.net.transfers, q, window, tt.stop_count, percentiles));
    });
  }
  return buffer;
}

Ref travel_time_percentiles_body(const Network& net, const std::vector<std::string>& from_stops,
                                 const std::string& date, const std::string& departure, std::uint32_t window,
                                 const std::vector<double>& percentiles, std::uint8_t max_transfers,
                                 const std::string& router) {
  validate_window_and_percentiles(window, percentiles);
  Engine engine = resolve_time_router(net, router, date);
  StopMatrixJob job = stop_matrix_job(net, from_stops, date, departure, max_transfers);
  std::vector<std::uint32_t> buffer;
  {
    NoGil unlocked;
    buffer = travel_time_percentiles_nogil(job, engine, window, percentiles);
  }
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
