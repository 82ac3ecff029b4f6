// Small timetables for the trip-based tests, random generators and an independent earliest-arrival reference.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "core/routers/query.h"
#include "core/timetable.h"
#include "core/transfers.h"

namespace pelmor::testing {

constexpr std::uint32_t hms(std::uint32_t h, std::uint32_t m, std::uint32_t s = 0) { return h * 3600 + m * 60 + s; }

struct TripPlan {
  std::uint32_t pattern;                   // builder pattern
  std::vector<StopTime> times;
  std::uint32_t service = 0;
};

struct NetPlan {
  std::uint32_t stops = 0;
  std::vector<std::vector<std::uint32_t>> patterns;  // builder patterns (route = index)
  std::vector<TripPlan> trips;
};

inline Timetable make_timetable(const NetPlan& plan) {
  TimetableBuilder b(plan.stops);
  for (std::uint32_t p = 0; p < plan.patterns.size(); ++p) {
    auto r = b.add_pattern(plan.patterns[p], p);
    if (!r.ok()) ADD_FAILURE() << "bad pattern " << p;
  }
  for (std::uint32_t t = 0; t < plan.trips.size(); ++t) {
    const auto& trip = plan.trips[t];
    auto r = b.add_trip(trip.pattern, trip.times, t, trip.service);
    if (!r.ok()) ADD_FAILURE() << "bad trip " << t;
  }
  return build_timetable(std::move(b));
}

// A trip through consecutive times: (arrival, departure) pairs.
inline std::vector<StopTime> times(std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> at) {
  std::vector<StopTime> out;
  for (auto [a, d] : at) out.push_back({a, d});
  return out;
}

// A trip that stops without dwelling: arrival = departure at every stop.
inline std::vector<StopTime> passes(std::initializer_list<std::uint32_t> at) {
  std::vector<StopTime> out;
  for (std::uint32_t t : at) out.push_back({t, t});
  return out;
}

inline Transfers footpaths(std::uint32_t stops, const std::vector<TransferRow>& rows) {
  auto t = transfers_from_edges(stops, rows);
  EXPECT_TRUE(t.ok());
  return t.ok() ? std::move(t).value() : Transfers::empty(stops);
}

// A random small network: short patterns (stops may repeat, also at consecutive positions), trips of the date and
// of the day before, some running past midnight.
inline NetPlan random_net(std::mt19937& rng, std::uint32_t stops, std::uint32_t patterns, std::uint32_t max_trips,
                          std::uint32_t services) {
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  NetPlan net;
  net.stops = stops;
  for (std::uint32_t p = 0; p < patterns; ++p) {
    std::uint32_t len = 2 + pick(5);
    std::vector<std::uint32_t> seq;
    for (std::uint32_t i = 0; i < len; ++i) {
      if (i > 0 && pick(10) == 0)
        seq.push_back(seq.back());  // a stop served twice in a row
      else
        seq.push_back(pick(stops));
    }
    net.patterns.push_back(seq);
    std::uint32_t trips = 1 + pick(max_trips);
    for (std::uint32_t t = 0; t < trips; ++t) {
      // Same-day trips in the early morning, previous-day trips late in the evening running past midnight.
      std::uint32_t start = pick(3) == 0 ? 84000 + pick(12000) : pick(9000);
      std::vector<StopTime> st;
      std::uint32_t clock = start;
      for (std::uint32_t i = 0; i < len; ++i) {
        if (i > 0) clock += pick(4) == 0 ? 0 : 60 * (1 + pick(12));
        std::uint32_t dwell = pick(3) == 0 ? 60 * pick(3) : 0;
        st.push_back({clock, clock + dwell});
        clock += dwell;
      }
      net.trips.push_back({p, st, pick(services)});
    }
  }
  return net;
}

// Random footpaths closed under shortest paths (every walk of several hops is listed as one footpath no longer
// than the hops together), as installed footpath sets are expected to be.
inline Transfers random_closed_footpaths(std::mt19937& rng, std::uint32_t stops, double density) {
  constexpr std::uint64_t inf = std::numeric_limits<std::uint64_t>::max() / 4;
  std::vector<std::uint64_t> d(std::size_t{stops} * stops, inf);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::uint32_t a = 0; a < stops; ++a)
    for (std::uint32_t b = 0; b < stops; ++b)
      if (a != b && u(rng) < density) d[a * stops + b] = 30 + rng() % 600;
  for (std::uint32_t k = 0; k < stops; ++k)
    for (std::uint32_t a = 0; a < stops; ++a)
      for (std::uint32_t b = 0; b < stops; ++b)
        d[a * stops + b] = std::min(d[a * stops + b], d[a * stops + k] + d[k * stops + b]);
  std::vector<TransferRow> rows;
  for (std::uint32_t a = 0; a < stops; ++a)
    for (std::uint32_t b = 0; b < stops; ++b)
      if (a != b && d[a * stops + b] < inf)
        rows.push_back({a, b, static_cast<std::uint32_t>(d[a * stops + b]), 1.25 * d[a * stops + b]});
  return footpaths(stops, rows);
}

