// Installers of the network block: footpaths, trip distances and leg geometries prepared outside the system. Each
// takes the exclusive borrow, builds the new value completely and only then replaces its field, so a failed call
// changes nothing.
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "../core/geometry.h"
#include "../core/text.h"
#include "args.h"
#include "arrays.h"
#include "entry.h"
#include "object.h"
#include "options.h"
#include "registry.h"

namespace pelmor::py {
namespace {

bool valid_length(double meters) { return std::isfinite(meters) && meters >= 0.0; }

[[noreturn]] void bad_length(std::size_t row) {
  value_error(cat("footpath ", row, " has a negative or non-finite length"));
}

Transfers build_footpaths(const Network& net, const std::vector<TransferRow>& rows) {
  auto built = transfers_from_edges(net.tt().stop_count, rows);
  if (!built) value_error(built.error().display());
  return std::move(built).value();
}

// ---------------------------------------------------------------------------------------------------------------
// set_transfers

constexpr const char* kSetTransfersParams[] = {"footpaths"};
const Signature kSetTransfers{"TransportNetwork.set_transfers()", kSetTransfersParams, 1};
constexpr const char* kSetTransfersDoc =
    "set_transfers($self, footpaths)\n--\n\n"
    "Install stop-to-stop footpaths from a list of (from_stop, to_stop, seconds, meters)\n"
    "tuples, replacing the installed ones. Routers walk one footpath after a ride (between two\n"
    "rides or to the destination), never before the first ride, so the list should be\n"
    "transitively closed. For a pair given twice the row with fewer seconds (then fewer\n"
    "meters) is kept. Raises KeyError for an unknown stop id, ValueError for a negative or\n"
    "non-finite length and OverflowError for seconds outside 0..4294967295.";

using FootpathTuple = std::tuple<std::string, std::string, std::uint32_t, double>;

Ref set_transfers_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<1> a(kSetTransfers, args, nargs, kwnames);
  ExclusiveBorrow net(self);
  auto footpaths = a.get<std::vector<FootpathTuple>>(0);
  std::vector<TransferRow> rows;
  rows.reserve(footpaths.size());
  for (std::size_t i = 0; i < footpaths.size(); ++i) {
    const auto& [from, to, seconds, meters] = footpaths[i];
    if (!valid_length(meters)) bad_length(i);
    std::uint32_t f = resolve_stop_id(*net, from);
    std::uint32_t t = resolve_stop_id(*net, to);
    rows.push_back({f, t, seconds, meters});
  }
  install_footpaths(*net, build_footpaths(*net, rows));
  return none();
}

// ---------------------------------------------------------------------------------------------------------------
// set_transfer_arrays

constexpr const char* kSetTransferArraysParams[] = {"stop_ids", "from_index", "to_index", "seconds", "meters"};
const Signature kSetTransferArrays{"TransportNetwork.set_transfer_arrays()", kSetTransferArraysParams, 5};
constexpr const char* kSetTransferArraysDoc =
    "set_transfer_arrays($self, stop_ids, from_index, to_index, seconds, meters)\n--\n\n"
    "Install footpaths given as NumPy arrays, replacing the installed ones: row i walks from\n"
    "stop_ids[from_index[i]] to stop_ids[to_index[i]] in seconds[i] seconds over meters[i]\n"
    "metres. from_index, to_index and seconds are one-dimensional uint32 arrays and meters a\n"
    "one-dimensional float64 array, all contiguous and of equal length; they are read in\n"
    "place. Raises KeyError for an unknown stop id and ValueError for an invalid row.";

Ref set_transfer_arrays_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<5> a(kSetTransferArrays, args, nargs, kwnames);
  ExclusiveBorrow net(self);
  auto stop_ids = a.get<std::vector<std::string>>(0);
  auto from_index = a.get<Array1D<std::uint32_t>>(1);
  auto to_index = a.get<Array1D<std::uint32_t>>(2);
  auto seconds = a.get<Array1D<std::uint32_t>>(3);
  auto meters = a.get<Array1D<double>>(4);

  std::vector<std::uint32_t> stops = resolve_stop_ids(*net, stop_ids);
  if (!from_index.contiguous || !to_index.contiguous || !seconds.contiguous || !meters.contiguous)
    type_error("The given array is not contiguous");
  std::size_t n = from_index.size;
  if (to_index.size != n || seconds.size != n || meters.size != n)
    value_error("footpath arrays must all have the same length");
  std::vector<TransferRow> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    double m = meters[i];
    if (!valid_length(m)) bad_length(i);
    std::uint32_t f = from_index[i], t = to_index[i];
    if (f >= stops.size() || t >= stops.size())
      value_error(cat("footpath ", i, " references a position outside stop_ids"));
    rows.push_back({stops[f], stops[t], seconds[i], m});
  }
  install_footpaths(*net, build_footpaths(*net, rows));
  return none();
}

// ---------------------------------------------------------------------------------------------------------------
// set_trip_distances

