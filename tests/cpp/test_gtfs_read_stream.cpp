// The reader parses large files in pieces while reading them: rows cut by a window, line ends of every kind and
// quoted line breaks must come out as from a small file, and an archive entry must read as the archive library
// reads it, errors included.
#include <gtest/gtest.h>
#include <zip.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "gtfs/read.h"

namespace gtfs_read_stream_tests {

using namespace pelmor;
using namespace pelmor::gtfs;
namespace fs = std::filesystem;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

class TempDir {
 public:
  TempDir() {
    // The process id and a per-process counter give each instance its own directory, so several
    // TempDirs in one process never share files.
    path_ = fs::temp_directory_path() / ("pelmor-read-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

void write_folder(const fs::path& dir, const Files& files) {
  fs::create_directories(dir);
  for (const auto& [name, text] : files) std::ofstream(dir / name, std::ios::binary) << text;
}

// ZIP_TRUNCATE replaces any archive already at path, and each entry gets the method passed in,
// ZIP_CM_DEFLATE or ZIP_CM_STORE here.
void write_zip(const fs::path& path, const Files& files, zip_int32_t method) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, text] : files) {
    zip_source_t* s = zip_source_buffer(z, text.data(), text.size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
    ASSERT_GE(i, 0);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), method, 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Flips one bit of the stored checksum of `name`, in both its local and its central header.
void spoil_checksum(const fs::path& path, const std::string& name) {
  std::ifstream in(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // Reads a little-endian 16-bit field, the way the ZIP format stores them.
  auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8); };
  int spoiled = 0;
  // Every offset is checked for a local header (PK 3 4: name length at 26, name at 30, CRC-32 at
  // 14) or a central header (PK 1 2: name length at 28, name at 46, CRC-32 at 16). The length
  // check skips longer names that share the same start.
  for (std::size_t at = 0; at + 46 < b.size(); ++at) {
    if (b.compare(at, 4, "PK\x03\x04") == 0 && b.compare(at + 30, name.size(), name) == 0 && u16(at + 26) == name.size()) {
      b[at + 14] ^= 1;
      ++spoiled;
    }
    if (b.compare(at, 4, "PK\x01\x02") == 0 && b.compare(at + 46, name.size(), name) == 0 && u16(at + 28) == name.size()) {
      b[at + 16] ^= 1;
      ++spoiled;
    }
  }
  // Exactly two matches are expected, the entry's local and central headers; any other count means
  // the scan hit the wrong bytes.
  ASSERT_EQ(spoiled, 2);
  std::ofstream(path, std::ios::binary) << b;
}

// What the archive library itself says when it reads the entry: its error text, or nothing.
std::string library_error(const fs::path& path, const std::string& name) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!z) return "cannot open";
  std::string text;
  if (zip_file_t* f = zip_fopen(z, name.c_str(), 0)) {
    char buffer[65536];
    zip_int64_t n;
    // Reads to the end of the entry, since a checksum mismatch shows only after its last byte; a
    // negative count ends the loop with the error kept on the file handle.
    while ((n = zip_fread(f, buffer, sizeof buffer)) > 0) {
    }
    if (n < 0) text = zip_file_strerror(f);
    zip_fclose(f);
  } else {
    // When the entry cannot be opened at all, the archive's own error text is returned.
    text = zip_strerror(z);
  }
  zip_discard(z);
  return text;
}

// A feed whose stop_times.txt is well over a reading window, in every shape the reader accepts: CRLF, CR and LF
// line ends, blank lines, blanks around values, quoted values with doubled quotes and line breaks, a trip's rows
// in two runs and out of sequence order.
struct LargeFeed {
  Files files;
  // trip_id -> (stop_id, arrival, departure, stop_sequence) in stop_sequence order
  std::map<std::string, std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint32_t>>> expected;
};

