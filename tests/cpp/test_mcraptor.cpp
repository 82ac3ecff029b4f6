// The round-based multicriteria search: pinned fixtures, boarding rules and the differential test against the
// exhaustive oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "core/routers/raptor/matrices.h"
#include "mc_fixtures.h"

namespace pelmor {
namespace mcraptor_tests {

using testing::kNaN;
using testing::mc_profile;
using testing::mc_query;
using testing::negative_factor_fixture;
using testing::McBuilder;
using testing::McFixture;
using testing::McPoint;
using testing::oracle_points;
using testing::ProfileOptions;

using Points = std::vector<McPoint>;

ProfileOptions coarse() {
  ProfileOptions o;
  o.bucket = 25.0;
  return o;
}
ProfileOptions with_slack(std::uint32_t slack) {
  ProfileOptions o;
  o.slack = slack;
  return o;
}
ProfileOptions with_penalties(std::vector<std::uint32_t> penalties) {
  ProfileOptions o;
  o.penalties = std::move(penalties);
  return o;
}

// H1: a later, cleaner boarding of the same trip must replace the earlier one in the route bag, compared on the
// unquantised grams projected to the trip's start: keys would keep the dirtier one.
TEST(McRaptorFixtures, H1RouteBagComparesBaseGrams) {
  enum : std::uint32_t { O, A, B, C, Z };
  McBuilder b(5);
  b.ride(b.pattern({O, B}), 0, 100, 1000.0f, 25.0);   // X
  b.ride(b.pattern({O, C}), 0, 1050, 3000.0f, 1.0);   // Y
  b.trip(b.pattern({A, B, C, Z}), {{50, 50}, {200, 200}, {1000, 1100}, {2000, 2000}}, {0, 1000, 2000, 12000}, 1.0);
  const McFixture f = b.build();
  const auto q = mc_query(f, O, Z, 0);
  EXPECT_EQ(mc_profile(f, q, {0}, coarse()), (Points{{0, 2000, 13.0, 2}}));
  EXPECT_EQ(oracle_points(f, O, Z, 0, 4), (Points{{0, 2000, 13.0, 2}}));
}

// H2: stop bags compare bucket keys. At M the dirty ride A (100, 20 g) and the clean ride B (200, 1 g) share key 0,
// so A, arriving earlier, keeps B out, and the search continues from A only: (400, 21 g) where the oracle finds
// (400, 2 g). Both hold the earliest arrival and the search's point is weakly dominated at the bucket's resolution.
TEST(McRaptorFixtures, H2StopBagsCompareBucketKeys) {
  enum : std::uint32_t { O, M, D };
  McBuilder b(3);
  const auto om = b.pattern({O, M});
  b.ride(om, 0, 100, 1000.0f, 20.0);  // A
  b.ride(om, 10, 200, 1000.0f, 1.0);  // B
  b.ride(b.pattern({M, D}), 300, 400, 1000.0f, 1.0);  // C
  const McFixture f = b.build();
  const auto q = mc_query(f, O, D, 0);
  EXPECT_EQ(mc_profile(f, q, {0}, coarse()), (Points{{0, 400, 21.0, 2}}));
  EXPECT_EQ(oracle_points(f, O, D, 0, 4), (Points{{0, 400, 2.0, 2}}));
  // At a fine bucket the keys separate the two labels and the search is exact.
  EXPECT_EQ(mc_profile(f, q, {0}), (Points{{0, 400, 2.0, 2}}));
}

// H4: a dirtier factor on a shorter measured trip of the same row is still the cleaner ride, so the boarding walk
// also takes a trip whose distances differ from the last boarded one; with one factor for the whole row, too.
TEST(McRaptorFixtures, H4CleanerChainFollowsDistanceChanges) {
  enum : std::uint32_t { O, M, D };
  for (const double factor : {20.0, 10.0}) {
    McBuilder b(3);
    const auto om = b.pattern({O, M});
    b.ride(om, 0, 100, 10000.0f, 10.0);    // A: 100 g
    b.ride(om, 50, 100, 2000.0f, factor);  // B: 40 g or 20 g
    b.ride(b.pattern({M, D}), 200, 300, 1000.0f, 1.0);
    const McFixture f = b.build();
    const auto q = mc_query(f, O, D, 0);
    const Points expected{{0, 300, factor * 2 + 1, 2}};
    EXPECT_EQ(mc_profile(f, q, {0}), expected) << factor;
    EXPECT_EQ(oracle_points(f, O, D, 0, 4), expected) << factor;
  }
}

// H5: with a negative factor a label that is already worse than a destination entry can still end below it, so
// nothing is pruned against the destination.
TEST(McRaptorFixtures, H5NegativeFactorsSwitchOffTargetPruning) {
  enum : std::uint32_t { O, K, M, D };
  const McFixture f = negative_factor_fixture();
  const auto q = mc_query(f, O, D, 0);
  const Points expected{{0, 500, 10.0, 1}, {0, 700, -20.0, 3}};
  EXPECT_EQ(mc_profile(f, q, {0}), expected);
  EXPECT_EQ(oracle_points(f, O, D, 0, 4), expected);
  // The window profile keeps it too.
  EXPECT_EQ(mc_profile(f, q, {50, 0}), (Points{{50, 500, 10.0, 1}, {50, 700, -20.0, 3}}));
}

// The queue-order fixture (bucket 25): row queues are sorted stably by position, so labels at one position board in
// the order they were queued. O->S by R1 gives L1 (60, 1 g), by R2 L2 (50, 20 g); both key 0, so L2 evicts L1 from
// S's bag, but L1 is still scanned. At S->D, L1 reaches only T1 (dep 65, factor 10) and L2 boards T0 (dep 55,
// factor 4); at D the first ride label alighted is admitted and the second must beat it. Queued L1 first: (110, 11 g)
// is admitted, then (100, 24 g) evicts it, both go on to U and the clean chain gives (200, 13 g). Queued L2 first:
// (100, 24 g) keeps (110, 11 g) out and the result is (200, 26 g, key 1). The order of R1 and R2 decides it.
TEST(McRaptorFixtures, QueueOrderAtEqualPositions) {
  enum : std::uint32_t { O, S, D, E };
  for (const bool r1_first : {true, false}) {
    McBuilder b(4);
    auto r1 = [&] { b.ride(b.pattern({O, S}), 0, 60, 1000.0f, 1.0); };   // L1 (60, 1 g)
    auto r2 = [&] { b.ride(b.pattern({O, S}), 0, 50, 1000.0f, 20.0); };  // L2 (50, 20 g)
    if (r1_first) {
      r1();
      r2();
    } else {
      r2();
      r1();
    }
    const auto sd = b.pattern({S, D});
    b.ride(sd, 55, 100, 1000.0f, 4.0);   // T0
    b.ride(sd, 65, 110, 1000.0f, 10.0);  // T1
    b.ride(b.pattern({D, E}), 120, 200, 1000.0f, 2.0);  // U
    const McFixture f = b.build();
    const auto q = mc_query(f, O, E, 0);
    SCOPED_TRACE(r1_first ? "R1 scanned first" : "R2 scanned first");
    EXPECT_EQ(mc_profile(f, q, {0}, coarse()), (Points{{0, 200, r1_first ? 13.0 : 26.0, 3}}));
    EXPECT_EQ(oracle_points(f, O, E, 0, 4), (Points{{0, 200, 13.0, 3}}));
    EXPECT_EQ(mc_profile(f, q, {0}), (Points{{0, 200, 13.0, 3}}));
  }
}

TEST(McRaptorBoarding, CleanerTripsAndSlack) {
  struct Case {
    const char* name;
    double first, second, third;
    std::uint32_t slack;
    Points expected;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> times = {{10, 100}, {20, 110}, {400, 500}};  // (dep, arr)
  };
  // O -> D trips departing at 10, 20 and 400 (arriving 100, 110 and 500) unless given, 1 km each.
  const Case cases[] = {
      {"a cleaner later trip boards", 80.0, 50.0, 90.0, 0, {{0, 100, 80.0, 1}, {0, 110, 50.0, 1}}},
      {"a dirtier later trip does not", 80.0, 90.0, 95.0, 0, {{0, 100, 80.0, 1}}},
      {"NaN is skipped, the walk goes on", 80.0, kNaN, 50.0, 0, {{0, 100, 80.0, 1}, {0, 500, 50.0, 1}}},
      {"within the slack", 80.0, 90.0, 95.0, 300, {{0, 100, 80.0, 1}, {0, 110, 90.0, 1}}},
      {"the slack counts from the last cleaner trip", 80.0, 50.0, 60.0, 300,
       {{0, 100, 80.0, 1}, {0, 110, 50.0, 1}}},
      // The third departs 190 s after the first but only 100 s after the cleaner second.
      {"the slack restarts at a cleaner trip", 80.0, 50.0, 60.0, 150,
       {{0, 100, 80.0, 1}, {0, 190, 50.0, 1}, {0, 280, 60.0, 1}},
       {{10, 100}, {100, 190}, {200, 280}}},
      // A trip as clean as the last offered one is no cleaner: the slack still counts from the first.
      {"an equal factor does not restart the slack", 80.0, 80.0, 80.0, 15, {{0, 100, 80.0, 1}, {0, 101, 80.0, 1}},
       {{10, 100}, {20, 101}, {30, 102}}},
      {"a departure exactly the slack later boards", 80.0, 90.0, 95.0, 10, {{0, 100, 80.0, 1}, {0, 105, 90.0, 1}},
       {{10, 100}, {20, 105}, {400, 500}}},
  };
  for (const Case& c : cases) {
    McBuilder b(2);
    const auto od = b.pattern({0, 1});
    const double factors[] = {c.first, c.second, c.third};
    for (std::size_t i = 0; i < 3; ++i) b.ride(od, c.times[i].first, c.times[i].second, 1000.0f, factors[i]);
    const McFixture f = b.build();
    EXPECT_EQ(mc_profile(f, mc_query(f, 0, 1, 0), {0}, with_slack(c.slack)), c.expected) << c.name;
  }
}

// The boarding search from a row's hint finds what a binary search finds, from every hint, from none (a hint
// beyond the table) and for targets before, among and after the departures, duplicates included.
TEST(McRaptorBoarding, HintedSearchFindsTheFirstDepartureAtOrAfter) {
  std::mt19937 rng(5);
  for (int t = 0; t < 300; ++t) {
    const std::uint32_t n = rng() % 40;
    std::vector<std::uint32_t> d(n);
    for (auto& x : d) x = rng() % 30;
    std::sort(d.begin(), d.end());
    for (std::uint32_t hint = 0; hint <= n + 1; ++hint)
      for (std::uint32_t target = 0; target <= 31; ++target) {
        const auto expected = std::lower_bound(d.begin(), d.end(), target) - d.begin();
        EXPECT_EQ(lower_bound_from(d.data(), n, hint > n ? kNoEntry : hint, target), expected)
            << "n " << n << " hint " << hint << " target " << target;
      }
  }
}

TEST(McRaptorBoarding, RouteBansAndPenalties) {
  // Route 0 goes straight to D; route 1 and 2 go through M, later and cleaner.
  McBuilder b(3);
  b.ride(b.pattern({0, 2}), 10, 100, 1000.0f, 50.0);
  b.ride(b.pattern({0, 1}), 10, 50, 1000.0f, 1.0);
  b.ride(b.pattern({1, 2}), 60, 200, 1000.0f, 1.0);
  const McFixture f = b.build();
  const auto q = mc_query(f, 0, 2, 0);
  const Points both{{0, 100, 50.0, 1}, {0, 200, 2.0, 2}};
  EXPECT_EQ(mc_profile(f, q, {0}), both);
  EXPECT_EQ(mc_profile(f, q, {0}, with_penalties({kBannedRoute})), (Points{{0, 200, 2.0, 2}}));
  EXPECT_EQ(mc_profile(f, q, {0}, with_penalties({0, 0, kBannedRoute})), (Points{{0, 100, 50.0, 1}}));
  // The largest penalty is not a ban; a route past the list's end has none.
  EXPECT_EQ(mc_profile(f, q, {0}, with_penalties({kMaxRoutePenalty, kBannedRoute})), (Points{{0, 100, 50.0, 1}}));
  EXPECT_EQ(mc_profile(f, q, {0}, with_penalties({0})), both);
}

// Riders of one trip form a Pareto set over grams projected to the trip's start and penalty: a cleaner rider does
// not turn away one with a lower penalty, and an equal rider with a lower penalty takes the other's place (with
// the slack, both would otherwise reach D). O -> X on route 0 (penalised 100 s) or route 1, then X -> D.
TEST(McRaptorBoarding, RidersOfOneTripKeepTheirPenalties) {
  enum : std::uint32_t { O, X, D };
  struct Case {
    const char* name;
    double penalised, plain;  // factors of the two rides to X
    std::uint32_t slack;
    Points expected;
  };
  const Case cases[] = {
      {"the cleaner rider has the larger penalty", 1.0, 10.0, 0, {{0, 200, 2.0, 2}, {0, 200, 11.0, 2}}},
      {"equal grams, the lower penalty alone", 5.0, 5.0, 300, {{0, 200, 6.0, 2}}},
  };
  for (const Case& c : cases) {
    McBuilder b(3);
    b.ride(b.pattern({O, X}), 0, 50, 1000.0f, c.penalised);
    b.ride(b.pattern({O, X}), 0, 50, 1000.0f, c.plain);
    b.ride(b.pattern({X, D}), 100, 200, 1000.0f, 1.0);
    const McFixture f = b.build();
    ProfileOptions o = with_penalties({100, 0, 0});
    o.slack = c.slack;
    EXPECT_EQ(mc_profile(f, mc_query(f, O, D, 0), {0}, o), c.expected) << c.name;
  }
}

// At a stop the bucket keys decide, and grams only where arrival, key and rides are all equal. At bucket 25 a
// clean ride to M (1 g) ties with a dirty one (20 g) that got there first, whether that one is the bag's first
// entry or lies behind another (30 g, earlier): the clean one must replace it, however clear its key is early on.
TEST(McRaptorFixtures, ExactTiesAtAStopGoToTheGrams) {
  enum : std::uint32_t { O, M, D };
  struct Ride {
    std::uint32_t arrival;
    double factor;
  };
  const Ride tied{100, 20.0}, earlier{90, 30.0}, clean{100, 1.0};
  const std::vector<Ride> orders[] = {{tied, earlier, clean}, {earlier, tied, clean}};
  for (const auto& order : orders) {
    McBuilder b(3);
    for (const Ride& r : order) b.ride(b.pattern({O, M}), 0, r.arrival, 1000.0f, r.factor);
    b.ride(b.pattern({M, D}), 200, 300, 1000.0f, 1.0);
    const McFixture f = b.build();
    const auto q = mc_query(f, O, D, 0);
    SCOPED_TRACE(order[0].factor == tied.factor ? "the tied entry behind another" : "the tied entry first");
    EXPECT_EQ(mc_profile(f, q, {0}, coarse()), (Points{{0, 300, 2.0, 2}}));
    EXPECT_EQ(oracle_points(f, O, D, 0, 4), (Points{{0, 300, 2.0, 2}}));
  }
}

// The destination list: an exact tie keeps the entry that came first (with a slack too), fewer grams at an exact
// tie replace it, a later departure is never rejected, and an entry goes only when the newcomer beats it by the
// slack.
TEST(McRaptorSearch, DestinationListOffers) {
  auto entry = [](std::uint32_t departure, std::uint32_t arrival, std::int64_t key, double grams,
                  std::uint32_t label, std::uint32_t penalty = 0) {
    return TargetEntry{key, grams, departure, arrival, penalty, label};
  };
  struct Case {
    const char* name;
    std::vector<TargetEntry> before;
    TargetEntry n;
    std::uint32_t slack;
    bool admitted;
    std::vector<TargetEntry> after;
  };
  const TargetEntry first = entry(0, 100, 8, 1.05, 1);  // bucket 0.125
  const Case cases[] = {
      {"exact tie", {first}, entry(0, 100, 8, 1.05, 2), 0, false, {first}},
      {"exact tie, with a slack", {first}, entry(0, 100, 8, 1.05, 2), 60, false, {first}},
      {"exact tie, fewer grams", {first}, entry(0, 100, 8, 1.0, 2), 60, true, {entry(0, 100, 8, 1.0, 2)}},
      {"a later departure", {first}, entry(10, 200, 9, 2.0, 2), 0, true, {first, entry(10, 200, 9, 2.0, 2)}},
      {"earlier, but within the slack", {first}, entry(0, 50, 8, 1.0, 2), 60, true,
       {first, entry(0, 50, 8, 1.0, 2)}},
      {"the penalty counts as arrival", {first}, entry(0, 90, 8, 1.0, 2, 20), 0, false, {first}},
  };
  for (const Case& c : cases) {
    std::vector<TargetEntry> list = c.before;
    EXPECT_EQ(offer_target(list, c.n, c.slack), c.admitted) << c.name;
    EXPECT_EQ(list, c.after) << c.name;
  }
}

// A tie at the destinations found a round later, through another egress stop: equal departure, arrival (egress
// included) and key, fewer grams. The search must not prune it against the entry it ties; it replaces that entry.
TEST(McRaptorSearch, DestinationTieOneRoundLaterGoesToTheGrams) {
  enum : std::uint32_t { O, M, D1, D2 };
  McBuilder b(4);
  b.ride(b.pattern({O, D1}), 0, 40, 1000.0f, 24.0);  // 24 g, at 100 after its 60 s egress
  b.ride(b.pattern({O, M}), 0, 20, 1000.0f, 10.0);
  b.ride(b.pattern({M, D2}), 30, 100, 1000.0f, 10.0);  // 20 g in all, no egress
  const McFixture f = b.build();
  TransitQuery q = mc_query(f, O, D1, 0);
  q.egress = {{D1, 60}, {D2, 0}};
  EXPECT_EQ(mc_profile(f, q, {0}, coarse()), (Points{{0, 100, 20.0, 2}}));
  EXPECT_EQ(mc_profile(f, q, {0}), (Points{{0, 100, 20.0, 2}}));
}

TEST(McRaptorSearch, EmptyAccessAndOneRide) {
  McBuilder b(3);
  b.ride(b.pattern({0, 1}), 10, 20, 1000.0f, 1.0);
  b.ride(b.pattern({1, 2}), 30, 40, 1000.0f, 1.0);
  const McFixture f = b.build();
  auto q = mc_query(f, 0, 2, 0, 0);
  EXPECT_EQ(mc_profile(f, q, {0}), Points{});  // max_transfers 0: one ride only
  q.max_transfers = 1;
  EXPECT_EQ(mc_profile(f, q, {0}), (Points{{0, 40, 2.0, 2}}));
  q.access.clear();
  const McNetwork net = mc_network(f.view, f.tt, f.fp, f.geo, f.factors);
  McRaptorContext c = new_mcraptor_context(net, 0.125, 0, {});
  DestinationSlots none;
  run_mcraptor(c, q, 0, nullptr, none);
  EXPECT_TRUE(c.labels.empty());
}

// A trip of the day before whose last departure is exactly midnight still boards at 00:00:00 today.
TEST(McRaptorSearch, PreviousDayTripUpToMidnightBoards) {
  enum : std::uint32_t { A, B, C };
  McBuilder b(3);
  b.trip(b.pattern({A, B, C}), {{86340, 86340}, {86400, 86400}, {86400, 86400}}, {0.0f, 500.0f, 1000.0f}, 2.0);
  const McFixture f = b.build({false}, {true});
  const Points expected{{0, 0, 1.0, 1}};
  EXPECT_EQ(mc_profile(f, mc_query(f, B, C, 0), {0}), expected);
  EXPECT_EQ(oracle_points(f, B, C, 0, 4), expected);
}

// Rows whose latest departure (at any stop) is in an earlier quarter minute than a label's arrival are not queued
// for it; the quarter is rounded down on both sides, so a label arriving at 100 still boards a row that departs at
// 100 or 104 and ends at 104.
TEST(McRaptorSearch, LatestDepartureInTheLabelsQuarterMinuteBoards) {
  enum : std::uint32_t { O, M, D };
  for (const std::uint32_t departure : {100u, 104u}) {
    McBuilder b(3);
    b.ride(b.pattern({O, M}), 0, 100, 1000.0f, 1.0);
    b.ride(b.pattern({M, D}), departure, 104, 1000.0f, 1.0);
    const McFixture f = b.build();
    EXPECT_EQ(mc_profile(f, mc_query(f, O, D, 0), {0}), (Points{{0, 104, 2.0, 2}})) << departure;
  }
}

// max_transfers 254 allows the 255 rides that a label can count.
TEST(McRaptorSearch, MaxTransfers254Rides255Times) {
  constexpr std::uint32_t kRides = 255;
  McBuilder b(kRides + 1);
  for (std::uint32_t i = 0; i < kRides; ++i) b.ride(b.pattern({i, i + 1}), 10 * i, 10 * i + 5, 125.0f, 8.0);
  const McFixture f = b.build();
  EXPECT_EQ(mc_profile(f, mc_query(f, 0, kRides, 0, 254), {0}), (Points{{0, 10 * (kRides - 1) + 5, 255.0, 255}}));
  EXPECT_EQ(mc_profile(f, mc_query(f, 0, kRides, 0, 253), {0}), Points{});
}

// Rows queued for labels that all arrive after the row's last departure still count as touched, with every position
// from the first queued one, whether or not the scan visits them; a banned row counts as touched only.
TEST(McRaptorSearch, RowCountersIncludeRowsThatBoardNothing) {
  enum : std::uint32_t { O, A, B, C, K };
  McBuilder b(5);
  const auto main = b.pattern({O, A, B, C});
  b.trip(main, {{110, 110}, {120, 120}, {130, 130}, {140, 140}}, {0, 1000, 2000, 3000}, 1.0);
  // Yesterday's trip past midnight, in today's time gone before any label arrives.
  b.trip(main, {{86300, 86300}, {86350, 86350}, {86410, 86410}, {86420, 86420}}, {0, 1000, 2000, 3000}, 1.0, 1);
  // K's label arrives after the last departure; O's boards the second trip.
  const auto mixed = b.pattern({K, O, A});
  b.trip(mixed, {{0, 0}, {50, 50}, {60, 60}}, {0, 1000, 2000}, 1.0);
  b.trip(mixed, {{150, 150}, {160, 160}, {170, 170}}, {0, 1000, 2000}, 1.0);
  b.ride(b.pattern({O, B}), 105, 125, 1000.0f, 1.0);
  const McFixture f = b.build({true, false}, {false, true});
  TransitQuery q = mc_query(f, O, C, 100, 0);
  q.access = {{O, 0}, {K, 200}};
  const McNetwork net = mc_network(f.view, f.tt, f.fp, f.geo, f.factors);
  struct Case {
    const char* name;
    std::vector<std::uint32_t> penalties;
    std::uint64_t positions, riders, bag_calls;
  };
  // Rows: main today (4 positions, 3 riders), main yesterday (4, none), mixed (3 from K, 1 rider), O -> B (2, 1).
  const Case cases[] = {
      {"plain", {}, 13, 5, 5},
      {"O -> B banned", {0, 0, kBannedRoute}, 11, 4, 4},
      {"with penalties", {0, 0, 60}, 13, 5, 5},
  };
  for (const Case& c : cases) {
    McRaptorContext context = new_mcraptor_context(net, 0.125, 0, c.penalties);
    context.ride_bound = false;  // else its one round keeps only labels at C, and the counts from these rows
    DestinationSlots none;
    run_mcraptor(context, q, q.departure, nullptr, none);
    const McRaptorStats& st = context.stats;
    EXPECT_EQ(st.queue_entries, 5u) << c.name;
    EXPECT_EQ(st.lines_touched, 4u) << c.name;
    EXPECT_EQ(st.line_positions, c.positions) << c.name;
    EXPECT_EQ(st.rider_evaluations, c.riders) << c.name;
    EXPECT_EQ(st.route_bag_calls, c.bag_calls) << c.name;
  }
}

// Destination pruning at the list's least key: after round 1 the list holds D at 100 with 5 g (key 40). In round 2
// two routes reach M later, first over P1, then over P2: one in the list entry's bucket or above is pruned, whether
// M's bag is empty (before the bag call) or already turns it away (then it is no bag call); one below is kept.
TEST(McRaptorSearch, DestinationPruningAtTheLeastKey) {
  enum : std::uint32_t { O, X, M, D };
  struct Case {
    const char* name;
    double p1, p2;  // factors X -> M: 2 g to X, so 3.0 makes 5 g
    std::size_t labels;
    std::uint64_t bag_calls;
  };
  const Case cases[] = {
      {"P1 cleaner, P2 in the same bucket", 2.875, 3.0625, 4, 3},
      {"both equal", 3.0, 3.0, 3, 2},
      {"both cleaner", 2.875, 2.75, 5, 4},
      {"P1 dirtier", 4.0, 2.875, 4, 3},
  };
  for (const Case& c : cases) {
    McBuilder b(4);
    b.ride(b.pattern({O, D}), 0, 100, 1000.0f, 5.0);
    b.ride(b.pattern({O, X}), 0, 50, 1000.0f, 2.0);
    b.ride(b.pattern({X, M}), 60, 150, 1000.0f, c.p1);
    b.ride(b.pattern({X, M}), 60, 160, 1000.0f, c.p2);
    const McFixture f = b.build();
    const McNetwork net = mc_network(f.view, f.tt, f.fp, f.geo, f.factors);
    McRaptorContext context = new_mcraptor_context(net, 0.125, 0, {});
    DestinationSlots none;
    const TransitQuery q = mc_query(f, O, D, 0);
    run_mcraptor(context, q, 0, nullptr, none);
    EXPECT_EQ(context.labels.size(), c.labels) << c.name;
    EXPECT_EQ(context.stats.route_bag_calls, c.bag_calls) << c.name;
  }
}

// Without slack, a rider that the destination list turns away at one stop is turned away at every later one (it
// arrives no earlier with no fewer grams). After round 1 the list holds D at 100 with 5 g (key 40). In round 2 the
// rider from X (2 g) has 6 g at A, 150 s: turned away there. It still counts as a rider at every position it rides
// past, and a cleaner label boarding its trip further on (B, 0.5 g) takes its place and alights at C with 4.5 g.
TEST(McRaptorSearch, RidersTurnedAwayByTheDestinationList) {
  enum : std::uint32_t { O, X, A, B, C, D };
  struct Case {
    const char* name;
    bool label_at_b;
    std::size_t labels;
    std::uint64_t riders, bag_calls;
  };
  const Case cases[] = {
      // Riders: round 1 one per row, round 2 the rider from X at A, B and C.
      {"the trip rides on without riders left", false, 3, 2 + 3, 2},
      {"a later boarding of the trip", true, 5, 3 + 3, 4},
  };
  for (const Case& c : cases) {
    McBuilder b(6);
    b.ride(b.pattern({O, D}), 0, 100, 1000.0f, 5.0);
    b.ride(b.pattern({O, X}), 0, 50, 1000.0f, 2.0);
    if (c.label_at_b) b.ride(b.pattern({O, B}), 0, 55, 500.0f, 1.0);
    b.trip(b.pattern({X, A, B, C}), {{60, 60}, {150, 150}, {160, 160}, {170, 170}}, {0, 1000, 2000, 3000}, 4.0);
    const McFixture f = b.build();
    const McNetwork net = mc_network(f.view, f.tt, f.fp, f.geo, f.factors);
    McRaptorContext context = new_mcraptor_context(net, 0.125, 0, {});
    DestinationSlots none;
    run_mcraptor(context, mc_query(f, O, D, 0), 0, nullptr, none);
    EXPECT_EQ(context.labels.size(), c.labels) << c.name;
    EXPECT_EQ(context.stats.rider_evaluations, c.riders) << c.name;
    EXPECT_EQ(context.stats.route_bag_calls, c.bag_calls) << c.name;
    if (c.label_at_b) {
      const McLabel& last = context.labels.back();
      EXPECT_EQ(last.stop, C) << c.name;
      EXPECT_EQ(last.arrival, 170u) << c.name;
      EXPECT_EQ(last.grams, 4.5) << c.name;
    }
  }
}

// Footpaths leave a stop from its round's best ride labels only: at X the clean ride B beats the dirty ride A that
// arrived at the same time, so only B walks on to Y. The profiling counters show the walk left out.
TEST(McRaptorSearch, OnlyTheBestRidesOfAStopWalkOn) {
  enum : std::uint32_t { O, X, Y };
  McBuilder b(3);
  b.ride(b.pattern({O, X}), 0, 100, 1000.0f, 10.0);  // A
  b.ride(b.pattern({O, X}), 0, 100, 1000.0f, 5.0);   // B
  b.footpath(X, Y, 60);
  const McFixture f = b.build();
  const McNetwork net = mc_network(f.view, f.tt, f.fp, f.geo, f.factors);
  McRaptorContext c = new_mcraptor_context(net, 0.125, 0, {});
  DestinationSlots none;
  run_mcraptor(c, mc_query(f, O, Y, 0), 0, nullptr, none);
  ASSERT_EQ(c.target_bag.size(), 1u);
  EXPECT_EQ(c.target_bag[0].arrival, 160u);
  EXPECT_EQ(c.target_bag[0].grams, 5.0);
  EXPECT_EQ(c.stats.batch_points_offered, 2u);
  EXPECT_EQ(c.stats.batch_points_evicted, 1u);
  EXPECT_EQ(c.stats.batch_points_live, 1u);
  EXPECT_EQ(c.stats.footpath_label_edge_relaxations, 1u);
  EXPECT_EQ(c.labels.size(), 4u);  // the access, both rides, one walk
}

TEST(McRaptorSearch, JourneyLegs) {
  // A ride, a walk, a ride; the egress leg closes the journey.
  McBuilder b(4);
  b.trip(b.pattern({0, 1}), {{10, 10}, {20, 20}}, {0, 500}, 2.0);
  b.ride(b.pattern({2, 3}), 100, 150, 1000.0f, 3.0);
  b.footpath(1, 2, 40);
  const McFixture f = b.build();
  const McNetwork net = mc_network(f.view, f.tt, f.fp, f.geo, f.factors);
  for (std::uint32_t slack : {0u, 60u}) {
    McRaptorContext c = new_mcraptor_context(net, 0.125, slack, {});
    DestinationSlots none;
    auto q = mc_query(f, 0, 3, 0);
    q.egress = {{3, 7}};
    run_mcraptor(c, q, 0, nullptr, none);
    ASSERT_EQ(c.target_bag.size(), 1u);
    const Journey j = mcraptor_journey(c, c.target_bag[0]);
    const std::vector<JourneyLeg> legs{
        JourneyLeg::access(0, 0, 0),
        JourneyLeg::transit(0, 1, f.tt.trip_sources[0] == 0 ? 0u : 1u, 0, 1, 10, 20),
        JourneyLeg::transfer(1, 2, 20, 60),
        JourneyLeg::transit(0, 1, f.tt.trip_sources[0] == 0 ? 1u : 0u, 2, 3, 100, 150),
        JourneyLeg::egress(3, 150, 157),
    };
    EXPECT_EQ(j.legs, legs);
    EXPECT_EQ(j.departure, 0u);
    EXPECT_EQ(j.arrival, 157u);
    EXPECT_EQ(c.target_bag[0].grams, 4.0);
  }
}

// The differential recipe at bucket 0.125 (keys are 8 x grams exactly, every value exact): one departure equals the
// oracle; a window equals the per-pass oracle merged by departure; the per-label footpath path (a zero penalty
// forces it) equals the plain one. Negative factors included.
TEST(McRaptorDifferential, EqualsTheOracle) {
  std::uint32_t compared = 0, nonempty = 0, multidep = 0;
  for (std::uint32_t seed = 0; seed < 600; ++seed) {
    std::mt19937 rng(seed);
    const bool negative = seed % 3 == 0;
    const McFixture f = testing::random_mc_fixture(rng, negative);
    for (int k = 0; k < 4; ++k) {
      const auto from = static_cast<std::uint32_t>(rng() % 8), to = static_cast<std::uint32_t>(rng() % 8);
      const auto mt = static_cast<std::uint8_t>(rng() % 5);
      const std::uint32_t departure = (rng() % 60) * 60;
      const auto q = mc_query(f, from, to, departure, mt);
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " from " << from << " to " << to << " dep "
                                        << departure << " mt " << int{mt});
      const Points single = mc_profile(f, q, {departure});
      EXPECT_EQ(single, oracle_points(f, from, to, departure, mt));
      const auto passes = departure_passes(f.tt, q, 1800);
      const Points window = mc_profile(f, q, passes);
      EXPECT_EQ(window, testing::merged_oracle(f, from, to, passes, mt));
      std::vector<std::uint32_t> zero(f.tt.pattern_count(), 0);
      EXPECT_EQ(mc_profile(f, q, passes, with_penalties(zero)), window);
      ++compared;
      nonempty += !window.empty();
      std::set<std::uint32_t> deps;
      for (auto& p : window) deps.insert(p.departure);
      multidep += deps.size() > 1;
    }
  }
  // The networks must give the comparison something to compare: reached cells, and windows of several departures.
  EXPECT_GT(nonempty, compared / 4);
  EXPECT_GT(multidep, compared / 10);
}

// Leaving out the last round's labels that reach no destination changes no destination entry and no journey, tie
// winners included, at any bucket, with slack and penalties, over windows and several access and egress stops with
// seconds.
TEST(McRaptorDifferential, LastRoundLabelsThatReachNoDestinationLeadNowhere) {
  std::uint32_t compared = 0, pruned = 0;
  for (std::uint32_t seed = 0; seed < 400; ++seed) {
    std::mt19937 rng(seed + 9000);
    const McFixture f = testing::random_mc_fixture(rng, seed % 5 == 0);
    const McNetwork net = mc_network(f.view, f.tt, f.fp, f.geo, f.factors);
    for (int k = 0; k < 6; ++k) {
      auto q = mc_query(f, static_cast<std::uint32_t>(rng() % 8), static_cast<std::uint32_t>(rng() % 8), static_cast<std::uint32_t>(rng() % 60 * 60), static_cast<std::uint8_t>(rng() % 4));
      for (std::uint32_t n = rng() % 3; n > 0; --n) q.access.push_back({static_cast<std::uint32_t>(rng() % 8), static_cast<std::uint32_t>(rng() % 4 * 90)});
      for (std::uint32_t n = rng() % 3; n > 0; --n) q.egress.push_back({static_cast<std::uint32_t>(rng() % 8), static_cast<std::uint32_t>(rng() % 4 * 90)});
      const double bucket = std::vector<double>{0.125, 25.0, 1000.0}[rng() % 3];
      const std::uint32_t slack = rng() % 4 == 0 ? 120 : 0;
      std::vector<std::uint32_t> penalties;
      if (rng() % 4 == 0)
        for (std::uint32_t p = 0; p < f.tt.pattern_count(); ++p) penalties.push_back((rng() % 3) * 60);
      const auto passes = rng() % 2 ? std::vector<std::uint32_t>{q.departure} : departure_passes(f.tt, q, 1800);
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " query " << k);
      McRaptorContext with = new_mcraptor_context(net, bucket, slack, penalties);
      McRaptorContext without = new_mcraptor_context(net, bucket, slack, penalties);
      without.ride_bound = false;
      DestinationSlots none_with, none_without;
      for (std::uint32_t d : passes) {
        run_mcraptor(with, q, d, nullptr, none_with);
        run_mcraptor(without, q, d, nullptr, none_without);
      }
      ASSERT_EQ(with.target_bag.size(), without.target_bag.size());
      for (std::size_t i = 0; i < with.target_bag.size(); ++i) {
        TargetEntry a = with.target_bag[i], b = without.target_bag[i];
        EXPECT_EQ(mcraptor_journey(with, a), mcraptor_journey(without, b));
        a.label = b.label = 0;  // arena indices differ
        EXPECT_EQ(a, b);
      }
      ++compared;
      pruned += with.labels.size() < without.labels.size();
    }
  }
  // The bound must have left labels out often enough for the comparison to mean something.
  EXPECT_GT(pruned, compared / 20);
}

