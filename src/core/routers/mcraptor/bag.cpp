#include "bag.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "../../invariant.h"
#include "../query.h"

namespace pelmor {

std::int64_t microgram_key(double grams) { return saturating_i64(std::round(grams * 1000000.0)); }

void check_bucket(double bucket) { require(std::isfinite(bucket) && bucket > 0.0, "the emissions bucket must be positive"); }

bool has_negative_factor(std::span<const double> factors) {
  for (double f : factors)
    if (std::isfinite(f) && f < 0.0) return true;
  return false;
}

namespace {

template <bool kCounted>
bool plain_insert(Bag& bag, std::uint32_t arrival, double grams, std::int64_t key, std::uint8_t rides,
                  BagCounts* counts) {
  const auto length = static_cast<std::uint32_t>(bag.size());
  for (std::uint32_t i = 0; i < length; ++i) {
    if (!plain_rejects(bag[i], arrival, grams, key, rides)) continue;
    if (i != 0) std::swap(bag[i], bag[0]);
    if constexpr (kCounted) *counts = {i + 1, 0, length};
    return false;
  }
  if constexpr (kCounted) *counts = {length, length, length};
  std::erase_if(bag, [&](const BagEntry& p) { return p.key >= key && p.rides >= rides && p.arrival >= arrival; });
  bag.push_back({key, grams, arrival, 0, rides});
  // The newest entry goes first and the former first goes last: a swap, not a rotation.
  if (bag.size() > 1) std::swap(bag.front(), bag.back());
  return true;
}

template <bool kCounted>
bool slack_insert(Bag& bag, std::uint32_t arrival, std::uint32_t penalty, double grams, std::int64_t key,
                  std::uint8_t rides, std::uint32_t slack, BagCounts* counts) {
  const auto length = static_cast<std::uint32_t>(bag.size());
  for (std::uint32_t i = 0; i < length; ++i) {
    if (!slack_rejects(bag[i], arrival, penalty, grams, key, rides, slack)) continue;
    if constexpr (kCounted) *counts = {i + 1, 0, length};
    return false;
  }
  if constexpr (kCounted) *counts = {length, length, length};
  const std::uint32_t reach = saturating_add(saturating_add(arrival, penalty), slack);
  std::erase_if(bag, [&](const BagEntry& p) {
    if (p.key >= key && p.rides >= rides && p.arrival >= arrival && saturating_add(p.arrival, p.penalty) >= reach)
      return true;
    return p.arrival == arrival && p.key == key && p.penalty == penalty && p.rides == rides && p.grams > grams;
  });
  bag.push_back({key, grams, arrival, penalty, rides});
  return true;
}

}  // namespace

bool bag_insert(Bag& bag, std::uint32_t arrival, double grams, std::int64_t key, std::uint8_t rides) {
  return plain_insert<false>(bag, arrival, grams, key, rides, nullptr);
}

bool bag_insert_counted(Bag& bag, std::uint32_t arrival, double grams, std::int64_t key, std::uint8_t rides,
                        BagCounts& counts) {
  return plain_insert<true>(bag, arrival, grams, key, rides, &counts);
}

bool bag_insert_with_slack(Bag& bag, bool plain, std::uint32_t arrival, std::uint32_t penalty, double grams,
                           std::int64_t key, std::uint8_t rides, std::uint32_t slack) {
  if (plain) return plain_insert<false>(bag, arrival, grams, key, rides, nullptr);
  return slack_insert<false>(bag, arrival, penalty, grams, key, rides, slack, nullptr);
}

bool bag_insert_with_slack_counted(Bag& bag, bool plain, std::uint32_t arrival, std::uint32_t penalty, double grams,
                                   std::int64_t key, std::uint8_t rides, std::uint32_t slack, BagCounts& counts) {
  if (plain) return plain_insert<true>(bag, arrival, grams, key, rides, &counts);
  return slack_insert<true>(bag, arrival, penalty, grams, key, rides, slack, &counts);
}

}  // namespace pelmor
