#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/routers/tbtr/view.h"
#include "core/shortcuts/mcultra.h"
#include "core/shortcuts/ultra.h"
#include "mc_fixtures.h"
#include "tbtr_helpers.h"

namespace mcultra_tests {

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

// One source's search over a fixture, with what the scratch borrows kept beside it.
struct SourceSearch {
  SourceSearch(const McFixture& f, const Transfers& walking)
      : view(build_timetable_view(f.tt)),
        reps(stop_representatives(walking, f.tt.stop_count)),
        cleaner(build_cleaner_trips(view, f.geo, f.factors)),
        incoming(walking, f.tt.stop_count),
        scratch(view, f.tt, walking, f.geo, f.factors, cleaner, reps, incoming) {}
  DayView view;
  std::vector<std::uint32_t> reps;
  CleanerTrips cleaner;
  IncomingWalks incoming;
  McUltraScratch scratch;
};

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
      // Grams tie to the microgram: 100 m at 3 g/km is 0.30000000000000004 g before rounding, the rides' 0.3 g after.
      {"direct trip tied after rounding",
       {{{S, Q}, {hms(8, 0), hms(8, 10)}, {0, 100}, 1.0},
        {{P, D}, {hms(8, 20), hms(8, 30)}, {0, 200}, 1.0},
        {{S, D}, {hms(8, 0), hms(8, 30)}, {0, 100}, 3.0}},
       {}},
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
  SourceSearch search(f, walking);
  const std::vector<Shortcut> from_s = mcultra_search_source(search.scratch, s, 0, kWholeDay);
  EXPECT_EQ(from_s, (std::vector<Shortcut>{{a, p, 30, 30.0}})) << show(from_s);
}

// A random network: trips that never overtake, distances in multiples of 125 m (now and then per trip), integer
// factors with some NaN, and a random directed walking graph with a few zero-second pairs.
struct RandomNet {
  McFixture f;
  Transfers walking;
};

// The defaults are the networks the tests above were written against.
struct NetShape {
  std::uint32_t metre_steps = 40;  // a hop is [0, metre_steps) steps of 125 m
  std::uint32_t factors = 50;      // factors are whole numbers in [-negative_factors, factors - negative_factors)
  std::uint32_t negative_factors = 0;
  std::uint32_t zero_walks = 12;   // one walking edge in zero_walks is a zero-second pair
};

