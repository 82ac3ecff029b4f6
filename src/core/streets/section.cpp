/*
 * Turns the in-memory street arrays into one padded byte section and back, and checks a loaded
 * section in two stages. encode_street_section writes arrays 0 .. 12 in id order, each aligned to
 * 8 bytes, and records a descriptor for each. On load, check_street_descriptors must run first: it
 * validates the descriptor table, the packing and the cross-array counts from descriptors alone,
 * and returns the index level bounds. read_street_arrays then copies the arrays and checks their
 * contents against each other, while mapped_array_views gives the file positions of arrays 0 ..
 * 11.
 */
#include "section.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace pelmor {

namespace {

constexpr std::string_view kTableShape = "street descriptor table shape";
constexpr std::string_view kArrayBounds = "street array bounds";
constexpr std::string_view kConsistency = "street array consistency";
constexpr std::string_view kLinkRecords = "street link records";

// Pads with zero bytes up to the next multiple of 8, then records the descriptor at that aligned
// offset before copying the element bytes. For example, after a 5-element u32 array ending at byte
// 20, the next array starts at 24.
template <class T>
void append_array(std::vector<std::byte>& out, std::vector<ArrayDescriptor>& arrays, std::uint32_t id,
                  std::span<const T> values) {
  out.resize((out.size() + 7) / 8 * 8, std::byte{0});
  arrays.push_back({static_cast<StreetArrayId>(id), kStreetArrayKinds[id], values.size(), out.size()});
  const std::size_t at = out.size();
  out.resize(at + values.size_bytes());
  if (!values.empty()) std::memcpy(out.data() + at, values.data(), values.size_bytes());
}

// Does no bounds check: the descriptor must already have passed check_street_descriptors for this
// section.
template <class T>
std::vector<T> read_array(std::span<const std::byte> section, const ArrayDescriptor& d) {
  std::vector<T> out(static_cast<std::size_t>(d.count));
  if (!out.empty()) std::memcpy(out.data(), section.data() + d.offset, out.size() * sizeof(T));
  return out;
}

bool finite_not_negative(double v) { return std::isfinite(v) && v >= 0.0; }

// A CSR offset array must be non-empty, start at 0, end at `last` and never decrease. An empty
// span fails, so zero rows still need the single entry 0.
bool offsets_from_zero(std::span<const std::uint32_t> offsets, std::uint64_t last) {
  if (offsets.empty() || offsets[0] != 0 || offsets.back() != last) return false;
  for (std::size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1]) return false;
  return true;
}

}  // namespace

// Ids 0 .. 12 follow StreetArrayId order, which is the order check_street_descriptors demands of
// descriptors and offsets.
StreetSection encode_street_section(const StreetParts& parts) {
  const StreetArrays& a = parts.arrays;
  StreetSection s;
  s.arrays.reserve(kStreetArrayCount);
  auto add = [&]<class T>(std::uint32_t id, const std::vector<T>& v) {
    append_array(s.bytes, s.arrays, id, std::span<const T>(v));
  };
  add(0, a.adjacency_offsets);
  add(1, a.half_edge_targets);
  add(2, a.half_edge_meters);
  add(3, a.half_edge_edges);
  add(4, a.edge_endpoints);
  add(5, a.edge_meters);
  add(6, a.geometry_offsets);
  add(7, a.longitudes_e7);
  add(8, a.latitudes_e7);
  add(9, a.cumulative_meters);
  add(10, a.index_boxes);
  add(11, a.index_items);
  add(12, parts.level_bounds);
  return s;
}

