#include "journeys.h"

#include "../core/geometry.h"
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

Ref transfer_leg(const PyNetwork& net, const JourneyLeg& leg, const Transfers& transfers) {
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
  add_tail(d, std::move(distance), none(), none());
  return d;
}

// Access and egress legs of a journey between stops: their walks are 0-second hops at the stop itself.
Ref end_leg(const PyNetwork& net, const JourneyLeg& leg, const char* type, const char* stop_key) {
  Ref d = leg_dict(type);
  dict_set(d, stop_key, stop_id_object(net, leg.stop()));
  add_times(d, leg);
  add_tail(d, none(), none(), none());
  return d;
}

}  // namespace

Ref journey_to_dict(const PyNetwork& net, const Journey& journey, bool geometries, const Transfers& transfers) {
  Ref d = dict();
  dict_set(d, "departure", integer(journey.departure));
  dict_set(d, "arrival", integer(journey.arrival));
  dict_set(d, "rides", integer(journey.rides()));
  Ref legs = list(static_cast<Py_ssize_t>(journey.legs.size()));
  Py_ssize_t i = 0;
  for (const JourneyLeg& leg : journey.legs) {
    switch (leg.kind) {
      case JourneyLegKind::Access: list_set(legs, i++, end_leg(net, leg, "access", "to_stop")); break;
      case JourneyLegKind::Transit: list_set(legs, i++, transit_leg(net, leg, geometries)); break;
      case JourneyLegKind::Transfer: list_set(legs, i++, transfer_leg(net, leg, transfers)); break;
      case JourneyLegKind::Egress: list_set(legs, i++, end_leg(net, leg, "egress", "from_stop")); break;
    }
  }
  dict_set(d, "legs", legs);
  return d;
}

}  // namespace pelmor::py
