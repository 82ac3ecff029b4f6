/*
 * Tests the street-linking functions against plain Dijkstra references, on small hand-built lines
 * and on random block grids. Each reference seeds the shared
 * `street_fixtures::reference_distances` from both ends of the origin's edge. It then prices a
 * target or stop link through either end of its own edge, and directly when both lie on the same
 * edge. Table cases pin exact bounds, rounding, invalid speeds, cutoffs and snap distances, and
 * empty inputs. The last tests check that per-point and per-stop searches agree, including on an
 * asymmetric graph, and that one thread gives the same results.
 */
#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "core/streets/graph.h"
#include "core/streets/link.h"
#include "core/streets/search.h"
#include "core/streets/snap.h"
#include "street_fixtures.h"

namespace streets_link_tests {

using namespace pelmor;

namespace {

// Used below as an invalid speed, cutoff or snap distance; every such case expects nothing
// reached.
const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

using Row = std::vector<std::optional<TargetWalk>>;

// A city block grid of n x n vertices about 100 m apart, some blocks missing, some streets bent, one parallel
// street and one loop; stops linked at eighths with half-metre connectors. Lengths are quarter metres.
struct City {
  // Degrees: vertex v sits at column v % n and row v / n, so the grid spans (n - 1) steps each way
  // from the corner.
  static constexpr double kLon0 = 13.4, kLat0 = 52.5, kStepLon = 0.0015, kStepLat = 0.001;
  std::uint32_t n;
  std::uint32_t stop_count;
  std::vector<StreetEdge> edges;
  // Geometry of edge e is lon/lat[offsets[e] .. offsets[e + 1]); the leading 0 lets each edge push
  // only its end index.
  std::vector<std::uint32_t> offsets{0};
  std::vector<double> lon, lat;
  std::vector<StopLink> links;

