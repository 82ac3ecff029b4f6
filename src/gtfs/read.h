// Reading GTFS feeds (ZIP archives or folders) into typed records, and reading several into one merged Feed whose
// records carry the index of the feed they came from; the records and errors of the import. Where the files come
// from is source.h, one file's rows table.h, the routes.txt repair repair.h, merging merge.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../core/date.h"
#include "../core/result.h"
#include "../core/timetable.h"

namespace pelmor::gtfs {

// The feed reader's error; display() is the text shown inside "could not read GTFS feed: {}".
struct ReaderError {
  enum class Kind : std::uint8_t {
    MissingFile,          // text: the file name
    UnknownId,            // text: the identifier
    NotFileNorDirectory,  // text: the path
    InvalidTime,          // text: the value
    InvalidColor,         // text: the value
    Io,                   // no file name (the archive cannot be opened)
    IoFile,               // text: the file name
    Csv,                  // text: the file name; cause and line: the CSV reader's error
    Zip,                  // text: the archive reader's message
    NotRegularFile,       // text: the file name (a FIFO, a device, a folder: never read)
    RecordTooLong,        // text: the file name; line: where the record starts
    RepairTooLarge,       // text: the file name (a routes.txt too large to be rebuilt in memory)
  };
  Kind kind;
  std::string text{};
  std::string cause{};
  std::uint64_t line = 0;

  std::string display() const;
};

// Records of the merged feed. Field order is the serialised order; `feed` is the index of the feed a record
// came from.
struct Agency {
  std::uint16_t feed = 0;
  std::optional<std::string> id{};
  std::string name{};
  std::string timezone{};
};

struct Stop {
  std::uint16_t feed = 0;
  std::string id{};
  std::optional<std::string> code{};
  std::optional<std::string> name{};
  std::optional<double> latitude{};
  std::optional<double> longitude{};
  std::optional<std::string> parent_station{};
};

struct Route {
  std::uint16_t feed = 0;
  std::string id{};
  std::optional<std::string> short_name{};
  std::optional<std::string> long_name{};
  std::int16_t route_type = 3;  // the route category's code (route_category)
  std::optional<std::string> agency_id{};
};

// One stop_times.txt row of a trip (not the timetable's StopTime).
struct FeedStopTime {
  std::uint32_t stop = 0;  // merged stop index
  std::optional<std::uint32_t> arrival{};
  std::optional<std::uint32_t> departure{};
  std::uint32_t stop_sequence = 0;
  std::optional<float> shape_dist_traveled{};
};

struct Trip {
  std::uint16_t feed = 0;
  std::string id{};
  std::uint32_t route = 0;  // merged route index
  std::string service_id{};
  std::optional<std::uint8_t> direction_id{};
  std::optional<std::string> shape_id{};
  std::optional<std::string> headsign{};
  std::vector<FeedStopTime> stop_times{};  // sorted by stop_sequence
};

struct Calendar {
  std::uint16_t feed = 0;
  std::string service_id{};
  std::array<bool, 7> weekdays{};  // Monday first
  Date start_date{};
  Date end_date{};
};

enum class CalendarException : std::uint8_t { Added = 0, Removed = 1 };

struct CalendarDate {
  std::uint16_t feed = 0;
  std::string service_id{};
  Date date{};
  CalendarException exception = CalendarException::Added;
};

struct FeedInfo {
  std::uint16_t feed = 0;
  std::string publisher_name{};
  std::optional<std::string> version{};
};

struct Feed {
  std::vector<Agency> agencies{};
  std::vector<Stop> stops{};
  std::vector<Route> routes{};
  std::vector<Trip> trips{};
  std::vector<Calendar> calendars{};
  std::vector<CalendarDate> calendar_dates{};
  std::vector<FeedInfo> feed_info{};
  std::uint16_t feed_count = 0;
};

// The category code kept for a GTFS route_type (extended codes fold into their basic category).
std::int16_t route_category(std::int16_t route_type);

// One feed as the reader delivers it: records in file order, identifiers not yet resolved across files.
struct ParsedTrip {
  std::string id{};
  std::string route_id{};
  std::string service_id{};
  std::optional<std::uint8_t> direction_id{};
  std::optional<std::string> shape_id{};
  std::optional<std::string> headsign{};
  // The trip's rows of stop_times.txt in file order; `stop` is the index in ParsedFeed::stops, or stops.size() + k
  // for unknown_stop_ids[k].
  std::vector<FeedStopTime> stop_times{};
};

struct ParsedFeed {
  std::vector<Agency> agencies{};
  std::vector<Stop> stops{};
  std::vector<Route> routes{};
  std::vector<ParsedTrip> trips{};
  std::vector<std::string> unknown_stop_ids{};
  std::vector<Calendar> calendars{};
  std::vector<CalendarDate> calendar_dates{};
  std::vector<FeedInfo> feed_info{};
};

// Reads a GTFS ZIP archive (a path that is a file) or folder. When the read fails on routes.txt with a CSV
// failure, the feed is read once more with routes.txt stripped of its colour columns (the first error is returned
// when that rebuild fails, the second read's result otherwise).
Result<ParsedFeed, ReaderError> read_feed(const std::string& path);

struct GtfsError {
  enum class Kind : std::uint8_t { Read, UnknownRoute, UnknownStop, UntimedStopTime, Timetable };
  Kind kind;
  ReaderError read{};            // Read
  std::string trip_id{};         // UnknownRoute, UnknownStop, UntimedStopTime
  std::string id{};              // UnknownRoute: the route_id; UnknownStop: the stop_id
  TimetableError timetable{};    // Timetable

  static GtfsError from_read(ReaderError e) { return {Kind::Read, std::move(e)}; }
  static GtfsError untimed(std::string trip_id) { return {Kind::UntimedStopTime, {}, std::move(trip_id)}; }
  static GtfsError from_timetable(TimetableError e) { return {Kind::Timetable, {}, {}, {}, e}; }
  std::string display() const;
};

// Reads and merges the paths in order (feed index = position); the first error ends the import.
Result<Feed, GtfsError> read_feeds(std::span<const std::string> paths);

}  // namespace pelmor::gtfs