// Random footpaths as they are: single hops, so that a walk of two hops is often shorter than the direct one or
// has none.
inline Transfers random_open_footpaths(std::mt19937& rng, std::uint32_t stops, double density) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<TransferRow> rows;
  for (std::uint32_t a = 0; a < stops; ++a)
    for (std::uint32_t b = 0; b < stops; ++b)
      if (a != b && u(rng) < density) {
        const auto d = static_cast<std::uint32_t>(30 + rng() % 600);
        rows.push_back({a, b, d, 1.25 * d});
      }
  return footpaths(stops, rows);
}

inline std::vector<bool> random_flags(std::mt19937& rng, std::uint32_t services) {
  std::vector<bool> f(services);
  for (std::uint32_t s = 0; s < services; ++s) f[s] = rng() % 3 != 0;
  return f;
}

// A random network of three services with footpaths (closed under shortest paths unless `closed` is false), and
// the services running today and yesterday.
struct RandomCase {
  Timetable tt;
  Transfers fp;
  std::vector<bool> today, yesterday;
};

inline RandomCase random_case(std::mt19937& rng, std::uint32_t stops, std::uint32_t patterns, bool closed = true) {
  constexpr std::uint32_t kServices = 3;
  NetPlan net = random_net(rng, stops, patterns, 5, kServices);
  Transfers fp = closed ? random_closed_footpaths(rng, stops, 0.12) : random_open_footpaths(rng, stops, 0.2);
  return {make_timetable(net), std::move(fp), random_flags(rng, kServices), random_flags(rng, kServices)};
}

// Earliest arrivals computed directly from the stop times, round by round over every trip: a ride boards wherever
// the traveller is ready no later than the trip departs (previous-day trips read 86400 earlier), at most
// max_transfers + 1 rides, one footpath after a ride and none before the first. Only a ride that beats every
// arrival at its stop from the rounds before (seeds and footpaths included) is walked on from, as in the
// round-based engine: on footpaths that are not transitively closed this decides which walks exist.
inline std::vector<std::uint32_t> reference_arrivals(const Timetable& tt, const Transfers& fp,
                                                     const std::vector<bool>& today,
                                                     const std::vector<bool>& previous_day,
                                                     std::uint32_t departure, const std::vector<StopSeconds>& seeds,
                                                     std::uint8_t max_transfers) {
  const std::uint32_t n = tt.stop_count;
  std::vector<std::uint32_t> seed(n, kUnreached);
  for (const auto& s : seeds) {
    std::uint64_t t = std::uint64_t{departure} + s.seconds;
    if (t < kUnreached) seed[s.stop] = std::min<std::uint32_t>(seed[s.stop], static_cast<std::uint32_t>(t));
  }
  std::vector<std::uint32_t> best = seed, ready = seed;
  for (std::uint32_t k = 1; k <= std::uint32_t{max_transfers} + 1; ++k) {
    std::vector<std::uint32_t> ride(n, kUnreached), walk(n, kUnreached);
    for (std::uint32_t t = 0; t < tt.trip_count(); ++t) {
      const auto st = tt.trip_stop_times(t);
      const auto stops = tt.pattern_stops_of(tt.trip_patterns[t]);
      for (std::uint32_t shift : {0u, kDay}) {
        if (!service_active(shift == 0 ? today : previous_day, tt.trip_services[t])) continue;
        bool on_board = false;
        for (std::size_t i = 0; i < st.size(); ++i) {
          if (on_board) ride[stops[i]] = std::min(ride[stops[i]], st[i].arrival - shift);
          if (!on_board && i + 1 < st.size() && ready[stops[i]] != kUnreached &&
              std::uint64_t{st[i].departure} >= std::uint64_t{ready[stops[i]]} + shift)
            on_board = true;
        }
      }
    }
    for (std::uint32_t s = 0; s < n; ++s) {
      if (ride[s] >= best[s]) continue;
      for (const Transfer& f : fp.from(s)) {
        std::uint64_t t = std::uint64_t{ride[s]} + f.duration;
        if (t < kUnreached) walk[f.to] = std::min<std::uint32_t>(walk[f.to], static_cast<std::uint32_t>(t));
      }
    }
    for (std::uint32_t s = 0; s < n; ++s) {
      ready[s] = std::min({ready[s], ride[s], walk[s]});
      best[s] = std::min(best[s], ready[s]);
    }
  }
  return best;
}

// A row of optional arrivals with kUnreached for the absent ones.
inline std::vector<std::uint32_t> plain(const std::vector<std::optional<std::uint32_t>>& v) {
  std::vector<std::uint32_t> out;
  for (const auto& x : v) out.push_back(x.value_or(kUnreached));
  return out;
}

}  // namespace pelmor::testing
