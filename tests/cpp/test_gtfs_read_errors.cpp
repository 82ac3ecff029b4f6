// A repeated identifier fails the read with the row that repeats it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "gtfs/csv.h"
#include "gtfs/read.h"

namespace gtfs_read_errors_tests {

using namespace pelmor::gtfs;
namespace fs = std::filesystem;

TEST(GtfsReadErrors, ADuplicateIdentifierNamesTheRepeatingRow) {
  struct Case {
    std::string routes, stops, trips;
    std::string file, cause;
    std::uint64_t line;
  } cases[] = {
      {"route_id,route_type\nr,3\nq,3\nr,3\n", "stop_id\ns1\n", "trip_id,route_id,service_id\na,r,S\n", "routes.txt",
       "duplicate route_id 'r'", 4},
      {"route_id,route_type\nr,3\n", "stop_id\ns1\ns2\ns2\ns1\n", "trip_id,route_id,service_id\na,r,S\n", "stops.txt",
       "duplicate stop_id 's2'", 4},
      {"route_id,route_type\nr,3\n", "stop_id\ns1\n", "trip_id,route_id,service_id\na,r,S\nb,r,S\na,r,S\n",
       "trips.txt", "duplicate trip_id 'a'", 4},
  };
  // The process id in the name keeps concurrent runs of the test binary apart.
  const fs::path dir = fs::temp_directory_path() / ("pelmor-read-errors-" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    // The directory is cleared per case so no file from the previous case is left behind.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The fixed files reference only trip a, stop s1 and service S, which every case defines, so
    // the duplicate is the only fault.
    const std::pair<const char*, std::string> files[] = {
        {"routes.txt", c.routes},
        {"stops.txt", c.stops},
        {"trips.txt", c.trips},
        {"stop_times.txt", "trip_id,stop_id,stop_sequence\na,s1,1\n"},
        {"calendar_dates.txt", "service_id,date,exception_type\nS,20240105,1\n"}};
    // Binary mode writes the line ends exactly as given.
    for (const auto& [name, text] : files) std::ofstream(dir / name, std::ios::binary) << text;
    auto got = read_feed(dir.string());
    ASSERT_FALSE(got.ok()) << c.cause;
    const ReaderError& e = got.error();
    // The error carries the file name in text, the message in cause and the line counted from the
    // header as 1.
    EXPECT_EQ(e.kind, ReaderError::Kind::Csv) << c.cause;
    EXPECT_EQ(e.text, c.file) << c.cause;
    EXPECT_EQ(e.cause, c.cause);
    EXPECT_EQ(e.line, c.line) << c.cause;
  }
  fs::remove_all(dir);
}

// A record longer than the limit fails the read with the file and the line where it starts. The long runs are holes
// of sparse files: nothing is written or held.
TEST(GtfsReadErrors, ARecordLongerThanTheLimitNamesTheFileAndLine) {
  struct Case {
    const char* file;
    std::string head;  // then zero bytes, past the limit
    std::string error;
  } cases[] = {
      {"stops.txt", "stop_id,stop_name\ns1,One\n",
       "could not read GTFS feed: impossible to read csv file 'stops.txt': the record at line 3 is longer than 64 MiB"},
      {"routes.txt", "route_id,route_type\nr,3\nq,3\n",
       "could not read GTFS feed: impossible to read csv file 'routes.txt': the record at line 4 is longer than 64 MiB"},
  };
  const fs::path dir = fs::temp_directory_path() / ("pelmor-read-long-" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::pair<const char*, std::string> files[] = {
        {"routes.txt", "route_id,route_type\nr,3\n"},
        {"stops.txt", "stop_id\ns1\n"},
        {"trips.txt", "trip_id,route_id,service_id\na,r,S\n"},
        {"stop_times.txt", "trip_id,stop_id,stop_sequence\na,s1,1\n"}};
    for (const auto& [name, text] : files)
      std::ofstream(dir / name, std::ios::binary) << (name == std::string_view(c.file) ? c.head : text);
    fs::resize_file(dir / c.file, c.head.size() + CsvReader::kMaxRecord + 1);
    auto got = read_feed(dir.string());
    ASSERT_FALSE(got.ok()) << c.file;
    // from_read wraps the reader error, and display adds the 'could not read GTFS feed: ' prefix
    // seen in each expected text.
    EXPECT_EQ(GtfsError::from_read(got.error()).display(), c.error);
  }
  fs::remove_all(dir);
  // A routes.txt is repaired in memory, up to a size.
  const ReaderError too_large{ReaderError::Kind::RepairTooLarge, "gtfs/routes.txt"};
  EXPECT_EQ(too_large.display(),
            "impossible to repair 'gtfs/routes.txt': it is larger than 1 GiB");
}

}  // namespace gtfs_read_errors_tests
