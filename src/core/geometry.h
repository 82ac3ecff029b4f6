// Per-trip cumulative distances (TripGeometry) and the lines vehicles follow between stops (LegGeometry), with
// the little-endian WKB writers that turn point lists into bytes for Python.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "invariant.h"
#include "result.h"
#include "timetable.h"

namespace pelmor {

// ---- Trip distances -------------------------------------------------------------------------------------------

// Where a trip's distances came from. The enumerator's position is its stored value.
enum class DistanceProvenance : std::uint8_t { ShapeDist, ShapeLinref, OsmRelation, MapMatched, CrowFly };

inline constexpr std::array<DistanceProvenance, 5> kDistanceProvenances{
    DistanceProvenance::ShapeDist, DistanceProvenance::ShapeLinref, DistanceProvenance::OsmRelation,
    DistanceProvenance::MapMatched, DistanceProvenance::CrowFly};

// The keyword installers accept and property counts report: "shape_dist", ..., "crow_fly".
std::string_view distance_provenance_keyword(DistanceProvenance p);

struct UnknownDistanceProvenance {
  std::string text;
  std::string display() const;
};

// Exact, case-sensitive match of one of the five keywords.
Result<DistanceProvenance, UnknownDistanceProvenance> parse_distance_provenance(std::string_view text);

// One trip's cumulative metres at the stops of its pattern, matched to a timetable trip index by the caller.
struct TripDistanceRow {
  std::uint32_t trip;
  std::vector<float> distances;
  DistanceProvenance provenance;
};

struct TripDistanceError {
  enum class Kind : std::uint8_t {
    TripOutOfRange,
    DistancesTwice,
    TripsWithoutDistances,
    DistanceCountMismatch,
    BadDistance,
  };
  Kind kind;
  std::uint32_t trip = 0;      // the row's trip; the uncovered count for TripsWithoutDistances
  std::uint32_t expected = 0;  // trip count (TripOutOfRange) or the pattern's stops (DistanceCountMismatch)
  std::uint64_t given = 0;     // distances given (DistanceCountMismatch)
  std::uint64_t position = 0;  // BadDistance
  std::string display() const;
};

// Field order is the serialised order. Distances of a trip are finite and never decrease; negative values and a
// first value other than 0 are allowed.
struct TripGeometry {
  std::vector<std::uint32_t> distance_offsets{0};  // distances of t: distances[offsets[t] .. offsets[t+1]]
  std::vector<float> distances;                    // metres per stop, trips in timetable order
  std::vector<DistanceProvenance> provenance;      // per trip

  std::uint32_t trip_count() const { return static_cast<std::uint32_t>(distance_offsets.size() - 1); }
  // Indexed by the position in the trip's pattern.
  std::span<const float> distances_of(std::uint32_t trip) const {
    std::uint32_t b = at(distance_offsets, trip), e = at(distance_offsets, std::size_t{trip} + 1);
    if (b > e || e > distances.size()) index_out_of_bounds(e, distances.size());
    return std::span(distances).subspan(b, e - b);
  }
  DistanceProvenance provenance_of(std::uint32_t trip) const { return at(provenance, trip); }
};

// Checks every row in input order (range, count, finiteness over the whole row, order, given twice), then that
// every trip was covered, and packs the distances in timetable trip order.
Result<TripGeometry, TripDistanceError> build_trip_distances(const Timetable& timetable,
                                                            std::vector<TripDistanceRow> rows);

// ---- Leg geometries -------------------------------------------------------------------------------------------

// (longitude, latitude) in degrees, EPSG:4326.
struct Point {
  double lon;
  double lat;
  friend bool operator==(const Point&, const Point&) = default;
};

// A polyline's vertices as the three aligned arrays; measures never decrease.
struct PolylineView {
  std::span<const double> longitudes;
  std::span<const double> latitudes;
  std::span<const double> measures;
};

// A builder input polyline.
struct Polyline {
  std::vector<double> longitudes;
  std::vector<double> latitudes;
  std::vector<double> measures;

  PolylineView view() const { return {longitudes, latitudes, measures}; }
};

// One trip's polyline and the measure of each stop of its pattern along it.
struct LegGeometryRow {
  std::uint32_t trip;
  std::uint32_t polyline;
  std::vector<double> positions;
};

struct LegGeometryError {
  enum class Kind : std::uint8_t {
    MalformedPolyline,
    PolylineOutOfRange,
    TripOutOfRange,
    PositionsTwice,
    TripsWithoutPositions,
    InvalidStopPositions,
  };
  Kind kind;
  std::uint32_t index = 0;  // the polyline (MalformedPolyline), the uncovered count, or the row's trip
  std::uint32_t count = 0;  // polyline count (PolylineOutOfRange) or trip count (TripOutOfRange)
  std::string display() const;
};

// Field order is the serialised order. Polylines keep their input order, also those no trip uses.
struct LegGeometry {
  std::vector<std::uint32_t> polyline_offsets{0};  // vertices of k: [offsets[k] .. offsets[k+1]] of the arrays below
  std::vector<double> longitudes;
  std::vector<double> latitudes;
  std::vector<double> measures;
  std::vector<std::uint32_t> trip_polylines;       // per trip
  std::vector<std::uint32_t> position_offsets{0};  // stop measures of t: positions[offsets[t] .. offsets[t+1]]
  std::vector<double> positions;                   // per trip, in pattern stop order

  std::uint32_t polyline_count() const { return static_cast<std::uint32_t>(polyline_offsets.size() - 1); }
  std::uint32_t trip_count() const { return static_cast<std::uint32_t>(trip_polylines.size()); }

  PolylineView polyline(std::uint32_t k) const;
  std::span<const double> positions_of(std::uint32_t trip) const;
};

// Whether every stop measure lies within the polyline's measure range, up to a micrometre either side: what the
// builder and the artifact loader both require of a trip's positions.
bool positions_on_polyline(std::span<const double> positions, const PolylineView& polyline);

// Validates all polylines first, then the rows in input order, then coverage; packs in timetable trip order.
Result<LegGeometry, LegGeometryError> build_leg_geometries(const Timetable& timetable,
                                                          std::span<const Polyline> polylines,
                                                          std::vector<LegGeometryRow> rows);

// Linear interpolation at measure m, clamped to the polyline's ends; within a run of equal measures the first
// vertex of the run. The polyline must have at least two vertices.
Point point_at_measure(const PolylineView& polyline, double m);

// The trip's line from its stop at `board` to its stop at `alight`: the interpolated end points with every vertex
// strictly between them. Always at least two points.
std::vector<Point> leg_polyline(const LegGeometry& geometry, std::uint32_t trip, std::uint16_t board,
                                std::uint16_t alight);

// OGC WKB, little-endian, x = longitude and y = latitude. LineString: 9 + 16 n bytes.
std::vector<std::uint8_t> write_wkb_linestring(std::span<const Point> points);
// MultiLineString of complete LineStrings in order: 9 + sum(9 + 16 n) bytes.
std::vector<std::uint8_t> write_wkb_multilinestring(std::span<const std::vector<Point>> lines);

}  // namespace pelmor
