// Small networks with trip distances and emission factors for the multicriteria tests, the random networks of the
// differential tests, and drivers that reduce results to comparable points.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "core/geometry.h"
#include "core/routers/exhaustive.h"
#include "core/routers/mcraptor/search.h"
#include "core/routers/query.h"
#include "core/routers/tbtr/view.h"
#include "core/timetable.h"
#include "core/transfers.h"
#include "numbers.h"

namespace pelmor::testing {

struct McFixture {
  Timetable tt;
  Transfers fp;
  TripGeometry geo;
  std::vector<double> factors;  // per timetable trip
  std::vector<bool> today, yesterday;
  DayView view;
};

// Builder patterns get their own route; trips are numbered by source in the order they are added.
class McBuilder {
 public:
  explicit McBuilder(std::uint32_t stops) : stops_(stops) {}

  std::uint32_t pattern(std::vector<std::uint32_t> stops) {
    patterns_.push_back(std::move(stops));
    return static_cast<std::uint32_t>(patterns_.size() - 1);
  }
  // Stop times as (arrival, departure); one cumulative distance per stop.
  std::uint32_t trip(std::uint32_t pattern, std::vector<StopTime> times, std::vector<float> metres, double factor,
                     std::uint32_t service = 0) {
    trips_.push_back({pattern, std::move(times), std::move(metres), factor, service});
    return static_cast<std::uint32_t>(trips_.size() - 1);
  }
  // A two-stop trip on its own pattern unless one is given.
  std::uint32_t ride(std::uint32_t pattern, std::uint32_t dep, std::uint32_t arr, float metres, double factor) {
    return trip(pattern, {{dep, dep}, {arr, arr}}, {0.0f, metres}, factor);
  }
  void footpath(std::uint32_t from, std::uint32_t to, std::uint32_t seconds, double metres = 0.0) {
    rows_.push_back({from, to, seconds, metres});
  }

  McFixture build(std::vector<bool> today = {true}, std::vector<bool> yesterday = {false}) {
    TimetableBuilder b(stops_);
    for (std::uint32_t p = 0; p < patterns_.size(); ++p) EXPECT_TRUE(b.add_pattern(patterns_[p], p).ok());
    for (std::uint32_t t = 0; t < trips_.size(); ++t)
      EXPECT_TRUE(b.add_trip(trips_[t].pattern, trips_[t].times, t, trips_[t].service).ok()) << "trip " << t;
    McFixture f;
    f.tt = build_timetable(std::move(b));
    auto fp = transfers_from_edges(stops_, rows_);
    EXPECT_TRUE(fp.ok());
    f.fp = fp.ok() ? std::move(fp).value() : Transfers::empty(stops_);
    std::vector<TripDistanceRow> rows;
    f.factors.assign(f.tt.trip_count(), kNaN);
    for (std::uint32_t t = 0; t < f.tt.trip_count(); ++t) {
      const Plan& p = trips_[f.tt.trip_sources[t]];
      rows.push_back({t, p.metres, DistanceProvenance::ShapeDist});
      f.factors[t] = p.factor;
    }
    auto geo = build_trip_distances(f.tt, std::move(rows));
    EXPECT_TRUE(geo.ok());
    if (geo.ok()) f.geo = std::move(geo).value();
    f.today = std::move(today);
    f.yesterday = std::move(yesterday);
    f.view = build_day_view(f.tt, f.today, f.yesterday);
    return f;
  }

