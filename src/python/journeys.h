// Journeys as Python dictionaries, with their legs, public identifiers, distances and WKB geometries.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "../core/routers/journey.h"
#include "../core/streets/snap.h"
#include "../core/transfers.h"
#include "network.h"
#include "points.h"
#include "py.h"

namespace pelmor::py {

// What a door-to-door query hands over so that its walked legs can be drawn: both ends with their snaps, and the
// walking metres of the origin's access links and the destination's egress links by stop.
struct EndpointBlock {
  Coordinate origin;  // (lat, lon)
  Snap origin_snap;
  Coordinate destination;
  Snap destination_snap;
  std::unordered_map<std::uint32_t, double> access_meters;
  std::unordered_map<std::uint32_t, double> egress_meters;
};

// `transfers` is the footpath set the search relaxed: transfer legs take their metres from it. Without an endpoint
// block (queries between stops) access and egress legs are 0-second hops at their stop.
Ref journey_to_dict(const PyNetwork& net, const Journey& journey, bool geometries, const Transfers& transfers,
                    const EndpointBlock* endpoints = nullptr);

// The journey that only walks from the origin to the destination: one "walk" leg, no rides.
Ref walking_journey_to_dict(const PyNetwork& net, std::uint32_t departure, std::uint32_t seconds, double meters,
                            const EndpointBlock& endpoints, bool geometries);

// The walk between two positions on the street network as WKB, or None without streets or without a walk.
Ref street_path_wkb(const PyNetwork& net, const Coordinate& a, const Snap& snap_a, const Coordinate& b,
                    const Snap& snap_b);

}  // namespace pelmor::py
