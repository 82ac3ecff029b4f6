#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/routers/raptor/search.h"
#include "core/routers/tbtr/view.h"
#include "core/shortcuts/ultra.h"
#include "core/streets/graph.h"
#include "core/streets/search.h"
#include "street_fixtures.h"
#include "tbtr_helpers.h"

namespace ultra_tests {

using namespace pelmor;
using pelmor::testing::hms;
using pelmor::testing::make_timetable;
using pelmor::testing::NetPlan;
using pelmor::testing::passes;

namespace {

constexpr std::uint32_t kWholeDay = 4294967294u;

// Street inputs; the stop count comes with the timetable.
using Streets = street_fixtures::Net;

// The walking graph of a street network at 1 m/s, as the shortcut builder makes it.
Transfers walking_graph(const Streets& streets, std::uint32_t stop_count, double max_transfer_time) {
  Streets sized = streets;
  sized.stop_count = stop_count;
  StreetGraph g = sized.build();
  return pelmor::testing::footpaths(stop_count, walking_transfers(g, 1.0, max_transfer_time));
}

std::vector<Shortcut> ultra_set(const NetPlan& plan, const Transfers& walking, std::uint32_t min_departure = 0,
                                std::uint32_t max_departure = kWholeDay) {
  Timetable tt = make_timetable(plan);
  return compute_ultra_set(build_timetable_view(tt), tt, walking, min_departure, max_departure);
}

std::string show(const std::vector<Shortcut>& set) {
  std::string out;
  for (const Shortcut& s : set)
    out += "(" + std::to_string(s.from) + ", " + std::to_string(s.to) + ", " + std::to_string(s.seconds) + ", " +
           std::to_string(s.meters) + ") ";
  return out;
}

// S, Q, P, D = stops 0..3. t1 rides S 08:00 -> Q 08:10 and t2 P 08:20 -> D 08:30; Q and P lie on one 1000 m street
// at fractions 0.25 and 0.5 (250 m apart), S and D on streets of their own. Stops 4 and 5 are spares: 4 stands on
// S's spot, 5 at fraction 0.875 of the long street.
constexpr std::uint32_t S = 0, Q = 1, P = 2, D = 3, S2 = 4, P2 = 5;

Streets fixture_streets() {
  Streets s;
  s.vertex_count = 6;
  s.edges = {{0, 1, 1000.0}, {2, 3, 10.0}, {4, 5, 10.0}};
  s.links = {{0.25, 0.0, Q, 0}, {0.5, 0.0, P, 0}, {0.5, 0.0, S, 1}, {0.5, 0.0, D, 2},
             {0.5, 0.0, S2, 1}, {0.875, 0.0, P2, 0}};
  return s;
}

NetPlan fixture_plan(std::vector<std::vector<std::uint32_t>> patterns, std::vector<std::vector<std::uint32_t>> times) {
  NetPlan plan;
  plan.stops = 6;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    // Trips over the same stops share a pattern.
    auto same = std::find(plan.patterns.begin(), plan.patterns.end(), patterns[i]);
    if (same == plan.patterns.end()) same = plan.patterns.insert(same, patterns[i]);
    std::vector<StopTime> st;
    for (std::uint32_t t : times[i]) st.push_back({t, t});
    plan.trips.push_back({static_cast<std::uint32_t>(same - plan.patterns.begin()), st, 0});
  }
  return plan;
}

TEST(Ultra, HandCheckedFixture) {
  const Transfers walking = walking_graph(fixture_streets(), 6, 600.0);
  const Shortcut qp{Q, P, 250, 250.0};
  struct Case {
    std::string name;
    std::vector<std::vector<std::uint32_t>> patterns;
    std::vector<std::vector<std::uint32_t>> times;
    std::uint32_t min_departure = 0, max_departure = kWholeDay;
    std::vector<Shortcut> expected;
  };
  const std::vector<std::uint32_t> t1{hms(8, 0), hms(8, 10)}, t2{hms(8, 20), hms(8, 30)};
  const std::vector<Case> cases = {
      {"two rides", {{S, Q}, {P, D}}, {t1, t2}, 0, kWholeDay, {qp}},
      // A direct trip as the witness: strictly earlier or equal arrival leaves nothing to add.
      {"witness 08:25", {{S, Q}, {P, D}, {S, D}}, {t1, t2, {hms(8, 0), hms(8, 25)}}, 0, kWholeDay, {}},
      {"witness 08:30", {{S, Q}, {P, D}, {S, D}}, {t1, t2, {hms(8, 0), hms(8, 30)}}, 0, kWholeDay, {}},
      {"witness 08:31", {{S, Q}, {P, D}, {S, D}}, {t1, t2, {hms(8, 0), hms(8, 31)}}, 0, kWholeDay, {qp}},
      // The window bounds the time the source is left, both ends inclusive.
      {"window at 08:00", {{S, Q}, {P, D}}, {t1, t2}, 28800, 28800, {qp}},
      {"window from 08:00:01", {{S, Q}, {P, D}}, {t1, t2}, 28801, 28801, {}},
      {"window from 08:00:01 on", {{S, Q}, {P, D}}, {t1, t2}, 28801, kWholeDay, {}},
      {"window up to 07:59:59", {{S, Q}, {P, D}}, {t1, t2}, 0, 28799, {}},
      // A trip leaving the source at 00:00:00 is caught by leaving at 0.
      {"leaving at midnight", {{S, Q}, {P, D}}, {{0, hms(0, 10)}, {hms(0, 20), hms(0, 30)}}, 0, 0, {qp}},
      // Changing where the first ride ends needs no walk.
      {"change at the alight stop", {{S, Q}, {Q, D}}, {t1, t2}, 0, kWholeDay, {}},
      // 625 s apart, over the 600 s limit of one edge, but two edges chain through P.
      {"chained edges", {{S, Q}, {P2, D}}, {t1, {hms(8, 30), hms(8, 40)}}, 0, kWholeDay, {{Q, P2, 625, 625.0}}},
      // The first ride leaves from the stop on S's spot: S's search stands for both.
      {"zero-second group", {{S2, Q}, {P, D}}, {t1, t2}, 0, kWholeDay, {qp}},
      // The second trip leaves before the walk can reach it.
      {"too late to change", {{S, Q}, {P, D}}, {t1, {hms(8, 14), hms(8, 30)}}, 0, kWholeDay, {}},
  };
  for (const Case& c : cases) {
    auto got = ultra_set(fixture_plan(c.patterns, c.times), walking, c.min_departure, c.max_departure);
    EXPECT_EQ(got, c.expected) << c.name << ": " << show(got);
  }
}

TEST(Ultra, ZeroSecondGroupIsSearchedOnceFromItsSmallestStop) {
  const Transfers walking = walking_graph(fixture_streets(), 6, 600.0);
  const auto reps = stop_representatives(walking, 6);
  EXPECT_EQ(reps, (std::vector<std::uint32_t>{0, 1, 2, 3, 0, 5}));
  Timetable tt = make_timetable(fixture_plan({{S2, Q}, {P, D}}, {{hms(8, 0), hms(8, 10)}, {hms(8, 20), hms(8, 30)}}));
  DayView view = build_timetable_view(tt);
  UltraScratch scratch(view, tt, walking, reps);
  EXPECT_TRUE(ultra_search_source(scratch, S2, 0, kWholeDay).empty());
  EXPECT_EQ(ultra_search_source(scratch, S, 0, kWholeDay), (std::vector<Shortcut>{{Q, P, 250, 250.0}}));
}

// The walks' queue against an ordinary heap, as the walks use it: a batch pushed before the first pop, then after
// every pop entries no earlier than it (the same second with lower stops included, and times far beyond the
// bucketed range or near the largest time); reused after clear(), also when left non-empty.
TEST(Ultra, TimeQueuePopsInTimeThenStopOrder) {
  std::mt19937 rng(3);
  TimeQueue queue;
  const std::uint32_t steps[] = {0, 0, 1, 7, 600, 1023, 1024, 1025, 5000, 90000};
  for (int round = 0; round < 40; ++round) {
    queue.clear();
    using Entry = std::pair<std::uint32_t, std::uint32_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> expected;
    std::set<Entry> pushed;
    auto push = [&](std::uint32_t time, std::uint32_t stop) {
      if (!pushed.insert({time, stop}).second) return;
      queue.push(time, stop);
      expected.push({time, stop});
    };
    const std::uint32_t base = round % 4 == 3 ? 4294960000u : std::uniform_int_distribution<std::uint32_t>(0, 90000)(rng);
    for (int i = 0; i < 30; ++i)
      push(base + std::uniform_int_distribution<std::uint32_t>(0, 3000)(rng), rng() % 50);
    const int pops = round % 5 == 4 ? 20 : 1 << 30;  // some rounds stop early and leave entries queued
    for (int i = 0; i < pops && !expected.empty(); ++i) {
      ASSERT_FALSE(queue.empty());
      const Entry got = queue.pop();
      ASSERT_EQ(got, expected.top()) << "round " << round << " pop " << i;
      expected.pop();
      for (int k = rng() % 3; k > 0; --k) {
        const std::uint64_t t = std::uint64_t{got.first} + steps[rng() % std::size(steps)];
        if (t <= 4294967294u && pushed.size() < 400) push(static_cast<std::uint32_t>(t), rng() % 50);
      }
    }
    if (pops > 1000) {
      EXPECT_TRUE(queue.empty());
    }
  }
}

TEST(Ultra, Representatives) {
  auto reps = [](std::uint32_t n, std::vector<TransferRow> rows) {
    return stop_representatives(pelmor::testing::footpaths(n, rows), n);
  };
  // Both ways at 0 s joins, also along a chain; one way, a self-edge or 1 s joins nothing.
  EXPECT_EQ(reps(5, {{4, 2, 0, 0.0}, {2, 4, 0, 0.0}, {2, 3, 0, 0.0}, {3, 2, 0, 0.0}}),
            (std::vector<std::uint32_t>{0, 1, 2, 2, 2}));
  EXPECT_EQ(reps(4, {{3, 1, 0, 0.0}, {1, 3, 0, 0.0}, {1, 0, 0, 0.0}, {0, 1, 0, 0.0}}),
            (std::vector<std::uint32_t>{0, 0, 2, 0}));
  EXPECT_EQ(reps(3, {{0, 1, 0, 0.0}, {1, 2, 0, 0.0}, {2, 1, 1, 0.0}}), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(reps(2, {}), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(reps(0, {}).empty());
}

TEST(Ultra, WalkingSecondsAndDepartureGroups) {
  const Transfers walking = walking_graph(fixture_streets(), 6, 600.0);
  const std::uint32_t U = kUnreached;
  EXPECT_EQ(transfer_dijkstra(walking, Q, 6), (std::vector<std::uint32_t>{U, 0, 250, U, U, 625}));
  EXPECT_EQ(transfer_dijkstra(walking, S2, 6), (std::vector<std::uint32_t>{0, U, U, U, 0, U}));

  // From Q: the row [P, Q, D] boards at P (250 s away) and at Q; the row [Q, P, D] only at Q, since P is farther
  // than Q up the row. Trips are listed by the time Q is left, latest first; each group holds the boardings that
  // become catchable at its time.
  Timetable tt = make_timetable(fixture_plan(
      {{P, Q, D}, {Q, P, D}, {Q, P, D}},
      {{hms(9, 0), hms(9, 5), hms(9, 9)}, {hms(9, 2), hms(9, 3), hms(9, 9)}, {hms(9, 10), hms(9, 15), hms(9, 20)}}));
  DayView view = build_timetable_view(tt);
  ASSERT_EQ(view.row_count(), 2u);  // the two [Q, P, D] trips share a row
  const auto walk = transfer_dijkstra(walking, Q, 6);
  const auto reps = stop_representatives(walking, 6);
  const std::uint32_t a = tt.pattern_stops_of(view.row_patterns[0])[0] == P ? 0 : 1, b = 1 - a;
  auto groups = [&](std::uint32_t lo, std::uint32_t hi) {
    return source_departure_groups(view, tt, walk, Q, reps, lo, hi);
  };
  // Times: row a at P 32150 (no mark), at Q 32700; row b at Q 32520 and 33000.
  EXPECT_EQ(groups(0, kWholeDay), (std::vector<DepartureGroup>{
                                      {33000, {{b, 0}}}, {32700, {{a, 1}}}, {32520, {{b, 0}}}}));
  // The window bounds the time Q is left: at 32150 only P's boarding is catchable, which is no departure from Q.
  EXPECT_EQ(groups(32150, 32150), std::vector<DepartureGroup>{});
  EXPECT_EQ(groups(32520, 32700), (std::vector<DepartureGroup>{{32700, {{a, 1}}}, {32520, {{b, 0}}}}));
}

// ---- Differential check on random networks --------------------------------------------------------------------

// Multi-source Dijkstra in seconds over the walking graph: every stop's earliest arrival on foot from the given
// arrivals, unbounded (any number of edges).
std::vector<std::uint32_t> walk_closure(const Transfers& walking, std::vector<std::uint32_t> arrival) {
  using Item = std::pair<std::uint32_t, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
  for (std::uint32_t s = 0; s < arrival.size(); ++s)
    if (arrival[s] != kUnreached) heap.push({arrival[s], s});
  while (!heap.empty()) {
    auto [t, v] = heap.top();
    heap.pop();
    if (t > arrival[v]) continue;
    for (const Transfer& e : walking.from(v))
      if (saturating_add(t, e.duration) < arrival[e.to]) {
        arrival[e.to] = saturating_add(t, e.duration);
        heap.push({arrival[e.to], e.to});
      }
  }
  return arrival;
}

void lower(std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::min(a[i], b[i]);
}

// Round-based reference with unrestricted walking: from the source on foot, then per round every trip ridden
// from wherever it can be caught, then a full walk. Row k: earliest arrival at each stop, ending on foot, with at
// most k rides.
std::vector<std::vector<std::uint32_t>> reference_rounds(const Timetable& tt, const Transfers& walking,
                                                         std::uint32_t source, std::uint32_t departure,
                                                         std::uint32_t rounds) {
  std::vector<std::uint32_t> start(tt.stop_count, kUnreached);
  start[source] = departure;
  std::vector<std::uint32_t> board = walk_closure(walking, start);
  std::vector<std::vector<std::uint32_t>> out{board};
  std::vector<std::uint32_t> best = board;
  for (std::uint32_t k = 1; k <= rounds; ++k) {
    std::vector<std::uint32_t> ride(tt.stop_count, kUnreached);
    for (std::uint32_t trip = 0; trip < tt.trip_count(); ++trip) {
      auto stops = tt.pattern_stops_of(tt.trip_patterns[trip]);
      auto times = tt.trip_stop_times(trip);
      bool on = false;
      for (std::size_t i = 0; i < stops.size(); ++i) {
        if (on) ride[stops[i]] = std::min(ride[stops[i]], times[i].arrival);
        if (i + 1 < stops.size() && board[stops[i]] <= times[i].departure) on = true;
      }
    }
    const auto walked = walk_closure(walking, ride);
    lower(board, walked);
    lower(best, walked);
    out.push_back(best);
  }
  return out;
}

// The same over a footpath set: the project's RAPTOR with the source's whole walk as access, one hop of
// footpaths between rides, and a full walk after the last ride.
std::vector<std::vector<std::uint32_t>> footpath_rounds(const Timetable& tt, const Transfers& walking,
                                                        const Transfers& footpaths, std::uint32_t source,
                                                        std::uint32_t departure, std::uint32_t rounds) {
  std::vector<std::uint32_t> start(tt.stop_count, kUnreached);
  start[source] = 0;
  const auto access = walk_closure(walking, start);
  TransitQuery q;
  for (std::uint32_t s = 0; s < tt.stop_count; ++s)
    if (access[s] != kUnreached) q.access.push_back({s, access[s]});
  q.active_today = {true};
  q.departure = departure;
  std::vector<std::vector<std::uint32_t>> out;
  for (std::uint32_t k = 0; k <= rounds; ++k) {
    std::vector<std::uint32_t> arrivals(tt.stop_count, kUnreached);
    if (k == 0) {
      for (std::uint32_t s = 0; s < tt.stop_count; ++s) arrivals[s] = saturating_add(departure, access[s]);
    } else {
      q.max_transfers = static_cast<std::uint8_t>(k - 1);
      TimeRow row = raptor_earliest_arrivals(tt, footpaths, q);
      for (std::uint32_t s = 0; s < tt.stop_count; ++s) arrivals[s] = row[s].value_or(kUnreached);
    }
    out.push_back(walk_closure(walking, arrivals));
  }
  return out;
}

struct RandomCase {
  NetPlan plan;
  Streets streets;
};

// Streets in quarter metres with links at eighths, so every walk's metres are exact; a few stops share a spot
// (zero-second groups) and some have no link. Trips of one service, some with zero-second hops and dwells.
RandomCase random_case(std::mt19937& rng, std::uint32_t stops, std::uint32_t patterns) {
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  RandomCase c;
  c.streets.vertex_count = stops + 4;
  for (std::uint32_t v = 1; v < c.streets.vertex_count; ++v)
    c.streets.edges.push_back({pick(v), v, 0.25 * pick(500)});
  for (std::uint32_t e = 0; e < stops / 2; ++e)
    c.streets.edges.push_back({pick(c.streets.vertex_count), pick(c.streets.vertex_count), 0.25 * pick(500)});
  const auto edges = static_cast<std::uint32_t>(c.streets.edges.size());
  for (std::uint32_t s = 0; s < stops; ++s) {
    if (pick(8) == 0) continue;  // no link: never walks
    if (s > 0 && pick(6) == 0) {
      StopLink twin = c.streets.links.back();
      twin.stop = s;
      c.streets.links.push_back(twin);
    } else {
      c.streets.links.push_back({0.125 * pick(9), pick(3) == 0 ? 0.0 : 0.5 * pick(40), s, pick(edges)});
    }
  }
  c.plan.stops = stops;
  for (std::uint32_t p = 0; p < patterns; ++p) {
    std::vector<std::uint32_t> seq;
    const std::uint32_t len = 2 + pick(4);
    for (std::uint32_t i = 0; i < len; ++i) seq.push_back(pick(stops));
    c.plan.patterns.push_back(seq);
    for (std::uint32_t t = 1 + pick(4); t > 0; --t) {
      std::uint32_t clock = hms(8, 0) + 30 * pick(120);
      std::vector<StopTime> st;
      for (std::uint32_t i = 0; i < len; ++i) {
        if (i > 0) clock += pick(5) == 0 ? 0 : 30 * (1 + pick(12));
        const std::uint32_t dwell = pick(4) == 0 ? 30 * pick(3) : 0;
        st.push_back({clock, clock + dwell});
        clock += dwell;
      }
      c.plan.trips.push_back({p, st, 0});
    }
  }
  return c;
}

// The times worth leaving a source at: each departure less the walk to it, and a second either side.
std::vector<std::uint32_t> departures_from(const Timetable& tt, const std::vector<std::uint32_t>& walk) {
  std::set<std::uint32_t> out;
  for (std::uint32_t trip = 0; trip < tt.trip_count(); ++trip) {
    auto stops = tt.pattern_stops_of(tt.trip_patterns[trip]);
    auto times = tt.trip_stop_times(trip);
    for (std::size_t i = 0; i + 1 < stops.size(); ++i) {
      const std::uint32_t w = walk[stops[i]];
      if (w == kUnreached || times[i].departure < w + 1) continue;
      for (std::uint32_t t : {times[i].departure - w - 1, times[i].departure - w, times[i].departure - w + 1}) out.insert(t);
    }
  }
  return {out.begin(), out.end()};
}

// What a whole-day set promises: for a journey that leaves any stop at any time, walks freely at its start and
// end, and rides at most k times, RAPTOR relaxing only the shortcuts between rides finds the same earliest arrival
// at every stop as walking the whole walking graph between rides, for every k. (All trips of one service on one
// day, none after midnight: the dateless computation assumes both.) A narrower window promises no such thing for
// the journeys leaving in it: a transfer after a ride boarded later than the window's end comes from a search
// outside the window. Only whole-day sets are ever relaxed.
TEST(Ultra, ShortcutsGiveTheArrivalsOfUnrestrictedWalking) {
  std::mt19937 rng(2024);
  constexpr std::uint32_t kRounds = 4;
  std::size_t shortcuts_seen = 0, chained = 0, compared = 0;
  for (int round = 0; round < 12; ++round) {
    const RandomCase c = random_case(rng, 14 + round, 10 + round);
    const Timetable tt = make_timetable(c.plan);
    const Transfers walking = walking_graph(c.streets, tt.stop_count, 90.0);
    const DayView view = build_timetable_view(tt);
    const auto set = compute_ultra_set(view, tt, walking, 0, kWholeDay);
    std::vector<TransferRow> rows;
    for (const Shortcut& s : set) {
      rows.push_back({s.from, s.to, s.seconds, s.meters});
      EXPECT_NE(s.from, s.to);
      const auto walk = transfer_dijkstra(walking, s.from, tt.stop_count);
      EXPECT_EQ(s.seconds, walk[s.to]) << s.from << " -> " << s.to;
      chained += s.seconds > 90;
    }
    shortcuts_seen += set.size();
    const Transfers footpaths = pelmor::testing::footpaths(tt.stop_count, rows);
    for (std::uint32_t source = 0; source < tt.stop_count; ++source) {
      const auto walk = transfer_dijkstra(walking, source, tt.stop_count);
      for (std::uint32_t departure : departures_from(tt, walk)) {
        const auto expected = reference_rounds(tt, walking, source, departure, kRounds);
        const auto got = footpath_rounds(tt, walking, footpaths, source, departure, kRounds);
        ++compared;
        for (std::uint32_t k = 0; k <= kRounds; ++k)
          ASSERT_EQ(got[k], expected[k])
              << "network " << round << " source " << source << " departure " << departure << " rides " << k;
      }
    }
  }
  // Enough happened to mean something: shortcuts, some of them over chained edges, and many journeys.
  EXPECT_GT(shortcuts_seen, 100u);
  EXPECT_GT(chained, 5u);
  EXPECT_GT(compared, 2000u);
}

TEST(Ultra, SameSetOnOneThreadAndOnMany) {
  std::mt19937 rng(99);
  const RandomCase c = random_case(rng, 160, 220);
  const Timetable tt = make_timetable(c.plan);
  const Transfers walking = walking_graph(c.streets, tt.stop_count, 120.0);
  const DayView view = build_timetable_view(tt);
  std::vector<Shortcut> serial;
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    serial = compute_ultra_set(view, tt, walking, 0, kWholeDay);
  }
  const auto parallel = compute_ultra_set(view, tt, walking, 0, kWholeDay);
  EXPECT_GT(serial.size(), 200u);
  EXPECT_EQ(serial, parallel);
  EXPECT_TRUE(std::is_sorted(serial.begin(), serial.end(), [](const Shortcut& a, const Shortcut& b) {
    return std::pair(a.from, a.to) < std::pair(b.from, b.to);
  }));
  EXPECT_EQ(std::adjacent_find(serial.begin(), serial.end(),
                               [](const Shortcut& a, const Shortcut& b) { return a.from == b.from && a.to == b.to; }),
            serial.end());
}

// A digest of every field of a set, metres by their bits.
std::uint64_t digest(const std::vector<Shortcut>& set) {
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8) h = (h ^ (v & 0xff)) * 1099511628211ull;
  };
  for (const Shortcut& s : set) {
    mix(s.from);
    mix(s.to);
    mix(s.seconds);
    mix(std::bit_cast<std::uint64_t>(s.meters));
  }
  return h;
}

