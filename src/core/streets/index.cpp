/*
 * Builds and queries the packed box tree over street segments. build_spatial_index makes one leaf
 * per segment, keyed by the Hilbert index of its centre quantised within the bounding box of every
 * point. It sorts the leaves, writes their boxes and items, then appends each upper level as
 * unions of 16 consecutive boxes of the level below. The build and query_spatial_index both find
 * every node's children from index_level_bounds alone. The query starts at the root, which is the
 * last box, and descends with an explicit stack into only the branches whose box meets the query
 * box.
 */
#include "index.h"

#include <algorithm>
#include <utility>

#include "core/invariant.h"

namespace pelmor {

// Example with 40 leaves: bounds start as {0, 40}; b becomes 3 and c 43, then b becomes 1 and c
// 44, giving {0, 40, 43, 44}. That is leaves at 0..39, three level-one nodes at 40..42 and the
// root at 43, 44 boxes in all.
std::vector<std::uint32_t> index_level_bounds(std::uint32_t leaves) {
  if (leaves == 0) return {0, 0};
  if (leaves == 1) return {0, 1};
  std::vector<std::uint32_t> bounds{0, leaves};
  // The total stays below 16/15 of the leaves; u64 keeps the sum exact for any u32 leaf count.
  std::uint64_t c = leaves, b = leaves;
  while (b > 1) {
    b = (b + kIndexFanout - 1) / kIndexFanout;
    c += b;
    // Checked on each level so that a total past u32 stops the build instead of wrapping in the
    // cast below.
    require(c <= 0xFFFFFFFFu, "spatial index node count overflows u32");
    bounds.push_back(static_cast<std::uint32_t>(c));
  }
  return bounds;
}

namespace {

struct Leaf {
  std::uint32_t key;
  SegmentRef segment;
  Box box;
};

// Up to this many segments sort in a tenth of a second without asking the poll: counting every comparison would
// add some 3% to a city's whole build.
constexpr std::size_t kUnpolledSortLeaves = std::size_t{1} << 20;

// Out of line, so that the sort's comparison stays small.
[[gnu::cold, gnu::noinline]] void ask(const StopPoll& poll) { stop_if_asked(poll); }

// Checks the node against the box count before reading its four values, so a bad position taken
// from a mapped index ends in index_out_of_bounds.
Box node_box(std::span<const std::int32_t> boxes, std::size_t node) {
  std::size_t at4 = node * 4;
  if (node >= boxes.size() / 4) [[unlikely]] index_out_of_bounds(node, boxes.size() / 4);
  return {boxes[at4], boxes[at4 + 1], boxes[at4 + 2], boxes[at4 + 3]};
}

}  // namespace

SpatialIndex build_spatial_index(std::span<const std::uint32_t> geometry_offsets,
                                 std::span<const std::int32_t> longitudes_e7,
                                 std::span<const std::int32_t> latitudes_e7, const StopPoll& poll) {
  require(!geometry_offsets.empty() && geometry_offsets.front() == 0, "geometry offsets do not start at 0");
  require(longitudes_e7.size() == latitudes_e7.size() && geometry_offsets.back() == longitudes_e7.size(),
          "geometry offsets do not match the point arrays");
  const Box all = bounding_box(longitudes_e7, latitudes_e7);

  std::vector<Leaf> leaves;
  leaves.reserve(longitudes_e7.size());
  for (std::size_t e = 0; e + 1 < geometry_offsets.size(); ++e) {
    std::uint32_t first = geometry_offsets[e], last = geometry_offsets[e + 1];
    require(first <= last && last <= longitudes_e7.size(), "geometry offsets out of order");
    // An edge of k points gives k - 1 segments; an edge with fewer than two points gives no leaf.
    for (std::uint32_t p = first; p + 1 < last; ++p) {
      if (p % 16384 == 0) stop_if_asked(poll);
      std::int32_t lon_a = longitudes_e7[p], lat_a = latitudes_e7[p];
      std::int32_t lon_b = longitudes_e7[p + 1], lat_b = latitudes_e7[p + 1];
      // Integer centres: the i64 sum halved, truncating toward zero.
      auto centre_lon = static_cast<std::int32_t>((std::int64_t{lon_a} + lon_b) / 2);
      auto centre_lat = static_cast<std::int32_t>((std::int64_t{lat_a} + lat_b) / 2);
      std::uint32_t key = hilbert_index(quantise_axis(centre_lon, all.min_lon, all.max_lon),
                                        quantise_axis(centre_lat, all.min_lat, all.max_lat));
      leaves.push_back({key,
                        {static_cast<std::uint32_t>(e), p},
                        {std::min(lon_a, lon_b), std::min(lat_a, lat_b), std::max(lon_a, lon_b),
                         std::max(lat_a, lat_b)}});
    }
  }
  // Ties on the key fall back to (edge, point), which is unique per segment, so the order is total
  // and the same on every build.
  auto before = [](const Leaf& a, const Leaf& b) {
    return std::pair(a.key, a.segment) < std::pair(b.key, b.segment);
  };
  if (leaves.size() <= kUnpolledSortLeaves) {
    std::sort(leaves.begin(), leaves.end(), before);
  } else {
    // Many millions of segments take seconds to sort: the poll is asked between comparisons too.
    std::uint64_t compared = 0;
    std::sort(leaves.begin(), leaves.end(), [&](const Leaf& a, const Leaf& b) {
      if (++compared % 65536 == 0) [[unlikely]] ask(poll);
      return before(a, b);
    });
  }

  require(leaves.size() <= 0xFFFFFFFFu, "too many segments for the spatial index");
  SpatialIndex index;
  index.level_bounds = index_level_bounds(static_cast<std::uint32_t>(leaves.size()));
  index.boxes.reserve(std::size_t{index.level_bounds.back()} * 4);
  index.items.reserve(leaves.size() * 2);
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (i % 65536 == 0) stop_if_asked(poll);
    const Leaf& l = leaves[i];
    index.boxes.insert(index.boxes.end(), {l.box.min_lon, l.box.min_lat, l.box.max_lon, l.box.max_lat});
    index.items.insert(index.items.end(), {l.segment.edge, l.segment.point});
  }
  // Each pass reads the level from level_bounds[j-1] to level_bounds[j] and appends its parents,
  // which therefore land at level_bounds[j] onward. With {0, 40, 43, 44}, j = 1 appends boxes
  // 40..42 and j = 2 the root at 43. With zero or one leaf the loop does not run.
  for (std::size_t j = 1; j + 1 < index.level_bounds.size(); ++j) {
    std::uint32_t begin = index.level_bounds[j - 1], end = index.level_bounds[j];
    for (std::uint32_t g = begin; g < end; g += kIndexFanout) {
      if ((g - begin) % (kIndexFanout * 16384) == 0) stop_if_asked(poll);
      Box u;
      for (std::uint32_t c = g; c < std::min(end, g + kIndexFanout); ++c) {
        Box b = node_box(index.boxes, c);
        u.min_lon = std::min(u.min_lon, b.min_lon);
        u.min_lat = std::min(u.min_lat, b.min_lat);
        u.max_lon = std::max(u.max_lon, b.max_lon);
        u.max_lat = std::max(u.max_lat, b.max_lat);
      }
      index.boxes.insert(index.boxes.end(), {u.min_lon, u.min_lat, u.max_lon, u.max_lat});
    }
  }
  require(index.boxes.size() == std::size_t{index.level_bounds.back()} * 4, "spatial index box count");
  return index;
}

