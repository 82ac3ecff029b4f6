// A read-only memory mapping of a whole file, shared by every holder: the mapping stays valid while any share
// exists and is unmapped with the last. Mapped street arrays keep one share for their graph's lifetime.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "result.h"

namespace pelmor {

// An open file descriptor, closed with this value.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& o) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  void reset();

 private:
  int fd_;
};

class FileMapping;
using MappingHandle = std::shared_ptr<const FileMapping>;

// A whole file mapped, with the file still open: a load reads what it checks through the descriptor, where a file
// cut meanwhile gives a short read rather than a bus error, and leaves the mapping to the street queries.
struct OpenMapping {
  MappingHandle mapping;
  FileDescriptor file;
};

class FileMapping {
 public:
  FileMapping() = default;  // the mapping of an empty file: no bytes, nothing to unmap
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(addr_), length_}; }

  // Opens `path` read-only and maps it in full, the file left open for reads (closed on failure). The error is
  // the reason text: the system's description of the failure, or the length overflow.
  static Result<OpenMapping, std::string> map_file(const std::string& path);

 private:
  FileMapping(void* addr, std::size_t length) : addr_(addr), length_(length) {}
  void* addr_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace pelmor