// Routes are scanned in the order the round's marked labels first reach them, and a stop's bag keeps what comes
// first (a same-key label arriving earlier evicts a cleaner one; an exact tie stays with the first). A label at X
// that could not reach D within the rides left still decides that order: marked first, it queues route B Z X Y
// before A Z, so at Z the label from B comes before the one from A. Leaving it out must not change that.
TEST(McRaptorSearch, LabelsThatCannotArriveStillOrderTheRoutes) {
  enum : std::uint32_t { O, S, X, A, B, Z, D, Y };
  struct Case {
    const char* name;
    double p_factor;
    float q_metres;
    std::uint32_t q_arrival;
    double bucket;
    std::vector<std::uint32_t> trips;  // of the one journey
  };
  const Case cases[] = {
      {"same key at bucket 25, the dirtier earlier", 20.0, 1000.0f, 800, 25.0, {0, 1, 2, 4}},
      {"5.1 g and 5.0 g in one bucket of 0.125", 1.1, 2000.0f, 800, 0.125, {0, 1, 2, 4}},
      {"an exact tie", 1.0, 2000.0f, 700, 0.125, {0, 1, 2, 4}},
  };
  for (const Case& c : cases) {
    McBuilder b(8);
    b.ride(b.pattern({O, S}), 0, 100, 1000.0f, 1.0);
    b.trip(b.pattern({S, X, A, B}), {{200, 200}, {300, 300}, {400, 400}, {500, 500}}, {0, 1000, 2000, 3000}, 1.0);
    b.trip(b.pattern({B, Z, X, Y}), {{600, 600}, {700, 700}, {800, 800}, {900, 900}}, {0, 1000, 2000, 3000},
           c.p_factor);
    b.trip(b.pattern({A, Z}), {{600, 600}, {c.q_arrival, c.q_arrival}}, {0, c.q_metres}, 1.0);
    b.ride(b.pattern({Z, D}), 900, 1000, 1000.0f, 1.0);
    const McFixture f = b.build();
    const McNetwork net = mc_network(f.view, f.tt, f.fp, f.geo, f.factors);
    const TransitQuery q = mc_query(f, O, D, 0, 3);
    for (const bool bound : {true, false}) {
      McRaptorContext context = new_mcraptor_context(net, c.bucket, 0, {});
      context.ride_bound = bound;
      DestinationSlots none;
      run_mcraptor(context, q, 0, nullptr, none);
      ASSERT_EQ(context.target_bag.size(), 1u) << c.name;
      std::vector<std::uint32_t> trips;
      for (const JourneyLeg& l : mcraptor_journey(context, context.target_bag[0]).legs)
        if (l.kind == JourneyLegKind::Transit) trips.push_back(l.trip);
      EXPECT_EQ(trips, c.trips) << c.name << (bound ? ", bound on" : ", bound off");
    }
  }
}

