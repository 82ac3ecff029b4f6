// Accelerator builders of the network block: validated with the interpreter lock held, computed without it on the
// worker pool, stored under the exclusive borrow that the call holds throughout.
#include <string>
#include <tuple>
#include <vector>

#include "../core/routers/mctbtr/set.h"
#include "../core/routers/tbtr/set.h"
#include "args.h"
#include "entry.h"
#include "object.h"
#include "options.h"
#include "registry.h"

namespace pelmor::py {
namespace {

constexpr const char* kComputeTbtrParams[] = {"date"};
const Signature kComputeTbtr{"TransportNetwork.compute_tbtr_transfers()", kComputeTbtrParams, 1};
constexpr const char* kComputeTbtrDoc =
    "compute_tbtr_transfers($self, date)\n--\n\n"
    "Compute and cache the trip-based (TBTR) transfer set of one service date (\"YYYY-MM-DD\"),\n"
    "replacing any cached set. Matrix queries with router=\"auto\" use the trip-based engine when\n"
    "their date text equals this one byte for byte. The set holds changes at the same stop\n"
    "only, so installing footpaths later keeps it valid.";

Ref compute_tbtr_transfers_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<1> a(kComputeTbtr, args, nargs, kwnames);
  ExclusiveBorrow net(self);
  auto date = a.get<std::string>(0);
  ServiceDays days = service_days(*net, date);
  TransferSet set;
  {
    NoGil unlocked;
    set = compute_transfer_set(net->tt(), days.today, days.before);
  }
  net->tbtr_time_transfers = CachedTransferSet{std::move(date), std::move(set), nullptr};
  rebuild_tbtr_tables(*net);
  return none();
}

constexpr const char* kComputeMctbtrParams[] = {"date", "factors"};
const Signature kComputeMctbtr{"TransportNetwork.compute_mctbtr_transfers()", kComputeMctbtrParams, 2};
constexpr const char* kComputeMctbtrDoc =
    "compute_mctbtr_transfers($self, date, factors)\n--\n\n"
    "Compute and cache the multicriteria trip-based (McTBTR) transfer set of one service date\n"
    "(\"YYYY-MM-DD\") and one emission-factor configuration: `factors` is a list of (trip_id,\n"
    "grams CO2e per passenger-kilometre) rows, trips without a row having no factor (never\n"
    "boarded), unknown trip ids ignored, a later row for a trip winning. Replaces any cached\n"
    "set. Emissions queries reuse it when their date text equals this one byte for byte and\n"
    "their factors are the same. `set_trip_distances` discards it.";

TransferSet compute_mctbtr_transfers_nogil(const Network& net, const ServiceDays& days,
                                           const std::vector<double>& factors) {
  const DayView view = build_day_view(net.tt(), days.today, days.before);
  return build_mctbtr_transfer_set(view, net.tt(), *net.geometry, factors);
}

Ref compute_mctbtr_transfers_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<2> a(kComputeMctbtr, args, nargs, kwnames);
  ExclusiveBorrow net(self);
  auto date = a.get<std::string>(0);
  auto rows = a.get<std::vector<std::tuple<std::string, double>>>(1);
  if (!net->geometry) value_error("no trip distances installed; build the network with trip distances enabled");
  ServiceDays days = service_days(*net, date);
  std::vector<double> factors = trip_factors_from_rows(*net, rows);
  const std::uint64_t fingerprint = factor_fingerprint(factors);
  TransferSet set;
  {
    NoGil unlocked;
    set = compute_mctbtr_transfers_nogil(*net, days, factors);
  }
  net->mctbtr_transfers = CachedMcTransferSet{std::move(date), fingerprint, std::move(set)};
  return none();
}

const RegisterBlock kAcceleratorsBlock({
    method("compute_tbtr_transfers", fastcall_entry<compute_tbtr_transfers_impl>, kComputeTbtrDoc),
    method("compute_mctbtr_transfers", fastcall_entry<compute_mctbtr_transfers_impl>, kComputeMctbtrDoc),
});

}  // namespace
}  // namespace pelmor::py