  // Draws from rng in a fixed order, so a given seed always yields the same city.
  City(std::mt19937& rng, std::uint32_t n_, std::uint32_t stops, std::uint32_t link_count)
      : n(n_), stop_count(stops) {
    auto pick = [&](std::uint32_t k) { return static_cast<std::uint32_t>(rng() % k); };
    auto add = [&](std::uint32_t a, std::uint32_t b, bool bend) {
      // Lengths run from 0.25 * 300 = 75 m to 0.25 * 499 = 124.75 m in quarter-metre steps.
      edges.push_back({a, b, 0.25 * (300 + pick(200))});
      put(a);
      // A bent street gets a third shape point at its midpoint, shifted 0.0002 degrees north and
      // east.
      if (bend) {
        lon.push_back(vlon(a) * 0.5 + vlon(b) * 0.5 + 0.0002);
        lat.push_back(vlat(a) * 0.5 + vlat(b) * 0.5 + 0.0002);
      }
      put(b);
      offsets.push_back(static_cast<std::uint32_t>(lon.size()));
    };
    for (std::uint32_t j = 0; j < n; ++j)
      for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t v = j * n + i;
        // Each street to the right or below is kept with chance 9/10 and bent with chance 1/5.
        if (i + 1 < n && pick(10) != 0) add(v, v + 1, pick(5) == 0);
        if (j + 1 < n && pick(10) != 0) add(v, v + n, pick(5) == 0);
      }
    // Always bent, so it differs in shape from a straight 0 - 1 street that may also exist.
    add(0, 1, true);                    // a parallel street
    // The loop starts and ends at vertex n + 1 (row 1, column 1), with one detour point between.
    edges.push_back({n + 1, n + 1, 40.0});  // a loop
    put(n + 1);
    lon.push_back(vlon(n + 1) + 0.0002);
    lat.push_back(vlat(n + 1) + 0.0001);
    put(n + 1);
    offsets.push_back(static_cast<std::uint32_t>(lon.size()));
    // Fraction in eighths 0..1, connector 0..9.5 m in half metres, any stop, and any edge
    // including the parallel street and the loop.
    for (std::uint32_t k = 0; k < link_count; ++k)
      links.push_back({0.125 * pick(9), 0.5 * pick(20), pick(stops), pick(static_cast<std::uint32_t>(edges.size()))});
  }
  double vlon(std::uint32_t v) const { return kLon0 + kStepLon * (v % n); }
  double vlat(std::uint32_t v) const { return kLat0 + kStepLat * (v / n); }
  void put(std::uint32_t v) {
    lon.push_back(vlon(v));
    lat.push_back(vlat(v));
  }
  // A build error is reported as a test failure with its message.
  StreetGraph build() const {
    auto g = build_street_graph(n * n, stop_count, edges, offsets, lon, lat, links);
    if (!g.ok()) ADD_FAILURE() << g.error().display();
    return std::move(g).value();
  }
  // Random points over the grid and a margin around it; those in the margin may not snap.
  std::vector<LatLon> points(std::mt19937& rng, std::size_t count) const {
    // One step of margin below and left of the grid, and one step beyond its last row and column.
    std::uniform_real_distribution<double> ulat(kLat0 - 0.001, kLat0 + kStepLat * n);
    std::uniform_real_distribution<double> ulon(kLon0 - 0.0015, kLon0 + kStepLon * n);
    std::vector<LatLon> out;
    for (std::size_t k = 0; k < count; ++k) out.push_back({ulat(rng), ulon(rng)});
    return out;
  }
};

// Plain Dijkstra from both ends of the origin's edge, kept apart from the sweep.
std::vector<double> reference_distances(const StreetGraph& g, const Snap& origin) {
  // Example: fraction 0.25 on a 100 m edge with a 10 m offset seeds the from-end at 35 m and the
  // to-end at 85 m.
  const double L = g.meters(origin.edge);
  return street_fixtures::reference_distances(
      g, {{g.edge_from(origin.edge), origin.fraction * L + origin.distance},
          {g.edge_to(origin.edge), (1.0 - origin.fraction) * L + origin.distance}});
}

// The best walk from the origin to a snapped target: through either end of its edge, or along a shared edge.
std::optional<TargetWalk> reference_walk(const StreetGraph& g, const std::vector<double>& dist, const Snap& origin,
                                         const Snap& t, double speed, double cutoff) {
  // The fraction is measured from edge_from, so L * fraction is the walk to that end and (1 -
  // fraction) * L to the other.
  const double L = g.meters(t.edge);
  double m = std::min(L * t.fraction + dist[g.edge_from(t.edge)], (1 - t.fraction) * L + dist[g.edge_to(t.edge)]) +
             t.distance;
  // On a shared edge the direct walk along it may beat both detours through its ends.
  if (t.edge == origin.edge)
    m = std::min(m, t.distance + (std::fabs(t.fraction - origin.fraction) * L + origin.distance));
  // Written as !(m <= bound) so a NaN distance is also out; the bound is speed * cutoff metres
  // with 1e-9 slack.
  if (!(m <= speed * cutoff + 1e-9)) return std::nullopt;
  return TargetWalk{walk_seconds(m, speed), m};
}

// Same pricing as reference_walk but per stored link, adding the link's connector instead of a
// snap offset.
std::vector<ReachedStop> reference_stops(const StreetGraph& g, const Snap& origin, double speed, double cutoff) {
  auto dist = reference_distances(g, origin);
  std::map<std::uint32_t, double> best;
  for (const StoredLink& l : g.links()) {
    const double L = g.meters(l.edge);
    double m = std::min(L * l.fraction + dist[l.from], (1 - l.fraction) * L + dist[l.to]) + l.connector;
    if (l.edge == origin.edge)
      m = std::min(m, std::fabs(l.fraction - origin.fraction) * L + origin.distance + l.connector);
    // A stop with several links keeps its cheapest; std::map then yields stops in ascending order.
    if (m <= speed * cutoff + 1e-9 && (!best.count(l.stop) || m < best[l.stop])) best[l.stop] = m;
  }
  std::vector<ReachedStop> out;
  for (auto [stop, m] : best) out.push_back({m, stop, walk_seconds(m, speed)});
  return out;
}

// None when the point does not snap within max_snap; a snapped point may still give an empty list.
std::optional<std::vector<ReachedStop>> reference_point(const StreetGraph& g, const LatLon& p, double speed,
                                                        double cutoff, double max_snap) {
  auto snap = snap_point(g, p.lat, p.lon, max_snap);
  if (!snap) return std::nullopt;
  return reference_stops(g, *snap, speed, cutoff);
}

// Same stops and seconds; metres up to the rounding of sums taken in another order.
void expect_same_links(const PointStops& got, const PointStops& want, const std::string& where) {
  ASSERT_EQ(got.has_value(), want.has_value()) << where;
  if (!got) return;
  ASSERT_EQ(got->size(), want->size()) << where;
  for (std::size_t k = 0; k < got->size(); ++k) {
    EXPECT_EQ((*got)[k].stop, (*want)[k].stop) << where;
    EXPECT_EQ((*got)[k].seconds, (*want)[k].seconds) << where;
    EXPECT_NEAR((*got)[k].meters, (*want)[k].meters, 1e-9) << where;
  }
}

// Counts distinct stops that have at least one link, by sorting and dropping duplicates.
std::size_t linked_stops(const StreetGraph& g) {
  std::vector<std::uint32_t> stops;
  for (const StoredLink& l : g.links()) stops.push_back(l.stop);
  std::sort(stops.begin(), stops.end());
  return static_cast<std::size_t>(std::unique(stops.begin(), stops.end()) - stops.begin());
}

}  // namespace

