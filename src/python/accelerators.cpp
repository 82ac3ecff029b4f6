// Accelerator builders of the network block: validated with the interpreter lock held, computed without it on the
// worker pool (Ctrl-C stops them), stored under the exclusive borrow that the call holds throughout.
#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "../core/routers/mctbtr/set.h"
#include "../core/routers/tbtr/set.h"
#include "../core/routers/tbtr/view.h"
#include "../core/shortcuts/mcultra.h"
#include "../core/shortcuts/ultra.h"
#include "../core/streets/ch.h"
#include "../core/streets/search.h"
#include "args.h"
#include "entry.h"
#include "object.h"
#include "options.h"
#include "registry.h"

namespace pelmor::py {
namespace {

constexpr const char* kComputeTbtrParams[] = {"date"};
// The 1 is the count of required parameters, so bind raises TypeError when date is missing and
// when more than one positional argument is given.
const Signature kComputeTbtr{"TransportNetwork.compute_tbtr_transfers()", kComputeTbtrParams, 1};
constexpr const char* kComputeTbtrDoc =
    "compute_tbtr_transfers($self, date)\n--\n\n"
    "Compute and cache the trip-based (TBTR) transfer set of one service date (\"YYYY-MM-DD\"),\n"
    "replacing any cached set. Matrix queries with router=\"auto\" use the trip-based engine when\n"
    "their date text equals this one byte for byte. The set holds changes at the same stop\n"
    "only, so installing footpaths later keeps it valid.";

// Reads the date and resolves its service days with the interpreter lock held, builds the set with
// the lock released, then replaces the cached set and rebuilds the engine tables on the network
// that now holds it.
Ref compute_tbtr_transfers_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<1> a(kComputeTbtr, args, nargs, kwnames);
  // Taken before any argument is read and held until return, so the network cannot change while
  // the lock is released below.
  ExclusiveBorrow net(self);
  auto date = a.get<std::string>(0);
  // Worked out with the lock still held, so anything it raises surfaces before the long build
  // starts.
  ServiceDays days = service_days(*net, date);
  TransferSet set;
  {
    // The lock is released only inside this block. If the build unwinds, for example on Ctrl-C
    // through signal_poll, the assignment below never runs and any earlier cached set stays.
    NoGil unlocked;
    set = compute_transfer_set(net->tt(), days.today, days.before, signal_poll(unlocked));
  }
  // Stored with null tables, which the next line fills in. The date text is kept as given, because
  // cached_tbtr_set later matches it byte for byte.
  net->tbtr_time_transfers = CachedTransferSet{std::move(date), std::move(set), nullptr};
  rebuild_tbtr_tables(*net);
  return none();
}

// ---------------------------------------------------------------------------------------------------------------
// compute_ultra_shortcuts

constexpr const char* kComputeUltraParams[] = {"walking_speed_kmph", "max_transfer_time", "min_departure",
                                               "max_departure"};
// The 0 means no parameter is required, so each of the four falls back to its default in the impl.
const Signature kComputeUltra{"TransportNetwork.compute_ultra_shortcuts()", kComputeUltraParams, 0};
constexpr const char* kComputeUltraDoc =
    "compute_ultra_shortcuts($self, walking_speed_kmph=3.6, max_transfer_time=1800.0, min_departure=0, "
    "max_departure=...)\n--\n\n"
    "Compute and store the ULTRA transfer shortcuts, replacing any stored set, and return their\n"
    "number: the stop-to-stop walks that journeys need between two rides when walking over the\n"
    "street network is unrestricted (walks chain street paths of up to max_transfer_time seconds\n"
    "each). Only journeys leaving their first stop on foot between min_departure and\n"
    "max_departure (seconds of the service day, both included; by default the whole day) are\n"
    "considered, over every trip of the timetable whatever its service days. Door-to-door\n"
    "queries relax a whole-day set (min_departure 0, max_departure 4294967294 or more) between\n"
    "rides in place of the installed footpaths. Needs a street network; runs in parallel with\n"
    "the interpreter lock released. Ctrl-C stops it (the stored set, if any, stays).";

// The shortcut set of the network's streets at `speed` metres per second, or the text of the error that stopped it.
struct UltraResult {
  // Set on success. When it is empty, error holds the display text of the failure.
  std::optional<Transfers> set;
  std::string error;
};

// Turns street walks of at most max_transfer_time seconds into stop-to-stop footpaths, runs ULTRA
// over a view of the whole timetable, and packs the shortcuts into a Transfers of the same stop
// count. Failures come back as text rather than through value_error, because this runs with the
// interpreter lock released. The caller raises once it holds the lock again.
UltraResult compute_ultra_shortcuts_nogil(const Network& net, double speed, double max_transfer_time,
                                          std::uint32_t min_departure, std::uint32_t max_departure,
                                          const StopPoll& poll) {
  const std::uint32_t stops = net.tt().stop_count;
  auto walking = transfers_from_edges(stops, walking_transfers(*net.streets, speed, max_transfer_time));
  if (!walking) return {std::nullopt, walking.error().display()};
  // A view of every trip, whatever its service days, so one set can serve any date.
  const DayView view = build_timetable_view(net.tt());
  std::vector<TransferRow> rows;
  // Each shortcut is copied into a TransferRow, field for field: from, to, seconds, metres.
  for (const Shortcut& s : compute_ultra_set(view, net.tt(), walking.value(), min_departure, max_departure, poll))
    rows.push_back({s.from, s.to, s.seconds, s.meters});
  auto set = transfers_from_edges(stops, rows);
  if (!set) return {std::nullopt, set.error().display()};
  return {std::move(set).value(), {}};
}

// Validates the arguments, builds the set without the lock, and raises or stores it. On any error,
// the stored set and its window are left as they were.
Ref compute_ultra_shortcuts_body(Network& net, double speed_kmph, double max_transfer_time,
                                 std::uint32_t min_departure, std::uint32_t max_departure) {
  // Every check runs before the lock is released, so bad input never starts a build. The isfinite
  // tests reject NaN, which the comparisons alone would let through in the second check.
  if (!std::isfinite(speed_kmph) || !(speed_kmph > 0.0))
    value_error("walking_speed_kmph must be a positive, finite number");
  if (!std::isfinite(max_transfer_time) || max_transfer_time < 0.0)
    value_error("max_transfer_time must be a non-negative, finite number");
  // Equal bounds are allowed. For example, 0 and 0 considers only journeys leaving at second 0.
  if (min_departure > max_departure) value_error("min_departure must not exceed max_departure");
  if (!net.streets) value_error("no street network installed; build the network with an OSM extract");
  // Converts km/h to the metres per second that walking_transfers takes. For example, 3.6 km/h
  // becomes 1.0 m/s and 5.4 km/h becomes 1.5 m/s.
  const double speed = speed_kmph / 3.6;
  UltraResult result;
  {
    NoGil unlocked;
    result = compute_ultra_shortcuts_nogil(net, speed, max_transfer_time, min_departure, max_departure,
                                           signal_poll(unlocked));
  }
  // Raised with the lock held again, before anything is stored.
  if (!result.set) value_error(result.error);
  // The set and its window are written together, keeping ultra_window present exactly when
  // ultra_transfers is.
  net.ultra_transfers = std::move(result.set);
  net.ultra_window = DepartureWindow{min_departure, max_departure};
  // The returned count is the number of edges in the newly stored set.
  return integer(net.ultra_transfers->edges.size());
}

Ref compute_ultra_shortcuts_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<4> a(kComputeUltra, args, nargs, kwnames);
  ExclusiveBorrow net(self);
  auto speed = a.get_or<double>(0, 3.6);
  auto max_transfer_time = a.get_or<double>(1, 1800.0);
  auto min_departure = a.get_or<std::uint32_t>(2, 0);
  // This default equals the lowest value that the docstring counts as whole-day, so a call without
  // a window stores a set that door-to-door queries relax.
  auto max_departure = a.get_or<std::uint32_t>(3, 4294967294u);
  return compute_ultra_shortcuts_body(*net, speed, max_transfer_time, min_departure, max_departure);
}