Result<std::vector<std::uint32_t>, std::string_view> check_street_descriptors(const StreetsMeta& meta,
                                                                                std::uint64_t section_length,
                                                                                std::uint32_t stop_count) {
  const auto& d = meta.arrays;
  if (d.size() != kStreetArrayCount) return Err{kTableShape};
  std::uint64_t end = 0;  // of the previous array
  // Each descriptor must carry its own id and kind at its position, and its offset must be the
  // previous array's end rounded up to 8. This leaves only padding between arrays.
  for (std::uint32_t i = 0; i < kStreetArrayCount; ++i) {
    if (d[i].array != static_cast<StreetArrayId>(i) || d[i].kind != kStreetArrayKinds[i]) return Err{kTableShape};
    const std::uint64_t width = kind_width(d[i].kind);
    if (d[i].count > std::numeric_limits<std::uint64_t>::max() / width) return Err{kArrayBounds};
    const std::uint64_t length = d[i].count * width;
    // Comparing against section_length - offset keeps offset + length from overflowing.
    if (d[i].offset > section_length || length > section_length - d[i].offset) return Err{kArrayBounds};
    // end <= section_length here, so rounding up stays exact unless the length is within 7 of 2^64.
    if (end > std::numeric_limits<std::uint64_t>::max() - 7) return Err{kArrayBounds};
    if (d[i].offset != (end + 7) / 8 * 8) return Err{kArrayBounds};
    end = d[i].offset + length;
  }
  // No trailing bytes are allowed after the last array.
  if (section_length != end) return Err{kArrayBounds};

  auto count = [&](std::uint32_t id) { return d[id].count; };
  const std::uint64_t items = count(11);
  if (items / 2 > kMaxIndexLeaves) return Err{kConsistency};
  std::vector<std::uint32_t> bounds = index_level_bounds(static_cast<std::uint32_t>(items / 2));
  const std::uint64_t v = meta.vertex_count, e = count(5), k = count(7);
  // With v vertices, e edges and k points, each edge has two half-edges and two endpoints, and
  // index items are (edge, point) pairs, one per segment. An edge of n points has n - 1 segments,
  // so the segments total k - e: edges of 3 and 2 points give k = 5, 3 segments and 6 items.
  const bool consistent =
      count(0) == v + 1 && count(1) == 2 * e && count(2) == 2 * e && count(3) == 2 * e && count(4) == 2 * e &&
      count(6) == e + 1 && count(8) == k && count(9) == k && items % 2 == 0 && k >= e && k - e == items / 2 &&
      count(12) == bounds.size() && 4 * std::uint64_t{bounds.back()} == count(10) &&
      // Half-edge and point positions are u32 in the graph.
      2 * e <= std::numeric_limits<std::uint32_t>::max() && k <= std::numeric_limits<std::uint32_t>::max();
  if (!consistent) return Err{kConsistency};

  // A NaN fraction or connector fails these comparisons. Whether from and to equal the edge's
  // endpoints needs the endpoint array, so read_street_arrays checks that.
  for (const StoredLink& l : meta.links) {
    const bool ok = l.edge < e && l.stop < stop_count && l.fraction >= 0.0 && l.fraction <= 1.0 &&
                    std::isfinite(l.connector) && l.connector >= 0.0 && l.from < v && l.to < v;
    if (!ok) return Err{kLinkRecords};
  }
  return bounds;
}

