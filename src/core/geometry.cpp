/*
 * Checks caller-supplied rows against a timetable and packs them into flat arrays in timetable
 * trip order, one set for per-stop distances and one for polylines with stop measures. Both
 * builders follow the same path: check each row in input order, record the accepted row's index
 * per trip in a slot vector, reject the build if any trip has no row, then copy the rows into
 * contiguous storage cut by offset arrays. leg_polyline reads the packed LegGeometry through
 * positions_of and polyline, and finds segments by binary search on measures. The WKB writers size
 * their buffer exactly, then fill it through pointer-advancing put_ helpers.
 */
#include "geometry.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "text.h"

namespace pelmor {

// ---- Trip distances -------------------------------------------------------------------------------------------

std::string_view distance_provenance_keyword(DistanceProvenance p) {
  // Each enumerator returns its keyword; a value outside the enum, such as one cast from a stored
  // byte, falls through to the invariant failure, which never returns.
  switch (p) {
    case DistanceProvenance::ShapeDist: return "shape_dist";
    case DistanceProvenance::ShapeLinref: return "shape_linref";
    case DistanceProvenance::OsmRelation: return "osm_relation";
    case DistanceProvenance::MapMatched: return "map_matched";
    case DistanceProvenance::CrowFly: return "crow_fly";
  }
  invariant_failed("unknown distance provenance value");
}

std::string UnknownDistanceProvenance::display() const { return cat("unknown distance provenance '", text, "'"); }

Result<DistanceProvenance, UnknownDistanceProvenance> parse_distance_provenance(std::string_view text) {
  // A linear scan over the five keywords with exact comparison, so " shape_dist" or "Shape_Dist"
  // fails and the caller's text is kept in the error.
  for (DistanceProvenance p : kDistanceProvenances)
    if (distance_provenance_keyword(p) == text) return p;
  return Err{UnknownDistanceProvenance{std::string(text)}};
}

std::string TripDistanceError::display() const {
  switch (kind) {
    case Kind::TripOutOfRange: return cat("trip index ", trip, " is out of range (", expected, " trips)");
    case Kind::DistancesTwice: return cat("trip index ", trip, " was given distances twice");
    case Kind::TripsWithoutDistances: return cat(trip, " trip(s) were given no distances");
    case Kind::DistanceCountMismatch:
      return cat("trip index ", trip, " has ", given, " distances but its pattern has ", expected, " stops");
    case Kind::BadDistance:
      return cat("trip index ", trip, " has a decreasing or non-finite distance at position ", position);
  }
  invariant_failed("unknown trip distance error kind");
}

namespace {

// Marks a slot as having no accepted row yet.
constexpr std::uint32_t kNoRow = std::numeric_limits<std::uint32_t>::max();

// The stop count of the trip's pattern; at() throws InvariantError if the timetable has no pattern
// entry for the trip.
std::uint32_t stops_of_trip(const Timetable& tt, std::uint32_t trip) { return tt.stops_in(at(tt.trip_patterns, trip)); }

// Position of the first value that is not finite, else of the first that is below its predecessor, else none.
// Finiteness is checked over the whole row first, so a later NaN wins over an earlier decrease.
template <class T>
std::optional<std::size_t> first_bad_position(std::span<const T> values) {
  // Example: {0, 5, 3, NaN} gives 3, because the NaN wins over the decrease at 2; {0, 5, 3} gives
  // 2. Equal neighbours pass.
  for (std::size_t p = 0; p < values.size(); ++p)
    if (!std::isfinite(values[p])) return p;
  for (std::size_t p = 1; p < values.size(); ++p)
    if (values[p - 1] > values[p]) return p;
  return std::nullopt;
}

// Offsets are stored as 32 bits, so a larger size raises InvariantError instead of wrapping.
std::uint32_t checked_offset(std::size_t n) {
  require(n <= std::numeric_limits<std::uint32_t>::max(), "geometry arrays exceed the 32-bit offset range");
  return static_cast<std::uint32_t>(n);
}

}  // namespace

Result<TripGeometry, TripDistanceError> build_trip_distances(const Timetable& timetable,
                                                            std::vector<TripDistanceRow> rows) {
  using K = TripDistanceError::Kind;
  const std::uint32_t trips = timetable.trip_count();
  // slot[t] holds the index in rows of the row accepted for trip t.
  std::vector<std::uint32_t> slot(trips, kNoRow);  // accepted row per trip
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const TripDistanceRow& row = rows[r];
    // The range check must come first, because stops_of_trip indexes the timetable with row.trip.
    if (row.trip >= trips) return Err{TripDistanceError{K::TripOutOfRange, row.trip, trips}};
    std::uint32_t stops = stops_of_trip(timetable, row.trip);
    // Example: a 4-stop pattern given 3 distances reports given 3 and expected 4.
    if (row.distances.size() != stops) {
      TripDistanceError e{K::DistanceCountMismatch, row.trip, stops};
      e.given = row.distances.size();
      return Err{e};
    }
    if (auto p = first_bad_position(std::span<const float>(row.distances))) {
      TripDistanceError e{K::BadDistance, row.trip};
      e.position = *p;
      return Err{e};
    }
    // The duplicate check runs after the row's own checks, so a malformed second row for a trip
    // reports its malformation rather than DistancesTwice.
    if (slot[row.trip] != kNoRow) return Err{TripDistanceError{K::DistancesTwice, row.trip}};
    slot[row.trip] = checked_offset(r);
  }
  // Reports how many trips lack a row, not which ones.
  auto uncovered = static_cast<std::uint32_t>(std::count(slot.begin(), slot.end(), kNoRow));
  if (uncovered > 0) return Err{TripDistanceError{K::TripsWithoutDistances, uncovered}};