// Footpaths X -> Y -> D without X -> D (a shortcut set need not be closed), one ride, passes at 100 then 50: the
// last round's walk from X reaches Y first and keeps the later ride to Y out, so nothing arrives. Leaving out the
// label at X, as if it led nowhere, would keep that walk out too and let O -> Y -> D arrive at 360.
TEST(McRaptorSearch, LastRoundKeepsLabelsWhoseWalksLeadOnTowardsADestination) {
  enum : std::uint32_t { O, X, Y, D };
  McBuilder b(4);
  b.ride(b.pattern({O, X}), 100, 200, 1000.0f, 0.0);
  b.ride(b.pattern({O, Y}), 50, 300, 1000.0f, 0.0);
  b.footpath(X, Y, 60);
  b.footpath(Y, D, 60);
  const McFixture f = b.build();
  const McNetwork net = mc_network(f.view, f.tt, f.fp, f.geo, f.factors);
  const TransitQuery q = mc_query(f, O, D, 50, 0);
  for (const bool bound : {true, false}) {
    McRaptorContext context = new_mcraptor_context(net, 0.125, 0, {});
    context.ride_bound = bound;
    DestinationSlots none;
    for (const std::uint32_t d : {100u, 50u}) run_mcraptor(context, q, d, nullptr, none);
    EXPECT_TRUE(context.target_bag.empty()) << (bound ? "bound on" : "bound off");
  }
}

}  // namespace mcraptor_tests
}  // namespace pelmor

