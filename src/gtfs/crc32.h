// The CRC-32 of ZIP entries (zlib's crc32: reflected polynomial 0xEDB88320, initial and final inversion), with
// carry-less multiplication where the processor has it: the table-driven checksum costs a third to a half of
// inflating a large feed's entries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelmor::gtfs {

// The checksum of `size` more bytes, continuing from `crc` (0 to start); the same value as zlib's crc32().
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace pelmor::gtfs
