#include "mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace pelmor {

namespace {

std::string os_text(int err) { return std::system_category().message(err); }

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

FileMapping::~FileMapping() {
  if (addr_) ::munmap(addr_, length_);
}

Result<MappingHandle, std::string> FileMapping::map_file(const std::string& path) {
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
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return Err{os_text(errno)};
  if (::fstat(f.fd, &st) != 0) return Err{os_text(errno)};
  if (!S_ISREG(st.st_mode)) return Err{os_text(ENODEV)};
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > static_cast<std::uint64_t>(PTRDIFF_MAX))
    return Err{std::string("the memory map length overflows the signed size type")};
  const auto length = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of 0; an empty file maps as an empty mapping.
  if (length == 0) return MappingHandle(new FileMapping());
  void* addr = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, f.fd, 0);
  if (addr == MAP_FAILED) return Err{os_text(errno)};
  return MappingHandle(new FileMapping(addr, length));
}

}  // namespace pelmor
