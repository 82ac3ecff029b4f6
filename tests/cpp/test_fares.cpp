// Pricing rides under the zone-product and route-fare models, case tables worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/fares.h"

namespace fares_tests {

using namespace pelmor;

namespace {

// NaN stands for an unpriced journey in the expected fares. As an input it appears as a price,
// time limit, fare, pair fare or allowance in the cases below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds the zone bitmask with bit i set for zone i, so zones({1, 2}) is 0b110. The zone-127 case
// relies on the shift reaching the set's top bit.
ZoneSet zones(std::initializer_list<unsigned> z) {
  ZoneSet s = 0;
  for (unsigned i : z) s |= ZoneSet{1} << i;
  return s;
}

// NaN never equals itself, so an expected NaN is checked with isnan; every other fare must match
// exactly.
void expect_fare(double expected, double got, const std::string& name) {
  if (std::isnan(expected))
    EXPECT_TRUE(std::isnan(got)) << name << ": got " << got;
  else
    EXPECT_EQ(expected, got) << name;
}

// Stops 0..5 in zones 1, 1, 2, 3, none, 127.
ZoneFares zone_tables(std::vector<FareProduct> products) {
  return ZoneFares{{1, 1, 2, 3, kNoZone, 127}, std::move(products)};
}

TEST(ZoneFares, CasesByHand) {
  // A product is read here as price, zone set, time limit in seconds and extra rides. p2 costs
  // 3.0, spans zones 1 and 2, and covers one ride beyond the first within 3600 seconds.
  const FareProduct p1{2.0, zones({1}), 3600.0, 0};
  const FareProduct p2{3.0, zones({1, 2}), 3600.0, 1};
  // A rides within zone 1 (stops 0 -> 1), B from zone 1 to zone 2 (stops 1 -> 2).
  const FareLeg a{0, 0, 1, 1000}, b_soon{0, 1, 2, 4600}, b_late{0, 1, 2, 4601};
  struct Case {
    std::string name;
    std::vector<FareProduct> products;
    std::vector<FareLeg> legs;
    // The expected total, where NaN means no combination of products prices every ride.
    double fare;
  } cases[] = {
      {"no rides", {}, {}, 0.0},
      {"no rides and no zone anywhere", {p1}, {}, 0.0},
      {"one product covers both within the limit", {p1, p2}, {a, b_soon}, 3.0},
      {"the second ride one second past the limit", {p1, p2}, {a, b_late}, 5.0},
      {"a ride into a zone no product holds", {p1, p2}, {a, {0, 1, 3, 2000}}, kNaN},
      {"a stop without zone", {p1, p2, {1.0, ~ZoneSet{0}, kInf, 9}}, {a, {0, 4, 0, 2000}}, kNaN},
      {"zone 127 is the set's top bit", {{4.0, zones({127}), 0.0, 0}}, {{0, 5, 5, 0}}, 4.0},
      {"extra_rides 0 covers exactly one ride", {{2.0, zones({1}), kInf, 0}}, {a, a, a}, 6.0},
      {"extra_rides 1 covers up to two rides", {{2.0, zones({1}), kInf, 1}}, {a, a, a}, 4.0},
      {"extra_rides 2 covers all three", {{2.0, zones({1}), kInf, 2}}, {a, a, a}, 2.0},
      {"a negative time limit still covers one ride", {{2.0, zones({1}), -1.0, 5}}, {a, a}, 4.0},
      {"a NaN time limit never extends", {{2.0, zones({1}), kNaN, 5}}, {a, a}, 4.0},
      {"the elapsed time equal to the limit extends", {{2.0, zones({1}), 0.0, 5}}, {a, a}, 2.0},
      // The later ride departs before the first: the 32-bit difference wraps to about 4.29e9 seconds.
      {"a wrapped elapsed time is far", {{2.0, zones({1}), 1e9, 5}}, {{0, 0, 1, 100}, {0, 0, 1, 50}}, 4.0},
      // Cheapest combination: a wide pass over rides 2 and 3, a cheap single for ride 1.
      {"the lowest total over prefixes of a reach",
       {{1.0, zones({1}), kInf, 0}, {5.0, zones({1, 2, 3}), kInf, 2}, {2.5, zones({2, 3}), kInf, 1}},
       {a, {0, 2, 3, 10}, {0, 3, 2, 20}},
       3.5},
      {"a reach stops at a ride outside the zones",
       {{3.0, zones({1, 2}), kInf, 3}, {1.0, zones({3}), kInf, 0}},
       {a, b_soon, {0, 3, 3, 5000}},
       4.0},
      {"the order of equal products does not matter", {p2, p1}, {a, b_soon}, 3.0},
      {"NaN price makes a product useless", {{kNaN, zones({1}), kInf, 3}, p1}, {a, a}, 4.0},
      {"only NaN prices: unpriced", {{kNaN, zones({1}), kInf, 3}}, {a}, kNaN},
  };
  // Each case gets the same six-stop zone table with its own product list.
  for (const Case& c : cases) expect_fare(c.fare, price_zone_products(zone_tables(c.products), c.legs), c.name);
}

// Two types; routes 0, 1 of type 0, route 2 of type 1, route 3 without type.
RouteFares route_tables() {
  // route_type maps each route to a fare type and route_fare holds each route's full fare, while
  // unlimited_transfers and allow_same_route are indexed by type. pair_fare is indexed by earlier
  // type times 2 plus later type. So two type-0 rides total 3.0, type 0 then type 1 totals 3.2,
  // and type 1 then type 0 is NaN, which pays in full.
  RouteFares f;
  f.route_type = {0, 0, 1, kNoFareType};
  f.route_fare = {2.0, 2.5, 1.5, 1.0};
  f.unlimited_transfers = {false, false};
  f.allow_same_route = {true, true};
  f.pair_fare = {3.0, 3.2, kNaN, 2.0};
  // The allowance is in seconds and inclusive: a ride 1800 s after the previous one is discounted,
  // but one 1801 s after is not.
  f.transfer_allowance = 1800.0;
  // A NaN cap leaves totals uncapped, as the uncapped cases show with 4.5 for two full fares.
  f.fare_cap = kNaN;
  // One discounted transfer per journey by default; the chaining cases raise it to 2.
  f.max_discounted_transfers = 1;
  return f;
}

TEST(RouteFares, CasesByHand) {
  // Only route and departure time vary; every leg runs from stop 0 to stop 1.
  auto leg = [](std::uint32_t route, std::uint32_t time) { return FareLeg{route, 0, 1, time}; };
  struct Case {
    std::string name;
    // A captureless lambda converts to this pointer and edits the fresh table copy for one case.
    void (*tweak)(RouteFares&);
    std::vector<FareLeg> legs;
    double fare;
  } cases[] = {
      {"no rides", [](RouteFares& f) { f.route_type.assign(4, kNoFareType); }, {}, 0.0},
      {"one ride", [](RouteFares&) {}, {leg(1, 0)}, 2.5},
      {"discount within the allowance", [](RouteFares&) {}, {leg(0, 0), leg(1, 1800)}, 3.0},
      {"one second too late", [](RouteFares&) {}, {leg(0, 0), leg(1, 1801)}, 4.5},
      {"no discount allowed", [](RouteFares& f) { f.max_discounted_transfers = 0; }, {leg(0, 0), leg(1, 60)}, 4.5},
      {"same route allowed", [](RouteFares&) {}, {leg(0, 0), leg(0, 60)}, 3.0},
      {"same route refused", [](RouteFares& f) { f.allow_same_route[0] = false; }, {leg(0, 0), leg(0, 60)}, 4.0},
      {"same route refused, another route of the type is fine",
       [](RouteFares& f) { f.allow_same_route[0] = false; }, {leg(0, 0), leg(1, 60)}, 3.0},
      {"type change uses the pair of (earlier, later)", [](RouteFares&) {}, {leg(0, 0), leg(2, 60)}, 3.2},
      {"a NaN pair fare pays in full", [](RouteFares&) {}, {leg(2, 0), leg(0, 60)}, 3.5},
      // 2.0, then 3.2 - 2.0 (discount used), then type 0 again: pair (1, 0) is NaN, pays 2.5.
      {"discounts run out", [](RouteFares&) {}, {leg(0, 0), leg(2, 60), leg(1, 120)}, 5.7},
      // Second discount against the second ride's full fare: 2.0 + (3.2 - 2.0) + (2.0 - 1.5).
      {"two discounts chain",
       [](RouteFares& f) { f.max_discounted_transfers = 2; }, {leg(0, 0), leg(2, 60), leg(2, 120)}, 3.7},
      // The allowance counts from the last ride, not the first.
      {"allowance from the previous ride",
       [](RouteFares& f) { f.max_discounted_transfers = 2; }, {leg(0, 0), leg(2, 1800), leg(2, 3600)}, 3.7},
      {"a pair below the previous fare is not clamped",
       [](RouteFares& f) { f.pair_fare[0] = 0.5; }, {leg(0, 0), leg(1, 60)}, 0.5},
      {"unlimited: the first fare only",
       [](RouteFares& f) { f.unlimited_transfers[0] = true; }, {leg(0, 0), leg(1, 99999), leg(0, 200000)}, 2.0},
      // Free rides keep the allowance clock: the third ride is 1900 s after the first timed one.
      {"a free ride does not restart the allowance",
       [](RouteFares& f) { f.unlimited_transfers[0] = true; }, {leg(0, 0), leg(1, 1000), leg(2, 1900)}, 3.5},
      {"a free ride still sets the previous full fare",
       [](RouteFares& f) { f.unlimited_transfers[0] = true; }, {leg(0, 0), leg(1, 1000), leg(2, 1500)}, 2.0 + 3.2 - 2.5},
      {"the cap clamps", [](RouteFares& f) { f.fare_cap = 4.0; }, {leg(0, 0), leg(1, 9999)}, 4.0},
      {"a cap above the total leaves it", [](RouteFares& f) { f.fare_cap = 5.0; }, {leg(0, 0), leg(1, 9999)}, 4.5},
      {"an infinite cap leaves it", [](RouteFares& f) { f.fare_cap = kInf; }, {leg(0, 0), leg(1, 9999)}, 4.5},
      {"an untyped first ride", [](RouteFares&) {}, {leg(3, 0), leg(0, 60)}, kNaN},
      {"an untyped later ride", [](RouteFares&) {}, {leg(0, 0), leg(3, 60)}, kNaN},
      {"an untyped ride under a cap", [](RouteFares& f) { f.fare_cap = 1.0; }, {leg(0, 0), leg(3, 60)}, kNaN},
      {"a NaN allowance never discounts",
       [](RouteFares& f) { f.transfer_allowance = kNaN; }, {leg(0, 0), leg(1, 0)}, 4.5},
      {"a NaN fare paid in full", [](RouteFares& f) { f.route_fare[1] = kNaN; }, {leg(0, 0), leg(1, 9999)}, kNaN},
      {"a NaN fare of the first ride", [](RouteFares& f) { f.route_fare[0] = kNaN; }, {leg(0, 0)}, kNaN},
      {"a NaN fare under a cap is still unpriced",
       [](RouteFares& f) { f.route_fare[1] = kNaN, f.fare_cap = 1.0; }, {leg(0, 0), leg(1, 9999)}, kNaN},
      // Follows the steps: the discounted ride pays pair - previous fare, its own NaN fare is not added.
      {"a NaN fare on a discounted ride", [](RouteFares& f) { f.route_fare[1] = kNaN; }, {leg(0, 0), leg(1, 60)}, 3.0},
      {"a NaN fare on a free ride",
       [](RouteFares& f) { f.route_fare[1] = kNaN, f.unlimited_transfers[0] = true; }, {leg(0, 0), leg(1, 60)}, 2.0},
      // ...but it is the previous full fare the next discount subtracts.
      {"a NaN fare before a discount",
       [](RouteFares& f) { f.route_fare[1] = kNaN, f.unlimited_transfers[0] = true; },
       {leg(0, 0), leg(1, 60), leg(2, 120)}, kNaN},
  };
  // A fresh table per case keeps one case's tweak out of the next.
  for (const Case& c : cases) {
    RouteFares f = route_tables();
    c.tweak(f);
    expect_fare(c.fare, price_route_fares(f, c.legs), c.name);
    // The same legs priced through the general FareTables entry must give the same total as the
    // route-fare model called directly.
    expect_fare(c.fare, price_fare_legs(FareTables{f}, c.legs), c.name + " (through the tables)");
  }
}

}  // namespace

}  // namespace fares_tests
