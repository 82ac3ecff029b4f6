/*
 * Finds the street segment nearest a coordinate by querying the spatial index with a growing
 * square and projecting the point onto each candidate segment. Distances use a flat local frame
 * centred on the query, with metres per degree taken at its latitude. The position along the edge
 * is a fraction of its cumulative metres.
 */
#include "snap.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "geo.h"

namespace pelmor {

namespace {

// The query square of half-size r metres around (lat, lon), in stored units.
Box search_box(double lat, double lon, double r) {
  // The factor widens the square slightly, so rounding cannot shrink it below r metres.
  double m = r / 110574.0 * 1.000001;
  double lat_hi = lat + m, lat_lo = lat - m;
  if (lat_lo < -90.0) lat_lo = -90.0;
  if (lat_hi > 90.0) lat_hi = 90.0;
  // The smaller metres-per-degree of the two latitude edges gives the wider longitude span, which
  // covers r metres across the whole square. Where that value is near zero, 180 degrees is used.
  double mmin = std::min(meters_per_degree_lon(lat_lo), meters_per_degree_lon(lat_hi));
  double dlon = mmin > 0.000000001 ? std::min(r / mmin * 1.000001, 180.0) : 180.0;
  // The latitude bounds keep lat +- m unclamped; only the factor above uses the +-90 limit.
  return {saturate_i32(std::floor((lon - dlon) * kE7)), saturate_i32(std::floor((lat - m) * kE7)),
          saturate_i32(std::ceil((dlon + lon) * kE7)), saturate_i32(std::ceil((m + lat) * kE7))};
}

}  // namespace

std::optional<Snap> snap_point(const StreetGraph& graph, double lat, double lon, double max) {
  if (!std::isfinite(lat) || !std::isfinite(lon) || !std::isfinite(max) || max < 0.0) return std::nullopt;
  const double mlon = meters_per_degree_lon(lat), mlat = meters_per_degree_lat(lat);
  const auto lons = graph.longitudes_e7();
  const auto lats = graph.latitudes_e7();
  const auto cum = graph.cumulative_meters();
  const SpatialIndexView index = graph.index();

  std::vector<SegmentRef> candidates;
  double r = std::min(max, 32.0);
  for (;;) {
    query_spatial_index(index, search_box(lat, lon, r), candidates);
    std::optional<Snap> best;
    for (const SegmentRef& c : candidates) {
      const IndexRange points = graph.edge_points(c.edge);
      require(c.point >= points.begin && std::uint64_t{c.point} + 1 < points.end,
              "spatial index segment outside its edge's geometry");
      const std::uint32_t pa = c.point, pb = c.point + 1;
      double xa = wrap_longitude(e7_to_degrees(lons[pa]) - lon) * mlon;
      double ya = (e7_to_degrees(lats[pa]) - lat) * mlat;
      double xb = wrap_longitude(e7_to_degrees(lons[pb]) - lon) * mlon;
      double yb = (e7_to_degrees(lats[pb]) - lat) * mlat;
      double dx = xb - xa, dy = yb - ya;
      double q = dy * dy + dx * dx;
      // Clamped projection parameter of the origin onto a-b; a zero-length segment gives t = 0.
      double t = q > 0.0 ? std::clamp((-xa * dx - ya * dy) / q, 0.0, 1.0) : 0.0;
      double total = cum[points.end - 1];
      double fraction = 0.0;
      if (total > 0.0) {
        double ca = cum[pa], cb = cum[pb];
        fraction = ((cb - ca) * t + ca) / total;
      }
      double ey = ya + dy * t, ex = xa + dx * t;
      double distance = std::sqrt(ey * ey + ex * ex);
      if (!(distance <= max)) continue;
      if (!best || distance < best->distance) {
        best = Snap{fraction, distance, c.edge};
      } else if (distance == best->distance) {
        if (c.edge == best->edge) {
          if (fraction < best->fraction) best->fraction = fraction;
        } else if (c.edge < best->edge) {
          best = Snap{fraction, distance, c.edge};
        }
      }
    }
    // A hit within r is final, because anything nearer lies inside the square just searched. With
    // max 100, r goes from 32 to 100, and that ends the search.
    if (best && (r >= max || best->distance <= r)) return best;
    if (r >= max) return std::nullopt;
    r = std::min(4.0 * r, max);
  }
}

}  // namespace pelmor
