#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/streets/graph.h"
#include "core/streets/paths.h"

namespace streets_paths_tests {

using namespace pelmor;

namespace {

struct Net {
  std::uint32_t vertex_count = 0;
  std::uint32_t stop_count = 0;
  std::vector<StreetEdge> edges;
  std::vector<std::uint32_t> offsets{0};
  std::vector<double> lon, lat;
  std::vector<StopLink> links;
  Net& edge(std::uint32_t from, std::uint32_t to, double meters, std::vector<Point> points) {
    edges.push_back({from, to, meters});
    for (Point p : points) {
      lon.push_back(p.lon);
      lat.push_back(p.lat);
    }
    offsets.push_back(static_cast<std::uint32_t>(lon.size()));
    return *this;
  }
  StreetGraph build() const {
    return build_street_graph(vertex_count, stop_count, edges, offsets, lon, lat, links).value();
  }
};

// The internal edge whose stored geometry starts at `first` and ends at `last`.
std::uint32_t find_edge(const StreetGraph& g, Point first, Point last) {
  for (std::uint32_t e = 0; e < g.edge_count(); ++e) {
    IndexRange r = g.edge_points(e);
    auto at = [&](std::uint32_t k) { return Point{g.longitudes_e7()[k] / 1e7, g.latitudes_e7()[k] / 1e7}; };
    if (at(r.begin) == first && at(r.end - 1) == last) return e;
  }
  ADD_FAILURE() << "no such edge";
  return 0;
}

bool contains(const std::vector<Point>& points, Point p) {
  return std::find(points.begin(), points.end(), p) != points.end();
}

// West to east along the equator: vertices 0, 1, 2 at 0, 0.0005 and 0.001 degrees, 50 m of cost per edge.
Net line() {
  Net n;
  n.vertex_count = 3;
  n.edge(0, 1, 50.0, {{0.0, 0.0}, {0.0005, 0.0}}).edge(1, 2, 50.0, {{0.0005, 0.0}, {0.001, 0.0}});
  return n;
}

}  // namespace

TEST(StreetPaths, SpansAndPointsAlongAnEdge) {
  Net n;
  n.vertex_count = 2;
  n.edge(0, 1, 1.0, {{0.1234567, 0.0}, {0.1234567, 0.0004}, {0.1234567, 0.0008}});
  StreetGraph g = n.build();
  const Point middle{0.1234567, 0.0004};
  auto span = append_edge_span(g, 0, 0.2, 0.8);
  ASSERT_EQ(span.size(), 3u);
  EXPECT_NEAR(span[0].lat, 0.00016, 1e-9);
  EXPECT_EQ(span[1], middle);
  EXPECT_NEAR(span[2].lat, 0.00064, 1e-9);
  // Stored points come back divided by 1e7, exactly.
  EXPECT_EQ(span[0].lon, 0.1234567);
  auto reversed = append_edge_span(g, 0, 0.8, 0.2);
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(reversed, span);
  auto still = append_edge_span(g, 0, 0.5, 0.5);
  ASSERT_EQ(still.size(), 1u);
  EXPECT_NEAR(still[0].lat, 0.0004, 1e-9);
  auto whole = append_edge_span(g, 0, 0.0, 1.0);
  EXPECT_EQ(whole, (std::vector<Point>{{0.1234567, 0.0}, middle, {0.1234567, 0.0008}}));
  // Fractions and metres clamp to the edge.
  EXPECT_EQ(append_edge_span(g, 0, -3.0, 7.0), whole);
  EXPECT_EQ(point_at_distance(g, 0, 3, -5.0), (Point{0.1234567, 0.0}));
  EXPECT_EQ(point_at_distance(g, 0, 3, 1e9), (Point{0.1234567, 0.0008}));
  EXPECT_EQ(point_at_fraction(g, 0, 1.0), (Point{0.1234567, 0.0008}));
  EXPECT_THROW(point_at_distance(g, 2, 3, 0.0), InvariantError);
  EXPECT_THROW(point_at_distance(g, 0, 4, 0.0), InvariantError);
}

TEST(StreetPaths, CleanPolyline) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Point p{1.0, 2.0}, q{1.0, 3.0};
  struct Case {
    std::vector<Point> in, out;
  };
  const Case cases[] = {{{}, {}}, {{p}, {p, p}}, {{p, p, p}, {p, p}}, {{p, q, q, p}, {p, q, p}}, {{p, q}, {p, q}}};
  for (const auto& c : cases) EXPECT_EQ(clean_polyline(c.in), c.out);
  EXPECT_EQ(clean_polyline({{nan, 0.0}, {nan, 0.0}}).size(), 2u);
}

