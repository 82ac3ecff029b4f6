// The nearest-rank percentile over the minute marks of a departure window, shared by both engines.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace pelmor {

// Index of percentile p among n sorted values: floor(p / 100 * (n - 1) + 0.5) in f64, negative or NaN -> 0, too
// large -> n - 1.
inline std::size_t percentile_index(double p, std::size_t n) {
  if (n == 0) return 0;
  double x = std::floor(p / 100.0 * static_cast<double>(n - 1) + 0.5);
  if (!(x > 0.0)) return 0;
  if (x >= static_cast<double>(n - 1)) return n - 1;
  return static_cast<std::size_t>(x);
}

}  // namespace pelmor
