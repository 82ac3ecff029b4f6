// One-to-all round-based queries on a generated timetable of regional size: stops on a grid, lines that wander
// between neighbouring cells, trips all day, footpaths to the surrounding cells. Then journeys between stop pairs,
// there and on the large regional feed with its closed footpaths: the one-to-all row of the origin, the journeys
// from a full search and from one pruned by the target, side by side on the same pairs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/routers/raptor/matrices.h"
#include "core/routers/raptor/search.h"
#include "vbb.h"

using namespace pelmor;

namespace {

constexpr std::uint32_t kSide = 174;  // 30276 stops
constexpr std::uint32_t kStops = kSide * kSide;
constexpr std::uint32_t kPatterns = 5000, kTripsPerPattern = 40;

struct Network {
  Timetable timetable;
  Transfers transfers;
};

Network generate() {
  std::mt19937 rng(3);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  TimetableBuilder b(kStops);
  std::uint32_t source = 0;
  for (std::uint32_t m = 0; m < kPatterns; ++m) {
    // A line: a walk of 10 to 40 stops over neighbouring cells, mostly straight on.
    std::uint32_t x = pick(kSide), y = pick(kSide);
    int dx = 1, dy = 0;
    std::vector<std::uint32_t> stops;
    for (std::uint32_t i = 0, len = 10 + pick(31); i < len; ++i) {
      stops.push_back(y * kSide + x);
      if (pick(4) == 0) {
        std::swap(dx, dy);
        if (pick(2)) dx = -dx, dy = -dy;
      }
      int nx = static_cast<int>(x) + dx, ny = static_cast<int>(y) + dy;
      if (nx < 0 || ny < 0 || nx >= int(kSide) || ny >= int(kSide)) dx = -dx, dy = -dy, nx = int(x) + dx, ny = int(y) + dy;
      x = static_cast<std::uint32_t>(nx), y = static_cast<std::uint32_t>(ny);
    }
    std::uint32_t p = b.add_pattern(stops, m).value();
    std::vector<std::uint32_t> hops(stops.size());
    for (auto& h : hops) h = 60 + pick(180);
    // Trips from 05:00 to about 24:00 with a fixed headway.
    std::uint32_t headway = (19 * 3600) / kTripsPerPattern, start = 5 * 3600 + pick(headway);
    for (std::uint32_t t = 0; t < kTripsPerPattern; ++t) {
      std::vector<StopTime> times;
      std::uint32_t time = start + t * headway;
      for (std::size_t i = 0; i < stops.size(); ++i) {
        times.push_back({time, time + 20});
        time += 20 + hops[i];
      }
      if (!b.add_trip(p, std::move(times), source++, 0).ok()) std::abort();
    }
  }
  std::vector<TransferRow> rows;
  for (std::uint32_t y = 0; y < kSide; ++y)
    for (std::uint32_t x = 0; x < kSide; ++x)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          int nx = int(x) + dx, ny = int(y) + dy;
          if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= int(kSide) || ny >= int(kSide)) continue;
          std::uint32_t seconds = (dx != 0 && dy != 0) ? 240 : 170;
          rows.push_back({y * kSide + x, std::uint32_t(ny) * kSide + std::uint32_t(nx), seconds, seconds * 1.0});
        }
  return {build_timetable(std::move(b)), transfers_from_edges(kStops, rows).value()};
}

