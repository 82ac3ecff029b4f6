// Where a feed's files come from: a folder (files by exact top-level name) or an archive, whose entries are matched
// by name or by a "/name" suffix, first non-directory entry in archive order. The archive form also serves the
// repaired feed: entries whose `bytes` are set replace (or, for a folder, hold) the content. Only regular files
// are ever read.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../core/result.h"
#include "read.h"

namespace pelmor::gtfs {

using ZipHandle = std::shared_ptr<zip_t>;

struct ArchiveEntry {
  std::string name;
  bool directory = false;  // the name ends with a slash or a backslash
  bool symlink = false;
  zip_uint64_t index = 0;           // the entry of the original archive, unless `bytes` holds the content
  std::optional<std::string> bytes;
};

// A file's bytes in pieces, so that a large file is parsed while it is read and is never held whole.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to `n` bytes into `out`: 0 at the end of the file, and after a failure (`error` is then set).
  virtual std::size_t read(char* out, std::size_t n) = 0;
  // The whole content at once, when it is held in memory already.
  virtual std::optional<std::string> take_whole() { return std::nullopt; }

  std::optional<ReaderError> error;  // the file cannot be read
  bool failed() const { return error.has_value(); }
};

using Stream = std::unique_ptr<ByteStream>;

struct Source {
  enum class Kind : std::uint8_t { Folder, Archive };
  Kind kind = Kind::Folder;
  std::filesystem::path folder;
  ZipHandle zip;
  std::vector<ArchiveEntry> entries;

  // The named file's bytes (every file is read once per read of the feed), nothing when absent.
  Result<Stream, ReaderError> open(std::string_view name);
};

// The feed at `path`: a folder, or an archive when it is a regular file.
Result<Source, ReaderError> open_source(const std::string& path);

// A file of a folder (`shown` names it in errors); nothing when it does not exist.
Result<Stream, ReaderError> open_file(const std::filesystem::path& path, std::string_view shown);
Result<Stream, ReaderError> open_zip_entry(zip_t* z, zip_uint64_t index);

// The whole content of an opened file; nothing when it is absent or cannot be read, or is longer than `limit`
// (`too_large` is then set).
std::optional<std::string> read_all(Result<Stream, ReaderError> opened,
                                    std::size_t limit = std::numeric_limits<std::size_t>::max(),
                                    bool* too_large = nullptr);

}  // namespace pelmor::gtfs
