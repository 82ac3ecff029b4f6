// Accelerator builders of the network block: validated with the interpreter lock held, computed without it on the
// worker pool, stored under the exclusive borrow that the call holds throughout.
#include <string>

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

const RegisterBlock kAcceleratorsBlock({
    method("compute_tbtr_transfers", fastcall_entry<compute_tbtr_transfers_impl>, kComputeTbtrDoc),
});

}  // namespace
}  // namespace pelmor::py