// Hand-built line with exact lengths, so every expected metre and second below can be read off the
// sums.
TEST(StreetLink, WalkToTargetsTable) {
  // A line 0 - 1 - 2 of 100 m and 50 m.
  std::vector<StreetEdge> edges{{0, 1, 100.0}, {1, 2, 50.0}};
  std::vector<double> lon{0.0, 0.0009, 0.0009, 0.00135}, lat{0.0, 0.0, 0.0, 0.0};
  // Edge 0 uses shape points 0..1 and edge 1 points 2..3.
  std::vector<std::uint32_t> offsets{0, 2, 4};
  StreetGraph g = build_street_graph(3, 0, edges, offsets, lon, lat, {}).value();
  // The built graph's edge order is not assumed, so each edge is found by its length.
  const std::uint32_t e100 = g.meters(0) == 100.0 ? 0 : 1, e50 = 1 - e100;
  ASSERT_EQ(g.meters(e50), 50.0);
  // Orient the fractions by the stored ends: "along" runs from the end shared with the other edge outwards.
  const std::uint32_t shared = g.edge_from(e100) == g.edge_from(e50) || g.edge_from(e100) == g.edge_to(e50)
                                   ? g.edge_from(e100)
                                   : g.edge_to(e100);
  auto along100 = [&](double metres_from_shared) {
    return g.edge_from(e100) == shared ? metres_from_shared / 100.0 : 1.0 - metres_from_shared / 100.0;
  };
  auto along50 = [&](double metres_from_shared) {
    return g.edge_from(e50) == shared ? metres_from_shared / 50.0 : 1.0 - metres_from_shared / 50.0;
  };
  // The shared vertex is 25 + 10 = 35 m away; the far end of e100 is 75 + 10 = 85 m away.
  const Snap origin{along100(25.0), 10.0, e100};  // 35 m from the shared vertex, 85 m from the far end
  const std::vector<std::optional<Snap>> targets{
      std::nullopt,
      Snap{along100(75.0), 5.0, e100},  // same edge: 5 + (50 + 10) directly; 35 + 75 + 5 round the far end
      Snap{along50(25.0), 2.0, e50},    // 35 + 25 + 2 through the shared vertex
      Snap{along50(50.0), 0.0, e50},    // 85 m
  };
  struct Case {
    const char* name;
    double speed, cutoff;
    Row expected;
  };
  const std::optional<TargetWalk> none;
  // Seconds are metres over speed rounded up: at 1.3 m/s, 62 m gives 47.7 -> 48 and 85 m gives
  // 65.4 -> 66.
  const Case cases[] = {
      {"all in reach", 1.3, 1000.0, {none, TargetWalk{50, 65.0}, TargetWalk{48, 62.0}, TargetWalk{66, 85.0}}},
      {"exactly at the bound", 1.0, 85.0, {none, TargetWalk{65, 65.0}, TargetWalk{62, 62.0}, TargetWalk{85, 85.0}}},
      {"just short of the far end", 1.0, 84.9, {none, TargetWalk{65, 65.0}, TargetWalk{62, 62.0}, none}},
      {"only the direct walk", 1.0, 64.0 + 1.0, {none, TargetWalk{65, 65.0}, TargetWalk{62, 62.0}, none}},
      {"nothing", 1.0, 61.0, {none, none, none, none}},
      {"speed 0", 0.0, 100.0, {none, none, none, none}},
      {"negative speed", -1.0, 100.0, {none, none, none, none}},
      {"NaN speed", kNan, 100.0, {none, none, none, none}},
      {"infinite speed", kInf, 100.0, {none, none, none, none}},
      {"negative cutoff", 1.0, -1.0, {none, none, none, none}},
      {"NaN cutoff", 1.0, kNan, {none, none, none, none}},
      {"infinite cutoff", 1.0, kInf, {none, none, none, none}},
  };
  // A none target stays none in every case, and every invalid speed or cutoff, including an
  // infinite one, yields a row of none.
  for (const Case& c : cases) EXPECT_EQ(walk_to_targets(g, origin, targets, c.speed, c.cutoff), c.expected) << c.name;
  // No targets gives an empty row, whatever the graph.
  EXPECT_TRUE(walk_to_targets(g, origin, {}, 1.0, 100.0).empty());

  // Cutoff 0 and -0.0 are valid: a target on the origin's own spot is reached at 0 m.
  const Snap on_street{0.5, 0.0, e100};
  // The second target is 0.5 m off the street, which is beyond a zero bound.
  const std::vector<std::optional<Snap>> same{on_street, Snap{0.5, 0.5, e100}};
  for (double zero : {0.0, -0.0})
    EXPECT_EQ(walk_to_targets(g, on_street, same, 1.0, zero), (Row{TargetWalk{0, 0.0}, std::nullopt}));

  // Both ends of a long edge beyond the bound: the direct walk alone reaches a target on it.
  const Snap middle{0.5, 0.0, e100};
  EXPECT_EQ(walk_to_targets(g, middle, std::vector<std::optional<Snap>>{Snap{0.75, 1.0, e100}}, 1.0, 26.0),
            (Row{TargetWalk{26, 26.0}}));
}

