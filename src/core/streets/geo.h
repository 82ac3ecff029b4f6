// Street coordinates and the arithmetic every street operation shares. Coordinates are stored as i32 in 1e-7
// degree; distances over short spans come from a local metres-per-degree series. Several results (stored
// points, cumulative metres, snap fractions, tie breaks) are observable to the bit, so each function keeps its
// operand order and grouping.
#pragma once

#include <cstdint>
#include <span>

namespace pelmor {

inline constexpr double kE7 = 10000000.0;
// Metres per degree of longitude at the equator; the floor for segments that cross it.
inline constexpr double kEquatorMetersPerDegreeLon = 111319.458;

// Nearest i32 to d x 1e7, ties to even, clamped to the i32 range; NaN gives 0.
std::int32_t degrees_to_e7(double degrees);

// Always a division: 1234567 / 1e7 and 1234567 x 1e-7 differ in the last bit.
inline double e7_to_degrees(std::int32_t v) { return static_cast<double>(v) / kE7; }

double meters_per_degree_lon(double lat_degrees);
double meters_per_degree_lat(double lat_degrees);

// A longitude difference brought into [-180, 180] (fmod keeps the dividend's sign).
double wrap_longitude(double delta);

// Saturating conversions of f64 values that are already integral (or about to be truncated).
std::int32_t saturate_i32(double v);   // NaN gives 0
std::uint64_t saturate_u64(double v);  // NaN and negatives give 0

// Position of v inside [min, max] on 0..65535; 0 for an empty or inverted range.
std::uint32_t quantise_axis(std::int32_t v, std::int32_t min, std::int32_t max);

// Position of cell (x, y), both 0..65535, on the Hilbert curve over the 65536 x 65536 grid. x is longitude.
std::uint32_t hilbert_index(std::uint32_t x, std::uint32_t y);

struct Box {
  std::int32_t min_lon = 2147483647;
  std::int32_t min_lat = 2147483647;
  std::int32_t max_lon = -2147483648;
  std::int32_t max_lat = -2147483648;
  friend bool operator==(const Box&, const Box&) = default;
};

// Touching edges and corners meet.
inline bool boxes_meet(const Box& a, const Box& b) {
  return !(a.max_lon < b.min_lon || b.max_lon < a.min_lon || a.max_lat < b.min_lat || b.max_lat < a.min_lat);
}

// The box of a set of points; the empty box (min above max) for none.
Box bounding_box(std::span<const std::int32_t> longitudes_e7, std::span<const std::int32_t> latitudes_e7);

}  // namespace pelmor
