#include "read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>

#include "../core/text.h"
#include "ids.h"

namespace pelmor::gtfs {

namespace fs = std::filesystem;

namespace {
// A routes.txt is stripped of its colours in memory, whole: no larger one is.
constexpr std::size_t kMaxRepairInput = std::size_t{1} << 30;
}  // namespace

std::string ReaderError::display() const {
  switch (kind) {
    case Kind::MissingFile: return cat("Cound not find file ", text);
    case Kind::UnknownId: return cat("The id ", text, " is not known");
    case Kind::NotFileNorDirectory: return cat("Could not read GTFS: ", text, " is neither a file nor a directory");
    case Kind::InvalidTime: return cat("'", text, "' is not a valid time; HH:MM:SS format is expected.");
    case Kind::InvalidColor:
      return cat("'", text, "' is not a valid color; RRGGBB format is expected, without a leading `#`");
    case Kind::Io: return "impossible to read file";
    case Kind::IoFile: return cat("impossible to read '", text, "'");
    case Kind::Csv: return cat("impossible to read csv file '", text, "'");
    case Kind::Zip: return text;
    case Kind::NotRegularFile: return cat("'", text, "' is not a regular file");
    case Kind::RecordTooLong:
      return cat("impossible to read csv file '", text, "': the record at line ", line, " is longer than ",
                 CsvReader::kMaxRecord >> 20, " MiB");
    case Kind::RepairTooLarge:
      return cat("impossible to repair '", text, "': it is larger than ", kMaxRepairInput >> 30, " GiB");
  }
  invariant_failed("unknown reader error kind");
}

std::string GtfsError::display() const {
  switch (kind) {
    case Kind::Read: return cat("could not read GTFS feed: ", read.display());
    case Kind::UnknownRoute: return cat("trip '", trip_id, "' references unknown route '", id, "'");
    case Kind::UnknownStop: return cat("trip '", trip_id, "' references unknown stop '", id, "'");
    case Kind::UntimedStopTime: return cat("trip '", trip_id, "' has a stop time without arrival and departure");
    case Kind::Timetable: return cat("could not assemble timetable: ", timetable.display());
  }
  invariant_failed("unknown GTFS error kind");
}

std::int16_t route_category(std::int16_t c) {
  if (c == 0 || (c >= 900 && c <= 999)) return 0;
  if (c == 1 || (c >= 400 && c <= 499)) return 1;
  if (c == 2 || (c >= 100 && c <= 199)) return 2;
  if (c == 3 || (c >= 700 && c <= 899)) return 3;
  if (c == 4 || (c >= 1000 && c <= 1099) || (c >= 1200 && c <= 1299)) return 4;
  if (c == 5) return 5;
  if (c == 6 || (c >= 1300 && c <= 1399)) return 6;
  if (c == 7 || (c >= 1400 && c <= 1499)) return 7;
  if (c >= 200 && c <= 299) return 200;
  if (c >= 1100 && c <= 1199) return 1100;
  if (c >= 1500 && c <= 1599) return 1500;
  return c;
}

namespace {

constexpr std::string_view kRoutesFile = "routes.txt";

ReaderError csv_failure(std::string_view file, std::string cause, std::uint64_t line) {
  return {ReaderError::Kind::Csv, std::string(file), std::move(cause), line};
}

// ---------------------------------------------------------------------------------------------------------------
// Where a feed's files come from: a folder (files by exact top-level name) or an archive, whose entries are
// matched by name or by a "/name" suffix, first non-directory entry in archive order. The archive form also
// serves the repaired feed: entries whose `bytes` are set replace (or, for a folder, hold) the content.

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::shared_ptr<zip_t>;

std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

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

using Stream = std::unique_ptr<ByteStream>;

Result<Stream, ReaderError> open_zip_entry(zip_t* z, zip_uint64_t index) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) return Err{ReaderError{ReaderError::Kind::Zip, zip_strerror(z)}};
  return Stream(std::make_unique<LibzipStream>(f));
}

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

// Nothing when the file does not exist.
Result<Stream, ReaderError> open_file(const fs::path& path, std::string_view shown) {
  RegularFile file = open_regular(path.c_str());
  if (file.other) return Err{ReaderError{ReaderError::Kind::NotRegularFile, std::string(shown)}};
  if (file.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Stream{};
    return Err{ReaderError{ReaderError::Kind::IoFile, std::string(shown)}};
  }
  return Stream(std::make_unique<FileStream>(file.fd, shown));
}

