// Flat fare models a journey is priced under, from its rides alone: zone products combined at the lowest total,
// or per-route fares with transfer discounts, unlimited same-type transfers and a cap. The tables are filled and
// checked against the network by the caller (stop and route counts, zones below 128, types below the type count);
// here they are only read. NaN is the fare of a journey that cannot be priced.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace pelmor {

// Bit z set: zone z (0..127).
__extension__ typedef unsigned __int128 ZoneSet;

inline constexpr std::uint32_t kNoZone = 4294967295u;
inline constexpr std::uint32_t kNoFareType = 4294967295u;

// One ride as the fare models see it, in journey order.
struct FareLeg {
  std::uint32_t route;  // timetable route of the ride's pattern
  std::uint32_t board_stop;
  std::uint32_t alight_stop;
  std::uint32_t time;  // departure at the board stop, of the queried day: previous-day trips 86400 earlier, floor 0
  friend bool operator==(const FareLeg&, const FareLeg&) = default;
};

struct FareProduct {
  double price;
  ZoneSet zones;
  double time_limit;  // seconds from the first ride's departure to the last one's
  // Rides the product may cover after its first: 0 covers one ride, 1 up to two.
  std::uint32_t extra_rides;
};

struct ZoneFares {
  std::vector<std::uint32_t> stop_zone;  // per stop: below 128, or kNoZone
  std::vector<FareProduct> products;     // in the order given
};

struct RouteFares {
  std::vector<std::uint32_t> route_type;  // per route: below the type count T, or kNoFareType
  std::vector<double> route_fare;         // per route
  std::vector<bool> unlimited_transfers;  // per type; its length is T
  std::vector<bool> allow_same_route;     // per type
  std::vector<double> pair_fare;          // T x T, row = earlier ride's type, column = later ride's type
  double transfer_allowance = 0.0;        // seconds
  double fare_cap = 0.0;                  // NaN: no cap
  std::uint32_t max_discounted_transfers = 0;

  std::uint32_t type_count() const { return static_cast<std::uint32_t>(unlimited_transfers.size()); }
};

using FareTables = std::variant<ZoneFares, RouteFares>;

// The cheapest cover of the rides by products (each usable any number of times, over any prefix of what it can
// reach from a ride); 0.0 for no rides, NaN when a stop has no zone or nothing covers the rides.
double price_zone_products(const ZoneFares& fares, std::span<const FareLeg> legs);

// The route fares of the rides with discounts, free same-type rides and the cap; 0.0 for no rides, NaN when a
// route has no type or a fare that counts is NaN.
double price_route_fares(const RouteFares& fares, std::span<const FareLeg> legs);

// The model the tables hold.
double price_fare_legs(const FareTables& fares, std::span<const FareLeg> legs);

}  // namespace pelmor
