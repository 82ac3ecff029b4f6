/*
 * Reads one GTFS feed from a Source into a ParsedFeed, and builds read_feed and read_feeds on top
 * of that. FeedParser::run opens the files in a fixed order; each parse method gets a started
 * Table, and file_of finishes it whatever the parse returned. stops.txt fills stop_ids_ before
 * stop_times.txt resolves its stop_id values against it, and stop_times.txt groups rows by
 * trip_id. trips.txt then fills trip_rows_, and attach_stop_times moves each group into its trip.
 * read_feed retries once on a rebuilt source when routes.txt fails as CSV; read_feeds merges each
 * feed under its position.
 */
#include "read.h"

#include <cmath>
#include <utility>

#include "../core/text.h"
#include "ids.h"
#include "merge.h"
#include "repair.h"
#include "source.h"
#include "table.h"

namespace pelmor::gtfs {

// Every message is built from text. RecordTooLong also uses line and gives the CSV record limit in
// MiB (shifted by 20); RepairTooLarge gives the repair limit in GiB (shifted by 30). No message
// uses cause.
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
  // Every case returns, so this is reached only for a value outside the enumerators.
  invariant_failed("unknown reader error kind");
}

// UnknownRoute and UnknownStop name both the trip and the referenced id; UntimedStopTime names
// only the trip.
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

// Basic codes 0 to 7 are returned as they are, and extended ranges fold into a basic code: 702
// gives 3, 1205 gives 4, 450 gives 1. The 200s, 1100s and 1500s fold to the first code of their
// range, so 1502 gives 1500. Any other value comes back unchanged, negatives and codes such as 12
// or 1700 included.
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

// The feed's files in a fixed order, each parsed and validated; the first error wins.
class FeedParser {
 public:
  // Only a reference is kept, so the Source must outlive the parser.
  explicit FeedParser(Source& source) : source_(source) {}

  // The order is required: stops.txt comes before stop_times.txt, whose rows look up stop_ids_ as
  // they are read. Both stop_times.txt and trips.txt must be read before attach_stop_times. Files
  // whose content is not kept are still read row by row through unused, so a malformed one still
  // fails the read.
  Result<ParsedFeed, ReaderError> run() {
    if (auto s = optional_file("agency.txt", &FeedParser::agency); !s) return Err{s.error()};
    if (auto s = optional_file("calendar.txt", &FeedParser::calendar); !s) return Err{s.error()};
    if (auto s = optional_file("calendar_dates.txt", &FeedParser::calendar_dates); !s) return Err{s.error()};
    if (auto s = required_file("routes.txt", &FeedParser::routes); !s) return Err{s.error()};
    if (auto s = required_file("stops.txt", &FeedParser::stops); !s) return Err{s.error()};
    if (auto s = required_file("stop_times.txt", &FeedParser::stop_times); !s) return Err{s.error()};
    if (auto s = required_file("trips.txt", &FeedParser::trips); !s) return Err{s.error()};
    // Needs trip_rows_ from trips.txt and the trip_id groups from stop_times.txt.
    attach_stop_times();
    for (const char* file : {"fare_attributes.txt", "fare_rules.txt", "fare_products.txt", "fare_media.txt",
                             "rider_categories.txt", "frequencies.txt", "transfers.txt", "pathways.txt"})
      if (auto s = optional_file(file, &FeedParser::unused); !s) return Err{s.error()};
    if (auto s = optional_file("feed_info.txt", &FeedParser::feed_info); !s) return Err{s.error()};
    // shapes.txt is never opened.
    for (const char* file : {"translations.txt", "ticketing_deep_links.txt", "ticketing_identifiers.txt"})
      if (auto s = optional_file(file, &FeedParser::unused); !s) return Err{s.error()};
    // Raised only after every file, so a failure in a later file is reported in its place.
    if (unknown_trip_) return Err{ReaderError{ReaderError::Kind::UnknownId, *unknown_trip_}};
    return std::move(feed_);
  }

 private:
  using Parse = Status<ReaderError> (FeedParser::*)(Table&);

  Status<ReaderError> optional_file(std::string_view file, Parse parse) { return file_of(file, parse, false); }
  Status<ReaderError> required_file(std::string_view file, Parse parse) { return file_of(file, parse, true); }

  // A null stream means the file is absent; that is an error only for a required file. finish()
  // runs even when start() or the parse failed, and its error takes precedence over the parse
  // status.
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

  // Keeps nothing, but every row must still parse as CSV.
  Status<ReaderError> unused(Table& t) {
    return t.each_row([] {});
  }

