// The street graph as saved: thirteen flat arrays of little-endian numbers in id order, each starting on a multiple
// of 8 bytes, described by descriptors that travel with the vertex count and the links. The checks here see only
// bytes from a file; a failure is the reason text of the file's corruption message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "graph.h"

namespace pelmor {

// Array ids 0 .. 12 in section order, and the element kinds.
enum class StreetArrayId : std::uint32_t {
  AdjacencyOffsets, HalfEdgeTargets, HalfEdgeMeters, HalfEdgeEdges, EdgeEndpoints, EdgeMeters, GeometryOffsets,
  LongitudesE7, LatitudesE7, CumulativeMeters, IndexBoxes, IndexItems, IndexLevelBounds,
};
inline constexpr std::uint32_t kStreetArrayCount = 13;
enum class ArrayKind : std::uint32_t { U32, I32, F32, F64 };
inline constexpr std::uint32_t kArrayKindCount = 4;

inline constexpr std::array<ArrayKind, kStreetArrayCount> kStreetArrayKinds{
    ArrayKind::U32, ArrayKind::U32, ArrayKind::F64, ArrayKind::U32, ArrayKind::U32, ArrayKind::F64, ArrayKind::U32,
    ArrayKind::I32, ArrayKind::I32, ArrayKind::F32, ArrayKind::I32, ArrayKind::U32, ArrayKind::U32};

inline constexpr std::uint64_t kind_width(ArrayKind k) { return k == ArrayKind::F64 ? 8 : 4; }

// Field order is the serialised order. count is in elements, offset in bytes from the section's start.
struct ArrayDescriptor {
  StreetArrayId array;
  ArrayKind kind;
  std::uint64_t count;
  std::uint64_t offset;
  friend bool operator==(const ArrayDescriptor&, const ArrayDescriptor&) = default;
};

// The payload's record of a saved street graph. Field order is the serialised order.
struct StreetsMeta {
  std::uint32_t vertex_count = 0;
  std::vector<StoredLink> links;
  std::vector<ArrayDescriptor> arrays;
};

struct StreetSection {
  std::vector<std::byte> bytes;
  std::vector<ArrayDescriptor> arrays;
};

StreetSection encode_street_section(const StreetParts& parts);

// Descriptor order, kinds, packing and counts against the section length, then the links; returns the index
// level bounds the stored ones must equal.
Result<std::vector<std::uint32_t>, std::string_view> check_street_descriptors(const StreetsMeta& meta,
                                                                                std::uint64_t section_length,
                                                                                std::uint32_t stop_count);

// Copies the arrays of a section whose descriptors passed and checks their contents (owned loads).
Result<StreetParts, std::string_view> read_street_arrays(const StreetsMeta& meta,
                                                         std::span<const std::byte> section,
                                                         std::span<const std::uint32_t> level_bounds);

// Where arrays 0 .. 11 lie in the file: the section's file offset plus each descriptor's offset.
std::array<MappedArray, 12> mapped_array_views(std::span<const ArrayDescriptor> arrays,
                                               std::uint64_t section_offset);

}  // namespace pelmor
