// The per-ride emissions arithmetic of the multicriteria routers, inline for the trip-based engine's inner loops:
// the same expressions as ride_grams and microgram_key, so the same bits, without the library calls.
#pragma once

#include <cmath>
#include <cstdint>

#include "../mcraptor/bag.h"

namespace pelmor {

// std::round (halves away from zero) for every double, signed zeros, infinities and NaN included.
inline double round_half_away(double v) {
  if (!(std::fabs(v) < 4503599627370496.0)) return v;  // 2^52 and beyond are whole; NaN passes through
  const double t = static_cast<double>(static_cast<std::int64_t>(v));  // exact below 2^52
  const double whole = std::fabs(v - t) >= 0.5 ? t + std::copysign(1.0, v) : t;
  return std::copysign(whole, v);
}

struct RideGrams {
  double grams;
  std::int64_t micrograms;  // microgram_key(grams)
};

// ride_grams(grams, distances, factor, board, alight) times 1e6: whole micrograms, before the division back.
inline double ride_micrograms(double grams, const float* distances, double factor, std::uint16_t board,
                              std::uint16_t alight) {
  const float metres = distances[alight] - distances[board];
  const double x = static_cast<double>(metres) / 1000.0 * factor + grams;
  return round_half_away(x * 1000000.0);
}

// microgram_key of the grams that `micro` (from ride_micrograms) gives.
inline std::int64_t micrograms_key(double micro) {
  if (std::fabs(micro) < 1125899906842624.0) return static_cast<std::int64_t>(micro);
  return microgram_key(micro / 1000000.0);
}

// ride_grams(grams, distances, factor, board, alight) and its microgram key. The key is the rounded micrograms
// themselves: dividing by 1e6 and multiplying back errs by less than half a microgram below 2^50 of them.
inline RideGrams ride_grams_keyed(double grams, const float* distances, double factor, std::uint16_t board,
                                  std::uint16_t alight) {
  const double micro = ride_micrograms(grams, distances, factor, board, alight);
  return {micro / 1000000.0, micrograms_key(micro)};
}

}  // namespace pelmor
