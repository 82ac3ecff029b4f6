// Linking stop and point lists to the streets for the matrix and frontier callers, and the final walk of the
// door-to-door travel times: arrivals at stops become arrivals at their coordinates.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "python/points.h"

using namespace pelmor;
using namespace pelmor::py;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// One street of three 100 m edges along a parallel (vertices about 68 m apart on the map) and a lone edge 1.1 km
// north with no stop on it. Stops: A has no coordinate but is linked halfway along the first edge; B sits on
// vertex 0 and C on vertex 1, each linked there; D lies 5 km away and is linked at the street's far end; E lies on
// the lone edge and is linked nowhere. At 1 m/s within 250 s, B walks to A, B and C, C walks to A, B, C and D.
enum : std::uint32_t { A, B, C, D, E };
constexpr double kSpeed = 1.0, kCutoff = 250.0, kSnap = 1600.0;

struct Street {
  Network net;
  StreetGraph graph = make_graph();

  static StreetGraph make_graph() {
    const StreetEdge edges[] = {{0, 1, 100.0}, {1, 2, 100.0}, {2, 3, 100.0}, {4, 5, 100.0}};
    const std::uint32_t offsets[] = {0, 2, 4, 6, 8};
    const double lon[] = {13.4, 13.401, 13.401, 13.402, 13.402, 13.403, 13.4, 13.401};
    const double lat[] = {52.5, 52.5, 52.5, 52.5, 52.5, 52.5, 52.51, 52.51};
    const StopLink links[] = {{0.0, 0.0, B, 0}, {0.0, 0.0, C, 1}, {1.0, 0.0, D, 2}, {0.5, 0.0, A, 0}};
    auto g = build_street_graph(6, 5, edges, offsets, lon, lat, links);
    if (!g.ok()) ADD_FAILURE() << g.error().display();
    return std::move(g).value();
  }

  Street() {
    auto stop = [&](std::optional<double> lat, std::optional<double> lon) {
      gtfs::Stop s;
      s.id = std::string(1, static_cast<char>('A' + net.feed.stops.size()));
      s.latitude = lat;
      s.longitude = lon;
      net.feed.stops.push_back(s);
    };
    stop(std::nullopt, 13.4);
    stop(52.5, 13.4);
    stop(52.5, 13.401);
    stop(52.545, 13.4);
    stop(52.51, 13.4005);
    net.timetable.timetable.stop_count = 5;
  }

  // The per-point linking of a stop's own coordinate, which the list forms must reproduce.
  PointStops fold(std::uint32_t stop) const {
    auto p = stop_coordinate(net, stop);
    return link_point_fold(graph, {std::get<0>(*p), std::get<1>(*p)}, kSpeed, kCutoff, kSnap);
  }
};

std::vector<LinkTriple> triples(const std::vector<ReachedStop>& links) {
  std::vector<LinkTriple> out;
  for (const ReachedStop& r : links) out.push_back({r.stop, r.seconds, r.meters});
  return out;
}

// (position or stop, seconds) of each walk, the metres checked to be the seconds at 1 m/s.
template <class W>
std::vector<std::pair<std::uint32_t, std::uint32_t>> keys(const std::vector<W>& walks) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const W& w : walks) {
    EXPECT_NEAR(w.meters, w.seconds, 1e-6);
    if constexpr (requires { w.position; })
      out.emplace_back(w.position, w.seconds);
    else
      out.emplace_back(w.stop, w.seconds);
  }
  return out;
}
using Keys = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST(ValidatePoints, NamesTheFirstNonFinitePoint) {
  struct Case {
    const char* name;
    std::vector<Coordinate> points;
    const char* message;  // null when the points pass
  };
  const Case cases[] = {
      {"empty", {}, nullptr},
      {"finite, extremes and -0", {{90.0, 180.0}, {-0.0, -180.0}, {1e-300, 0.0}}, nullptr},
      {"NaN lon before inf lat", {{0.0, 0.0}, {1.0, kNan}, {kInf, 0.0}}, "point 1 has non-finite coordinates"},
      {"first point", {{kInf, 0.0}, {0.0, kNan}}, "point 0 has non-finite coordinates"},
      {"-inf lon last", {{0.0, 0.0}, {0.0, 0.0}, {0.0, -kInf}}, "point 2 has non-finite coordinates"},
      {"NaN lat", {{kNan, 13.4}}, "point 0 has non-finite coordinates"},
  };
  for (const Case& c : cases) {
    std::string got = "passes";
    try {
      validate_points(c.points);
    } catch (const UserError& e) {
      EXPECT_EQ(e.kind, UserError::Kind::Value) << c.name;
      got = e.message;
    }
    EXPECT_EQ(got, c.message ? c.message : "passes") << c.name;
  }
}

