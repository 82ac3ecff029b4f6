// What a TransportNetwork instance owns: the network value and the caches of the Python layer beside it.
#pragma once

#include <utility>
#include <vector>

#include "../core/routers/raptor/search.h"
#include "../gtfs/network.h"
#include "py.h"

namespace pelmor {

struct PyNetwork : Network {
  explicit PyNetwork(Network&& net) : Network(std::move(net)) {}

  // Caches of the single queries, which hold the interpreter lock throughout (so never run two at a time): the
  // search they reuse, and the public stop ids as Python strings, made on first use.
  mutable RaptorSlot query_search;
  mutable std::vector<py::Ref> stop_id_objects;
};

}  // namespace pelmor
