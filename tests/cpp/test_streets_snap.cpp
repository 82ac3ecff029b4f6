#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "core/streets/geo.h"
#include "core/streets/graph.h"
#include "core/streets/snap.h"

namespace streets_snap_tests {

using namespace pelmor;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct Lines {
  std::vector<StreetEdge> edges;
  std::vector<std::uint32_t> offsets{0};
  std::vector<double> lon, lat;
  std::uint32_t vertices = 0;

  // An edge between two new vertices along (lon, lat) points.
  Lines& line(std::vector<std::pair<double, double>> points) {
    edges.push_back({vertices, vertices + 1, 1.0});
    vertices += 2;
    for (auto [x, y] : points) {
      lon.push_back(x);
      lat.push_back(y);
    }
    offsets.push_back(static_cast<std::uint32_t>(lon.size()));
    return *this;
  }
  StreetGraph build() const {
    return build_street_graph(vertices, 0, edges, offsets, lon, lat, {}).value();
  }
};

// Degrees for a local offset in metres around (lat, lon), measured with the factors at lat.
double north(double lat, double metres) { return lat + metres / meters_per_degree_lat(lat); }
double east(double lat, double lon, double metres) { return lon + metres / meters_per_degree_lon(lat); }

}  // namespace

TEST(StreetSnap, WorkedExample) {
  StreetGraph g = Lines{}.line({{0.0, 0.0}, {0.001, 0.0}}).line({{0.001, 0.0}, {0.002, 0.0}}).build();
  auto s = snap_point(g, 0.0001, 0.0007, 1600.0);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->edge, 0u);
  EXPECT_NEAR(s->fraction, 0.7, 1e-12);
  EXPECT_NEAR(s->distance, 11.0574, 0.00005);
  // On the vertex both edges share: distance 0, the lower edge, at its far end.
  auto v = snap_point(g, 0.0, 0.001, 0.0);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->edge, 0u);
  EXPECT_EQ(v->fraction, 1.0);
  EXPECT_EQ(v->distance, 0.0);
  // A street out and back over itself: beside its outbound middle the point is as near to the return half, on the
  // same edge, and the smaller fraction wins.
  StreetGraph hairpin = Lines{}.line({{0.0, 0.0}, {0.001, 0.0}, {0.0, 0.0}}).build();
  auto h = snap_point(hairpin, 0.0001, 0.0005, 1600.0);
  ASSERT_TRUE(h.has_value());
  EXPECT_NEAR(h->fraction, 0.25, 1e-6);
  EXPECT_NEAR(h->distance, 11.0574, 0.00005);
}

TEST(StreetSnap, RadiusMaximumAndInvalidArguments) {
  // One east-west street of about 1113 m along the equator (12 pieces), and the same point 40 m to the north.
  StreetGraph g = Lines{}.line({{0.0, 0.0}, {0.01, 0.0}}).build();
  const double north40 = north(0.0, 40.0);
  struct Case {
    const char* name;
    double lat, lon, max;
    std::optional<double> distance;  // none: no snap
  };
  const Case cases[] = {
      {"40 m away, found with the second square", north40, 0.005, 1600.0, 40.0},
      {"40 m away, maximum just above", north40, 0.005, 40.5, 40.0},
      {"40 m away, maximum below", north40, 0.005, 39.9, std::nullopt},
      {"maximum 10 runs one small square", north40, 0.005, 10.0, std::nullopt},
      {"on a stored point with maximum 0", 0.0, 0.005, 0.0, 0.0},
      {"on a stored point with maximum -0.0", 0.0, 0.005, -0.0, 0.0},
      {"1e-7 degree off with maximum 0", 0.0000001, 0.005, 0.0, std::nullopt},
      {"negative maximum", 0.0, 0.005, -1.0, std::nullopt},
      {"NaN maximum", 0.0, 0.005, kNan, std::nullopt},
      {"infinite maximum", 0.0, 0.005, kInf, std::nullopt},
      {"NaN latitude", kNan, 0.005, 1600.0, std::nullopt},
      {"infinite longitude", 0.0, kInf, 1600.0, std::nullopt},
      {"past the west end: measured to the end point", 0.0, east(0.0, 0.0, -700.0), 1600.0, 700.0},
  };
  for (const auto& c : cases) {
    auto s = snap_point(g, c.lat, c.lon, c.max);
    ASSERT_EQ(s.has_value(), c.distance.has_value()) << c.name;
    if (s) {
      EXPECT_NEAR(s->distance, *c.distance, 1e-6) << c.name;
      EXPECT_EQ(s->edge, 0u) << c.name;
    }
  }
  auto mid = snap_point(g, north40, 0.005, 1600.0);
  ASSERT_TRUE(mid);
  EXPECT_NEAR(mid->fraction, 0.5, 1e-7);
  auto west = snap_point(g, 0.0, -0.001, 1600.0);
  ASSERT_TRUE(west);
  EXPECT_EQ(west->fraction, 0.0);
}