// Random cities give the multi-edge, loop and missing-block cases that the hand-built line lacks.
TEST(StreetLink, WalkToTargetsMatchesAPlainDijkstra) {
  std::mt19937 rng(2024);
  long reached = 0;
  for (int round = 0; round < 6; ++round) {
    City city(rng, 7, 12, 30);
    StreetGraph g = city.build();
    auto points = city.points(rng, 40);
    std::vector<std::optional<Snap>> targets;
    // Points in the margin may stay unsnapped at 80 m and are kept as none targets, so unsnapped
    // entries are compared too.
    for (const LatLon& p : points) targets.push_back(snap_point(g, p.lat, p.lon, 80.0));
    for (int q = 0; q < 8; ++q) {
      const auto& origin = targets[rng() % targets.size()];
      if (!origin) continue;
      // The bound runs from 1.3 * 50.37 up to 1.3 * 500.37 metres.
      const double speed = 1.3, cutoff = 50.0 * (1 + rng() % 10) + 0.37;
      auto dist = reference_distances(g, *origin);
      Row expected;
      for (const auto& t : targets)
        expected.push_back(t ? reference_walk(g, dist, *origin, *t, speed, cutoff) : std::nullopt);
      ASSERT_EQ(walk_to_targets(g, *origin, targets, speed, cutoff), expected) << "round " << round << " q " << q;
      reached += std::count_if(expected.begin(), expected.end(), [](const auto& w) { return w.has_value(); });
    }
  }
  // Across the 48 queries at most, more than 200 reached targets show the comparison is not
  // vacuous.
  EXPECT_GT(reached, 200);
}