 private:
  struct Plan {
    std::uint32_t pattern;
    std::vector<StopTime> times;
    std::vector<float> metres;
    double factor;
    std::uint32_t service;
  };
  std::uint32_t stops_;
  std::vector<std::vector<std::uint32_t>> patterns_;
  std::vector<Plan> trips_;
  std::vector<TransferRow> rows_;
};

// H5: a direct ride O->D (10 g) and three rides O->K->M->D whose last has a negative factor, so the later
// journey ends below the direct one. Stops O, K, M, D are 0..3.
inline McFixture negative_factor_fixture() {
  enum : std::uint32_t { O, K, M, D };
  McBuilder b(4);
  b.ride(b.pattern({O, D}), 100, 500, 1000.0f, 10.0);
  b.ride(b.pattern({O, K}), 100, 300, 1000.0f, 15.0);
  b.ride(b.pattern({K, M}), 400, 600, 1000.0f, 15.0);
  b.ride(b.pattern({M, D}), 650, 700, 1000.0f, -50.0);
  return b.build();
}

inline TransitQuery mc_query(const McFixture& f, std::uint32_t from, std::uint32_t to, std::uint32_t departure,
                             std::uint8_t max_transfers = 4) {
  TransitQuery q;
  q.access = {{from, 0}};
  q.egress = {{to, 0}};
  q.active_today = f.today;
  q.active_previous_day = f.yesterday;
  q.departure = departure;
  q.max_transfers = max_transfers;
  return q;
}

// A result reduced to its criteria (legs of tied journeys may differ between engines).
struct McPoint {
  std::uint32_t departure;
  std::uint32_t arrival;
  double grams;
  std::uint32_t rides;
  auto operator<=>(const McPoint&) const = default;
};

inline void PrintTo(const McPoint& p, std::ostream* os) {
  *os << "(dep " << p.departure << ", arr " << p.arrival << ", " << p.grams << " g, " << p.rides << " rides)";
}

inline std::vector<McPoint> sorted(std::vector<McPoint> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The grams of a journey summed ride by ride from its transit legs, as every engine prices them.
inline double journey_grams(const McFixture& f, const Journey& j) {
  double g = 0.0;
  for (const JourneyLeg& l : j.legs)
    if (l.kind == JourneyLegKind::Transit)
      g = ride_grams(g, f.geo.distances_of(l.trip), f.factors[l.trip], l.board_position, l.alight_position);
  return g;
}

struct ProfileOptions {
  double bucket = 0.125;
  std::uint32_t slack = 0;
  std::vector<std::uint32_t> penalties;
};

// The profile of the search over the given passes (latest first) on one context: its destination entries as points,
// each checked against its rebuilt journey.
inline std::vector<McPoint> mc_profile(const McFixture& f, const TransitQuery& q,
                                       const std::vector<std::uint32_t>& departures, const ProfileOptions& o = {}) {
  const McNetwork net = mc_network(f.view, f.tt, f.fp, f.geo, f.factors);
  McRaptorContext c = new_mcraptor_context(net, o.bucket, o.slack, o.penalties);
  DestinationSlots none;
  for (std::uint32_t d : departures) run_mcraptor(c, q, d, nullptr, none);
  std::vector<McPoint> out;
  for (const TargetEntry& e : c.target_bag) {
    const Journey j = mcraptor_journey(c, e);
    EXPECT_EQ(journey_grams(f, j), e.grams);
    EXPECT_EQ(j.departure, e.departure);
    EXPECT_EQ(j.arrival, e.arrival);
    EXPECT_GE(j.rides(), 1u);
    out.push_back({e.departure, e.arrival, e.grams, j.rides()});
  }
  return sorted(out);
}

inline std::vector<McPoint> oracle_points(const McFixture& f, std::uint32_t from, std::uint32_t to,
                                          std::uint32_t departure, std::uint8_t max_transfers) {
  const StopSeconds seeds[] = {{from, 0}}, targets[] = {{to, 0}};
  std::vector<McPoint> out;
  for (const ParetoPoint& p :
       exhaustive_pareto_set(f.view, f.tt, f.fp, f.geo, f.factors, departure, seeds, targets, max_transfers))
    out.push_back({departure, p.arrival, p.grams, p.rides});
  return out;
}

// The oracle of every pass merged: a point goes when a later-or-equal departure arrives no later with no more grams.
inline std::vector<McPoint> merged_oracle(const McFixture& f, std::uint32_t from, std::uint32_t to,
                                          const std::vector<std::uint32_t>& departures, std::uint8_t max_transfers) {
  std::vector<McPoint> all;
  for (std::uint32_t d : departures) {
    auto pass = oracle_points(f, from, to, d, max_transfers);
    all.insert(all.end(), pass.begin(), pass.end());
  }
  std::vector<McPoint> out;
  for (const McPoint& x : all) {
    bool dominated = false;
    for (const McPoint& y : all)
      if (&x != &y && y.departure >= x.departure && y.arrival <= x.arrival && y.grams <= x.grams &&
          std::tie(y.departure, y.arrival, y.grams) != std::tie(x.departure, x.arrival, x.grams))
        dominated = true;
    if (!dominated) out.push_back(x);
  }
  return sorted(out);
}

// A random tiny network for the differential tests: distances in whole multiples of 125 m (per pattern, or per trip
// now and then), integer factors with some NaN (and negatives when asked), trips that never overtake with equal
// departures and zero-length hops, previous-day trips past midnight, footpaths closed under composition.
inline McFixture random_mc_fixture(std::mt19937& rng, bool negative) {
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  constexpr std::uint32_t kStops = 8;
  McBuilder b(kStops);
  std::vector<TransferRow> unused;
  for (std::uint32_t m = 0, patterns = 4 + pick(6); m < patterns; ++m) {
    std::vector<std::uint32_t> stops(2 + pick(4));
    for (auto& s : stops) s = pick(kStops);
    const std::uint32_t p = b.pattern(stops);
    std::vector<std::uint32_t> hops(stops.size(), 0);
    std::vector<float> metres(stops.size(), 0.0f);
    for (std::size_t i = 1; i < stops.size(); ++i) {
      hops[i] = pick(4) == 0 ? 0 : 60 * (1 + pick(10));
      metres[i] = metres[i - 1] + 125.0f * static_cast<float>(pick(4) == 0 ? 0 : pick(80));
    }
    const bool yesterday = pick(4) == 0;
    std::uint32_t start = yesterday ? 84000 + pick(40) * 60 : pick(60) * 60;
    std::vector<StopTime> previous;
    for (std::uint32_t t = 0, trips = 1 + pick(5); t < trips; ++t) {
      if (t > 0 && pick(4) != 0) start += 60 * pick(15);  // else an equal departure
      std::vector<StopTime> times;
      std::uint32_t clock = start;
      for (std::size_t i = 0; i < stops.size(); ++i) {
        clock += hops[i] + (pick(4) == 0 ? 60 * pick(3) : 0);
        std::uint32_t dwell = pick(4) == 0 ? 60 : 0;
        StopTime st{clock, clock + dwell};
        if (!previous.empty()) {  // never overtake the trip before
          st.arrival = std::max(st.arrival, previous[i].arrival);
          st.departure = std::max(st.departure, std::max(st.arrival, previous[i].departure));
        }
        clock = st.departure;
        times.push_back(st);
      }
      previous = times;
      std::vector<float> own = metres;
      if (pick(3) == 0)
        for (std::size_t i = 1; i < own.size(); ++i) own[i] = own[i - 1] + 125.0f * static_cast<float>(pick(60));
      double factor = static_cast<double>(pick(1001));
      if (pick(10) == 0) factor = kNaN;
      else if (negative && pick(4) == 0) factor = -factor;
      b.trip(p, std::move(times), std::move(own), factor, yesterday ? 1 : 0);
    }
  }
  // Closed under composition: every pair keeps its shortest composed duration.
  constexpr std::uint32_t kInf = std::numeric_limits<std::uint32_t>::max() / 4;
  std::vector<std::uint32_t> d(kStops * kStops, kInf);
  for (std::uint32_t a = 0; a < kStops; ++a)
    for (std::uint32_t c = 0; c < kStops; ++c)
      if (a != c && pick(8) == 0) d[a * kStops + c] = 30 + pick(600);
  for (std::uint32_t k = 0; k < kStops; ++k)
    for (std::uint32_t a = 0; a < kStops; ++a)
      for (std::uint32_t c = 0; c < kStops; ++c)
        d[a * kStops + c] = std::min(d[a * kStops + c], d[a * kStops + k] + d[k * kStops + c]);
  for (std::uint32_t a = 0; a < kStops; ++a)
    for (std::uint32_t c = 0; c < kStops; ++c)
      if (a != c && d[a * kStops + c] < kInf) b.footpath(a, c, d[a * kStops + c]);
  return b.build({true, false}, {false, true});
}

}  // namespace pelmor::testing