TEST(StreetSnap, NearestIsAcceptedOnlyOnceTheSquareExcludesAnythingNearer) {
  const double lat = 0.001, lon = 0.001;
  // Edge A: its near end 28 m east and 28 m south (39.6 m), inside the first 32 m square.
  // Edge B: an east-west street 35 m north, outside that square but nearer.
  Lines lines;
  lines.line({{east(lat, lon, 28.0), north(lat, -28.0)}, {east(lat, lon, 30.0), north(lat, -30.0)}});
  lines.line({{east(lat, lon, -100.0), north(lat, 35.0)}, {east(lat, lon, 90.0), north(lat, 35.0)}});
  StreetGraph g = lines.build();
  auto s = snap_point(g, lat, lon, 1600.0);
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->distance, 35.0, 0.01);
  EXPECT_EQ(g.edge_points(s->edge).end - g.edge_points(s->edge).begin, 3u);  // B has two pieces

  // Only A: 39.6 m is found by the first square, accepted by the second, and competes against the maximum.
  Lines only_a;
  only_a.line({{east(lat, lon, 28.0), north(lat, -28.0)}, {east(lat, lon, 30.0), north(lat, -30.0)}});
  StreetGraph ga = only_a.build();
  auto a = snap_point(ga, lat, lon, 1600.0);
  ASSERT_TRUE(a);
  EXPECT_NEAR(a->distance, std::sqrt(2.0) * 28.0, 0.01);
  EXPECT_EQ(a->fraction, 0.0);
  EXPECT_FALSE(snap_point(ga, lat, lon, 39.0));
  EXPECT_TRUE(snap_point(ga, lat, lon, 40.0));
}

TEST(StreetSnap, DegenerateGraphs) {
  StreetGraph empty = build_street_graph(0, 0, {}, std::vector<std::uint32_t>{0}, {}, {}, {}).value();
  EXPECT_FALSE(snap_point(empty, 0.0, 0.0, 1e9));

  // Zero-length geometry: fraction 0.
  StreetGraph dot = Lines{}.line({{0.001, 0.001}, {0.001, 0.001}, {0.001, 0.001}}).build();
  auto s = snap_point(dot, 0.0011, 0.001, 1600.0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->fraction, 0.0);
  EXPECT_NEAR(s->distance, 11.06, 0.01);

  // Near the pole the longitude half-width is the whole range: a street 100 degrees of longitude away is
  // a couple of metres off.
  StreetGraph polar = Lines{}.line({{100.0, 89.99999}, {100.001, 89.99999}}).build();
  auto p = snap_point(polar, 89.99999, 0.0, 1600.0);
  ASSERT_TRUE(p);
  EXPECT_LT(p->distance, 3.0);
  EXPECT_EQ(p->fraction, 0.0);
}

TEST(StreetSnap, MatchesTheNearestSegmentOfABruteForceScan) {
  std::mt19937 rng(4242);
  std::uniform_real_distribution<double> coord(-0.004, 0.004);
  for (int round = 0; round < 10; ++round) {
    Lines lines;
    const double lat0 = round % 2 ? 52.5 : -33.9, lon0 = round % 3 ? 13.4 : -70.6;
    for (int e = 0; e < 40; ++e) {
      std::vector<std::pair<double, double>> points;
      int count = 2 + static_cast<int>(rng() % 3);
      for (int p = 0; p < count; ++p) points.push_back({lon0 + coord(rng), lat0 + coord(rng)});
      if (e % 7 == 0) points[1] = points[0];  // some zero-length segments
      lines.line(points);
    }
    StreetGraph g = lines.build();
    const auto lons = g.longitudes_e7();
    const auto lats = g.latitudes_e7();
    const auto cum = g.cumulative_meters();
    for (int q = 0; q < 100; ++q) {
      const double lat = lat0 + 1.5 * coord(rng), lon = lon0 + 1.5 * coord(rng);
      const double max = q % 3 == 0 ? 30.0 : 1600.0;
      const double mlon = meters_per_degree_lon(lat), mlat = meters_per_degree_lat(lat);
      std::optional<Snap> best;
      for (std::uint32_t e = 0; e < g.edge_count(); ++e) {
        IndexRange r = g.edge_points(e);
        for (std::uint32_t p = r.begin; p + 1 < r.end; ++p) {
          double xa = wrap_longitude(lons[p] / 1e7 - lon) * mlon, ya = (lats[p] / 1e7 - lat) * mlat;
          double xb = wrap_longitude(lons[p + 1] / 1e7 - lon) * mlon, yb = (lats[p + 1] / 1e7 - lat) * mlat;
          double dx = xb - xa, dy = yb - ya, qq = dy * dy + dx * dx;
          double t = qq > 0 ? std::clamp((-xa * dx - ya * dy) / qq, 0.0, 1.0) : 0.0;
          double total = cum[r.end - 1];
          double f = total > 0 ? ((double(cum[p + 1]) - double(cum[p])) * t + double(cum[p])) / total : 0.0;
          double d = std::sqrt((ya + dy * t) * (ya + dy * t) + (xa + dx * t) * (xa + dx * t));
          if (d > max) continue;
          if (!best || d < best->distance || (d == best->distance && e == best->edge && f < best->fraction))
            best = Snap{f, d, e};
        }
      }
      auto s = snap_point(g, lat, lon, max);
      ASSERT_EQ(s.has_value(), best.has_value()) << round << " " << q;
      if (s) {
        EXPECT_EQ(s->edge, best->edge) << round << " " << q;
        EXPECT_EQ(s->fraction, best->fraction) << round << " " << q;
        EXPECT_EQ(s->distance, best->distance) << round << " " << q;
      }
    }
  }
}

}  // namespace streets_snap_tests
