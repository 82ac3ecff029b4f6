// The walking street network: an undirected graph with a cost length per edge, each edge's drawn geometry in
// 1e-7 degree with cumulative metres, the packed spatial index over that geometry, and the stops' links onto the
// edges. Edges are in Hilbert order of their first point and vertices numbered in the order that edge order first
// meets them; every search result, stored link and saved array uses these internal numbers.
//
// All large arrays are flat runs of fixed-width numbers and every reader goes through a read-only view, so the
// same graph can later sit over arrays read from a file or mapped from one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/invariant.h"
#include "core/mapping.h"
#include "core/pool.h"
#include "core/result.h"
#include "index.h"

namespace pelmor {

// ---- Build input ----------------------------------------------------------------------------------------------

struct StreetEdge {
  std::uint32_t from;  // input vertex numbers
  std::uint32_t to;
  double meters;  // the cost length; not derived from the geometry
};

// A stop's entry onto an edge; the stop is already resolved to its timetable index.
struct StopLink {
  double fraction;   // 0 at the edge's from end, 1 at its to end
  double connector;  // metres from the stop to the edge
  std::uint32_t stop;
  std::uint32_t edge;  // input edge index
};

// ---- Stored form ----------------------------------------------------------------------------------------------

// Field order is the serialised order. edge, from and to are internal numbers.
struct StoredLink {
  std::uint32_t stop;
  std::uint32_t edge;
  double fraction;
  double connector;
  std::uint32_t from;
  std::uint32_t to;
  friend bool operator==(const StoredLink&, const StoredLink&) = default;
};

struct VertexLink {
  std::uint32_t vertex;
  std::uint32_t link;  // position in links
  friend auto operator<=>(const VertexLink&, const VertexLink&) = default;
};

// The twelve large arrays, owned. V vertices, E edges, K geometry points.
struct StreetArrays {
  std::vector<std::uint32_t> adjacency_offsets{0};  // V + 1; half-edges of v: offsets[v] .. offsets[v+1]
  std::vector<std::uint32_t> half_edge_targets;     // 2E: the vertex at the other end
  std::vector<double> half_edge_meters;             // 2E: the edge's metres
  std::vector<std::uint32_t> half_edge_edges;       // 2E: the edge
  std::vector<std::uint32_t> edge_endpoints;        // 2E: per edge its from, then its to vertex
  std::vector<double> edge_meters;                  // E
  std::vector<std::uint32_t> geometry_offsets{0};   // E + 1; points of e: offsets[e] .. offsets[e+1]
  std::vector<std::int32_t> longitudes_e7;          // K
  std::vector<std::int32_t> latitudes_e7;           // K
  std::vector<float> cumulative_meters;             // K: metres from the edge's first point
  std::vector<std::int32_t> index_boxes;            // 4 per index node
  std::vector<std::uint32_t> index_items;           // 2 per index leaf
};

// One array of a mapped graph: its byte offset from the start of the mapping and its element count.
struct MappedArray {
  std::uint64_t offset;
  std::uint64_t count;
};

struct StreetGraphError {
  enum class Kind : std::uint8_t {
    OffsetsMismatch,
    TooFewCoordinates,
    NonFiniteCoordinate,
    CoordinateOutOfRange,
    EndpointOutOfRange,
    BadEdgeLength,
    LinkEdgeOutOfRange,
    LinkStopOutOfRange,
    BadLinkFraction,
    TooManyPoints,
    MappedArrayInvalid,
  };
  Kind kind;
  std::uint32_t index = 0;  // input edge or link position; the stop for LinkStopOutOfRange
  std::uint32_t count = 0;  // vertex, edge or stop count where the message names one
  friend bool operator==(const StreetGraphError&, const StreetGraphError&) = default;
  std::string display() const;
};

// A bool computed at most once per graph, on first demand; concurrent first callers wait for that computation.
// Kept behind a pointer so the graph stays movable.
struct OnceBool {
  std::once_flag once;
  bool value = false;
};

struct WalkingHierarchy;

// Half-open position ranges into the half-edge or point arrays.
struct IndexRange {
  std::uint32_t begin;
  std::uint32_t end;
};

class StreetGraph {
 public:
  // Takes the arrays over unchanged (no validation) and derives vertex_links from the links.
  StreetGraph(StreetArrays arrays, std::vector<std::uint32_t> level_bounds, std::vector<StoredLink> links);

  // Views point into the owned buffers, which a move keeps in place; a copy would not.
  StreetGraph(StreetGraph&&) = default;
  StreetGraph& operator=(StreetGraph&&) = default;
  StreetGraph(const StreetGraph&) = delete;
  StreetGraph& operator=(const StreetGraph&) = delete;

  std::uint32_t vertex_count() const;
  std::uint32_t edge_count() const { return static_cast<std::uint32_t>(v_.edge_meters.size()); }
  std::uint32_t point_count() const { return static_cast<std::uint32_t>(v_.longitudes_e7.size()); }

  std::span<const std::uint32_t> adjacency_offsets() const { return v_.adjacency_offsets; }
  std::span<const std::uint32_t> half_edge_targets() const { return v_.half_edge_targets; }
  std::span<const double> half_edge_meters() const { return v_.half_edge_meters; }
  std::span<const std::uint32_t> half_edge_edges() const { return v_.half_edge_edges; }
  std::span<const std::uint32_t> edge_endpoints() const { return v_.edge_endpoints; }
  std::span<const double> edge_meters() const { return v_.edge_meters; }
  std::span<const std::uint32_t> geometry_offsets() const { return v_.geometry_offsets; }
  std::span<const std::int32_t> longitudes_e7() const { return v_.longitudes_e7; }
  std::span<const std::int32_t> latitudes_e7() const { return v_.latitudes_e7; }
  std::span<const float> cumulative_meters() const { return v_.cumulative_meters; }
  SpatialIndexView index() const { return {v_.index_boxes, v_.index_items, level_bounds_}; }
  std::span<const StoredLink> links() const { return links_; }
  std::span<const VertexLink> vertex_links() const { return vertex_links_; }