TEST(StreetPaths, BestStopLink) {
  Net n = line();
  n.stop_count = 3;
  n.links = {{0.1, 5.0, 0, 0}, {0.2, 3.0, 0, 0}, {0.3, 3.0, 0, 1}, {0.4, 0.0, 1, 0}, {0.5, -0.0, 1, 1}};
  StreetGraph g = n.build();
  auto a = best_stop_link(g, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->fraction, 0.2);
  EXPECT_EQ(a->distance, 3.0);
  auto b = best_stop_link(g, 1);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->fraction, 0.5);
  EXPECT_TRUE(std::signbit(b->distance));
  EXPECT_FALSE(best_stop_link(g, 2));
}

TEST(StreetPaths, WalkLegs) {
  StreetGraph g = line().build();
  const Point v0{0.0, 0.0}, v1{0.0005, 0.0}, mid0{0.00025, 0.0}, mid1{0.00075, 0.0};
  ASSERT_EQ(find_edge(g, v0, v1), 0u);
  ASSERT_EQ(find_edge(g, v1, {0.001, 0.0}), 1u);

  // Across a vertex: origin, its snap, the shared vertex, the destination's snap, the destination.
  auto across = walk_leg_path(g, 0.0001, 0.00025, {0.5, 11.0, 0}, -0.0001, 0.00075, {0.5, 12.0, 1});
  ASSERT_TRUE(across);
  EXPECT_EQ(across->meters, 25.0 + 11.0 + 25.0 + 12.0);
  EXPECT_EQ(across->points, (std::vector<Point>{{0.00025, 0.0001}, mid0, v1, mid1, {0.00075, -0.0001}}));

  // One edge: the direct span (graph walk 53 m against 28 m).
  auto direct = walk_leg_path(g, 0.0001, 0.000125, {0.25, 1.0, 0}, 0.0001, 0.000375, {0.75, 2.0, 0});
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->meters, 28.0);
  EXPECT_EQ(direct->points.size(), 4u);
  EXPECT_EQ(direct->points[1], (Point{0.000125, 0.0}));
  EXPECT_EQ(direct->points[2], (Point{0.000375, 0.0}));

  // Same coordinates and snap: off the street [O, S, O]; on it, one point doubled.
  auto off = walk_leg_path(g, 0.0001, 0.00025, {0.5, 11.0, 0}, 0.0001, 0.00025, {0.5, 11.0, 0});
  ASSERT_TRUE(off);
  EXPECT_EQ(off->meters, 22.0);
  EXPECT_EQ(off->points, (std::vector<Point>{{0.00025, 0.0001}, mid0, {0.00025, 0.0001}}));
  auto on = walk_leg_path(g, 0.0, 0.00025, {0.5, 0.0, 0}, 0.0, 0.00025, {0.5, 0.0, 0});
  ASSERT_TRUE(on);
  EXPECT_EQ(on->meters, 0.0);
  EXPECT_EQ(on->points, (std::vector<Point>{mid0, mid0}));
}