Result<StreetParts, std::string_view> read_street_arrays(const StreetsMeta& meta,
                                                         std::span<const std::byte> section,
                                                         std::span<const std::uint32_t> level_bounds) {
  const auto& d = meta.arrays;
  require(d.size() == kStreetArrayCount, "street descriptors were not checked");
  StreetParts parts;
  StreetArrays& a = parts.arrays;
  a.adjacency_offsets = read_array<std::uint32_t>(section, d[0]);
  a.half_edge_targets = read_array<std::uint32_t>(section, d[1]);
  a.half_edge_meters = read_array<double>(section, d[2]);
  a.half_edge_edges = read_array<std::uint32_t>(section, d[3]);
  a.edge_endpoints = read_array<std::uint32_t>(section, d[4]);
  a.edge_meters = read_array<double>(section, d[5]);
  a.geometry_offsets = read_array<std::uint32_t>(section, d[6]);
  a.longitudes_e7 = read_array<std::int32_t>(section, d[7]);
  a.latitudes_e7 = read_array<std::int32_t>(section, d[8]);
  a.cumulative_meters = read_array<float>(section, d[9]);
  a.index_boxes = read_array<std::int32_t>(section, d[10]);
  a.index_items = read_array<std::uint32_t>(section, d[11]);
  parts.level_bounds = read_array<std::uint32_t>(section, d[12]);
  parts.links = meta.links;
  parts.vertex_count = meta.vertex_count;

  const std::uint64_t v = meta.vertex_count, e = a.edge_meters.size(), k = a.longitudes_e7.size();
  // Nondecreasing offsets from 0 to the half-edge count keep every row range below inside the
  // half-edge arrays.
  if (!offsets_from_zero(a.adjacency_offsets, a.half_edge_targets.size())) return Err{"street adjacency offsets"};

  const auto& go = a.geometry_offsets;
  // Every edge needs at least two points, so it has at least one segment.
  bool geometry_ok = offsets_from_zero(go, k);
  for (std::size_t i = 1; geometry_ok && i < go.size(); ++i) geometry_ok = go[i] - go[i - 1] >= 2;
  if (!geometry_ok) return Err{"street coordinate offsets"};

  for (std::uint32_t t : a.half_edge_targets)
    if (t >= v) return Err{"street graph references"};
  for (std::uint32_t x : a.half_edge_edges)
    if (x >= e) return Err{"street graph references"};
  for (std::uint32_t x : a.edge_endpoints)
    if (x >= v) return Err{"street graph references"};

  // Each edge listed exactly once at each of its ends, with its own metres.
  std::vector<std::uint8_t> seen(static_cast<std::size_t>(e), 0);  // bit 0 forward end, bit 1 backward end
  // A half-edge must match an orientation of its edge not yet seen and carry exactly the edge's
  // metres. A self-loop matches forward on its first listing and backward on its second. With
  // every edge ending at 3, each edge is listed once in each direction.
  for (std::uint64_t u = 0; u < v; ++u) {
    for (std::uint32_t h = a.adjacency_offsets[u]; h < a.adjacency_offsets[u + 1]; ++h) {
      const std::uint32_t edge = a.half_edge_edges[h], t = a.half_edge_targets[h];
      const std::uint32_t from = a.edge_endpoints[2 * std::size_t{edge}], to = a.edge_endpoints[2 * std::size_t{edge} + 1];
      const bool forward = u == from && t == to, backward = u == to && t == from;
      // The negated equality rejects NaN metres as well.
      if (!(a.half_edge_meters[h] == a.edge_meters[edge])) return Err{"street adjacency rows"};
      if (forward && !(seen[edge] & 1)) {
        seen[edge] |= 1;
      } else if (backward && !(seen[edge] & 2)) {
        seen[edge] |= 2;
      } else {
        return Err{"street adjacency rows"};
      }
    }
  }
  for (std::uint8_t s : seen)
    if (s != 3) return Err{"street adjacency rows"};

  for (double m : a.half_edge_meters)
    if (!finite_not_negative(m)) return Err{"street costs"};
  for (double m : a.edge_meters)
    if (!finite_not_negative(m)) return Err{"street costs"};
  for (float m : a.cumulative_meters)
    if (!finite_not_negative(m)) return Err{"street costs"};

  // The stored bounds must equal those derived from the leaf count.
  if (!std::equal(parts.level_bounds.begin(), parts.level_bounds.end(), level_bounds.begin(), level_bounds.end()))
    return Err{"street index shape"};

  // Each item's point p starts a segment of its own edge, and no p repeats. Since there are
  // exactly k - e items and k - e segment starts, every segment is indexed exactly once.
  std::vector<std::uint8_t> indexed(static_cast<std::size_t>(k), 0);
  for (std::size_t i = 0; i + 1 < a.index_items.size(); i += 2) {
    const std::uint32_t edge = a.index_items[i];
    const std::uint64_t p = a.index_items[i + 1];
    if (edge >= e || p < go[edge] || p + 1 >= go[std::size_t{edge} + 1] || indexed[p])
      return Err{"street index payloads"};
    indexed[p] = 1;
  }

  for (const StoredLink& l : parts.links)
    if (l.from != a.edge_endpoints[2 * std::size_t{l.edge}] || l.to != a.edge_endpoints[2 * std::size_t{l.edge} + 1])
      return Err{"street link records"};
  return parts;
}

// Array 12, the level bounds, gets no view. Each view's offset is the section's file offset plus
// the descriptor offset.
std::array<MappedArray, 12> mapped_array_views(std::span<const ArrayDescriptor> arrays,
                                               std::uint64_t section_offset) {
  require(arrays.size() == kStreetArrayCount, "street descriptors were not checked");
  std::array<MappedArray, 12> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {section_offset + arrays[i].offset, arrays[i].count};
  return out;
}

}  // namespace pelmor
