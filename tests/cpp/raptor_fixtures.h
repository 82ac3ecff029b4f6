// Small hand-built networks for the round-based search tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "core/routers/query.h"
#include "core/timetable.h"
#include "core/transfers.h"

namespace pelmor::testing {

constexpr std::uint32_t hm(std::uint32_t h, std::uint32_t m, std::uint32_t s = 0) { return h * 3600 + m * 60 + s; }

struct Network {
  Timetable timetable;
  Transfers transfers;

  // The timetable trip built from the trip with this source number.
  std::uint32_t trip(std::uint32_t source) const {
    for (std::uint32_t t = 0; t < timetable.trip_count(); ++t)
      if (timetable.trip_sources[t] == source) return t;
    ADD_FAILURE() << "no trip with source " << source;
    return 0;
  }
};

// Trips are numbered by source in the order they are added; one builder pattern per distinct call of pattern().
class NetworkBuilder {
 public:
  explicit NetworkBuilder(std::uint32_t stops) : builder_(stops), stops_(stops) {}

  std::uint32_t pattern(std::vector<std::uint32_t> stops) {
    auto r = builder_.add_pattern(stops, builder_.pattern_count());
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : 0;
  }
  // Stop times as (arrival, departure) pairs; returns the trip's source number.
  std::uint32_t trip(std::uint32_t pattern, std::vector<StopTime> times, std::uint32_t service = 0) {
    std::uint32_t source = next_source_++;
    EXPECT_TRUE(builder_.add_trip(pattern, std::move(times), source, service).ok());
    return source;
  }
  // A trip whose arrival equals its departure at every stop.
  std::uint32_t trip_at(std::uint32_t pattern, std::initializer_list<std::uint32_t> times, std::uint32_t service = 0) {
    std::vector<StopTime> st;
    for (auto t : times) st.push_back({t, t});
    return trip(pattern, std::move(st), service);
  }
  void footpath(std::uint32_t from, std::uint32_t to, std::uint32_t seconds, double meters = 0.0) {
    rows_.push_back({from, to, seconds, meters});
  }
  Network build() {
    auto transfers = transfers_from_edges(stops_, rows_);
    EXPECT_TRUE(transfers.ok());
    return Network{build_timetable(std::move(builder_)), transfers.ok() ? std::move(transfers).value() : Transfers{}};
  }

 private:
  TimetableBuilder builder_;
  std::uint32_t stops_;
  std::uint32_t next_source_ = 0;
  std::vector<TransferRow> rows_;
};

// One service (index 0) running today; origin at `stop` with 0 access seconds.
inline TransitQuery query_from(std::uint32_t stop, std::uint32_t departure, std::uint8_t max_transfers = 7) {
  TransitQuery q;
  q.access = {{stop, 0}};
  q.active_today = {true};
  q.active_previous_day = {false};
  q.departure = departure;
  q.max_transfers = max_transfers;
  return q;
}

// A small random network: patterns of 2 to 6 stops (loops allowed), a few trips each with equal times now and
// then, departures up to 30 hours so some trips run past midnight, three services, and random footpaths (not
// closed, self-loops allowed).
inline Network random_network(std::mt19937& rng, std::uint32_t stops, std::uint32_t patterns) {
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  NetworkBuilder b(stops);
  for (std::uint32_t m = 0; m < patterns; ++m) {
    std::vector<std::uint32_t> seq(2 + pick(5));
    for (auto& s : seq) s = pick(stops);
    std::uint32_t p = b.pattern(seq);
    for (std::uint32_t t = 0, trips = 1 + pick(5); t < trips; ++t) {
      // Whole minutes, so equal times are common.
      std::uint32_t time = pick(30 * 60) * 60;
      std::vector<StopTime> times;
      for (std::size_t i = 0; i < seq.size(); ++i) {
        std::uint32_t dwell = pick(3) == 0 ? 0 : pick(3) * 60;
        times.push_back({time, time + dwell});
        time += dwell + pick(16) * 60;
      }
      b.trip(p, std::move(times), pick(3));
    }
  }
  for (std::uint32_t f = 0, n = pick(stops * 2); f < n; ++f) b.footpath(pick(stops), pick(stops), pick(4) == 0 ? 0 : pick(900));
  return b.build();
}

}  // namespace pelmor::testing