  // agency_id is an optional column and becomes an empty optional when blank; feed is written as 0
  // here.
  Status<ReaderError> agency(Table& t) {
    int c_id = t.column("agency_id");
    PELMOR_TRY(c_name, t.required_column("agency_name"));
    PELMOR_TRY(c_tz, t.required_column("agency_timezone"));
    return t.each_row(
        [&] { feed_.agencies.push_back({0, optional_text(t[c_id]), std::string(t[c_name]), std::string(t[c_tz])}); });
  }

  // Each weekday column must hold exactly "0" or "1". Both dates go through Date::parse_compact,
  // and an error names the column and its value.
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
    return t.each_row([&]() -> Status<ReaderError> {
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
      return Ok{};
    });
  }

  // exception_type "1" becomes Added and "2" becomes Removed; anything else, blank included, fails
  // the row.
  Status<ReaderError> calendar_dates(Table& t) {
    PELMOR_TRY(c_service, t.required_column("service_id"));
    PELMOR_TRY(c_date, t.required_column("date"));
    PELMOR_TRY(c_type, t.required_column("exception_type"));
    return t.each_row([&]() -> Status<ReaderError> {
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
      return Ok{};
    });
  }

  // seen only detects duplicate route_id values, so the value it stores does not matter.
  // route_type must parse as a 16-bit signed number and is stored after route_category folds it.
  // Both colour columns are checked with valid_color.
  Status<ReaderError> routes(Table& t) {
    PELMOR_TRY(c_id, t.required_column("route_id"));
    int c_agency = t.column("agency_id");
    int c_short = t.column("route_short_name");
    int c_long = t.column("route_long_name");
    PELMOR_TRY(c_type, t.required_column("route_type"));
    int c_color = t.column("route_color");
    int c_text_color = t.column("route_text_color");
    IdMap seen;
    return t.each_row([&]() -> Status<ReaderError> {
      std::string_view id = t[c_id];
      if (id.empty()) return Err{t.fail("empty route_id")};
      // The id is copied into texts_ first, because the map keeps the view after the row's window
      // has moved on.
      if (seen.insert(texts_.keep(id), 0) != IdMap::kAbsent) return Err{t.fail(cat("duplicate route_id '", id, "'"))};
      auto type = parse_number<std::int16_t>(t[c_type]);
      if (!type) return Err{t.fail(cat("invalid route_type '", t[c_type], "'"))};
      for (int c : {c_color, c_text_color})
        if (!valid_color(t[c])) return Err{t.fail(ReaderError{ReaderError::Kind::InvalidColor, std::string(t[c])}.display())};
      feed_.routes.push_back({0, std::string(id), optional_text(t[c_short]), optional_text(t[c_long]),
                              route_category(*type), optional_text(t[c_agency])});
      return Ok{};
    });
  }

  Status<ReaderError> stops(Table& t) {
    PELMOR_TRY(c_id, t.required_column("stop_id"));
    int c_code = t.column("stop_code");
    int c_name = t.column("stop_name");
    int c_lat = t.column("stop_lat");
    int c_lon = t.column("stop_lon");
    int c_parent = t.column("parent_station");
    return t.each_row([&]() -> Status<ReaderError> {
      std::string_view id = t[c_id];
      if (id.empty()) return Err{t.fail("empty stop_id")};
      // The stop's index is its position before push_back. stop_ids_ and stop_id_texts_ both use
      // it, and a duplicate returns before either vector or feed_.stops grows.
      auto index = static_cast<std::uint32_t>(feed_.stops.size());
      std::string_view kept = texts_.keep(id);
      if (stop_ids_.insert(kept, index) != IdMap::kAbsent) return Err{t.fail(cat("duplicate stop_id '", id, "'"))};
      stop_id_texts_.push_back(kept);
      Stop s;
      s.id = id;
      s.code = optional_text(t[c_code]);
      s.name = optional_text(t[c_name]);
      // Blank coordinates stay empty. A value that does not parse, or parses to infinity or NaN,
      // fails the row.
      for (auto [c, out] : {std::pair{c_lat, &s.latitude}, std::pair{c_lon, &s.longitude}}) {
        std::string_view v = t[c];
        if (v.empty()) continue;
        auto x = parse_number<double>(v);
        if (!x || !std::isfinite(*x)) return Err{t.fail(cat("invalid coordinate '", v, "'"))};
        *out = *x;
      }
      s.parent_station = optional_text(t[c_parent]);
      feed_.stops.push_back(std::move(s));
      return Ok{};
    });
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

    // Unknown stop ids are numbered after the known stops, in order of first appearance, with each
    // id counted once. With 10 known stops, the first unknown id becomes stop 10 and the second
    // becomes 11.
    IdMap unknown_stops;
    std::vector<std::string_view> unknown_texts;
    const auto known_stops = static_cast<std::uint32_t>(feed_.stops.size());
    // Trips of one line visit the same stops in the same order, so the stop that followed the previous row's stop
    // last time is usually the one named now: checked first, it saves most lookups. A trip starts after the
    // pseudo-stop known_stops.
    std::vector<std::uint32_t> successor(std::size_t{known_stops} + 1, IdMap::kAbsent);
    // Each trip's guess chain starts at the pseudo-stop.
    std::uint32_t previous = known_stops;

    // The current run: its trip_id (copied: the window may move on during the run) and its rows. Its trip_id is
    // looked up when it ends, its slot asked for when it starts.
    RowIndex keys;
    // RowIndex stores only key numbers, and this gives it the trip_id text behind each one.
    auto key_of = [this](std::uint32_t k) { return key_texts_[k]; };
    std::string run_trip;
    std::vector<FeedStopTime> rows;
    // Appends the current run to its trip's group. A trip_id seen for the first time gets the next
    // key and a group copied at the run's size. A trip whose rows come back later in the file has
    // this run added at the end, so its rows stay in file order.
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

    auto row = [&]() -> Status<ReaderError> {
      std::string_view trip = t[c_trip];
      if (trip.empty()) return Err{t.fail("empty trip_id")};
      // Also true for the first row, since rows starts empty. The previous run is stored before
      // run_trip is overwritten.
      if (rows.empty() || !same_text(trip, run_trip)) {
        flush();
        run_trip.assign(trip);
        keys.prefetch(run_trip);
        previous = known_stops;
      }
      std::string_view stop_id = t[c_stop];
      if (stop_id.empty()) return Err{t.fail("empty stop_id")};
      // The guess is confirmed by comparing texts, and only a miss costs a hash lookup. Only a
      // known stop updates successor. If one trip went from stop 4 to stop 7, successor[4] is 7,
      // and the next trip naming 7 after 4 needs no lookup.
      std::uint32_t stop = successor[previous];
      if (stop == IdMap::kAbsent || !same_text(stop_id, stop_id_texts_[stop])) {
        stop = stop_ids_.find(stop_id);
        if (stop != IdMap::kAbsent) successor[previous] = stop;
      }
      // After an unknown stop, the next row's guess starts again from the pseudo-stop.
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
      // Arrival and departure are each optional and stay empty when blank. An unparsable value is
      // reported as InvalidTime with the raw value.
      for (auto [c, out] : {std::pair{c_arrival, &row.arrival}, std::pair{c_departure, &row.departure}}) {
        std::string_view v = t[c];
        if (v.empty()) continue;
        auto time = parse_gtfs_time(v);
        if (!time) return Err{ReaderError{ReaderError::Kind::InvalidTime, std::string(v)}};
        *out = *time;
      }
      // stop_sequence is required and must fit an unsigned 32-bit number.
      auto sequence = parse_number<std::uint32_t>(t[c_sequence]);
      if (!sequence) return Err{t.fail(cat("invalid stop_sequence '", t[c_sequence], "'"))};
      row.stop_sequence = *sequence;
      // shape_dist_traveled is optional but must be a finite float when present.
      if (std::string_view v = t[c_dist]; !v.empty()) {
        auto d = parse_number<float>(v);
        if (!d || !std::isfinite(*d)) return Err{t.fail(cat("invalid shape_dist_traveled '", v, "'"))};
        row.shape_dist_traveled = *d;
      }
      rows.push_back(row);
      return Ok{};
    };
    // On a row error the parse returns at once, with the last run unflushed. Otherwise the last
    // run is stored, and the unknown ids are copied into owned strings.
    if (auto s = t.each_row(row); !s) return s;
    flush();
    feed_.unknown_stop_ids.assign(unknown_texts.begin(), unknown_texts.end());
    return Ok{};
  }

  // A trip's index is its position in feed_.trips. direction_id accepts only "0", "1" or blank.
  Status<ReaderError> trips(Table& t) {
    PELMOR_TRY(c_route, t.required_column("route_id"));
    PELMOR_TRY(c_service, t.required_column("service_id"));
    PELMOR_TRY(c_id, t.required_column("trip_id"));
    int c_direction = t.column("direction_id");
    int c_shape = t.column("shape_id");
    int c_headsign = t.column("trip_headsign");
    return t.each_row([&]() -> Status<ReaderError> {
      std::string_view id = t[c_id];
      if (id.empty()) return Err{t.fail("empty trip_id")};
      auto index = static_cast<std::uint32_t>(feed_.trips.size());
      // The trip is created and its id set before the insert, because trip_id_of reads the key
      // text from feed_.trips at that index.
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
      return Ok{};
    });
  }

  // Each trip takes its rows of stop_times.txt. An unknown trip (the first in file order) is reported once every
  // file has been read.
  void attach_stop_times() {
    // When groups follow the order of trips.txt, each trip costs one comparison: after trip 5 is
    // matched, trip 6 is tried first.
    std::size_t guess = 0;  // the trip_ids mostly come in the order of trips.txt
    for (std::size_t k = 0; k < key_texts_.size(); ++k) {
      std::uint32_t trip = guess < feed_.trips.size() && same_text(feed_.trips[guess].id, key_texts_[k])
                               ? static_cast<std::uint32_t>(guess)
                               : trip_rows_.find(key_texts_[k], trip_id_of());
      // The first unknown trip stops the loop, and the groups after it are not attached.
      if (trip == RowIndex::kAbsent) {
        unknown_trip_ = std::string(key_texts_[k]);
        break;
      }
      std::vector<FeedStopTime>& rows = key_rows_[k];
      // Groups grown run by run may have spare room, and they shrink when it exceeds a quarter of
      // their size. Size 100 with capacity 130 is shrunk; with capacity 125 it is kept.
      if (rows.capacity() > rows.size() + rows.size() / 4) rows.shrink_to_fit();  // grown run by run
      feed_.trips[trip].stop_times = std::move(rows);
      guess = std::size_t{trip} + 1;
    }
    // Assigning empty vectors releases the memory, since the groups are no longer needed.
    key_texts_ = {};
    key_rows_ = {};
  }

  Status<ReaderError> feed_info(Table& t) {
    PELMOR_TRY(c_name, t.required_column("feed_publisher_name"));
    int c_version = t.column("feed_version");
    return t.each_row([&] { feed_.feed_info.push_back({0, std::string(t[c_name]), optional_text(t[c_version])}); });
  }

  Source& source_;
  ParsedFeed feed_;
  TextArena texts_;  // identifiers that outlive the window they were read from
  // Maps stop_id to stop index.
  IdMap stop_ids_;
  std::vector<std::string_view> stop_id_texts_;  // by stop index
  RowIndex trip_rows_;  // trips by trip_id
  // Holds a pointer to the vector rather than to its elements, so it stays valid while feed_.trips
  // grows.
  struct TripIdOf {
    const std::vector<ParsedTrip>* trips;
    std::string_view operator()(std::uint32_t row) const { return (*trips)[row].id; }
  };
  TripIdOf trip_id_of() const { return {&feed_.trips}; }
  std::vector<std::string_view> key_texts_;               // stop_times.txt's trip_ids, in order of appearance
  std::vector<std::vector<FeedStopTime>> key_rows_;       // their rows, in file order
  // The first trip_id of stop_times.txt with no trip, held until run() ends.
  std::optional<std::string> unknown_trip_;
};

}  // namespace