namespace pelmor {
namespace mcraptor_tests {

// The least-emissions collector: per slot the lowest grams within the budget, over all passes; in stop-slot mode
// the access label counts too, in egress-map mode it never does.
TEST(McRaptorSearch, LeastEmissionsSlots) {
  McBuilder b(3);
  const auto od = b.pattern({0, 2});
  b.ride(od, 10, 100, 1000.0f, 50.0);
  b.ride(od, 20, 400, 1000.0f, 5.0);
  const McFixture f = b.build();
  const McNetwork net = mc_network(f.view, f.tt, f.fp, f.geo, f.factors);
  const auto q = mc_query(f, 0, 2, 0);
  DestinationSlots none;
  for (std::optional<std::uint32_t> budget : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{200}}) {
    McRaptorContext c = new_mcraptor_context(net, 0.125, 0, {});
    TargetSlots t;
    t.budget = budget;
    t.stop_slots = {1, 0, 2};
    t.egress.resize(3);
    t.slots.resize(2);
    for (std::uint32_t d : {20u, 0u}) run_mcraptor(c, q, d, &t, none);
    ASSERT_TRUE(t.slots[0].set);
    EXPECT_EQ(t.slots[0].grams, 0.0);
    EXPECT_EQ(t.slots[0].travel_time, 0u);
    ASSERT_TRUE(t.slots[1].set);
    EXPECT_EQ(t.slots[1].grams, budget ? 50.0 : 5.0);
    EXPECT_EQ(t.slots[1].travel_time, budget ? 100u : 380u);
  }
  McRaptorContext c = new_mcraptor_context(net, 0.125, 0, {});
  TargetSlots t;
  t.egress_mode = true;
  t.stop_slots.assign(3, 0);
  t.egress = {{{0, 5, 1.0}}, {}, {{1, 7, 2.5}}};
  t.slots.resize(2);
  run_mcraptor(c, q, 0, &t, none);
  EXPECT_FALSE(t.slots[0].set);
  ASSERT_TRUE(t.slots[1].set);
  EXPECT_EQ(t.slots[1].grams, 5.0);
  EXPECT_EQ(t.slots[1].travel_time, 407u);
  EXPECT_EQ(t.slots[1].egress_metres, 2.5);
}

}  // namespace mcraptor_tests
}  // namespace pelmor
