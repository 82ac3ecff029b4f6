// Boarding at a stop in the McTBTR engine: the first departing trip of every row that leaves it, read from the
// engine's per-stop departure lists. In a header so that the search and its quick search both inline it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine.h"

namespace pelmor {

// How many of the `n` elements from `first` on satisfy `before`, which holds on a prefix of them, by halving
// without a branch per step: which half is taken depends on the data, so such branches mispredict.
template <class T, class Before>
inline std::uint32_t leading_count(const T* first, std::uint32_t n, Before before) {
  if (n == 0) return 0;
  const T* p = first;
  for (; n > 1;) {
    const std::uint32_t half = n / 2;
    p = before(p[half]) ? p + half : p;
    n -= half;
  }
  return static_cast<std::uint32_t>(p - first) + (before(*p) ? 1u : 0u);
}

// visit(entry, position) with the first boardable entry of every row leaving `stop` at or after `time`, but not
// the rows that `skip` turns away by their pattern stop (StopBoarding::ahead).
template <class Skip, class Visit>
inline void for_each_first_boardable(const McTbtrEngine& e, std::uint32_t stop, std::uint32_t time,
                                     Skip&& skip, Visit&& visit) {
  const auto* b = e.boardings.data() + e.boarding_offsets[stop];
  const auto* end = e.boardings.data() + e.boarding_offsets[std::size_t{stop} + 1];
  for (; b != end; ++b) {
    const std::uint64_t target = std::uint64_t{time} + b->shift;
    if (target > b->last) continue;  // half the rows of a walk's stop have left already
    if (skip(b->ahead)) continue;
    // The first departure at or after the target (the last is one).
    const std::uint32_t lo = leading_count(e.boarding_departures.data() + b->departures, b->count,
                                           [&](std::uint32_t departure) { return departure < target; });
    const std::uint32_t first = e.cleaner_steps[b->begin + lo].first;
    if (first != kNoEntry) visit(first, b->position);
  }
}

}  // namespace pelmor