// Only a Csv error on a file whose name ends in kRoutesFile triggers the retry. Every other result
// of the first read is returned as is.
Result<ParsedFeed, ReaderError> read_feed(const std::string& path) {
  auto opened = open_source(path);
  if (!opened) return Err{opened.error()};
  Source source = std::move(opened).value();
  // Taken before source can be moved into the archive rebuild.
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
    // The only error a rebuild carries is the refusal of a routes.txt that is too large.
    if (rebuilt.error()) return Err{*rebuilt.error()};
    return first;
  }
  // The second read's result is final, so a repaired feed is never rebuilt again.
  return FeedParser(rebuilt.value()).run();
}

Result<Feed, GtfsError> read_feeds(std::span<const std::string> paths) {
  // With this bound, casting each position to a 16-bit feed index cannot wrap.
  require(paths.size() <= UINT16_MAX, "at most 65535 feeds can be merged");
  Feed feed;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto parsed = read_feed(paths[i]);
    if (!parsed) return Err{GtfsError::from_read(parsed.error())};
    auto merged = merge_feed(feed, static_cast<std::uint16_t>(i), std::move(parsed).value());
    if (!merged) return Err{merged.error()};
  }
  // Set only once every feed has been merged.
  feed.feed_count = static_cast<std::uint16_t>(paths.size());
  return feed;
}

}  // namespace pelmor::gtfs