  // distance_offsets starts as {0}, so it ends with trips + 1 entries; trips of 3 and 2 stops give
  // {0, 3, 5}.
  TripGeometry g;
  g.distance_offsets.reserve(std::size_t{trips} + 1);
  g.provenance.reserve(trips);
  for (std::uint32_t t = 0; t < trips; ++t) {
    // slot[t] is a real row index here, since every trip was covered.
    const TripDistanceRow& row = rows[slot[t]];
    g.distances.insert(g.distances.end(), row.distances.begin(), row.distances.end());
    g.distance_offsets.push_back(checked_offset(g.distances.size()));
    g.provenance.push_back(row.provenance);
  }
  return g;
}

// ---- Leg geometries -------------------------------------------------------------------------------------------

std::string LegGeometryError::display() const {
  switch (kind) {
    case Kind::MalformedPolyline: return cat("polyline ", index, " is malformed");
    case Kind::PolylineOutOfRange:
      return cat("trip index ", index, " references a polyline out of range (", count, " polylines)");
    case Kind::TripOutOfRange: return cat("trip index ", index, " is out of range (", count, " trips)");
    case Kind::PositionsTwice: return cat("trip index ", index, " was given positions twice");
    case Kind::TripsWithoutPositions: return cat(index, " trip(s) were given no positions");
    case Kind::InvalidStopPositions: return cat("trip index ", index, " has invalid stop positions");
  }
  invariant_failed("unknown leg geometry error kind");
}

PolylineView LegGeometry::polyline(std::uint32_t k) const {
  // at() checks that k + 1 is a valid offset index before the range is used.
  std::uint32_t b = at(polyline_offsets, k), e = at(polyline_offsets, std::size_t{k} + 1);
  // Bounded by the shortest of the three arrays, so a view never overruns any of them, even if
  // loaded arrays differ in length.
  std::size_t n = std::min({longitudes.size(), latitudes.size(), measures.size()});
  // b > e catches decreasing offsets in loaded data.
  if (b > e || e > n) index_out_of_bounds(e, n);
  return {std::span(longitudes).subspan(b, e - b), std::span(latitudes).subspan(b, e - b),
          std::span(measures).subspan(b, e - b)};
}

std::span<const double> LegGeometry::positions_of(std::uint32_t trip) const {
  std::uint32_t b = at(position_offsets, trip), e = at(position_offsets, std::size_t{trip} + 1);
  // The same bounds rule as polyline(): offsets must not decrease and must stay inside positions.
  if (b > e || e > positions.size()) index_out_of_bounds(e, positions.size());
  return std::span(positions).subspan(b, e - b);
}

namespace {

bool well_formed(const Polyline& p) {
  std::size_t n = p.measures.size();
  // At least two vertices are needed, because interpolate requires a segment; finite coordinates
  // and finite, non-decreasing measures are required as well.
  if (n < 2 || p.longitudes.size() != n || p.latitudes.size() != n) return false;
  auto finite = [](double v) { return std::isfinite(v); };
  if (!std::all_of(p.longitudes.begin(), p.longitudes.end(), finite)) return false;
  if (!std::all_of(p.latitudes.begin(), p.latitudes.end(), finite)) return false;
  return !first_bad_position(std::span<const double>(p.measures)).has_value();
}

// Stop measures may lie this far outside the polyline's measure range.
constexpr double kPositionTolerance = 1e-6;

}  // namespace