TEST(StreetPaths, ChoicesBetweenRoutesEndsAndLoops) {
  // A (0) - B (1): a long straight edge of 1000 m and a short bent one of 10 m; C (2) - D (3) apart.
  Net n;
  n.vertex_count = 4;
  const Point a{0.0, 0.0}, b{0.001, 0.0}, bend{0.0005, 0.0002};
  n.edge(0, 1, 1000.0, {a, b}).edge(0, 1, 10.0, {a, bend, b}).edge(2, 3, 5.0, {{0.01, 0.01}, {0.011, 0.01}});
  StreetGraph g = n.build();
  const std::uint32_t straight = g.meters(0) == 1000.0 ? 0 : 1;  // the bent edge shares its ends
  ASSERT_EQ(g.meters(straight), 1000.0);
  const std::uint32_t island = find_edge(g, {0.01, 0.01}, {0.011, 0.01});
  // Both snaps on the straight edge, but through the short edge the walk is strictly shorter.
  auto leg = walk_leg_path(g, 0.0, 0.00005, {0.05, 0.0, straight}, 0.0, 0.00095, {0.95, 0.0, straight});
  ASSERT_TRUE(leg);
  EXPECT_NEAR(leg->meters, 50.0 + 10.0 + 50.0, 1e-9);
  EXPECT_TRUE(contains(leg->points, bend));
  // No walk between components.
  EXPECT_FALSE(walk_leg_path(g, 0.0, 0.0, {0.0, 0.0, straight}, 0.01, 0.01, {0.0, 0.0, island}));
  EXPECT_FALSE(walk_path_tls(g, {0.0, 0.0, straight}, {0.0, 0.0, island}));

  // A triangle: the destination edge B - C is reached equally fast at both ends; the walk ends at its from end.
  Net t;
  t.vertex_count = 3;
  t.edge(0, 1, 10.0, {{0.0, 0.0}, {0.0001, 0.0}})
      .edge(0, 2, 10.0, {{0.0, 0.0}, {0.0, 0.0001}})
      .edge(2, 1, 10.0, {{0.0, 0.0001}, {0.0001, 0.0}});
  StreetGraph tg = t.build();
  const std::uint32_t ab = find_edge(tg, {0.0, 0.0}, {0.0001, 0.0});
  const std::uint32_t cb = find_edge(tg, {0.0, 0.0001}, {0.0001, 0.0});
  auto path = walk_path_tls(tg, {0.0, 0.0, ab}, {0.5, 0.0, cb});
  ASSERT_TRUE(path);
  EXPECT_EQ(path->meters, 15.0);
  EXPECT_EQ(path->end, tg.edge_from(cb));
  ASSERT_EQ(path->vertices.size(), 2u);
  EXPECT_EQ(path->vertices.front(), tg.edge_from(ab));
  EXPECT_EQ(path->edges, (std::vector<std::uint32_t>{find_edge(tg, {0.0, 0.0}, {0.0, 0.0001})}));

  // A loop at the east end of a street: the partial span runs to the loop's nearer end by fraction.
  Net l;
  l.vertex_count = 2;
  const Point top{0.0005, 0.0003};
  l.edge(0, 1, 50.0, {{0.0, 0.0}, {0.0005, 0.0}}).edge(1, 1, 60.0, {{0.0005, 0.0}, top, {0.0005, 0.0}});
  StreetGraph lg = l.build();
  const std::uint32_t street = find_edge(lg, {0.0, 0.0}, {0.0005, 0.0});
  const std::uint32_t loop = find_edge(lg, {0.0005, 0.0}, {0.0005, 0.0});
  for (double f : {0.3, 0.7}) {
    auto walk = walk_leg_path(lg, 0.0, 0.0005, {f, 0.0, loop}, 0.0, 0.00025, {0.5, 0.0, street});
    ASSERT_TRUE(walk) << f;
    EXPECT_FALSE(contains(walk->points, top)) << f;
    EXPECT_NEAR(walk->meters, std::min(f, 1 - f) * 60.0 + 25.0, 1e-9) << f;
  }

  // A lopsided loop (up, east, back on the diagonal). Ties: from its middle the span runs to the from end, and
  // between 0.25 and 0.75 the direct walk (30 m) beats the equal walk out through the vertex and back in.
  Net k;
  k.vertex_count = 2;
  const Point up{0.0005, 0.0003}, east{0.0008, 0.0003};
  k.edge(0, 1, 50.0, {{0.0, 0.0}, {0.0005, 0.0}}).edge(1, 1, 60.0, {{0.0005, 0.0}, up, east, {0.0005, 0.0}});
  StreetGraph kg = k.build();
  const std::uint32_t kstreet = find_edge(kg, {0.0, 0.0}, {0.0005, 0.0});
  const std::uint32_t kloop = find_edge(kg, {0.0005, 0.0}, {0.0005, 0.0});
  auto middle = walk_leg_path(kg, 0.0, 0.0005, {0.5, 0.0, kloop}, 0.0, 0.00025, {0.5, 0.0, kstreet});
  ASSERT_TRUE(middle);
  EXPECT_TRUE(contains(middle->points, up));
  EXPECT_FALSE(contains(middle->points, east));
  auto around = walk_leg_path(kg, 0.0, 0.0005, {0.25, 0.0, kloop}, 0.0, 0.0005, {0.75, 0.0, kloop});
  ASSERT_TRUE(around);
  EXPECT_EQ(around->meters, 30.0);
  EXPECT_TRUE(contains(around->points, up));
  EXPECT_TRUE(contains(around->points, east));
}

}  // namespace streets_paths_tests
