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

// A private read-only mapping of an open file for a reader that must not die if another program shortens the
// file meanwhile: a read of a page past the new end would raise SIGBUS, so while the mapping lives such a fault
// turns the whole mapping into zero pages and marks it changed, and the reader goes on over zeros. The reader
// checks changed() once done and throws away what it read. The process's SIGBUS handler is ours from the first
// use on; faults elsewhere go to the handler it replaced.
class GuardedMapping {
 public:
  // nullptr when a fault could not be caught here (the SIGBUS handler was replaced since, or every guard is in
  // use) or the file cannot be mapped: the caller reads the file instead. `length` > 0.
  static std::unique_ptr<GuardedMapping> map(int fd, std::size_t length);
  ~GuardedMapping();
  GuardedMapping(const GuardedMapping&) = delete;
  GuardedMapping& operator=(const GuardedMapping&) = delete;

  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(addr_), length_}; }
  // Unmaps now; bytes() must no longer be read. changed() still answers.
  void release();
  // Whether a read faulted because the file lost pages.
  bool changed() const;

 private:
  GuardedMapping(void* addr, std::size_t length, std::size_t slot) : addr_(addr), length_(length), slot_(slot) {}
  void* addr_;
  std::size_t length_;
  std::size_t slot_;
  bool released_ = false;
  bool changed_ = false;
};

}  // namespace pelmor
