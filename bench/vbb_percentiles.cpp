// Percentile rows of both engines on the large regional feed: 60 minute marks from 08:00 on its busiest date,
// max_transfers 7, over the closure of the footpaths; and trip-based one-to-all queries on a reused scratch.
#include <random>

#include "core/routers/raptor/matrices.h"
#include "core/routers/raptor/search.h"
#include "core/routers/tbtr/engine.h"
#include "core/routers/tbtr/percentiles.h"
#include "core/routers/tbtr/set.h"
#include "core/routers/tbtr/view.h"
#include "vbb.h"

using namespace pelmor;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) { return bench::seconds_since(t0) * 1000; }

}  // namespace

int main(int argc, char** argv) {
  bench::take_shared_arg(argc, argv);
  const int origins_wanted = argc > 1 ? std::atoi(argv[1]) : 10;
  bench::Vbb v = bench::load_vbb();
  const Timetable& tt = v.tt();
  Transfers closed = v.closed_footpaths();
  std::mt19937 rng(5);
  std::vector<std::uint32_t> origins;
  for (int i = 0; i < origins_wanted; ++i) origins.push_back(rng() % tt.stop_count);

  TransitQuery q = bench::morning_query(v);
  const std::uint32_t window = 3600;
  const std::vector<double> percentiles{5, 25, 50, 75, 95};

  auto t0 = std::chrono::steady_clock::now();
  DayView view = build_day_view(tt, v.today, v.before);
  const double view_ms = ms_since(t0);
  t0 = std::chrono::steady_clock::now();
  TransferSet set = transfer_set_for_view(view, tt);
  const double set_ms = ms_since(t0);
  t0 = std::chrono::steady_clock::now();
  TbtrEngine engine = new_tbtr_engine(tt, closed, std::move(view), set);
  const double engine_ms = ms_since(t0);
  std::printf("vbb_percentiles: day view %.1f ms, transfer set (%zu changes) %.0f ms, engine %.1f ms\n", view_ms,
              set.size(), set_ms, engine_ms);

  using bench::median;
  RaptorSlot slot;
  TbtrScratch scratch;
  std::vector<double> raptor_ms, tbtr_ms, one_to_all_ms;
  // Each kind of query over every origin in turn: taken in turn on one origin, each would run with the others'
  // data in the caches (the one-to-all query, after a percentile row, looked slower than it runs).
  std::vector<std::vector<std::uint32_t>> expected;
  for (auto o : origins) {
    q.access = {{o, 0}};
    t0 = std::chrono::steady_clock::now();
    expected.push_back(raptor_percentile_row(slot, tt, closed, q, window, tt.stop_count, percentiles));
    raptor_ms.push_back(ms_since(t0));
  }
  std::size_t differ = 0;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    q.access = {{origins[i], 0}};
    t0 = std::chrono::steady_clock::now();
    auto row = tbtr_percentile_row(engine, scratch, window, tt.stop_count, percentiles, q);
    tbtr_ms.push_back(ms_since(t0));
    differ += row != expected[i];
  }
  for (auto o : origins) {
    q.access = {{o, 0}};
    t0 = std::chrono::steady_clock::now();
    auto arrivals = tbtr_earliest_arrivals(engine, scratch, q.departure, q.access, q.max_transfers);
    one_to_all_ms.push_back(ms_since(t0));
  }
  std::printf("vbb_percentiles: percentile row (60 marks): RAPTOR median %.1f ms, TBTR median %.1f ms (%.1fx); "
              "rows differing: %zu\n",
              median(raptor_ms), median(tbtr_ms), median(raptor_ms) / median(tbtr_ms), differ);
  std::printf("vbb_percentiles: TBTR one-to-all on a reused scratch: median %.2f ms\n", median(one_to_all_ms));
  return differ == 0 ? 0 : 1;
}
