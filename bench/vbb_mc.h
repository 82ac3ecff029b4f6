// The multicriteria inputs of the large regional feed for the benchmarks: crow-fly trip distances (the feed has no
// usable shape distances for every trip; great-circle metres between consecutive stops, cumulated in f32) and one
// emission factor per route type; a digest of journeys, to compare builds.
#pragma once

#include <cmath>
#include <vector>

#include "core/geometry.h"
#include "core/routers/journey.h"
#include "vbb.h"

namespace bench {

inline double great_circle_m(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kR = 6371000.0, kRad = 3.14159265358979323846 / 180.0;
  const double dlat = (lat2 - lat1) * kRad, dlon = (lon2 - lon1) * kRad;
  const double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
                   std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dlon / 2) * std::sin(dlon / 2);
  return 2 * kR * std::asin(std::min(1.0, std::sqrt(a)));
}

inline pelmor::TripGeometry crow_fly(const Vbb& v) {
  const pelmor::Timetable& tt = v.tt();
  std::vector<pelmor::TripDistanceRow> rows;
  for (std::uint32_t t = 0; t < tt.trip_count(); ++t) {
    const auto stops = tt.pattern_stops_of(tt.trip_patterns[t]);
    std::vector<float> m{0.0f};
    for (std::size_t i = 1; i < stops.size(); ++i) {
      const auto& a = v.feed.stops[stops[i - 1]];
      const auto& b = v.feed.stops[stops[i]];
      const double d = a.latitude && b.latitude ? great_circle_m(*a.latitude, *a.longitude, *b.latitude, *b.longitude) : 0;
      m.push_back(m.back() + static_cast<float>(d));
    }
    rows.push_back({t, std::move(m), pelmor::DistanceProvenance::CrowFly});
  }
  return pelmor::build_trip_distances(tt, std::move(rows)).value();
}

// g CO2e per passenger-km by route type (GTFS and extended codes).
inline double factor_of_type(int type) {
  switch (type) {
    case 0: case 900: return 28;               // tram
    case 1: case 400: return 30;               // underground
    case 2: case 100: case 109: return 35;     // rail, suburban rail
    case 4: case 1000: return 120;             // ferry
    case 3: case 700: return 80;               // bus
    default: return 60;
  }
}

// One factor per timetable trip, by its route's type.
inline std::vector<double> route_type_factors(const Vbb& v) {
  const pelmor::Timetable& tt = v.tt();
  std::vector<double> factors(tt.trip_count());
  for (std::uint32_t t = 0; t < tt.trip_count(); ++t)
    factors[t] = factor_of_type(v.feed.routes[tt.pattern_routes[tt.trip_patterns[t]]].route_type);
  return factors;
}

// FNV-1a over the eight bytes of `v`, low byte first.
inline std::uint64_t count_hash(std::uint64_t h, std::uint64_t v) {
  for (int b = 0; b < 8; ++b) {
    h ^= (v >> (8 * b)) & 0xff;
    h *= 1099511628211u;
  }
  return h;
}

// FNV-1a over every field of every leg: tie winners included.
inline std::uint64_t journey_hash(std::uint64_t h, const pelmor::Journey& j) {
  auto mix = [&](std::uint64_t v) { h = count_hash(h, v); };
  mix(j.departure);
  mix(j.arrival);
  for (const pelmor::JourneyLeg& l : j.legs) {
    mix(static_cast<std::uint64_t>(l.kind) | std::uint64_t{l.board_position} << 16 |
        std::uint64_t{l.alight_position} << 32);
    mix(std::uint64_t{l.trip} << 32 | l.from_stop);
    mix(std::uint64_t{l.to_stop} << 32 | l.departure);
    mix(l.arrival);
  }
  return h;
}

}  // namespace bench
