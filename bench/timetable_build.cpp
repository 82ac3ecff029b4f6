// Building a timetable and its stop index from a generated input of the size of a regional feed.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "core/timetable.h"

using namespace pelmor;

// Every draw comes from one generator seeded with 1, so each run fills the builder with the same
// patterns, trips and times.
int main() {
  constexpr std::uint32_t kStops = 40000, kPatterns = 4000, kTrips = 200000, kMaxLen = 40;
  std::mt19937 rng(1);
  std::vector<std::vector<std::uint32_t>> patterns(kPatterns);
  for (auto& p : patterns) {
    // 2 + rng() % 39 gives 2 to 40 stops per pattern; stops are drawn independently, so a pattern
    // may visit a stop twice.
    std::uint32_t len = 2 + rng() % (kMaxLen - 1);
    for (std::uint32_t i = 0; i < len; ++i) p.push_back(rng() % kStops);
  }
  // Trips in random order; a few overtake to exercise the split.
  struct Gen {
    std::uint32_t pattern, start;
  };
  std::vector<Gen> gens(kTrips);
  // Start times lie in [0, 86400) seconds.
  for (auto& g : gens) g = {static_cast<std::uint32_t>(rng() % kPatterns), static_cast<std::uint32_t>(rng() % 86400)};

  auto t0 = std::chrono::steady_clock::now();
  TimetableBuilder b(kStops);
  for (std::uint32_t m = 0; m < kPatterns; ++m)
    if (!b.add_pattern(patterns[m], m).ok()) return 1;
  std::size_t stop_times = 0;
  for (std::uint32_t i = 0; i < kTrips; ++i) {
    const auto& g = gens[i];
    std::vector<StopTime> times;
    // Every seventh trip hops 90 s instead of 60, so it runs slower than trips started shortly
    // after it on the same pattern.
    std::uint32_t t = g.start, hop = 60 + (i % 7 == 0 ? 30 : 0);
    // Each stop gets arrival t and departure t + 20; with hop 90 from start 0 the stops read 0/20,
    // 90/110, 180/200.
    for (std::size_t k = 0; k < patterns[g.pattern].size(); ++k, t += hop) times.push_back({t, t + 20});
    stop_times += times.size();
    if (!b.add_trip(g.pattern, std::move(times), i, 0).ok()) return 1;
  }
  auto t1 = std::chrono::steady_clock::now();
  // Only the build is timed here; the fill was timed between t0 and t1.
  Timetable tt = build_timetable(std::move(b));
  auto t2 = std::chrono::steady_clock::now();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::printf("timetable_build: %u trips, %zu stop times -> %u patterns; fill %.1f ms, build %.1f ms, peak RSS %.1f MiB\n",
              kTrips, stop_times, tt.pattern_count(), ms(t0, t1), ms(t1, t2), ru.ru_maxrss / 1024.0);
  return 0;
}
