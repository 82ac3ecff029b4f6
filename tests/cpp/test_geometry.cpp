/*
 * Tests the geometry layer: packing per-trip distances with their provenance, building leg
 * geometries from polylines and per-trip stop positions, finding a point at a measure, cutting a
 * leg between two stops, and writing WKB. The builders index results by timetable trip index, not
 * by row order. So most tests start from a five-trip timetable whose trip order differs from its
 * insertion order, and they feed rows in reverse. Each builder is expected to check its rows in
 * input order, report the first failure, and check trip coverage only after every row has passed.
 * A small WKB reader decodes output back so exact bits can be compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/geometry.h"

namespace geometry_tests {

using namespace pelmor;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const float kNaNf = std::numeric_limits<float>::quiet_NaN();
const float kInff = std::numeric_limits<float>::infinity();

// Five trips: 0..2 on a 3-stop pattern (departing 100, 200, 300), 3..4 on a 2-stop pattern. Sources are added
// out of order so that timetable trip indices differ from the order of insertion.
Timetable five_trips() {
  // The builder is made for 4 stops (0..3); pattern 0 visits stops 0, 1, 2 and pattern 1 visits
  // stops 2, 3.
  TimetableBuilder b(4);
  EXPECT_TRUE(b.add_pattern(std::vector<std::uint32_t>{0, 1, 2}, 0).ok());
  EXPECT_TRUE(b.add_pattern(std::vector<std::uint32_t>{2, 3}, 1).ok());
  auto trip = [&](std::uint32_t pattern, std::uint32_t start, std::uint32_t source) {
    std::vector<StopTime> times;
    // Pattern 0 trips get 3 stop times and pattern 1 trips get 2, each with arrival equal to
    // departure and 60 s apart; start 300 gives 300, 360, 420.
    for (std::uint32_t i = 0; i < (pattern == 0 ? 3u : 2u); ++i) times.push_back({start + 60 * i, start + 60 * i});
    EXPECT_TRUE(b.add_trip(pattern, std::move(times), source, 0).ok());
  };
  // Sources are 10..14 in insertion order, but the packing test expects trip_sources {12, 14, 11,
  // 13, 10}. That is pattern 0's trips by start (100, 200, 300) followed by pattern 1's (400,
  // 500).
  trip(1, 500, 10);
  trip(0, 300, 11);
  trip(0, 100, 12);
  trip(1, 400, 13);
  trip(0, 200, 14);
  return build_timetable(std::move(b));
}

// One valid row per trip index 0..4, each with as many distances as its pattern has stops and each
// with a different provenance, so reordered output can be told apart.
std::vector<TripDistanceRow> all_distances() {
  return {{0, {0, 100, 200}, DistanceProvenance::ShapeDist},
          {1, {0, 110, 220}, DistanceProvenance::CrowFly},
          {2, {0, 120, 240}, DistanceProvenance::MapMatched},
          {3, {5, 50}, DistanceProvenance::OsmRelation},
          {4, {6, 60}, DistanceProvenance::ShapeLinref}};
}

// A polyline along the equator with the given measures; longitudes 0, 1, 2, ...
Polyline along(std::vector<double> measures) {
  // Vertex i gets longitude i and latitude 0, so a point found at a measure shows directly which
  // vertex or fraction of a segment it came from.
  Polyline p;
  for (std::size_t i = 0; i < measures.size(); ++i) {
    p.longitudes.push_back(static_cast<double>(i));
    p.latitudes.push_back(0.0);
  }
  p.measures = std::move(measures);
  return p;
}

// Rows are {trip, polyline, positions}, one per trip. Trip 2 runs on the polyline with a repeated
// measure, trip 3 on the 2-vertex one, and each positions list has its pattern's stop count and
// lies within its polyline's measures.
std::vector<LegGeometryRow> all_positions() {
  return {{0, 0, {5, 10, 20}}, {1, 0, {0, 10, 20}}, {2, 2, {0, 0, 10}}, {3, 1, {0, 1}}, {4, 0, {10, 20}}};
}

std::vector<Polyline> three_polylines() {
  // The third polyline's vertices 1 and 2 share measure 10, giving the edge case of a zero-length
  // run.
  return {along({0, 10, 20}), along({0, 1}), along({0, 10, 10, 20})};
}

// Reads a little-endian WKB LineString or MultiLineString back into lines; fails the test on any mismatch.
struct WkbReader {
  // The reader keeps only a reference, so the byte vector must outlive it; at is the read cursor
  // and ends equal to the size when the input was consumed exactly.
  const std::vector<std::uint8_t>& bytes;
  std::size_t at = 0;

  std::uint32_t u32() {
    EXPECT_LE(at + 4, bytes.size());
    std::uint32_t v = 0;
    // Assembles the value least significant byte first, matching the little-endian order the
    // header byte declares.
    for (int b = 0; b < 4; ++b) v |= std::uint32_t{bytes[at + b]} << (8 * b);
    at += 4;
    return v;
  }
  double f64() {
    EXPECT_LE(at + 8, bytes.size());
    std::uint64_t v = 0;
    for (int b = 0; b < 8; ++b) v |= std::uint64_t{bytes[at + b]} << (8 * b);
    at += 8;
    // Reinterprets the assembled 64 bits as a double, so signed zero, denormals and any other bit
    // pattern come back unchanged.
    return std::bit_cast<double>(v);
  }
  std::uint32_t header(std::uint32_t type) {
    // The byte-order byte must be 1 (little-endian in WKB), followed by the geometry type code;
    // the element count that follows is returned.
    EXPECT_EQ(bytes.at(at++), 1u);
    EXPECT_EQ(u32(), type);
    return u32();
  }
  std::vector<Point> linestring() {
    // Type 2 is LineString; each point is read as x then y, that is longitude then latitude.
    std::vector<Point> pts(header(2));
    for (auto& p : pts) {
      p.lon = f64();
      p.lat = f64();
    }
    return pts;
  }
  std::vector<std::vector<Point>> multi() {
    // Type 5 is MultiLineString; each part carries its own full LineString header rather than just
    // a count.
    std::vector<std::vector<Point>> lines(header(5));
    for (auto& l : lines) l = linestring();
    return lines;
  }
};

bool same_bits(const Point& a, const Point& b) {
  // Compares raw bits rather than values, so 0.0 and -0.0 count as different and any rounding
  // difference in interpolation fails the test.
  return std::bit_cast<std::uint64_t>(a.lon) == std::bit_cast<std::uint64_t>(b.lon) &&
         std::bit_cast<std::uint64_t>(a.lat) == std::bit_cast<std::uint64_t>(b.lat);
}

}  // namespace

TEST(DistanceProvenance, KeywordsRoundTripInStoredOrder) {
  const char* keywords[] = {"shape_dist", "shape_linref", "osm_relation", "map_matched", "crow_fly"};
  // A provenance's enum value must equal its position in kDistanceProvenances, and its keyword
  // must be the one listed at that position.
  for (std::size_t i = 0; i < kDistanceProvenances.size(); ++i) {
    DistanceProvenance p = kDistanceProvenances[i];
    EXPECT_EQ(static_cast<std::size_t>(p), i);
    EXPECT_EQ(distance_provenance_keyword(p), keywords[i]);
    auto parsed = parse_distance_provenance(keywords[i]);
    ASSERT_TRUE(parsed.ok()) << keywords[i];
    EXPECT_EQ(parsed.value(), p);
  }
  // Parsing is exact: different case, a trailing space, the empty string and a bare prefix are all
  // rejected, and the message quotes the input.
  for (const char* bad : {"Shape_Dist", "crow_fly ", "", "crow"}) {
    auto parsed = parse_distance_provenance(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error().display(), std::string("unknown distance provenance '") + bad + "'");
  }
}

TEST(TripDistances, PacksInTripOrderWhateverTheRowOrder) {
  Timetable tt = five_trips();
  ASSERT_EQ(tt.trip_count(), 5u);
  ASSERT_EQ(tt.trip_sources, (std::vector<std::uint32_t>{12, 14, 11, 13, 10}));
  auto rows = all_distances();
  // 1000.5 and 1250.25 are exact in float, so the later difference checks stay exact: 1250.25 -
  // 1000.5 = 249.75.
  rows[1].distances = {1000.5f, 1250.25f, 1250.25f};  // equal neighbours pass; f32 values kept bit for bit
  rows[3].distances = {-10, 0};                     // negative and a non-zero start are allowed
  std::reverse(rows.begin(), rows.end());
  auto built = build_trip_distances(tt, std::move(rows));
  ASSERT_TRUE(built.ok()) << built.error().display();
  const TripGeometry& g = built.value();
  // Offsets are prefix sums of the per-trip counts in trip order: 3, 3, 3, 2, 2 give 0, 3, 6, 9,
  // 11, 13.
  EXPECT_EQ(g.distance_offsets, (std::vector<std::uint32_t>{0, 3, 6, 9, 11, 13}));
  EXPECT_EQ(g.distances,
            (std::vector<float>{0, 100, 200, 1000.5f, 1250.25f, 1250.25f, 0, 120, 240, -10, 0, 6, 60}));
  EXPECT_EQ(g.provenance,
            (std::vector<DistanceProvenance>{DistanceProvenance::ShapeDist, DistanceProvenance::CrowFly,
                                             DistanceProvenance::MapMatched, DistanceProvenance::OsmRelation,
                                             DistanceProvenance::ShapeLinref}));
  auto d = g.distances_of(1);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[1] - d[0], 249.75f);
  EXPECT_EQ(g.provenance_of(4), DistanceProvenance::ShapeLinref);
  // With 5 trips the last valid index is 4, so index 5 must throw rather than read past the
  // offsets.
  EXPECT_THROW((void)g.distances_of(5), InvariantError);
}

TEST(TripDistances, NoTripsNoRows) {
  Timetable tt = build_timetable(TimetableBuilder(3));
  auto built = build_trip_distances(tt, {});
  ASSERT_TRUE(built.ok());
  // Even with no trips the offsets keep their leading 0, so trip count is offsets size minus one.
  EXPECT_EQ(built.value().distance_offsets, std::vector<std::uint32_t>{0});
  EXPECT_TRUE(built.value().distances.empty());
  EXPECT_TRUE(built.value().provenance.empty());
}

TEST(TripDistances, FirstFailingRowDecides) {
  const auto P = DistanceProvenance::ShapeDist;
  struct Case {
    const char* name;
    std::vector<TripDistanceRow> extra;  // appended after rows for every trip
    std::string message;
  };
  const std::vector<Case> cases = {
      {"out of range", {{5, {0, 1}, P}}, "trip index 5 is out of range (5 trips)"},
      {"count", {{0, {0, 1}, P}}, "trip index 0 has 2 distances but its pattern has 3 stops"},
      {"too many", {{0, {0, 1, 2, 3}, P}}, "trip index 0 has 4 distances but its pattern has 3 stops"},
      {"decrease", {{0, {0, 500, 400}, P}}, "trip index 0 has a decreasing or non-finite distance at position 2"},
      {"nan", {{0, {0, kNaNf, 400}, P}}, "trip index 0 has a decreasing or non-finite distance at position 1"},
      {"infinity wins over an earlier decrease",
       {{2, {100, 50, kInff}, P}},
       "trip index 2 has a decreasing or non-finite distance at position 2"},
      {"negative infinity", {{3, {-kInff, 0}, P}}, "trip index 3 has a decreasing or non-finite distance at position 0"},
      {"twice", {{1, {0, 0, 0}, P}}, "trip index 1 was given distances twice"},
      {"a bad second row is not reported as twice", {{1, {0, 0}, P}},
       "trip index 1 has 2 distances but its pattern has 3 stops"},
      {"earlier row wins", {{4, {1, 0}, P}, {9, {0}, P}},
       "trip index 4 has a decreasing or non-finite distance at position 1"},
  };
  for (const auto& c : cases) {
    auto rows = all_distances();
    // Every case starts from a complete valid set, so the only possible failure is the appended
    // row.
    rows.insert(rows.end(), c.extra.begin(), c.extra.end());
    // The expected messages fix the order of checks. An out-of-range index is reported first, then
    // a count mismatch, then any non-finite value anywhere in the row before a decrease: {100, 50,
    // inf} reports position 2, not 1. A duplicate is reported only for a row that is otherwise
    // valid, and an earlier bad row is reported before a later one.
    auto built = build_trip_distances(five_trips(), std::move(rows));
    ASSERT_FALSE(built.ok()) << c.name;
    EXPECT_EQ(built.error().display(), c.message) << c.name;
  }
}

TEST(TripDistances, CoverageIsReportedOnlyWhenEveryRowPassed) {
  Timetable tt = five_trips();
  auto one = build_trip_distances(tt, {{2, {0, 1, 2}, DistanceProvenance::CrowFly}});
  ASSERT_FALSE(one.ok());
  // One row out of five trips leaves four uncovered; this count is reported only when no row
  // itself failed.
  EXPECT_EQ(one.error().display(), "4 trip(s) were given no distances");
  auto bad = build_trip_distances(tt, {{2, {0, 1, 2}, DistanceProvenance::CrowFly}, {7, {}, DistanceProvenance::CrowFly}});
  ASSERT_FALSE(bad.ok());
  // The out-of-range row wins over the missing coverage even though four trips also lack rows.
  EXPECT_EQ(bad.error().display(), "trip index 7 is out of range (5 trips)");
  auto none = build_trip_distances(tt, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "5 trip(s) were given no distances");
}

TEST(LegGeometries, BuildsInTripOrderAndKeepsEveryPolyline) {
  Timetable tt = five_trips();
  auto polylines = three_polylines();
  // A polyline no trip refers to is still copied into the output and still counted.
  polylines.push_back(along({3, 4}));  // used by no trip
  auto rows = all_positions();
  std::reverse(rows.begin(), rows.end());
  auto built = build_leg_geometries(tt, polylines, std::move(rows));
  ASSERT_TRUE(built.ok()) << built.error().display();
  const LegGeometry& g = built.value();
  // Offsets follow the vertex counts 3, 2, 4, 2 of the polylines in input order.
  EXPECT_EQ(g.polyline_offsets, (std::vector<std::uint32_t>{0, 3, 5, 9, 11}));
  EXPECT_EQ(g.longitudes, (std::vector<double>{0, 1, 2, 0, 1, 0, 1, 2, 3, 0, 1}));
  EXPECT_EQ(g.latitudes, std::vector<double>(11, 0.0));
  EXPECT_EQ(g.measures, (std::vector<double>{0, 10, 20, 0, 1, 0, 10, 10, 20, 3, 4}));
  // Indexed by trip, not by row: trip 2 uses polyline 2 and trip 3 uses polyline 1.
  EXPECT_EQ(g.trip_polylines, (std::vector<std::uint32_t>{0, 0, 2, 1, 0}));
  EXPECT_EQ(g.position_offsets, (std::vector<std::uint32_t>{0, 3, 6, 9, 11, 13}));
  EXPECT_EQ(g.positions, (std::vector<double>{5, 10, 20, 0, 10, 20, 0, 0, 10, 0, 1, 10, 20}));
  EXPECT_EQ(g.polyline_count(), 4u);
  EXPECT_EQ(g.trip_count(), 5u);
}

TEST(LegGeometries, MalformedPolylinesAreReportedBeforeAnyRow) {
  struct Case {
    const char* name;
    Polyline bad;
  };
  // Each malformed polyline breaks one rule: at least two vertices, equal lengths for the three
  // arrays, finite coordinates and measures, and non-decreasing measures.
  Polyline short_lat = along({0, 1, 2});
  short_lat.latitudes.pop_back();
  Polyline nan_lat = along({0, 1, 2});
  nan_lat.latitudes[1] = kNaN;
  Polyline inf_lon = along({0, 1});
  inf_lon.longitudes[0] = -kInf;
  const std::vector<Case> cases = {
      {"one vertex", along({0})},
      {"no vertex", Polyline{}},
      {"lengths 3, 3, 2", short_lat},
      {"NaN latitude", nan_lat},
      {"infinite longitude", inf_lon},
      {"infinite measure", along({0, kInf})},
      {"decreasing measures", along({0, 10, 5})},
  };
  for (const auto& c : cases) {
    auto polylines = three_polylines();
    polylines.push_back(c.bad);
    // Polylines are all checked before any row and in order, so the report names index 3 even
    // though polyline 4 is also bad.
    polylines.push_back(along({0}));  // a later bad polyline is not the one reported
    auto rows = all_positions();
    // A row with an out-of-range trip is appended; it must not be reported, because polyline
    // checks come first.
    rows.push_back({99, 0, {}});  // rows come after polylines
    auto built = build_leg_geometries(five_trips(), polylines, std::move(rows));
    ASSERT_FALSE(built.ok()) << c.name;
    EXPECT_EQ(built.error().display(), "polyline 3 is malformed") << c.name;
  }
}

TEST(LegGeometries, RowChecksInOrder) {
  struct Case {
    const char* name;
    std::vector<LegGeometryRow> extra;  // appended after rows for every trip; empty means none
    bool replace_first;                 // the extra row replaces trip 0's row instead
    std::string message;                // empty: accepted
  };
  const std::string invalid0 = "trip index 0 has invalid stop positions";
  // The tolerance cases bound the allowed overshoot past the ends of a polyline's measures: 5e-7
  // is accepted and 1e-5 is refused. Positions are also checked against the trip's own polyline,
  // so trip 0 on polyline 1 (measures 0..1) fails at 1.5.
  const std::vector<Case> cases = {
      {"trip out of range", {{5, 9, {}}}, false, "trip index 5 is out of range (5 trips)"},
      {"polyline out of range", {{1, 7, {}}}, false, "trip index 1 references a polyline out of range (3 polylines)"},
      {"count", {{0, 0, {0, 20}}}, true, invalid0},
      {"too many positions", {{0, 0, {0, 10, 20, 20}}}, true, invalid0},
      {"NaN", {{0, 0, {0, kNaN, 20}}}, true, invalid0},
      {"decreasing", {{0, 0, {0, 15, 10}}}, true, invalid0},
      {"equal positions", {{0, 0, {10, 10, 10}}}, true, ""},
      {"just before the start", {{0, 0, {-0.0000005, 10, 20}}}, true, ""},
      {"too far before the start", {{0, 0, {-0.00001, 10, 20}}}, true, invalid0},
      {"just after the end", {{0, 0, {0, 10, 20.0000005}}}, true, ""},
      {"too far after the end", {{0, 0, {0, 10, 20.00001}}}, true, invalid0},
      {"end of the trip's own polyline", {{0, 1, {0, 1, 1.5}}}, true, invalid0},
      {"twice", {{3, 1, {0, 1}}}, false, "trip index 3 was given positions twice"},
      {"a bad second row is invalid, not twice", {{3, 1, {0, 2}}}, false, "trip index 3 has invalid stop positions"},
  };
  for (const auto& c : cases) {
    auto rows = all_positions();
    if (c.replace_first)
      rows[0] = c.extra[0];
    else
      rows.insert(rows.end(), c.extra.begin(), c.extra.end());
    // Trip 0's pattern has 3 stops, so the positions count must be exactly 3; equal neighbouring
    // positions are accepted.
    auto built = build_leg_geometries(five_trips(), three_polylines(), std::move(rows));
    if (c.message.empty()) {
      EXPECT_TRUE(built.ok()) << c.name << ": " << built.error().display();
    } else {
      ASSERT_FALSE(built.ok()) << c.name;
      EXPECT_EQ(built.error().display(), c.message) << c.name;
    }
  }
  auto polylines = three_polylines();
  polylines.push_back(along({0, 1}));
  polylines.push_back(along({0, 1}));
  // The count in the message follows the polylines passed in, here 5, rather than any fixed
  // number.
  auto out = build_leg_geometries(five_trips(), polylines, {{2, 7, {0, 0, 0}}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "trip index 2 references a polyline out of range (5 polylines)");
}

TEST(LegGeometries, CoverageIsReportedLast) {
  auto rows = all_positions();
  // Only trip 0 keeps its row, so four trips are reported as missing, and only after every row and
  // polyline passed.
  rows.resize(1);
  auto built = build_leg_geometries(five_trips(), three_polylines(), std::move(rows));
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().display(), "4 trip(s) were given no positions");
  // An empty timetable with no polylines and no rows is valid and yields offsets holding only
  // their leading 0.
  auto empty = build_leg_geometries(build_timetable(TimetableBuilder(1)), {}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().polyline_offsets, std::vector<std::uint32_t>{0});
  EXPECT_EQ(empty.value().position_offsets, std::vector<std::uint32_t>{0});
}

TEST(PointAtMeasure, InterpolatesAndClamps) {
  Polyline straight = along({0, 10, 20});
  Polyline run = along({0, 10, 10, 20});  // vertices 1 and 2 share a measure
  Polyline flat_start = along({5, 5, 15});
  Polyline diagonal{{10, 12, 13}, {50, 54, 50}, {0, 100, 300}};
  struct Case {
    const Polyline* line;
    double m;
    Point expected;
  };
  // Measures outside the line clamp to its end vertices (-3 gives vertex 0, 25 gives vertex 2). On
  // the run, 10 lands on vertex 1, the first vertex with that measure, and 15 lies halfway between
  // vertex 2 (10) and vertex 3 (20), giving 2.5. On the diagonal, 50 is halfway along the first
  // segment, giving (11, 52), and 200 is halfway along the second, giving (12.5, 52).
  const Case cases[] = {
      {&straight, 15, {1.5, 0}},   {&straight, -3, {0, 0}},  {&straight, 25, {2, 0}},
      {&straight, 0, {0, 0}},      {&straight, 10, {1, 0}},  {&straight, 20, {2, 0}},
      {&run, 10, {1, 0}},          {&run, 15, {2.5, 0}},     {&flat_start, 5, {0, 0}},
      {&flat_start, 10, {1.5, 0}}, {&diagonal, 50, {11, 52}}, {&diagonal, 200, {12.5, 52}},
  };
  for (const auto& c : cases) {
    Point p = point_at_measure(c.line->view(), c.m);
    EXPECT_TRUE(same_bits(p, c.expected)) << "m=" << c.m << " got (" << p.lon << ", " << p.lat << ")";
  }
  // A single vertex has no segment to interpolate on, so it must throw.
  EXPECT_THROW((void)point_at_measure(along({1}).view(), 0), InvariantError);
}

TEST(LegPolyline, CutsBetweenStopsWithoutRepeatingVertices) {
  auto rows = all_positions();
  rows[0].positions = {5, 10, 20};
  // Trip 2 uses polyline 2 (measures 0, 10, 10, 20), and its board and alight positions straddle
  // the run at 10.
  rows[2].positions = {5, 10, 15};  // trip 2 runs on the polyline with a run of equal measures
  auto built = build_leg_geometries(five_trips(), three_polylines(), std::move(rows));
  ASSERT_TRUE(built.ok());
  const LegGeometry& g = built.value();
  struct Case {
    std::uint32_t trip;
    std::uint16_t board, alight;
    std::vector<Point> expected;
  };
  // A leg starts and ends at points interpolated at the stop positions, with only the vertices
  // whose measures lie strictly between them in between. For 10 -> 15 on the run, vertex 2 also
  // has measure 10, so it is skipped and the leg goes straight from (1, 0) to (2.5, 0). A board
  // stop after its alight stop yields just the two endpoints.
  const Case cases[] = {
      {0, 0, 2, {{0.5, 0}, {1, 0}, {2, 0}}},        // 5 -> 20
      {0, 1, 2, {{1, 0}, {2, 0}}},                  // 10 -> 20: vertex 1 is the cut point, not repeated
      {0, 1, 1, {{1, 0}, {1, 0}}},                  // 10 -> 10
      {0, 0, 0, {{0.5, 0}, {0.5, 0}}},              // 5 -> 5
      {1, 0, 2, {{0, 0}, {1, 0}, {2, 0}}},          // 0 -> 20: the ends are the polyline's own vertices
      {1, 2, 0, {{2, 0}, {0, 0}}},                  // reversed: no interior vertices
      {2, 0, 2, {{0.5, 0}, {1, 0}, {2, 0}, {2.5, 0}}},  // 5 -> 15 crosses the run of equal measures
      {2, 1, 2, {{1, 0}, {2.5, 0}}},                // 10 -> 15 starts at the run's first vertex
      {3, 0, 1, {{0, 0}, {1, 0}}},
  };
  for (const auto& c : cases) {
    auto pts = leg_polyline(g, c.trip, c.board, c.alight);
    ASSERT_EQ(pts.size(), c.expected.size()) << "trip " << c.trip << " " << c.board << "->" << c.alight;
    for (std::size_t i = 0; i < pts.size(); ++i)
      EXPECT_TRUE(same_bits(pts[i], c.expected[i])) << "trip " << c.trip << " point " << i;
  }
  try {
    (void)leg_polyline(g, 0, 0, 3);
    FAIL() << "position 3 of a 3-stop trip was accepted";
  } catch (const InvariantError& e) {
    EXPECT_STREQ(e.what(), "index out of bounds: the len is 3 but the index is 3");
  }
  // Trip index 5 does not exist among the five trips, so it must throw.
  EXPECT_THROW((void)leg_polyline(g, 5, 0, 1), InvariantError);
}

TEST(Wkb, ExactBytes) {
  auto two = write_wkb_linestring(std::vector<Point>{{1, 2}, {3, 4}});
  // Header: byte order 1, type 2 as a 32-bit little-endian integer, then the point count 2; the
  // four coordinates follow as little-endian doubles.
  std::vector<std::uint8_t> expected = {0x01, 0x02, 0, 0, 0, 0x02, 0, 0, 0};
  for (double v : {1.0, 2.0, 3.0, 4.0}) {
    auto bits = std::bit_cast<std::uint64_t>(v);
    for (int b = 0; b < 8; ++b) expected.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
  }
  // 9 header bytes plus 2 points of 16 bytes make 41.
  EXPECT_EQ(two.size(), 41u);
  EXPECT_EQ(two, expected);
  // 1.0 is 3F F0 00 .. little-endian: the high bytes come last.
  EXPECT_EQ(two[15], 0xF0);
  EXPECT_EQ(two[16], 0x3F);

  // An empty geometry is still written, as its 9-byte header with count 0.
  EXPECT_EQ(write_wkb_linestring({}), (std::vector<std::uint8_t>{0x01, 0x02, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(write_wkb_multilinestring({}), (std::vector<std::uint8_t>{0x01, 0x05, 0, 0, 0, 0, 0, 0, 0}));
  std::vector<std::vector<Point>> one_empty(1);
  // One empty part gives the 9-byte multi header with count 1, followed by a 9-byte LineString
  // header with count 0.
  EXPECT_EQ(write_wkb_multilinestring(one_empty),
            (std::vector<std::uint8_t>{0x01, 0x05, 0, 0, 0, 0x01, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Wkb, DecodesBackBitForBit) {
  // The coordinates include -0.0, a very small value and the smallest denormal, to check that
  // encoding keeps every bit.
  const std::vector<std::vector<Point>> lines = {
      {{13.4050, 52.5200}, {-0.0, 0.1}, {-180, -90}},
      {},
      {{1e-300, 179.9999999}, {std::numeric_limits<double>::denorm_min(), -1.5}},
  };
  auto multi = write_wkb_multilinestring(lines);
  // Multi header 9, then each part's 9-byte header plus 16 bytes per point: 3 points, 0 points and
  // 2 points.
  EXPECT_EQ(multi.size(), 9u + (9 + 48) + 9 + (9 + 32));
  WkbReader r{multi};
  auto back = r.multi();
  // The reader must finish exactly at the end, so there are no extra or missing bytes.
  EXPECT_EQ(r.at, multi.size());
  ASSERT_EQ(back.size(), lines.size());
  for (std::size_t l = 0; l < lines.size(); ++l) {
    ASSERT_EQ(back[l].size(), lines[l].size());
    for (std::size_t i = 0; i < lines[l].size(); ++i) EXPECT_TRUE(same_bits(back[l][i], lines[l][i]));
    // Each part is exactly the standalone LineString.
    auto single = write_wkb_linestring(lines[l]);
    WkbReader s{single};
    EXPECT_EQ(s.linestring().size(), lines[l].size());
    EXPECT_EQ(s.at, single.size());
  }
}

}  // namespace geometry_tests
