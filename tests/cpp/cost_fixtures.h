// Trip distances, leg geometries, emission factors and fare tables made up for the cost tests, and the costs of a
// journey worked out from its legs.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/routers/costs.h"
#include "core/routers/journey.h"
#include "numbers.h"

namespace pelmor::testing {

// Cumulative metres per trip with uneven float steps (so sums depend on the order they are taken in), some zero.
inline TripGeometry random_trip_geometry(std::mt19937& rng, const Timetable& tt) {
  std::vector<TripDistanceRow> rows;
  for (std::uint32_t t = 0; t < tt.trip_count(); ++t) {
    std::vector<float> d;
    float x = static_cast<float>(rng() % 50) * 0.37f;
    for (std::uint32_t i = 0; i < tt.stops_in(tt.trip_patterns[t]); ++i) {
      if (i > 0 && rng() % 5 != 0) x += static_cast<float>(rng() % 4000) * 1.013f + 0.1f;
      d.push_back(x);
    }
    rows.push_back({t, std::move(d), DistanceProvenance::ShapeDist});
  }
  auto g = build_trip_distances(tt, std::move(rows));
  EXPECT_TRUE(g.ok());
  return g.ok() ? std::move(g).value() : TripGeometry{};
}

// One polyline per trip, with a few vertices between its stops.
inline LegGeometry random_leg_geometry(std::mt19937& rng, const Timetable& tt) {
  std::vector<Polyline> lines;
  std::vector<LegGeometryRow> rows;
  for (std::uint32_t t = 0; t < tt.trip_count(); ++t) {
    const std::uint32_t n = tt.stops_in(tt.trip_patterns[t]);
    Polyline p;
    const std::uint32_t vertices = 2 + rng() % (2 * n);
    for (std::uint32_t v = 0; v < vertices; ++v) {
      p.measures.push_back(100.0 * n * v / (vertices - 1));
      p.longitudes.push_back(13.0 + (rng() % 1000) * 1e-4);
      p.latitudes.push_back(52.0 + (rng() % 1000) * 1e-4);
    }
    std::vector<double> positions;
    for (std::uint32_t i = 0; i < n; ++i) positions.push_back(100.0 * i + (rng() % 3 == 0 ? 0.0 : 37.5));
    rows.push_back({t, t, std::move(positions)});
    lines.push_back(std::move(p));
  }
  auto g = build_leg_geometries(tt, lines, std::move(rows));
  EXPECT_TRUE(g.ok());
  return g.ok() ? std::move(g).value() : LegGeometry{};
}

// Factors with a NaN or an infinity now and then.
inline TripFactors random_factors(std::mt19937& rng, const Timetable& tt) {
  TripFactors f(tt.trip_count());
  for (double& x : f) {
    const auto r = rng() % 20;
    x = r == 0 ? kNaN : r == 1 ? std::numeric_limits<double>::infinity() : (rng() % 100000) * 0.00173;
  }
  return f;
}

inline std::uint32_t route_count(const Timetable& tt) {
  std::uint32_t n = 0;
  for (std::uint32_t r : tt.pattern_routes) n = std::max(n, r + 1);
  return n;
}

// Up to three fare types, an untyped route now and then, NaN pair fares, a cap or none.
inline RouteFares random_route_fares(std::mt19937& rng, const Timetable& tt) {
  RouteFares f;
  const std::uint32_t types = 1 + rng() % 3;
  for (std::uint32_t r = 0; r < route_count(tt); ++r) {
    f.route_type.push_back(rng() % 25 == 0 ? kNoFareType : static_cast<std::uint32_t>(rng() % types));
    f.route_fare.push_back(0.5 * (1 + rng() % 8));
  }
  for (std::uint32_t t = 0; t < types; ++t) {
    f.unlimited_transfers.push_back(rng() % 4 == 0);
    f.allow_same_route.push_back(rng() % 2 == 0);
  }
  for (std::uint32_t i = 0; i < types * types; ++i) f.pair_fare.push_back(rng() % 5 == 0 ? kNaN : 0.25 * (rng() % 20));
  f.transfer_allowance = 60.0 * (rng() % 90);
  f.fare_cap = rng() % 2 ? kNaN : 1.0 + rng() % 10;
  f.max_discounted_transfers = rng() % 3;
  return f;
}

// Five zones, a stop without zone now and then, a handful of products.
inline ZoneFares random_zone_fares(std::mt19937& rng, const Timetable& tt) {
  ZoneFares f;
  for (std::uint32_t s = 0; s < tt.stop_count; ++s)
    f.stop_zone.push_back(rng() % 30 == 0 ? kNoZone : static_cast<std::uint32_t>(rng() % 5));
  for (std::uint32_t p = 0, n = 2 + rng() % 4; p < n; ++p)
    f.products.push_back({0.5 * (1 + rng() % 10), static_cast<ZoneSet>(1 + rng() % 31), 600.0 * (rng() % 12),
                          static_cast<std::uint32_t>(rng() % 3)});
  return f;
}

// The costs of a journey from its legs, summed from the last leg back as the reconstructions do.
inline JourneyCosts costs_from_legs(const Journey& j, const Timetable& tt, const Transfers& fp,
                                    const CostInputs& in) {
  JourneyCosts c;
  bool finite = true;
  std::vector<FareLeg> fares;
  std::vector<std::vector<Point>> lines;
  for (auto l = j.legs.rbegin(); l != j.legs.rend(); ++l) {
    if (l->kind == JourneyLegKind::Transfer) {
      for (const Transfer& t : fp.from(l->from_stop))
        if (t.to == l->to_stop) {
          c.walk_distance += t.meters;
          break;
        }
    } else if (l->kind == JourneyLegKind::Transit) {
      const auto d = in.trip_geometry->distances_of(l->trip);
      const double ridden = static_cast<double>(static_cast<float>(d[l->alight_position] - d[l->board_position]));
      c.transit_distance += ridden;
      const double f = in.factors[l->trip];
      if (std::isfinite(f))
        c.emissions += ridden / 1000.0 * f;
      else
        finite = false;
      ++c.rides;
      fares.insert(fares.begin(), FareLeg{tt.pattern_routes[tt.trip_patterns[l->trip]], l->board_stop(),
                                          l->alight_stop(), l->departure});
      if (in.leg_geometry)
        lines.insert(lines.begin(), leg_polyline(*in.leg_geometry, l->trip, l->board_position, l->alight_position));
    }
  }
  if (!finite) c.emissions = kNaN;
  c.fare = in.fare_tables ? price_fare_legs(*in.fare_tables, fares) : kNaN;
  if (in.geometries && in.leg_geometry) c.geometry = write_wkb_multilinestring(lines);
  c.travel_time = j.arrival - j.departure;
  return c;
}

inline bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Every field, floats bit for bit.
inline void expect_same_costs(const JourneyCosts& a, const JourneyCosts& b, const std::string& where) {
  EXPECT_EQ(a.to, b.to) << where;
  EXPECT_EQ(a.travel_time, b.travel_time) << where;
  EXPECT_EQ(a.rides, b.rides) << where;
  EXPECT_TRUE(same_bits(a.transit_distance, b.transit_distance)) << where << ": " << a.transit_distance << " vs "
                                                                << b.transit_distance;
  EXPECT_TRUE(same_bits(a.walk_distance, b.walk_distance)) << where << ": " << a.walk_distance << " vs "
                                                          << b.walk_distance;
  EXPECT_TRUE(same_bits(a.emissions, b.emissions)) << where << ": " << a.emissions << " vs " << b.emissions;
  EXPECT_TRUE(same_bits(a.fare, b.fare)) << where << ": " << a.fare << " vs " << b.fare;
  EXPECT_EQ(a.geometry, b.geometry) << where;
}

}  // namespace pelmor::testing