bool positions_on_polyline(std::span<const double> positions, const PolylineView& polyline) {
  const auto measures = polyline.measures;
  // An empty polyline accepts only an empty position list.
  if (measures.empty()) return positions.empty();
  // Example: with measures 0 to 100, a position of 100.0000005 passes and 100.00001 fails. The
  // order of positions is not checked here.
  const double lo = measures.front() - kPositionTolerance, hi = measures.back() + kPositionTolerance;
  return std::all_of(positions.begin(), positions.end(), [&](double p) { return lo <= p && p <= hi; });
}

Result<LegGeometry, LegGeometryError> build_leg_geometries(const Timetable& timetable,
                                                          std::span<const Polyline> polylines,
                                                          std::vector<LegGeometryRow> rows) {
  using K = LegGeometryError::Kind;
  LegGeometry g;
  g.polyline_offsets.reserve(polylines.size() + 1);
  // Every polyline is validated and packed before any row is read, so a malformed polyline is
  // reported even when rows are also bad, and rows can index the packed polylines.
  for (std::size_t k = 0; k < polylines.size(); ++k) {
    const Polyline& p = polylines[k];
    if (!well_formed(p)) return Err{LegGeometryError{K::MalformedPolyline, checked_offset(k)}};
    g.longitudes.insert(g.longitudes.end(), p.longitudes.begin(), p.longitudes.end());
    g.latitudes.insert(g.latitudes.end(), p.latitudes.begin(), p.latitudes.end());
    g.measures.insert(g.measures.end(), p.measures.begin(), p.measures.end());
    g.polyline_offsets.push_back(checked_offset(g.measures.size()));
  }

  const std::uint32_t trips = timetable.trip_count();
  const std::uint32_t lines = g.polyline_count();
  std::vector<std::uint32_t> slot(trips, kNoRow);  // accepted row per trip
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const LegGeometryRow& row = rows[r];
    if (row.trip >= trips) return Err{LegGeometryError{K::TripOutOfRange, row.trip, trips}};
    // The error's index holds the row's trip, not the bad polyline number.
    if (row.polyline >= lines) return Err{LegGeometryError{K::PolylineOutOfRange, row.trip, lines}};
    // Wrong count, a bad or decreasing measure, and a measure off the polyline all share this one
    // error.
    const LegGeometryError invalid{K::InvalidStopPositions, row.trip};
    if (row.positions.size() != stops_of_trip(timetable, row.trip)) return Err{invalid};
    if (first_bad_position(std::span<const double>(row.positions))) return Err{invalid};
    // g.polyline works here because the polylines were already packed above.
    if (!positions_on_polyline(row.positions, g.polyline(row.polyline))) return Err{invalid};
    if (slot[row.trip] != kNoRow) return Err{LegGeometryError{K::PositionsTwice, row.trip}};
    slot[row.trip] = checked_offset(r);
  }
  auto uncovered = static_cast<std::uint32_t>(std::count(slot.begin(), slot.end(), kNoRow));
  if (uncovered > 0) return Err{LegGeometryError{K::TripsWithoutPositions, uncovered}};

  g.trip_polylines.reserve(trips);
  g.position_offsets.reserve(std::size_t{trips} + 1);
  // position_offsets is built like distance_offsets, so trip t's stop measures are
  // positions[offsets[t] .. offsets[t+1]].
  for (std::uint32_t t = 0; t < trips; ++t) {
    const LegGeometryRow& row = rows[slot[t]];
    g.trip_polylines.push_back(row.polyline);
    g.positions.insert(g.positions.end(), row.positions.begin(), row.positions.end());
    g.position_offsets.push_back(checked_offset(g.positions.size()));
  }
  return g;
}

namespace {

// The point at measure m on the segment chosen by c, the number of vertices whose measure is below m.
Point interpolate(const PolylineView& pl, std::size_t c, double m) {
  const std::size_t n = pl.measures.size();
  require(n >= 2 && pl.longitudes.size() == n && pl.latitudes.size() == n, "polyline has fewer than two vertices");
  // i selects segment [i-1, i]. With c = 0 (m below the first measure), i = 1 and f clamps to 0,
  // giving the first vertex; with c = n, i = n-1 and f clamps to 1, giving the last vertex. A
  // zero-length segment gives vertex i-1.
  std::size_t i = std::clamp<std::size_t>(c, 1, n - 1);
  double span = pl.measures[i] - pl.measures[i - 1];
  double f = 0.0;
  if (span > 0.0) {
    // Example: measures {0, 10, 30} and m = 20 give c = 2, i = 2, span 20, f = 0.5, the midpoint
    // of the second segment.
    f = (m - pl.measures[i - 1]) / span;
    if (f < 0.0) f = 0.0;
    if (f > 1.0) f = 1.0;
  }
  return {pl.longitudes[i - 1] + f * (pl.longitudes[i] - pl.longitudes[i - 1]),
          pl.latitudes[i - 1] + f * (pl.latitudes[i] - pl.latitudes[i - 1])};
}

std::size_t count_below(std::span<const double> measures, double m) {
  // The number of measures strictly below m; this relies on measures never decreasing.
  return static_cast<std::size_t>(std::lower_bound(measures.begin(), measures.end(), m) - measures.begin());
}

std::size_t count_at_most(std::span<const double> measures, double m) {
  // The number of measures at or below m.
  return static_cast<std::size_t>(std::upper_bound(measures.begin(), measures.end(), m) - measures.begin());
}

}  // namespace