// Each kind of query runs over all pairs in turn, on a slot of its own (kept across pairs, as the module keeps its
// query search), in several rounds; per query the median of its rounds, then the median over the pairs. Taken in
// turn on one pair, each would run with the others' data in the caches. The journeys of both searches must be
// equal.
void compare_pairs(const char* name, const Timetable& tt, const Transfers& footpaths, TransitQuery q,
                   const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs) {
  constexpr int kRounds = 5;
  using clock = std::chrono::steady_clock;
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  RaptorSlot row_slot, full_slot, pruned_slot;
  std::vector<std::vector<double>> row(pairs.size()), full(pairs.size()), pruned(pairs.size());
  std::vector<std::size_t> journeys(pairs.size());
  std::vector<std::vector<Journey>> found_full(pairs.size());
  auto each_pair = [&](auto&& query) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      q.access = {{pairs[i].first, 0}};
      q.egress = {{pairs[i].second, 0}};
      query(i);
    }
  };
  for (int round = 0; round < kRounds; ++round) {
    each_pair([&](std::size_t i) {
      const auto t0 = clock::now();
      TimeRow r = raptor_travel_time_row(row_slot, tt, footpaths, q);
      row[i].push_back(ms(t0, clock::now()));
    });
    each_pair([&](std::size_t i) {
      const auto t0 = clock::now();
      std::vector<Journey> a = raptor_journeys_at(full_slot, tt, footpaths, q);
      full[i].push_back(ms(t0, clock::now()));
      journeys[i] = a.size();
      found_full[i] = std::move(a);
    });
    each_pair([&](std::size_t i) {
      const auto t0 = clock::now();
      std::vector<Journey> b = raptor_stop_journeys_at(pruned_slot, tt, footpaths, q);
      pruned[i].push_back(ms(t0, clock::now()));
      if (b != found_full[i]) {
        std::fprintf(stderr, "%s: pair %zu: the pruned search gives other journeys\n", name, i);
        std::exit(1);
      }
    });
  }
  // All pairs, then those whose stops some pattern serves (the others are platforms' parents and the like).
  for (bool served_only : {false, true}) {
    std::vector<double> row_ms, full_ms, pruned_ms, ratio;
    double row_sum = 0, full_sum = 0, pruned_sum = 0, found = 0;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (served_only && (tt.patterns_at(pairs[i].first).empty() || tt.patterns_at(pairs[i].second).empty())) continue;
      row_ms.push_back(bench::median(row[i]));
      full_ms.push_back(bench::median(full[i]));
      pruned_ms.push_back(bench::median(pruned[i]));
      ratio.push_back(row_ms.back() / pruned_ms.back());
      found += double(journeys[i]);
      row_sum += row_ms.back(), full_sum += full_ms.back(), pruned_sum += pruned_ms.back();
    }
    const double n = double(row_ms.size());
    std::printf("%s: %zu %s at 08:00, max_transfers 7, %d rounds, %.1f journeys per pair; median (mean) per query: "
                "one-to-all row %.2f (%.2f) ms, journeys on a full search %.2f (%.2f) ms, on a search pruned by the "
                "target %.2f (%.2f) ms; median speed-up over the row %.2fx\n",
                name, row_ms.size(), served_only ? "pairs of served stops" : "random stop pairs", kRounds,
                found / n, bench::median(row_ms), row_sum / n, bench::median(full_ms),
                full_sum / n, bench::median(pruned_ms), pruned_sum / n, bench::median(ratio));
  }
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> random_pairs(std::uint32_t stops, int n) {
  std::mt19937 rng(17);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (int i = 0; i < n; ++i) out.push_back({static_cast<std::uint32_t>(rng() % stops), static_cast<std::uint32_t>(rng() % stops)});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_shared_arg(argc, argv);
  using clock = std::chrono::steady_clock;
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  Network net = generate();
  std::printf("raptor_queries: %u stops, %u patterns, %u trips, %zu stop times, %zu footpaths\n", kStops,
              net.timetable.pattern_count(), net.timetable.trip_count(), net.timetable.stop_times.size(),
              net.transfers.edges.size());

  std::mt19937 rng(9);
  std::vector<TransitQuery> queries(60);
  for (auto& q : queries) {
    q.access = {{static_cast<std::uint32_t>(rng() % kStops), 0}};
    q.active_today = {true};
    q.active_previous_day = {false};
    q.departure = 8 * 3600;
    q.max_transfers = 7;
  }

  std::vector<double> fresh, reused, percentile;
  std::size_t reached = 0;
  for (const auto& q : queries) {
    auto t0 = clock::now();
    TimeRow row = raptor_earliest_arrivals(net.timetable, net.transfers, q);
    fresh.push_back(ms(t0, clock::now()));
    reached += static_cast<std::size_t>(std::count_if(row.begin(), row.end(), [](auto& a) { return a.has_value(); }));
  }
  RaptorSlot slot;
  for (const auto& q : queries) {
    auto t0 = clock::now();
    TimeRow row = raptor_travel_time_row(slot, net.timetable, net.transfers, q);
    reused.push_back(ms(t0, clock::now()));
  }
  const std::vector<double> percentiles = {10, 50, 90};
  for (std::size_t i = 0; i < 8; ++i) {
    auto t0 = clock::now();
    auto row = raptor_percentile_row(slot, net.timetable, net.transfers, queries[i], 3600, kStops, percentiles);
    percentile.push_back(ms(t0, clock::now()));
  }
  std::printf("raptor_queries: one-to-all at 08:00, max_transfers 7: median %.2f ms (new search), %.2f ms (reused "
              "slot); %.0f stops reached on average\n",
              bench::median(fresh), bench::median(reused), double(reached) / double(queries.size()));
  std::printf("raptor_queries: percentile row over a 60-minute window (60 marks): median %.1f ms\n",
              bench::median(percentile));
  compare_pairs("raptor_queries", net.timetable, net.transfers, queries[0], random_pairs(kStops, 200));

  const bench::Vbb v = bench::load_vbb();
  const Transfers closed = v.closed_footpaths();
  compare_pairs("raptor_queries (vbb, closed footpaths)", v.tt(), closed, bench::morning_query(v),
                random_pairs(v.tt().stop_count, 200));
  return 0;
}
