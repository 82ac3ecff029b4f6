// A read-only memory mapping of a whole file, shared by every holder: the mapping stays valid while any share
// exists and is unmapped with the last. Mapped street arrays keep one share for their graph's lifetime.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "result.h"

namespace pelmor {

class FileMapping {
 public:
  FileMapping() = default;  // the mapping of an empty file: no bytes, nothing to unmap
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(addr_), length_}; }

  // Opens `path` read-only and maps it in full; the descriptor is closed before returning in every outcome.
  // The error is the reason text: the system's description of the failure, or the length overflow.
  static Result<std::shared_ptr<const FileMapping>, std::string> map_file(const std::string& path);

 private:
  FileMapping(void* addr, std::size_t length) : addr_(addr), length_(length) {}
  void* addr_ = nullptr;
  std::size_t length_ = 0;
};

using MappingHandle = std::shared_ptr<const FileMapping>;

}  // namespace pelmor