// The search's bookkeeping was made cheaper without changing what it finds: these sets, edges, seconds, metres and
// order alike, are the ones the first implementation produced.
TEST(Ultra, SameSetsAsTheFirstImplementation) {
  struct Case {
    std::uint32_t seed, stops, patterns;
    double max_transfer_time;
    std::uint32_t min_departure, max_departure;
    std::size_t size;
    std::uint64_t digest;
  };
  const Case cases[] = {
      {7, 120, 300, 90.0, 0, kWholeDay, 1926, 0xc8bc2f5c3955e61full},
      {8, 200, 500, 150.0, 0, kWholeDay, 8087, 0xb3a0c950b089875bull},
      {9, 300, 600, 120.0, hms(8, 20), hms(8, 50), 11158, 0xfba0d28b637d78b7ull},
      {10, 400, 900, 200.0, 0, kWholeDay, 27764, 0x96665bc7a4820a51ull},
  };
  for (const Case& k : cases) {
    std::mt19937 rng(k.seed);
    const RandomCase c = random_case(rng, k.stops, k.patterns);
    const Timetable tt = make_timetable(c.plan);
    const Transfers walking = walking_graph(c.streets, tt.stop_count, k.max_transfer_time);
    const auto set = compute_ultra_set(build_timetable_view(tt), tt, walking, k.min_departure, k.max_departure);
    EXPECT_EQ(set.size(), k.size) << "seed " << k.seed;
    EXPECT_EQ(digest(set), k.digest) << "seed " << k.seed;
  }
}

TEST(Ultra, EmptyInputs) {
  NetPlan none;
  none.stops = 3;
  const Transfers walking = pelmor::testing::footpaths(3, {{0, 1, 10, 10.0}, {1, 0, 10, 10.0}});
  EXPECT_TRUE(ultra_set(none, walking).empty());
  NetPlan nothing;
  EXPECT_TRUE(ultra_set(nothing, Transfers::empty(0)).empty());
}

}  // namespace

}  // namespace ultra_tests