LargeFeed large_feed() {
  LargeFeed f;
  // The fixed seed makes the feed, and so every expected value, the same on each run.
  std::mt19937 rng(3);
  const int trips = 2500, stops = 300;
  std::string stops_txt = "stop_id,stop_name\n";
  // Each name is a quoted field with a comma and doubled quotes; st0's must decode to Stop, "0",
  // as expect_feed checks.
  for (int s = 0; s < stops; ++s) stops_txt += "st" + std::to_string(s) + ",\"Stop, \"\"" + std::to_string(s) + "\"\"\"\n";
  // trips.txt puts trip_id last, unlike the other headers, so the reader must place columns by
  // header name.
  std::string trips_txt = "route_id,service_id,trip_id\n";
  // This header starts with a UTF-8 byte order mark, ends in CRLF and has an extra note column.
  std::string rows = "\xEF\xBB\xBFtrip_id,arrival_time,departure_time,stop_id,stop_sequence,note\r\n";
  // Row ends are chosen at random from LF, CRLF, CR, an empty line after LF, and a line of only a
  // space and a tab between CRLFs.
  const char* ends[] = {"\n", "\r\n", "\r", "\n\n", "\r\n \t\r\n"};
  std::vector<std::string> held_back;  // rows written after all others: a second run of their trip
  for (int t = 0; t < trips; ++t) {
    // Trips 0, 7, 14 and so on get an id with a space and quotes, which must always be written
    // quoted with the quotes doubled.
    std::string id = t % 7 == 0 ? "trip \"" + std::to_string(t) + "\"" : "trip" + std::to_string(t);
    std::string quoted_id = "\"" + (t % 7 == 0 ? "trip \"\"" + std::to_string(t) + "\"\"" : id) + "\"";
    trips_txt += "r," + std::string("S,") + quoted_id + "\n";
    auto& exp = f.expected[id];
    // Each trip gets 5 to 24 rows. Even 24 rows from a start of 77999 reach only 77999 + 24 × 120
    // + 30 = 80909 seconds, under 24 hours.
    const int n = 5 + static_cast<int>(rng() % 20);
    const std::uint32_t start = 5 * 3600 + rng() % 60000;
    for (int i = 0; i < n; ++i) {
      const std::uint32_t seq = static_cast<std::uint32_t>(n - i) * 10;  // descending in the file
      // Arrival rises with stop_sequence: with n = 5, row 0 has sequence 50 and arrival start +
      // 600, and row 4 has sequence 10 and start + 120.
      const std::uint32_t arr = start + static_cast<std::uint32_t>(n - i) * 120, dep = arr + 30;
      const std::string stop = "st" + std::to_string((t * 7 + i * 13) % stops);
      auto hms = [](std::uint32_t s) {
        char b[32];
        std::snprintf(b, sizeof b, "%02u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
        return std::string(b);
      };
      // Rows 3 and 14 get a quoted note with LF and CRLF inside, which must not end the row; rows
      // 0, 5, 10 and so on get a note of blanks.
      std::string note = i % 11 == 3 ? "\"multi\nline\r\nnote\"" : (i % 5 == 0 ? " x " : "");
      // The id is quoted on every third row and whenever it holds quotes, and blanks around the
      // departure value must be trimmed.
      std::string row = (i % 3 == 0 ? quoted_id : (t % 7 == 0 ? quoted_id : id)) + "," + hms(arr) + ", " + hms(dep) +
                        " ," + stop + "," + std::to_string(seq) + "," + note + ends[rng() % 5];
      exp.emplace_back(stop, arr, dep, seq);
      // For t = 5, 102, 199 and so on, the last row (sequence 10) goes after every other trip's
      // rows, so that trip arrives in two runs.
      if (t % 97 == 5 && i == n - 1) held_back.push_back(row);
      else rows += row;
    }
    // Expected rows are kept in stop_sequence order, the order the reader must give back.
    std::sort(exp.begin(), exp.end(), [](const auto& a, const auto& b) { return std::get<3>(a) < std::get<3>(b); });
  }
  for (const std::string& row : held_back) rows += row;
  f.files = {{"routes.txt", "route_id,route_type\nr,3\n"},
             {"stops.txt", stops_txt},
             {"trips.txt", trips_txt},
             {"stop_times.txt", rows},
             {"calendar_dates.txt", "service_id,date,exception_type\nS,20240105,1\n"}};
  return f;
}

void expect_feed(const Result<Feed, GtfsError>& got, const LargeFeed& f, const std::string& how) {
  ASSERT_TRUE(got.ok()) << how << ": " << got.error().display();
  const Feed& feed = got.value();
  ASSERT_EQ(feed.trips.size(), f.expected.size()) << how;
  // expected is a std::map, so the trips must come out in trip_id order to pair with it one by
  // one.
  auto want = f.expected.begin();
  for (const Trip& trip : feed.trips) {
    ASSERT_EQ(trip.id, want->first) << how;
    ASSERT_EQ(trip.stop_times.size(), want->second.size()) << how << " " << trip.id;
    for (std::size_t i = 0; i < trip.stop_times.size(); ++i) {
      const FeedStopTime& st = trip.stop_times[i];
      const auto& [stop, arr, dep, seq] = want->second[i];
      EXPECT_EQ(feed.stops.at(st.stop).id, stop) << how << " " << trip.id << " " << i;
      EXPECT_EQ(st.arrival, arr) << how << " " << trip.id << " " << i;
      EXPECT_EQ(st.departure, dep) << how << " " << trip.id << " " << i;
      EXPECT_EQ(st.stop_sequence, seq) << how << " " << trip.id << " " << i;
    }
    ++want;
  }
  EXPECT_EQ(feed.stops.at(0).name, "Stop, \"0\"") << how;
}

Result<Feed, GtfsError> read_one(const fs::path& path) {
  std::vector<std::string> paths{path.string()};
  return read_feeds(paths);
}

}  // namespace

