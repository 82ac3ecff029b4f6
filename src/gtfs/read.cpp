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

Result<std::string, ReaderError> read_zip_entry(zip_t* z, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, 0, &st) != 0) return Err{ReaderError{ReaderError::Kind::Zip, zip_strerror(z)}};
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> f(zip_fopen_index(z, index, 0), zip_fclose);
  if (!f) return Err{ReaderError{ReaderError::Kind::Zip, zip_strerror(z)}};
  std::string out;
  if (st.valid & ZIP_STAT_SIZE) out.resize(st.size);
  std::size_t filled = 0;
  for (;;) {
    // The known size is filled first; only an entry that turns out longer grows the buffer.
    if (filled == out.size()) {
      char probe[4096];
      zip_int64_t n = zip_fread(f.get(), probe, sizeof probe);
      if (n < 0) return Err{ReaderError{ReaderError::Kind::Zip, zip_file_strerror(f.get())}};
      if (n == 0) break;
      out.append(probe, static_cast<std::size_t>(n));
      filled = out.size();
      continue;
    }
    zip_int64_t n = zip_fread(f.get(), out.data() + filled, out.size() - filled);
    if (n < 0) return Err{ReaderError{ReaderError::Kind::Zip, zip_file_strerror(f.get())}};
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  out.resize(filled);
  return out;
}

// Reads a whole file; nothing when it does not exist.
Result<std::optional<std::string>, ReaderError> read_file(const fs::path& path, std::string_view shown) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return Err{ReaderError{ReaderError::Kind::IoFile, std::string(shown)}};
  }
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  for (;;) {
    char probe[4096];
    const bool full = filled == out.size();  // past the size seen: read on in small steps
    ssize_t n = full ? ::read(fd, probe, sizeof probe) : ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return Err{ReaderError{ReaderError::Kind::IoFile, std::string(shown)}};
    }
    if (n == 0) break;
    if (full) out.append(probe, static_cast<std::size_t>(n));
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(filled);
  return std::optional<std::string>(std::move(out));
}

struct Source {
  enum class Kind : std::uint8_t { Folder, Archive };
  Kind kind = Kind::Folder;
  fs::path folder;
  ZipHandle zip;
  std::vector<ArchiveEntry> entries;

  // The named file's bytes (moved out: every file is read once per read of the feed), nothing when absent.
  Result<std::optional<std::string>, ReaderError> read(std::string_view name) {
    if (kind == Kind::Folder) return read_file(folder / std::string(name), name);
    for (ArchiveEntry& e : entries) {
      if (e.directory) continue;
      std::string_view n = e.name;
      bool match = n == name || (n.size() > name.size() && n.ends_with(name) && n[n.size() - name.size() - 1] == '/');
      if (!match) continue;
      if (e.bytes) return std::optional<std::string>(std::move(*e.bytes));
      auto bytes = read_zip_entry(zip.get(), e.index);
      if (!bytes) return Err{bytes.error()};
      return std::optional<std::string>(std::move(bytes).value());
    }
    return std::optional<std::string>{};
  }
};

