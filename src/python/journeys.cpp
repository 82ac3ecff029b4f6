#include "journeys.h"

#include <limits>

#include "../core/geometry.h"
#include "../core/streets/paths.h"
#include "options.h"

namespace pelmor::py {
namespace {

Ref bytes(const std::vector<std::uint8_t>& b) {
  return Ref::check(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}

// The last three keys every leg has.
void add_tail(const Ref& d, Ref distance, Ref provenance, Ref geometry) {
  dict_set(d, "distance", distance);
  dict_set(d, "distance_provenance", provenance);
  dict_set(d, "geometry", geometry);
}

Ref leg_dict(const char* type) {
  Ref d = dict();
  dict_set(d, "type", str(type));
  return d;
}

void add_times(const Ref& d, const JourneyLeg& leg) {
  dict_set(d, "departure", integer(leg.departure));
  dict_set(d, "arrival", integer(leg.arrival));
}

Ref transit_leg(const PyNetwork& net, const JourneyLeg& leg, bool geometries) {
  const gtfs::Trip& trip = at(net.feed.trips, at(net.tt().trip_sources, leg.trip));
  const gtfs::Route& route = at(net.feed.routes, trip.route);
  Ref d = leg_dict("transit");
  dict_set(d, "trip_id", str(public_id(net.feed, trip.feed, trip.id)));
  dict_set(d, "route_id", str(public_id(net.feed, route.feed, route.id)));
  dict_set(d, "route_short_name", route.short_name ? str(*route.short_name) : none());
  dict_set(d, "board_stop", stop_id_object(net, leg.board_stop()));
  dict_set(d, "alight_stop", stop_id_object(net, leg.alight_stop()));
  add_times(d, leg);
  Ref distance = none(), provenance = none(), geometry = none();
  if (net.geometry) {
    auto distances = net.geometry->distances_of(leg.trip);
    float metres = at(distances, leg.alight_position) - at(distances, leg.board_position);  // in f32, as stored
    distance = real(metres);
    provenance = str(distance_provenance_keyword(net.geometry->provenance_of(leg.trip)));
  }
  if (geometries && net.leg_geometry)
    geometry = bytes(write_wkb_linestring(leg_polyline(*net.leg_geometry, leg.trip, leg.board_position,
                                                       leg.alight_position)));
  add_tail(d, std::move(distance), std::move(provenance), std::move(geometry));
  return d;
}

Ref wkb_of(const std::vector<Point>& points) { return bytes(write_wkb_linestring(points)); }

// A stop placed on the street network: its coordinate and its best link as a snap.
struct StopPlace {
  Coordinate point;
  Snap snap;
};
std::optional<StopPlace> stop_place(const PyNetwork& net, std::uint32_t stop) {
  if (!net.streets) return std::nullopt;
  auto link = best_stop_link(*net.streets, stop);
  auto point = stop_coordinate(net, stop);
  if (!link || !point) return std::nullopt;
  return StopPlace{*point, *link};
}

Ref transfer_leg(const PyNetwork& net, const JourneyLeg& leg, const Transfers& transfers, bool geometries) {
  Ref d = leg_dict("transfer");
  dict_set(d, "from_stop", stop_id_object(net, leg.from_stop));
  dict_set(d, "to_stop", stop_id_object(net, leg.to_stop));
  add_times(d, leg);
  Ref distance = none();
  for (const Transfer& e : transfers.from(leg.from_stop)) {
    if (e.to == leg.to_stop) {
      distance = real(e.meters);
      break;
    }
  }
  Ref geometry = none();
  if (geometries) {
    auto from = stop_place(net, leg.from_stop), to = stop_place(net, leg.to_stop);
    if (from && to) geometry = street_path_wkb(net, from->point, from->snap, to->point, to->snap);
  }
  add_tail(d, std::move(distance), none(), std::move(geometry));
  return d;
}

Ref meters_of(const std::unordered_map<std::uint32_t, double>& links, std::uint32_t stop) {
  auto it = links.find(stop);
  return it == links.end() ? none() : real(it->second);
}

// Access and egress legs. Between stops they are 0-second hops at the stop itself; door-to-door they are the walks
// from the origin and to the destination.
Ref end_leg(const PyNetwork& net, const JourneyLeg& leg, const char* type, const char* stop_key, bool geometries,
            const EndpointBlock* endpoints) {
  const bool access = leg.kind == JourneyLegKind::Access;
  Ref d = leg_dict(type);
  dict_set(d, stop_key, stop_id_object(net, leg.stop()));
  add_times(d, leg);
  Ref distance = none(), geometry = none();
  if (endpoints) {
    distance = meters_of(access ? endpoints->access_meters : endpoints->egress_meters, leg.stop());
    if (geometries) {
      if (auto stop = stop_place(net, leg.stop())) {
        geometry = access ? street_path_wkb(net, endpoints->origin, endpoints->origin_snap, stop->point, stop->snap)
                          : street_path_wkb(net, stop->point, stop->snap, endpoints->destination,
                                            endpoints->destination_snap);
      }
    }
  }
  add_tail(d, std::move(distance), none(), std::move(geometry));
  return d;
}

Ref walk_leg_geometry(const PyNetwork& net, const EndpointBlock& e) {
  const auto& [lat, lon] = e.origin;
  if (e.origin == e.destination) {
    const Point twice[] = {{lon, lat}, {lon, lat}};
    return bytes(write_wkb_linestring(twice));
  }
  return street_path_wkb(net, e.origin, e.origin_snap, e.destination, e.destination_snap);
}

}  // namespace

Ref street_path_wkb(const PyNetwork& net, const Coordinate& a, const Snap& snap_a, const Coordinate& b,
                    const Snap& snap_b) {
  if (!net.streets) return none();
  auto walk = walk_leg_path(*net.streets, std::get<0>(a), std::get<1>(a), snap_a, std::get<0>(b), std::get<1>(b),
                            snap_b);
  return walk ? wkb_of(walk->points) : none();
}

Ref walking_journey_to_dict(const PyNetwork& net, std::uint32_t departure, std::uint32_t seconds, double meters,
                            const EndpointBlock& endpoints, bool geometries) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint32_t arrival = seconds > kMax - departure ? kMax : departure + seconds;
  Ref leg = leg_dict("walk");
  dict_set(leg, "departure", integer(departure));
  dict_set(leg, "arrival", integer(arrival));
  add_tail(leg, real(meters), none(), geometries ? walk_leg_geometry(net, endpoints) : none());
  Ref legs = list(1);
  list_set(legs, 0, std::move(leg));
  Ref d = dict();
  dict_set(d, "departure", integer(departure));
  dict_set(d, "arrival", integer(arrival));
  dict_set(d, "rides", integer(0));
  dict_set(d, "legs", legs);
  return d;
}

Ref journey_to_dict(const PyNetwork& net, const Journey& journey, bool geometries, const Transfers& transfers,
                    const EndpointBlock* endpoints) {
  Ref d = dict();
  dict_set(d, "departure", integer(journey.departure));
  dict_set(d, "arrival", integer(journey.arrival));
  dict_set(d, "rides", integer(journey.rides()));
  Ref legs = list(static_cast<Py_ssize_t>(journey.legs.size()));
  Py_ssize_t i = 0;
  for (const JourneyLeg& leg : journey.legs) {
    switch (leg.kind) {
      case JourneyLegKind::Access:
        list_set(legs, i++, end_leg(net, leg, "access", "to_stop", geometries, endpoints));
        break;
      case JourneyLegKind::Transit: list_set(legs, i++, transit_leg(net, leg, geometries)); break;
      case JourneyLegKind::Transfer: list_set(legs, i++, transfer_leg(net, leg, transfers, geometries)); break;
      case JourneyLegKind::Egress:
        list_set(legs, i++, end_leg(net, leg, "egress", "from_stop", geometries, endpoints));
        break;
    }
  }
  dict_set(d, "legs", legs);
  return d;
}

}  // namespace pelmor::py