TEST(StreetLink, WalkingMatrix) {
  std::mt19937 rng(99);
  City city(rng, 6, 10, 20);
  StreetGraph g = city.build();
  const double max_snap = 60.0;
  std::vector<LatLon> origins = city.points(rng, 12);
  std::vector<LatLon> destinations = city.points(rng, 15);
  // 0.02 degrees of latitude south of the grid corner, far beyond the 60 m snap limit.
  const LatLon far{City::kLat0 - 0.02, City::kLon0};  // 2 km south: never snaps
  origins.push_back(far);
  destinations.push_back(far);
  // A vertex shared by up to four streets (it snaps to the lowest edge), and a destination equal to an origin.
  const LatLon corner{city.vlat(2 * 6 + 3), city.vlon(2 * 6 + 3)};
  origins.push_back(corner);
  destinations.push_back(corner);
  // Destinations end with far, corner and origins[0], so size - 3, - 2 and - 1 index those three.
  destinations.push_back(origins[0]);
  // rows[0].back() below expects a zero walk, which needs origins[0] to snap.
  ASSERT_TRUE(snap_point(g, origins[0].lat, origins[0].lon, max_snap).has_value());

  auto reference = [&](double speed, double cutoff, double snap_max) {
    std::vector<Row> rows;
    for (const LatLon& o : origins) {
      Row row(destinations.size());
      auto os = snap_point(g, o.lat, o.lon, snap_max);
      if (os) {
        auto dist = reference_distances(g, *os);
        for (std::size_t k = 0; k < destinations.size(); ++k) {
          auto ds = snap_point(g, destinations[k].lat, destinations[k].lon, snap_max);
          if (!ds) continue;
          // Identical coordinates give 0 m and 0 s even under invalid options, but only once the
          // destination has snapped.
          if (destinations[k] == o)
            row[k] = TargetWalk{0, 0.0};
          else if (walking_options_valid(speed, cutoff))
            row[k] = reference_walk(g, dist, *os, *ds, speed, cutoff);
        }
      }
      rows.push_back(row);
    }
    return rows;
  };

  struct Case {
    const char* name;
    double speed, cutoff, max_snap;
  };
  const Case cases[] = {
      {"wide cutoff", 1.25, 600.37, max_snap},
      {"short cutoff", 1.25, 90.37, max_snap},
      {"cutoff 0", 1.25, 0.0, max_snap},
      {"invalid speed", kNan, 600.0, max_snap},
      {"invalid cutoff", 1.25, -1.0, max_snap},
      {"invalid snap distance", 1.25, 600.0, kNan},
      {"negative snap distance", 1.25, 600.0, -1.0},
  };
  for (const Case& c : cases) {
    auto got = walking_matrix(g, origins, destinations, c.speed, c.cutoff, c.max_snap);
    // A NaN or negative max_snap snaps nothing, so the reference row stays all none.
    EXPECT_EQ(got, reference(c.speed, c.cutoff, c.max_snap)) << c.name;
  }

  auto rows = walking_matrix(g, origins, destinations, 1.25, 600.37, max_snap);
  ASSERT_EQ(rows.size(), origins.size());
  long walks = 0;
  for (const Row& r : rows) walks += std::count_if(r.begin(), r.end(), [](const auto& w) { return w && w->meters > 0; });
  // More than 60 positive walks, so the matrix is not mostly empty or identical points.
  EXPECT_GT(walks, 60);
  // The unsnapped origin: a row of none; the unsnapped destination: none in every row.
  EXPECT_EQ(rows[origins.size() - 2], Row(destinations.size()));
  for (const Row& r : rows) EXPECT_FALSE(r[destinations.size() - 3].has_value());
  EXPECT_EQ(rows[0].back(), (TargetWalk{0, 0.0}));
  // The corner origin against the corner destination is an identical-coordinate pair.
  EXPECT_EQ(rows.back()[destinations.size() - 2], (TargetWalk{0, 0.0}));
  // Invalid options leave only the identical coordinates.
  auto invalid = walking_matrix(g, origins, destinations, 0.0, 600.0, max_snap);
  EXPECT_EQ(invalid[0].back(), (TargetWalk{0, 0.0}));
  // Speed 0 is invalid, so a random origin reaches none of the destinations.
  EXPECT_EQ(std::count(invalid[1].begin(), invalid[1].end(), std::nullopt), static_cast<long>(destinations.size()));

  EXPECT_TRUE(walking_matrix(g, {}, destinations, 1.25, 600.0, max_snap).empty());
  // No destinations still gives one empty row per origin.
  EXPECT_EQ(walking_matrix(g, origins, {}, 1.25, 600.0, max_snap), std::vector<Row>(origins.size()));
}

