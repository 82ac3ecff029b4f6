// The static packed spatial index over the segments of the street geometry: a tree of bounding boxes with 16
// children per node, leaves (one per segment) in Hilbert order of their centres, stored as three flat arrays so a
// saved graph can use it in place. The tree is implicit: node positions follow from level_bounds.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/pool.h"
#include "geo.h"

namespace pelmor {

inline constexpr std::uint32_t kIndexFanout = 16;

// A segment: the points `point` and `point + 1` of edge `edge` (absolute point numbers).
struct SegmentRef {
  std::uint32_t edge;
  std::uint32_t point;
  friend auto operator<=>(const SegmentRef&, const SegmentRef&) = default;
};

// Leaves first, then each level up to the root, which is the last box. Node c of level j >= 1, with
// p = c - level_bounds[j], has the children level_bounds[j-1] + 16p .. min(+16, level_bounds[j]).
struct SpatialIndex {
  std::vector<std::int32_t> boxes;          // 4 per node: min lon, min lat, max lon, max lat (1e-7 degree)
  std::vector<std::uint32_t> items;         // 2 per leaf, in leaf order: edge, first point of the segment
  std::vector<std::uint32_t> level_bounds;  // first box of each level; the last entry is the box count
};

// What a query reads; it may sit over owned or mapped arrays.
struct SpatialIndexView {
  std::span<const std::int32_t> boxes;
  std::span<const std::uint32_t> items;
  std::span<const std::uint32_t> level_bounds;
};

inline SpatialIndexView view(const SpatialIndex& index) { return {index.boxes, index.items, index.level_bounds}; }

// The most leaves whose node count (below 16/15 of the leaves) still fits u32.
inline constexpr std::uint32_t kMaxIndexLeaves = 0xF0000000u;

// [0, 0] for no leaves, [0, 1] for one, else [0, n, ...] with each level ceil(previous / 16) nodes.
std::vector<std::uint32_t> index_level_bounds(std::uint32_t leaves);

// Over every segment of every edge (points geometry_offsets[e] .. geometry_offsets[e+1] - 1). `poll` is asked
// now and then; Stopped is thrown when it answers true.
SpatialIndex build_spatial_index(std::span<const std::uint32_t> geometry_offsets,
                                 std::span<const std::int32_t> longitudes_e7,
                                 std::span<const std::int32_t> latitudes_e7, const StopPoll& poll = {});

// Clears `out` and fills it with every leaf whose box meets `query`, sorted by (edge, point). Positions read
// from the arrays are checked, so a damaged index stops with the invariant error rather than reading outside.
void query_spatial_index(const SpatialIndexView& index, const Box& query, std::vector<SegmentRef>& out);

}  // namespace pelmor