// The whole content of an opened file; nothing when it is absent or cannot be read, or is longer than `limit`
// (`too_large` is then set).
std::optional<std::string> read_all(Result<Stream, ReaderError> opened, std::size_t limit = SIZE_MAX,
                                    bool* too_large = nullptr) {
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

struct Source {
  enum class Kind : std::uint8_t { Folder, Archive };
  Kind kind = Kind::Folder;
  fs::path folder;
  ZipHandle zip;
  std::vector<ArchiveEntry> entries;

  // The named file's bytes (every file is read once per read of the feed), nothing when absent.
  Result<Stream, ReaderError> open(std::string_view name) {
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
};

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

// ---------------------------------------------------------------------------------------------------------------
// Field parsing.

template <class T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// H:MM:SS or HH:MM:SS, hours past 23 allowed.
std::optional<std::uint32_t> parse_gtfs_time(std::string_view s) {
  std::size_t n = s.size();
  if (n < 7 || s[n - 3] != ':' || s[n - 6] != ':') return std::nullopt;
  if (!is_digit(s[n - 5]) || !is_digit(s[n - 4]) || !is_digit(s[n - 2]) || !is_digit(s[n - 1])) return std::nullopt;
  std::uint64_t h = 0;
  for (std::size_t i = 0; i + 6 < n; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    h = h * 10 + static_cast<unsigned>(s[i] - '0');
    if (h > UINT32_MAX) return std::nullopt;
  }
  unsigned m = static_cast<unsigned>(s[n - 5] - '0') * 10 + static_cast<unsigned>(s[n - 4] - '0');
  unsigned sec = static_cast<unsigned>(s[n - 2] - '0') * 10 + static_cast<unsigned>(s[n - 1] - '0');
  if (m > 59 || sec > 59) return std::nullopt;
  std::uint64_t total = h * 3600 + m * 60 + sec;
  if (total > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(total);
}

bool valid_color(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() != 6) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::optional<std::string> optional_text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// One CSV file of the feed being parsed: its name, reader and current row.
class Table {
 public:
  Table(std::string_view file, Stream stream) : file_(file), stream_(std::move(stream)), csv_(open_csv(*stream_)) {}

  // Reads the header.
  Status<ReaderError> start() {
    switch (csv_.read_header()) {
      case CsvStream::Next::Record: return Ok{};
      case CsvStream::Next::End:
        // A file with no header at all (empty, or blank lines only) has no rows, so no column is missing.
        headerless_ = true;
        return Ok{};
      case CsvStream::Next::Error: return Err{csv_error()};
      case CsvStream::Next::Stopped: break;
    }
    return Err{stopped()};
  }

  // The next row; false at the end. A CSV error is returned through `error`.
  bool next(std::optional<ReaderError>& error) {
    switch (csv_.next(row_)) {
      case CsvStream::Next::Record: return true;
      case CsvStream::Next::End: return false;
      case CsvStream::Next::Error: error = csv_error(); return false;
      case CsvStream::Next::Stopped: error = stopped(); return false;
    }
    return false;
  }

  // What the rest of the file decides once the parse has stopped, early or not: a failure to read the file, or
  // invalid UTF-8 anywhere in it, outranks whatever the parse found.
  std::optional<ReaderError> finish() {
    if (csv_.finish() == CsvStream::Next::End) return std::nullopt;
    return stopped();
  }

  int column(std::string_view name) const { return csv_.reader().column(name); }
  Result<int, ReaderError> required_column(std::string_view name) const {
    int c = column(name);
    if (c < 0 && !headerless_) return Err{csv_failure(file_, cat("missing column '", name, "'"), 1)};
    return c;
  }
  std::string_view operator[](int c) const { return c < 0 ? std::string_view{} : row_[static_cast<std::size_t>(c)]; }
  ReaderError fail(std::string cause) const { return csv_failure(file_, std::move(cause), csv_.reader().line()); }

 private:
  static CsvStream open_csv(ByteStream& bytes) {
    if (auto whole = bytes.take_whole()) return CsvStream(std::move(*whole), true);
    return CsvStream(
        [&bytes](char* out, std::size_t n) -> std::optional<std::size_t> {
          std::size_t got = bytes.read(out, n);
          if (bytes.failed()) return std::nullopt;
          return got;
        },
        true);
  }
  ReaderError csv_error() const {
    const CsvError& e = csv_.reader().error();
    // Not a CSV failure: a routes.txt this long is not repaired either.
    if (e.too_long) return {ReaderError::Kind::RecordTooLong, file_, e.message, e.line};
    return csv_failure(file_, e.message, e.line);
  }
  // The error that stopped reading (finish() decides the one reported).
  ReaderError stopped() const {
    if (stream_->error) return *stream_->error;
    return csv_failure(file_, "invalid UTF-8", 0);
  }

  std::string file_;
  Stream stream_;
  CsvStream csv_;
  bool headerless_ = false;
  std::vector<std::string_view> row_;
};

#define PELMOR_TRY(var, expr)              \
  auto var##_r = (expr);                   \
  if (!var##_r) return Err{var##_r.error()}; \
  auto var = std::move(var##_r).value()

// ---------------------------------------------------------------------------------------------------------------
// The reader: the feed's files in a fixed order, each parsed and validated; the first error wins.

class FeedParser {
 public:
  explicit FeedParser(Source& source) : source_(source) {}

  Result<ParsedFeed, ReaderError> run() {
    if (auto s = optional_file("agency.txt", &FeedParser::agency); !s) return Err{s.error()};
    if (auto s = optional_file("calendar.txt", &FeedParser::calendar); !s) return Err{s.error()};
    if (auto s = optional_file("calendar_dates.txt", &FeedParser::calendar_dates); !s) return Err{s.error()};
    if (auto s = required_file("routes.txt", &FeedParser::routes); !s) return Err{s.error()};
    if (auto s = required_file("stops.txt", &FeedParser::stops); !s) return Err{s.error()};
    if (auto s = required_file("stop_times.txt", &FeedParser::stop_times); !s) return Err{s.error()};
    if (auto s = required_file("trips.txt", &FeedParser::trips); !s) return Err{s.error()};
    attach_stop_times();
    for (const char* file : {"fare_attributes.txt", "fare_rules.txt", "fare_products.txt", "fare_media.txt",
                             "rider_categories.txt", "frequencies.txt", "transfers.txt", "pathways.txt"})
      if (auto s = optional_file(file, &FeedParser::unused); !s) return Err{s.error()};
    if (auto s = optional_file("feed_info.txt", &FeedParser::feed_info); !s) return Err{s.error()};
    // shapes.txt is never opened.
    for (const char* file : {"translations.txt", "ticketing_deep_links.txt", "ticketing_identifiers.txt"})
      if (auto s = optional_file(file, &FeedParser::unused); !s) return Err{s.error()};
    if (unknown_trip_) return Err{ReaderError{ReaderError::Kind::UnknownId, *unknown_trip_}};
    return std::move(feed_);
  }

 private:
  using Parse = Status<ReaderError> (FeedParser::*)(Table&);

  Status<ReaderError> optional_file(std::string_view file, Parse parse) { return file_of(file, parse, false); }
  Status<ReaderError> required_file(std::string_view file, Parse parse) { return file_of(file, parse, true); }

  Status<ReaderError> file_of(std::string_view file, Parse parse, bool required) {
    PELMOR_TRY(stream, source_.open(file));
    if (!stream) {
      if (required) return Err{ReaderError{ReaderError::Kind::MissingFile, std::string(file)}};
      return Ok{};
    }
    Table table(file, std::move(stream));
    Status<ReaderError> status = table.start();
    if (status) status = (this->*parse)(table);
    if (auto error = table.finish()) return Err{*error};
    return status;
  }

  Status<ReaderError> unused(Table& t) {
    std::optional<ReaderError> error;
    while (t.next(error)) {
    }
    if (error) return Err{*error};
    return Ok{};
  }

  Status<ReaderError> agency(Table& t) {
    int c_id = t.column("agency_id");
    PELMOR_TRY(c_name, t.required_column("agency_name"));
    PELMOR_TRY(c_tz, t.required_column("agency_timezone"));
    std::optional<ReaderError> error;
    while (t.next(error))
      feed_.agencies.push_back({0, optional_text(t[c_id]), std::string(t[c_name]), std::string(t[c_tz])});
    if (error) return Err{*error};
    return Ok{};
  }

  Status<ReaderError> calendar(Table& t) {
    static constexpr const char* kDays[7] = {"monday", "tuesday", "wednesday", "thursday",
                                             "friday", "saturday", "sunday"};
    PELMOR_TRY(c_service, t.required_column("service_id"));
    int c_day[7];
    for (int d = 0; d < 7; ++d) {
      PELMOR_TRY(c, t.required_column(kDays[d]));
      c_day[d] = c;
    }
    PELMOR_TRY(c_start, t.required_column("start_date"));
    PELMOR_TRY(c_end, t.required_column("end_date"));
    std::optional<ReaderError> error;
    while (t.next(error)) {
      Calendar c;
      c.service_id = t[c_service];
      if (c.service_id.empty()) return Err{t.fail("empty service_id")};
      for (int d = 0; d < 7; ++d) {
        std::string_view v = t[c_day[d]];
        if (v != "0" && v != "1") return Err{t.fail(cat("invalid ", kDays[d], " value '", v, "'"))};
        c.weekdays[static_cast<std::size_t>(d)] = v == "1";
      }
      auto start = Date::parse_compact(t[c_start]);
      if (!start) return Err{t.fail(cat("invalid start_date '", t[c_start], "'"))};
      auto end = Date::parse_compact(t[c_end]);
      if (!end) return Err{t.fail(cat("invalid end_date '", t[c_end], "'"))};
      c.start_date = *start;
      c.end_date = *end;
      feed_.calendars.push_back(std::move(c));
    }
    if (error) return Err{*error};
    return Ok{};
  }

  Status<ReaderError> calendar_dates(Table& t) {
    PELMOR_TRY(c_service, t.required_column("service_id"));
    PELMOR_TRY(c_date, t.required_column("date"));
    PELMOR_TRY(c_type, t.required_column("exception_type"));
    std::optional<ReaderError> error;
    while (t.next(error)) {
      CalendarDate d;
      d.service_id = t[c_service];
      if (d.service_id.empty()) return Err{t.fail("empty service_id")};
      auto date = Date::parse_compact(t[c_date]);
      if (!date) return Err{t.fail(cat("invalid date '", t[c_date], "'"))};
      d.date = *date;
      std::string_view type = t[c_type];
      if (type == "1") d.exception = CalendarException::Added;
      else if (type == "2") d.exception = CalendarException::Removed;
      else return Err{t.fail(cat("invalid exception_type '", type, "'"))};
      feed_.calendar_dates.push_back(std::move(d));
    }
    if (error) return Err{*error};
    return Ok{};
  }

  Status<ReaderError> routes(Table& t) {
    PELMOR_TRY(c_id, t.required_column("route_id"));
    int c_agency = t.column("agency_id");
    int c_short = t.column("route_short_name");
    int c_long = t.column("route_long_name");
    PELMOR_TRY(c_type, t.required_column("route_type"));
    int c_color = t.column("route_color");
    int c_text_color = t.column("route_text_color");
    IdMap seen;
    std::optional<ReaderError> error;
    while (t.next(error)) {
      std::string_view id = t[c_id];
      if (id.empty()) return Err{t.fail("empty route_id")};
      if (seen.insert(texts_.keep(id), 0) != IdMap::kAbsent) return Err{t.fail(cat("duplicate route_id '", id, "'"))};
      auto type = parse_number<std::int16_t>(t[c_type]);
      if (!type) return Err{t.fail(cat("invalid route_type '", t[c_type], "'"))};
      for (int c : {c_color, c_text_color})
        if (!valid_color(t[c])) return Err{t.fail(ReaderError{ReaderError::Kind::InvalidColor, std::string(t[c])}.display())};
      feed_.routes.push_back({0, std::string(id), optional_text(t[c_short]), optional_text(t[c_long]),
                              route_category(*type), optional_text(t[c_agency])});
    }
    if (error) return Err{*error};
    return Ok{};
  }

  Status<ReaderError> stops(Table& t) {
    PELMOR_TRY(c_id, t.required_column("stop_id"));
    int c_code = t.column("stop_code");
    int c_name = t.column("stop_name");
    int c_lat = t.column("stop_lat");
    int c_lon = t.column("stop_lon");
    int c_parent = t.column("parent_station");
    std::optional<ReaderError> error;
    while (t.next(error)) {
      std::string_view id = t[c_id];
      if (id.empty()) return Err{t.fail("empty stop_id")};
      auto index = static_cast<std::uint32_t>(feed_.stops.size());
      std::string_view kept = texts_.keep(id);
      if (stop_ids_.insert(kept, index) != IdMap::kAbsent) return Err{t.fail(cat("duplicate stop_id '", id, "'"))};
      stop_id_texts_.push_back(kept);
      Stop s;
      s.id = id;
      s.code = optional_text(t[c_code]);
      s.name = optional_text(t[c_name]);
      for (auto [c, out] : {std::pair{c_lat, &s.latitude}, std::pair{c_lon, &s.longitude}}) {
        std::string_view v = t[c];
        if (v.empty()) continue;
        auto x = parse_number<double>(v);
        if (!x || !std::isfinite(*x)) return Err{t.fail(cat("invalid coordinate '", v, "'"))};
        *out = *x;
      }
      s.parent_station = optional_text(t[c_parent]);
      feed_.stops.push_back(std::move(s));
    }
    if (error) return Err{*error};
    return Ok{};
  }

  // Rows are kept by trip_id, in file order: the trips are only known once trips.txt is read. A trip's rows
  // usually come as one run, gathered first and then stored in one piece.
  Status<ReaderError> stop_times(Table& t) {
    PELMOR_TRY(c_trip, t.required_column("trip_id"));
    int c_arrival = t.column("arrival_time");
    int c_departure = t.column("departure_time");
    PELMOR_TRY(c_stop, t.required_column("stop_id"));
    PELMOR_TRY(c_sequence, t.required_column("stop_sequence"));
    int c_dist = t.column("shape_dist_traveled");

    IdMap unknown_stops;
    std::vector<std::string_view> unknown_texts;
    const auto known_stops = static_cast<std::uint32_t>(feed_.stops.size());
    // Trips of one line visit the same stops in the same order, so the stop that followed the previous row's stop
    // last time is usually the one named now: checked first, it saves most lookups. A trip starts after the
    // pseudo-stop known_stops.
    std::vector<std::uint32_t> successor(std::size_t{known_stops} + 1, IdMap::kAbsent);
    std::uint32_t previous = known_stops;

    // The current run: its trip_id (copied: the window may move on during the run) and its rows. Its trip_id is
    // looked up when it ends, its slot asked for when it starts.
    RowIndex keys;
    auto key_of = [this](std::uint32_t k) { return key_texts_[k]; };
    std::string run_trip;
    std::vector<FeedStopTime> rows;
    auto flush = [&] {
      if (rows.empty()) return;
      std::uint32_t key = keys.find(run_trip, key_of);
      if (key == RowIndex::kAbsent) {
        key = static_cast<std::uint32_t>(key_texts_.size());
        key_texts_.push_back(texts_.keep(run_trip));
        keys.insert(key_texts_.back(), key, key_of);
        key_rows_.emplace_back(rows.begin(), rows.end());  // exactly sized
      } else {
        key_rows_[key].insert(key_rows_[key].end(), rows.begin(), rows.end());
      }
      rows.clear();
    };

    std::optional<ReaderError> error;
    while (t.next(error)) {
      std::string_view trip = t[c_trip];
      if (trip.empty()) return Err{t.fail("empty trip_id")};
      if (rows.empty() || !same_text(trip, run_trip)) {
        flush();
        run_trip.assign(trip);
        keys.prefetch(run_trip);
        previous = known_stops;
      }
      std::string_view stop_id = t[c_stop];
      if (stop_id.empty()) return Err{t.fail("empty stop_id")};
      std::uint32_t stop = successor[previous];
      if (stop == IdMap::kAbsent || !same_text(stop_id, stop_id_texts_[stop])) {
        stop = stop_ids_.find(stop_id);
        if (stop != IdMap::kAbsent) successor[previous] = stop;
      }
      previous = stop == IdMap::kAbsent ? known_stops : stop;
      if (stop == IdMap::kAbsent) {
        std::uint32_t k = unknown_stops.find(stop_id);
        if (k == IdMap::kAbsent) {
          k = static_cast<std::uint32_t>(unknown_texts.size());
          unknown_texts.push_back(texts_.keep(stop_id));
          unknown_stops.insert(unknown_texts.back(), k);
        }
        stop = known_stops + k;
      }
      FeedStopTime row{stop, std::nullopt, std::nullopt, 0, std::nullopt};
      for (auto [c, out] : {std::pair{c_arrival, &row.arrival}, std::pair{c_departure, &row.departure}}) {
        std::string_view v = t[c];
        if (v.empty()) continue;
        auto time = parse_gtfs_time(v);
        if (!time) return Err{ReaderError{ReaderError::Kind::InvalidTime, std::string(v)}};
        *out = *time;
      }
      auto sequence = parse_number<std::uint32_t>(t[c_sequence]);
      if (!sequence) return Err{t.fail(cat("invalid stop_sequence '", t[c_sequence], "'"))};
      row.stop_sequence = *sequence;
      if (std::string_view v = t[c_dist]; !v.empty()) {
        auto d = parse_number<float>(v);
        if (!d || !std::isfinite(*d)) return Err{t.fail(cat("invalid shape_dist_traveled '", v, "'"))};
        row.shape_dist_traveled = *d;
      }
      rows.push_back(row);
    }
    if (error) return Err{*error};
    flush();
    feed_.unknown_stop_ids.assign(unknown_texts.begin(), unknown_texts.end());
    return Ok{};
  }

  Status<ReaderError> trips(Table& t) {
    PELMOR_TRY(c_route, t.required_column("route_id"));
    PELMOR_TRY(c_service, t.required_column("service_id"));
    PELMOR_TRY(c_id, t.required_column("trip_id"));
    int c_direction = t.column("direction_id");
    int c_shape = t.column("shape_id");
    int c_headsign = t.column("trip_headsign");
    std::optional<ReaderError> error;
    while (t.next(error)) {
      std::string_view id = t[c_id];
      if (id.empty()) return Err{t.fail("empty trip_id")};
      auto index = static_cast<std::uint32_t>(feed_.trips.size());
      ParsedTrip& trip = feed_.trips.emplace_back();
      trip.id = id;
      if (trip_rows_.insert(id, index, trip_id_of()) != RowIndex::kAbsent)
        return Err{t.fail(cat("duplicate trip_id '", id, "'"))};
      trip.route_id = t[c_route];
      if (trip.route_id.empty()) return Err{t.fail("empty route_id")};
      trip.service_id = t[c_service];
      if (trip.service_id.empty()) return Err{t.fail("empty service_id")};
      std::string_view direction = t[c_direction];
      if (direction == "0" || direction == "1") trip.direction_id = static_cast<std::uint8_t>(direction[0] - '0');
      else if (!direction.empty()) return Err{t.fail(cat("invalid direction_id '", direction, "'"))};
      trip.shape_id = optional_text(t[c_shape]);
      trip.headsign = optional_text(t[c_headsign]);
    }
    if (error) return Err{*error};
    return Ok{};
  }

  // Each trip takes its rows of stop_times.txt. An unknown trip (the first in file order) is reported once every
  // file has been read.
  void attach_stop_times() {
    std::size_t guess = 0;  // the trip_ids mostly come in the order of trips.txt
    for (std::size_t k = 0; k < key_texts_.size(); ++k) {
      std::uint32_t trip = guess < feed_.trips.size() && same_text(feed_.trips[guess].id, key_texts_[k])
                               ? static_cast<std::uint32_t>(guess)
                               : trip_rows_.find(key_texts_[k], trip_id_of());
      if (trip == RowIndex::kAbsent) {
        unknown_trip_ = std::string(key_texts_[k]);
        break;
      }
      std::vector<FeedStopTime>& rows = key_rows_[k];
      if (rows.capacity() > rows.size() + rows.size() / 4) rows.shrink_to_fit();  // grown run by run
      feed_.trips[trip].stop_times = std::move(rows);
      guess = std::size_t{trip} + 1;
    }
    key_texts_ = {};
    key_rows_ = {};
  }

  Status<ReaderError> feed_info(Table& t) {
    PELMOR_TRY(c_name, t.required_column("feed_publisher_name"));
    int c_version = t.column("feed_version");
    std::optional<ReaderError> error;
    while (t.next(error)) feed_.feed_info.push_back({0, std::string(t[c_name]), optional_text(t[c_version])});
    if (error) return Err{*error};
    return Ok{};
  }

  Source& source_;
  ParsedFeed feed_;
  TextArena texts_;  // identifiers that outlive the window they were read from
  IdMap stop_ids_;
  std::vector<std::string_view> stop_id_texts_;  // by stop index
  RowIndex trip_rows_;  // trips by trip_id
  struct TripIdOf {
    const std::vector<ParsedTrip>* trips;
    std::string_view operator()(std::uint32_t row) const { return (*trips)[row].id; }
  };
  TripIdOf trip_id_of() const { return {&feed_.trips}; }
  std::vector<std::string_view> key_texts_;               // stop_times.txt's trip_ids, in order of appearance
  std::vector<std::vector<FeedStopTime>> key_rows_;       // their rows, in file order
  std::optional<std::string> unknown_trip_;
};
// ---------------------------------------------------------------------------------------------------------------
// The repair: the feed again, as an archive whose routes.txt has lost its colour columns.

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

// The rebuilt feed; a failure returns the first error, unless the refusal of a routes.txt too large to repair.
using Rebuilt = Result<Source, std::optional<ReaderError>>;

// The stripped bytes of a routes.txt; nothing when it cannot be read or parsed.
Result<std::optional<std::string>, ReaderError> stripped_routes(Result<Stream, ReaderError> opened,
                                                                const std::string& name) {
  bool too_large = false;
  auto bytes = read_all(std::move(opened), kMaxRepairInput, &too_large);
  if (too_large) return Err{ReaderError{ReaderError::Kind::RepairTooLarge, name}};
  if (!bytes) return std::optional<std::string>{};
  auto stripped = strip_route_colors(*bytes);
  if (!stripped) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(stripped).value());
}

Rebuilt rebuild_from_folder(const std::string& path) {
  Source s;
  s.kind = Source::Kind::Archive;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return Err{std::nullopt};
  std::vector<fs::path> files;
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
    e.name = lossy_utf8(file.filename().string());
    if (e.name == kRoutesFile) {
      auto stripped = stripped_routes(open_file(file, e.name), e.name);
      if (!stripped) return Err{stripped.error()};
      e.bytes = std::move(stripped).value();
    } else {
      e.bytes = read_all(open_file(file, e.name));
    }
    if (!e.bytes) return Err{std::nullopt};
    s.entries.push_back(std::move(e));
  }
  return s;
}

// The archive already open: its path is not opened again.
Rebuilt rebuild_from_archive(Source s) {
  for (ArchiveEntry& e : s.entries) {
    if (e.directory || e.symlink || !e.name.ends_with(kRoutesFile)) continue;
    auto stripped = stripped_routes(open_zip_entry(s.zip.get(), e.index), e.name);
    if (!stripped) return Err{stripped.error()};
    e.bytes = std::move(stripped).value();
    if (!e.bytes) return Err{std::nullopt};
  }
  return s;
}

}  // namespace

Result<std::string, CsvError> strip_route_colors(std::string_view bytes) {
  std::string buffer(bytes);
  auto opened = CsvReader::open(std::span<char>(buffer.data(), buffer.size()), false);
  if (!opened) return Err{opened.error()};
  CsvReader csv = std::move(opened).value();
  std::string out;
  const auto& header = csv.header();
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
      case CsvReader::Next::More: return Err{csv.error()};
    }
  }
}