constexpr const char* kComputeMctbtrParams[] = {"date", "factors"};
// Both date and factors are required.
const Signature kComputeMctbtr{"TransportNetwork.compute_mctbtr_transfers()", kComputeMctbtrParams, 2};
constexpr const char* kComputeMctbtrDoc =
    "compute_mctbtr_transfers($self, date, factors)\n--\n\n"
    "Compute and cache the multicriteria trip-based (McTBTR) transfer set of one service date\n"
    "(\"YYYY-MM-DD\") and one emission-factor configuration: `factors` is a list of (trip_id,\n"
    "grams CO2e per passenger-kilometre) rows, trips without a row having no factor (never\n"
    "boarded), unknown trip ids ignored, a later row for a trip winning. Replaces any cached\n"
    "set. Emissions queries reuse it when their date text equals this one byte for byte and\n"
    "their factors are the same: router \"auto\" then takes McTBTR unless the query needs\n"
    "McRAPTOR. It pays off for queries to one destination; a frontier matrix or table with many\n"
    "destination stops can run slower on it than on McRAPTOR (router=\"raptor\").\n"
    "`set_trip_distances` discards it.";

// Unlike ULTRA, this uses a day view of one date and the day before, so the set holds only for
// that date. It dereferences geometry, which the caller has checked.
TransferSet compute_mctbtr_transfers_nogil(const Network& net, const ServiceDays& days,
                                           const std::vector<double>& factors, const StopPoll& poll) {
  const DayView view = build_day_view(net.tt(), days.today, days.before);
  return build_mctbtr_transfer_set(view, net.tt(), *net.geometry, factors, poll);
}

