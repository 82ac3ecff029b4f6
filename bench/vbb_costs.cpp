// The travel-cost and least-cost rows of both engines on the large regional feed, beside the time rows they are
// measured against: thread CPU time per origin at 08:00 on its busiest date, over the published footpaths, with
// made-up distances (500 m between consecutive stops) and one emission factor. A checksum of every cost row
// (per engine) lets two builds be compared for identical results.
//   vbb_costs [origins] [least-cost origins]
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <time.h>

#include "core/geometry.h"
#include "core/routers/raptor/costs.h"
#include "core/routers/raptor/search.h"
#include "core/routers/tbtr/costs.h"
#include "core/routers/tbtr/engine.h"
#include "core/routers/tbtr/queries.h"
#include "core/routers/tbtr/set.h"
#include "core/routers/tbtr/view.h"
#include "vbb.h"

using namespace pelmor;

namespace {

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t x) { return (h ^ x) * 0x100000001b3ull + (h >> 29); }

std::uint64_t bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

std::uint64_t checksum(std::uint64_t h, const std::vector<JourneyCosts>& row) {
  for (const JourneyCosts& c : row) {
    h = mix(h, c.to);
    h = mix(h, c.travel_time);
    h = mix(h, c.rides);
    h = mix(h, bits(c.transit_distance));
    h = mix(h, bits(c.walk_distance));
    h = mix(h, bits(c.emissions));
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_shared_arg(argc, argv);
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  const int n_least = argc > 2 ? std::atoi(argv[2]) : 10;
  bench::Vbb v = bench::load_vbb();
  const Timetable& tt = v.tt();
  Transfers footpaths = v.footpaths();
  std::vector<std::uint32_t> origins = bench::random_origins(v, n);

  TripGeometry geometry;
  geometry.distance_offsets.clear();
  geometry.distance_offsets.push_back(0);
  for (std::uint32_t t = 0; t < tt.trip_count(); ++t) {
    const std::uint32_t len = static_cast<std::uint32_t>(tt.trip_stop_times(t).size());
    for (std::uint32_t i = 0; i < len; ++i) geometry.distances.push_back(500.0f * static_cast<float>(i));
    geometry.distance_offsets.push_back(static_cast<std::uint32_t>(geometry.distances.size()));
    geometry.provenance.push_back(DistanceProvenance{});
  }
  std::vector<double> factors(tt.trip_count(), 50.0);
  CostInputs inputs;
  inputs.trip_geometry = &geometry;
  inputs.factors = factors;

  DayView view = build_day_view(tt, v.today, v.before);
  TransferSet set = transfer_set_for_view(view, tt);
  TbtrEngine engine = new_tbtr_engine(tt, footpaths, view, set);
  std::vector<std::uint32_t> targets(tt.stop_count);
  for (std::uint32_t s = 0; s < tt.stop_count; ++s) targets[s] = s;

  TransitQuery q = bench::morning_query(v);
  RaptorSlot rslot;
  TbtrSlot tslot;
  TbtrScratch scratch;
  double raptor_time = 0, raptor_cost = 0, tbtr_time = 0, tbtr_cost = 0;
  std::uint64_t raptor_sum = 1469598103934665603ull, tbtr_sum = raptor_sum;
  std::size_t records = 0;
  // Each kind of row over every origin in turn, as a matrix call runs it: rows of different kinds taken in turn
  // on one origin would leave each other's data in the caches and make the time rows look slower than they are.
  auto timed = [](double& total, auto&& call) {
    const double t0 = cpu_ms();
    auto row = call();
    total += cpu_ms() - t0;
    return row;
  };
  for (std::uint32_t o : origins) {
    q.access = {{o, 0}};
    timed(raptor_time, [&] { return raptor_travel_time_row(rslot, tt, footpaths, q); });
  }
  for (std::uint32_t o : origins) {
    q.access = {{o, 0}};
    raptor_sum = checksum(raptor_sum, timed(raptor_cost, [&] {
                            return raptor_travel_cost_row(rslot, tt, footpaths, q, targets, inputs);
                          }));
  }
  for (std::uint32_t o : origins) {
    StopSeconds seed{o, 0};
    timed(tbtr_time, [&] {
      return tbtr_earliest_arrivals(engine, scratch, q.departure, std::span(&seed, 1), q.max_transfers);
    });
  }
  for (std::uint32_t o : origins) {
    q.access = {{o, 0}};
    const auto row = timed(tbtr_cost, [&] { return tbtr_travel_cost_row(tslot, engine, q, targets, inputs); });
    tbtr_sum = checksum(tbtr_sum, row);
    records += row.size();
  }
  std::printf("vbb_costs: %d origins, %zu records\n", n, records);
  std::printf("vbb_costs: raptor: time row %.2f ms, cost row %.2f ms (%.2fx); checksum %016llx\n", raptor_time / n,
              raptor_cost / n, raptor_cost / raptor_time, static_cast<unsigned long long>(raptor_sum));
  std::printf("vbb_costs: tbtr:   time row %.2f ms, cost row %.2f ms (%.2fx); checksum %016llx\n", tbtr_time / n,
              tbtr_cost / n, tbtr_cost / tbtr_time, static_cast<unsigned long long>(tbtr_sum));

  double raptor_least = 0, tbtr_least = 0;
  std::uint64_t rl = 1, tl = 1;
  for (int i = 0; i < n_least; ++i) {
    q.access = {{origins[i], 0}};
    rl = checksum(rl, timed(raptor_least, [&] {
                    return raptor_least_cost_row(rslot, tt, footpaths, q, 3600, targets, std::nullopt, inputs,
                                                 CostObjective::Emissions);
                  }));
  }
  for (int i = 0; i < n_least; ++i) {
    q.access = {{origins[i], 0}};
    tl = checksum(tl, timed(tbtr_least, [&] {
                    return tbtr_least_cost_row(tslot, engine, q, 3600, targets, std::nullopt, inputs,
                                               CostObjective::Emissions);
                  }));
  }
  if (n_least > 0)
    std::printf("vbb_costs: least cost, 60 minutes: raptor %.1f ms, tbtr %.1f ms per origin; checksums %016llx "
                "%016llx\n",
                raptor_least / n_least, tbtr_least / n_least, static_cast<unsigned long long>(rl),
                static_cast<unsigned long long>(tl));
  return 0;
}
