// McULTRA shortcut sets of a saved network over a few source-departure windows: CPU and wall seconds and a digest
// of each set, so that a speed change can be checked to give the same shortcuts. The network must hold streets
// and trip distances; bench_ultra.py writes the Porto Alegre one:
//
//   PYTHONPATH=build/py python3 bench/bench_ultra.py --save-network /tmp/poa.pelmor
//   build/bench/mcultra_windows /tmp/poa.pelmor [FROM-TO ...]
//
// Windows in seconds; by default 08:00-08:30, 08:00-09:00 and 10:10-10:30; the whole-day set is 0-4294967294. The
// bus feed runs from 11:00 to 16:30 only, and its minutes are by far the heaviest: a single minute from 13:00 takes
// about two CPU-minutes.
//
// Emission factors by route type as in bench_ultra.py; walking at 4.5 km/h with walks of up to 600 s. The set is
// computed on the process-wide pool, so pin the process (taskset) to choose its threads. Speed work must keep the
// sets: a window with a recorded digest (that of the first implementation) is checked against it, and the exit
// status is 1 when one differs.
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "artifact/artifact.h"
#include "common.h"
#include "core/routers/tbtr/view.h"
#include "core/shortcuts/mcultra.h"
#include "core/streets/search.h"
#include "core/transfers.h"
#include "network/network.h"

using namespace pelmor;

namespace {

double factor_of(std::int16_t route_type) {
  switch (route_type) {
    case 0: return 35.0;
    case 1: return 30.0;
    case 2: return 32.0;
    default: return 80.0;
  }
}

// FNV-1a over each shortcut's from, to, seconds and metres bits, in list order.
std::uint64_t digest(const std::vector<Shortcut>& set) {
  std::uint64_t h = 14695981039346656037ull;
  const auto mix = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xff;
      h *= 1099511628211ull;
    }
  };
  for (const Shortcut& s : set) {
    mix(s.from);
    mix(s.to);
    mix(s.seconds);
    mix(std::bit_cast<std::uint64_t>(s.meters));
  }
  return h;
}

// Earlier implementations' sets on Porto Alegre: (from, to, count, digest); the first implementation's, for
// 12:00-12:01 the one before the final walks were pruned by walking back from the live candidates, and for the
// whole day the first with that pruning (six CPU-hours).
struct Recorded {
  std::uint32_t from, to;
  std::size_t count;
  std::uint64_t digest;
};
constexpr Recorded kRecorded[] = {
    {28800, 29400, 87, 0xb7a722a8485b4fceull},   {28800, 30600, 107, 0x0bcd7bfefa3151b2ull},
    {28800, 32400, 160, 0x3e00b62dd870b96eull},  {36600, 37800, 879, 0x74e173b51dada61full},
    {37800, 39600, 1318, 0x4ac854b557dd60b9ull}, {21600, 36000, 561, 0x8d89ea1ff0e41d05ull},
    {0, 21600, 86, 0x8aa9eac6406ba738ull},       {43200, 43259, 11246, 0x4d120f1e5ffbb058ull},
    {0, 4294967294, 421982, 0x7af1d34ee870e905ull},
};

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mcultra_windows NETWORK [FROM-TO ...]\n");
    return 2;
  }
  auto loaded = load_owned(argv[1], std::nullopt);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  const Network net = std::move(loaded).value();
  if (!net.streets || !net.geometry) {
    std::fprintf(stderr, "the network needs streets and trip distances\n");
    return 1;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> windows;
  for (int i = 2; i < argc; ++i) {
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(argv[i], "%lu-%lu", &lo, &hi) != 2) {
      std::fprintf(stderr, "bad window %s\n", argv[i]);
      return 2;
    }
    windows.emplace_back(static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi));
  }
  if (windows.empty()) windows = {{28800, 30600}, {28800, 32400}, {36600, 37800}};

  TripFactorRows rows;
  for (const gtfs::Trip& t : net.feed.trips)
    rows.push_back(public_id(net.feed, t.feed, t.id), factor_of(net.feed.routes[t.route].route_type));
  const std::vector<double> factors = trip_factors_from_rows(net, rows);
  const double speed = 4.5 / 3.6;
  auto walking = transfers_from_edges(net.tt().stop_count, walking_transfers(*net.streets, speed, 600.0));
  if (!walking) {
    std::fprintf(stderr, "walking transfers failed\n");
    return 1;
  }
  const DayView view = build_timetable_view(net.tt());

  std::printf("%-22s%10s%10s%11s  %-18s%s\n", "window", "wall", "cpu", "shortcuts", "digest", "recorded");
  bool same = true;
  for (const auto& [lo, hi] : windows) {
    const auto w = std::chrono::steady_clock::now();
    const double c = cpu_seconds();
    const std::vector<Shortcut> set =
        compute_mcultra_set(view, net.tt(), walking.value(), *net.geometry, factors, lo, hi);
    const double cpu = cpu_seconds() - c;
    const std::uint64_t d = digest(set);
    const char* check = "-";
    for (const Recorded& r : kRecorded)
      if (r.from == lo && r.to == hi) {
        const bool ok = r.count == set.size() && r.digest == d;
        check = ok ? "same" : "DIFFERS";
        same = same && ok;
      }
    std::printf("%10u-%-11u%9.2fs%9.2fs%11zu  %016llx  %s\n", lo, hi, bench::seconds_since(w), cpu, set.size(),
                static_cast<unsigned long long>(d), check);
    std::fflush(stdout);
  }
  return same ? 0 : 1;
}