// Parses both arguments, checks for trip distances, resolves the date, and turns the rows into one
// factor per trip, all with the lock held. It then builds the set unlocked and caches it with the
// date and the fingerprint of those factors.
Ref compute_mctbtr_transfers_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<2> a(kComputeMctbtr, args, nargs, kwnames);
  ExclusiveBorrow net(self);
  auto date = a.get<std::string>(0);
  auto rows = a.get<TripFactorRows>(1);
  // Checked before the factor pass and the build, because compute_mctbtr_transfers_nogil
  // dereferences net.geometry.
  if (!net->geometry) value_error("no trip distances installed; build the network with trip distances enabled");
  ServiceDays days = service_days(*net, date);
  // Gives one value per timetable trip: NaN for trips without a row, and the later row wins when a
  // trip appears twice.
  std::vector<double> factors = trip_factors_from_rows(*net, rows);
  // Fingerprinted before the build, so cached_mctbtr_set can match later queries whose factors
  // give the same value.
  const std::uint64_t fingerprint = factor_fingerprint(factors);
  TransferSet set;
  {
    NoGil unlocked;
    set = compute_mctbtr_transfers_nogil(*net, days, factors, signal_poll(unlocked));
  }
  // Unlike the time-only set, no engine tables are rebuilt here. The cache is replaced only after
  // a complete build.
  net->mctbtr_transfers = CachedMcTransferSet{std::move(date), fingerprint, std::move(set)};
  return none();
}

constexpr const char* kInstallWalkingHierarchyDoc =
    "install_walking_hierarchy($self)\n--\n\n"
    "Contract the installed street network into a walking hierarchy, replacing any installed\n"
    "one. Walks to stops (access_stops, coordinate queries, point linking) then run through it:\n"
    "the same stops and seconds, found much faster. The build runs with the interpreter lock\n"
    "released and Ctrl-C stops it (the installed hierarchy, if any, stays); raises ValueError\n"
    "without a street network, and (installing nothing) when edges are so long, 1e308 metres\n"
    "and more, that a sum of their lengths overflows.";

// Takes no arguments. It checks for streets under the exclusive borrow and contracts the graph in
// place with the lock released.
Ref install_walking_hierarchy_impl(PyObject* self) {
  ExclusiveBorrow net(self);
  if (!net->streets) value_error("no street network is installed");
  // The reference stays valid across the unlocked block, because the borrow keeps the network from
  // changing.
  StreetGraph& graph = *net->streets;
  bool installed;
  {
    NoGil unlocked;
    // Contracts on this thread, then builds the stop buckets on the pool; the graph keeps its old hierarchy
    // until the new one is complete.
    installed = install_walking_hierarchy(graph, paced_signal_poll(unlocked));
  }
  // A false result means nothing was installed, and the graph keeps any hierarchy it already had.
  if (!installed)
    value_error(
        "the street edges are too long for a walking hierarchy: a shortcut's length exceeds the largest float");
  return none();
}

// ---------------------------------------------------------------------------------------------------------------
// compute_mcultra_shortcuts

constexpr const char* kComputeMcultraParams[] = {"walking_speed_kmph", "max_transfer_time", "factors",
                                                 "min_departure", "max_departure"};
// All five parameters are required, unlike compute_ultra_shortcuts, which has defaults.
const Signature kComputeMcultra{"TransportNetwork.compute_mcultra_shortcuts()", kComputeMcultraParams, 5};
constexpr const char* kComputeMcultraDoc =
    "compute_mcultra_shortcuts($self, walking_speed_kmph, max_transfer_time, factors, min_departure, "
    "max_departure)\n--\n\n"
    "Compute and store the McULTRA transfer shortcuts, replacing any stored set, and return their\n"
    "number: the stop-to-stop walks that journeys compared by arrival and emissions together need\n"
    "between two rides when walking over the street network is unrestricted (walks chain street\n"
    "paths of up to max_transfer_time seconds each). `factors` is a list of (trip_id, grams CO2e\n"
    "per passenger-kilometre) rows as for compute_mctbtr_transfers; trips without a finite\n"
    "factor are never ridden. Only journeys leaving their first stop on foot between\n"
    "min_departure and max_departure (seconds of the service day, both included) are\n"
    "considered, over every trip of the timetable whatever its service days. Emissions queries\n"
    "with the same factors relax a whole-day set in place of the installed footpaths (see\n"
    "mcultra_active_for). Needs trip distances and a street network; runs in parallel with the\n"
    "interpreter lock released.\n"
    "Grams are compared to the microgram, so the set is large and far costlier than the ULTRA\n"
    "set: a whole-day set on a city of 4,000 stops with a busy afternoon of buses takes hours of\n"
    "CPU time. Ctrl-C stops it.";