constexpr const char* kSetTripDistancesParams[] = {"distances"};
const Signature kSetTripDistances{"TransportNetwork.set_trip_distances()", kSetTripDistancesParams, 1};
constexpr const char* kSetTripDistancesDoc =
    "set_trip_distances($self, distances)\n--\n\n"
    "Install per-trip cumulative travel distances from a list of (trip_id, cumulative_meters,\n"
    "provenance) tuples, one distance per stop of the trip, with provenance one of\n"
    "\"shape_dist\", \"shape_linref\", \"osm_relation\", \"map_matched\" or \"crow_fly\". Every\n"
    "routable trip needs one row; rows for unknown trips are ignored. Distances are stored as\n"
    "32-bit floats. Discards the McULTRA shortcut set and the cached multicriteria TBTR set.";

// The nearest float; beyond the float range that is an infinity (a plain cast of such a value is undefined).
float nearest_f32(double m) {
  constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // halfway between the largest float and 2^128
  constexpr float kInf = std::numeric_limits<float>::infinity();
  if (std::fabs(m) >= kRoundsToInfinity) return std::signbit(m) ? -kInf : kInf;
  return static_cast<float>(m);
}

using DistanceTuple = std::tuple<std::string, std::vector<double>, std::string>;

Ref set_trip_distances_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<1> a(kSetTripDistances, args, nargs, kwnames);
  ExclusiveBorrow net(self);
  auto distances = a.get<std::vector<DistanceTuple>>(0);
  std::vector<TripDistanceRow> rows;
  for (auto& [trip_id, meters, provenance] : distances) {
    auto trip = net->trip_lookup.find(trip_id);
    if (!trip) continue;  // unknown or quarantined trip
    TripDistanceRow row;
    row.trip = *trip;
    row.distances.reserve(meters.size());
    for (double m : meters) row.distances.push_back(nearest_f32(m));
    auto tier = parse_distance_provenance(provenance);
    if (!tier) value_error(tier.error().display());
    row.provenance = tier.value();
    rows.push_back(std::move(row));
  }
  auto built = build_trip_distances(net->tt(), std::move(rows));
  if (!built) value_error(built.error().display());
  net->geometry = std::move(built).value();
  net->mcraptor_rows.clear();
  net->mcultra_transfers.reset();
  net->mcultra_window.reset();
  net->mcultra_factor.reset();
  net->mctbtr_transfers.reset();
  return none();
}

// ---------------------------------------------------------------------------------------------------------------
// set_leg_geometries

constexpr const char* kSetLegGeometriesParams[] = {"polylines", "trips"};
const Signature kSetLegGeometries{"TransportNetwork.set_leg_geometries()", kSetLegGeometriesParams, 2};
constexpr const char* kSetLegGeometriesDoc =
    "set_leg_geometries($self, polylines, trips)\n--\n\n"
    "Install per-trip leg geometries: `polylines` is a list of (longitudes, latitudes, measures)\n"
    "tuples with non-decreasing measures, `trips` a list of (trip_id, polyline, stop_positions)\n"
    "tuples giving each stop's measure along its polyline. Every routable trip needs one row;\n"
    "rows for unknown trips are ignored. Journeys then draw their transit legs as WKB.";

using PolylineTuple = std::tuple<std::vector<double>, std::vector<double>, std::vector<double>>;
using LegTripTuple = std::tuple<std::string, std::uint32_t, std::vector<double>>;

Ref set_leg_geometries_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<2> a(kSetLegGeometries, args, nargs, kwnames);
  ExclusiveBorrow net(self);
  auto polyline_rows = a.get<std::vector<PolylineTuple>>(0);
  auto trips = a.get<std::vector<LegTripTuple>>(1);
  std::vector<Polyline> polylines;
  polylines.reserve(polyline_rows.size());
  for (auto& [lons, lats, measures] : polyline_rows)
    polylines.push_back({std::move(lons), std::move(lats), std::move(measures)});
  std::vector<LegGeometryRow> rows;
  for (auto& [trip_id, polyline, positions] : trips) {
    auto trip = net->trip_lookup.find(trip_id);
    if (!trip) continue;
    rows.push_back({*trip, polyline, std::move(positions)});
  }
  auto built = build_leg_geometries(net->tt(), polylines, std::move(rows));
  if (!built) value_error(built.error().display());
  net->leg_geometry = std::move(built).value();
  return none();
}

const RegisterBlock kInstallersBlock({
    method("set_transfers", fastcall_entry<set_transfers_impl>, kSetTransfersDoc),
    method("set_transfer_arrays", fastcall_entry<set_transfer_arrays_impl>, kSetTransferArraysDoc),
    method("set_trip_distances", fastcall_entry<set_trip_distances_impl>, kSetTripDistancesDoc),
    method("set_leg_geometries", fastcall_entry<set_leg_geometries_impl>, kSetLegGeometriesDoc),
});

}  // namespace
}  // namespace pelmor::py
