// Both engines on the large regional feed: one-to-all queries from random origins at 08:00 on its busiest date.
#include <algorithm>
#include <random>

#include "core/routers/raptor/search.h"
#include "core/routers/tbtr/engine.h"
#include "core/routers/tbtr/set.h"
#include "core/routers/tbtr/view.h"
#include "vbb.h"

using namespace pelmor;

int main(int argc, char** argv) {
  bench::take_shared_arg(argc, argv);
  bench::Vbb v = bench::load_vbb();
  const Timetable& tt = v.tt();
  Transfers closed = v.closed_footpaths();
  std::printf("vbb: closure of the footpaths: %zu\n", closed.edges.size());
  std::vector<std::uint32_t> origins = bench::random_origins(v, 100);
  using bench::median;
  TransitQuery q = bench::morning_query(v);
  RaptorSlot slot;
  std::vector<double> raptor_ms;
  std::vector<TimeRow> raptor_rows;
  for (auto o : origins) {
    q.access = {{o, 0}};
    auto t0 = std::chrono::steady_clock::now();
    raptor_rows.push_back(raptor_travel_time_row(slot, tt, closed, q));
    raptor_ms.push_back(bench::seconds_since(t0) * 1000);
  }
  std::printf("vbb_engines: RAPTOR one-to-all, reused slot: median %.2f ms\n", median(raptor_ms));

  auto t0 = std::chrono::steady_clock::now();
  DayView view = build_day_view(tt, v.today, v.before);
  TransferSet set = transfer_set_for_view(view, tt);
  std::printf("vbb_engines: TBTR transfer set: %zu transfers in %.2f s\n", set.size(), bench::seconds_since(t0));
  TbtrEngine engine = new_tbtr_engine(tt, closed, std::move(view), set);
  std::vector<double> tbtr_ms;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    StopSeconds seed{origins[i], 0};
    auto t1 = std::chrono::steady_clock::now();
    auto row = tbtr_earliest_arrivals(engine, q.departure, std::span(&seed, 1), q.max_transfers);
    tbtr_ms.push_back(bench::seconds_since(t1) * 1000);
    differ += row != raptor_rows[i];
  }
  std::printf("vbb_engines: TBTR one-to-all: median %.2f ms (%.1fx RAPTOR); rows differing from RAPTOR: %zu\n",
              median(tbtr_ms), median(raptor_ms) / median(tbtr_ms), differ);
  return differ == 0 ? 0 : 1;
}