void query_spatial_index(const SpatialIndexView& index, const Box& query, std::vector<SegmentRef>& out) {
  out.clear();
  if (index.items.empty()) return;
  const auto& bounds = index.level_bounds;
  require(bounds.size() >= 2 && bounds.back() >= 1, "spatial index level bounds are invalid");
  require(index.boxes.size() / 4 == bounds.back(), "spatial index boxes do not match its level bounds");
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;  // (node, level)
  // The root is the last box, at the top level: for {0, 40, 43, 44} it is node 43 at level 2.
  stack.emplace_back(bounds.back() - 1, static_cast<std::uint32_t>(bounds.size() - 2));
  while (!stack.empty()) {
    auto [node, level] = stack.back();
    stack.pop_back();
    if (!boxes_meet(query, node_box(index.boxes, node))) continue;
    if (level == 0) {
      // At level 0 the node number is also the leaf's position in items.
      std::size_t at2 = std::size_t{node} * 2;
      if (at2 + 1 >= index.items.size()) [[unlikely]] index_out_of_bounds(node, index.items.size() / 2);
      out.push_back({index.items[at2], index.items[at2 + 1]});
      continue;
    }
    std::uint32_t level_begin = bounds[level], below_begin = bounds[level - 1], below_end = bounds[level];
    require(node >= level_begin && below_begin <= below_end, "spatial index node outside its level");
    // Children follow from the node's position within its level, computed in u64 so it cannot
    // wrap. Example: node 42 of level 1 with {0, 40, 43, 44} has p = 2, first = 32 and last =
    // min(48, 40) = 40, so eight leaves.
    std::uint64_t first = below_begin + std::uint64_t{node - level_begin} * kIndexFanout;
    std::uint64_t last = std::min<std::uint64_t>(first + kIndexFanout, below_end);
    for (std::uint64_t c = first; c < last; ++c) stack.emplace_back(static_cast<std::uint32_t>(c), level - 1);
  }
  // Stack order follows the tree, not the edges, so the result is sorted into (edge, point) order
  // by SegmentRef's comparison.
  std::sort(out.begin(), out.end());
}

}  // namespace pelmor
