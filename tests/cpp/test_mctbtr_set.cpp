// The multicriteria trip-transfer set: which changes it keeps, the cleaner-trip chains, and independence of the
// thread count.
#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "core/routers/mctbtr/set.h"
#include "mc_fixtures.h"

namespace pelmor {
namespace mctbtr_set_tests {

using testing::kNaN;
using testing::McBuilder;
using testing::McFixture;

// (from source trip, from position, to source trip, to position) of every change, slot after slot.
using Change = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;

std::vector<Change> changes_of(const McFixture& f, const TransferSet& set) {
  auto source = [&](std::uint32_t entry) { return f.tt.trip_sources[f.view.entry_trips[entry]]; };
  std::vector<Change> out;
  for (std::uint32_t e = 0; e + 1 < set.trip_offsets.size(); ++e)
    for (std::uint32_t i = 0; i < set.trip_offsets[e + 1] - set.trip_offsets[e]; ++i)
      for (const TripTransfer& t : set.transfers_from(e, i)) out.emplace_back(source(e), i, source(t.trip), t.position);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Change> set_of(const McFixture& f) {
  return changes_of(f, build_mctbtr_transfer_set(f.view, f.tt, f.geo, f.factors));
}

TEST(McTbtrSet, KeptChanges) {
  struct Case {
    const char* name;
    McFixture f;
    std::vector<Change> expected;
  };
  std::vector<Case> cases;
  {
    // H1: X (dirty, early) and Y (clean, late) both feed T; riding on along T is never a change.
    enum : std::uint32_t { O, A, B, C, Z };
    McBuilder b(5);
    b.ride(b.pattern({O, B}), 0, 100, 1000.0f, 25.0);  // 0: X
    b.ride(b.pattern({O, C}), 0, 1050, 3000.0f, 1.0);  // 1: Y
    b.trip(b.pattern({A, B, C, Z}), {{50, 50}, {200, 200}, {1000, 1100}, {2000, 2000}}, {0, 1000, 2000, 12000}, 1.0);
    cases.push_back({"H1: X@B->T@1 and Y@C->T@2", b.build(), {{0, 1, 2, 1}, {1, 1, 2, 2}}});
  }
  {
    // H2: A->C is beaten by B->C (same arrival, fewer grams); only B's change stays.
    enum : std::uint32_t { O, M, D };
    McBuilder b(3);
    const auto om = b.pattern({O, M});
    b.ride(om, 0, 100, 1000.0f, 20.0);                  // 0: A
    b.ride(om, 10, 200, 1000.0f, 1.0);                  // 1: B
    b.ride(b.pattern({M, D}), 300, 400, 1000.0f, 1.0);  // 2: C
    cases.push_back({"H2: only the cleaner feeder", b.build(), {{1, 1, 2, 0}}});
  }
  {
    // H4: B has a dirtier factor than A but is measured shorter: the chain must reach it.
    enum : std::uint32_t { O, M, D };
    McBuilder b(3);
    const auto om = b.pattern({O, M});
    b.ride(om, 0, 100, 10000.0f, 10.0);                 // 0: A, 100 g
    b.ride(om, 50, 100, 2000.0f, 20.0);                 // 1: B, 40 g
    b.ride(b.pattern({M, D}), 200, 300, 1000.0f, 1.0);  // 2: C
    cases.push_back({"H4: the chain follows distance changes", b.build(), {{1, 1, 2, 0}}});
  }
  {
    // A change with no wait at all is kept; NaN trips are never boarded.
    McBuilder b(4);
    b.ride(b.pattern({0, 1}), 0, 100, 1000.0f, 1.0);    // 0
    b.ride(b.pattern({1, 2}), 100, 200, 1000.0f, 1.0);  // 1: departs at the arrival
    b.ride(b.pattern({1, 3}), 100, 200, 1000.0f, kNaN); // 2
    cases.push_back({"zero wait", b.build(), {{0, 1, 1, 0}}});
  }
  {
    // Two feeders reach stop 1 at the same time with the same grams: a query may meet either alone, so both keep
    // their change. The first one's change is also found from stop 4, and counted once.
    McBuilder b(5);
    b.trip(b.pattern({4, 0, 1}), {{0, 0}, {0, 0}, {100, 100}}, {0, 0, 1000}, 2.0);  // 0
    b.ride(b.pattern({0, 1}), 0, 100, 1000.0f, 2.0);                                  // 1
    b.ride(b.pattern({1, 2}), 150, 200, 1000.0f, 1.0);                                // 2
    cases.push_back({"tied changes both stay", b.build(), {{0, 2, 2, 0}, {1, 1, 2, 0}}});
  }
  {
    // A direct ride still wins a tie against a change: 0 reaches 2 at 200 with 2 g, as 1 then 2 do.
    McBuilder b(3);
    b.ride(b.pattern({0, 2}), 0, 200, 1000.0f, 2.0);                                 // 0
    b.ride(b.pattern({0, 1}), 0, 100, 1000.0f, 1.0);                                 // 1
    b.ride(b.pattern({1, 2}), 150, 200, 1000.0f, 1.0);                               // 2
    cases.push_back({"a direct ride wins a tie", b.build(), {}});
  }
  {
    // The pattern comes back to stop 1 after 1500 m: getting off at its first visit and on again at the second
    // skips the loop's grams, so the change to the same trip further on is kept (riding on is not cleaner).
    McBuilder b(3);
    b.trip(b.pattern({0, 1, 2, 1, 2}), {{0, 0}, {100, 100}, {200, 200}, {300, 300}, {400, 400}},
           {0, 1000, 1750, 2500, 2500}, 1.0);
    cases.push_back({"a loop with distance", b.build(), {{0, 1, 0, 3}}});
  }
  {
    // All factors NaN: nothing is boarded.
    McBuilder b(3);
    b.ride(b.pattern({0, 1}), 0, 100, 1000.0f, kNaN);
    b.ride(b.pattern({1, 2}), 150, 200, 1000.0f, kNaN);
    cases.push_back({"all NaN", b.build(), {}});
  }
  for (const Case& c : cases) EXPECT_EQ(set_of(c.f), c.expected) << c.name;
}

TEST(McTbtrSet, EmptyViewAndCounts) {
  McBuilder b(3);
  b.ride(b.pattern({0, 1}), 0, 100, 1000.0f, 1.0);
  b.ride(b.pattern({1, 2}), 150, 200, 1000.0f, 1.0);
  const McFixture none = b.build({false}, {false});
  const TransferSet empty = build_mctbtr_transfer_set(none.view, none.tt, none.geo, none.factors);
  EXPECT_EQ(empty.trip_offsets, std::vector<std::uint32_t>{0});
  EXPECT_EQ(empty.position_offsets, std::vector<std::uint32_t>{0});
  EXPECT_EQ(empty.size(), 0u);
  const McFixture f = b.build();
  const TransferSet set = build_mctbtr_transfer_set(f.view, f.tt, f.geo, f.factors);
  EXPECT_EQ(set.trip_offsets, (std::vector<std::uint32_t>{0, 2, 4}));  // entries + 1 values, a slot per position
  EXPECT_EQ(set.size(), 1u);
}

// A previous-day trip departs its first stop before midnight: only its departures after midnight start labels,
// but it can still be boarded from a change once it is past midnight.
TEST(McTbtrSet, PreviousDayRows) {
  McBuilder b(4);
  b.trip(b.pattern({0, 1, 2}), {{86000, 86000}, {86500, 86500}, {86600, 86600}}, {0, 1000, 2000}, 1.0, 1);
  b.ride(b.pattern({3, 1}), 0, 50, 1000.0f, 1.0);
  const McFixture f = b.build({true, false}, {false, true});
  EXPECT_EQ(set_of(f), (std::vector<Change>{{1, 1, 0, 1}}));
}

TEST(McTbtrSet, CleanerChains) {
  // One row: factors 5, NaN, 3, 4 (measured like 3), 1, 2 (measured unlike 1).
  McBuilder b(2);
  const auto p = b.pattern({0, 1});
  const double factors[] = {5.0, kNaN, 3.0, 4.0, 1.0, 2.0};
  const float metres[] = {1000, 1000, 1000, 1000, 1000, 2000};
  for (int i = 0; i < 6; ++i) b.ride(p, 10 * i, 100 + 10 * i, metres[i], factors[i]);
  const McFixture f = b.build();
  const CleanerTrips c = build_cleaner_trips(f.view, f.geo, f.factors);
  EXPECT_EQ(c.first_finite, (std::vector<std::uint32_t>{0, 2, 2, 3, 4, 5}));
  // 4 -> 5 only because 5 is measured differently; 3 -> 4 (cleaner); 2 -> 4 (3's entry is dirtier and alike).
  EXPECT_EQ(c.next_cleaner, (std::vector<std::uint32_t>{2, kNoEntry, 4, 4, 5, kNoEntry}));
}

// A stop's set after each offer, against a plain rejection scan and removal over the same rule: small times, grams
// and changes, so ties, labels without a change and identical labels come often.
TEST(McTbtrSet, OffersKeepWhatNoLabelRejects) {
  McBuilder b(2);
  b.ride(b.pattern({0, 1}), 0, 100, 1000.0f, 1.0);
  const McFixture f = b.build();
  const CleanerTrips cleaner = build_cleaner_trips(f.view, f.geo, f.factors);
  McTbtrSetScratch scratch = new_mctbtr_set_scratch(f.view, f.tt, f.geo, f.factors, cleaner);
  std::mt19937 rng(5);
  auto same = [](const SetLabel& x, const SetLabel& y) {
    return x.time == y.time && x.grams == y.grams && x.has == y.has && x.what == y.what;
  };
  for (int round = 0; round < 300; ++round) {
    scratch.changes[1].clear();
    std::vector<SetLabel> expected;
    for (int k = 0; k < 30; ++k) {
      SetLabel l{static_cast<double>(rng() % 4), static_cast<std::uint32_t>(rng() % 4), rng() % 3 != 0};
      if (l.has) l.what = {static_cast<std::uint32_t>(rng() % 3), 0, 0, 0};
      const bool admitted =
          std::none_of(expected.begin(), expected.end(), [&](const SetLabel& x) { return set_label_rejects(x, l); });
      if (admitted) {
        std::erase_if(expected, [&](const SetLabel& x) { return set_label_rejects(l, x); });
        expected.push_back(l);
      }
      ASSERT_EQ(offer_change_label(scratch, 1, l), admitted) << round << " " << k;
      const auto& got = scratch.changes[1];
      ASSERT_TRUE(got.size() == expected.size() && std::equal(got.begin(), got.end(), expected.begin(), same))
          << round << " " << k;
    }
  }
}

TEST(McTbtrSet, IndependentOfTheThreadCount) {
  std::mt19937 rng(11);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  constexpr std::uint32_t kStops = 60;
  McBuilder b(kStops);
  for (std::uint32_t m = 0; m < 120; ++m) {
    std::vector<std::uint32_t> stops(2 + pick(6));
    for (auto& s : stops) s = pick(kStops);
    const auto p = b.pattern(stops);
    std::uint32_t start = pick(120) * 60;
    for (std::uint32_t t = 0, n = 1 + pick(6); t < n; ++t, start += 60 * (1 + pick(20))) {
      std::vector<StopTime> times;
      std::vector<float> metres;
      for (std::uint32_t i = 0; i < stops.size(); ++i) {
        times.push_back({start + 120 * i, start + 120 * i});
        metres.push_back(static_cast<float>(125 * i * (1 + pick(8))));
      }
      std::sort(metres.begin(), metres.end());
      b.trip(p, times, metres, pick(12) == 0 ? kNaN : static_cast<double>(pick(200)));
    }
  }
  const McFixture f = b.build();
  TransferSet serial;
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    serial = build_mctbtr_transfer_set(f.view, f.tt, f.geo, f.factors);
  }
  const TransferSet parallel = build_mctbtr_transfer_set(f.view, f.tt, f.geo, f.factors);
  EXPECT_GT(serial.size(), 200u);
  EXPECT_EQ(serial.trip_offsets, parallel.trip_offsets);
  EXPECT_EQ(serial.position_offsets, parallel.position_offsets);
  EXPECT_EQ(serial.transfer_entries, parallel.transfer_entries);
}

}  // namespace mctbtr_set_tests
}  // namespace pelmor
