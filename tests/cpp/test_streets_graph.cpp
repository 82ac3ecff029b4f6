/*
 * Tests the construction of a street graph from edges with polyline geometry and from stop links.
 * The builder first validates the input in a fixed order and returns a StreetGraphError for the
 * first failure. It then renumbers edges into a spatial order and vertices in order of first use.
 * It densifies each polyline into E7 points with float cumulative metres and derives half-edge
 * adjacency, a segment index and per-vertex link lists. The tests pin a worked example,
 * densification, every error text, determinism under shuffled input, checks on arrays laid over a
 * file mapping, a limit on the point count, and stopping through a poll callback.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/invariant.h"
#include "core/mapping.h"
#include "core/streets/graph.h"
#include "core/streets/section.h"

namespace streets_graph_tests {

using namespace pelmor;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Builder input in the flat form the builder takes: the points of edge i are lon/lat[offsets[i],
// offsets[i+1]), so offsets is one entry longer than edges. StopLink literals read (fraction,
// connector, stop, edge).
struct Input {
  std::uint32_t vertex_count = 0;
  std::uint32_t stop_count = 0;
  std::vector<StreetEdge> edges;
  std::vector<std::uint32_t> offsets{0};
  std::vector<double> lon, lat;
  std::vector<StopLink> links;

  // Appends an edge with its polyline given as (lon, lat) pairs.
  Input& edge(std::uint32_t from, std::uint32_t to, double meters, std::vector<std::pair<double, double>> points) {
    edges.push_back({from, to, meters});
    for (auto [x, y] : points) {
      lon.push_back(x);
      lat.push_back(y);
    }
    // Pushing the running point count after each edge keeps offsets starting at 0 and ending at
    // the total number of points, the shape the builder checks first.
    offsets.push_back(static_cast<std::uint32_t>(lon.size()));
    return *this;
  }
  // Builds without a poll callback; the tests that poll call build_street_graph directly.
  Result<StreetGraph, StreetGraphError> build() const {
    return build_street_graph(vertex_count, stop_count, edges, offsets, lon, lat, links);
  }
};

template <class T>
std::vector<T> vec(std::span<const T> s) {
  return {s.begin(), s.end()};
}

// The worked example: input edge 1 starts at the west end of the box and comes first.
Input worked_example() {
  Input in;
  in.vertex_count = 3;
  // Each edge covers 0.001 degrees of longitude on the equator, 111.319458 m by
  // meters_per_degree_lon(0), which densifies into two pieces of 55.659729 m.
  in.edge(2, 1, 10.0, {{0.001, 0.0}, {0.002, 0.0}}).edge(0, 2, 20.0, {{0.0, 0.0}, {0.001, 0.0}});
  return in;
}

// Compares every array the graph exposes with exact equality, floats included. Two graphs pass
// only if they agree bit for bit, index and links as well.
void expect_same_arrays(const StreetGraph& a, const StreetGraph& b) {
  EXPECT_EQ(vec(a.adjacency_offsets()), vec(b.adjacency_offsets()));
  EXPECT_EQ(vec(a.half_edge_targets()), vec(b.half_edge_targets()));
  EXPECT_EQ(vec(a.half_edge_meters()), vec(b.half_edge_meters()));
  EXPECT_EQ(vec(a.half_edge_edges()), vec(b.half_edge_edges()));
  EXPECT_EQ(vec(a.edge_endpoints()), vec(b.edge_endpoints()));
  EXPECT_EQ(vec(a.edge_meters()), vec(b.edge_meters()));
  EXPECT_EQ(vec(a.geometry_offsets()), vec(b.geometry_offsets()));
  EXPECT_EQ(vec(a.longitudes_e7()), vec(b.longitudes_e7()));
  EXPECT_EQ(vec(a.latitudes_e7()), vec(b.latitudes_e7()));
  EXPECT_EQ(vec(a.cumulative_meters()), vec(b.cumulative_meters()));
  EXPECT_EQ(vec(a.index().boxes), vec(b.index().boxes));
  EXPECT_EQ(vec(a.index().items), vec(b.index().items));
  EXPECT_EQ(vec(a.index().level_bounds), vec(b.index().level_bounds));
  EXPECT_EQ(vec(a.links()), vec(b.links()));
  EXPECT_EQ(vec(a.vertex_links()), vec(b.vertex_links()));
}

}  // namespace

TEST(StreetGraph, WorkedExample) {
  Input in = worked_example();
  in.stop_count = 4;
  in.links = {{0.25, 3.0, 3, 1}, {1.0, 0.0, 0, 0}};
  auto built = in.build();
  ASSERT_TRUE(built.ok()) << built.error().display();
  const StreetGraph& g = built.value();
  EXPECT_EQ(g.vertex_count(), 3u);
  EXPECT_EQ(g.edge_count(), 2u);
  // Input edge 1 (0 to 2) becomes internal edge 0, so input vertices 0, 2 and 1 become 0, 1 and 2.
  // Input edge 0 (2 to 1) then reads 1 to 2.
  EXPECT_EQ(vec(g.edge_endpoints()), (std::vector<std::uint32_t>{0, 1, 1, 2}));
  EXPECT_EQ(vec(g.edge_meters()), (std::vector<double>{20.0, 10.0}));
  // Vertex 1 lies on both edges and so owns two half-edges, one back to 0 over edge 0 and one on
  // to 2 over edge 1.
  EXPECT_EQ(vec(g.adjacency_offsets()), (std::vector<std::uint32_t>{0, 1, 3, 4}));
  EXPECT_EQ(vec(g.half_edge_targets()), (std::vector<std::uint32_t>{1, 0, 2, 1}));
  EXPECT_EQ(vec(g.half_edge_edges()), (std::vector<std::uint32_t>{0, 0, 1, 1}));
  EXPECT_EQ(vec(g.half_edge_meters()), (std::vector<double>{20.0, 20.0, 10.0, 10.0}));
  EXPECT_EQ(vec(g.geometry_offsets()), (std::vector<std::uint32_t>{0, 3, 6}));
  EXPECT_EQ(vec(g.longitudes_e7()), (std::vector<std::int32_t>{0, 5000, 10000, 10000, 15000, 20000}));
  EXPECT_EQ(vec(g.latitudes_e7()), (std::vector<std::int32_t>(6, 0)));
  const float half = static_cast<float>(55.659729), whole = static_cast<float>(111.319458);
  EXPECT_EQ(vec(g.cumulative_meters()), (std::vector<float>{0.0f, half, whole, 0.0f, half, whole}));
  // The four leaves are the two densified pieces of each edge, as (edge, first point) pairs; the
  // last four box ints are the root spanning 0 to 20000 in longitude.
  EXPECT_EQ(vec(g.index().items), (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 3, 1, 4}));
  EXPECT_EQ(vec(g.index().level_bounds), (std::vector<std::uint32_t>{0, 4, 5}));
  auto boxes = g.index().boxes;
  EXPECT_EQ(std::vector<std::int32_t>(boxes.end() - 4, boxes.end()), (std::vector<std::int32_t>{0, 0, 20000, 0}));
  // Links keep input order and fraction; the edge and its ends are internal numbers.
  EXPECT_EQ(vec(g.links()), (std::vector<StoredLink>{{3, 0, 0.25, 3.0, 0, 1}, {0, 1, 1.0, 0.0, 1, 2}}));
  // Pairs of (vertex, link) sorted by vertex. Each link appears once under each end of its
  // internal edge.
  EXPECT_EQ(vec(g.vertex_links()), (std::vector<VertexLink>{{0, 0}, {1, 0}, {1, 1}, {2, 1}}));
}

TEST(StreetGraph, DensificationPins) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> points;  // (lon, lat)
    std::vector<std::int32_t> lon_e7, lat_e7;
    std::vector<float> cumulative;
  };
  // Cumulative metres are float sums of the pieces. For example, 0.001 degree of latitude at the
  // equator is 110.574307 m, which is 110.57431 as a float, split into two equal pieces.
  const Case cases[] = {
      {"0.001 degree north at the equator: 2 pieces, midpoint latitudes for the pieces",
       {{0.0, 0.0}, {0.0, 0.001}},
       {0, 0, 0},
       {0, 5000, 10000},
       {0.0f, 55.287155f, 110.57431f}},
      {"99.5 m stays one piece", {{0.0, 0.0}, {0.0, 0.0009}}, {0, 0}, {0, 9000}, {0.0f, 99.51688f}},
      // Estimated 99.95001 m with the larger of the end factors (99.94995 with the midpoint's): split at 99.95.
      {"the larger end factor and 99.95 split it",
       {{0.0, 60.0}, {0.0017895, 60.0000393}},
       {0, 8948, 17895},
       {600000000, 600000196, 600000393},
       {0.0f, 49.977535f, 99.94995f}},
      // Interior points from the stored ends divided by 1e7, the last one copied; short segments untouched.
      {"several pieces and a short tail",
       {{13.4567891, 52.4567891}, {13.4612345, 52.4543210}, {13.4612345, 52.4543211}},
       {134567891, 134576782, 134585673, 134594563, 134603454, 134612345, 134612345},
       {524567891, 524562955, 524558019, 524553082, 524548146, 524543210, 524543211},
       {0.0f, 81.66797f, 163.33644f, 245.00786f, 326.67734f, 408.3473f, 408.3584f}},
      {"zero-length geometry", {{1.0, 1.0}, {1.0, 1.0}, {1.0, 1.0}}, {10000000, 10000000, 10000000},
       {10000000, 10000000, 10000000}, {0.0f, 0.0f, 0.0f}},
      // Across the antimeridian the piece count comes from the short way round but the points follow the raw
      // longitude difference: the literal behaviour, pinned until it is decided otherwise.
      {"antimeridian, literal",
       {{179.999, 0.0}, {-179.999, 0.0}},
       {1799990000, 599996667, -599996667, -1799990000},
       {0, 0, 0, 0},
       {}},
  };
  // Each case is a single edge, so the geometry offsets must be {0, point count}. An empty
  // cumulative list leaves that array unchecked, which only the antimeridian case uses.
  for (const auto& c : cases) {
    Input in;
    in.vertex_count = 2;
    in.edge(0, 1, 1.0, c.points);
    auto built = in.build();
    ASSERT_TRUE(built.ok()) << c.name;
    const StreetGraph& g = built.value();
    EXPECT_EQ(vec(g.longitudes_e7()), c.lon_e7) << c.name;
    EXPECT_EQ(vec(g.latitudes_e7()), c.lat_e7) << c.name;
    if (!c.cumulative.empty()) {
      EXPECT_EQ(vec(g.cumulative_meters()), c.cumulative) << c.name;
    }
    EXPECT_EQ(vec(g.geometry_offsets()), (std::vector<std::uint32_t>{0, static_cast<std::uint32_t>(c.lon_e7.size())}))
        << c.name;
  }
}

TEST(StreetGraph, ErrorsInCheckOrder) {
  // A valid base: two edges over five points, one link; each case breaks something.
  auto base = [] {
    Input in;
    in.vertex_count = 3;
    in.stop_count = 2;
    in.edge(0, 1, 10.0, {{0.0, 0.0}, {0.0001, 0.0}}).edge(1, 2, 20.0, {{0.0001, 0.0}, {0.0002, 0.0}, {0.0003, 0.0}});
    in.links = {{0.5, 1.0, 1, 1}};
    return in;
  };
  struct Case {
    const char* name;
    void (*mutate)(Input&);
    const char* message;  // nullptr: builds
  };
  // Taken together, the cases give this order. First the offsets are checked against the arrays.
  // Then, edge by edge, come the offset step, the point count, non-finite values anywhere in the
  // edge, coordinate range, endpoints and length. The links are checked only after every edge:
  // edge index, then stop, then fraction and connector.
  const Case cases[] = {
      {"valid", [](Input&) {}, nullptr},
      {"offsets one short", [](Input& in) { in.offsets.pop_back(); },
       "coordinate offsets do not match the coordinate arrays"},
      {"offsets empty", [](Input& in) { in.offsets.clear(); }, "coordinate offsets do not match the coordinate arrays"},
      {"offsets not from 0", [](Input& in) { in.offsets[0] = 1; },
       "coordinate offsets do not match the coordinate arrays"},
      {"one longitude more, before any edge", [](Input& in) {
         in.lon.push_back(0.0);
         // lon is now one longer than lat, so the array sizes disagree before edge 0's bad length
         // is looked at.
         in.edges[0].meters = -1.0;
       },
       "coordinate offsets do not match the coordinate arrays"},
      {"last offset short of the points", [](Input& in) { in.offsets.back() = 4; },
       "coordinate offsets do not match the coordinate arrays"},
      {"offsets going back at edge 1, after edge 0's checks pass", [](Input& in) {
         // The added third edge keeps one offset per edge plus one and ends at the 5 points. Edge
         // 1's range from 3 back to 2 is only caught when edge 1's turn comes.
         in.offsets = {0, 3, 2, 5};
         in.edges.push_back({0, 1, 1.0});
       },
       "coordinate offsets do not match the coordinate arrays"},
      {"offsets going back at edge 1 lose to an edge 0 error", [](Input& in) {
         in.offsets = {0, 3, 2, 5};
         in.edges.push_back({0, 1, 1.0});
         in.edges[0].from = 3;
       },
       "edge 0 has an endpoint out of range (3 vertices)"},
      {"an offset past the points", [](Input& in) {
         // The last offset matches the 5 points, but edge 0 claims 6 of them.
         in.offsets = {0, 6, 5};
       },
       "coordinate offsets do not match the coordinate arrays"},
      {"one point", [](Input& in) { in.offsets[1] = 1; }, "edge 0 has fewer than two geometry coordinates"},
      {"too few points before a non-finite one", [](Input& in) {
         in.offsets[1] = 1;
         in.lat[0] = kNan;
       },
       "edge 0 has fewer than two geometry coordinates"},
      {"NaN latitude", [](Input& in) { in.lat[4] = kNan; }, "edge 1 has a non-finite coordinate"},
      {"infinite longitude", [](Input& in) { in.lon[1] = -kInf; }, "edge 0 has a non-finite coordinate"},
      {"non-finite before endpoint", [](Input& in) {
         in.lon[2] = kInf;
         in.edges[1].to = 9;
       },
       "edge 1 has a non-finite coordinate"},
      {"latitude past the pole", [](Input& in) { in.lat[4] = 90.0000001; }, "edge 1 has a coordinate out of range"},
      {"longitude past -180", [](Input& in) { in.lon[0] = -180.5; }, "edge 0 has a coordinate out of range"},
      // Stored, this one would have been clamped to 214.7483647 degrees.
      {"1e300 longitude", [](Input& in) { in.lon[3] = 1e300; }, "edge 1 has a coordinate out of range"},
      {"a NaN anywhere in the edge before its range", [](Input& in) {
         in.lat[2] = -91.0;
         in.lon[4] = kNan;
       },
       "edge 1 has a non-finite coordinate"},
      {"range before endpoint", [](Input& in) {
         in.lat[3] = 120.0;
         in.edges[1].to = 9;
       },
       "edge 1 has a coordinate out of range"},
      {"an edge 0 error before edge 1's range", [](Input& in) {
         in.lat[3] = 120.0;
         in.edges[0].meters = -1.0;
       },
       "edge 0 has a negative or non-finite length"},
      {"poles and the antimeridian themselves", [](Input& in) {
         // The pole latitudes and both antimeridian longitudes are inside the accepted range, so
         // the bounds are inclusive.
         in.lat[0] = in.lat[1] = 90.0;
         in.lat[2] = in.lat[3] = in.lat[4] = -90.0;
         in.lon[2] = -180.0;
         in.lon[3] = in.lon[4] = 180.0;
       },
       nullptr},
      {"endpoint equal to the count", [](Input& in) { in.edges[1].to = 3; },
       "edge 1 has an endpoint out of range (3 vertices)"},
      {"endpoint before length", [](Input& in) {
         in.edges[0].from = 7;
         in.edges[0].meters = kNan;
       },
       "edge 0 has an endpoint out of range (3 vertices)"},
      {"NaN length", [](Input& in) { in.edges[0].meters = kNan; }, "edge 0 has a negative or non-finite length"},
      {"negative length", [](Input& in) { in.edges[1].meters = -0.5; }, "edge 1 has a negative or non-finite length"},
      {"infinite length", [](Input& in) { in.edges[1].meters = kInf; }, "edge 1 has a negative or non-finite length"},
      {"-0.0 and 0.0 lengths", [](Input& in) {
         // A length of -0.0 passes, so the length check does not reject on the sign bit alone.
         in.edges[0].meters = -0.0;
         in.edges[1].meters = 0.0;
       },
       nullptr},
      {"first failing edge wins", [](Input& in) {
         in.edges[0].meters = -1.0;
         in.edges[1].from = 5;
       },
       "edge 0 has a negative or non-finite length"},
      {"an edge error wins over a link error", [](Input& in) {
         in.edges[1].meters = -1.0;
         in.links[0].edge = 9;
       },
       "edge 1 has a negative or non-finite length"},
      {"link edge equal to the count", [](Input& in) { in.links[0].edge = 2; },
       "stop link 0 references an edge out of range (2 edges)"},
      {"link edge before stop", [](Input& in) {
         // The new link sets both its edge (4 of 2) and its stop (9 of 2) out of range, and the
         // edge error is the one reported.
         in.links.push_back({0.5, 0.0, 0, 0});
         in.links[1].edge = 4;
         in.links[1].stop = 9;
       },
       "stop link 1 references an edge out of range (2 edges)"},
      {"stop equal to the count names the stop", [](Input& in) {
         in.links.push_back({0.5, 0.0, 2, 0});
       },
       "stop index 2 is out of range (2 stops)"},
      {"stop before fraction", [](Input& in) {
         in.links[0].stop = 7;
         in.links[0].fraction = 2.0;
       },
       "stop index 7 is out of range (2 stops)"},
      {"fraction above 1", [](Input& in) { in.links[0].fraction = 1.5; },
       "stop link 0 has a fraction outside [0, 1] or an invalid connector"},
      {"fraction below 0", [](Input& in) { in.links[0].fraction = -0.25; },
       "stop link 0 has a fraction outside [0, 1] or an invalid connector"},
      {"NaN fraction", [](Input& in) { in.links[0].fraction = kNan; },
       "stop link 0 has a fraction outside [0, 1] or an invalid connector"},
      {"negative connector", [](Input& in) { in.links[0].connector = -1.0; },
       "stop link 0 has a fraction outside [0, 1] or an invalid connector"},
      {"NaN connector", [](Input& in) { in.links[0].connector = kNan; },
       "stop link 0 has a fraction outside [0, 1] or an invalid connector"},
      {"infinite connector on the second link", [](Input& in) {
         in.links.push_back({0.0, kInf, 0, 0});
       },
       "stop link 1 has a fraction outside [0, 1] or an invalid connector"},
      {"fraction 0 and 1, connector 0 and -0", [](Input& in) {
         // The fraction's ends 0 and 1 are both accepted, and so are connectors of -0.0 and 0.0.
         in.links = {{0.0, -0.0, 0, 0}, {1.0, 0.0, 1, 1}};
       },
       nullptr},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh base, so one case's change cannot leak into the next.
    Input in = base();
    c.mutate(in);
    auto built = in.build();
    if (c.message == nullptr) {
      EXPECT_TRUE(built.ok()) << c.name << ": " << (built.ok() ? "" : built.error().display());
    } else {
      ASSERT_FALSE(built.ok()) << c.name;
      EXPECT_EQ(built.error().display(), c.message) << c.name;
    }
  }
}

TEST(StreetGraph, EveryErrorText) {
  using K = StreetGraphError::Kind;
  struct Case {
    StreetGraphError error;
    const char* text;
  };
  // The number after the kind becomes the edge, link or stop number in the text, and the next one
  // becomes the count in brackets. A count of 4294967295 prints in full.
  const Case cases[] = {
      {{K::OffsetsMismatch}, "coordinate offsets do not match the coordinate arrays"},
      {{K::TooFewCoordinates, 4}, "edge 4 has fewer than two geometry coordinates"},
      {{K::NonFiniteCoordinate, 5}, "edge 5 has a non-finite coordinate"},
      {{K::CoordinateOutOfRange, 11}, "edge 11 has a coordinate out of range"},
      {{K::EndpointOutOfRange, 6, 4294967295u}, "edge 6 has an endpoint out of range (4294967295 vertices)"},
      {{K::BadEdgeLength, 7}, "edge 7 has a negative or non-finite length"},
      {{K::LinkEdgeOutOfRange, 8, 0}, "stop link 8 references an edge out of range (0 edges)"},
      {{K::LinkStopOutOfRange, 9, 3}, "stop index 9 is out of range (3 stops)"},
      {{K::BadLinkFraction, 10}, "stop link 10 has a fraction outside [0, 1] or an invalid connector"},
      {{K::TooManyPoints}, "densified street geometry exceeds 2^32 - 1 points"},
      {{K::MappedArrayInvalid}, "a mapped street array is out of bounds or misaligned"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(StreetGraph, EmptyNetwork) {
  Input in;
  auto built = in.build();
  ASSERT_TRUE(built.ok());
  const StreetGraph& g = built.value();
  EXPECT_EQ(g.vertex_count(), 0u);
  EXPECT_EQ(g.edge_count(), 0u);
  // With no vertices and no edges both offset arrays still hold their leading 0, and the index has
  // a single empty level.
  EXPECT_EQ(vec(g.adjacency_offsets()), std::vector<std::uint32_t>{0});
  EXPECT_EQ(vec(g.geometry_offsets()), std::vector<std::uint32_t>{0});
  EXPECT_TRUE(g.index().boxes.empty());
  EXPECT_EQ(vec(g.index().level_bounds), (std::vector<std::uint32_t>{0, 0}));

  in.stop_count = 1;
  in.links = {{0.0, 0.0, 0, 0}};
  auto linked = in.build();
  ASSERT_FALSE(linked.ok());
  // A link on a graph with no edges names link 0 and an edge count of 0.
  EXPECT_EQ(linked.error(), (StreetGraphError{StreetGraphError::Kind::LinkEdgeOutOfRange, 0, 0}));
}

TEST(StreetGraph, RenumberingSelfLoopsAndUnusedVertices) {
  Input in;
  in.vertex_count = 6;
  in.stop_count = 1;
  // Input vertex 4 is first met (west end); 0, 2 and 5 are no edge's endpoint.
  in.edge(3, 3, 7.0, {{0.0005, 0.0}, {0.0006, 0.0001}, {0.0005, 0.0}})  // a self-loop in the middle
      .edge(4, 1, 5.0, {{0.0, 0.0}, {0.0001, 0.0}})
      .edge(1, 3, 6.0, {{0.0001, 0.0}, {0.0005, 0.0}});
  in.links = {{0.5, 2.0, 0, 0}};
  auto built = in.build();
  ASSERT_TRUE(built.ok());
  const StreetGraph& g = built.value();
  // Internal edges west to east: (4,1), (1,3), the loop; vertices 4 -> 0, 1 -> 1, 3 -> 2, then 0, 2, 5 -> 3, 4, 5.
  EXPECT_EQ(vec(g.edge_endpoints()), (std::vector<std::uint32_t>{0, 1, 1, 2, 2, 2}));
  EXPECT_EQ(vec(g.edge_meters()), (std::vector<double>{5.0, 6.0, 7.0}));
  // Vertex 2 owns three half-edges: edge 1's back to vertex 1 and both half-edges of the
  // self-loop. Vertices 3 to 5 own none.
  EXPECT_EQ(vec(g.adjacency_offsets()), (std::vector<std::uint32_t>{0, 1, 3, 6, 6, 6, 6}));
  EXPECT_EQ(vec(g.half_edge_targets()), (std::vector<std::uint32_t>{1, 0, 2, 1, 2, 2}));
  EXPECT_EQ(vec(g.half_edge_edges()), (std::vector<std::uint32_t>{0, 0, 1, 1, 2, 2}));
  // The link on the loop now names internal edge 2, whose two ends are both vertex 2. The loop
  // gives one vertex-link entry, not two.
  EXPECT_EQ(vec(g.links()), (std::vector<StoredLink>{{0, 2, 0.5, 2.0, 2, 2}}));
  EXPECT_EQ(vec(g.vertex_links()), (std::vector<VertexLink>{{2, 0}}));
  for (std::uint32_t v = 3; v < 6; ++v) EXPECT_EQ(g.half_edges(v).begin, g.half_edges(v).end);
}

TEST(StreetGraph, EdgeOrderTieBreaks) {
  // Eight edges with the same first point (so the same Hilbert key): the order falls to the last point, the
  // length's bit pattern (-0.0 last), the input ends and then the point sequences, where a prefix comes first.
  Input in;
  in.vertex_count = 3;
  const std::pair<double, double> o{0.0, 0.0}, n{0.0, 0.0005};
  in.edge(0, 1, 5.0, {o, n})                    // A
      .edge(0, 1, -0.0, {o, n})                 // B
      .edge(0, 1, 0.0, {o, n})                  // C
      .edge(0, 2, 5.0, {o, n})                  // D
      .edge(0, 1, 5.0, {o, {0.0001, 0.0}, n})   // E
      .edge(0, 1, 5.0, {o, {-0.0001, 0.0}, n})  // F
      .edge(1, 0, 5.0, {o, {-0.0001, 0.0}})     // G: an earlier last point
      .edge(0, 1, 5.0, {o, n, n});              // H: A with its last point repeated
  auto built = in.build();
  ASSERT_TRUE(built.ok());
  const StreetGraph& g = built.value();
  // Expected: G, C, F, A, H, E, D, B. Identify each by its length sign, point count and second longitude.
  struct Seen {
    double meters;
    bool negative;
    std::uint32_t points;
    std::int32_t second_lon;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  // Each edge is recognised by its length and sign, its densified point count and its second
  // point's longitude. None of these edges is long enough to be split, so their points are the
  // input points.
  for (std::uint32_t e = 0; e < g.edge_count(); ++e) {
    IndexRange r = g.edge_points(e);
    seen.push_back({g.meters(e), std::signbit(g.meters(e)), r.end - r.begin, g.longitudes_e7()[r.begin + 1]});
  }
  const std::vector<Seen> expected{{5.0, false, 2, -1000}, {0.0, false, 2, 0},    {5.0, false, 3, -1000},
                                   {5.0, false, 2, 0},     {5.0, false, 3, 0},    {5.0, false, 3, 1000},
                                   {5.0, false, 2, 0},     {-0.0, true, 2, 0}};
  EXPECT_EQ(seen, expected);
  // D (input to = 2) is the seventh edge; G's far end is input vertex 0, which G meets second.
  EXPECT_EQ(g.edge_to(6), 2u);
  EXPECT_EQ(g.edge_from(0), 0u);
  EXPECT_EQ(g.edge_to(0), 1u);
}

TEST(StreetGraph, SameInputSameGraphWhateverTheEdgeOrder) {
  std::mt19937 rng(5);
  Input in;
  in.vertex_count = 40;
  in.stop_count = 10;
  std::uniform_int_distribution<std::uint32_t> vertex(0, 29);
  std::uniform_real_distribution<double> coord(-0.01, 0.01), metres(0.0, 500.0);
  // Endpoints are drawn only from vertices 0 to 29 of 40, so ten vertices stay unused, and the
  // coordinates stay within about a kilometre.
  for (int e = 0; e < 60; ++e) {
    std::vector<std::pair<double, double>> points;
    int count = 2 + static_cast<int>(rng() % 3);
    for (int p = 0; p < count; ++p) points.push_back({13.4 + coord(rng), 52.5 + coord(rng)});
    in.edge(vertex(rng), vertex(rng), metres(rng), points);
  }
  // Link j uses fraction 0.1 * (j % 10), connector j, stop j % 10 and input edge 2j, which stays
  // below the 60 edges.
  for (std::uint32_t j = 0; j < 25; ++j) in.links.push_back({0.1 * (j % 10), 1.0 * j, j % 10, j * 2});
  auto first = in.build();
  auto second = in.build();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  expect_same_arrays(first.value(), second.value());

  // Shuffling the input edges (links follow their edge) gives the same graph.
  std::vector<std::uint32_t> perm(in.edges.size());
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin(), perm.end(), rng);
  Input shuffled;
  shuffled.vertex_count = in.vertex_count;
  shuffled.stop_count = in.stop_count;
  std::vector<std::uint32_t> new_position(perm.size());
  // perm[k] is the input edge placed at position k, and new_position inverts it so that each link
  // can be moved to its edge's new index.
  for (std::uint32_t k = 0; k < perm.size(); ++k) {
    std::uint32_t i = perm[k];
    new_position[i] = k;
    std::vector<std::pair<double, double>> points;
    for (std::uint32_t p = in.offsets[i]; p < in.offsets[i + 1]; ++p) points.push_back({in.lon[p], in.lat[p]});
    shuffled.edge(in.edges[i].from, in.edges[i].to, in.edges[i].meters, points);
  }
  for (StopLink l : in.links) {
    l.edge = new_position[l.edge];
    shuffled.links.push_back(l);
  }
  auto third = shuffled.build();
  ASSERT_TRUE(third.ok());
  expect_same_arrays(first.value(), third.value());

  // Structural invariants: both half-edges of every edge, in ascending edge order per vertex.
  const StreetGraph& g = first.value();
  // Every edge must appear exactly twice across all vertices' half-edge lists. A self-loop's two
  // half-edges both sit at its one vertex.
  std::vector<int> seen(g.edge_count(), 0);
  for (std::uint32_t v = 0; v < g.vertex_count(); ++v) {
    IndexRange r = g.half_edges(v);
    for (std::uint32_t h = r.begin; h < r.end; ++h) {
      std::uint32_t e = g.half_edge_edges()[h];
      if (h > r.begin) {
        EXPECT_LE(g.half_edge_edges()[h - 1], e);
      }
      ++seen[e];
      EXPECT_TRUE(g.edge_from(e) == v || g.edge_to(e) == v);
      EXPECT_EQ(g.half_edge_meters()[h], g.meters(e));
    }
  }
  for (int count : seen) EXPECT_EQ(count, 2);
}

// The placement checks of a graph laid over a mapping, called directly: the worked example's section in a file
// whose length is 3 past a multiple of 4, so that an aligned 4-byte array can end one byte past the mapping.
TEST(StreetGraph, MappedPlacementChecks) {
  const StreetGraph owned = worked_example().build().value();
  const StreetSection section = encode_street_section(export_street_arrays(owned));
  std::vector<std::byte> file = section.bytes;
  // The section is a whole number of 4-byte words, so three zero bytes make the file length 3 past
  // a multiple of 4.
  ASSERT_EQ(file.size() % 4, 0u);
  file.resize(file.size() + 3, std::byte{0});
  // The process id keeps concurrent runs apart. The file is removed right after mapping, and every
  // later check reads only through the mapping.
  const auto path = std::filesystem::temp_directory_path() / ("pelmor-mapped-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  auto opened = FileMapping::map_file(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const MappingHandle mapping = opened.value().mapping;
  ASSERT_EQ(mapping->bytes().size(), file.size());
  const std::uint64_t size = file.size();
  const auto saved = mapped_array_views(section.arrays, 0);
  // Array 11 holds the index items and array 10 the index boxes, as the cases below use them. More
  // than 4 box ints means the root has children.
  const std::uint64_t items = saved[11].count, boxes = saved[10].count;
  ASSERT_EQ(boxes % 4, 0u);
  ASSERT_GT(boxes, 4u);

  using Views = std::array<MappedArray, 12>;
  struct Case {
    const char* what;
    std::function<void(Views&)> change;
    bool ok;
  };
  // Each MappedArray is an (offset, count) pair. An array fails if it ends past the mapping,
  // starts off its element size's alignment (even when empty), has a count whose bytes do not fit,
  // or has a box count that is not four times the node count implied by the items. The count of
  // 2^62 is refused. The array ending at size - 3 just fits, since the section ends there.
  const Case cases[] = {
      {"as saved", [](Views&) {}, true},
      {"box count 6", [](Views& v) { v[10].count = 6; }, false},
      {"F64 array 4 but not 8 bytes aligned", [](Views& v) { v[2].offset += 4; }, false},
      {"array ending one byte past the mapping", [&](Views& v) { v[11].offset = size + 1 - 4 * items; }, false},
      {"array ending at the last aligned place", [&](Views& v) { v[11].offset = size - 3 - 4 * items; }, true},
      {"element count overflowing its bytes", [](Views& v) { v[7].count = std::uint64_t{1} << 62; }, false},
      {"box count disagreeing with the level bounds", [&](Views& v) { v[10].count = boxes - 4; }, false},
      {"empty F64 array at a misaligned start", [](Views& v) { v[5] = {4, 0}; }, false},
      {"empty array at an aligned start", [](Views& v) { v[5] = {8, 0}; }, true},
      {"empty graph", [](Views& v) {
         // Every array empty at offset 0, except ids 0 and 6 with one element each, is accepted as
         // a graph.
         for (std::size_t id = 0; id < v.size(); ++id) v[id] = {0, id == 0 || id == 6 ? 1u : 0u};
       }, true},
  };
  for (const Case& c : cases) {
    Views views = saved;
    c.change(views);
    // The links come from the owned graph, and only the arrays named by the views are read from
    // the mapping.
    auto graph = street_graph_from_mapped(vec(owned.links()), mapping, views);
    ASSERT_EQ(graph.ok(), c.ok) << c.what;
    if (!graph.ok()) {
      EXPECT_EQ(graph.error(), StreetGraphError{StreetGraphError::Kind::MappedArrayInvalid}) << c.what;
      continue;
    }
    const StreetGraph& g = graph.value();
    EXPECT_TRUE(g.mapped()) << c.what;
    // The level bounds are not among the views; they are recomputed from the item count, two
    // numbers per leaf.
    EXPECT_EQ(vec(g.index().level_bounds), index_level_bounds(static_cast<std::uint32_t>(views[11].count / 2)))
        << c.what;
  }
  // Laid over the bytes as saved, the graph is the owned one, its level bounds recomputed.
  expect_same_arrays(street_graph_from_mapped(vec(owned.links()), mapping, saved).value(), owned);
}

TEST(StreetGraph, DensifiedPointsBeyondU32AreRefusedBeforeAllocating) {
  // About 201,000 pieces per pole-to-pole edge: 22,000 of them come to 4.4e9 points, counted before anything is
  // allocated for them (or this test would need 50 GB).
  Input in;
  in.vertex_count = 2;
  in.stop_count = 1;
  for (int e = 0; e < 22000; ++e) in.edge(0, 1, 1.0, {{0.0, -89.9}, {0.0, 89.9}});
  auto built = in.build();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), StreetGraphError{StreetGraphError::Kind::TooManyPoints});
  // Every link is checked first.
  in.links = {{0.5, 0.0, 1, 0}};
  built = in.build();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().display(), "stop index 1 is out of range (1 stops)");
}

TEST(StreetGraph, ThePollStopsTheBuildAtAnyAsk) {
  // An edge from the equator to 20 degrees north densifies into about 22,000 points: every long phase asks.
  Input in;
  in.vertex_count = 2;
  in.edge(0, 1, 1.0, {{0.0, 0.0}, {0.0, 20.0}}).edge(1, 0, 1.0, {{0.0, 20.0}, {0.0001, 20.0}});
  auto plain = in.build();
  ASSERT_TRUE(plain.ok());
  ASSERT_GT(plain.value().point_count(), 22000u);
  std::size_t asks = 0;
  // A poll that always returns false must leave the result identical to the unpolled build, and
  // the count of its calls gives the number of asks.
  auto polled = build_street_graph(in.vertex_count, in.stop_count, in.edges, in.offsets, in.lon, in.lat, in.links,
                                   [&] { return ++asks, false; });
  ASSERT_TRUE(polled.ok());
  expect_same_arrays(plain.value(), polled.value());
  ASSERT_GE(asks, 10u);
  // The build must stop on the first, a middle and the last ask. asked must then equal stop_at
  // exactly, so no ask follows a true and the build throws Stopped instead of returning.
  for (std::size_t stop_at : {std::size_t{1}, asks / 2, asks}) {
    std::size_t asked = 0;
    EXPECT_THROW(build_street_graph(in.vertex_count, in.stop_count, in.edges, in.offsets, in.lon, in.lat, in.links,
                                    [&] { return ++asked == stop_at; }),
                 Stopped)
        << stop_at;
    EXPECT_EQ(asked, stop_at);
  }
  // Invalid input is refused without asking.
  in.lat[1] = 90.5;
  asks = 0;
  auto refused = build_street_graph(in.vertex_count, in.stop_count, in.edges, in.offsets, in.lon, in.lat, in.links,
                                    [&] { return ++asks, true; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(asks, 0u);
}

TEST(StreetGraph, RandomInputsBuildOrFailCleanly) {
  std::mt19937 rng(99);
  // pick draws 0 to n - 1 by modulo; rare fires about once in 25 calls.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const double specials[] = {0.0, -0.0, 1.0, -1.0, kNan, kInf, -kInf, 0.5, 1e300, -1e300, 200.0, -91.0};
  const double coordinate_specials[] = {kNan, kInf, -kInf, -0.0, 0.05, -0.03};
  int built_count = 0, failed_count = 0;
  for (int round = 0; round < 2000; ++round) {
    // Mostly plausible lists with a rare defect of any kind: bad indices, offsets, numbers and lengths.
    auto rare = [&] { return pick(25) == 0; };
    auto number = [&](double usual) { return rare() ? specials[pick(12)] : usual; };
    // Far coordinates densify into thousands of points each: kept to a few kilometres here.
    auto coordinate = [&] { return rare() ? coordinate_specials[pick(6)] : (pick(2001) - 1000) * 0.00001; };
    Input in;
    in.vertex_count = static_cast<std::uint32_t>(pick(8));
    in.stop_count = static_cast<std::uint32_t>(pick(5));
    int edges = pick(6);
    for (int e = 0; e < edges; ++e) {
      // With a vertex count of 0, the max keeps the draw legal, but any edge then has an endpoint
      // out of range and the build must fail.
      auto vertex = [&] { return static_cast<std::uint32_t>(rare() ? pick(12) : pick(std::max(1, int(in.vertex_count)))); };
      std::vector<std::pair<double, double>> points;
      int count = rare() ? pick(2) : 2 + pick(3);
      for (int p = 0; p < count; ++p)
        points.push_back({coordinate(), coordinate()});
      in.edge(vertex(), vertex(), number(pick(500) * 1.0), points);
    }
    // The rare defects after the edges lengthen lat, overwrite an offset, drop the last offset or
    // add one more, each of which breaks the offsets check.
    if (rare()) in.lat.push_back(0.0);
    if (rare()) in.offsets[static_cast<std::size_t>(pick(static_cast<int>(in.offsets.size())))] = pick(40);
    if (rare()) in.offsets.pop_back();
    if (rare()) in.offsets.push_back(static_cast<std::uint32_t>(pick(40)));
    int links = pick(4);
    for (int j = 0; j < links; ++j)
      in.links.push_back({number(pick(11) * 0.1), number(pick(30) * 1.0),
                          static_cast<std::uint32_t>(rare() ? pick(9) : pick(std::max(1, int(in.stop_count)))),
                          static_cast<std::uint32_t>(rare() ? pick(9) : pick(std::max(1, edges)))});
    auto built = in.build();
    if (!built.ok()) {
      EXPECT_FALSE(built.error().display().empty());
      ++failed_count;
      continue;
    }
    ++built_count;
    const StreetGraph& g = built.value();
    // A successful build keeps the edge, vertex and link counts. Every stored link's ends must be
    // the ends of its internal edge.
    ASSERT_EQ(g.edge_count(), in.edges.size());
    ASSERT_EQ(g.vertex_count(), in.vertex_count);
    ASSERT_EQ(g.geometry_offsets().back(), g.point_count());
    ASSERT_EQ(g.links().size(), in.links.size());
    for (const StoredLink& l : g.links()) {
      ASSERT_LT(l.edge, g.edge_count());
      EXPECT_EQ(l.from, g.edge_from(l.edge));
      EXPECT_EQ(l.to, g.edge_to(l.edge));
    }
  }
  // Both outcomes occur often enough for the test to mean something.
  EXPECT_GT(built_count, 100);
  EXPECT_GT(failed_count, 100);
}

}  // namespace streets_graph_tests
