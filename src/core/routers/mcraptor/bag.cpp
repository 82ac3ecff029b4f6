/*
 * Out-of-line parts of the emissions arithmetic, and the four bag inserts: each wraps a Bag vector
 * in the generic store interface and forwards to plain_insert_into or slack_insert_into, with
 * counting switched on or off at compile time.
 */
#include "bag.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "../../invariant.h"
#include "../query.h"

namespace pelmor {

// Scaled whole-microgram grams are whole numbers, which the floor in saturating_i64 keeps as they
// are: 1.234567 g gives 1234567.
std::int64_t microgram_key(double grams) { return saturating_i64(round_half_away(grams * 1000000.0)); }

void check_bucket(double bucket) { require(std::isfinite(bucket) && bucket > 0.0, "the emissions bucket must be positive"); }

bool has_negative_factor(std::span<const double> factors) {
  // NaN and infinities are skipped and -0.0 < 0.0 is false, so only a finite, strictly negative
  // factor counts.
  for (double f : factors)
    if (std::isfinite(f) && f < 0.0) return true;
  return false;
}

namespace {

// A bag held in a vector.
struct VectorBag {
  Bag& v;
  std::size_t size() const { return v.size(); }
  BagEntry& operator[](std::size_t i) { return v[i]; }
  void push_back(const BagEntry& e) { v.push_back(e); }
  template <class P>
  void remove_if(P p) {
    // std::erase_if keeps the survivors in order, as the store interface requires.
    std::erase_if(v, p);
  }
};

template <bool kCounted>
bool plain_insert(Bag& bag, std::uint32_t arrival, double grams, std::int64_t key, std::uint8_t rides,
                  BagCounts* counts) {
  VectorBag b{bag};
  return plain_insert_into<kCounted>(b, arrival, grams, key, rides, counts);
}

template <bool kCounted>
bool slack_insert(Bag& bag, std::uint32_t arrival, std::uint32_t penalty, double grams, std::int64_t key,
                  std::uint8_t rides, std::uint32_t slack, BagCounts* counts) {
  VectorBag b{bag};
  return slack_insert_into<kCounted>(b, arrival, penalty, grams, key, rides, slack, counts);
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
  // The plain rule ignores penalty and slack entirely.
  if (plain) return plain_insert<false>(bag, arrival, grams, key, rides, nullptr);
  return slack_insert<false>(bag, arrival, penalty, grams, key, rides, slack, nullptr);
}

bool bag_insert_with_slack_counted(Bag& bag, bool plain, std::uint32_t arrival, std::uint32_t penalty, double grams,
                                   std::int64_t key, std::uint8_t rides, std::uint32_t slack, BagCounts& counts) {
  if (plain) return plain_insert<true>(bag, arrival, grams, key, rides, &counts);
  return slack_insert<true>(bag, arrival, penalty, grams, key, rides, slack, &counts);
}

}  // namespace pelmor