Result<ParsedFeed, ReaderError> read_feed(const std::string& path) {
  auto opened = open_source(path);
  if (!opened) return Err{opened.error()};
  Source source = std::move(opened).value();
  const bool folder = source.kind == Source::Kind::Folder;
  auto first = FeedParser(source).run();
  if (first) return first;
  const ReaderError& e = first.error();
  if (e.kind != ReaderError::Kind::Csv || !e.text.ends_with(kRoutesFile))
    return first;
  // The rebuild is done in full before the second read; any failure of it returns the first error, but for the
  // refusal of a routes.txt too large to repair.
  Rebuilt rebuilt = folder ? rebuild_from_folder(path) : rebuild_from_archive(std::move(source));
  if (!rebuilt) {
    if (rebuilt.error()) return Err{*rebuilt.error()};
    return first;
  }
  return FeedParser(rebuilt.value()).run();
}

// ---------------------------------------------------------------------------------------------------------------
// Merging.

namespace {

// Room for `more` items at the end of `v`. The capacity at least doubles when it grows: feeds are merged one after
// the other into the same lists, and room for exactly one more feed would copy every list once per feed.
template <class T>
void reserve_more(std::vector<T>& v, std::size_t more) {
  const std::size_t need = v.size() + more;
  if (need > v.capacity()) v.reserve(std::max(need, 2 * v.capacity()));
}

// Positions of `items` in byte-wise order of their identifier (stable). Sorted on the first sixteen bytes first
// (big-endian, zero-padded: the same order wherever they differ), so that most comparisons touch no text.
template <class T, class Key>
std::vector<std::uint32_t> order_by(const std::vector<T>& items, Key key) {
  struct Entry {
    std::uint64_t high, low;
    std::uint32_t index;
  };
  auto word = [](std::string_view k, std::size_t from) {
    std::uint64_t w = 0;
    for (std::size_t b = from; b < from + 8; ++b) w = (w << 8) | (b < k.size() ? static_cast<unsigned char>(k[b]) : 0u);
    return w;
  };
  std::vector<Entry> entries(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string_view k = key(items[i]);
    entries[i] = {word(k, 0), word(k, 8), static_cast<std::uint32_t>(i)};
  }
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    int c = std::string_view(key(items[a.index])).compare(key(items[b.index]));
    return c != 0 ? c < 0 : a.index < b.index;
  });
  std::vector<std::uint32_t> order(items.size());
  for (std::size_t i = 0; i < entries.size(); ++i) order[i] = entries[i].index;
  return order;
}

