// Accelerator builders of the network block: validated with the interpreter lock held, computed without it on the
// worker pool, stored under the exclusive borrow that the call holds throughout.
#include <string>

#include "../core/ch.h"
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

constexpr const char* kInstallWalkingHierarchyDoc =
    "install_walking_hierarchy($self)\n--\n\n"
    "Contract the installed street network into a walking hierarchy, replacing any installed\n"
    "one. Walks to stops (access_stops, coordinate queries, point linking) then run through it:\n"
    "the same stops and seconds, found much faster. The build runs with the interpreter lock\n"
    "released; raises ValueError without a street network.";

Ref install_walking_hierarchy_impl(PyObject* self) {
  ExclusiveBorrow net(self);
  if (!net->streets) value_error("no street network is installed");
  StreetGraph& graph = *net->streets;
  {
    NoGil unlocked;
    // Contracts on this thread, then builds the stop buckets on the pool; the graph keeps its old hierarchy
    // until the new one is complete.
    install_walking_hierarchy(graph);
  }
  return none();
}

const RegisterBlock kAcceleratorsBlock({
    method("compute_tbtr_transfers", fastcall_entry<compute_tbtr_transfers_impl>, kComputeTbtrDoc),
    noargs_method("install_walking_hierarchy", noargs_entry<install_walking_hierarchy_impl>,
                  kInstallWalkingHierarchyDoc),
});

}  // namespace
}  // namespace pelmor::py