TEST(StreetLink, LinkPointFold) {
  std::mt19937 rng(5);
  City city(rng, 6, 10, 25);
  StreetGraph g = city.build();
  const double speed = 1.25, max_snap = 60.0;
  for (const LatLon& p : city.points(rng, 30))
    for (double cutoff : {0.0, 120.37, 500.37})
      EXPECT_EQ(link_point_fold(g, p, speed, cutoff, max_snap), reference_point(g, p, speed, cutoff, max_snap));

  const LatLon far{City::kLat0 - 0.02, City::kLon0};
  EXPECT_EQ(link_point_fold(g, far, speed, 500.0, max_snap), std::nullopt);
  // A point 20 m off the street with cutoff 0 snaps but reaches nothing: an empty list, not none.
  const LatLon off{city.vlat(0) - 20.0 / 111250.0, city.vlon(0) * 0.5 + city.vlon(1) * 0.5};
  auto empty = link_point_fold(g, off, speed, 0.0, max_snap);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  const std::vector<std::pair<double, double>> invalid{{0.0, 100.0}, {-1.0, 100.0}, {kNan, 100.0}, {kInf, 100.0},
                                                      {1.0, -1.0},  {1.0, kNan},    {1.0, kInf}};
  // Invalid options give none even though this point snaps, which sets them apart from the empty
  // list above.
  for (auto [s, c] : invalid)
    EXPECT_EQ(link_point_fold(g, off, s, c, max_snap), std::nullopt) << s << " " << c;
}

// A single edge keeps every sum by hand: the link is 25 + 5 = 30 m from the from-end and 75 + 5 =
// 80 m from the to-end.
TEST(StreetLink, ReverseSearchFromAStop) {
  // One 100 m edge; the stop's link at fraction 0.25 with a 5 m connector; a point snapped at 0.75, 10 m off.
  std::vector<StreetEdge> edges{{0, 1, 100.0}};
  std::vector<double> lon{0.0, 0.0009}, lat{0.0, 0.0};
  std::vector<std::uint32_t> offsets{0, 2};
  std::vector<StopLink> links{{0.25, 5.0, 0, 0}};
  StreetGraph g = build_street_graph(2, 1, edges, offsets, lon, lat, links).value();
  const std::vector<std::optional<Snap>> snaps{std::nullopt, Snap{0.75, 10.0, 0}, Snap{0.25, 0.0, 0}};
  PointAttachments a = build_point_attachments(g, snaps);
  const std::uint32_t from = g.edge_from(0), to = g.edge_to(0);
  // Attachments list each snapped point with its distance to each end vertex: point 1 is 75 + 10 =
  // 85 m from the from-end and 25 + 10 = 35 m from the to-end; point 2 is 25 m from the from-end.
  ASSERT_EQ(a.at_vertex(from).size(), 2u);
  EXPECT_EQ(a.at_vertex(from)[0].point, 1u);
  EXPECT_EQ(a.at_vertex(from)[0].meters, 85.0);
  EXPECT_EQ(a.at_vertex(from)[1].meters, 25.0);
  EXPECT_EQ(a.at_vertex(to)[0].meters, 35.0);
  // Both snapped points on edge 0 appear; the unsnapped point 0 appears nowhere.
  EXPECT_EQ(a.on_edge(0).size(), 2u);
  EXPECT_TRUE(a.on_edge(1).empty());

  // The stop's link turned into a search origin, with the connector as its offset.
  const std::vector<Snap> origins{link_origin(g.links()[0])};
  // Through the ends 30 + 85 = 115 m; directly 50 + 10 + 5 = 65 m. The second point sits at the link's spot.
  EXPECT_EQ(walk_from_stop_to_points(g, 1000.0, a, 0, origins),
            (std::vector<PointReach>{{1, 0, 65.0}, {2, 0, 5.0}}));
  // Both ends beyond the bound: only the direct walks.
  EXPECT_EQ(walk_from_stop_to_points(g, 65.0, a, 0, origins), (std::vector<PointReach>{{1, 0, 65.0}, {2, 0, 5.0}}));
  // Here the bound compares straight with the metres: 64.9 drops the 65 m walk, and 4.0 drops the
  // 5 m one too.
  EXPECT_EQ(walk_from_stop_to_points(g, 64.9, a, 0, origins), (std::vector<PointReach>{{2, 0, 5.0}}));
  EXPECT_EQ(walk_from_stop_to_points(g, 4.0, a, 0, origins), (std::vector<PointReach>{}));
}

