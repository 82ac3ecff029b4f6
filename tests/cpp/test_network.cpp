// The network rules: route bans and penalties, the factor fingerprint, whole-day windows, stop lookups.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "network/network.h"

namespace network_tests {

using namespace pelmor;

namespace {

// Builds a Network with only the feed count and routes set; routes keep the given order, so each
// result vector below is indexed by that position (R1 is 0, R2 is 1, R3 is 2).
Network routes_network(std::uint16_t feeds, std::vector<std::pair<std::uint16_t, std::string>> routes) {
  Network net;
  net.feed.feed_count = feeds;
  for (auto& [feed, id] : routes) {
    gtfs::Route r;
    r.feed = feed;
    r.id = id;
    net.feed.routes.push_back(r);
  }
  return net;
}

using Penalties = std::vector<std::pair<std::string, std::uint64_t>>;

}  // namespace

// With nothing given the result is an empty vector, not one zero per route. A 10^12-second penalty
// is capped at 4294967294, and a ban on R1 overrides its 600-second penalty.
TEST(RouteBanPenalties, BansWinOverPenaltiesAndPenaltiesAreCapped) {
  Network net = routes_network(1, {{0, "R1"}, {0, "R2"}, {0, "R3"}});
  struct Case {
    const char* name;
    std::vector<std::string> banned;
    Penalties penalties;
    std::vector<std::uint32_t> want;
  };
  const Case cases[] = {
      {"nothing given", {}, {}, {}},
      {"ban and penalty on one route", {"R1"}, {{"R1", 600}}, {kBannedRoute, 0, 0}},
      {"capped penalty", {}, {{"R3", 1'000'000'000'000ull}}, {0, 0, 4294967294u}},
      {"later pair wins", {}, {{"R2", 60}, {"R2", 120}}, {0, 120, 0}},
      {"unknown ids are ignored", {"X"}, {{"Y", 5}}, {0, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(route_ban_penalties(net, c.banned, c.penalties), c.want) << c.name;
}

// With two feeds, "1:R" bans only the route of feed 1 (index 1), while the bare "R", which names a
// route in both feeds, bans neither.
TEST(RouteBanPenalties, SeveralFeedsNameRoutesByQualifiedIds) {
  Network net = routes_network(2, {{0, "R"}, {1, "R"}});
  Penalties none;
  EXPECT_EQ(route_ban_penalties(net, std::vector<std::string>{"1:R"}, none),
            (std::vector<std::uint32_t>{0, kBannedRoute}));
  EXPECT_EQ(route_ban_penalties(net, std::vector<std::string>{"R"}, none), (std::vector<std::uint32_t>{0, 0}));
}

// Even the empty list hashes to a fixed nonzero value. Swapping a NaN with 1.0 changes the result,
// so each double's position matters and NaN is not treated as equal to other values.
TEST(FactorFingerprint, HashesWholeWordsAndTheCount) {
  EXPECT_EQ(factor_fingerprint({}), 0xaf63bd4c8601b7dfull);
  std::vector<double> f{1.0, 12.5};
  EXPECT_EQ(factor_fingerprint(f), 0xd73c14186c0f331dull);
  std::vector<double> nan_first{std::nan(""), 1.0};
  EXPECT_NE(factor_fingerprint(nan_first), factor_fingerprint(std::vector<double>{1.0, std::nan("")}));
}

// A window counts as a whole day only when it starts at 0 and ends at 4294967294 or later. One
// second late at the start, a one-day end, or no window at all each fail.
TEST(WholeDay, OnlyWindowsFromZeroToTheEndOfTime) {
  EXPECT_TRUE(whole_day(DepartureWindow{0, 4294967294u}));
  EXPECT_TRUE(whole_day(DepartureWindow{0, 4294967295u}));
  EXPECT_FALSE(whole_day(DepartureWindow{0, 86399}));
  EXPECT_FALSE(whole_day(DepartureWindow{1, 4294967295u}));
  EXPECT_FALSE(whole_day(std::nullopt));
}

// Both ultra_window and ultra_transfers must be set, and the window must be whole-day.
TEST(WholeDay, QueriesRunDoorToDoorOnlyOverAWholeDayUltraSet) {
  Network net;
  EXPECT_FALSE(has_whole_day_ultra(net));
  net.ultra_window = DepartureWindow{0, 4294967294u};  // a window without its set does not count
  EXPECT_FALSE(has_whole_day_ultra(net));
  net.ultra_transfers = Transfers{};
  EXPECT_TRUE(has_whole_day_ultra(net));
  net.ultra_window = DepartureWindow{0, 86399};
  EXPECT_FALSE(has_whole_day_ultra(net));
  net.ultra_window.reset();
  EXPECT_FALSE(has_whole_day_ultra(net));
  // A whole-day McULTRA set does not switch the time queries.
  net.mcultra_transfers = Transfers{};
  net.mcultra_window = DepartureWindow{0, 4294967294u};
  EXPECT_FALSE(has_whole_day_ultra(net));
}

namespace {

// Goes through make_network with an empty timetable, so find_stop and public_stop_id use the stop
// lookup that make_network builds from these stops.
Network stops_network(std::uint16_t feeds, std::vector<std::pair<std::uint16_t, std::string>> stops) {
  gtfs::Feed feed;
  feed.feed_count = feeds;
  for (auto& [index, id] : stops) {
    gtfs::Stop s;
    s.feed = index;
    s.id = id;
    feed.stops.push_back(s);
  }
  return make_network(std::move(feed), gtfs::FeedTimetable{});
}

}  // namespace

// In `two`, stop 3 is feed 0's stop whose raw id is literally "1:A". The query "1:A" still
// resolves to stop 1, feed 1's "A", so the qualified reading wins.
TEST(FindStop, RawQualifiedUnknownAndAmbiguousIds) {
  Network one = stops_network(1, {{0, "A"}, {0, "B"}});
  Network two = stops_network(2, {{0, "A"}, {1, "A"}, {1, "B"}, {0, "1:A"}});
  struct Case {
    const char* name;
    const Network* net;
    const char* id;
    std::int64_t stop;  // -1: an error with `text`
    const char* text;
  };
  const Case cases[] = {
      {"raw id of one feed", &one, "B", 1, ""},
      {"no qualified ids with one feed", &one, "0:A", -1, "unknown stop_id '0:A'"},
      {"a qualified id wins over an equal raw id", &two, "1:A", 1, ""},
      {"raw id in one feed only", &two, "B", 2, ""},
      {"raw id in several feeds", &two, "A", -1,
       "stop_id 'A' occurs in several feeds; qualify it as '<feed_index>:A'"},
      {"unknown", &two, "2:A", -1, "unknown stop_id '2:A'"},
  };
  // ASSERT ends the test on a wrong outcome before error() or value() is read from the other
  // state.
  for (const auto& c : cases) {
    auto found = find_stop(*c.net, c.id);
    if (c.stop < 0) {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().display(), c.text) << c.name;
    } else {
      ASSERT_TRUE(found) << c.name;
      EXPECT_EQ(found.value(), c.stop) << c.name;
    }
  }
  // Ids are qualified as "<feed>:<raw>" only when the network has several feeds; with one feed the
  // raw id is returned.
  EXPECT_EQ(public_stop_id(two, 2), "1:B");
  EXPECT_EQ(public_stop_id(one, 1), "B");
}

}  // namespace network_tests
