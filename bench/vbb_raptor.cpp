// Round-based queries on the large regional feed beyond the batch row: single queries' earliest arrivals, each on
// a search of its own, and percentile rows over a one-hour window.
#include <algorithm>
#include <random>

#include "core/routers/raptor/matrices.h"
#include "core/routers/raptor/search.h"
#include "vbb.h"

using namespace pelmor;

int main(int argc, char** argv) {
  bench::take_shared_arg(argc, argv);
  bench::Vbb v = bench::load_vbb();
  const Timetable& tt = v.tt();
  Transfers closed = v.closed_footpaths();
  std::vector<std::uint32_t> origins = bench::random_origins(v, 100);
  using bench::median;
  TransitQuery q = bench::morning_query(v);
  std::vector<double> single_ms;
  for (auto o : origins) {
    q.access = {{o, 0}};
    auto t0 = std::chrono::steady_clock::now();
    TimeRow row = raptor_earliest_arrivals(tt, closed, q);
    single_ms.push_back(bench::seconds_since(t0) * 1000);
  }
  std::printf("vbb_raptor: earliest arrivals of single queries, each on a new search: median %.2f ms\n",
              median(single_ms));

  const std::vector<double> percentiles = {10, 50, 90};
  RaptorSlot slot;
  std::vector<double> window_ms;
  for (std::size_t i = 0; i < 20; ++i) {
    q.access = {{origins[i], 0}};
    auto t0 = std::chrono::steady_clock::now();
    auto row = raptor_percentile_row(slot, tt, closed, q, 3600, tt.stop_count, percentiles);
    window_ms.push_back(bench::seconds_since(t0) * 1000);
  }
  std::printf("vbb_raptor: percentile row over a 60-minute window (60 marks), reused slot: median %.2f ms\n",
              median(window_ms));
  return 0;
}
