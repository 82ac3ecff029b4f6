#include "source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelmor::gtfs {

namespace fs = std::filesystem;

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t read(char* out, std::size_t n) override {
    n = std::min(n, bytes_.size() - at_);
    if (n > 0) std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  std::optional<std::string> take_whole() override {
    if (at_ > 0) return std::nullopt;
    at_ = bytes_.size();
    return std::move(bytes_);
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

class FileStream final : public ByteStream {
 public:
  FileStream(int fd, std::string_view shown) : fd_(fd), shown_(shown) {}
  ~FileStream() override { ::close(fd_); }
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  std::size_t read(char* out, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, out, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      error = ReaderError{ReaderError::Kind::IoFile, shown_};
      return 0;
    }
  }

 private:
  int fd_;
  std::string shown_;
};

// An archive entry as the archive library reads it: inflated by zlib, its checksum checked at the end.
class LibzipStream final : public ByteStream {
 public:
  explicit LibzipStream(zip_file_t* file) : file_(file) {}
  ~LibzipStream() override { zip_fclose(file_); }
  LibzipStream(const LibzipStream&) = delete;
  LibzipStream& operator=(const LibzipStream&) = delete;

  std::size_t read(char* out, std::size_t n) override {
    zip_int64_t got = zip_fread(file_, out, n);
    if (got < 0) {
      error = ReaderError{ReaderError::Kind::Zip, zip_file_strerror(file_)};
      return 0;
    }
    return static_cast<std::size_t>(got);
  }

 private:
  zip_file_t* file_;
};

// A descriptor of `path` when it is a regular file (after links). Opened without blocking, as opening a FIFO would
// wait for a writer, and checked on the descriptor itself, so that what is read is what was checked; blocking again
// for the reads. `fd` is -1 otherwise, with `other` set when the path exists but is something else (a FIFO, a
// device, a folder), errno set when it cannot be opened.
struct RegularFile {
  int fd = -1;
  bool other = false;
};

RegularFile open_regular(const char* path) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {-1, true};
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return {};
  }
  return {fd, false};
}

Result<Source, ReaderError> open_archive(const std::string& path) {
  RegularFile file = open_regular(path.c_str());
  // Something else than the regular file the path named when it was looked at.
  if (file.other) return Err{ReaderError{ReaderError::Kind::NotFileNorDirectory, path}};
  if (file.fd < 0) return Err{ReaderError{ReaderError::Kind::Io}};
  int code = 0;
  zip_t* raw = zip_fdopen(file.fd, 0, &code);  // owns the descriptor from here on, unless it fails
  if (!raw) {
    ::close(file.fd);
    if (code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_NOENT) return Err{ReaderError{ReaderError::Kind::Io}};
    return Err{ReaderError{ReaderError::Kind::Zip, zip_error_text(code)}};
  }
  Source s;
  s.kind = Source::Kind::Archive;
  s.zip = ZipHandle(raw, ZipCloser{});
  zip_int64_t n = zip_get_num_entries(raw, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(raw, index, 0);
    if (!name) return Err{ReaderError{ReaderError::Kind::Zip, zip_strerror(raw)}};
    ArchiveEntry e;
    e.name = name;
    e.index = index;
    e.directory = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(raw, index, 0, &opsys, &attributes) == 0)
      e.symlink = opsys == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16);
    s.entries.push_back(std::move(e));
  }
  return s;
}

}  // namespace

Result<Stream, ReaderError> open_zip_entry(zip_t* z, zip_uint64_t index) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) return Err{ReaderError{ReaderError::Kind::Zip, zip_strerror(z)}};
  return Stream(std::make_unique<LibzipStream>(f));
}

Result<Stream, ReaderError> open_file(const fs::path& path, std::string_view shown) {
  RegularFile file = open_regular(path.c_str());
  if (file.other) return Err{ReaderError{ReaderError::Kind::NotRegularFile, std::string(shown)}};
  if (file.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Stream{};
    return Err{ReaderError{ReaderError::Kind::IoFile, std::string(shown)}};
  }
  return Stream(std::make_unique<FileStream>(file.fd, shown));
}

std::optional<std::string> read_all(Result<Stream, ReaderError> opened, std::size_t limit, bool* too_large) {
  if (!opened || !opened.value()) return std::nullopt;
  ByteStream& bytes = *opened.value();
  std::string out;
  char chunk[16384];
  while (std::size_t got = bytes.read(chunk, sizeof chunk)) {
    if (got > limit - out.size()) {
      if (too_large) *too_large = true;
      return std::nullopt;
    }
    out.append(chunk, got);
  }
  if (bytes.failed()) return std::nullopt;
  out.shrink_to_fit();  // a rebuilt feed holds its files whole until it is read
  return out;
}

Result<Stream, ReaderError> Source::open(std::string_view name) {
  if (kind == Kind::Folder) return open_file(folder / std::string(name), name);
  for (ArchiveEntry& e : entries) {
    if (e.directory) continue;
    std::string_view n = e.name;
    bool match = n == name || (n.size() > name.size() && n.ends_with(name) && n[n.size() - name.size() - 1] == '/');
    if (!match) continue;
    if (e.bytes) return Stream(std::make_unique<MemoryStream>(std::move(*e.bytes)));
    return open_zip_entry(zip.get(), e.index);
  }
  return Stream{};
}

Result<Source, ReaderError> open_source(const std::string& path) {
  // The system calls would stop at a NUL and open some other path.
  if (path.find('\0') != std::string::npos) return Err{ReaderError{ReaderError::Kind::NotFileNorDirectory, path}};
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (fs::is_directory(st)) {
    Source s;
    s.kind = Source::Kind::Folder;
    s.folder = path;
    return s;
  }
  if (fs::is_regular_file(st)) return open_archive(path);
  return Err{ReaderError{ReaderError::Kind::NotFileNorDirectory, path}};
}

}  // namespace pelmor::gtfs