Point point_at_measure(const PolylineView& polyline, double m) {
  // Measures {0, 10, 10, 20} at m = 10 give c = 1, i = 1, f = 1: vertex 1, the first of the equal
  // run.
  return interpolate(polyline, count_below(polyline.measures, m), m);
}

std::vector<Point> leg_polyline(const LegGeometry& geometry, std::uint32_t trip, std::uint16_t board,
                                std::uint16_t alight) {
  auto positions = geometry.positions_of(trip);
  // at() throws if board or alight is past the trip's stop count.
  double m = at(positions, board), o = at(positions, alight);
  PolylineView pl = geometry.polyline(at(geometry.trip_polylines, trip));
  // Vertices strictly inside (m, o) are u .. v-1; with m == o (or a reversed leg) u exceeds v and none are.
  std::size_t u = count_at_most(pl.measures, m);
  std::size_t v = count_below(pl.measures, o);
  std::size_t inner = v > u ? v - u : 0;
  std::vector<Point> out;
  out.reserve(inner + 2);
  out.push_back(point_at_measure(pl, m));
  for (std::size_t k = u; k < u + inner; ++k) out.push_back({pl.longitudes[k], pl.latitudes[k]});
  out.push_back(interpolate(pl, v, o));
  return out;
}

// ---- WKB ------------------------------------------------------------------------------------------------------

namespace {

// The OGC WKB byte-order flag for little-endian, and the type codes of LineString and
// MultiLineString.
constexpr std::uint8_t kLittleEndian = 1;
constexpr std::uint32_t kLineString = 2;
constexpr std::uint32_t kMultiLineString = 5;

// 1 byte of order, 4 of type and 4 of count, then two doubles per point: 3 points take 57 bytes.
std::size_t linestring_size(std::size_t points) { return 9 + 16 * points; }

std::uint8_t* put_u32(std::uint8_t* out, std::uint32_t v) {
  // Least significant byte first, whatever the host's byte order; returns the position just past
  // the written bytes.
  for (int b = 0; b < 4; ++b) *out++ = static_cast<std::uint8_t>(v >> (8 * b));
  return out;
}

std::uint8_t* put_f64(std::uint8_t* out, double v) {
  // bit_cast keeps the IEEE 754 bit pattern, which is then written least significant byte first.
  auto bits = std::bit_cast<std::uint64_t>(v);
  for (int b = 0; b < 8; ++b) *out++ = static_cast<std::uint8_t>(bits >> (8 * b));
  return out;
}

std::uint32_t wkb_count(std::size_t n) {
  // WKB counts are 32-bit fields.
  require(n <= std::numeric_limits<std::uint32_t>::max(), "too many parts for a WKB geometry");
  return static_cast<std::uint32_t>(n);
}

// The caller must supply at least linestring_size(points.size()) writable bytes.
std::uint8_t* put_linestring(std::uint8_t* out, std::span<const Point> points) {
  *out++ = kLittleEndian;
  out = put_u32(out, kLineString);
  out = put_u32(out, wkb_count(points.size()));
  for (const Point& p : points) {
    out = put_f64(out, p.lon);
    out = put_f64(out, p.lat);
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> write_wkb_linestring(std::span<const Point> points) {
  // Sized exactly, so the writes fill the buffer; an empty span gives 9 bytes with a count of 0.
  std::vector<std::uint8_t> out(linestring_size(points.size()));
  put_linestring(out.data(), points);
  return out;
}

std::vector<std::uint8_t> write_wkb_multilinestring(std::span<const std::vector<Point>> lines) {
  // The 9-byte collection header, then each LineString with its own header: lines of 2 and 3
  // points take 9 + 41 + 57 = 107 bytes.
  std::size_t size = 9;
  for (const auto& line : lines) size += linestring_size(line.size());
  std::vector<std::uint8_t> out(size);
  std::uint8_t* p = out.data();
  *p++ = kLittleEndian;
  p = put_u32(p, kMultiLineString);
  p = put_u32(p, wkb_count(lines.size()));
  for (const auto& line : lines) p = put_linestring(p, line);
  return out;
}

}  // namespace pelmor
