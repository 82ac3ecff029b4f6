// The street network installer of the network block: the walking graph and the stops' links onto it, built from
// the lists a converter prepares. Like the other installers it builds the new graph completely before replacing
// the old one, so a failed or interrupted call changes nothing. The build keeps the lock: a few long edges can
// densify into many millions of points, so it looks for signals as it goes.
#include <string>
#include <tuple>
#include <vector>

#include "../core/streets/graph.h"
#include "args.h"
#include "entry.h"
#include "object.h"
#include "options.h"
#include "registry.h"

namespace pelmor::py {
namespace {

constexpr const char* kSetStreetNetworkParams[] = {"vertex_count", "edges",     "coordinate_offsets",
                                                   "longitudes",   "latitudes", "stop_links"};
const Signature kSetStreetNetwork{"TransportNetwork.set_street_network()", kSetStreetNetworkParams, 6};
constexpr const char* kSetStreetNetworkDoc =
    "set_street_network($self, vertex_count, edges, coordinate_offsets, longitudes, latitudes, stop_links)\n--\n\n"
    "Install the walking street network, replacing the installed one and its walking hierarchy.\n\n"
    "`edges` is a list of (from, to, meters) tuples over vertices 0 .. vertex_count - 1; edge i is\n"
    "drawn by the points coordinate_offsets[i] .. coordinate_offsets[i + 1] - 1 of `longitudes`\n"
    "(-180 to 180 degrees) and `latitudes` (-90 to 90), from its `from` vertex to its `to` vertex,\n"
    "and stored in pieces of at most 100 m. `stop_links` is a list of (stop_id, edge, fraction,\n"
    "connector_meters) tuples placing stops on edges, with fraction 0 at the edge's `from` end.\n"
    "Edges are walked both ways; walks cost the edges' `meters` plus the snap and connector\n"
    "metres. Discards the ULTRA and McULTRA shortcut sets. Raises KeyError for an unknown stop id\n"
    "and ValueError for inconsistent arrays; stops on Ctrl-C (KeyboardInterrupt). A failed or\n"
    "interrupted call keeps the installed network.";

using EdgeTuple = std::tuple<std::uint32_t, std::uint32_t, double>;
using LinkTuple = std::tuple<std::string, std::uint32_t, double, double>;

Ref set_street_network_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<6> a(kSetStreetNetwork, args, nargs, kwnames);
  ExclusiveBorrow net(self);
  auto vertex_count = a.get<std::uint32_t>(0);
  auto edge_rows = a.get<std::vector<EdgeTuple>>(1);
  auto coordinate_offsets = a.get<std::vector<std::uint32_t>>(2);
  auto longitudes = a.get<std::vector<double>>(3);
  auto latitudes = a.get<std::vector<double>>(4);
  auto link_rows = a.get<std::vector<LinkTuple>>(5);

  std::vector<StopLink> links;
  links.reserve(link_rows.size());
  for (const auto& [stop_id, edge, fraction, connector] : link_rows)
    links.push_back({fraction, connector, resolve_stop_id(*net, stop_id), edge});
  std::vector<StreetEdge> edges;
  edges.reserve(edge_rows.size());
  for (const auto& [from, to, meters] : edge_rows) edges.push_back({from, to, meters});

  auto built = build_street_graph(vertex_count, net->tt().stop_count, edges, coordinate_offsets, longitudes,
                                  latitudes, links, paced_locked_signal_poll());
  if (!built) value_error(built.error().display());
  net->streets = std::move(built).value();
  // Shortcuts are walks over the old streets.
  net->ultra_transfers.reset();
  net->ultra_window.reset();
  net->mcultra_transfers.reset();
  net->mcultra_window.reset();
  net->mcultra_factor.reset();
  return none();
}

const RegisterBlock kStreetsBlock({
    method("set_street_network", fastcall_entry<set_street_network_impl>, kSetStreetNetworkDoc),
});

}  // namespace
}  // namespace pelmor::py