// Positions of the calendar dates grouped by service_id, groups in byte-wise order and rows in file order (the
// order of a stable sort): services are few, so the groups are sorted, not the rows.
std::vector<std::uint32_t> group_by_service(const std::vector<CalendarDate>& dates) {
  IdMap group_of;
  std::vector<std::string_view> services;  // by group, in order of appearance
  std::vector<std::uint32_t> row_group(dates.size());
  for (std::size_t i = 0; i < dates.size(); ++i) {
    if (i > 0 && same_text(dates[i].service_id, dates[i - 1].service_id)) {  // rows usually come by service
      row_group[i] = row_group[i - 1];
      continue;
    }
    const auto next = static_cast<std::uint32_t>(services.size());
    std::uint32_t g = group_of.insert(dates[i].service_id, next);
    if (g == IdMap::kAbsent) {
      g = next;
      services.push_back(dates[i].service_id);
    }
    row_group[i] = g;
  }
  std::vector<std::uint32_t> rank(services.size());
  {
    std::vector<std::uint32_t> order(services.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return services[a] < services[b]; });
    for (std::size_t r = 0; r < order.size(); ++r) rank[order[r]] = static_cast<std::uint32_t>(r);
  }
  std::vector<std::uint32_t> start(services.size() + 1, 0);
  for (std::uint32_t g : row_group) ++start[rank[g] + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<std::uint32_t> out(dates.size());
  for (std::size_t i = 0; i < dates.size(); ++i) out[start[rank[row_group[i]]]++] = static_cast<std::uint32_t>(i);
  return out;
}

}  // namespace

