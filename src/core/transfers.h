// Stop-to-stop footpaths (also the ULTRA and McULTRA shortcut sets): an immutable adjacency keyed by origin stop.
// Routers relax one hop per round, so an installed set is expected to be transitively closed; nothing checks it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "invariant.h"
#include "result.h"
#include "timetable.h"

namespace pelmor {

struct Transfer {
  std::uint32_t to;
  std::uint32_t duration;  // seconds
  double meters;
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// One directed input row of the footpath builder.
struct TransferRow {
  std::uint32_t from;
  std::uint32_t to;
  std::uint32_t seconds;
  double meters;
};

// Field order is the serialised order. Edges of one origin are in (to, duration, meters) order, at most one per
// destination.
struct Transfers {
  std::vector<std::uint32_t> offsets{0};  // footpaths of s: edges[offsets[s] .. offsets[s+1]]
  std::vector<Transfer> edges;

  static Transfers empty(std::uint32_t stop_count) {
    Transfers t;
    t.offsets.assign(std::size_t{stop_count} + 1, 0);
    return t;
  }
  std::uint32_t stop_count() const { return static_cast<std::uint32_t>(offsets.size() - 1); }
  std::span<const Transfer> from(std::uint32_t stop) const {
    std::uint32_t b = at(offsets, stop), e = at(offsets, std::size_t{stop} + 1);
    return std::span(edges).subspan(b, e - b);
  }
};

// Sorts rows by (from, to, seconds, metres in IEEE-754 total order) and keeps the first row of every
// (from, to) pair. A row naming a stop outside the count fails with StopOutOfRange (the first such row).
Result<Transfers, TimetableError> transfers_from_edges(std::uint32_t stop_count, std::span<const TransferRow> rows);

// Whether a ride can end at one of `stops`, or a walk after a ride: some pattern stops there after its first
// position, or one footpath of `transfers` leads there from a stop where one does. A search offers nothing else at a
// destination, so a query to stops where neither holds has no journey and needs no search.
bool reached_by_rides(const Timetable& timetable, const Transfers& transfers, std::span<const std::uint32_t> stops);

// Per footpath b->c, in the order of `edges`: whether every footpath a->b into its start (a != c) is matched by a
// footpath a->c taking at most their seconds together (then no walk that ends at b needs this one after it).
// The check visits every two footpaths in a row; where there are more than `budget` of them (a dense set: all the
// stop pairs of a city hold billions) it is not made and no footpath counts as composing.
inline constexpr std::uint64_t kComposingCheckBudget = std::uint64_t{1} << 28;
std::vector<bool> composing_footpaths(const Transfers& transfers, std::uint64_t budget = kComposingCheckBudget);

// IEEE-754 total order key: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
std::int64_t total_order_key(double v);

}  // namespace pelmor
