#include "fares.h"

#include <cmath>
#include <limits>

#include "invariant.h"

namespace pelmor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes the candidate when the running value is NaN, else only when it is strictly smaller.
void min_ignoring_nan(double& running, double candidate) {
  if (std::isnan(running) || candidate < running) running = candidate;
}

bool subset(ZoneSet a, ZoneSet b) { return (a & ~b) == 0; }

// The zone of a stop as a one-bit set; false when the stop has no zone.
bool zone_bit(const ZoneFares& fares, std::uint32_t stop, ZoneSet& out) {
  const std::uint32_t z = at(fares.stop_zone, stop);
  if (z == kNoZone) return false;
  if (z >= 128) index_out_of_bounds(z, 128);
  out = ZoneSet{1} << z;
  return true;
}

}  // namespace

double price_zone_products(const ZoneFares& fares, std::span<const FareLeg> legs) {
  const std::size_t n = legs.size();
  if (n == 0) return 0.0;
  std::vector<ZoneSet> zones(n);
  for (std::size_t i = 0; i < n; ++i) {
    ZoneSet b, a;
    if (!zone_bit(fares, legs[i].board_stop, b) || !zone_bit(fares, legs[i].alight_stop, a)) return kNaN;
    zones[i] = a | b;
  }
  // best[i]: the cheapest cover of rides i .. n - 1.
  std::vector<double> best(n + 1, kNaN);
  best[n] = 0.0;
  for (std::size_t c = n; c-- > 0;) {
    double e = kNaN;
    for (const FareProduct& p : fares.products) {
      if (!subset(zones[c], p.zones)) continue;
      std::size_t end = c;
      while (end + 1 < n) {
        const std::size_t j = end + 1;
        if (!subset(zones[j], p.zones)) break;
        // Wraps on 32 bits: a ride listed before an earlier departure is far away, not close.
        const auto elapsed = static_cast<double>(static_cast<std::uint32_t>(legs[j].time - legs[c].time));
        if (!(elapsed <= p.time_limit) || j - c > p.extra_rides) break;
        end = j;
      }
      for (std::size_t k = c; k <= end; ++k) min_ignoring_nan(e, p.price + best[k + 1]);
    }
    best[c] = e;
  }
  return best[0];
}

double price_route_fares(const RouteFares& fares, std::span<const FareLeg> legs) {
  if (legs.empty()) return 0.0;
  const std::size_t types = fares.type_count();
  std::uint32_t previous_type = at(fares.route_type, legs[0].route);
  if (previous_type == kNoFareType) return kNaN;
  double total = at(fares.route_fare, legs[0].route);
  double previous_fare = total;
  std::uint32_t previous_route = legs[0].route;
  std::uint32_t last_departure = legs[0].time;
  std::uint32_t discounts = 0;
  for (std::size_t i = 1; i < legs.size(); ++i) {
    const FareLeg& r = legs[i];
    const std::uint32_t t = at(fares.route_type, r.route);
    if (t == kNoFareType) return kNaN;
    const double f = at(fares.route_fare, r.route);
    const double p = previous_fare;
    previous_fare = f;
    double pair;
    bool discountable = true;
    if (t == previous_type) {
      if (at(fares.unlimited_transfers, t)) {
        // Free, and it neither starts a new allowance nor spends a discount.
        previous_route = r.route;
        continue;
      }
      pair = at(fares.pair_fare, std::size_t{t} * types + t);
      discountable = at(fares.allow_same_route, t) || r.route != previous_route;
    } else {
      pair = at(fares.pair_fare, std::size_t{previous_type} * types + t);
      previous_type = t;
    }
    double cost = f;
    if (discountable && discounts < fares.max_discounted_transfers && !std::isnan(pair) &&
        static_cast<double>(r.time) - static_cast<double>(last_departure) <= fares.transfer_allowance) {
      // The pair fare replaces the previous ride's full fare; it may be lower or higher, and is not clamped.
      cost = pair - p;
      ++discounts;
    }
    total += cost;
    last_departure = r.time;
    previous_route = r.route;
  }
  if (std::isnan(total)) return kNaN;
  min_ignoring_nan(total, fares.fare_cap);
  return total;
}

double price_fare_legs(const FareTables& fares, std::span<const FareLeg> legs) {
  if (const auto* zone = std::get_if<ZoneFares>(&fares)) return price_zone_products(*zone, legs);
  return price_route_fares(std::get<RouteFares>(fares), legs);
}

}  // namespace pelmor