Status<GtfsError> merge_feed(Feed& feed, std::uint16_t feed_index, ParsedFeed parsed) {
  for (Agency& a : parsed.agencies) {
    a.feed = feed_index;
    feed.agencies.push_back(std::move(a));
  }

  // Stops: local position -> merged index.
  const auto stop_base = static_cast<std::uint32_t>(feed.stops.size());
  std::vector<std::uint32_t> stop_index(parsed.stops.size());
  {
    auto order = order_by(parsed.stops, [](const Stop& s) -> const std::string& { return s.id; });
    reserve_more(feed.stops, order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      stop_index[order[i]] = stop_base + static_cast<std::uint32_t>(i);
      Stop& s = parsed.stops[order[i]];
      s.feed = feed_index;
      feed.stops.push_back(std::move(s));
    }
  }

  // Routes, and this feed's route_id -> merged index.
  const auto route_base = static_cast<std::uint32_t>(feed.routes.size());
  auto route_order = order_by(parsed.routes, [](const Route& r) -> const std::string& { return r.id; });
  reserve_more(feed.routes, route_order.size());
  for (std::uint32_t i : route_order) {
    Route& r = parsed.routes[i];
    r.feed = feed_index;
    feed.routes.push_back(std::move(r));
  }
  IdMap route_ids(route_order.size());
  for (std::size_t i = 0; i < route_order.size(); ++i)
    route_ids.insert(feed.routes[route_base + i].id, route_base + static_cast<std::uint32_t>(i));

  // Trips, in trip_id order, each with its route and its stop times. The stop times are resolved first, in the
  // reader's order (the order they lie in memory): stop indices changed in place, rows sorted by stop_sequence.
  // A trip naming an unknown route or stop is only noted there; the first such trip in trip_id order is the
  // error, as when the trips are taken in that order, its route checked before its stops.
  const auto known_stops = static_cast<std::uint32_t>(stop_index.size());
  auto by_sequence = [](const FeedStopTime& a, const FeedStopTime& b) { return a.stop_sequence < b.stop_sequence; };
  auto trip_order = order_by(parsed.trips, [](const ParsedTrip& t) -> const std::string& { return t.id; });
  std::vector<std::uint32_t> rank(trip_order.size());
  for (std::size_t k = 0; k < trip_order.size(); ++k) rank[trip_order[k]] = static_cast<std::uint32_t>(k);
  std::vector<std::uint32_t> trip_routes(parsed.trips.size());
  std::size_t first_bad = trip_order.size();
  for (std::size_t i = 0; i < parsed.trips.size(); ++i) {
    ParsedTrip& p = parsed.trips[i];
    trip_routes[i] = route_ids.find(p.route_id);
    bool bad = trip_routes[i] == IdMap::kAbsent;
    for (std::size_t r = 0; r < p.stop_times.size() && !bad; ++r) bad = p.stop_times[r].stop >= known_stops;
    if (bad) {
      first_bad = std::min<std::size_t>(first_bad, rank[i]);
      continue;
    }
    for (FeedStopTime& st : p.stop_times) st.stop = stop_index[st.stop];
    if (!std::is_sorted(p.stop_times.begin(), p.stop_times.end(), by_sequence))
      std::stable_sort(p.stop_times.begin(), p.stop_times.end(), by_sequence);
  }
  if (first_bad < trip_order.size()) {
    const ParsedTrip& p = parsed.trips[trip_order[first_bad]];
    if (trip_routes[trip_order[first_bad]] == IdMap::kAbsent)
      return Err{GtfsError{GtfsError::Kind::UnknownRoute, {}, p.id, p.route_id}};
    for (const FeedStopTime& st : p.stop_times)
      if (st.stop >= known_stops)
        return Err{GtfsError{GtfsError::Kind::UnknownStop, {}, p.id, at(parsed.unknown_stop_ids, st.stop - known_stops)}};
  }
  reserve_more(feed.trips, trip_order.size());
  for (std::size_t k = 0; k < trip_order.size(); ++k) {
    // Taken out of the reader's order: asked for ahead.
    if (k + 8 < trip_order.size()) {
      const auto* ahead = reinterpret_cast<const char*>(&parsed.trips[trip_order[k + 8]]);
      for (std::size_t at = 0; at < sizeof(ParsedTrip); at += 64) __builtin_prefetch(ahead + at);
    }
    ParsedTrip& p = parsed.trips[trip_order[k]];
    Trip& trip = feed.trips.emplace_back();
    trip.feed = feed_index;
    trip.id = std::move(p.id);
    trip.route = trip_routes[trip_order[k]];
    trip.service_id = std::move(p.service_id);
    trip.direction_id = p.direction_id;
    trip.shape_id = std::move(p.shape_id);
    trip.headsign = std::move(p.headsign);
    trip.stop_times = std::move(p.stop_times);
  }

  for (std::uint32_t i : order_by(parsed.calendars, [](const Calendar& c) -> const std::string& { return c.service_id; })) {
    Calendar& c = parsed.calendars[i];
    c.feed = feed_index;
    feed.calendars.push_back(std::move(c));
  }
  reserve_more(feed.calendar_dates, parsed.calendar_dates.size());
  for (std::uint32_t i : group_by_service(parsed.calendar_dates)) {
    CalendarDate& d = parsed.calendar_dates[i];
    d.feed = feed_index;
    feed.calendar_dates.push_back(std::move(d));
  }
  for (FeedInfo& f : parsed.feed_info) {
    f.feed = feed_index;
    feed.feed_info.push_back(std::move(f));
  }
  return Ok{};
}

Result<Feed, GtfsError> read_feeds(std::span<const std::string> paths) {
  require(paths.size() <= UINT16_MAX, "at most 65535 feeds can be merged");
  Feed feed;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto parsed = read_feed(paths[i]);
    if (!parsed) return Err{GtfsError::from_read(parsed.error())};
    auto merged = merge_feed(feed, static_cast<std::uint16_t>(i), std::move(parsed).value());
    if (!merged) return Err{merged.error()};
  }
  feed.feed_count = static_cast<std::uint16_t>(paths.size());
  return feed;
}

}  // namespace pelmor::gtfs