TEST(AnyStopSnaps, TrueOnlyForAStopWhoseCoordinateSnaps) {
  Street st;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> stops;
    double max_snap_distance;
    bool want;
  };
  const Case cases[] = {
      {"no stops", {}, kSnap, false},
      {"no coordinate", {A}, kSnap, false},
      {"too far", {D, A}, kSnap, false},
      {"a later stop snaps", {A, D, E}, kSnap, true},
      {"far stop within a larger distance", {D}, 10000.0, true},
      {"on the street within a metre", {B}, 1.0, true},
      {"negative", {B, C}, -1.0, false},
      {"NaN", {B}, kNan, false},
      {"infinite", {B}, kInf, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(any_stop_snaps(st.net, st.graph, c.stops, c.max_snap_distance), c.want) << c.name;
}

// Positions 0 and 4 are A (no coordinate), 2 is D (does not snap), 3 is E (snaps, reaches nothing).
const std::vector<std::uint32_t> kList{A, B, D, E, A, C};

TEST(LinkStopList, IndexesEachPositionUnderTheStopsItWalksTo) {
  Street st;
  auto index = link_stop_list(st.net, st.graph, kList, kSpeed, kCutoff, kSnap);
  ASSERT_EQ(index.size(), 5u);
  EXPECT_EQ(keys(index[A]), (Keys{{1, 50}, {5, 50}, {0, 0}, {4, 0}}));  // walks first, then A itself
  EXPECT_EQ(keys(index[B]), (Keys{{1, 0}, {5, 100}}));
  EXPECT_EQ(keys(index[C]), (Keys{{1, 100}, {5, 0}}));
  EXPECT_EQ(keys(index[D]), (Keys{{5, 200}}));
  EXPECT_TRUE(index[E].empty());
  // The walks are those of linking each position's coordinate on its own.
  for (std::uint32_t pos : {1u, 5u}) {
    const PointStops own = st.fold(kList[pos]);
    ASSERT_TRUE(own);
    for (const ReachedStop& r : *own) {
      bool found = false;
      for (const PositionWalk& w : index[r.stop]) found |= w == PositionWalk{pos, r.seconds, r.meters};
      EXPECT_TRUE(found) << "position " << pos << " stop " << r.stop;
    }
  }
}

TEST(LinkStopListKeyed, LinkedPositionsMatchPerPointLinkingOthersStandForThemselves) {
  Street st;
  auto keyed = link_stop_list_keyed(st.net, st.graph, kList, kSpeed, kCutoff, kSnap);
  ASSERT_EQ(keyed.links.size(), kList.size());
  ASSERT_EQ(keyed.linked.size(), kList.size());
  const std::vector<LinkTriple> self_a{{A, 0, 0.0}};
  EXPECT_EQ(keyed.links[0], self_a);
  EXPECT_FALSE(keyed.linked[0]);
  EXPECT_EQ(keyed.links[4], self_a);
  EXPECT_FALSE(keyed.linked[4]);
  EXPECT_EQ(keyed.links[2], (std::vector<LinkTriple>{{D, 0, 0.0}}));  // does not snap
  EXPECT_FALSE(keyed.linked[2]);
  EXPECT_TRUE(keyed.links[3].empty());  // snaps, reaches nothing
  EXPECT_TRUE(keyed.linked[3]);
  EXPECT_EQ(keyed.links[1], triples(*st.fold(B)));
  EXPECT_EQ(keys(keyed.links[1]), (Keys{{A, 50}, {B, 0}, {C, 100}}));
  EXPECT_TRUE(keyed.linked[1]);
  EXPECT_EQ(keyed.links[5], triples(*st.fold(C)));
  EXPECT_EQ(keys(keyed.links[5]), (Keys{{A, 50}, {B, 100}, {C, 0}, {D, 200}}));
  EXPECT_TRUE(keyed.linked[5]);
}

TEST(StopWalkingMatrix, RowsByOriginPositionEntriesByDestinationPosition) {
  Street st;
  const std::vector<std::uint32_t> origins{A, B, C, D, C};
  const std::vector<std::uint32_t> destinations{C, A, B, E, D, B};
  auto rows = stop_walking_matrix(st.net, st.graph, origins, destinations, kSpeed, kCutoff, kSnap);
  ASSERT_EQ(rows.size(), origins.size());
  EXPECT_TRUE(rows[0].empty());
  EXPECT_EQ(keys(rows[1]), (Keys{{0, 100}, {2, 0}, {5, 0}}));
  EXPECT_EQ(keys(rows[2]), (Keys{{0, 0}, {2, 100}, {5, 100}}));
  EXPECT_TRUE(rows[3].empty());
  EXPECT_EQ(rows[4], rows[2]);
}

TEST(PointLinks, UnsnappedIndicesAndLinkLists) {
  const std::vector<ReachedStop> walks{{12.5, 3, 13}, {0.0, 7, 0}};
  const std::vector<PointStops> links{std::nullopt, walks, std::nullopt, std::vector<ReachedStop>{}};
  EXPECT_EQ(unsnapped_indices(links), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(point_link_lists(links),
            (std::vector<std::vector<LinkTriple>>{{}, {{3, 13, 12.5}, {7, 0, 0.0}}, {}, {}}));
  EXPECT_TRUE(unsnapped_indices({}).empty());
  EXPECT_TRUE(point_link_lists({}).empty());
}

using Row = std::vector<std::optional<std::uint32_t>>;

TEST(RelaxFinalWalk, ReadsTheArrivalsBeforeAnyWalkAndSkipsOverflows) {
  // 0: no coordinate, keeps its arrival. 1: walks from 0 (+30) and from itself (+50). 2: walks from 1 only, which
  // must read 1's arrival before its own walk (no chaining). 3: an empty list, so unreached although reached.
  // 4: its only walk overflows; 5: its walk would land exactly on 4294967295; 6: walks from an unreached stop.
  Row arrivals{100, 120, std::nullopt, 500, 4294967290u, 4294967285u, 7};
  StopLinks links{std::nullopt,
                  std::vector<StopSeconds>{{1, 50}, {0, 30}},
                  std::vector<StopSeconds>{{1, 5}},
                  std::vector<StopSeconds>{},
                  std::vector<StopSeconds>{{4, 10}},
                  std::vector<StopSeconds>{{5, 10}, {4, 4}},
                  std::vector<StopSeconds>{{2, 0}}};
  relax_final_walk(arrivals, links);
  EXPECT_EQ(arrivals, (Row{100, 130, 125, std::nullopt, std::nullopt, 4294967294u, std::nullopt}));
}

TEST(RelaxFinalWalk, AStopWalkingToItselfAddsItsWalk) {
  Row arrivals{1000};
  relax_final_walk(arrivals, StopLinks{std::vector<StopSeconds>{{0, 30}}});
  EXPECT_EQ(arrivals, (Row{1030}));
}

}  // namespace
