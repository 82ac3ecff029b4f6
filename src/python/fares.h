// The `fares` argument of the cost methods: a dict of flat lists and numbers turned into the core's fare tables,
// checked against the network's stop and route counts, and the `objective` of the least-cost methods.
#pragma once

#include <cstdint>
#include <string_view>

#include "../core/fares.h"
#include "../core/routers/costs.h"
#include "args.h"
#include "py.h"

namespace pelmor::py {

// The `fares` argument: a dict or a subclass of it, borrowed.
struct FareDict {
  PyObject* object;
};
template <>
struct Convert<FareDict> {
  static FareDict from(PyObject* o);
};

// The zone model when the dict holds "stop_zone", else the route model. Every key of the model is read (and
// converted) before anything is checked against the network; the first failure raises.
FareTables parse_fare_tables(PyObject* fares, std::uint32_t route_count, std::uint32_t stop_count);

// "emissions", or "fare" when the call has fare tables.
CostObjective parse_objective(std::string_view objective, bool have_fare_tables);

}  // namespace pelmor::py