Result<Source, ReaderError> open_archive(const std::string& path) {
  int code = 0;
  zip_t* raw = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!raw) {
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

// Line feeds in `s`, eight bytes at a time.
std::size_t count_lines(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kLow7 = 0x7F7F7F7F7F7F7F7Full;
  std::size_t n = 0, i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    std::uint64_t x = w ^ (kOnes * '\n');  // zero bytes where w has a line feed
    std::uint64_t nonzero = ((x & kLow7) + kLow7) | x;
    n += static_cast<std::size_t>((((~nonzero & ~kLow7) >> 7) * kOnes) >> 56);  // sum of the per-byte flags
  }
  for (; i < s.size(); ++i) n += s[i] == '\n';
  return n;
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
  static Result<Table, ReaderError> open(std::string_view file, std::string& bytes) {
    auto csv = CsvReader::open(std::span<char>(bytes.data(), bytes.size()), true);
    if (!csv) return Err{csv_failure(file, csv.error().message, csv.error().line)};
    return Table(file, std::move(csv).value());
  }

  // The next row; false at the end. A CSV error is returned through `error`.
  bool next(std::optional<ReaderError>& error) {
    switch (csv_.next(row_)) {
      case CsvReader::Next::Record: return true;
      case CsvReader::Next::End: return false;
      case CsvReader::Next::Error: error = csv_failure(file_, csv_.error().message, csv_.error().line); return false;
    }
    return false;
  }

  int column(std::string_view name) const { return csv_.column(name); }
  Result<int, ReaderError> required_column(std::string_view name) const {
    int c = csv_.column(name);
    if (c < 0) return Err{csv_failure(file_, cat("missing column '", name, "'"), 1)};
    return c;
  }
  std::string_view operator[](int c) const { return c < 0 ? std::string_view{} : row_[static_cast<std::size_t>(c)]; }
  ReaderError fail(std::string cause) const { return csv_failure(file_, std::move(cause), csv_.line()); }

 private:
  Table(std::string_view file, CsvReader csv) : file_(file), csv_(std::move(csv)) {}
  std::string file_;
  CsvReader csv_;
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
    PELMOR_TRY(bytes, source_.read(file));
    if (!bytes) {
      if (required) return Err{ReaderError{ReaderError::Kind::MissingFile, std::string(file)}};
      return Ok{};
    }
    // Identifiers of stops and trips stay views into their files' buffers while the feed is parsed.
    std::string& buffer = file == "stops.txt"        ? stops_buffer_
                          : file == "trips.txt"      ? trips_buffer_
                          : file == "stop_times.txt" ? stop_times_buffer_
                                                     : scratch_;
    buffer = std::move(*bytes);
    PELMOR_TRY(table, Table::open(file, buffer));
    auto status = (this->*parse)(table);
    if (&buffer == &scratch_) std::string().swap(scratch_);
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
      if (seen.insert(id, 0) != IdMap::kAbsent) return Err{t.fail(cat("duplicate route_id '", id, "'"))};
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
      if (stop_ids_.insert(id, index) != IdMap::kAbsent) return Err{t.fail(cat("duplicate stop_id '", id, "'"))};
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

  Status<ReaderError> stop_times(Table& t) {
    PELMOR_TRY(c_trip, t.required_column("trip_id"));
    int c_arrival = t.column("arrival_time");
    int c_departure = t.column("departure_time");
    PELMOR_TRY(c_stop, t.required_column("stop_id"));
    PELMOR_TRY(c_sequence, t.required_column("stop_sequence"));
    int c_dist = t.column("shape_dist_traveled");

    // Sized from the line count so that the row vector never grows.
    std::size_t lines = count_lines(stop_times_buffer_) + 1;
    auto& rows = feed_.stop_times;
    rows.reserve(lines);
    trip_keys_ = IdMap(lines / 16);
    trip_key_texts_.clear();
    IdMap unknown_stops;
    std::vector<std::string_view> unknown_texts;
    const auto known_stops = static_cast<std::uint32_t>(feed_.stops.size());

    std::string_view last_trip;
    std::uint32_t last_key = IdMap::kAbsent;
    std::optional<ReaderError> error;
    while (t.next(error)) {
      std::string_view trip = t[c_trip];
      if (trip.empty()) return Err{t.fail("empty trip_id")};
      if (last_key == IdMap::kAbsent || trip != last_trip) {
        auto next = static_cast<std::uint32_t>(trip_key_texts_.size());
        last_key = trip_keys_.insert(trip, next);
        if (last_key == IdMap::kAbsent) {
          last_key = next;
          trip_key_texts_.push_back(trip);
        }
        last_trip = trip;
      }
      std::string_view stop_id = t[c_stop];
      if (stop_id.empty()) return Err{t.fail("empty stop_id")};
      std::uint32_t stop = stop_ids_.find(stop_id);
      if (stop == IdMap::kAbsent) {
        auto next = static_cast<std::uint32_t>(unknown_texts.size());
        std::uint32_t k = unknown_stops.insert(stop_id, next);
        if (k == IdMap::kAbsent) {
          k = next;
          unknown_texts.push_back(stop_id);
        }
        stop = known_stops + k;
      }
      ParsedStopTime row{last_key, stop, std::nullopt, std::nullopt, 0, std::nullopt};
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
    feed_.unknown_stop_ids.assign(unknown_texts.begin(), unknown_texts.end());
    // The trip keys move into a small arena so that the large buffer can go before trips.txt is read.
    std::size_t total = 0;
    for (std::string_view k : trip_key_texts_) total += k.size();
    trip_key_arena_.clear();
    trip_key_arena_.reserve(total);
    for (std::string_view k : trip_key_texts_) trip_key_arena_.append(k);
    for (std::size_t i = 0, offset = 0; i < trip_key_texts_.size(); ++i) {
      std::size_t n = trip_key_texts_[i].size();
      trip_key_texts_[i] = std::string_view(trip_key_arena_).substr(offset, n);
      offset += n;
    }
    trip_keys_ = IdMap();
    std::string().swap(stop_times_buffer_);
    return Ok{};
  }

  Status<ReaderError> trips(Table& t) {
    PELMOR_TRY(c_route, t.required_column("route_id"));
    PELMOR_TRY(c_service, t.required_column("service_id"));
    PELMOR_TRY(c_id, t.required_column("trip_id"));
    int c_direction = t.column("direction_id");
    int c_shape = t.column("shape_id");
    int c_headsign = t.column("trip_headsign");
    IdMap trip_ids(count_lines(trips_buffer_));
    std::optional<ReaderError> error;
    while (t.next(error)) {
      std::string_view id = t[c_id];
      if (id.empty()) return Err{t.fail("empty trip_id")};
      auto index = static_cast<std::uint32_t>(feed_.trips.size());
      if (trip_ids.insert(id, index) != IdMap::kAbsent) return Err{t.fail(cat("duplicate trip_id '", id, "'"))};
      ParsedTrip trip;
      trip.id = id;
      trip.route_id = t[c_route];
      if (trip.route_id.empty()) return Err{t.fail("empty route_id")};
      trip.service_id = t[c_service];
      if (trip.service_id.empty()) return Err{t.fail("empty service_id")};
      std::string_view direction = t[c_direction];
      if (direction == "0" || direction == "1") trip.direction_id = static_cast<std::uint8_t>(direction[0] - '0');
      else if (!direction.empty()) return Err{t.fail(cat("invalid direction_id '", direction, "'"))};
      trip.shape_id = optional_text(t[c_shape]);
      trip.headsign = optional_text(t[c_headsign]);
      feed_.trips.push_back(std::move(trip));
    }
    if (error) return Err{*error};

    // Resolve the stop times' trip keys. An unknown one is reported once every file has been read.
    std::vector<std::uint32_t> key_trip(trip_key_texts_.size());
    for (std::size_t k = 0; k < key_trip.size(); ++k) key_trip[k] = trip_ids.find(trip_key_texts_[k]);
    for (ParsedStopTime& row : feed_.stop_times) {
      std::uint32_t trip = key_trip[row.trip];
      if (trip == IdMap::kAbsent) {
        unknown_trip_ = std::string(trip_key_texts_[row.trip]);
        break;
      }
      row.trip = trip;
    }
    trip_key_texts_ = {};
    std::string().swap(trip_key_arena_);
    return Ok{};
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
  std::string stops_buffer_, trips_buffer_, stop_times_buffer_, scratch_;
  std::string trip_key_arena_;
  IdMap stop_ids_;
  IdMap trip_keys_;
  std::vector<std::string_view> trip_key_texts_;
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

std::optional<Source> rebuild_from_folder(const std::string& path) {
  Source s;
  s.kind = Source::Kind::Archive;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    fs::file_status st = it->symlink_status(ec);
    if (ec) return std::nullopt;
    if (fs::is_regular_file(st)) files.push_back(it->path());
  }
  if (ec) return std::nullopt;
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::string name = lossy_utf8(file.filename().string());
    auto bytes = read_file(file, name);
    if (!bytes || !bytes.value()) return std::nullopt;
    ArchiveEntry e;
    e.name = std::move(name);
    if (e.name == kRoutesFile) {
      auto stripped = strip_route_colors(*bytes.value());
      if (!stripped) return std::nullopt;
      e.bytes = std::move(stripped).value();
    } else {
      e.bytes = std::move(*bytes.value());
    }
    s.entries.push_back(std::move(e));
  }
  return s;
}

std::optional<Source> rebuild_from_archive(const std::string& path) {
  auto opened = open_archive(path);
  if (!opened) return std::nullopt;
  Source s = std::move(opened).value();
  for (ArchiveEntry& e : s.entries) {
    if (e.directory || e.symlink || e.name.size() < kRoutesFile.size() || !e.name.ends_with(kRoutesFile)) continue;
    auto bytes = read_zip_entry(s.zip.get(), e.index);
    if (!bytes) return std::nullopt;
    auto stripped = strip_route_colors(bytes.value());
    if (!stripped) return std::nullopt;
    e.bytes = std::move(stripped).value();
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
      case CsvReader::Next::Error: return Err{csv.error()};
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
  if (e.kind != ReaderError::Kind::Csv || e.text.size() < kRoutesFile.size() || !e.text.ends_with(kRoutesFile))
    return first;
  // The rebuild is done in full before the second read; any failure of it returns the first error.
  source = Source{};
  std::optional<Source> rebuilt = folder ? rebuild_from_folder(path) : rebuild_from_archive(path);
  if (!rebuilt) return first;
  return FeedParser(*rebuilt).run();
}

// ---------------------------------------------------------------------------------------------------------------
// Merging.

namespace {

// Positions of `items` in byte-wise order of their identifier (stable).
template <class T, class Key>
std::vector<std::uint32_t> order_by(const std::vector<T>& items, Key key) {
  std::vector<std::uint32_t> order(items.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return key(items[a]) < key(items[b]); });
  return order;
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
    feed.stops.reserve(feed.stops.size() + order.size());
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
  feed.routes.reserve(feed.routes.size() + route_order.size());
  for (std::uint32_t i : route_order) {
    Route& r = parsed.routes[i];
    r.feed = feed_index;
    feed.routes.push_back(std::move(r));
  }
  IdMap route_ids(route_order.size());
  for (std::size_t i = 0; i < route_order.size(); ++i)
    route_ids.insert(feed.routes[route_base + i].id, route_base + static_cast<std::uint32_t>(i));

  // Each trip's rows in file order: a counting sort of the rows by trip.
  const std::size_t trip_count = parsed.trips.size();
  std::vector<std::uint32_t> row_offsets(trip_count + 1, 0);
  for (const ParsedStopTime& r : parsed.stop_times) ++at(row_offsets, std::size_t{r.trip} + 1);
  std::partial_sum(row_offsets.begin(), row_offsets.end(), row_offsets.begin());
  std::vector<std::uint32_t> rows(parsed.stop_times.size());
  {
    std::vector<std::uint32_t> fill(row_offsets.begin(), row_offsets.end() - 1);
    for (std::size_t i = 0; i < parsed.stop_times.size(); ++i) rows[fill[parsed.stop_times[i].trip]++] = static_cast<std::uint32_t>(i);
  }

  const auto known_stops = static_cast<std::uint32_t>(stop_index.size());
  auto trip_order = order_by(parsed.trips, [](const ParsedTrip& t) -> const std::string& { return t.id; });
  feed.trips.reserve(feed.trips.size() + trip_order.size());
  for (std::uint32_t i : trip_order) {
    ParsedTrip& p = parsed.trips[i];
    std::uint32_t route = route_ids.find(p.route_id);
    if (route == IdMap::kAbsent) return Err{GtfsError{GtfsError::Kind::UnknownRoute, {}, p.id, p.route_id}};
    Trip trip;
    trip.feed = feed_index;
    trip.route = route;
    trip.stop_times.reserve(row_offsets[i + 1] - row_offsets[i]);
    for (std::uint32_t k = row_offsets[i]; k < row_offsets[i + 1]; ++k) {
      const ParsedStopTime& r = parsed.stop_times[rows[k]];
      if (r.stop >= known_stops)
        return Err{GtfsError{GtfsError::Kind::UnknownStop, {}, p.id, at(parsed.unknown_stop_ids, r.stop - known_stops)}};
      trip.stop_times.push_back({stop_index[r.stop], r.arrival, r.departure, r.stop_sequence, r.shape_dist_traveled});
    }
    auto by_sequence = [](const FeedStopTime& a, const FeedStopTime& b) { return a.stop_sequence < b.stop_sequence; };
    if (!std::is_sorted(trip.stop_times.begin(), trip.stop_times.end(), by_sequence))
      std::stable_sort(trip.stop_times.begin(), trip.stop_times.end(), by_sequence);
    trip.id = std::move(p.id);
    trip.service_id = std::move(p.service_id);
    trip.direction_id = p.direction_id;
    trip.shape_id = std::move(p.shape_id);
    trip.headsign = std::move(p.headsign);
    feed.trips.push_back(std::move(trip));
  }
  std::vector<ParsedStopTime>().swap(parsed.stop_times);

  for (std::uint32_t i : order_by(parsed.calendars, [](const Calendar& c) -> const std::string& { return c.service_id; })) {
    Calendar& c = parsed.calendars[i];
    c.feed = feed_index;
    feed.calendars.push_back(std::move(c));
  }
  for (std::uint32_t i :
       order_by(parsed.calendar_dates, [](const CalendarDate& d) -> const std::string& { return d.service_id; })) {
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
