// Emissions arithmetic shared by the multicriteria routers and the oracle, and the per-stop Pareto bag of the
// round-based multicriteria search.
//
// Grams are always whole micrograms: every ride ends with the quantisation, so sums stay exact and comparable
// between routers. The bucket key coarsens grams for dominance where an approximation is wanted.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "../../invariant.h"

namespace pelmor {

// std::round (halves away from zero) without the library call, for every double: signed zeros, infinities, NaN.
inline double round_half_away(double v) {
  if (!(std::fabs(v) < 4503599627370496.0)) return v;  // 2^52 and beyond are whole; NaN passes through
  const double t = static_cast<double>(static_cast<std::int64_t>(v));  // exact below 2^52
  const double whole = std::fabs(v - t) >= 0.5 ? t + std::copysign(1.0, v) : t;
  return std::copysign(whole, v);
}

// Grams after riding from `board` to `alight` on a trip with these cumulative distances and factor (g/pkm):
// the f32 difference widened, metres / 1000 * factor + grams in that order, rounded to the microgram half away
// from zero.
// Inline: the searches call these once per ride and per bag offer.
inline double ride_grams(double grams, std::span<const float> distances, double factor, std::uint16_t board,
                         std::uint16_t alight) {
  const float metres = at(distances, alight) - at(distances, board);
  const double x = static_cast<double>(metres) / 1000.0 * factor + grams;
  return round_half_away(x * 1000000.0) / 1000000.0;
}

// floor(value) as i64, saturating at both ends; NaN gives 0.
inline std::int64_t saturating_i64(double value) {
  if (std::isnan(value)) return 0;
  const double f = std::floor(value);
  // 2^63 is exact in a double; a plain cast outside the range would be undefined.
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// floor(grams / bucket) by true division, saturated.
inline std::int64_t bucket_key(double grams, double bucket) { return saturating_i64(grams / bucket); }

// The bucket key of a ride's grams without the divisions of ride_grams and bucket_key: `metres` as ride_grams
// takes them, `per_metre` = factor / 1000 / bucket and `base` = grams / bucket (each within a few roundings), and
// `margin` = 1e-6 / bucket. The exact key lies within half a microgram plus a few roundings of the product sum, so
// where the sum is at least `margin` (twice that, plus 1e-12 of the terms) from every bucket edge, its floor is
// the key; false where it may not be (then only the exact arithmetic decides), and outside [0, 2^52).
inline bool quick_ride_key(float metres, double per_metre, double base, double margin, std::int64_t& key) {
  const double ride = static_cast<double>(metres) * per_metre;
  const double sum = ride + base;
  const double slack = margin + (std::fabs(ride) + std::fabs(base)) * 1e-12;
  const double low = sum - slack, high = sum + slack;
  if (!(low >= 0.0 && high < 4503599627370496.0)) return false;  // NaN fails too
  key = static_cast<std::int64_t>(low);
  return key == static_cast<std::int64_t>(high);
}

// The exact key of whole-microgram grams: round(grams * 1e6), saturated. Dominance on it is exact dominance.
std::int64_t microgram_key(double grams);

// A bucket is finite and strictly positive (subnormals included); anything else stops the call.
void check_bucket(double bucket);

// Trips with a factor that is not finite are never boarded by any multicriteria search.
inline bool boardable_factor(double factor) { return std::isfinite(factor); }

// Some finite factor is negative (-0.0 is not). Such a call gives up every pruning that assumes grams only grow.
bool has_negative_factor(std::span<const double> factors);

struct BagEntry {
  std::int64_t key;
  double grams;
  std::uint32_t arrival;
  std::uint32_t penalty;  // route-penalty seconds; 0 for entries of the plain insert
  std::uint8_t rides;
  friend bool operator==(const BagEntry&, const BagEntry&) = default;
};

// Unsorted and scanned linearly; the plain insert keeps the newest and the last rejecting entry in front.
using Bag = std::vector<BagEntry>;

// The work of one insert: entries examined by the domination scan (1-based position of the rejecting entry, else
// the bag length), entries examined by the removal pass (0 when rejected), bag length before the insert.
struct BagCounts {
  std::uint32_t scanned = 0;
  std::uint32_t removal = 0;
  std::uint32_t length = 0;
  friend bool operator==(const BagCounts&, const BagCounts&) = default;
};

// u32 addition that stops at 4294967295.
inline std::uint32_t bag_sat_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > 4294967295u ? 4294967295u : static_cast<std::uint32_t>(s);
}

// Whether entry `e` rejects a newcomer under the plain insert's rule (newcomer penalty 0).
inline bool plain_rejects(const BagEntry& e, std::uint32_t arrival, double grams, std::int64_t key,
                          std::uint8_t rides) {
  if (e.key > key || e.rides > rides || e.arrival > arrival) return false;
  if (e.arrival == arrival && e.penalty == 0 && e.key == key && e.rides == rides) return grams >= e.grams;
  return arrival >= bag_sat_add(e.arrival, e.penalty);
}

// Whether entry `e` rejects a newcomer under the slack insert's rule.
inline bool slack_rejects(const BagEntry& e, std::uint32_t arrival, std::uint32_t penalty, double grams,
                          std::int64_t key, std::uint8_t rides, std::uint32_t slack) {
  if (e.key > key || e.rides > rides || e.arrival > arrival) return false;
  if (e.rides == rides && e.key == key && e.arrival == arrival && e.penalty == penalty) return grams >= e.grams;
  return bag_sat_add(arrival, penalty) >= bag_sat_add(bag_sat_add(e.arrival, e.penalty), slack);
}

// The two inserts over any store of one bag's entries: `size()`, `operator[]`, `push_back(entry)` and
// `remove_if(predicate)`, which keeps the order of what stays. With `kCounted` the work goes to `*counts`.
template <bool kCounted, class B>
bool plain_insert_into(B& bag, std::uint32_t arrival, double grams, std::int64_t key, std::uint8_t rides,
                       BagCounts* counts) {
  const auto length = static_cast<std::uint32_t>(bag.size());
  for (std::uint32_t i = 0; i < length; ++i) {
    if (!plain_rejects(bag[i], arrival, grams, key, rides)) continue;
    if (i != 0) std::swap(bag[i], bag[0]);
    if constexpr (kCounted) *counts = {i + 1, 0, length};
    return false;
  }
  if constexpr (kCounted) *counts = {length, length, length};
  bag.remove_if([&](const BagEntry& p) { return p.key >= key && p.rides >= rides && p.arrival >= arrival; });
  bag.push_back({key, grams, arrival, 0, rides});
  // The newest entry goes first and the former first goes last: a swap, not a rotation.
  if (bag.size() > 1) std::swap(bag[0], bag[bag.size() - 1]);
  return true;
}

template <bool kCounted, class B>
bool slack_insert_into(B& bag, std::uint32_t arrival, std::uint32_t penalty, double grams, std::int64_t key,
                       std::uint8_t rides, std::uint32_t slack, BagCounts* counts) {
  const auto length = static_cast<std::uint32_t>(bag.size());
  for (std::uint32_t i = 0; i < length; ++i) {
    if (!slack_rejects(bag[i], arrival, penalty, grams, key, rides, slack)) continue;
    if constexpr (kCounted) *counts = {i + 1, 0, length};
    return false;
  }
  if constexpr (kCounted) *counts = {length, length, length};
  const std::uint32_t reach = bag_sat_add(bag_sat_add(arrival, penalty), slack);
  bag.remove_if([&](const BagEntry& p) {
    if (p.key >= key && p.rides >= rides && p.arrival >= arrival && bag_sat_add(p.arrival, p.penalty) >= reach)
      return true;
    return p.arrival == arrival && p.key == key && p.penalty == penalty && p.rides == rides && p.grams > grams;
  });
  bag.push_back({key, grams, arrival, penalty, rides});
  return true;
}

bool bag_insert(Bag& bag, std::uint32_t arrival, double grams, std::int64_t key, std::uint8_t rides);
bool bag_insert_counted(Bag& bag, std::uint32_t arrival, double grams, std::int64_t key, std::uint8_t rides,
                        BagCounts& counts);

// With penalties and slack; when `plain` it is bag_insert and ignores both.
bool bag_insert_with_slack(Bag& bag, bool plain, std::uint32_t arrival, std::uint32_t penalty, double grams,
                           std::int64_t key, std::uint8_t rides, std::uint32_t slack);
bool bag_insert_with_slack_counted(Bag& bag, bool plain, std::uint32_t arrival, std::uint32_t penalty, double grams,
                                   std::int64_t key, std::uint8_t rides, std::uint32_t slack, BagCounts& counts);

}  // namespace pelmor