TEST(GtfsReadStream, LargeFilesReadAlikeFromFoldersAndArchives) {
  TempDir tmp;
  LargeFeed f = large_feed();
  // stop_times.txt must exceed 768 KiB (3 × 256 KiB) before the same files are read from a folder,
  // a deflated archive and a stored one.
  ASSERT_GT(f.files[3].second.size(), 3u * 256 * 1024);
  write_folder(tmp.path() / "folder", f.files);
  write_zip(tmp.path() / "deflated.zip", f.files, ZIP_CM_DEFLATE);
  write_zip(tmp.path() / "stored.zip", f.files, ZIP_CM_STORE);
  expect_feed(read_one(tmp.path() / "folder"), f, "folder");
  expect_feed(read_one(tmp.path() / "deflated.zip"), f, "deflated");
  expect_feed(read_one(tmp.path() / "stored.zip"), f, "stored");
}

TEST(GtfsReadStream, ADamagedEntryFailsWithTheArchiveLibrarysError) {
  TempDir tmp;
  LargeFeed f = large_feed();
  // A bad row early in the file: the damage found at its end still decides.
  std::string& rows = f.files[3].second;
  // The bad row goes right after the header's line end, and its stop_sequence is not a number.
  rows.insert(rows.find('\n') + 1, "trip1,08:00:00,08:00:00,st1,not a number\n");
  for (zip_int32_t method : {ZIP_CM_DEFLATE, ZIP_CM_STORE}) {
    const fs::path zip = tmp.path() / (method == ZIP_CM_STORE ? "stored.zip" : "deflated.zip");
    write_zip(zip, f.files, method);
    // With the archive intact, the bad row is what fails the read.
    EXPECT_EQ(read_one(zip).error().display(), "could not read GTFS feed: impossible to read csv file 'stop_times.txt'");
    spoil_checksum(zip, "stop_times.txt");
    const std::string library = library_error(zip, "stop_times.txt");
    // The expected text is pinned to what the archive library says for a checksum mismatch.
    ASSERT_EQ(library, "CRC error");
    EXPECT_EQ(read_one(zip).error().display(), "could not read GTFS feed: " + library);
  }

  // Damaged deflate data: whatever the library reports.
  write_zip(tmp.path() / "data.zip", f.files, ZIP_CM_DEFLATE);
  // Opening for both reading and writing lets put overwrite three bytes in place instead of
  // truncating the file.
  std::fstream io(tmp.path() / "data.zip", std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(200000);
  io.put('\xAA').put('\x55').put('\x00');
  io.close();
  const std::string library = library_error(tmp.path() / "data.zip", "stop_times.txt");
  // The check only means something if the damaged bytes make the library fail on stop_times.txt.
  ASSERT_NE(library, "");
  EXPECT_EQ(read_one(tmp.path() / "data.zip").error().display(), "could not read GTFS feed: " + library);
}

// With r and s1 the only known route and stop, the cases fix the order of reports. Trip a beats b
// although b's rows come first, and a's unknown stop beats b's unknown route. Within one trip, an
// unknown route comes before its stops, and the first bad stop in the file wins (yy at sequence 2
// over zz at sequence 1).
TEST(GtfsMerge, TheFirstUnresolvedTripInTripIdOrderIsReported) {
  // Rows of trips.txt (trip_id,route_id,service_id) and stop_times.txt (trip_id,stop_id,stop_sequence); route r and stop s1
  // exist.
  struct Case {
    const char* name;
    std::string trips, stop_times, error;
  } cases[] = {
      {"a stop of an earlier trip id beats a later one's", "b,r,S\na,r,S\n", "b,s1,1\nb,zz,2\na,yy,1\n",
       "trip 'a' references unknown stop 'yy'"},
      {"a stop of an earlier trip id beats a later route", "b,q,S\na,r,S\n", "b,s1,1\na,s1,1\na,zz,2\n",
       "trip 'a' references unknown stop 'zz'"},
      {"the route before the stops", "c,r,S\na,q,S\n", "a,zz,1\nc,yy,1\n", "trip 'a' references unknown route 'q'"},
      {"the first unknown stop in file order", "a,r,S\n", "a,s1,3\na,yy,2\na,zz,1\n", "trip 'a' references unknown stop 'yy'"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    write_folder(tmp.path(), {{"routes.txt", "route_id,route_type\nr,3\n"},
                              {"stops.txt", "stop_id\ns1\n"},
                              {"calendar_dates.txt", "service_id,date,exception_type\nS,20240105,1\n"},
                              {"trips.txt", "trip_id,route_id,service_id\n" + c.trips},
                              {"stop_times.txt", "trip_id,stop_id,stop_sequence\n" + c.stop_times}});
    auto got = read_one(tmp.path());
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().display(), c.error) << c.name;
  }
}

}  // namespace gtfs_read_stream_tests