// Per the comments below, link_point_sets chooses one search per point or one per linked stop by
// point count; both must give the same lists.
TEST(StreetLink, LinkPointSetsPerPointAndReverseAgree) {
  std::mt19937 rng(41);
  City city(rng, 7, 14, 30);
  StreetGraph g = city.build();
  const std::size_t stops = linked_stops(g);
  ASSERT_GT(stops, 5u);
  const double speed = 1.25, cutoff = 400.37, max_snap = 60.0;
  // stops - 2 random points plus the far point make stops - 1, one fewer than the linked stops.
  std::vector<LatLon> few = city.points(rng, stops - 2);
  few.push_back({City::kLat0 - 0.02, City::kLon0});  // does not snap; still counts as a point

  // Fewer points than linked stops: one search per point, identical to the reference.
  const std::vector<std::vector<LatLon>> one_set{few};
  PointLinks per_point = link_point_sets(g, one_set, speed, cutoff, max_snap);
  ASSERT_EQ(per_point.size(), 1u);
  ASSERT_EQ(per_point[0].size(), few.size());
  for (std::size_t i = 0; i < few.size(); ++i)
    EXPECT_EQ(per_point[0][i], reference_point(g, few[i], speed, cutoff, max_snap)) << i;
  // The far point never snaps, so its entry is none.
  EXPECT_FALSE(per_point[0].back().has_value());

  // The same points with an empty set and a second copy: as many points as linked stops, so one search per stop.
  const std::vector<std::vector<LatLon>> sets{{}, few, few};
  PointLinks reverse = link_point_sets(g, sets, speed, cutoff, max_snap);
  ASSERT_EQ(reverse.size(), 3u);
  EXPECT_TRUE(reverse[0].empty());
  for (std::size_t s = 1; s < 3; ++s) {
    ASSERT_EQ(reverse[s].size(), few.size());
    for (std::size_t i = 0; i < few.size(); ++i)
      expect_same_links(reverse[s][i], per_point[0][i], "set " + std::to_string(s) + " point " + std::to_string(i));
  }
  std::size_t reached = 0;
  for (const auto& p : reverse[1]) reached += p ? p->size() : 0;
  // More reached pairs than points, so the agreement above covers real walks.
  EXPECT_GT(reached, few.size());

  // A point that snaps but reaches nothing (cutoff 0, 20 m off the street): empty list either way.
  const LatLon off{city.vlat(0) - 20.0 / 111250.0, city.vlon(0) * 0.5 + city.vlon(1) * 0.5};
  // One copy takes the per-point path and stops copies the per-stop path; both must give an empty
  // list, not none.
  for (std::size_t copies : {std::size_t{1}, stops}) {
    auto out = link_point_sets(g, std::vector<std::vector<LatLon>>{std::vector<LatLon>(copies, off)}, speed, 0.0,
                               max_snap);
    for (const auto& p : out[0]) EXPECT_EQ(p, std::optional<std::vector<ReachedStop>>(std::vector<ReachedStop>{}));
  }

  EXPECT_TRUE(link_point_sets(g, {}, speed, cutoff, max_snap).empty());
  const std::vector<std::pair<double, double>> invalid{{0.0, 100.0}, {kNan, 100.0}, {1.0, -1.0}, {1.0, kInf}};
  for (auto [s, c] : invalid) {
    auto out = link_point_sets(g, sets, s, c, max_snap);
    ASSERT_EQ(out.size(), 3u);
    // Invalid options keep the shape of every set but leave each entry none.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(out[k], std::vector<PointStops>(sets[k].size()));
  }
  // Nothing snaps with an invalid snap distance.
  auto unsnapped = link_point_sets(g, sets, speed, cutoff, kNan);
  // A NaN snap distance snaps nothing, so every point is none.
  EXPECT_EQ(unsnapped[2], std::vector<PointStops>(few.size()));
}

