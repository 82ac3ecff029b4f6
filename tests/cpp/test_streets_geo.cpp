/*
 * Tests the coordinate helpers used for street geometry and the segment index built over street
 * polylines. The helpers cover degree to E7 fixed-point conversion and back, metres per degree,
 * longitude wrapping, saturating casts, quantisation onto a 16-bit grid and Hilbert keys on that
 * grid. The index tests check the per-level node counts, that leaves are sorted by the Hilbert key
 * of each segment's integer centre, and that queries match a brute-force scan on random polylines.
 * They also check that a query on an index whose arrays disagree throws InvariantError.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/invariant.h"
#include "core/streets/geo.h"
#include "core/streets/index.h"

namespace streets_geo_tests {

using namespace pelmor;

// Scaled by 1e7, the first four inputs are 0.5, 1.5, 2.5 and -1.5, and each goes to its even
// neighbour. Inputs past the i32 range, and the infinities, clamp to its ends. NaN becomes 0 and
// -0.0 gives plain 0. 214.7483647 lands exactly on the i32 maximum.
TEST(StreetGeo, DegreesToE7RoundsHalfToEvenAndSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double degrees;
    std::int32_t e7;
  };
  const Case cases[] = {
      {0.00000005, 0},   {0.00000015, 2},       {0.00000025, 2},   {-0.00000015, -2},
      {1.23456789, 12345679}, {-0.0, 0},        {214.7483647, 2147483647},
      {300.0, 2147483647},    {-300.0, -2147483647 - 1}, {inf, 2147483647}, {-inf, -2147483647 - 1}, {nan, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(degrees_to_e7(c.degrees), c.e7) << c.degrees;
}

TEST(StreetGeo, E7BackConversionDivides) {
  // k / 1e7 and k * 1e-7 differ in the last bit for this k; stored points are read back by division.
  EXPECT_EQ(e7_to_degrees(1234567), 0.1234567);
  EXPECT_NE(e7_to_degrees(1234567), 1234567 * 1e-7);
  // The most negative i32 has no positive counterpart, yet dividing it still yields the exact
  // decimal, with no clamping on the way back.
  EXPECT_EQ(e7_to_degrees(-2147483647 - 1), -214.7483648);
}

TEST(StreetGeo, MetresPerDegreeSeries) {
  // The 1e-9 tolerance pins the series to these equator values, so any change to its coefficients
  // shows up here.
  EXPECT_NEAR(meters_per_degree_lon(0.0), 111319.458, 1e-9);
  EXPECT_NEAR(meters_per_degree_lat(0.0), 110574.307, 1e-9);
  // Symmetric in latitude, shrinking towards the poles, and about 1/2 at 60 degrees.
  EXPECT_EQ(meters_per_degree_lon(45.0), meters_per_degree_lon(-45.0));
  EXPECT_NEAR(meters_per_degree_lon(60.0), 55800.0, 100.0);
  EXPECT_NEAR(meters_per_degree_lat(90.0), 111694.0, 1.0);
  // At the pole the longitude factor collapses to about zero; fabs keeps the check independent of
  // the sign of that tiny remainder.
  EXPECT_LT(std::fabs(meters_per_degree_lon(90.0)), 1e-9);
}

// Results stay within [-180, 180], and an input of exactly 180 or -180 is kept as given. Whole
// turns are removed, so 720.25 becomes 0.25 and -540 becomes -180, not 180.
TEST(StreetGeo, WrapLongitude) {
  struct Case {
    double in, out;
  };
  const Case cases[] = {{0.0, 0.0},     {180.0, 180.0},  {-180.0, -180.0}, {181.0, -179.0},
                        {-181.0, 179.0}, {359.5, -0.5},  {720.25, 0.25},   {-540.0, -180.0}};
  for (const auto& c : cases) EXPECT_EQ(wrap_longitude(c.in), c.out) << c.in;
}

// Both casts map NaN to 0 and clamp out-of-range values to the ends of the target type.
// saturate_u64 sends negatives to 0 and 1e30 to all bits set.
TEST(StreetGeo, SaturatingConversions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(saturate_i32(nan), 0);
  EXPECT_EQ(saturate_i32(3e9), 2147483647);
  EXPECT_EQ(saturate_i32(-3e9), -2147483647 - 1);
  EXPECT_EQ(saturate_i32(-5.0), -5);
  EXPECT_EQ(saturate_u64(nan), 0u);
  EXPECT_EQ(saturate_u64(-1.0), 0u);
  EXPECT_EQ(saturate_u64(1e30), ~std::uint64_t{0});
  EXPECT_EQ(saturate_u64(7.0), 7u);
}

// The mapping scales v - min onto 0..65535 and truncates. For example, 10000 of [0, 20000] gives
// 32767.5, stored as 32767, and 5000 gives 16383.75, stored as 16383. An empty box (min == max) or
// an inverted one (min > max) maps every value to 0.
TEST(StreetGeo, QuantiseAxis) {
  struct Case {
    std::int32_t v, min, max;
    std::uint32_t q;
  };
  const Case cases[] = {
      {5, 5, 5, 0},           {9, 5, 5, 0},          {3, 5, 1, 0},     {0, 0, 20000, 0},
      {20000, 0, 20000, 65535}, {10000, 0, 20000, 32767}, {5000, 0, 20000, 16383},
      // The differences are taken in i64: the full i32 range does not overflow.
      {0, -2147483647 - 1, 2147483647, 32767}, {2147483647, -2147483647 - 1, 2147483647, 65535},
      // Values outside the box clamp.
      {-10, 0, 100, 0},       {200, 0, 100, 65535},
  };
  for (const auto& c : cases) EXPECT_EQ(quantise_axis(c.v, c.min, c.max), c.q) << c.v << " " << c.min << " " << c.max;
}

TEST(StreetGeo, HilbertIndexTable) {
  struct Case {
    std::uint32_t x, y, key;
  };
  const Case cases[] = {{0, 0, 0},           {1, 0, 1},
                        {1, 1, 2},           {0, 1, 3},
                        {65535, 0, 4294967295u}, {0, 65535, 1431655765u},
                        {65535, 65535, 2863311530u}, {32767, 0, 357913941u}};
  // The first four entries trace the curve's opening steps (0,0), (1,0), (1,1), (0,1), and the
  // rest pin keys at the grid's corners and edge midpoint.
  for (const auto& c : cases) EXPECT_EQ(hilbert_index(c.x, c.y), c.key) << c.x << "," << c.y;

  // Every key of a small corner of the grid is distinct and neighbouring keys are neighbouring cells.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_key(16 * 16);
  // Keys of the 16 by 16 corner must stay below 256, so that corner fills the first 256 positions
  // of the curve.
  for (std::uint32_t x = 0; x < 16; ++x)
    for (std::uint32_t y = 0; y < 16; ++y) {
      std::uint32_t k = hilbert_index(x, y);
      ASSERT_LT(k, 256u);
      by_key[k] = {x, y};
    }
  // Consecutive keys must differ by one unit step in x or y, which is what makes nearby keys mean
  // nearby cells.
  for (std::size_t k = 1; k < by_key.size(); ++k) {
    auto [x0, y0] = by_key[k - 1];
    auto [x1, y1] = by_key[k];
    EXPECT_EQ(std::abs(int(x0) - int(x1)) + std::abs(int(y0) - int(y1)), 1) << k;
  }
}

TEST(StreetGeo, BoundingBox) {
  // With no points the box is inverted: its minima sit at the i32 maximum and its maxima at the
  // i32 minimum. The Box fields are min_lon, min_lat, max_lon, max_lat.
  EXPECT_EQ(bounding_box({}, {}), (Box{2147483647, 2147483647, -2147483647 - 1, -2147483647 - 1}));
  std::vector<std::int32_t> lon{5, -3, 9}, lat{0, 7, -2};
  EXPECT_EQ(bounding_box(lon, lat), (Box{-3, -2, 9, 7}));
}

// Each entry is a running node count per level, leaves first, and each parent groups up to 16
// children. Examples: 17 leaves need 2 parents and one root, giving {0, 17, 19, 20}. 300 leaves
// need ceil(300/16) = 19 parents, then 2, then 1. A single leaf is its own root, and no leaves
// give {0, 0}.
TEST(StreetIndex, LevelBounds) {
  struct Case {
    std::uint32_t leaves;
    std::vector<std::uint32_t> bounds;
  };
  const Case cases[] = {{0, {0, 0}},
                        {1, {0, 1}},
                        {2, {0, 2, 3}},
                        {16, {0, 16, 17}},
                        {17, {0, 17, 19, 20}},
                        {20, {0, 20, 22, 23}},
                        {256, {0, 256, 272, 273}},
                        {300, {0, 300, 319, 321, 322}}};
  for (const auto& c : cases) EXPECT_EQ(index_level_bounds(c.leaves), c.bounds) << c.leaves;
}

TEST(StreetIndex, EmptyAndSingleSegment) {
  // The output starts non-empty so the test can show that a query replaces its contents rather
  // than appending.
  std::vector<SegmentRef> out{{9, 9}};
  SpatialIndex none = build_spatial_index(std::vector<std::uint32_t>{0}, {}, {});
  EXPECT_TRUE(none.boxes.empty());
  EXPECT_TRUE(none.items.empty());
  EXPECT_EQ(none.level_bounds, (std::vector<std::uint32_t>{0, 0}));
  query_spatial_index(view(none), Box{-2147483647 - 1, -2147483647 - 1, 2147483647, 2147483647}, out);
  EXPECT_TRUE(out.empty());

  std::vector<std::uint32_t> offsets{0, 2};
  std::vector<std::int32_t> lon{10, 0}, lat{-4, 6};
  SpatialIndex one = build_spatial_index(offsets, lon, lat);
  // The boxes hold four ints per node as min_lon, min_lat, max_lon, max_lat. The items hold an
  // (edge, first point) pair per leaf, so one segment gives one leaf and no parent level.
  EXPECT_EQ(one.boxes, (std::vector<std::int32_t>{0, -4, 10, 6}));
  EXPECT_EQ(one.items, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(one.level_bounds, (std::vector<std::uint32_t>{0, 1}));
  // Touching an edge or a corner meets; one unit off does not.
  const Box touching[] = {{10, 6, 20, 20}, {-5, -10, 0, -4}, {10, -4, 11, -4}, {3, 6, 4, 9}};
  for (const Box& q : touching) {
    query_spatial_index(view(one), q, out);
    EXPECT_EQ(out, (std::vector<SegmentRef>{{0, 0}})) << q.min_lon << " " << q.min_lat;
  }
  const Box apart[] = {{11, 6, 20, 20}, {-5, -10, -1, -4}, {3, 7, 4, 9}, {3, -9, 4, -5}};
  for (const Box& q : apart) {
    query_spatial_index(view(one), q, out);
    EXPECT_TRUE(out.empty()) << q.min_lon << " " << q.min_lat;
  }
}

TEST(StreetIndex, LeavesInHilbertOrderOfIntegerCentres) {
  // Two edges whose segment centres lie in different quadrants; negative sums truncate toward zero.
  std::vector<std::uint32_t> offsets{0, 3, 5};
  std::vector<std::int32_t> lon{100, 0, -3, 100, 100};
  std::vector<std::int32_t> lat{100, 100, 0, 0, 1};
  SpatialIndex index = build_spatial_index(offsets, lon, lat);
  // Centres over the box [-3, 0, 100, 100]: (50, 100), (-1, 50), (100, 0): keys put (-1, 50) first, then
  // (50, 100), then (100, 0).
  std::uint32_t k0 = hilbert_index(quantise_axis(50, -3, 100), quantise_axis(100, 0, 100));
  std::uint32_t k1 = hilbert_index(quantise_axis(-1, -3, 100), quantise_axis(50, 0, 100));
  std::uint32_t k2 = hilbert_index(quantise_axis(100, -3, 100), quantise_axis(0, 0, 100));
  ASSERT_LT(k1, k0);
  ASSERT_LT(k0, k2);
  // Items list edge 0's second segment (point 1) first, then edge 0's first segment (point 0),
  // then edge 1's segment (point 3). Edge 1's centre latitude is (0 + 1) / 2, which truncates to
  // 0.
  EXPECT_EQ(index.items, (std::vector<std::uint32_t>{0, 1, 0, 0, 1, 3}));
  EXPECT_EQ(index.level_bounds, (std::vector<std::uint32_t>{0, 3, 4}));
  // The first three boxes are the leaves in key order and the last is the root, which spans all of
  // them. With three leaves there is one level above the leaves.
  EXPECT_EQ(index.boxes, (std::vector<std::int32_t>{-3, 0, 0, 100, 0, 100, 100, 100, 100, 0, 100, 1, -3, 0, 100, 100}));

  // A diagonal that starts in the last quadrant but is centred in the first comes before a short segment near the
  // top-left corner: the key is the centre's, not the first point's.
  SpatialIndex diagonal = build_spatial_index(std::vector<std::uint32_t>{0, 2, 4}, std::vector<std::int32_t>{100, 0, 10, 12},
                                              std::vector<std::int32_t>{100, 0, 90, 92});
  EXPECT_EQ(diagonal.items, (std::vector<std::uint32_t>{0, 0, 1, 2}));

  // Equal keys keep the (edge, point) order, however many there are.
  std::vector<std::uint32_t> same_offsets{0};
  std::vector<std::int32_t> same_lon, same_lat;
  std::vector<std::uint32_t> expected;
  // Forty edges of three coincident points give 80 leaves with the same key, more than one
  // parent's 16, so the kept order must hold across parent nodes too.
  for (std::uint32_t e = 0; e < 40; ++e) {
    same_lon.insert(same_lon.end(), {7, 7, 7});
    same_lat.insert(same_lat.end(), {7, 7, 7});
    same_offsets.push_back(3 * (e + 1));
    expected.insert(expected.end(), {e, 3 * e, e, 3 * e + 1});
  }
  EXPECT_EQ(build_spatial_index(same_offsets, same_lon, same_lat).items, expected);
}

TEST(StreetIndex, QueryMatchesBruteForceOnRandomSegments) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 20; ++round) {
    // Random polylines in a small area so that many boxes overlap, some degenerate (repeated points).
    std::uniform_int_distribution<int> edges_dist(0, 120), len_dist(2, 6), coord(-5000, 5000);
    // Round 0 forces a single edge; later rounds may draw zero edges, which exercises the empty
    // index.
    int edge_count = round == 0 ? 1 : edges_dist(rng);
    std::vector<std::uint32_t> offsets{0};
    std::vector<std::int32_t> lon, lat;
    for (int e = 0; e < edge_count; ++e) {
      int points = len_dist(rng);
      for (int p = 0; p < points; ++p) {
        // About one point in eight repeats the previous one, so some segments shrink to a single
        // point.
        if (p > 0 && rng() % 8 == 0) {
          lon.push_back(lon.back());
          lat.push_back(lat.back());
        } else {
          lon.push_back(coord(rng));
          lat.push_back(coord(rng));
        }
      }
      offsets.push_back(static_cast<std::uint32_t>(lon.size()));
    }
    SpatialIndex index = build_spatial_index(offsets, lon, lat);
    // The item array holds two numbers per leaf, so its size over 2 is the leaf count, and the
    // level bounds must match those computed from that count alone.
    ASSERT_EQ(index.level_bounds, index_level_bounds(static_cast<std::uint32_t>(index.items.size() / 2)));
    ASSERT_EQ(index.boxes.size(), std::size_t{index.level_bounds.back()} * 4);

    std::vector<SegmentRef> got;
    for (int q = 0; q < 50; ++q) {
      int a = coord(rng), b = coord(rng), c = coord(rng), d = coord(rng);
      if (q % 5 == 0) c = a;  // zero-width boxes
      Box query{std::min(a, c), std::min(b, d), std::max(a, c), std::max(b, d)};
      std::vector<SegmentRef> expected;
      // The brute-force list is built in (edge, point) order, so exact equality also requires the
      // query to report its hits in that order.
      for (std::uint32_t e = 0; e + 1 < offsets.size(); ++e)
        for (std::uint32_t p = offsets[e]; p + 1 < offsets[e + 1]; ++p) {
          Box s{std::min(lon[p], lon[p + 1]), std::min(lat[p], lat[p + 1]), std::max(lon[p], lon[p + 1]),
                std::max(lat[p], lat[p + 1])};
          if (boxes_meet(query, s)) expected.push_back({e, p});
        }
      query_spatial_index(view(index), query, got);
      ASSERT_EQ(got, expected) << "round " << round << " query " << q;
    }
  }
}

// The two edges give 2 leaves and a root: 12 box ints, 4 item ints and bounds {0, 2, 3}.
TEST(StreetIndex, DamagedIndexStopsInsteadOfReadingOutside) {
  std::vector<std::uint32_t> offsets{0, 2, 4};
  std::vector<std::int32_t> lon{0, 10, 20, 30}, lat{0, 0, 0, 0};
  SpatialIndex index = build_spatial_index(offsets, lon, lat);
  std::vector<SegmentRef> out;
  const Box all{-100, -100, 100, 100};

  SpatialIndex short_boxes = index;
  // Only two nodes' boxes remain for three nodes, one item pair remains for two leaves, and a
  // single bound describes no level. Each mismatch must throw rather than read past an array.
  short_boxes.boxes.resize(8);
  EXPECT_THROW(query_spatial_index(view(short_boxes), all, out), InvariantError);

  SpatialIndex short_items = index;
  short_items.items.resize(2);
  EXPECT_THROW(query_spatial_index(view(short_items), all, out), InvariantError);

  SpatialIndex bad_bounds = index;
  bad_bounds.level_bounds = {0};
  EXPECT_THROW(query_spatial_index(view(bad_bounds), all, out), InvariantError);
}

}  // namespace streets_geo_tests