  // Checked accessors for numbers that come from data: the half-edges of v (positions into the half-edge
  // arrays, all three checked), the points of e, and an edge's endpoints and length.
  IndexRange half_edges(std::uint32_t v) const;
  IndexRange edge_points(std::uint32_t e) const;
  std::uint32_t edge_from(std::uint32_t e) const { return at(v_.edge_endpoints, std::size_t{e} * 2); }
  std::uint32_t edge_to(std::uint32_t e) const { return at(v_.edge_endpoints, std::size_t{e} * 2 + 1); }
  double meters(std::uint32_t e) const { return at(v_.edge_meters, e); }

  // The slot of the symmetry flag (filled by the walking searches).
  OnceBool& symmetry_slot() const { return *symmetry_; }

  // The installed walking hierarchy, or null. Installing one replaces the previous and needs exclusive access.
  const WalkingHierarchy* hierarchy() const { return hierarchy_.get(); }
  void set_hierarchy(std::shared_ptr<const WalkingHierarchy> hierarchy) { hierarchy_ = std::move(hierarchy); }

  // Whether the arrays are views into a file mapping rather than owned vectors.
  bool mapped() const { return mapping_ != nullptr; }

 private:
  friend Result<StreetGraph, StreetGraphError> street_graph_from_mapped(std::vector<StoredLink> links,
                                                                         MappingHandle mapping,
                                                                         std::span<const MappedArray, 12> arrays);

  struct Views {
    std::span<const std::uint32_t> adjacency_offsets, half_edge_targets;
    std::span<const double> half_edge_meters;
    std::span<const std::uint32_t> half_edge_edges, edge_endpoints;
    std::span<const double> edge_meters;
    std::span<const std::uint32_t> geometry_offsets;
    std::span<const std::int32_t> longitudes_e7, latitudes_e7;
    std::span<const float> cumulative_meters;
    std::span<const std::int32_t> index_boxes;
    std::span<const std::uint32_t> index_items;
  };

  StreetGraph(MappingHandle mapping, const Views& views, std::vector<StoredLink> links);

  StreetArrays owned_;
  MappingHandle mapping_;  // set when the views point into a mapping, which this share keeps alive
  Views v_;
  std::vector<std::uint32_t> level_bounds_;
  std::vector<StoredLink> links_;
  std::vector<VertexLink> vertex_links_;
  std::unique_ptr<OnceBool> symmetry_ = std::make_unique<OnceBool>();
  std::shared_ptr<const WalkingHierarchy> hierarchy_;
};

// Everything a graph is rebuilt from: the twelve arrays, the index level bounds, the links in stored order and the
// vertex count (adjacency offsets minus one).
struct StreetParts {
  StreetArrays arrays;
  std::vector<std::uint32_t> level_bounds;
  std::vector<StoredLink> links;
  std::uint32_t vertex_count = 0;
};

// Copies the arrays out of an owned or a mapped graph.
StreetParts export_street_arrays(const StreetGraph& graph);

// An owned graph over parts that were validated before (no checks of its own).
StreetGraph street_graph_from_parts(StreetParts parts);

// A graph over arrays 0 .. 11 of a mapping, used in place. Checks placement only: the box count a multiple of
// four, each array inside the mapping and aligned to its width, and the box count against the level bounds it
// recomputes from the item count. The contents are not read; every reader checks the indices it takes from them.
Result<StreetGraph, StreetGraphError> street_graph_from_mapped(std::vector<StoredLink> links, MappingHandle mapping,
                                                               std::span<const MappedArray, 12> arrays);

// For each link j in order (from, j) and, unless to == from, (to, j); sorted by (vertex, link).
std::vector<VertexLink> build_vertex_links(std::span<const StoredLink> links);

// Validates the input in a fixed order (shape, then edge by edge, then link by link) and returns the first error;
// else builds the graph, or returns TooManyPoints when the densified geometry would not fit u32 point numbers.
// stop_count is the timetable's stop count. `poll` is asked now and then while building (a few two-point edges can
// densify into hundreds of millions of points); Stopped is thrown when it answers true.
Result<StreetGraph, StreetGraphError> build_street_graph(std::uint32_t vertex_count, std::uint32_t stop_count,
                                                          std::span<const StreetEdge> edges,
                                                          std::span<const std::uint32_t> coordinate_offsets,
                                                          std::span<const double> longitudes,
                                                          std::span<const double> latitudes,
                                                          std::span<const StopLink> links, const StopPoll& poll = {});

// Fills geometry_offsets, longitudes_e7, latitudes_e7 and cumulative_meters of `out` for the edges
// edge_order[0], edge_order[1], ... of the input: per edge its first point, then each input segment split into
// pieces of at most about 100 m, with the running metres stored as f32. Works on stored (converted) points only;
// input_offsets index them as geometry_offsets would. Counts the points first and returns false, with `out`
// untouched, when there would be more than 2^32 - 1. Stopped as build_street_graph is.
[[nodiscard]] bool densify_edge_geometry(std::span<const std::uint32_t> edge_order,
                                         std::span<const std::uint32_t> input_offsets,
                                         std::span<const std::int32_t> longitudes_e7,
                                         std::span<const std::int32_t> latitudes_e7, StreetArrays& out,
                                         const StopPoll& poll = {});

}  // namespace pelmor
