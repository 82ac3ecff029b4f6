/*
 * Builds and serves the street graph. build_street_graph validates raw edges, coordinates and stop
 * links, converts points to 1e-7 degree integers, sorts the edges by a Hilbert key of their first
 * point with exact tie breaks, numbers the vertices in first-seen order, densifies each edge's
 * geometry into pieces under 100 m, then lays out per-vertex half-edges and a spatial index. A
 * StreetGraph reads every array through the spans in Views, which point either into arrays it owns
 * or into a memory mapping checked by street_graph_from_mapped. Both constructors derive the
 * per-vertex lookup of stop links. export_street_arrays and street_graph_from_parts copy a graph
 * out into owned vectors and back.
 */
#include "graph.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <optional>
#include <tuple>
#include <utility>

#include "core/text.h"
#include "geo.h"

namespace pelmor {

std::string StreetGraphError::display() const {
  switch (kind) {
    case Kind::OffsetsMismatch: return "coordinate offsets do not match the coordinate arrays";
    case Kind::TooFewCoordinates: return cat("edge ", index, " has fewer than two geometry coordinates");
    case Kind::NonFiniteCoordinate: return cat("edge ", index, " has a non-finite coordinate");
    case Kind::CoordinateOutOfRange: return cat("edge ", index, " has a coordinate out of range");
    case Kind::EndpointOutOfRange: return cat("edge ", index, " has an endpoint out of range (", count, " vertices)");
    case Kind::BadEdgeLength: return cat("edge ", index, " has a negative or non-finite length");
    case Kind::LinkEdgeOutOfRange:
      return cat("stop link ", index, " references an edge out of range (", count, " edges)");
    case Kind::LinkStopOutOfRange: return cat("stop index ", index, " is out of range (", count, " stops)");
    case Kind::BadLinkFraction:
      return cat("stop link ", index, " has a fraction outside [0, 1] or an invalid connector");
    case Kind::TooManyPoints: return "densified street geometry exceeds 2^32 - 1 points";
    case Kind::MappedArrayInvalid: return "a mapped street array is out of bounds or misaligned";
  }
  // Reached only for a kind value outside the enumeration, since every listed case returns.
  invariant_failed("unknown street graph error kind");
}

// ---- The graph value ------------------------------------------------------------------------------------------

StreetGraph::StreetGraph(StreetArrays arrays, std::vector<std::uint32_t> level_bounds, std::vector<StoredLink> links)
    : owned_(std::move(arrays)), level_bounds_(std::move(level_bounds)), links_(std::move(links)) {
  // The spans are set in the body, after owned_ has taken the arrays, so they point into the
  // graph's own vectors.
  v_ = {owned_.adjacency_offsets, owned_.half_edge_targets, owned_.half_edge_meters, owned_.half_edge_edges,
        owned_.edge_endpoints,    owned_.edge_meters,       owned_.geometry_offsets, owned_.longitudes_e7,
        owned_.latitudes_e7,      owned_.cumulative_meters, owned_.index_boxes,      owned_.index_items};
  vertex_links_ = build_vertex_links(links_);
}

StreetGraph::StreetGraph(MappingHandle mapping, const Views& views, std::vector<StoredLink> links)
    : mapping_(std::move(mapping)), v_(views), links_(std::move(links)) {
  // A mapped file carries no level bounds; they are derived from half the item count, capped at
  // the u32 maximum.
  level_bounds_ = index_level_bounds(static_cast<std::uint32_t>(
      std::min<std::uint64_t>(v_.index_items.size() / 2, std::numeric_limits<std::uint32_t>::max())));
  vertex_links_ = build_vertex_links(links_);
}

StreetParts export_street_arrays(const StreetGraph& graph) {
  // A span's value_type drops const, so each copy is an ordinary owned vector whatever the source,
  // owned or mapped.
  auto copy = [](auto view) { return std::vector<typename decltype(view)::value_type>(view.begin(), view.end()); };
  StreetParts out;
  StreetArrays& a = out.arrays;
  a.adjacency_offsets = copy(graph.adjacency_offsets());
  a.half_edge_targets = copy(graph.half_edge_targets());
  a.half_edge_meters = copy(graph.half_edge_meters());
  a.half_edge_edges = copy(graph.half_edge_edges());
  a.edge_endpoints = copy(graph.edge_endpoints());
  a.edge_meters = copy(graph.edge_meters());
  a.geometry_offsets = copy(graph.geometry_offsets());
  a.longitudes_e7 = copy(graph.longitudes_e7());
  a.latitudes_e7 = copy(graph.latitudes_e7());
  a.cumulative_meters = copy(graph.cumulative_meters());
  const SpatialIndexView index = graph.index();
  a.index_boxes = copy(index.boxes);
  a.index_items = copy(index.items);
  out.level_bounds = copy(index.level_bounds);
  out.links = copy(graph.links());
  out.vertex_count = graph.vertex_count();
  return out;
}

StreetGraph street_graph_from_parts(StreetParts parts) {
  // Goes through the owning constructor, so the vertex-to-link lookup is rebuilt rather than
  // copied.
  return StreetGraph(std::move(parts.arrays), std::move(parts.level_bounds), std::move(parts.links));
}

Result<StreetGraph, StreetGraphError> street_graph_from_mapped(std::vector<StoredLink> links, MappingHandle mapping,
                                                               std::span<const MappedArray, 12> arrays) {
  const Err<StreetGraphError> invalid{{StreetGraphError::Kind::MappedArrayInvalid}};
  // Array 10 holds the index boxes, four i32 values per box, so its count must divide by four.
  if (!mapping || arrays[10].count % 4 != 0) return invalid;
  const std::span<const std::byte> bytes = mapping->bytes();
  const auto base = reinterpret_cast<std::uintptr_t>(bytes.data());
  for (std::size_t id = 0; id < 12; ++id) {
    // Arrays 2 and 5 hold doubles; every other array, the float cumulative metres included, has
    // 4-byte elements.
    const std::uint64_t width = id == 2 || id == 5 ? 8 : 4;
    const MappedArray& m = arrays[id];
    // Example: a count of 2^62 at width 8 would wrap the byte length, so it is refused before
    // multiplying.
    if (m.count > std::numeric_limits<std::uint64_t>::max() / width) return invalid;
    const std::uint64_t length = m.count * width;
    // Comparing against size minus offset, after checking the offset alone, keeps offset + length
    // from overflowing.
    if (m.offset > bytes.size() || length > bytes.size() - m.offset) return invalid;
    if ((base + m.offset) % width != 0) return invalid;  // an empty array's start too
  }
  // Level bounds of more leaves would overflow the u32 node numbers; no file this small can hold them.
  if (arrays[11].count / 2 > kMaxIndexLeaves) return invalid;
  auto view = [&]<class T>(std::size_t id, std::type_identity<T>) {
    // A zero count gives a default span, so no pointer is formed from an offset that may sit at
    // the very end of the mapping.
    if (arrays[id].count == 0) return std::span<const T>();
    return std::span<const T>(reinterpret_cast<const T*>(bytes.data() + arrays[id].offset),
                              static_cast<std::size_t>(arrays[id].count));
  };
  const std::type_identity<std::uint32_t> u32;
  const std::type_identity<std::int32_t> i32;
  const std::type_identity<double> f64;
  StreetGraph::Views v{view(0, u32),  view(1, u32), view(2, f64), view(3, u32), view(4, u32),  view(5, f64),
          view(6, u32),  view(7, i32), view(8, i32), view(9, std::type_identity<float>{}),
          view(10, i32), view(11, u32)};
  StreetGraph graph(std::move(mapping), v, std::move(links));
  // The level bounds derived from the item count must end exactly at the number of stored boxes;
  // otherwise the index arrays disagree.
  if (graph.level_bounds_.back() != v.index_boxes.size() / 4) return invalid;
  return graph;
}

std::uint32_t StreetGraph::vertex_count() const {
  require(!v_.adjacency_offsets.empty(), "street adjacency offsets are empty");
  // The offsets have one entry per vertex plus one; an empty array would make this subtraction
  // wrap.
  return static_cast<std::uint32_t>(v_.adjacency_offsets.size() - 1);
}

IndexRange StreetGraph::half_edges(std::uint32_t v) const {
  std::uint32_t b = at(v_.adjacency_offsets, v), e = at(v_.adjacency_offsets, std::size_t{v} + 1);
  // Mapped arrays can have independent lengths, so the range is checked against all three
  // half-edge arrays, not just one.
  require(b <= e && e <= v_.half_edge_targets.size() && e <= v_.half_edge_meters.size() &&
              e <= v_.half_edge_edges.size(),
          "street adjacency range outside the half-edge arrays");
  return {b, e};
}

IndexRange StreetGraph::edge_points(std::uint32_t e) const {
  std::uint32_t b = at(v_.geometry_offsets, e), end = at(v_.geometry_offsets, std::size_t{e} + 1);
  require(b <= end && end <= v_.longitudes_e7.size() && end <= v_.latitudes_e7.size() &&
              end <= v_.cumulative_meters.size(),
          "street geometry range outside the point arrays");
  return {b, end};
}

std::vector<VertexLink> build_vertex_links(std::span<const StoredLink> links) {
  require(links.size() <= 0xFFFFFFFFu, "too many stop links");
  std::vector<VertexLink> out;
  // At most two entries per link: one per end.
  out.reserve(links.size() * 2);
  for (std::size_t j = 0; j < links.size(); ++j) {
    auto link = static_cast<std::uint32_t>(j);
    out.push_back({links[j].from, link});
    // A link whose ends are the same vertex gets one entry only. Example: link 4 from vertex 3 to
    // vertex 3 adds just {3, 4}.
    if (links[j].to != links[j].from) out.push_back({links[j].to, link});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Geometry -------------------------------------------------------------------------------------------------

namespace {

struct SegmentPlan {
  // Factors per degree, the raw degree deltas and the start point in degrees, kept so
  // densification interpolates from them.
  double mlon, mlat, dlon, dlat, lon0, lat0;
  std::uint64_t pieces;
};

// The length estimate of one input segment between stored points and the number of pieces it splits into.
SegmentPlan plan_segment(std::int32_t lon0_e7, std::int32_t lat0_e7, std::int32_t lon1_e7, std::int32_t lat1_e7) {
  SegmentPlan s;
  s.lon0 = e7_to_degrees(lon0_e7);
  s.lat0 = e7_to_degrees(lat0_e7);
  double lon1 = e7_to_degrees(lon1_e7), lat1 = e7_to_degrees(lat1_e7);
  // The larger factor of the two ends, so the estimate never undercounts; the equator is the widest.
  s.mlon = std::max(meters_per_degree_lon(s.lat0), meters_per_degree_lon(lat1));
  // The longitude factor peaks at the equator, so when the ends lie on both sides of it the
  // segment passes a wider point than either end.
  if ((s.lat0 <= 0.0 && lat1 > 0.0) || (lat1 <= 0.0 && s.lat0 > 0.0))
    s.mlon = std::max(s.mlon, kEquatorMetersPerDegreeLon);
  s.mlat = std::max(meters_per_degree_lat(s.lat0), meters_per_degree_lat(lat1));
  s.dlon = lon1 - s.lon0;
  s.dlat = lat1 - s.lat0;
  // The length uses the wrapped difference: from 179.9 to -179.9 the raw delta is -359.8 but the
  // wrapped one is 0.2.
  double w = wrap_longitude(s.dlon);
  double a = std::fabs(s.dlat) * s.mlat, b = std::fabs(w) * s.mlon;
  double length = std::sqrt(a * a + b * b);
  // 99.95 rather than 100 keeps every piece safely under 100 m after rounding to stored points.
  s.pieces = std::max<std::uint64_t>(1, saturate_u64(std::ceil(length / 99.95)));
  return s;
}

double piece_meters(std::int32_t lon_r, std::int32_t lat_r, std::int32_t lon_q, std::int32_t lat_q) {
  double lat_r_deg = e7_to_degrees(lat_r), lat_q_deg = e7_to_degrees(lat_q);
  // Unlike the plan, which takes the larger factor of the two ends, a piece's length uses both
  // factors at its mid-latitude.
  double mid = (lat_r_deg + lat_q_deg) * 0.5;
  double a = (lat_q_deg - lat_r_deg) * meters_per_degree_lat(mid);
  double b = wrap_longitude(e7_to_degrees(lon_q) - e7_to_degrees(lon_r)) * meters_per_degree_lon(mid);
  return std::sqrt(a * a + b * b);
}

}  // namespace

bool densify_edge_geometry(std::span<const std::uint32_t> edge_order, std::span<const std::uint32_t> input_offsets,
                           std::span<const std::int32_t> longitudes_e7, std::span<const std::int32_t> latitudes_e7,
                           StreetArrays& out, const StopPoll& poll) {
  require(longitudes_e7.size() == latitudes_e7.size(), "coordinate arrays of different lengths");
  auto points_of = [&](std::uint32_t input_edge) {
    std::uint32_t b = at(input_offsets, input_edge), e = at(input_offsets, std::size_t{input_edge} + 1);
    // Validation guarantees at least two points per edge, so b < e holds for any input that passed
    // it.
    require(b < e && e <= longitudes_e7.size(), "edge geometry range outside the coordinate arrays");
    return std::pair(b, e);
  };

  // Count first: the point numbers are u32, and a few long segments must be refused here, before anything is
  // allocated for them, rather than wrap the numbers.
  std::uint64_t total = 0;
  for (std::uint32_t input_edge : edge_order) {
    auto [b, e] = points_of(input_edge);
    // One for each edge's first point, which is stored before its segments' pieces.
    total += 1;
    for (std::uint32_t p = b; p + 1 < e; ++p) {
      if (p % 16384 == 0) stop_if_asked(poll);
      std::uint64_t n = plan_segment(longitudes_e7[p], latitudes_e7[p], longitudes_e7[p + 1], latitudes_e7[p + 1]).pieces;
      // Each n is tested alone first, so the sum of two values below 2^32 cannot overflow u64 and
      // total stays within u32.
      if (n > 0xFFFFFFFFu || total + n > 0xFFFFFFFFu) return false;
      total += n;
    }
  }

  out.geometry_offsets.assign(1, 0);
  out.geometry_offsets.reserve(edge_order.size() + 1);
  out.longitudes_e7.clear();
  out.latitudes_e7.clear();
  out.cumulative_meters.clear();
  out.longitudes_e7.reserve(total);
  out.latitudes_e7.reserve(total);
  out.cumulative_meters.reserve(total);
  auto append = [&](std::int32_t lon, std::int32_t lat, float cumulative) {
    out.longitudes_e7.push_back(lon);
    out.latitudes_e7.push_back(lat);
    out.cumulative_meters.push_back(cumulative);
  };

  for (std::uint32_t input_edge : edge_order) {
    auto [b, e] = points_of(input_edge);
    // Cumulative metres restart at zero for every edge.
    append(longitudes_e7[b], latitudes_e7[b], 0.0f);
    double s = 0.0;
    for (std::uint32_t p = b; p + 1 < e; ++p) {
      SegmentPlan plan = plan_segment(longitudes_e7[p], latitudes_e7[p], longitudes_e7[p + 1], latitudes_e7[p + 1]);
      const double n = static_cast<double>(plan.pieces);
      for (std::uint64_t k = 1; k <= plan.pieces; ++k) {
        std::int32_t lon_q, lat_q;
        if (k == plan.pieces) {
          lon_q = longitudes_e7[p + 1];  // the end point itself, never interpolated
          lat_q = latitudes_e7[p + 1];
        } else {
          // Example: with 3 pieces the points at t = 1/3 and 2/3 are interpolated and the third is
          // the input point itself. The grouping of each expression is kept for exact bits.
          double t = static_cast<double>(k) / n;
          // The raw longitude difference, not the wrapped one.
          lon_q = degrees_to_e7(plan.dlon * t + plan.lon0);
          lat_q = degrees_to_e7(t * plan.dlat + plan.lat0);
        }
        // Measured from the previous stored, already rounded point, so the cumulative metres are
        // those of the stored polyline; the sum is kept in double and only the stored value is a
        // float.
        s += piece_meters(out.longitudes_e7.back(), out.latitudes_e7.back(), lon_q, lat_q);
        append(lon_q, lat_q, static_cast<float>(s));
        // One segment can split into millions of pieces.
        if (out.longitudes_e7.size() % 16384 == 0) stop_if_asked(poll);
      }
    }
    // Edges are appended in edge_order, so geometry_offsets is indexed by position in that order.
    out.geometry_offsets.push_back(static_cast<std::uint32_t>(out.longitudes_e7.size()));
  }
  // Both passes plan each segment with the same inputs, so the counts must agree.
  require(out.longitudes_e7.size() == total, "densified point count differs from its estimate");
  return true;
}

// ---- Build ----------------------------------------------------------------------------------------------------

namespace {

using Error = StreetGraphError;
using Kind = StreetGraphError::Kind;

std::optional<Error> validate(std::uint32_t vertex_count, std::uint32_t stop_count, std::span<const StreetEdge> edges,
                              std::span<const std::uint32_t> offsets, std::span<const double> longitudes,
                              std::span<const double> latitudes, std::span<const StopLink> links) {
  // The size test is checked first and short-circuits, so offsets[0] is never read from an empty
  // array.
  if (offsets.size() != edges.size() + 1 || offsets[0] != 0 || longitudes.size() != latitudes.size() ||
      offsets.back() != longitudes.size())
    return Error{Kind::OffsetsMismatch};
  for (std::size_t i = 0; i < edges.size(); ++i) {
    auto at_i = static_cast<std::uint32_t>(i);
    std::uint32_t start = offsets[i], end = offsets[i + 1];
    // Offsets must not decrease; a decreasing pair would make the point count below wrap.
    if (end < start || end > longitudes.size()) return Error{Kind::OffsetsMismatch};
    if (end - start < 2) return Error{Kind::TooFewCoordinates, at_i};
    // A non-finite point anywhere in the edge is named before one out of range. Past a pole the metres-per-degree
    // factors mean nothing, and far values would be clamped when stored.
    bool out_of_range = false;
    for (std::uint32_t p = start; p < end; ++p) {
      if (!std::isfinite(longitudes[p]) || !std::isfinite(latitudes[p])) return Error{Kind::NonFiniteCoordinate, at_i};
      out_of_range |= std::fabs(longitudes[p]) > 180.0 || std::fabs(latitudes[p]) > 90.0;
    }
    if (out_of_range) return Error{Kind::CoordinateOutOfRange, at_i};
    if (edges[i].from >= vertex_count || edges[i].to >= vertex_count)
      return Error{Kind::EndpointOutOfRange, at_i, vertex_count};
    if (!std::isfinite(edges[i].meters) || edges[i].meters < 0.0) return Error{Kind::BadEdgeLength, at_i};
  }
  const auto edge_count = static_cast<std::uint32_t>(edges.size());
  for (std::size_t j = 0; j < links.size(); ++j) {
    auto at_j = static_cast<std::uint32_t>(j);
    const StopLink& l = links[j];
    if (l.edge >= edges.size()) return Error{Kind::LinkEdgeOutOfRange, at_j, edge_count};
    // This error names the stop number, not the link's position.
    if (l.stop >= stop_count) return Error{Kind::LinkStopOutOfRange, l.stop, stop_count};
    // The negated form also rejects a NaN fraction.
    if (!(l.fraction >= 0.0 && l.fraction <= 1.0)) return Error{Kind::BadLinkFraction, at_j};
    // A bad connector reuses the fraction error kind.
    if (std::isnan(l.connector) || std::isinf(l.connector) || l.connector < 0.0)
      return Error{Kind::BadLinkFraction, at_j};
  }
  return std::nullopt;
}

// Compared member by member in declaration order; the build's sort runs on this key first.
struct EdgeSortKey {
  std::uint64_t hilbert;
  std::int32_t first_lon, first_lat, last_lon, last_lat;
  // For non-negative lengths the bit patterns order like the values; -0.0 passes validation but
  // has the sign bit set, so it compares largest.
  std::uint64_t meters_bits;  // -0.0 sorts after every other length
  std::uint32_t from, to;
  friend auto operator<=>(const EdgeSortKey&, const EdgeSortKey&) = default;
};

}  // namespace

Result<StreetGraph, StreetGraphError> build_street_graph(std::uint32_t vertex_count, std::uint32_t stop_count,
                                                          std::span<const StreetEdge> edges,
                                                          std::span<const std::uint32_t> coordinate_offsets,
                                                          std::span<const double> longitudes,
                                                          std::span<const double> latitudes,
                                                          std::span<const StopLink> links, const StopPoll& poll) {
  if (auto error = validate(vertex_count, stop_count, edges, coordinate_offsets, longitudes, latitudes, links))
    return Err{*error};
  // Steps bounded by the input's size ask only in between; the densified geometry, which a few long segments can
  // make vast, asks as it goes.
  stop_if_asked(poll);
  // Internal numbers are u32 and every edge has two half-edges with u32 positions.
  require(edges.size() <= 0x7FFFFFFFu, "too many street edges");
  const auto edge_count = static_cast<std::uint32_t>(edges.size());

  // Every point is converted once; all later keys, comparisons and geometry use these integers,
  // not the input doubles.
  std::vector<std::int32_t> lon_e7(longitudes.size()), lat_e7(latitudes.size());
  for (std::size_t p = 0; p < longitudes.size(); ++p) {
    lon_e7[p] = degrees_to_e7(longitudes[p]);
    lat_e7[p] = degrees_to_e7(latitudes[p]);
  }
  // The box over all points sets the range of both quantised axes.
  const Box all = bounding_box(lon_e7, lat_e7);

  std::vector<EdgeSortKey> keys(edge_count);
  for (std::uint32_t i = 0; i < edge_count; ++i) {
    // Validation guarantees at least two points, so the last point differs in index from the
    // first.
    std::uint32_t first = coordinate_offsets[i], last = coordinate_offsets[i + 1] - 1;
    keys[i] = {hilbert_index(quantise_axis(lon_e7[first], all.min_lon, all.max_lon),
                             quantise_axis(lat_e7[first], all.min_lat, all.max_lat)),
               lon_e7[first],
               lat_e7[first],
               lon_e7[last],
               lat_e7[last],
               std::bit_cast<std::uint64_t>(edges[i].meters),
               edges[i].from,
               edges[i].to};
  }
  stop_if_asked(poll);
  std::vector<std::uint32_t> order(edge_count);
  for (std::uint32_t i = 0; i < edge_count; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (auto c = keys[a] <=> keys[b]; c != 0) return c < 0;
    // Then the point sequences, lexicographically; a prefix comes first.
    std::uint32_t pa = coordinate_offsets[a], ea = coordinate_offsets[a + 1];
    std::uint32_t pb = coordinate_offsets[b], eb = coordinate_offsets[b + 1];
    for (; pa < ea && pb < eb; ++pa, ++pb) {
      if (auto c = std::tuple(lon_e7[pa], lat_e7[pa]) <=> std::tuple(lon_e7[pb], lat_e7[pb]); c != 0) return c < 0;
    }
    // After the common length, a shorter sequence comes first: true only when a ran out and b did
    // not.
    return pa == ea && pb != eb;
  });

  // First-seen numbering over the sorted edges, from before to; unused vertices follow in input order.
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // Example with 8 vertices and sorted edges (5, 2) then (2, 7): 5 becomes 0, 2 becomes 1, 7
  // becomes 2, and the unused 0, 1, 3, 4, 6 become 3 to 7.
  std::vector<std::uint32_t> number(vertex_count, kNone);
  std::uint32_t next = 0;
  for (std::uint32_t i : order) {
    for (std::uint32_t v : {edges[i].from, edges[i].to})
      if (at(number, v) == kNone) number[v] = next++;
  }
  for (std::uint32_t v = 0; v < vertex_count; ++v)
    if (number[v] == kNone) number[v] = next++;

  StreetArrays a;
  a.edge_endpoints.resize(std::size_t{edge_count} * 2);
  a.edge_meters.resize(edge_count);
  // Maps an input edge number to its sorted position, which is its internal number; links are
  // renumbered through it.
  std::vector<std::uint32_t> internal_edge(edge_count);
  for (std::uint32_t e = 0; e < edge_count; ++e) {
    std::uint32_t i = order[e];
    internal_edge[i] = e;
    a.edge_endpoints[2 * std::size_t{e}] = number[edges[i].from];
    a.edge_endpoints[2 * std::size_t{e} + 1] = number[edges[i].to];
    a.edge_meters[e] = edges[i].meters;
  }

  std::vector<StoredLink> stored;
  stored.reserve(links.size());
  for (const StopLink& l : links) {
    std::uint32_t e = at(internal_edge, l.edge);
    // The link copies its edge's renumbered endpoints, which build_vertex_links reads.
    stored.push_back({l.stop, e, l.fraction, l.connector, a.edge_endpoints[2 * std::size_t{e}],
                      a.edge_endpoints[2 * std::size_t{e} + 1]});
  }

  // Densified in sorted order, so each edge's geometry lines up with its internal number.
  if (!densify_edge_geometry(order, coordinate_offsets, lon_e7, lat_e7, a, poll))
    return Err{Error{Kind::TooManyPoints}};
  stop_if_asked(poll);

  // Adjacency: per vertex its half-edges in ascending edge order (a self-loop puts both at its vertex).
  a.adjacency_offsets.assign(std::size_t{vertex_count} + 1, 0);
  for (std::uint32_t e = 0; e < edge_count; ++e) {
    ++a.adjacency_offsets[std::size_t{at(a.edge_endpoints, 2 * std::size_t{e})} + 1];
    ++a.adjacency_offsets[std::size_t{at(a.edge_endpoints, 2 * std::size_t{e} + 1)} + 1];
  }
  for (std::size_t v = 0; v < vertex_count; ++v) a.adjacency_offsets[v + 1] += a.adjacency_offsets[v];
  const std::size_t half_edges = std::size_t{edge_count} * 2;
  a.half_edge_targets.resize(half_edges);
  a.half_edge_meters.resize(half_edges);
  a.half_edge_edges.resize(half_edges);
  // A fill cursor per vertex starting at its offset; filling edges in ascending order keeps each
  // vertex's half-edges ascending by edge.
  std::vector<std::uint32_t> slot(a.adjacency_offsets.begin(), a.adjacency_offsets.end() - 1);
  auto put = [&](std::uint32_t v, std::uint32_t target, double meters, std::uint32_t e) {
    std::uint32_t s = at(slot, v)++;
    at(a.half_edge_targets, s) = target;
    a.half_edge_meters[s] = meters;
    a.half_edge_edges[s] = e;
  };
  for (std::uint32_t e = 0; e < edge_count; ++e) {
    std::uint32_t from = a.edge_endpoints[2 * std::size_t{e}], to = a.edge_endpoints[2 * std::size_t{e} + 1];
    // Both half-edges carry the edge's full length; a self-loop puts both at the same vertex with
    // itself as target.
    put(from, to, a.edge_meters[e], e);
    put(to, from, a.edge_meters[e], e);
  }

  // Indexed over the densified geometry, in internal edge order.
  SpatialIndex index = build_spatial_index(a.geometry_offsets, a.longitudes_e7, a.latitudes_e7, poll);
  a.index_boxes = std::move(index.boxes);
  a.index_items = std::move(index.items);
  return StreetGraph(std::move(a), std::move(index.level_bounds), std::move(stored));
}

}  // namespace pelmor
