#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>

#include <random>
#include <tuple>
#include <vector>

#include "core/routers/tbtr/set.h"
#include "tbtr_helpers.h"

namespace tbtr_set_tests {

using namespace pelmor;
using namespace pelmor::testing;

namespace {

// (entry, position, boarded entry, boarded position) of every change, slot after slot.
using Change = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;

std::vector<Change> changes_of(const TransferSet& set) {
  std::vector<Change> out;
  for (std::uint32_t e = 0; e + 1 < set.trip_offsets.size(); ++e)
    for (std::uint32_t i = 0; i < set.trip_offsets[e + 1] - set.trip_offsets[e]; ++i)
      for (const TripTransfer& t : set.transfers_from(e, i)) out.emplace_back(e, i, t.trip, t.position);
  return out;
}

TransferSet set_of(const NetPlan& net, const std::vector<bool>& today, const std::vector<bool>& yesterday) {
  return compute_transfer_set(make_timetable(net), today, yesterday);
}

}  // namespace

TEST(TransferSet, ReductionKeepsOnlyChangesThatArriveFirstSomewhere) {
  // Trip t rides 0-1-2-3. At stop 1 it can change to V (reaches 3 only when t does), U1 and U2 (both reach 4 at
  // 08:40) and W (reaches 5 at 08:50); at stop 2 to X (reaches 5 at 08:45).
  NetPlan net;
  net.stops = 6;
  net.patterns = {{0, 1, 2, 3}, {1, 3}, {1, 4}, {1, 4}, {1, 5}, {2, 5}};
  net.trips = {
      {0, passes({hms(8, 0), hms(8, 10), hms(8, 20), hms(8, 30)})},
      {1, passes({hms(8, 15), hms(8, 30)})},
      {2, passes({hms(8, 12), hms(8, 40)})},
      {3, passes({hms(8, 13), hms(8, 40)})},
      {4, passes({hms(8, 11), hms(8, 50)})},
      {5, passes({hms(8, 21), hms(8, 45)})},
  };
  TransferSet set = set_of(net, {true}, {});
  EXPECT_EQ(changes_of(set), (std::vector<Change>{{0, 1, 2, 0}, {0, 1, 3, 0}, {0, 2, 5, 0}}));
  EXPECT_EQ(set.trip_offsets, (std::vector<std::uint32_t>{0, 4, 6, 8, 10, 12, 14}));
  EXPECT_EQ(set.position_offsets.size(), 15u);
  EXPECT_EQ(set.size(), 3u);
}

TEST(TransferSet, LoopsAndTheSameRow) {
  // Pattern L serves stop 1 twice (1-2-1-3). From t, arriving at 1 at 08:10, L's first trip can be boarded at
  // both visits; the later boarding reaches nothing sooner and is dropped. L's first trip may change to the next
  // one of its own row at an earlier position, never to itself further on.
  NetPlan net;
  net.stops = 4;
  net.patterns = {{0, 1}, {1, 2, 1, 3}};
  net.trips = {
      {0, passes({hms(8, 0), hms(8, 10)})},
      {1, passes({hms(8, 20), hms(8, 25), hms(8, 30), hms(8, 40)})},
      {1, passes({hms(8, 31), hms(8, 36), hms(8, 41), hms(8, 51)})},
  };
  EXPECT_EQ(changes_of(set_of(net, {true}, {})), (std::vector<Change>{{0, 1, 1, 0}, {1, 2, 2, 0}}));
}

TEST(TransferSet, OtherDayRowOfTheSamePattern) {
  // Trip a runs 0-1-2-3 today shortly after midnight; b, yesterday's trip of the same pattern, runs later. From a,
  // b is a later entry at the same and at later positions, but in the other row, so both changes are generated;
  // the one decided first (at stop 2) stays although the change at stop 1 later ties with it.
  NetPlan net;
  net.stops = 4;
  net.patterns = {{0, 1, 2, 3}};
  net.trips = {
      {0, passes({hms(0, 5), hms(0, 10), hms(0, 15), hms(0, 40)}), 0},
      {0, passes({hms(24, 11), hms(24, 12), hms(24, 20), hms(24, 30)}), 1},
  };
  EXPECT_EQ(changes_of(set_of(net, {true, false}, {false, true})), (std::vector<Change>{{0, 1, 1, 1}, {0, 2, 1, 2}}));
}

TEST(TransferSet, WalkBackRuleWithSignedViewTimes) {
  // N serves 8-6-6 and M 6-6-7. A change from N at its second visit of 6 onto M's first visit is skipped (staying
  // one stop back catches the same trip), so there the change boards M at its second visit. Yesterday's N trip
  // arrives at its first boardable position before midnight (a negative view time), which still compares below
  // the departures of today's trips.
  NetPlan net;
  net.stops = 10;
  net.patterns = {{8, 6, 6}, {6, 6, 7}};
  net.trips = {
      {0, passes({hms(9, 0), hms(9, 4), hms(9, 6)}), 0},
      {0, times({{hms(23, 50), hms(23, 50)}, {hms(23, 59), hms(24, 0)}, {hms(24, 2), hms(24, 2)}}), 1},
      {1, times({{hms(0, 3), hms(0, 3)}, {hms(0, 4), hms(0, 5)}, {hms(0, 15), hms(0, 15)}}), 0},
      {1, times({{hms(9, 7), hms(9, 7)}, {hms(9, 8), hms(9, 9)}, {hms(9, 20), hms(9, 20)}}), 0},
  };
  // Entries: 0 today's N trip, 1 yesterday's N trip (from position 1), 2 and 3 today's M trips.
  TransferSet set = set_of(net, {true, false}, {false, true});
  EXPECT_EQ(changes_of(set), (std::vector<Change>{{0, 1, 3, 0}, {0, 2, 3, 1}, {1, 2, 2, 1}}));
  // Positions up to the first boardable one of a previous-day entry hold nothing.
  EXPECT_TRUE(set.transfers_from(1, 0).empty());
  EXPECT_TRUE(set.transfers_from(1, 1).empty());

  // The same when M leaves 6 at the very second N first reaches it.
  NetPlan tight;
  tight.stops = 10;
  tight.patterns = {{8, 6, 6}, {6, 6, 7}};
  tight.trips = {{0, passes({hms(9, 0), hms(9, 4), hms(9, 4)})},
                 {1, times({{hms(9, 4), hms(9, 4)}, {hms(9, 8), hms(9, 9)}, {hms(9, 20), hms(9, 20)}})}};
  EXPECT_EQ(changes_of(set_of(tight, {true}, {})), (std::vector<Change>{{0, 1, 1, 0}, {0, 2, 1, 1}}));
}

TEST(TransferSet, PreviousDayEntryFromItsLastButOnePosition) {
  // Yesterday's trip departs stop 1 at 24:00:00 (first position n - 2): it is left only at stop 2, although a
  // trip leaves stop 1 after it.
  NetPlan net;
  net.stops = 4;
  net.patterns = {{0, 1, 2}, {1, 3}, {2, 3}};
  net.trips = {
      {0, times({{hms(23, 50), hms(23, 50)}, {hms(23, 55), hms(24, 0)}, {hms(24, 10), hms(24, 10)}}), 1},
      {1, passes({hms(0, 30), hms(0, 50)}), 0},
      {2, passes({hms(0, 15), hms(0, 40)}), 0},
  };
  TransferSet set = set_of(net, {true, false}, {false, true});
  // Entries: 0 = yesterday's trip (its pattern's only row), 1 and 2 = today's trips of patterns 1 and 2.
  EXPECT_EQ(changes_of(set), (std::vector<Change>{{0, 2, 2, 0}}));
}

TEST(TransferSet, EmptyView) {
  NetPlan net;
  net.stops = 3;
  net.patterns = {{0, 1, 2}};
  net.trips = {{0, passes({0, 60, 120}), 1}};
  TransferSet set = set_of(net, {true}, {true});  // service 1 runs on neither day
  EXPECT_EQ(set.trip_offsets, std::vector<std::uint32_t>{0});
  EXPECT_EQ(set.position_offsets, std::vector<std::uint32_t>{0});
  EXPECT_TRUE(set.transfer_entries.empty());
}

TEST(TransferSet, IndependentOfTheThreadCount) {
  std::mt19937 rng(5);
  NetPlan net = random_net(rng, 400, 900, 12, 3);
  Timetable tt = make_timetable(net);
  const std::vector<bool> today{true, true, false}, yesterday{false, true, true};
  TransferSet serial;
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    serial = compute_transfer_set(tt, today, yesterday);
  }
  TransferSet parallel = compute_transfer_set(tt, today, yesterday);
  EXPECT_GT(serial.size(), 1000u);
  EXPECT_EQ(serial.trip_offsets, parallel.trip_offsets);
  EXPECT_EQ(serial.position_offsets, parallel.position_offsets);
  EXPECT_EQ(serial.transfer_entries, parallel.transfer_entries);
}

}  // namespace tbtr_set_tests
