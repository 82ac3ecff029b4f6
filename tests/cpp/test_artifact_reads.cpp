// The loader's quick paths against the checked reads they stand in for: trips built in slices, record runs and
// canonical dates read without per-field checks, checksums computed in pieces, and large files read in pieces.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "artifact/artifact.h"
#include "artifact/codec.h"
#include "artifact_fixtures.h"
#include "gtfs/timetable.h"

namespace artifact_reads_tests {

using namespace pelmor;
using test::bytes_of;

namespace {

std::string u64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string u32(std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// What a read gives: its value as text, or the decoder's message.
template <class F>
std::string outcome(const std::string& bytes, F read) {
  const auto b = bytes_of(bytes);
  codec::Reader r(b);
  try {
    return "ok " + read(r);
  } catch (const codec::DecodeError& e) {
    return e.message;
  }
}

// A record of 5 to 9 bytes: u32, then an optional u32.
using Pair = std::pair<std::uint32_t, std::optional<std::uint32_t>>;

std::string pairs_text(const std::vector<Pair>& v) {
  std::string s;
  for (const auto& [a, b] : v) s += std::to_string(a) + (b ? ":" + std::to_string(*b) : ":-") + " ";
  return s;
}

std::string read_pairs(codec::Reader& r) {
  return pairs_text(r.get_varying<Pair, 5, 9>(
      [](codec::Reader::Cursor& c) {
        const auto a = c.get<std::uint32_t>();
        return Pair{a, c.get_optional<std::uint32_t>()};
      },
      [](codec::Reader& x) {
        const auto a = x.get<std::uint32_t>();
        return Pair{a, x.get_optional<std::uint32_t>([](codec::Reader& y) { return y.get<std::uint32_t>(); })};
      }));
}

// Steps over what read_pairs reads, as the loader steps over stop times: where it ends, or the decoder's message.
std::string skip_pairs(codec::Reader& r) {
  r.skip_varying<5, 9>(
      [](const std::byte* p, std::uint64_t n) {
        codec::Reader::Cursor c{p};
        for (std::uint64_t i = 0; i < n; ++i) {
          c.get<std::uint32_t>();
          (void)c.get_optional<std::uint32_t>();
        }
        return c.p;
      },
      [](codec::Reader& x) {
        x.get<std::uint32_t>();
        return x.get_optional<std::uint32_t>([](codec::Reader& y) { return y.get<std::uint32_t>(); });
      });
  return "at " + std::to_string(r.position());
}

// `count` trips over three stops, with and without long headsigns, directions and travelled distances.
Network many_trips(std::uint32_t count) {
  gtfs::Feed feed;
  feed.feed_count = 1;
  for (int i = 0; i < 3; ++i) {
    gtfs::Stop s;
    s.id = "S" + std::to_string(i);
    feed.stops.push_back(s);
  }
  gtfs::Route route;
  route.id = "R";
  feed.routes.push_back(route);
  for (std::uint32_t k = 0; k < count; ++k) {
    gtfs::Trip t;
    t.id = "T" + std::to_string(k);
    t.service_id = "WK";
    if (k % 3 == 0) t.headsign = "a headsign too long for the short-string buffer " + std::to_string(k);
    if (k % 5 == 0) t.direction_id = static_cast<std::uint8_t>(k % 2);
    for (std::uint32_t i = 0; i < 1 + k % 3; ++i) {
      const std::uint32_t at = 28800 + 60 * k + 300 * i;
      std::optional<float> dist;
      if (k % 2 == 0) dist = 100.0f * static_cast<float>(i);
      t.stop_times.push_back({i, at, at + 30, i + 1, dist});
    }
    feed.trips.push_back(t);
  }
  feed.calendars.push_back(test::weekdays_2024());
  return make_network(feed, gtfs::assemble_timetable(feed).value());
}

std::vector<std::byte> saved(const Network& net) {
  const auto path = std::filesystem::temp_directory_path() / ("pelmor-reads-" + std::to_string(::getpid()));
  EXPECT_TRUE(save_network(net, std::nullopt, path.string()).ok());
  std::ifstream in(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  std::vector<std::byte> out(raw.size());
  std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

}  // namespace

TEST(ArtifactReads, TripsBuiltInSlicesRoundTripAndFailInStreamOrder) {
  const std::vector<std::byte> file = saved(many_trips(1300));
  auto loaded = load_owned_bytes("f", file, std::nullopt);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(saved(loaded.value()), file);
  const Network& net = loaded.value();
  EXPECT_EQ(net.feed.trips.at(net.tt().trip_sources.at(net.trip_lookup.find("T1299").value())).id, "T1299");

  // A tag of trip T1001, in a late slice, made invalid (checksum fixed): the first stop time's arrival tag, and
  // tags inside the run of same-shaped stop times after it (19 bytes each: no travelled distance).
  const std::string id = "T1001";
  const auto* begin = reinterpret_cast<const char*>(file.data());
  const std::size_t at = std::string_view(begin, file.size()).find(std::string(u64(5)) + id) + 8 + id.size() +
                         4 + (8 + 2) + 3 + 8 + 4;  // route, service id, three absent optionals, count, stop
  for (const auto& [tag_at, was] : {std::pair{at, 1}, {at + 19, 1}, {at + 38 + 5, 1}, {at + 38 + 14, 0}}) {
    std::vector<std::byte> damaged = file;
    ASSERT_EQ(damaged[tag_at], std::byte(was)) << tag_at - at;
    damaged[tag_at] = std::byte{7};
    std::uint64_t offset, length;
    std::memcpy(&offset, damaged.data() + 25, 8);
    std::memcpy(&length, damaged.data() + 33, 8);
    const std::uint32_t crc = crc32(std::span<const std::byte>(damaged).subspan(offset, length));
    std::memcpy(damaged.data() + 41, &crc, 4);
    auto r = load_owned_bytes("f", damaged, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "tag for enum is not valid, found 7") << tag_at - at;
  }
}

TEST(ArtifactReads, RecordChecksInSlicesFindDamageInTheLastOnes) {
  // Records damaged in the last pattern's last trip and the last feed trips, past the first slices of the checks.
  const auto outcome_of = [](const std::function<void(Network&)>& damage) {
    Network net = many_trips(2100);
    damage(net);
    auto r = load_owned_bytes("f", saved(net), std::nullopt);
    return r.ok() ? std::string("loaded") : r.error();
  };
  // The last pattern's last trip: its stop times from `at`, n of them.
  const auto last_trip = [](Network& net) {
    Timetable& tt = net.timetable.timetable;
    const std::uint32_t p = tt.pattern_count() - 1, n = tt.stops_in(p);
    return std::pair{tt.pattern_stop_time_offsets[p] + (tt.trips_in(p) - 1) * n, n};
  };
  EXPECT_EQ(outcome_of([](Network&) {}), "loaded");
  const std::string timetable = corrupted_error("f", "timetable records"), feed = corrupted_error("f", "feed records");
  const std::vector<std::pair<std::function<void(Network&)>, std::string>> cases = {
      {[&](Network& net) {  // arrives after it departs
         auto [at, n] = last_trip(net);
         StopTime& x = net.timetable.timetable.stop_times[at + n - 1];
         x.arrival = x.departure + 1;
       },
       timetable},
      {[&](Network& net) {  // departs after the next stop's arrival
         auto [at, n] = last_trip(net);
         ASSERT_GE(n, 2u);
         StopTime& x = net.timetable.timetable.stop_times[at];
         x.departure = net.timetable.timetable.stop_times[at + 1].arrival + 1;
       },
       timetable},
      {[&](Network& net) {  // overtakes the trip before it
         auto [at, n] = last_trip(net);
         net.timetable.timetable.stop_times[at + n - 1] = {0, 0};
       },
       timetable},
      {[](Network& net) { net.timetable.timetable.trip_patterns.back() = 0; }, timetable},
      {[](Network& net) { net.feed.trips.back().stop_times.back().stop = 3; }, feed},
      {[](Network& net) { net.feed.trips[2050].route = 1; }, feed},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(outcome_of(cases[k].first), cases[k].second) << k;
}

TEST(ArtifactReads, PartsReadSideBySideFailInStreamOrder) {
  const std::vector<std::byte> file = saved(many_trips(40));
  // The weekdays and start date of the calendar: once in the feed's calendars, once more in the services, which
  // are read beside them.
  const std::string week = std::string("\1\1\1\1\1\0\0", 7) + u64(10) + "2024-01-01";
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  const std::size_t feed_at = text.find(week), services_at = text.find(week, feed_at + 1);
  ASSERT_NE(services_at, std::string_view::npos);
  ASSERT_EQ(text.find(week, services_at + 1), std::string_view::npos);
  const auto load_with = [&](std::vector<std::pair<std::size_t, std::byte>> changes) {
    std::vector<std::byte> b = file;
    for (const auto& [at, value] : changes) b[at] = value;
    std::uint64_t offset, length;
    std::memcpy(&offset, b.data() + 25, 8);
    std::memcpy(&length, b.data() + 33, 8);
    const std::uint32_t crc = crc32(std::span<const std::byte>(b).subspan(offset, length));
    std::memcpy(b.data() + 41, &crc, 4);
    auto r = load_owned_bytes("f", b, std::nullopt);
    return r.ok() ? std::string("loaded") : r.error();
  };
  const std::string bad = "invalid u8 while decoding bool, expected 0 or 1, found ";
  EXPECT_EQ(load_with({}), "loaded");
  EXPECT_EQ(load_with({{services_at, std::byte{2}}}), bad + "2");
  EXPECT_EQ(load_with({{feed_at, std::byte{3}}}), bad + "3");
  EXPECT_EQ(load_with({{feed_at, std::byte{3}}, {services_at, std::byte{2}}}), bad + "3");
  // A calendar's service id said to run past the end: nothing after it can be placed, and the read ends there.
  const std::size_t id_length_at = feed_at - 10;
  ASSERT_EQ(text.substr(id_length_at, 10), u64(2) + "WK");
  EXPECT_EQ(load_with({{id_length_at + 6, std::byte{1}}}), "io error: ");

  // The stops, read while the trips after them are stepped over: a stop's id made invalid, the arrival tag of
  // trip T11's first stop time made invalid, both (the stop's failure comes first), and a stop id said to run past
  // the end (the trips cannot be placed; the read ends at the stop).
  const std::size_t stop_at = text.find(u64(2) + "S1");
  const std::size_t tag_at = text.find(u64(3) + "T11") + 8 + 3 + 4 + (8 + 2) + 3 + 8 + 4;
  ASSERT_EQ(file[tag_at], std::byte{1});
  const std::string bad_stop = "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0";
  const std::string bad_tag = "tag for enum is not valid, found 7";
  EXPECT_EQ(load_with({{stop_at + 8, std::byte{0xFF}}}), bad_stop);
  EXPECT_EQ(load_with({{tag_at, std::byte{7}}}), bad_tag);
  EXPECT_EQ(load_with({{tag_at, std::byte{7}}, {stop_at + 8, std::byte{0xFF}}}), bad_stop);
  EXPECT_EQ(load_with({{tag_at, std::byte{7}}, {stop_at + 6, std::byte{1}}}), "io error: ");
}

TEST(ArtifactReads, TripLookupMatchesTheRebuildForEveryFormOfIds) {
  struct Case {
    const char* name;
    std::uint16_t feed_count;
    std::vector<std::pair<std::uint16_t, std::string>> trips;  // feed and id of each trip
    std::size_t stopless;  // trips without stop times, left out of the timetable
  };
  const std::vector<Case> cases = {
      {"distinct ids", 1, {{0, "A"}, {0, "B"}, {0, "C"}}, 0},
      {"a repeated id", 1, {{0, "A"}, {0, "B"}, {0, "A"}}, 0},
      {"trips left out of the timetable", 1, {{0, "A"}, {0, "B"}, {0, "C"}}, 1},
      {"two feeds, trips of the first only", 2, {{0, "A"}, {0, "B"}}, 0},
      {"two feeds sharing an id", 2, {{0, "A"}, {1, "A"}, {1, "B"}}, 0},
  };
  for (const Case& c : cases) {
    Network net = many_trips(static_cast<std::uint32_t>(c.trips.size()));
    gtfs::Feed feed = net.feed;
    feed.feed_count = c.feed_count;
    for (std::size_t k = 0; k < c.trips.size(); ++k) {
      feed.trips[k].feed = c.trips[k].first;
      feed.trips[k].id = c.trips[k].second;
    }
    for (std::size_t k = 0; k < c.stopless; ++k) feed.trips[k].stop_times.clear();
    auto tt = gtfs::assemble_timetable(feed);
    ASSERT_TRUE(tt.ok()) << c.name;
    Network built = make_network(feed, std::move(tt).value());
    ASSERT_EQ(built.tt().trip_count(), c.trips.size() - c.stopless) << c.name;
    auto loaded = load_owned_bytes("f", saved(built), std::nullopt);
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error();
    EXPECT_EQ(loaded.value().trip_lookup, built.trip_lookup) << c.name;
    EXPECT_EQ(loaded.value().qualified_stop_lookup, built.qualified_stop_lookup) << c.name;
  }
}

TEST(ArtifactReads, CanonicalDatesReadAsTheParserReadsThem) {
  const auto parsed = [](const std::string& text) {
    auto d = Date::parse(text);
    return d ? "ok " + d.value().to_string() : d.error().display();
  };
  const auto get_date = [](codec::Reader& r) { return r.get_date().to_string(); };
  // ':' is the character after '9' and '/' the one before '0': taken as digits they would make valid dates.
  for (const std::string text : {"2024-02-29", "2023-02-29", "2024-13-01", "2024-00-10", "2024-04-31", "0000-01-01",
                                 "9999-12-31", "2024-1-010", "2024/05/01", "2024/05-01", "2024-05/01", "2024-05-1:",
                                 "2024-0:-01", "202:-05-01", "20:4-05-01", "2:24-05-01", "2024-05-1/", "2024-1/-01",
                                 "20245-01-1"}) {
    // With bytes after the date and without.
    EXPECT_EQ(outcome(u64(10) + text + "trailing", get_date), parsed(text)) << text;
    EXPECT_EQ(outcome(u64(10) + text, get_date), parsed(text)) << text;
  }
  // A count of 10 with fewer bytes left is a cut string, whatever follows the count.
  EXPECT_EQ(outcome(u64(10) + "2024-05-0", get_date), "io error: ");
}

TEST(ArtifactReads, Utf8FailuresAfterLongAsciiRunsKeepTheirPlace) {
  struct Case {
    std::string text;
    bool ok;
    std::size_t valid_up_to, error_len;
  };
  const std::string ascii = "0123456789abcdefghij";  // 20 bytes: two whole words and a part
  const Case cases[] = {
      {ascii, true, 20, 0},
      {ascii + "\xc3\xa9" + ascii, true, 42, 0},
      {ascii.substr(0, 8) + "\xff", false, 8, 1},
      {ascii.substr(0, 16) + "\xc3(" + ascii, false, 16, 1},
      {ascii + "\xe2\x82", false, 20, 0},
      {ascii.substr(0, 7) + "\xf0\x9f\x98\x80" + ascii.substr(0, 9) + "\xed\xa0\x80", false, 20, 1},
  };
  for (const Case& c : cases) {
    const codec::Utf8Check got = codec::check_utf8(bytes_of(c.text));
    EXPECT_EQ(got.ok, c.ok) << c.text;
    EXPECT_EQ(got.valid_up_to, c.valid_up_to) << c.text;
    EXPECT_EQ(got.error_len, c.error_len) << c.text;
  }
}

TEST(ArtifactReads, RecordRunsGiveTheCheckedReadsValuesAndFirstFailure) {
  const std::string two = u64(2) + u32(7) + '\x01' + u32(8) + u32(9) + '\x00';
  const std::string padding(32, '\0');
  // Room for the longest records (unchecked cursor) or not (record by record): same values, same first failure.
  for (const std::string& tail : {std::string(), padding}) {
    EXPECT_EQ(outcome(two + tail, read_pairs), "ok 7:8 9:- ") << tail.size();
    EXPECT_EQ(outcome(u64(2) + u32(7) + '\x02' + u32(8) + u32(9) + '\x00' + tail, read_pairs),
              "tag for enum is not valid, found 2")
        << tail.size();
  }
  // Cut inside the second record: the end of input, unless a bad tag comes first.
  EXPECT_EQ(outcome(two.substr(0, two.size() - 2), read_pairs), "io error: unexpected end of file");
  EXPECT_EQ(outcome(u64(2) + u32(7) + '\x03' + u32(8), read_pairs), "tag for enum is not valid, found 3");
  // A count far beyond the bytes: the end of input, nothing reserved for it.
  EXPECT_EQ(outcome(u64(std::uint64_t{1} << 40) + two, read_pairs), "io error: unexpected end of file");
  // Three long records said to be there with room for three short ones only: checked one by one, the end of input.
  const std::string long_record = u32(7) + '\x01' + u32(8);
  EXPECT_EQ(outcome(u64(3) + long_record + long_record, read_pairs), "io error: unexpected end of file");

  // Stepping over records (to place the trips) ends where reading them does, or fails as reading them does.
  const auto read_to_end = [](codec::Reader& r) {
    read_pairs(r);
    return "at " + std::to_string(r.position());
  };
  for (const std::string& bytes :
       {two, two + padding, two.substr(0, two.size() - 2), u64(2) + u32(7) + '\x03' + u32(8),
        u64(2) + u32(7) + '\x02' + u32(8) + u32(9) + '\x00' + padding, u64(3) + long_record + long_record,
        u64(std::uint64_t{1} << 40) + two})
    EXPECT_EQ(outcome(bytes, skip_pairs), outcome(bytes, read_to_end)) << bytes.size();

  const auto read_stop_times = [](codec::Reader& r) {
    std::string s;
    for (const StopTime& t : r.get_records<StopTime, 8>([](const std::byte* p) {
           StopTime t;
           std::memcpy(&t.arrival, p, 4);
           std::memcpy(&t.departure, p + 4, 4);
           return t;
         }))
      s += std::to_string(t.arrival) + "-" + std::to_string(t.departure) + " ";
    return s;
  };
  EXPECT_EQ(outcome(u64(2) + u32(1) + u32(2) + u32(3) + u32(4), read_stop_times), "ok 1-2 3-4 ");
  EXPECT_EQ(outcome(u64(2) + u32(1) + u32(2) + u32(3), read_stop_times), "io error: unexpected end of file");
  EXPECT_EQ(outcome(u64(~std::uint64_t{0}) + u32(1) + u32(2), read_stop_times), "io error: unexpected end of file");
}

TEST(ArtifactReads, ChecksumsInPiecesAndLargeFilesReadInPieces) {
  EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
  // Sizes around the piece boundaries of the parallel checksum.
  std::mt19937_64 rng(5);
  std::vector<std::byte> big((std::size_t{9} << 20) + 5);
  for (auto& b : big) b = static_cast<std::byte>(rng());
  for (std::size_t n : {std::size_t{4} << 20, (std::size_t{4} << 20) + 1, big.size()}) {
    const auto serial = ::crc32_z(0, reinterpret_cast<const Bytef*>(big.data()), n);
    EXPECT_EQ(crc32(std::span<const std::byte>(big).first(n)), serial) << n;
  }

  // A file large enough to be read in pieces: trailing bytes are accepted, and a damaged payload still fails.
  std::vector<std::byte> file = saved(many_trips(2));
  ASSERT_TRUE(load_owned_bytes("f", file, std::nullopt).ok());
  file.resize(file.size() + (std::size_t{17} << 20), std::byte{0x11});
  const auto path = std::filesystem::temp_directory_path() / ("pelmor-large-" + std::to_string(::getpid()));
  const auto write = [&] {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  };
  write();
  auto loaded = load_owned(path.string(), std::nullopt);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_TRUE(loaded.value().trip_lookup.find("T1").has_value());
  file[70] ^= std::byte{1};
  write();
  auto damaged = load_owned(path.string(), std::nullopt);
  std::filesystem::remove(path);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error(), corrupted_error(path.string(), "checksum mismatch"));
}

}  // namespace artifact_reads_tests
