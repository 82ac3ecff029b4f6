// Both engines on the large regional feed: one-to-all queries from random origins at 08:00 on its busiest date,
// over the footpaths as published and over their transitive closure. Both must give the same times on either.
#include <algorithm>
#include <cstdlib>
#include <random>
#include <time.h>

#include "core/routers/raptor/search.h"
#include "core/routers/tbtr/engine.h"
#include "core/routers/tbtr/queries.h"
#include "core/routers/tbtr/set.h"
#include "core/routers/tbtr/view.h"
#include "vbb.h"

using namespace pelmor;

namespace {

// The machine may be shared: a query is timed on its thread's CPU clock, which stops while the thread waits.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

// Times both engines from every origin; returns the number of cells (origin, stop) where they differ. The
// engines take every origin in turn and alternate over several passes, so that a change in the machine's load
// falls on both; alternating every few origins left each engine's first queries of a block with the other's data
// in the caches.
std::size_t compare(const char* name, const bench::Vbb& v, const Transfers& footpaths, const DayView& view,
                    const TransferSet& set, const std::vector<std::uint32_t>& origins) {
  const Timetable& tt = v.tt();
  using bench::median;
  TransitQuery q = bench::morning_query(v);
  const char* env = std::getenv("PELMOR_BENCH_PASSES");
  const int passes = env ? std::max(1, std::atoi(env)) : 3;
  RaptorSlot slot;
  TbtrEngine engine = new_tbtr_engine(tt, footpaths, view, set);
  TbtrScratch scratch;
  std::vector<double> raptor_ms, tbtr_ms;
  std::size_t rows = 0, cells = 0;
  std::vector<TimeRow> raptor_rows(origins.size());
  for (int pass = 0; pass < passes; ++pass) {
    for (std::size_t i = 0; i < origins.size(); ++i) {
      q.access = {{origins[i], 0}};
      const double t0 = cpu_ms();
      raptor_rows[i] = raptor_travel_time_row(slot, tt, footpaths, q);
      raptor_ms.push_back(cpu_ms() - t0);
    }
    for (std::size_t i = 0; i < origins.size(); ++i) {
      StopSeconds seed{origins[i], 0};
      const double t1 = cpu_ms();
      auto row = tbtr_earliest_arrivals(engine, scratch, q.departure, std::span(&seed, 1), q.max_transfers);
      tbtr_ms.push_back(cpu_ms() - t1);
      if (pass != 0) continue;
      std::size_t differ = 0;
      for (std::size_t s = 0; s < row.size(); ++s) differ += row[s] != raptor_rows[i][s];
      rows += differ != 0;
      cells += differ;
    }
  }
  std::printf("vbb_engines (%s, %zu footpaths): RAPTOR one-to-all, reused slot: median %.2f ms CPU\n", name,
              footpaths.edges.size(), median(raptor_ms));
  std::printf("vbb_engines (%s): TBTR one-to-all: median %.2f ms CPU (%.2fx RAPTOR); differing from RAPTOR: %zu rows, "
              "%zu of %zu cells\n",
              name, median(tbtr_ms), median(raptor_ms) / median(tbtr_ms), rows, cells,
              origins.size() * tt.stop_count);
  return cells;
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_shared_arg(argc, argv);
  bench::Vbb v = bench::load_vbb();
  const Timetable& tt = v.tt();
  Transfers published = v.footpaths();
  Transfers closed = v.closed_footpaths();
  std::vector<std::uint32_t> origins = bench::random_origins(v, 100);

  auto t0 = std::chrono::steady_clock::now();
  DayView view = build_day_view(tt, v.today, v.before);
  TransferSet set = transfer_set_for_view(view, tt);
  std::printf("vbb_engines: TBTR transfer set: %zu transfers in %.2f s\n", set.size(), bench::seconds_since(t0));

  std::size_t differ = compare("closed", v, closed, view, set, origins);
  differ += compare("published", v, published, view, set, origins);
  return differ == 0 ? 0 : 1;
}
