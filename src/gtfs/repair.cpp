/*
 * Builds an in-memory Source whose routes.txt has lost its route_color and route_text_color
 * columns, ready for a second read. rebuild_from_folder reads every regular file of a folder into
 * archive entries. rebuild_from_archive replaces the bytes of each routes.txt entry in an archive
 * that is already open. Both go through stripped_routes, which passes up only the too-large
 * refusal; every other failure ends as an Err holding no error.
 */
#include "repair.h"

#include <algorithm>
#include <filesystem>
#include <span>
#include <vector>

namespace pelmor::gtfs {

namespace fs = std::filesystem;

namespace {

// Valid input is returned unchanged. Otherwise, at each position the longest valid sequence of up
// to 4 bytes is kept, or one byte becomes U+FFFD. For example, "a\xFFb" becomes "a", the
// replacement character, then "b".
std::string lossy_utf8(const std::string& bytes) {
  if (valid_utf8(bytes)) return bytes;
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    // The longest valid sequence at i (1 to 4 bytes), else one replacement character for the byte.
    std::size_t len = 0;
    for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n)
      if (valid_utf8(std::string_view(bytes).substr(i, n))) len = n;
    if (len > 0) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// The stripped bytes of a routes.txt; nothing when it cannot be read or parsed.
Result<std::optional<std::string>, ReaderError> stripped_routes(Result<Stream, ReaderError> opened,
                                                                const std::string& name) {
  // The size refusal is checked first and is the only error returned. An unreadable or unparsable
  // file gives an empty optional instead.
  bool too_large = false;
  auto bytes = read_all(std::move(opened), kMaxRepairInput, &too_large);
  if (too_large) return Err{ReaderError{ReaderError::Kind::RepairTooLarge, name}};
  if (!bytes) return std::optional<std::string>{};
  auto stripped = strip_route_colors(*bytes);
  if (!stripped) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(stripped).value());
}

}  // namespace

// Files are sorted by path, so the entries come in a fixed order. symlink_status does not follow
// links, so only regular files are taken, not links, folders or devices.
Rebuilt rebuild_from_folder(const std::string& path) {
  Source s;
  s.kind = Source::Kind::Archive;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return Err{std::nullopt};
  std::vector<fs::path> files;
  // increment(ec) reports errors instead of throwing, and any error during listing ends the
  // rebuild with no error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Err{std::nullopt};
    fs::file_status st = it->symlink_status(ec);
    if (ec) return Err{std::nullopt};
    if (fs::is_regular_file(st)) files.push_back(it->path());
  }
  if (ec) return Err{std::nullopt};
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    ArchiveEntry e;
    // File names are converted with replacement characters, so a name that is not UTF-8 still
    // gives an entry. Here routes.txt must match exactly.
    e.name = lossy_utf8(file.filename().string());
    if (e.name == kRoutesFile) {
      auto stripped = stripped_routes(open_file(file, e.name), e.name);
      if (!stripped) return Err{stripped.error()};
      e.bytes = std::move(stripped).value();
    } else {
      e.bytes = read_all(open_file(file, e.name));
    }
    // Any file that cannot be read, or a routes.txt that cannot be stripped, ends the rebuild with
    // no error.
    if (!e.bytes) return Err{std::nullopt};
    s.entries.push_back(std::move(e));
  }
  return s;
}

Rebuilt rebuild_from_archive(Source s) {
  for (ArchiveEntry& e : s.entries) {
    // Directories and symlinks are skipped. The name only has to end in kRoutesFile, so a
    // routes.txt inside a subfolder of the archive is stripped too.
    if (e.directory || e.symlink || !e.name.ends_with(kRoutesFile)) continue;
    auto stripped = stripped_routes(open_zip_entry(s.zip.get(), e.index), e.name);
    if (!stripped) return Err{stripped.error()};
    e.bytes = std::move(stripped).value();
    if (!e.bytes) return Err{std::nullopt};
  }
  return s;
}

// Parses a copy, because CsvReader takes a mutable span. Header names are trimmed of spaces, tabs,
// CR and LF before they are compared, so " route_color\r" is dropped too. Every record is
// rewritten with the kept columns in their original order.
Result<std::string, CsvError> strip_route_colors(std::string_view bytes) {
  std::string buffer(bytes);
  auto opened = CsvReader::open(std::span<char>(buffer.data(), buffer.size()), false);
  if (!opened) return Err{opened.error()};
  CsvReader csv = std::move(opened).value();
  std::string out;
  const auto& header = csv.header();
  // A file without a header record gives empty output.
  if (header.empty()) return out;  // no header record at all
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < header.size(); ++i) {
    std::string_view name = header[i];
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t' || name.front() == '\r' || name.front() == '\n'))
      name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\r' || name.back() == '\n'))
      name.remove_suffix(1);
    if (name != "route_color" && name != "route_text_color") kept.push_back(i);
  }
  std::vector<std::string_view> fields, selected;
  auto write_kept = [&](const std::vector<std::string_view>& record) {
    selected.clear();
    for (std::size_t i : kept) selected.push_back(record[i]);
    write_csv_record(out, selected);
  };
  write_kept(header);
  for (;;) {
    switch (csv.next(fields)) {
      case CsvReader::Next::Record: write_kept(fields); continue;
      case CsvReader::Next::End: return out;
      case CsvReader::Next::Error:
      // A failed or unfinished record fails the whole strip with the reader's error.
      case CsvReader::Next::More: return Err{csv.error()};
    }
  }
}

}  // namespace pelmor::gtfs
