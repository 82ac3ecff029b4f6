// Snapping a coordinate onto the nearest street segment: the entry of every walk that starts or ends off the
// network. Read-only on the graph and callable from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "graph.h"

namespace pelmor {

struct Snap {
  double fraction;  // along the edge's geometry by cumulative metres: 0 at its first point, 1 at its last
  double distance;  // metres from the coordinate to the edge
  std::uint32_t edge;
};

// The nearest segment within max_snap_distance metres, searched in a square that starts at 32 m and grows
// fourfold until it is large enough to exclude anything nearer. None for a non-finite coordinate, a NaN,
// infinite or negative maximum (-0.0 passes), or nothing within reach. Equal distances go to the lower edge,
// and on one edge to the smaller fraction.
std::optional<Snap> snap_point(const StreetGraph& graph, double lat, double lon, double max_snap_distance);

}  // namespace pelmor
