// The per-ride emissions arithmetic of the multicriteria routers, inline for the trip-based engine's inner loops:
// the same expressions as ride_grams and microgram_key, so the same bits, without the library calls.
#pragma once

#include <cmath>
#include <cstdint>

#include "../mcraptor/bag.h"

namespace pelmor {

struct RideGrams {
  double grams;
  std::int64_t micrograms;  // microgram_key(grams)
};

// microgram_key of the grams that `micro` (whole micrograms) gives.
inline std::int64_t micrograms_key(double micro) {
  if (std::fabs(micro) < 1125899906842624.0) return static_cast<std::int64_t>(micro);
  return microgram_key(micro / 1000000.0);
}

struct RideMicrograms {
  double micro;     // ride_grams(...) times 1e6: whole micrograms, before the division back
  std::int64_t key;  // micrograms_key(micro)
};

// std::round(v) with micrograms_key of it. Below 2^50 - 1 the rounding is done on the truncated integer with no
// branch on the fraction (which half a fraction falls in is a coin toss, so a branch there mispredicts):
// v - trunc(v) is exact (Sterbenz for |v| >= 1, v itself below), so adding the fraction's ±1 step to trunc(v) gives
// std::round(v), copysign restores its -0.0 for a negative v, and the key is that integer, as (int64) of the
// rounded value is. Beyond it, NaN and infinities included, the library's way.
inline RideMicrograms round_micrograms_keyed(double v) {
  if (std::fabs(v) < 1125899906842623.0) [[likely]] {
    const auto t = static_cast<std::int64_t>(v);
    const double fraction = v - static_cast<double>(t);
    const std::int64_t whole =
        t + static_cast<std::int64_t>(fraction >= 0.5) - static_cast<std::int64_t>(fraction <= -0.5);
    return {std::copysign(static_cast<double>(whole), v), whole};
  }
  const double micro = round_half_away(v);
  return {micro, micrograms_key(micro)};
}

// ride_grams(grams, distances, factor, board, alight) in micrograms, with its key.
inline RideMicrograms ride_micrograms_keyed(double grams, const float* distances, double factor, std::uint16_t board,
                                            std::uint16_t alight) {
  const float metres = distances[alight] - distances[board];
  const double x = static_cast<double>(metres) / 1000.0 * factor + grams;
  return round_micrograms_keyed(x * 1000000.0);
}

// ride_grams(grams, distances, factor, board, alight) and its microgram key. The key is the rounded micrograms
// themselves: dividing by 1e6 and multiplying back errs by less than half a microgram below 2^50 of them.
inline RideGrams ride_grams_keyed(double grams, const float* distances, double factor, std::uint16_t board,
                                  std::uint16_t alight) {
  const RideMicrograms m = ride_micrograms_keyed(grams, distances, factor, board, alight);
  return {m.micro / 1000000.0, m.key};
}

}  // namespace pelmor
