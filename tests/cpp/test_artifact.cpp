// The artifact below the binding: UTF-8 and decoder texts, the street section's checks, and sweeps of damaged
// files through the in-memory and mapped loaders (run these under the sanitizer build).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "artifact/artifact.h"
#include "artifact/codec.h"
#include "artifact_fixtures.h"
#include "core/streets/search.h"
#include "core/streets/section.h"
#include "core/streets/snap.h"
#include "gtfs/timetable.h"

namespace artifact_tests {

using namespace pelmor;
using test::bytes_of;

namespace {

// Three stops on a street of three edges along the equator, one trip, one footpath, a cached TBTR set.
Network fixture() {
  // Three stops lie on the equator, 0.001 degrees of longitude apart, and all belong to the single
  // feed that feed_count declares.
  gtfs::Feed feed;
  feed.feed_count = 1;
  for (int i = 0; i < 3; ++i) {
    gtfs::Stop s;
    s.id = "S" + std::to_string(i);
    s.latitude = 0.0;
    s.longitude = 0.001 * i;
    feed.stops.push_back(s);
  }
  gtfs::Route r;
  r.id = "R";
  feed.routes.push_back(r);
  gtfs::Trip t;
  t.id = "T";
  t.service_id = "WK";
  // Stop i is served at 28800 + 300·i seconds, that is 28800, 29100 and 29400, with equal arrival
  // and departure; the last field runs 1 to 3.
  for (std::uint32_t i = 0; i < 3; ++i) t.stop_times.push_back({i, 28800 + 300 * i, 28800 + 300 * i, i + 1, {}});
  feed.trips.push_back(t);
  feed.calendars.push_back(test::weekdays_2024());
  // One removal exception on the WK service puts a record in calendar_dates, so the load has an
  // exception kind to decode; the last test damages this record.
  feed.calendar_dates.push_back({0, "WK", Date::parse("2024-03-05").value(), gtfs::CalendarException::Removed});
  auto ft = gtfs::assemble_timetable(feed);
  Network net = make_network(feed, std::move(ft).value());
  // One footpath each way between stops 0 and 2, each 120 s and 150 m; stop 1 has no footpaths.
  const TransferRow rows[] = {{0, 2, 120, 150.0}, {2, 0, 120, 150.0}};
  net.transfers = transfers_from_edges(3, rows).value();
  // Edges chain vertices 0-1-2-3, each 100 m long, and each offset range gives its edge two
  // coordinate points.
  const StreetEdge edges[] = {{0, 1, 100.0}, {1, 2, 100.0}, {2, 3, 100.0}};
  const std::uint32_t offsets[] = {0, 2, 4, 6};
  const double lons[] = {0.0, 0.001, 0.001, 0.002, 0.002, 0.003};
  const double lats[] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  // Links read as {fraction, connector, stop, edge}: stop 0 sits a quarter along edge 0 behind a 5
  // m connector, stop 1 halfway along edge 1, and stop 2 at the end of edge 2 behind 2 m.
  const StopLink links[] = {{0.25, 5.0, 0, 0}, {0.5, 0.0, 1, 1}, {1.0, 2.0, 2, 2}};
  net.streets.emplace(build_street_graph(4, 3, edges, offsets, lons, lats, links).value());
  // The single service runs both today and the day before, so the cached transfer set covers trips
  // of both days.
  std::vector<bool> today{true}, before{true};
  net.tbtr_time_transfers = CachedTransferSet{"2024-03-04", compute_transfer_set(net.tt(), today, before), nullptr};
  return net;
}

// The process id in the name keeps concurrent test processes from writing the same temporary file.
std::filesystem::path temp_file(const std::string& name) {
  return std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
}

// Saves the network with its exported street arrays through the real writer, reads the whole file
// back as bytes and deletes it, so each test can damage a plain copy.
std::vector<std::byte> saved(const Network& net) {
  const auto path = temp_file("pelmor-artifact");
  EXPECT_TRUE(save_network(net, export_street_arrays(*net.streets), path.string()).ok());
  std::ifstream in(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  std::vector<std::byte> out(raw.size());
  std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

std::vector<std::byte> saved_fixture() { return saved(fixture()); }

template <class T>
T get(const std::vector<std::byte>& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
template <class T>
void set(std::vector<std::byte>& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// Recomputes both checksums after bytes change: the first over the range whose offset and length
// sit at 25 and 33, the second over the range at 47 and 55, written as 0 when that range is empty.
// Damage then gets past the checksum test and reaches the record checks.
void fix_crcs(std::vector<std::byte>& b) {
  const std::span<const std::byte> all(b);
  set(b, 41, crc32(all.subspan(get<std::uint64_t>(b, 25), get<std::uint64_t>(b, 33))));
  const auto o2 = get<std::uint64_t>(b, 47), l2 = get<std::uint64_t>(b, 55);
  set(b, 63, l2 ? crc32(all.subspan(o2, l2)) : 0u);
}

// Runs the walking and stop queries a loaded network answers; damaged contents may stop them with the invariant
// error, never anything else.
void exercise(const Network& net) {
  // Only InvariantError is caught; any other exception leaves exercise and fails the test, and
  // memory faults show up under the sanitizer build.
  try {
    if (net.streets) {
      // One point near each edge, snapped within 50 m, walked at 1 m/s for at most 600 s.
      for (double lon : {0.0002, 0.0011, 0.0029})
        if (auto snap = snap_point(*net.streets, 0.0, lon, 50.0)) (void)walk_to_stops(*net.streets, {&*snap, 1}, 1.0, 600);
    }
    // Reading every stop's pattern and footpath lists touches each offset array the loader
    // accepted.
    for (std::uint32_t s = 0; s < net.tt().stop_count; ++s) {
      (void)net.tt().patterns_at(s);
      (void)net.transfers.from(s);
    }
  } catch (const InvariantError&) {
  }
}

}  // namespace

// error_len 0 with ok false marks input that ends inside a sequence, which differs from an invalid
// byte; the lossy text puts one replacement character in place of each rejected piece.
TEST(ArtifactCodec, Utf8FailuresFollowTheMaximalSubpartRule) {
  struct Case {
    std::string_view text;
    bool ok;
    std::size_t valid_up_to, error_len;
    std::string_view lossy;
  };
  const Case cases[] = {
      {"", true, 0, 0, ""},
      {"a\xc3\xa9z", true, 4, 0, "a\xc3\xa9z"},
      {"ab\xff", false, 2, 1, "ab\xef\xbf\xbd"},
      {"\xc3(", false, 0, 1, "\xef\xbf\xbd("},
      {"x\xe0\x80\x80", false, 1, 1, "x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong: the lead alone
      {"\xc0\xaf", false, 0, 1, "\xef\xbf\xbd\xef\xbf\xbd"},                    // C0 never leads
      {"\xed\xa0\x80", false, 0, 1, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},    // a surrogate
      {"\xe2\x82(", false, 0, 2, "\xef\xbf\xbd("},
      {"\xf0\x9f\x98(", false, 0, 3, "\xef\xbf\xbd("},
      {"a\xe2\x82", false, 1, 0, "a\xef\xbf\xbd"},                               // input ends inside
      {"\xf4\x90\x80\x80", false, 0, 1, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x8f\xbf\xbf", false, 0, 1, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
      // The top of the one-byte range, of each lead's range and of the continuation bytes.
      {"\x7f\xdf\xbf\xec\xbf\xbf\xef\xbf\xbd\xf0\xbf\xbf\xbf\xf3\xbf\xbf\xbf", true, 17, 0,
       "\x7f\xdf\xbf\xec\xbf\xbf\xef\xbf\xbd\xf0\xbf\xbf\xbf\xf3\xbf\xbf\xbf"},
      {"\xc1\xbf", false, 0, 1, "\xef\xbf\xbd\xef\xbf\xbd"},                    // C1 never leads either
      {"\x80" "a", false, 0, 1, "\xef\xbf\xbd" "a"},                               // a continuation byte alone
      {"\xe2\x82\xc0", false, 0, 2, "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  // Each case checks the strict result and the lossy decoding together, so the two must agree on
  // where each failure starts and how long it is.
  for (const Case& c : cases) {
    const auto b = bytes_of(c.text);
    const codec::Utf8Check got = codec::check_utf8(b);
    EXPECT_EQ(got.ok, c.ok) << c.text;
    EXPECT_EQ(got.valid_up_to, c.valid_up_to) << c.text;
    EXPECT_EQ(got.error_len, c.error_len) << c.text;
    EXPECT_EQ(codec::decode_utf8_lossy(b), c.lossy) << c.text;
  }
}

TEST(ArtifactCodec, DecoderTexts) {
  // Returns the DecodeError message, or "no failure" when the read succeeds, so each expectation
  // compares the exact text.
  auto message = [](std::string_view bytes, auto read) {
    const auto b = bytes_of(bytes);
    codec::Reader r(b);
    try {
      read(r);
    } catch (const codec::DecodeError& e) {
      return e.message;
    }
    return std::string("no failure");
  };
  using R = codec::Reader;
  const std::string count40("\x00\x00\x00\x00\x00\x01\x00\x00", 8);  // 2^40
  // Empty input fails on the first byte.
  EXPECT_EQ(message("", [](R& r) { r.get<std::uint8_t>(); }), "io error: unexpected end of file");
  EXPECT_EQ(message("\x07", [](R& r) { r.get_bool(); }), "invalid u8 while decoding bool, expected 0 or 1, found 7");
  EXPECT_EQ(message("\x02", [](R& r) { r.get_tag(); }), "tag for enum is not valid, found 2");
  EXPECT_EQ(message(std::string("\x02\x00\x00\x00", 4), [](R& r) { r.get_variant(2); }),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  // A string length of 5 with only 3 bytes behind it yields "io error: " with nothing after it,
  // unlike the end-of-file text the other readers give.
  EXPECT_EQ(message(std::string("\x05\0\0\0\0\0\0\0abc", 11), [](R& r) { r.get_string(); }), "io error: ");
  // A huge count followed by a few bytes must end as end of file for a list of strings and for a
  // number array alike.
  EXPECT_EQ(message(count40 + "abc", [](R& r) { r.get_list<std::string>([](R& x) { return x.get_string(); }); }),
            "io error: unexpected end of file");
  EXPECT_EQ(message(count40 + "abc", [](R& r) { r.get_numbers<std::uint32_t>(); }),
            "io error: unexpected end of file");
  // Fewer bytes left than the count's elements take, though not fewer than the count.
  const std::string count2("\x02\x00\x00\x00\x00\x00\x00\x00", 8), count1("\x01\x00\x00\x00\x00\x00\x00\x00", 8);
  // Two u32 values need 8 bytes and only 7 follow the count.
  EXPECT_EQ(message(count2 + "abcdefg", [](R& r) { r.get_numbers<std::uint32_t>(); }),
            "io error: unexpected end of file");
  // One 8-byte record, 7 bytes left.
  EXPECT_EQ(message(count1 + "abcdefg", [](R& r) {
              r.get_records<std::uint64_t, 8>([](const std::byte* p) {
                std::uint64_t v;
                std::memcpy(&v, p, 8);
                return v;
              });
            }),
            "io error: unexpected end of file");
  // Dates are length-prefixed strings: one extra character after the date text, then one too few,
  // then bytes that fail the UTF-8 check before any date parsing.
  EXPECT_EQ(message(std::string("\x0b\0\0\0\0\0\0\0""2024-05-01x", 19), [](R& r) { r.get_date(); }),
            "trailing input");
  EXPECT_EQ(message(std::string("\x07\0\0\0\0\0\0\0""2024-05", 15), [](R& r) { r.get_date(); }),
            "premature end of input");
  EXPECT_EQ(message(std::string("\x02\0\0\0\0\0\0\0\xc3(", 10), [](R& r) { r.get_date(); }),
            "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(StreetSection, LayoutDescriptorsAndContentChecks) {
  const Network net = fixture();
  const StreetParts parts = export_street_arrays(*net.streets);
  const StreetSection s = encode_street_section(parts);
  // The section always carries 13 arrays.
  ASSERT_EQ(s.arrays.size(), 13u);
  EXPECT_EQ(s.arrays[1].offset, 24u);  // five u32 offsets, then 4 zero bytes
  EXPECT_EQ(get<std::uint32_t>(s.bytes, 20), 0u);
  // The section ends exactly where array 12 ends, at 4 bytes per element.
  EXPECT_EQ(s.bytes.size(), s.arrays[12].offset + 4 * s.arrays[12].count);
  StreetsMeta meta{parts.vertex_count, parts.links, s.arrays};
  // Link stops are checked against the count of 3 passed here, so stop 3 is refused below.
  auto bounds = check_street_descriptors(meta, s.bytes.size(), 3);
  ASSERT_TRUE(bounds.ok());
  auto read = read_street_arrays(meta, s.bytes, bounds.value());
  ASSERT_TRUE(read.ok());
  // Round trip: arrays read back from the bytes rebuild a graph whose exported half-edge lengths
  // equal the originals.
  EXPECT_EQ(export_street_arrays(street_graph_from_parts(std::move(read).value())).arrays.half_edge_meters,
            parts.arrays.half_edge_meters);

  // Applies one change to a copy of the descriptors and returns the check's error text, or "ok".
  auto descriptor_error = [&](auto change, std::uint64_t length) {
    StreetsMeta m = meta;
    change(m);
    auto r = check_street_descriptors(m, length, 3);
    return r.ok() ? std::string("ok") : std::string(r.error());
  };
  const std::uint64_t len = s.bytes.size();
  // Reordered arrays, a wrong element kind and a missing array all fail the shape check before any
  // offset is looked at.
  EXPECT_EQ(descriptor_error([](StreetsMeta& m) { std::swap(m.arrays[3], m.arrays[4]); }, len),
            "street descriptor table shape");
  EXPECT_EQ(descriptor_error([](StreetsMeta& m) { m.arrays[7].kind = ArrayKind::F32; }, len),
            "street descriptor table shape");
  EXPECT_EQ(descriptor_error([](StreetsMeta& m) { m.arrays.pop_back(); }, len), "street descriptor table shape");
  EXPECT_EQ(descriptor_error([](StreetsMeta& m) { m.arrays[1].offset += 4; }, len), "street array bounds");
  // Shifting arrays 5 to 12 by 8 leaves a gap after array 4, and a section 8 bytes longer than the
  // arrays need is refused too, so arrays must lie end to end and fill the length exactly.
  EXPECT_EQ(descriptor_error([](StreetsMeta& m) {
              for (std::size_t i = 5; i < 13; ++i) m.arrays[i].offset += 8;
            }, len + 8),
            "street array bounds");
  EXPECT_EQ(descriptor_error([](StreetsMeta&) {}, len + 8), "street array bounds");
  EXPECT_EQ(descriptor_error([](StreetsMeta& m) { m.arrays[1].offset = 0; m.arrays[3].kind = ArrayKind::I32; }, len),
            "street array bounds");  // array 1's offset is looked at before array 3's kind
  // A vertex count that disagrees with the array sizes fails consistency, after bounds have
  // passed.
  EXPECT_EQ(descriptor_error([](StreetsMeta& m) { m.vertex_count = 4294967295u; }, len), "street array consistency");
  // A fraction of exactly 1.0 and a connector of -0.0 are accepted, so both range ends are
  // inclusive and negative zero counts as zero.
  EXPECT_EQ(descriptor_error([](StreetsMeta& m) { m.links[0].fraction = 1.0; m.links[0].connector = -0.0; }, len),
            "ok");
  // Any negative connector, however tiny, and an infinite one are refused.
  for (double connector : {-1e-300, std::numeric_limits<double>::infinity()})
    EXPECT_EQ(descriptor_error([&](StreetsMeta& m) { m.links[1].connector = connector; }, len), "street link records");
  EXPECT_EQ(descriptor_error([](StreetsMeta& m) { m.links[1].fraction = std::nan(""); }, len), "street link records");
  EXPECT_EQ(descriptor_error([](StreetsMeta& m) { m.links[1].stop = 3; }, len), "street link records");

  auto content_error = [&](auto change) {
    std::vector<std::byte> b = s.bytes;
    change(b);
    auto r = read_street_arrays(meta, b, bounds.value());
    return r.ok() ? std::string("ok") : std::string(r.error());
  };
  // Array 2 holds the stored lengths and array 11 the index items, the offsets the changes below
  // aim at.
  const std::size_t meters = s.arrays[2].offset, items = s.arrays[11].offset;
  // A length one ulp above 100 is refused, and so is NaN in the next entry.
  EXPECT_EQ(content_error([&](auto& b) { set(b, meters, std::nextafter(100.0, 200.0)); }), "street adjacency rows");
  EXPECT_EQ(content_error([&](auto& b) { set(b, meters + 8, std::nan("")); }), "street adjacency rows");
  EXPECT_EQ(content_error([&](auto& b) { set(b, s.arrays[3].offset, 1u); }), "street adjacency rows");
  EXPECT_EQ(content_error([&](auto& b) { set(b, s.arrays[0].offset + 4, 5u); }), "street adjacency offsets");
  EXPECT_EQ(content_error([&](auto& b) { set(b, s.arrays[6].offset + 4, 1u); }), "street coordinate offsets");
  EXPECT_EQ(content_error([&](auto& b) { set(b, s.arrays[9].offset, -1.0f); }), "street costs");
  // Two index items that name the same segment leave another segment out, and the payload check
  // sees that.
  EXPECT_EQ(content_error([&](auto& b) { set(b, items + 4, 4294967295u); }), "street index payloads");
  EXPECT_EQ(content_error([&](auto& b) {  // one segment twice, so another one missing
              set(b, items + 8, get<std::uint32_t>(b, items));
              set(b, items + 12, get<std::uint32_t>(b, items + 4));
            }), "street index payloads");
  EXPECT_EQ(content_error([&](auto& b) { set(b, s.arrays[12].offset, 1u); }), "street index shape");
}

// The first loop flips each byte once; the second cuts the file short at every length through the
// first section and its checksum, then at every 509th length.
TEST(ArtifactLoad, EveryFlippedByteOfHeaderPayloadAndStreetsRaisesAValueError) {
  const std::vector<std::byte> file = saved_fixture();
  const auto o2 = get<std::uint64_t>(file, 47), l1 = get<std::uint64_t>(file, 33);
  // The street section starts on a 65536-byte boundary.
  ASSERT_EQ(o2 % 65536, 0u);
  ASSERT_TRUE(load_owned_bytes("f", file, std::nullopt).ok());
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (i >= 67 + l1 && i < o2) i = o2;  // the zero padding is never read
    std::vector<std::byte> b = file;
    // XOR with 0x5a changes four bits of the byte, so no flip leaves it equal.
    b[i] ^= std::byte{0x5a};
    auto r = load_owned_bytes("f", b, std::nullopt);
    // Bytes 14 to 18 are the version text, so flipping them is the only change that still loads.
    EXPECT_EQ(r.ok(), i >= 14 && i < 19) << i;  // only the version text is never compared
  }
  for (std::size_t n = 0; n < file.size(); n += (n < 70 + l1 ? 1 : 509)) {
    std::vector<std::byte> b(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(load_owned_bytes("f", b, std::nullopt).ok()) << n;
  }
}

TEST(ArtifactLoad, CraftedBytesWithValidChecksumsLoadOrFailCleanly) {
  const std::vector<std::byte> file = saved_fixture();
  const auto l1 = get<std::uint64_t>(file, 33), o2 = get<std::uint64_t>(file, 47), l2 = get<std::uint64_t>(file, 55);
  const auto path = temp_file("pelmor-crafted");
  std::mt19937_64 rng(17);
  int loaded = 0, refused = 0;
  // A fixed seed makes the 3000 rounds the same on every run.
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::byte> b = file;
    const int changes = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < changes; ++k) {
      const bool street = rng() % 2 == 0;
      // Each change lands either in the payload, which runs from byte 67 for l1 bytes, or in the
      // street section at o2 for l2 bytes, never in the header or the padding.
      const std::size_t at = street ? o2 + rng() % l2 : 67 + rng() % l1;
      b[at] = static_cast<std::byte>(rng());
    }
    // With checksums fixed, each damaged file is refused by a record check or loaded and queried,
    // not stopped at the checksum.
    fix_crcs(b);
    auto owned = load_owned_bytes("f", b, std::nullopt);
    if (owned.ok()) {
      ++loaded;
      exercise(owned.value());
    } else {
      ++refused;
    }
    if (round % 10 == 0) {  // the mapped loader checks no street contents: the queries meet the damage
      // Every tenth round also goes through a file on disk, so the mapped loader sees the same
      // damaged bytes.
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                  static_cast<std::streamsize>(b.size()));
      auto mapped = load_mapped(path.string(), std::nullopt);
      if (mapped.ok()) exercise(mapped.value());
      else EXPECT_EQ(mapped.error().kind, MappedLoadError::Kind::Failed);
    }
  }
  std::filesystem::remove(path);
  // Both counts above 100 show the sweep reaches damage that loads and damage that is refused.
  EXPECT_GT(loaded, 100);
  EXPECT_GT(refused, 100);
}

// Records that break the rules the builders and installers keep, saved as they are: the writer checks nothing, so
// the load must refuse them with the record's reason (an index past its list would otherwise be read later).
TEST(ArtifactLoad, RecordsBreakingTheirRulesAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void(Network&)> change;
    std::string_view reason;  // empty: loads
  };
  const auto legs = [](Network& n) {
    LegGeometry g;  // a one-point polyline no trip uses, then the trip's three-point one
    // Polyline 0 spans points 0 to 1 and polyline 1 spans points 2 to 4; the trip uses polyline 1,
    // whose measures 0, 100 and 200 match its three stop positions.
    g.polyline_offsets = {0, 2, 5};
    g.longitudes = {0.0, 0.0, 0.0, 0.001, 0.002};
    g.latitudes = {0.0, 0.0, 0.0, 0.0, 0.0};
    g.measures = {0.0, 0.0, 0.0, 100.0, 200.0};
    g.trip_polylines = {1};
    g.position_offsets = {0, 3};
    g.positions = {0.0, 100.0, 200.0};
    n.leg_geometry = g;
  };
  const auto shortcuts = [](Network& n) {
    // Shortcuts copy the footpaths and come with a window from 28000 to 30000.
    n.ultra_transfers = n.transfers;
    n.ultra_window = DepartureWindow{28000, 30000};
  };
  const auto boarding = [](std::uint16_t position) {
    // Puts a change to trip 0 at the given stop position ahead of all entries and raises every
    // later offset by one, so the first slot holds it; the trip has three stops, so 2 is its last
    // position.
    return [position](Network& n) {
      TransferSet& s = n.tbtr_time_transfers->set;
      for (std::size_t i = 1; i < s.position_offsets.size(); ++i) ++s.position_offsets[i];
      s.transfer_entries.insert(s.transfer_entries.begin(), TripTransfer{0, position});
    };
  };
  // A second run of the one trip on its pattern, three minutes behind; `departure` at the middle stop, where the
  // first one leaves at 29400 (the cached set no longer fits the day, so it goes).
  const auto second_run = [](std::uint32_t departure) {
    // Both runs share pattern 0; with departure 29400 the second leaves the middle stop together
    // with the first and loads, while 29399 leaves before it and the timetable check refuses it.
    return [departure](Network& n) {
      Timetable& t = n.timetable.timetable;
      t.stop_times = {{28800, 28800}, {29100, 29400}, {29700, 29700},
                      {28980, 28980}, {29280, departure}, {29880, 29880}};
      t.pattern_trip_offsets = {0, 2};
      t.trip_patterns = {0, 0};
      t.trip_sources = {0, 0};
      t.trip_services = {t.trip_services[0], t.trip_services[0]};
      n.tbtr_time_transfers.reset();
    };
  };
  const Case cases[] = {
      {"as saved", [](Network&) {}, ""},
      {"a second run leaving after the first", second_run(29400), ""},
      {"a second run leaving before the first", second_run(29399), "timetable records"},
      {"a pattern without stops",
       [](Network& n) {
         // Repeats the last offset of each pattern array and adds a route, so a new pattern has no
         // stops and no trips.
         Timetable& t = n.timetable.timetable;
         t.pattern_stop_offsets.push_back(t.pattern_stop_offsets.back());
         t.pattern_trip_offsets.push_back(t.pattern_trip_offsets.back());
         t.pattern_stop_time_offsets.push_back(static_cast<std::uint32_t>(t.stop_times.size()));
         t.pattern_routes.push_back(0);
       },
       "timetable records"},
      {"stop time at a stop past the last", [](Network& n) { n.feed.trips[0].stop_times[1].stop = 3; },
       "feed records"},
      {"trip on a route past the last", [](Network& n) { n.feed.trips[0].route = 1; }, "feed records"},
      {"stop of a feed past the count", [](Network& n) { n.feed.stops[1].feed = 1; }, "feed records"},
      {"a feed stop the timetable lacks", [](Network& n) { n.feed.stops.push_back(n.feed.stops[0]); },
       "timetable records"},
      {"trip on a service past the last",
       [](Network& n) { n.timetable.timetable.trip_services[0] = n.timetable.services.service_count(); },
       "timetable records"},
      {"service id naming a service past the last",
       [](Network& n) { n.timetable.services.service_lookup.begin()->second = n.timetable.services.service_count(); },
       "service records"},
      {"footpaths not starting at 0", [](Network& n) { n.transfers.offsets = {1, 1, 1, 2}; }, "footpath records"},
      {"footpath offsets going back", [](Network& n) { n.transfers.offsets = {0, 2, 1, 2}; }, "footpath records"},
      {"trip distances for two of three stops",
       [](Network& n) { n.geometry = TripGeometry{{0, 2}, {0.0f, 100.0f}, {DistanceProvenance::CrowFly}}; },
       "trip distance records"},
      {"trip distances for every stop",
       [](Network& n) { n.geometry = TripGeometry{{0, 3}, {0.0f, 100.0f, 200.0f}, {DistanceProvenance::CrowFly}}; },
       ""},
      {"leg geometry with a two-point polyline", legs, ""},
      {"leg geometry with a one-point polyline",
       [&](Network& n) {
         legs(n);
         auto& g = *n.leg_geometry;
         // Offsets 0, 1 and 4 with the first point removed leave polyline 0 a single point.
         g.polyline_offsets = {0, 1, 4};
         g.longitudes.erase(g.longitudes.begin());
         g.latitudes.erase(g.latitudes.begin());
         g.measures.erase(g.measures.begin());
       },
       "leg geometry records"},
      {"leg geometry with a NaN latitude",
       [&](Network& n) {
         legs(n);
         n.leg_geometry->latitudes[3] = std::nan("");
       },
       "leg geometry records"},
      {"shortcuts with their window", shortcuts, ""},
      {"shortcuts over a one-second window",
       [&](Network& n) {
         shortcuts(n);
         // A window whose start equals its end is accepted.
         n.ultra_window = DepartureWindow{28000, 28000};
       },
       ""},
      {"shortcut to a stop past the last",
       [&](Network& n) {
         shortcuts(n);
         n.ultra_transfers->edges[0].to = 3;
       },
       "shortcut records"},
      {"McULTRA shortcuts without their factor",
       [](Network& n) {
         // McULTRA shortcuts with a window but no factor set are refused.
         n.mcultra_transfers = n.transfers;
         n.mcultra_window = DepartureWindow{28000, 30000};
       },
       "shortcut records"},
      {"cached change boarding the last position", boarding(2), ""},
      {"cached change boarding past the last position", boarding(3), "transfer set records"},
      {"cached change outside every slot",
       [](Network& n) { n.tbtr_time_transfers->set.transfer_entries.push_back(TripTransfer{0, 0}); },
       "transfer set records"},
  };
  // Each case changes a fresh fixture, saves it unchecked and loads the bytes; the refusal must
  // equal the corrupted-file text built from the record's reason.
  for (const Case& c : cases) {
    Network net = fixture();
    c.change(net);
    auto r = load_owned_bytes("f", saved(net), std::nullopt);
    if (c.reason.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), corrupted_error("f", c.reason)) << c.name;
    }
  }
  // A calendar date's exception is one of two kinds: a third is the decoder's own failure.
  Network net = fixture();
  // Exception value 2 is out of the two-value range, so the decoder fails on it before any record
  // check runs.
  net.feed.calendar_dates[0].exception = static_cast<gtfs::CalendarException>(2);
  auto r = load_owned_bytes("f", saved(net), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

}  // namespace artifact_tests