// Follows the same steps as compute_ultra_shortcuts_nogil, except that the shortcut search also
// takes the trip distances and per-trip factors. Errors likewise come back as text.
UltraResult compute_mcultra_shortcuts_nogil(const Network& net, double speed, double max_transfer_time,
                                            const std::vector<double>& factors, std::uint32_t min_departure,
                                            std::uint32_t max_departure, const StopPoll& poll) {
  const std::uint32_t stops = net.tt().stop_count;
  auto walking = transfers_from_edges(stops, walking_transfers(*net.streets, speed, max_transfer_time));
  if (!walking) return {std::nullopt, walking.error().display()};
  const DayView view = build_timetable_view(net.tt());
  std::vector<TransferRow> rows;
  for (const Shortcut& s :
       compute_mcultra_set(view, net.tt(), walking.value(), *net.geometry, factors, min_departure, max_departure, poll))
    rows.push_back({s.from, s.to, s.seconds, s.meters});
  auto set = transfers_from_edges(stops, rows);
  if (!set) return {std::nullopt, set.error().display()};
  return {std::move(set).value(), {}};
}

// Reads all five arguments and validates them before any work. The factors are converted before
// the street check, so a missing street network is reported only after one pass over the rows.
Ref compute_mcultra_shortcuts_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<5> a(kComputeMcultra, args, nargs, kwnames);
  ExclusiveBorrow net(self);
  auto speed_kmph = a.get<double>(0);
  auto max_transfer_time = a.get<double>(1);
  auto factor_rows = a.get<TripFactorRows>(2);
  auto min_departure = a.get<std::uint32_t>(3);
  auto max_departure = a.get<std::uint32_t>(4);
  if (!std::isfinite(speed_kmph) || !(speed_kmph > 0.0))
    value_error("walking_speed_kmph must be a positive, finite number");
  if (!std::isfinite(max_transfer_time) || max_transfer_time < 0.0)
    value_error("max_transfer_time must be a non-negative, finite number");
  if (min_departure > max_departure) value_error("min_departure must not exceed max_departure");
  if (!net->geometry) value_error("no trip distances installed; build the network with trip distances enabled");
  // Kept for after the build as well, because the same vector is fingerprinted at the end.
  const std::vector<double> factors = trip_factors_from_rows(*net, factor_rows);
  if (!net->streets) value_error("no street network installed; build the network with an OSM extract");
  const double speed = speed_kmph / 3.6;
  UltraResult result;
  {
    NoGil unlocked;
    result = compute_mcultra_shortcuts_nogil(*net, speed, max_transfer_time, factors, min_departure, max_departure,
                                             signal_poll(unlocked));
  }
  // On failure, the previous set, window and fingerprint all stay.
  if (!result.set) value_error(result.error);
  // The set, its window and the fingerprint of these factors are written together.
  // emissions_transfers uses the fingerprint to decide whether a query's factors may relax this
  // set.
  net->mcultra_transfers = std::move(result.set);
  net->mcultra_window = DepartureWindow{min_departure, max_departure};
  net->mcultra_factor = factor_fingerprint(factors);
  return integer(net->mcultra_transfers->edges.size());
}

// Registers the five builders on the network type. Four parse their arguments through Args and a
// Signature, and install_walking_hierarchy is bound as taking no arguments.
const RegisterBlock kAcceleratorsBlock({
    method("compute_tbtr_transfers", fastcall_entry<compute_tbtr_transfers_impl>, kComputeTbtrDoc),
    method("compute_ultra_shortcuts", fastcall_entry<compute_ultra_shortcuts_impl>, kComputeUltraDoc),
    method("compute_mctbtr_transfers", fastcall_entry<compute_mctbtr_transfers_impl>, kComputeMctbtrDoc),
    noargs_method("install_walking_hierarchy", noargs_entry<install_walking_hierarchy_impl>,
                  kInstallWalkingHierarchyDoc),
    method("compute_mcultra_shortcuts", fastcall_entry<compute_mcultra_shortcuts_impl>, kComputeMcultraDoc),
});

}  // namespace
}  // namespace pelmor::py
