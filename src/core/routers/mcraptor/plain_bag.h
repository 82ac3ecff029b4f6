// Stop bags for the plain insert (every entry of penalty 0), as both multicriteria engines keep them: all bags of
// a search share two stores, one of the 16-byte entries that the dominance scan reads, four to a cache line, and
// apart the grams, read only on exact ties. Inline, since the searches spend much of their time here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "../../invariant.h"
#include "../../large_pages.h"
#include "bag.h"

namespace pelmor {

// Where one stop's bag lies in its store. A bag that outgrows its block moves to a block twice the size at the
// store's end (the old block is left unused), so a bag costs no allocation of its own; blocks hold 4, 8, 16 ...
// entries, so they start at multiples of four.
//
// The plain insert also keeps, while the bag has entries, its least key (exact: what an admission removes is
// never below the newcomer's key) and bounds on its arrivals and rides (what goes is not taken off them): a
// newcomer with a lower key than every entry is rejected by none, and one arriving later or with more rides than
// every entry removes none, so such a newcomer skips that scan.
struct BagBlock {
  std::uint32_t offset = 0, size = 0, capacity = 0;
  std::int64_t least_key = 0;
  std::uint32_t latest_arrival = 0;
  std::uint8_t most_rides = 0;
};

struct PlainEntry {
  std::int64_t key;
  std::uint32_t arrival;
  std::uint8_t rides;
};

// Cache-line aligned (blocks start at multiples of four entries), on huge pages once large.
using PlainEntries = std::vector<PlainEntry, LargePageAllocator<PlainEntry>>;
using PlainGrams = std::vector<double, LargePageAllocator<double>>;

// Entry i of the bag of `block` goes first and the first goes to i: how a bag keeps the entry that last rejected.
inline void plain_move_to_front(PlainEntry* hot, double* grams, std::uint32_t i) {
  if (i == 0) return;
  std::swap(hot[i], hot[0]);
  std::swap(grams[i], grams[0]);
}

// For a newcomer whose grams are not known: the index of the first entry of the bag that would reject it, or
// `length` when none would (the newcomer is admitted), or -1 when an entry equal in all three comes first (its
// grams decide).
inline std::int64_t plain_first_rejecting(const PlainEntry* hot, std::uint32_t length, std::uint32_t arrival,
                                          std::int64_t key, std::uint8_t rides) {
  for (std::uint32_t i = 0; i < length; ++i) {
    const PlainEntry& e = hot[i];
    if ((e.key > key) | (e.rides > rides) | (e.arrival > arrival)) continue;
    if (e.arrival == arrival && e.key == key && e.rides == rides) return -1;
    return i;
  }
  return length;
}

// The plain insert (plain_insert_into) into the bag of `block`: the same entries in the same order, the same counts.
template <bool kCounted>
bool plain_split_insert(PlainEntries& entries, PlainGrams& grams_store, BagBlock& block,
                        std::uint32_t arrival, double grams, std::int64_t key, std::uint8_t rides, BagCounts* counts) {
  PlainEntry* hot = entries.data() + block.offset;
  double* g = grams_store.data() + block.offset;
  const std::uint32_t length = block.size;
  for (std::uint32_t i = 0; i < length && key >= block.least_key; ++i) {
    const PlainEntry& e = hot[i];
    if ((e.key > key) | (e.rides > rides) | (e.arrival > arrival)) continue;
    // Equal in all three: grams decide. Otherwise e's arrival (penalty 0) does not exceed the newcomer's.
    if (e.arrival == arrival && e.key == key && e.rides == rides && !(grams >= g[i])) continue;
    plain_move_to_front(hot, g, i);
    if constexpr (kCounted) *counts = {i + 1, 0, length};
    return false;
  }
  if constexpr (kCounted) *counts = {length, length, length};
  if (length != 0 && rides <= block.most_rides && arrival <= block.latest_arrival) {
    // About half of such admissions remove nothing: the entries before the first that goes stay where they are.
    // From there every entry is copied down, and only the kept ones advance: which entries go is data, not a
    // pattern.
    auto goes = [&](std::uint32_t i) {
      return (hot[i].key >= key) & (hot[i].rides >= rides) & (hot[i].arrival >= arrival);
    };
    std::uint32_t first = 0;
    while (first < length && !goes(first)) ++first;
    std::uint32_t kept = first;
    for (std::uint32_t i = first; i < length; ++i) {
      const bool gone = goes(i);
      hot[kept] = hot[i];
      g[kept] = g[i];
      kept += gone ? 0u : 1u;
    }
    block.size = kept;
  }
  if (block.size == 0) {
    block.least_key = key;
    block.latest_arrival = arrival;
    block.most_rides = rides;
  } else {
    block.least_key = std::min(block.least_key, key);
    block.latest_arrival = std::max(block.latest_arrival, arrival);
    block.most_rides = std::max(block.most_rides, rides);
  }
  if (block.size == block.capacity) {
    const std::uint32_t capacity = block.capacity == 0 ? 4 : block.capacity * 2;
    const std::size_t offset = entries.size();
    require(offset + capacity <= 4294967295u, "the bag store fits 32-bit offsets");
    entries.resize(offset + capacity);
    grams_store.resize(offset + capacity);
    std::copy_n(entries.begin() + block.offset, block.size, entries.begin() + static_cast<std::ptrdiff_t>(offset));
    std::copy_n(grams_store.begin() + block.offset, block.size,
                grams_store.begin() + static_cast<std::ptrdiff_t>(offset));
    block.offset = static_cast<std::uint32_t>(offset);
    block.capacity = capacity;
    hot = entries.data() + block.offset;
    g = grams_store.data() + block.offset;
  }
  // The newest entry goes first and the former first goes last. Written in place: an entry stored field by field
  // and read back whole at once would wait for the stores.
  if (block.size != 0) {
    hot[block.size] = hot[0];
    g[block.size] = g[0];
  }
  hot[0] = {key, arrival, rides};
  g[0] = grams;
  ++block.size;
  return true;
}

}  // namespace pelmor
