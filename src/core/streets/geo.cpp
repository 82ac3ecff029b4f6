/*
 * Converts coordinates between degrees and i32 units of 1e-7 degree, gives metres per degree at a
 * latitude from a cosine series, wraps longitude differences and saturates doubles into integers.
 * quantise_axis and hilbert_index work as a pair: each axis is first placed on 0..65535 within a
 * box, then the cell becomes one position on the Hilbert curve, a sort key that keeps nearby
 * points close.
 */
#include "geo.h"

#include <algorithm>
#include <cmath>

#include "core/invariant.h"

namespace pelmor {

std::int32_t degrees_to_e7(double degrees) {
  // nearbyint rounds half to even under the default rounding mode; the clamp happens in f64 because an
  // out-of-range double to int conversion is undefined.
  double v = std::nearbyint(degrees * kE7);
  return saturate_i32(v);
}

double meters_per_degree_lon(double lat_degrees) {
  double phi = lat_degrees * 0.017453292519943295;
  return (111412.84 * std::cos(phi) - 93.5 * std::cos(3.0 * phi)) + 0.118 * std::cos(5.0 * phi);
}

double meters_per_degree_lat(double lat_degrees) {
  double phi = lat_degrees * 0.017453292519943295;
  return (111132.954 - 559.822 * std::cos(2.0 * phi)) + 1.175 * std::cos(4.0 * phi);
}

double wrap_longitude(double delta) {
  double w = std::fmod(delta, 360.0);
  // Examples: 350 gives -10 and -190 gives 170; exactly 180 or -180 comes back unchanged.
  if (w > 180.0) return w - 360.0;
  if (w < -180.0) return w + 360.0;
  return w;
}

std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  // Both limits are exact doubles; anything strictly between them is truncated toward zero, so
  // -1.7 gives -1.
  if (v <= -2147483648.0) return -2147483647 - 1;
  if (v >= 2147483647.0) return 2147483647;
  return static_cast<std::int32_t>(v);
}

std::uint64_t saturate_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return ~std::uint64_t{0};
  return static_cast<std::uint64_t>(v);
}

std::uint32_t quantise_axis(std::int32_t v, std::int32_t min, std::int32_t max) {
  if (max <= min) return 0;
  // Divide before multiplying: the order is part of the key.
  double q = static_cast<double>(std::int64_t{v} - min) / static_cast<double>(std::int64_t{max} - min) * 65535.0;
  q = std::clamp(q, 0.0, 65535.0);
  return static_cast<std::uint32_t>(q);
}

std::uint32_t hilbert_index(std::uint32_t x, std::uint32_t y) {
  require(x <= 65535 && y <= 65535, "hilbert cell outside the 65536 grid");
  std::uint64_t d = 0;
  // Each level adds its quadrant number times s x s, then reflects and swaps so the next level
  // sees a canonical quadrant. Example: (65535, 0) adds 3 s x s at every level and ends at 2^32 -
  // 1, the last position.
  for (std::uint32_t s = 32768; s > 0; s /= 2) {
    std::uint32_t rx = (x & s) ? 1 : 0;
    std::uint32_t ry = (y & s) ? 1 : 0;
    d += std::uint64_t{s} * s * ((3 * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        x = 65535 - x;
        y = 65535 - y;
      }
      std::swap(x, y);
    }
  }
  return static_cast<std::uint32_t>(d);
}

Box bounding_box(std::span<const std::int32_t> longitudes_e7, std::span<const std::int32_t> latitudes_e7) {
  require(longitudes_e7.size() == latitudes_e7.size(), "coordinate arrays of different lengths");
  Box b;
  for (std::size_t i = 0; i < longitudes_e7.size(); ++i) {
    b.min_lon = std::min(b.min_lon, longitudes_e7[i]);
    b.max_lon = std::max(b.max_lon, longitudes_e7[i]);
    b.min_lat = std::min(b.min_lat, latitudes_e7[i]);
    b.max_lat = std::max(b.max_lat, latitudes_e7[i]);
  }
  return b;
}

}  // namespace pelmor
