// The trip-based engine on a generated timetable of the size of a regional network: building the day view and the
// transfer set, and one-to-all queries.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "common.h"
#include "core/routers/tbtr/engine.h"
#include "core/routers/tbtr/queries.h"
#include "core/routers/tbtr/matrix.h"

using namespace pelmor;

namespace {

// 200 by 150 gives 30000 stops.
constexpr std::uint32_t kWidth = 200, kHeight = 150, kStops = kWidth * kHeight;  // a grid of stops 250 m apart
constexpr std::uint32_t kPatterns = 5000, kTripsPerPattern = 40;
constexpr double kSpacing = 250.0, kWalkSpeed = 1.2;

// Row-major: stop_at(3, 2) is 2 * 200 + 3 = 403.
std::uint32_t stop_at(int x, int y) { return static_cast<std::uint32_t>(y) * kWidth + static_cast<std::uint32_t>(x); }

Timetable generate(std::mt19937& rng) {
  TimetableBuilder b(kStops);
  // Each line aims for 15 to 40 stops, with 60 to 150 s between consecutive stops.
  std::uniform_int_distribution<int> coord_x(0, kWidth - 1), coord_y(0, kHeight - 1), length(15, 40), hop(60, 150);
  const int dirs[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};
  std::vector<std::vector<std::uint32_t>> hops(kPatterns);
  for (std::uint32_t p = 0; p < kPatterns; ++p) {
    // A line heading roughly one way across the grid.
    int x = coord_x(rng), y = coord_y(rng);
    // One of the eight directions is chosen per line and kept for all its steps.
    const auto& d = dirs[rng() % 8];
    std::vector<std::uint32_t> stops{stop_at(x, y)};
    for (int i = 1, n = length(rng); i < n; ++i) {
      // With chance 1 in 4 per axis, the step is nudged by -1, 0 or +1 cells.
      int nx = x + d[0] + (rng() % 4 == 0 ? static_cast<int>(rng() % 3) - 1 : 0);
      int ny = y + d[1] + (rng() % 4 == 0 ? static_cast<int>(rng() % 3) - 1 : 0);
      const bool outside = nx < 0 || ny < 0 || nx >= static_cast<int>(kWidth) || ny >= static_cast<int>(kHeight);
      // A line ends early when it would leave the grid or a nudge cancels the step: heading {1,
      // 0}, an x nudge of -1 with no y nudge lands on the same stop.
      if (outside || (nx == x && ny == y)) break;
      x = nx, y = ny;
      stops.push_back(stop_at(x, y));
    }
    // A line that stopped at one stop gets a neighbouring index (1 after stop 0, else the one
    // before), so every pattern has at least one hop.
    if (stops.size() < 2) stops.push_back(stops[0] == 0 ? 1 : stops[0] - 1);
    // Hop times are drawn once per pattern, so all its trips share the same running times.
    for (std::size_t i = 1; i < stops.size(); ++i) hops[p].push_back(static_cast<std::uint32_t>(hop(rng)));
    if (!b.add_pattern(stops, p).ok()) std::abort();
  }
  std::uint32_t source = 0;
  for (std::uint32_t p = 0; p < kPatterns; ++p) {
    // Trips from about 05:00 to past midnight; a tenth of the lines also ran yesterday (service 1).
    const std::uint32_t first = 5 * 3600 + static_cast<std::uint32_t>(rng() % 1800), headway = 1500 + rng() % 600;
    const std::uint32_t service = rng() % 10 == 0 ? 1 : 0;
    for (std::uint32_t t = 0; t < kTripsPerPattern; ++t) {
      std::vector<StopTime> times;
      std::uint32_t clock = first + t * headway;
      // The first stop has no dwell; every later stop adds 20 s between arrival and departure.
      times.push_back({clock, clock});
      for (std::uint32_t h : hops[p]) {
        clock += h;
        times.push_back({clock, clock + 20});
        clock += 20;
      }
      if (!b.add_trip(p, std::move(times), source++, service).ok()) std::abort();
    }
  }
  return build_timetable(std::move(b));
}

Transfers walking_links() {
  std::vector<TransferRow> rows;
  for (int y = 0; y < static_cast<int>(kHeight); ++y)
    for (int x = 0; x < static_cast<int>(kWidth); ++x)
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          const int nx = x + dx, ny = y + dy;
          // Offsets with dx² + dy² ≤ 4 keep 12 neighbours: the 8 adjacent cells and the 4 two
          // cells straight away; (2, 1) and (2, 2) are left out.
          if ((dx == 0 && dy == 0) || dx * dx + dy * dy > 4 || nx < 0 || ny < 0 || nx >= static_cast<int>(kWidth) ||
              ny >= static_cast<int>(kHeight))
            continue;
          const double metres = kSpacing * std::sqrt(dx * dx + dy * dy);
          // Walking times round up: a diagonal of 353.6 m at 1.2 m/s is 294.6 s, stored as 295.
          const auto seconds = static_cast<std::uint32_t>(std::ceil(metres / kWalkSpeed));
          rows.push_back({stop_at(x, y), stop_at(nx, ny), seconds, metres});
        }
  auto t = transfers_from_edges(kStops, rows);
  if (!t.ok()) std::abort();
  return std::move(t).value();
}

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  std::mt19937 rng(11);
  Timetable tt = generate(rng);
  Transfers fp = walking_links();
  // Indexed by service: service 0 runs today only, service 1 today and yesterday.
  const std::vector<bool> today{true, true}, yesterday{false, true};
  std::printf("tbtr_queries: %u stops, %u patterns, %u trips, %zu stop times, %zu footpaths, %u hardware threads\n",
              tt.stop_count, tt.pattern_count(), tt.trip_count(), tt.stop_times.size(), fp.edges.size(),
              std::thread::hardware_concurrency());

  auto t0 = std::chrono::steady_clock::now();
  DayView view = build_day_view(tt, today, yesterday);
  const double view_ms = ms_since(t0);
  t0 = std::chrono::steady_clock::now();
  // The transfer set is built from the view, so it has to come before both are moved into the
  // engine.
  TransferSet set = transfer_set_for_view(view, tt);
  const double set_ms = ms_since(t0);
  std::printf("  day view: %u entries in %u rows, %.1f ms\n", view.entry_count(), view.row_count(), view_ms);
  // The size counts transfer entries plus the two offset arrays at 4 bytes per element.
  std::printf("  transfer set: %zu changes (%.1f per entry), %.1f MiB, built in %.0f ms\n", set.size(),
              static_cast<double>(set.size()) / view.entry_count(),
              (set.transfer_entries.size() * sizeof(TripTransfer) + set.position_offsets.size() * 4 +
               set.trip_offsets.size() * 4) / 1048576.0,
              set_ms);

  TbtrEngine engine = new_tbtr_engine(tt, fp, std::move(view), std::move(set));
  constexpr int kQueries = 60;
  std::vector<double> one_to_all, canonical;
  std::size_t reached = 0;
  // The scratch lives on in slot across queries, and each timing includes prepare_query_scratch.
  std::optional<QueryScratch> slot;
  std::vector<std::pair<StopSeconds, std::uint32_t>> queries;  // origin, departure
  for (int q = 0; q < kQueries; ++q) {
    const StopSeconds origin{static_cast<std::uint32_t>(rng() % kStops), 0};
    // Each query starts at one random stop with no access time and departs between 07:00 and
    // 08:59:59.
    queries.push_back({origin, 7 * 3600 + static_cast<std::uint32_t>(rng() % 7200)});
  }
  // Each kind of query over all of them in turn: taken in turn, each would run with the other's data in the caches.
  for (const auto& [origin, departure] : queries) {
    t0 = std::chrono::steady_clock::now();
    auto arrivals = tbtr_earliest_arrivals(engine, departure, std::span(&origin, 1), 7);
    one_to_all.push_back(ms_since(t0));
    // A stop counts as reached when its arrival holds a value.
    for (const auto& a : arrivals) reached += a.has_value();
  }
  for (const auto& [origin, departure] : queries) {
    t0 = std::chrono::steady_clock::now();
    QueryScratch& sc = prepare_query_scratch(slot, engine, 7);
    tbtr_matrix_row(engine, departure, std::span(&origin, 1), sc);
    canonical.push_back(ms_since(t0));
  }
  std::printf("  one-to-all earliest arrivals (max_transfers 7): median %.1f ms, %.0f stops reached on average\n",
              bench::median(one_to_all), static_cast<double>(reached) / kQueries);
  std::printf("  canonical matrix row with winners (max_transfers 7): median %.1f ms\n", bench::median(canonical));

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // ru_maxrss is in kilobytes on Linux; dividing by 1024 gives MiB.
  std::printf("  peak RSS %.0f MiB\n", ru.ru_maxrss / 1024.0);
  return 0;
}
