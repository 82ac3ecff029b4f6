#include "mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace pelmor {

namespace {

std::string os_text(int err) { return std::system_category().message(err); }

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void FileDescriptor::reset() {
  // Never retried after an interruption: the descriptor may already be gone.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileMapping::~FileMapping() {
  if (addr_) ::munmap(addr_, length_);
}

Result<OpenMapping, std::string> FileMapping::map_file(const std::string& path) {
  // The system would read the name only up to a NUL and map another file.
  if (path.find('\0') != std::string::npos) return Err{os_text(EINVAL)};
  // Only a regular file's size is its length: a pipe's or a device's says 0 or nothing, and mapping that many
  // bytes would make a readable artifact look empty. The system's own answer for what it cannot map. Told from the
  // path before any open: opening a pipe waits for its writer, and closing it again cuts the writer off, so the
  // read that falls back would wait for a writer that gave up.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err{os_text(errno)};
  if (!S_ISREG(st.st_mode)) return Err{os_text(ENODEV)};
  // Non-blocking in case the path became a pipe since: the check below refuses it then.
  FileDescriptor f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.get() < 0) return Err{os_text(errno)};
  if (::fstat(f.get(), &st) != 0) return Err{os_text(errno)};
  if (!S_ISREG(st.st_mode)) return Err{os_text(ENODEV)};
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > static_cast<std::uint64_t>(PTRDIFF_MAX))
    return Err{std::string("the memory map length overflows the signed size type")};
  const auto length = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of 0; an empty file maps as an empty mapping.
  if (length == 0) return OpenMapping{MappingHandle(new FileMapping()), std::move(f)};
  void* addr = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, f.get(), 0);
  if (addr == MAP_FAILED) return Err{os_text(errno)};
  return OpenMapping{MappingHandle(new FileMapping(addr, length)), std::move(f)};
}

}  // namespace pelmor