RandomNet random_net(std::mt19937& rng, std::uint32_t stops, std::uint32_t patterns, const NetShape& shape = {}) {
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  McBuilder b(stops);
  for (std::uint32_t m = 0; m < patterns; ++m) {
    std::vector<std::uint32_t> seq(2 + pick(4));
    for (auto& s : seq) s = pick(stops);
    const std::uint32_t p = b.pattern(seq);
    std::vector<float> metres(seq.size(), 0.0f);
    std::vector<std::uint32_t> hops(seq.size(), 0);
    for (std::size_t i = 1; i < seq.size(); ++i) {
      metres[i] = metres[i - 1] + 125.0f * static_cast<float>(pick(shape.metre_steps));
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
        for (std::size_t i = 1; i < own.size(); ++i)
          own[i] = own[i - 1] + 125.0f * static_cast<float>(pick(shape.metre_steps));
      const double factor =
          pick(8) == 0 ? kNaN : static_cast<double>(pick(shape.factors)) - static_cast<double>(shape.negative_factors);
      b.trip(p, st, own, factor);
      start += 60 * pick(20);
    }
  }
  std::vector<TransferRow> rows;
  for (std::uint32_t a = 0; a < stops; ++a)
    for (std::uint32_t k = pick(5); k > 0; --k) {
      const std::uint32_t c = pick(stops);
      if (c == a) continue;
      const std::uint32_t seconds = pick(shape.zero_walks) == 0 ? 0 : 30 * (1 + pick(10));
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
  // Computed again, watched by a poll: the searches then look at the stop flag within their departure groups, and
  // while nothing stops them the set is the same.
  const DayView view = build_timetable_view(net.f.tt);
  const StopPoll never = [] { return false; };
  EXPECT_EQ(compute_mcultra_set(view, net.f.tt, net.walking, net.f.geo, net.f.factors, 0, kWholeDay, never), parallel);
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

// ---- Plain reference search ----------------------------------------------------------------------------------
//
// The per-source search without any of the library's shortcuts: bags as plain lists with their own offer, everything
// reset per group, one heap per walk, and the walks ending only on their counts (the intermediate walk when no
// flagged label is queued, the final walk when no candidate is). The shared pieces (representatives, walking seconds,
// departure groups, the boardable-trip chain, the earliest trip, the grams of a ride) are the library's.

namespace plain {

bool marked(const TransferLabel& l) { return l.flagged; }
bool marked(const DestinationLabel& l) { return l.candidate; }

// A marked label loses to any label no worse in both; an unmarked one only to a label strictly better in one or
// itself unmarked. On admission it removes what it displaces (an unmarked label every tie, a marked one only the
// marked ties) and goes last.
template <class Label>
bool offer(std::vector<Label>& bag, const Label& n) {
  for (const Label& e : bag) {
    const bool no_worse = e.arrival <= n.arrival && e.grams <= n.grams;
    if (!no_worse) continue;
    if (marked(n)) return false;
    if (e.arrival < n.arrival || e.grams < n.grams || !marked(e)) return false;
  }
  std::erase_if(bag, [&](const Label& e) {
    const bool no_better = e.arrival >= n.arrival && e.grams >= n.grams;
    if (!no_better) return false;
    if (!marked(n)) return true;
    return e.arrival > n.arrival || e.grams > n.grams || marked(e);
  });
  bag.push_back(n);
  return true;
}

// Arrival, grams by bit pattern, stop, unmarked before marked, push order.
using HeapKey = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t, bool, std::size_t>;

template <class Label>
struct Heap {
  std::priority_queue<HeapKey, std::vector<HeapKey>, std::greater<>> queue;
  std::vector<Label> pushed;
  void push(const Label& l, std::uint32_t stop) {
    queue.emplace(l.arrival, std::bit_cast<std::uint64_t>(l.grams), stop, marked(l), pushed.size());
    pushed.push_back(l);
  }
  bool empty() const { return queue.empty(); }
  std::pair<Label, std::uint32_t> pop() {
    const HeapKey top = queue.top();
    queue.pop();
    return {pushed[std::get<4>(top)], std::get<2>(top)};
  }
};

struct Inputs {
  const DayView& view;
  const Timetable& tt;
  const Transfers& walking;
  const TripGeometry& geo;
  std::span<const double> factors;
  const CleanerTrips& cleaner;
  std::span<const std::uint32_t> reps;
};

std::uint32_t view_time(std::uint32_t time, std::uint32_t shift) { return time > shift ? time - shift : 0; }

// Every boardable trip of a row from the earliest one at `time` on, with the stops and the shift of the row.
template <class Visit>
void ride_row(const Inputs& in, std::uint32_t row, std::uint16_t position, std::uint32_t time, Visit visit) {
  const std::optional<std::uint32_t> first = earliest_trip(in.view, in.tt, row, position, time);
  if (!first) return;
  for (std::uint32_t h = in.cleaner.first_finite[*first]; h != kNoEntry; h = in.cleaner.next_cleaner[h]) {
    const std::uint32_t trip = in.view.entry_trips[h];
    const auto stops = in.tt.pattern_stops_of(in.tt.trip_patterns[trip]);
    const auto times = in.tt.trip_stop_times(trip);
    for (std::uint32_t k = position + 1u; k < stops.size(); ++k)
      visit(trip, static_cast<std::uint16_t>(k), stops[k], view_time(times[k].arrival, in.view.row_shifts[row]));
  }
}

void sort_unique(std::vector<std::uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::vector<Shortcut> search_source(const Inputs& in, std::uint32_t source, std::uint32_t min_departure,
                                    std::uint32_t max_departure) {
  std::vector<Shortcut> out;
  if (in.reps[source] != source) return out;
  const std::uint32_t n = in.tt.stop_count;
  const std::vector<std::uint32_t> walk = transfer_dijkstra(in.walking, source, n);
  std::set<std::pair<std::uint32_t, std::uint32_t>> emitted;
  for (const DepartureGroup& group :
       source_departure_groups(in.view, in.tt, walk, source, in.reps, min_departure, max_departure)) {
    std::vector<std::uint32_t> walk_arrival(n, kUnreached);
    std::vector<std::vector<TransferLabel>> transfer_bags(n);
    std::vector<std::vector<DestinationLabel>> destination_bags(n);
    std::vector<std::uint32_t> improved, settled_stops;
    std::vector<bool> settled(n, false);
    for (std::uint32_t k = 0; k < n; ++k) {
      if (walk[k] == kUnreached) continue;
      const std::uint32_t t = saturating_add(group.time, walk[k]);
      walk_arrival[k] = t;
      offer(transfer_bags[k], TransferLabel{false, k, 0.0, 0.0, t, t});
      offer(destination_bags[k], DestinationLabel{false, 0.0, 0, 0, 0, 0.0, t});
    }
    // First ride, from the group's boardings only.
    for (const RowBoarding& b : group.boardings) {
      const std::uint32_t w = in.tt.pattern_stops_of(in.view.row_patterns[b.row])[b.position];
      if (walk_arrival[w] == kUnreached) continue;
      const bool flagged = in.reps[w] == source;
      ride_row(in, b.row, b.position, walk_arrival[w],
               [&](std::uint32_t trip, std::uint16_t k, std::uint32_t x, std::uint32_t t) {
                 const auto d = in.geo.distances_of(trip);
                 const float m = d[k] - d[b.position];
                 const double g =
                     std::round(static_cast<double>(m) / 1000.0 * in.factors[trip] * 1000000.0) / 1000000.0;
                 if (!offer(transfer_bags[x], TransferLabel{flagged, x, g, 0.0, t, t})) return;
                 improved.push_back(x);
                 offer(destination_bags[x], DestinationLabel{false, 0.0, 0, 0, 0, g, t});
               });
    }
    sort_unique(improved);
    // Intermediate walk.
    Heap<TransferLabel> heap;
    std::size_t flagged = 0;
    for (std::uint32_t g : improved)
      for (TransferLabel& l : transfer_bags[g]) {
        l.meters = 0.0;
        heap.push(l, g);
        flagged += l.flagged;
      }
    while (!heap.empty()) {
      const auto [l, stop] = heap.pop();
      if (!settled[stop]) {
        settled[stop] = true;
        settled_stops.push_back(stop);
      }
      flagged -= l.flagged;
      for (const Transfer& e : in.walking.from(stop)) {
        TransferLabel next = l;
        next.arrival = saturating_add(l.arrival, e.duration);
        next.meters = l.meters + e.meters;
        if (!offer(transfer_bags[e.to], next)) continue;
        heap.push(next, e.to);
        flagged += next.flagged;
        offer(destination_bags[e.to], DestinationLabel{false, 0.0, 0, 0, 0, next.grams, next.arrival});
      }
      if (flagged == 0) break;
    }
    // Second ride, from a copy of each settled stop's bag.
    improved.clear();
    for (std::uint32_t p : settled_stops) {
      const std::vector<TransferLabel> bag = transfer_bags[p];
      for (const PatternStop& ps : in.tt.patterns_at(p)) {
        if (ps.position + 1u >= in.tt.pattern_stops_of(ps.pattern).size()) continue;
        const PatternRows& rows = in.view.pattern_rows[ps.pattern];
        for (const auto& row : {rows.same_day, rows.previous_day}) {
          if (!row) continue;
          for (const TransferLabel& s : bag) {
            const bool candidate = s.flagged && s.origin != p && !emitted.contains({s.origin, p});
            const std::uint32_t walk_seconds = s.arrival - s.origin_arrival;
            ride_row(in, *row, ps.position, s.arrival,
                     [&](std::uint32_t trip, std::uint16_t k, std::uint32_t x, std::uint32_t t) {
                       const double g = ride_grams(s.grams, in.geo.distances_of(trip), in.factors[trip],
                                                   ps.position, k);
                       if (offer(destination_bags[x],
                                 DestinationLabel{candidate, s.meters, s.origin, p, walk_seconds, g, t}))
                         improved.push_back(x);
                     });
          }
        }
      }
    }
    sort_unique(improved);
    // Final walk: a popped candidate counts only while its bag still holds it.
    Heap<DestinationLabel> final_heap;
    std::size_t candidates = 0;
    for (std::uint32_t x : improved)
      for (const DestinationLabel& l : destination_bags[x]) {
        final_heap.push(l, x);
        candidates += l.candidate;
      }
    while (!final_heap.empty()) {
      const auto [l, stop] = final_heap.pop();
      if (l.candidate) {
        --candidates;
        const auto& bag = destination_bags[stop];
        const bool held = std::any_of(bag.begin(), bag.end(), [&](const DestinationLabel& e) {
          return e.candidate && e.arrival == l.arrival &&
                 std::bit_cast<std::uint64_t>(e.grams) == std::bit_cast<std::uint64_t>(l.grams);
        });
        if (!held) {
          if (candidates == 0) break;
          continue;
        }
        if (emitted.insert({l.origin, l.transfer}).second)
          out.push_back({l.origin, l.transfer, l.walk_seconds, l.meters});
      }
      for (const Transfer& e : in.walking.from(stop)) {
        DestinationLabel next = l;
        next.arrival = saturating_add(l.arrival, e.duration);
        if (!offer(destination_bags[e.to], next)) continue;
        final_heap.push(next, e.to);
        candidates += next.candidate;
      }
      if (candidates == 0) break;
    }
  }
  return out;
}

// Per source in source order, then the fewest seconds of each pair, the lowest source's on a tie.
std::vector<Shortcut> driver(const std::vector<std::vector<Shortcut>>& per_source) {
  std::vector<Shortcut> all;
  for (const auto& list : per_source) all.insert(all.end(), list.begin(), list.end());
  std::stable_sort(all.begin(), all.end(), [](const Shortcut& a, const Shortcut& b) {
    return std::tie(a.from, a.to, a.seconds) < std::tie(b.from, b.to, b.seconds);
  });
  std::vector<Shortcut> out;
  for (const Shortcut& s : all)
    if (out.empty() || out.back().from != s.from || out.back().to != s.to) out.push_back(s);
  return out;
}

}  // namespace plain

using ShortcutBits = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t>;

std::vector<ShortcutBits> bits(const std::vector<Shortcut>& set) {
  std::vector<ShortcutBits> out;
  for (const Shortcut& s : set) out.emplace_back(s.from, s.to, s.seconds, std::bit_cast<std::uint64_t>(s.meters));
  return out;
}

// Where the library's search and the plain one first differ on a network and window, source by source in emission
// order and then as a whole set; empty when they agree. Counts the plain set's shortcuts into `seen`.
std::string difference_from_plain(const RandomNet& net, std::uint32_t min_departure, std::uint32_t max_departure,
                                  std::size_t& seen) {
  const McFixture& f = net.f;
  const std::uint32_t n = f.tt.stop_count;
  SourceSearch search(f, net.walking);
  const DayView& view = search.view;
  McUltraScratch& scratch = search.scratch;
  const plain::Inputs in{view, f.tt, net.walking, f.geo, f.factors, search.cleaner, search.reps};
  std::vector<std::vector<Shortcut>> per_source(n);
  for (std::uint32_t source = 0; source < n; ++source) {
    per_source[source] = plain::search_source(in, source, min_departure, max_departure);
    const auto got = mcultra_search_source(scratch, source, min_departure, max_departure);
    if (bits(got) != bits(per_source[source]))
      return "source " + std::to_string(source) + "\n got  " + show(got) + "\n want " + show(per_source[source]);
  }
  const auto expected = plain::driver(per_source);
  seen += expected.size();
  const auto got = compute_mcultra_set(view, f.tt, net.walking, f.geo, f.factors, min_departure, max_departure);
  if (bits(got) != bits(expected)) return "set\n got  " + show(got) + "\n want " + show(expected);
  return "";
}

// The library's search against the plain one on random networks, whole day and two narrow windows. The networks
// are made for exact ties: whole minutes against half-minute walks, distances on a coarse grid, whole factors, many
// zero-second walks; and some factors are negative, so that the heaps' grams by bit pattern are not in numeric order.
// A few networks of the default shape besides.
TEST(McUltra, SameShortcutsAsThePlainSearch) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> windows = {
      {0, kWholeDay}, {hms(8, 20), hms(8, 40)}, {hms(8, 30), hms(8, 30)}};
  NetShape ties;
  ties.metre_steps = 4;
  ties.factors = 6;
  ties.negative_factors = 3;
  ties.zero_walks = 3;
  struct Case {
    NetShape shape;
    std::uint32_t seeds;
  };
  std::size_t seen = 0;
  for (const Case& c : {Case{ties, 6}, Case{NetShape{}, 3}})
    for (std::uint32_t seed = 1; seed <= c.seeds; ++seed) {
      std::mt19937 rng(seed);
      const RandomNet net = random_net(rng, 30, 60, c.shape);
      for (auto [min_departure, max_departure] : windows)
        EXPECT_EQ(difference_from_plain(net, min_departure, max_departure, seen), "")
            << "seed " << seed << " negative factors " << c.shape.negative_factors << " window " << min_departure
            << " " << max_departure;
    }
  EXPECT_GT(seen, 2000u);
}

// A candidate that its bag has dropped is not walked on. With negative grams the heap (grams by bit pattern) pops
// it before the label that displaced it: Q -> P rides on to x (08:30, 2 g) and to y (08:30, 3 g); an unmarked ride
// W -> z at -1 g walks on to x at 08:30 and displaces the candidate there before it pops, and the intermediate walk
// ended before z was settled, so only the final walk brings it (z is in that walk through a ride from P2). Walking
// the dropped candidate on over the zero-second edge x -> y would displace the candidate at y, which pops (3 g
// before -1 g by bit pattern) while its bag holds it: Q -> P is a shortcut.
TEST(McUltra, DroppedCandidateIsNotWalkedOn) {
  constexpr std::uint32_t s = 0, q = 1, p = 2, p2 = 3, x = 4, y = 5, z = 6, w = 7;
  McBuilder b(8);
  b.ride(b.pattern({s, q}), hms(8, 0), hms(8, 10), 1000.0f, 1.0);
  b.ride(b.pattern({p, x}), hms(8, 20), hms(8, 30), 1000.0f, 1.0);
  b.ride(b.pattern({p, y}), hms(8, 20), hms(8, 30), 2000.0f, 1.0);
  b.ride(b.pattern({p2, z}), hms(8, 20), hms(8, 28), 4000.0f, 1.0);
  b.ride(b.pattern({w, z}), hms(8, 1), hms(8, 29), 1000.0f, -1.0);
  const McFixture f = b.build();
  const Transfers walking =
      walks(8, {{s, w, 60, 60.0}, {q, p, 60, 60.0}, {q, p2, 60, 60.0}, {z, x, 60, 60.0}, {x, y, 0, 0.0}});
  SourceSearch search(f, walking);
  const std::vector<Shortcut> expected = {{q, p2, 60, 60.0}, {q, p, 60, 60.0}};
  const std::vector<Shortcut> from_s = mcultra_search_source(search.scratch, s, 0, kWholeDay);
  EXPECT_EQ(from_s, expected) << show(from_s);
  const plain::Inputs in{search.view, f.tt, walking, f.geo, f.factors, search.cleaner, search.reps};
  EXPECT_EQ(plain::search_source(in, s, 0, kWholeDay), expected);
}

}  // namespace

}  // namespace mcultra_tests
