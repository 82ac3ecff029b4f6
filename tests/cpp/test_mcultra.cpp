#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/mcultra.h"
#include "core/routers/tbtr/view.h"
#include "core/ultra.h"
#include "mc_fixtures.h"
#include "tbtr_helpers.h"

using namespace pelmor;
using pelmor::testing::hms;
using pelmor::testing::kNaN;
using pelmor::testing::McBuilder;
using pelmor::testing::McFixture;

namespace {

constexpr std::uint32_t kWholeDay = 4294967294u;

std::string show(const std::vector<Shortcut>& set) {
  std::string out;
  for (const Shortcut& s : set)
    out += "(" + std::to_string(s.from) + ", " + std::to_string(s.to) + ", " + std::to_string(s.seconds) + ", " +
           std::to_string(s.meters) + ") ";
  return out;
}

Transfers walks(std::uint32_t stops, const std::vector<TransferRow>& rows) {
  return pelmor::testing::footpaths(stops, rows);
}

std::vector<Shortcut> mcultra_set(const McFixture& f, const Transfers& walking, std::uint32_t min_departure = 0,
                                  std::uint32_t max_departure = kWholeDay) {
  const DayView view = build_timetable_view(f.tt);
  return compute_mcultra_set(view, f.tt, walking, f.geo, f.factors, min_departure, max_departure);
}

std::vector<Shortcut> ultra_set(const McFixture& f, const Transfers& walking) {
  const DayView view = build_timetable_view(f.tt);
  return compute_ultra_set(view, f.tt, walking, 0, kWholeDay);
}

TEST(McUltraBag, MarkedLabelsLoseExactTiesAndNeverShareAKey) {
  // (arrival, grams, marked) offered in order; the bag that remains, as (arrival, grams, marked).
  struct Case {
    std::string name;
    std::vector<std::tuple<std::uint32_t, double, bool>> offers;
    std::vector<bool> admitted;
    std::vector<std::tuple<std::uint32_t, double, bool>> bag;
  };
  const std::vector<Case> cases = {
      {"unmarked displaces a marked tie", {{10, 1.0, true}, {10, 1.0, false}}, {true, true}, {{10, 1.0, false}}},
      {"marked loses to an unmarked tie", {{10, 1.0, false}, {10, 1.0, true}}, {true, false}, {{10, 1.0, false}}},
      {"marked loses to a marked tie", {{10, 1.0, true}, {10, 1.0, true}}, {true, false}, {{10, 1.0, true}}},
      {"unmarked loses to an unmarked tie", {{10, 1.0, false}, {10, 1.0, false}}, {true, false}, {{10, 1.0, false}}},
      {"-0.0 ties 0.0", {{10, 0.0, true}, {10, -0.0, false}}, {true, true}, {{10, -0.0, false}}},
      {"incomparable labels stay in order",
       {{10, 2.0, true}, {12, 1.0, false}, {11, 1.5, true}},
       {true, true, true},
       {{10, 2.0, true}, {12, 1.0, false}, {11, 1.5, true}}},
      {"a better label removes every one it dominates",
       {{10, 2.0, true}, {12, 1.0, false}, {10, 1.0, true}},
       {true, true, true},
       {{10, 1.0, true}}},
      {"a worse label is rejected", {{10, 1.0, true}, {11, 1.0, false}}, {true, false}, {{10, 1.0, true}}},
  };
  for (const Case& c : cases) {
    std::vector<DestinationLabel> dest;
    std::vector<TransferLabel> transfer;
    for (std::size_t i = 0; i < c.offers.size(); ++i) {
      auto [arrival, grams, mark] = c.offers[i];
      DestinationLabel d;
      d.candidate = mark;
      d.arrival = arrival;
      d.grams = grams;
      TransferLabel t;
      t.flagged = mark;
      t.arrival = arrival;
      t.grams = grams;
      EXPECT_EQ(offer_label(dest, d), c.admitted[i]) << c.name << " offer " << i;
      EXPECT_EQ(offer_label(transfer, t), c.admitted[i]) << c.name << " offer " << i;
    }
    std::vector<std::tuple<std::uint32_t, double, bool>> got_d, got_t;
    for (const auto& l : dest) got_d.emplace_back(l.arrival, l.grams, l.candidate);
    for (const auto& l : transfer) got_t.emplace_back(l.arrival, l.grams, l.flagged);
    EXPECT_EQ(got_d, c.bag) << c.name;
    EXPECT_EQ(got_t, c.bag) << c.name;
    for (std::size_t i = 0; i < got_d.size(); ++i)  // bit patterns too: the -0.0 label replaced the 0.0 one
      EXPECT_EQ(std::signbit(std::get<1>(got_d[i])), std::signbit(std::get<1>(c.bag[i]))) << c.name;
  }
}

// The search's arrival-ordered bags against the plain one: random offers with many exact ties (grams on a coarse
// grid, -0.0 beside 0.0, now and then NaN, marked and unmarked) must be admitted alike and leave the same labels.
TEST(McUltraBag, ArrivalOrderedBagKeepsTheSameLabels) {
  std::mt19937 rng(7);
  const auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  const auto key = [](const DestinationLabel& l) {
    return std::tuple(l.arrival, std::bit_cast<std::uint64_t>(l.grams), l.candidate, l.origin);
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<DestinationLabel> plain, ordered;
    for (std::uint32_t i = 0; i < 40; ++i) {
      DestinationLabel l;
      l.candidate = pick(2) == 0;
      l.arrival = 100 + pick(12);
      const std::uint32_t g = pick(14);
      l.grams = g == 0 ? -0.0 : g == 13 ? kNaN : 0.5 * (g - 1);
      l.origin = i;  // tells the labels apart
      ASSERT_EQ(offer_label(plain, l), offer_label_by_arrival(ordered, l)) << "round " << round << " offer " << i;
      const auto nan = std::find_if(ordered.begin(), ordered.end(), [](const auto& e) { return std::isnan(e.grams); });
      ASSERT_TRUE(std::all_of(nan, ordered.end(), [](const auto& e) { return std::isnan(e.grams); }));
      // Strictly rising arrivals: a bag never holds two labels of one arrival.
      ASSERT_EQ(std::adjacent_find(ordered.begin(), nan, [](const auto& x, const auto& y) {
                  return x.arrival >= y.arrival;
                }), nan);
    }
    std::vector<std::tuple<std::uint32_t, std::uint64_t, bool, std::uint32_t>> a, b;
    for (const auto& l : plain) a.push_back(key(l));
    for (const auto& l : ordered) b.push_back(key(l));
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    ASSERT_EQ(a, b) << "round " << round;
  }
}

// S, Q, P, D = stops 0..3 (4 spares, 5 stands on S's spot). t1 rides S 08:00 -> Q 08:10 and t2 P 08:20 -> D 08:30,
// 1000 m each at 1 g/pkm; Q -> P is a 250 s, 250 m walk. A direct S -> D trip over 2000 m is the witness.
constexpr std::uint32_t S = 0, Q = 1, P = 2, D = 3, S2 = 5;

Transfers fixture_walks() {
  return walks(6, {{Q, P, 250, 250.0}, {P, Q, 250, 250.0}, {S, S2, 0, 0.0}, {S2, S, 0, 0.0}});
}

struct FixtureTrip {
  std::vector<std::uint32_t> stops;
  std::vector<std::uint32_t> times;
  std::vector<float> metres;
  double factor;
  std::uint32_t service = 0;
};

McFixture fixture(const std::vector<FixtureTrip>& trips) {
  McBuilder b(6);
  std::vector<std::vector<std::uint32_t>> patterns;
  std::vector<std::uint32_t> ids;
  for (const FixtureTrip& t : trips) {
    auto same = std::find(patterns.begin(), patterns.end(), t.stops);
    std::uint32_t p;
    if (same == patterns.end()) {
      p = b.pattern(t.stops);
      patterns.push_back(t.stops);
      ids.push_back(p);
    } else {
      p = ids[same - patterns.begin()];
    }
    std::vector<StopTime> st;
    for (std::uint32_t x : t.times) st.push_back({x, x});
    b.trip(p, st, t.metres, t.factor, t.service);
  }
  return b.build();
}

TEST(McUltra, HandCheckedFixture) {
  const Transfers walking = fixture_walks();
  const Shortcut qp{Q, P, 250, 250.0};
  const FixtureTrip t1{{S, Q}, {hms(8, 0), hms(8, 10)}, {0, 1000}, 1.0};
  const FixtureTrip t2{{P, D}, {hms(8, 20), hms(8, 30)}, {0, 1000}, 1.0};
  auto direct = [](std::uint32_t arrival, double factor) {
    return FixtureTrip{{S, D}, {hms(8, 0), arrival}, {0, 2000}, factor};
  };
  struct Case {
    std::string name;
    std::vector<FixtureTrip> trips;
    std::vector<Shortcut> expected;
    std::uint32_t min_departure = 0, max_departure = kWholeDay;
  };
  FixtureTrip t2_other_day = t2;
  t2_other_day.service = 1;  // runs on no day of the fixture's calendar
  FixtureTrip t1_nan = t1, t2_nan = t2;
  t1_nan.factor = kNaN;
  t2_nan.factor = kNaN;
  const std::vector<Case> cases = {
      {"two rides", {t1, t2}, {qp}},
      // Faster but dirtier (200 g against 2 g): the two rides stay Pareto-optimal.
      {"dirty direct trip", {t1, t2, direct(hms(8, 25), 100.0)}, {qp}},
      // Faster and cleaner (1 g), or as fast with equal grams: nothing to add.
      {"clean direct trip", {t1, t2, direct(hms(8, 25), 0.5)}, {}},
      {"tied direct trip", {t1, t2, direct(hms(8, 30), 1.0)}, {}},
      // Slower and cleaner: the two rides still win on time.
      {"slow clean direct trip", {t1, t2, direct(hms(8, 31), 0.5)}, {qp}},
      // A trip without a finite factor is never ridden.
      {"first ride without a factor", {t1_nan, t2}, {}},
      {"second ride without a factor", {t1, t2_nan}, {}},
      {"no factors at all", {t1_nan, t2_nan}, {}},
      // Every trip counts, whatever its service days.
      {"a trip of another service", {t1, t2_other_day}, {qp}},
      // The window bounds the time the source is left, both ends inclusive.
      {"window at 08:00", {t1, t2}, {qp}, hms(8, 0), hms(8, 0)},
      {"window from 08:00:01", {t1, t2}, {}, hms(8, 0) + 1, kWholeDay},
      {"window up to 07:59:59", {t1, t2}, {}, 0, hms(8, 0) - 1},
      // Changing where the first ride ends needs no walk.
      {"change at the alight stop", {t1, {{Q, D}, {hms(8, 20), hms(8, 30)}, {0, 1000}, 1.0}}, {}},
      // The first ride leaves from the stop on S's spot: S's search stands for both.
      {"zero-second group", {{{S2, Q}, {hms(8, 0), hms(8, 10)}, {0, 1000}, 1.0}, t2}, {qp}},
  };
  for (const Case& c : cases) {
    const McFixture f = fixture(c.trips);
    auto got = mcultra_set(f, walking, c.min_departure, c.max_departure);
    EXPECT_EQ(got, c.expected) << c.name << ": " << show(got);
  }
  // The time-only set has nothing to add where the dirty direct trip is faster.
  EXPECT_TRUE(ultra_set(fixture({t1, t2, direct(hms(8, 25), 100.0)}), walking).empty());
}

// The boardable trips of a row follow distance changes: after a trip measured over 10 km at 10 g/pkm, a later one
// measured over 2 km at 20 g/pkm is the cleaner ride (40 g against 100 g) and is boarded too.
TEST(McUltra, CleanerTripChainFollowsDistanceChanges) {
  const Transfers walking = fixture_walks();
  const FixtureTrip t1{{S, Q}, {hms(8, 0), hms(8, 10)}, {0, 1000}, 1.0};
  const FixtureTrip c1{{P, D}, {hms(8, 20), hms(8, 30)}, {0, 10000}, 10.0};
  const FixtureTrip c2{{P, D}, {hms(8, 21), hms(8, 30)}, {0, 2000}, 20.0};
  // 60 g at 08:25 dominates a two-ride journey over c1 (08:30, 101 g), not one over c2 (08:30, 41 g).
  const FixtureTrip direct{{S, D}, {hms(8, 0), hms(8, 25)}, {0, 3000}, 20.0};
  EXPECT_EQ(mcultra_set(fixture({t1, c1, c2, direct}), walking), (std::vector<Shortcut>{{Q, P, 250, 250.0}}));
  // The same c2 measured like c1 has a higher factor and more grams: not boarded, and nothing to add.
  FixtureTrip c2_same = c2;
  c2_same.metres = {0, 10000};
  EXPECT_TRUE(mcultra_set(fixture({t1, c1, c2_same, direct}), walking).empty());
}

// Two stops reach Y with the same arrival and grams: A by a flagged first ride (popped first, the lower stop), B by a
// witness boarded after a walk. Y's marked label is displaced by the unmarked one while both are queued. The heap
// pops the unmarked one first; once the marked one is popped no flagged label is left and the walk ends before Z is
// settled, so the witness ride Z -> D never runs and the candidate A -> P -> D holds. (Popping the marked one first
// would have settled Z, whose ride ties the candidate at D and removes it.)
TEST(McUltra, HeapTieKeyPopsUnmarkedBeforeMarked) {
  constexpr std::uint32_t s = 0, w = 1, a = 2, b = 3, p = 4, y = 5, z = 6, d = 7;
  McBuilder builder(8);
  const std::uint32_t t0 = hms(8, 0), arrive = hms(8, 10);
  builder.ride(builder.pattern({s, a}), t0, arrive, 1000.0f, 1.0);
  builder.ride(builder.pattern({w, b}), t0 + 60, arrive, 1000.0f, 1.0);
  builder.ride(builder.pattern({p, d}), arrive + 100, hms(8, 20), 1000.0f, 1.0);
  builder.ride(builder.pattern({z, d}), arrive + 100, hms(8, 20), 1000.0f, 1.0);
  const McFixture f = builder.build();
  const Transfers walking =
      walks(8, {{s, w, 60, 60.0}, {a, y, 60, 60.0}, {b, y, 60, 60.0}, {a, p, 30, 30.0}, {y, z, 10, 10.0}});
  const DayView view = build_timetable_view(f.tt);
  const auto reps = stop_representatives(walking, 8);
  const CleanerTrips cleaner = build_cleaner_trips(view, f.geo, f.factors);
  const IncomingWalks incoming(walking, 8);
  McUltraScratch scratch(view, f.tt, walking, f.geo, f.factors, cleaner, reps, incoming);
  const std::vector<Shortcut> from_s = mcultra_search_source(scratch, s, 0, kWholeDay);
  EXPECT_EQ(from_s, (std::vector<Shortcut>{{a, p, 30, 30.0}})) << show(from_s);
}

// A random network: trips that never overtake, distances in multiples of 125 m (now and then per trip), integer
// factors with some NaN, and a random directed walking graph with a few zero-second pairs.
struct RandomNet {
  McFixture f;
  Transfers walking;
};

RandomNet random_net(std::mt19937& rng, std::uint32_t stops, std::uint32_t patterns) {
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  McBuilder b(stops);
  for (std::uint32_t m = 0; m < patterns; ++m) {
    std::vector<std::uint32_t> seq(2 + pick(4));
    for (auto& s : seq) s = pick(stops);
    const std::uint32_t p = b.pattern(seq);
    std::vector<float> metres(seq.size(), 0.0f);
    std::vector<std::uint32_t> hops(seq.size(), 0);
    for (std::size_t i = 1; i < seq.size(); ++i) {
      metres[i] = metres[i - 1] + 125.0f * static_cast<float>(pick(40));
      hops[i] = pick(5) == 0 ? 0 : 60 * (1 + pick(10));
    }
    std::uint32_t start = hms(8, 0) + 60 * pick(60);
    for (std::uint32_t t = 1 + pick(4); t > 0; --t) {
      std::vector<StopTime> st;
      std::uint32_t clock = start;
      for (std::size_t i = 0; i < seq.size(); ++i) {
        clock += hops[i];
        st.push_back({clock, clock});
      }
      std::vector<float> own = metres;
      if (pick(3) == 0)
        for (std::size_t i = 1; i < own.size(); ++i) own[i] = own[i - 1] + 125.0f * static_cast<float>(pick(40));
      const double factor = pick(8) == 0 ? kNaN : static_cast<double>(pick(50));
      b.trip(p, st, own, factor);
      start += 60 * pick(20);
    }
  }
  std::vector<TransferRow> rows;
  for (std::uint32_t a = 0; a < stops; ++a)
    for (std::uint32_t k = pick(5); k > 0; --k) {
      const std::uint32_t c = pick(stops);
      if (c == a) continue;
      const std::uint32_t seconds = pick(12) == 0 ? 0 : 30 * (1 + pick(10));
      rows.push_back({a, c, seconds, 1.25 * seconds});
      if (seconds == 0) rows.push_back({c, a, 0, 0.0});
    }
  RandomNet out{b.build(), {}};
  std::sort(rows.begin(), rows.end(), [](const TransferRow& x, const TransferRow& y) {
    return std::tie(x.from, x.to, x.seconds) < std::tie(y.from, y.to, y.seconds);
  });
  rows.erase(std::unique(rows.begin(), rows.end(),
                         [](const TransferRow& x, const TransferRow& y) { return x.from == y.from && x.to == y.to; }),
             rows.end());
  out.walking = walks(stops, rows);
  return out;
}

TEST(McUltra, SameSetOnOneThreadAndOnMany) {
  std::mt19937 rng(7);
  const RandomNet net = random_net(rng, 150, 220);
  std::vector<Shortcut> serial;
  {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    serial = mcultra_set(net.f, net.walking);
  }
  const auto parallel = mcultra_set(net.f, net.walking);
  EXPECT_GT(serial.size(), 100u);
  EXPECT_EQ(serial, parallel);
  EXPECT_EQ(mcultra_set(net.f, net.walking), parallel);
  EXPECT_TRUE(std::is_sorted(serial.begin(), serial.end(), [](const Shortcut& a, const Shortcut& b) {
    return std::pair(a.from, a.to) < std::pair(b.from, b.to);
  }));
  EXPECT_EQ(std::adjacent_find(serial.begin(), serial.end(),
                               [](const Shortcut& a, const Shortcut& b) { return a.from == b.from && a.to == b.to; }),
            serial.end());
  for (const Shortcut& s : serial) EXPECT_NE(s.from, s.to);
}

// ---- Differential check --------------------------------------------------------------------------------------

using Front = std::vector<std::pair<std::uint32_t, double>>;  // (arrival, grams), Pareto-minimal, sorted

void keep(std::vector<Front>& bags, std::uint32_t stop, std::uint32_t arrival, double grams, bool& changed) {
  Front& f = bags[stop];
  for (auto [a, g] : f)
    if (a <= arrival && g <= grams) return;
  std::erase_if(f, [&](const auto& e) { return e.first >= arrival && e.second >= grams; });
  f.emplace_back(arrival, grams);
  std::sort(f.begin(), f.end());
  changed = true;
}

// Every label walked on over the graph, any number of edges.
std::vector<Front> closure(const Transfers& walking, std::vector<Front> bags) {
  for (bool changed = true; changed;) {
    changed = false;
    for (std::uint32_t s = 0; s < bags.size(); ++s)
      for (const Transfer& e : walking.from(s))
        for (auto [a, g] : Front(bags[s])) keep(bags, e.to, saturating_add(a, e.duration), g, changed);
  }
  return bags;
}

// The labels after one more ride on any trip with a finite factor, from wherever a label can board it.
std::vector<Front> ride_all(const McFixture& f, const std::vector<Front>& board) {
  std::vector<Front> out(board.size());
  bool changed = false;
  for (std::uint32_t trip = 0; trip < f.tt.trip_count(); ++trip) {
    if (!std::isfinite(f.factors[trip])) continue;
    auto stops = f.tt.pattern_stops_of(f.tt.trip_patterns[trip]);
    auto times = f.tt.trip_stop_times(trip);
    for (std::size_t i = 0; i + 1 < stops.size(); ++i)
      for (auto [a, g] : board[stops[i]]) {
        if (a > times[i].departure) continue;
        for (std::size_t j = i + 1; j < stops.size(); ++j)
          keep(out, stops[j], times[j].arrival,
               ride_grams(g, f.geo.distances_of(trip), f.factors[trip], static_cast<std::uint16_t>(i),
                          static_cast<std::uint16_t>(j)),
               changed);
      }
  }
  return out;
}

// Per round k, the Pareto front at every stop of journeys leaving `source` at `departure` with at most k rides,
// walking freely at the start and the end. Between rides either the whole walking graph (any number of edges) or
// one edge of `between`.
std::vector<std::vector<Front>> mc_rounds(const McFixture& f, const Transfers& walking, const Transfers* between,
                                          std::uint32_t source, std::uint32_t departure, std::uint32_t rounds) {
  std::vector<Front> start(f.tt.stop_count);
  start[source] = {{departure, 0.0}};
  std::vector<Front> board = closure(walking, start);
  std::vector<std::vector<Front>> out{board};
  for (std::uint32_t k = 1; k <= rounds; ++k) {
    const std::vector<Front> rode = ride_all(f, board);
    std::vector<Front> ends = out.back();
    bool changed = false;
    const std::vector<Front> walked = closure(walking, rode);
    for (std::uint32_t s = 0; s < f.tt.stop_count; ++s)
      for (auto [a, g] : walked[s]) keep(ends, s, a, g, changed);
    out.push_back(ends);
    std::vector<Front> next = between ? rode : walked;
    if (between)
      for (std::uint32_t s = 0; s < f.tt.stop_count; ++s)
        for (const Transfer& e : between->from(s))
          for (auto [a, g] : rode[s]) keep(next, e.to, saturating_add(a, e.duration), g, changed);
    for (std::uint32_t s = 0; s < f.tt.stop_count; ++s)
      for (auto [a, g] : next[s]) keep(board, s, a, g, changed);
  }
  return out;
}

// What a whole-day set promises: for journeys leaving any stop at any time with at most two rides (one transfer),
// walking freely at the start and the end, relaxing one shortcut between the rides gives the same Pareto front of
// (arrival, grams) at every stop as walking the whole walking graph between them. Distances in multiples of 125 m
// and integer factors keep every gram exact. All trips run on the one day, none after midnight: the dateless
// computation assumes both.
TEST(McUltra, ShortcutsGiveTheTwoRideFrontsOfUnrestrictedWalking) {
  std::mt19937 rng(2025);
  std::size_t shortcuts_seen = 0, compared = 0;
  for (int round = 0; round < 10; ++round) {
    const RandomNet net = random_net(rng, 10 + round, 10 + round);
    const auto set = mcultra_set(net.f, net.walking);
    std::vector<TransferRow> rows;
    for (const Shortcut& s : set) rows.push_back({s.from, s.to, s.seconds, s.meters});
    shortcuts_seen += set.size();
    const Transfers shortcuts = walks(net.f.tt.stop_count, rows);
    for (std::uint32_t source = 0; source < net.f.tt.stop_count; ++source) {
      const auto walk = transfer_dijkstra(net.walking, source, net.f.tt.stop_count);
      std::set<std::uint32_t> departures;
      for (std::uint32_t trip = 0; trip < net.f.tt.trip_count(); ++trip) {
        auto stops = net.f.tt.pattern_stops_of(net.f.tt.trip_patterns[trip]);
        auto times = net.f.tt.trip_stop_times(trip);
        for (std::size_t i = 0; i + 1 < stops.size(); ++i)
          if (walk[stops[i]] != kUnreached && times[i].departure >= walk[stops[i]])
            departures.insert(times[i].departure - walk[stops[i]]);
      }
      for (std::uint32_t departure : departures) {
        const auto expected = mc_rounds(net.f, net.walking, nullptr, source, departure, 2);
        const auto got = mc_rounds(net.f, net.walking, &shortcuts, source, departure, 2);
        ++compared;
        ASSERT_EQ(got, expected) << "network " << round << " source " << source << " departure " << departure;
      }
    }
  }
  EXPECT_GT(shortcuts_seen, 20u);
  EXPECT_GT(compared, 500u);
}

}  // namespace