TEST(StreetLink, AsymmetricGraphLinksPerPoint) {
  std::mt19937 rng(17);
  City city(rng, 6, 8, 16);
  StreetGraph base = city.build();
  // The same graph with one direction of every half-edge pair of some vertex made much longer.
  StreetArrays a;
  // Copies any span-like range into a vector of its element type.
  auto copy = [](auto span) { return std::vector<typename decltype(span)::value_type>(span.begin(), span.end()); };
  a.adjacency_offsets = copy(base.adjacency_offsets());
  a.half_edge_targets = copy(base.half_edge_targets());
  a.half_edge_meters = copy(base.half_edge_meters());
  a.half_edge_edges = copy(base.half_edge_edges());
  a.edge_endpoints = copy(base.edge_endpoints());
  a.edge_meters = copy(base.edge_meters());
  a.geometry_offsets = copy(base.geometry_offsets());
  a.longitudes_e7 = copy(base.longitudes_e7());
  a.latitudes_e7 = copy(base.latitudes_e7());
  a.cumulative_meters = copy(base.cumulative_meters());
  a.index_boxes = copy(base.index().boxes);
  a.index_items = copy(base.index().items);
  // Adds 500 m to every half-edge listed for each even vertex, so a street's two directions differ
  // while edge_meters stays the same.
  for (std::uint32_t v = 0; v < base.vertex_count(); v += 2)
    for (std::uint32_t i = a.adjacency_offsets[v]; i < a.adjacency_offsets[v + 1]; ++i) a.half_edge_meters[i] += 500.0;
  // Reuses the base graph's index level bounds and links, so snapping and links match the base
  // graph.
  StreetGraph g(std::move(a), copy(base.index().level_bounds), copy(base.links()));
  ASSERT_FALSE(is_symmetric(g));

  const double speed = 1.25, cutoff = 400.37, max_snap = 60.0;
  // Three points per linked stop, enough that the count favours a search per stop; each entry must
  // still equal the per-point fold.
  std::vector<LatLon> points = city.points(rng, 3 * linked_stops(g));
  auto got = link_point_sets(g, std::vector<std::vector<LatLon>>{points}, speed, cutoff, max_snap);
  for (std::size_t i = 0; i < points.size(); ++i)
    EXPECT_EQ(got[0][i], link_point_fold(g, points[i], speed, cutoff, max_snap)) << i;
}

// Results are first computed with the default parallelism, then again on one thread, and must
// match exactly, including order.
TEST(StreetLink, SameResultsOnOneThread) {
  std::mt19937 rng(123);
  City city(rng, 8, 16, 40);
  StreetGraph g = city.build();
  const double speed = 1.25, cutoff = 450.37, max_snap = 60.0;
  const std::vector<LatLon> origins = city.points(rng, 40), destinations = city.points(rng, 50);
  const std::vector<std::vector<LatLon>> few{city.points(rng, 5)};
  // 90 points against at most 16 stops, so by count this takes the per-stop path, while few holds
  // just 5 points.
  const std::vector<std::vector<LatLon>> many{origins, destinations};

  auto matrix = walking_matrix(g, origins, destinations, speed, cutoff, max_snap);
  auto per_point = link_point_sets(g, few, speed, cutoff, max_snap);
  auto reverse = link_point_sets(g, many, speed, cutoff, max_snap);
  {
    // The limit lasts only until the end of this block.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    EXPECT_EQ(walking_matrix(g, origins, destinations, speed, cutoff, max_snap), matrix);
    EXPECT_EQ(link_point_sets(g, few, speed, cutoff, max_snap), per_point);
    EXPECT_EQ(link_point_sets(g, many, speed, cutoff, max_snap), reverse);
  }
}

}  // namespace streets_link_tests
