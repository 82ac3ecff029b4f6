// The round-based multicriteria search on the large regional feed with its footpaths: single-pair profiles at
// 08:00 and a 100 x 100 frontier matrix over a 60-minute window. The feed has no usable shape distances for every
// trip, so trip distances are crow-fly (great-circle metres between consecutive stops, cumulated in f32); one
// emission factor per route type.
#include <random>

#include "core/pool.h"
#include "core/routers/mcraptor/products.h"
#include "core/routers/raptor/matrices.h"
#include "vbb_mc.h"

using namespace pelmor;

int main(int argc, char** argv) {
  bench::take_shared_arg(argc, argv);
  bench::Vbb v = bench::load_vbb();
  const Timetable& tt = v.tt();
  const Transfers footpaths = v.footpaths();
  const TripGeometry geo = bench::crow_fly(v);
  const std::vector<double> factors = bench::route_type_factors(v);
  const DayView view = build_day_view(tt, v.today, v.before);
  std::printf("vbb_mcraptor: crow-fly trip distances, one factor per route type, bucket 25 g, max_transfers 7\n");

  // Single pairs at 08:00 on one thread: the whole profile call (network set-up included) and the search alone.
  std::mt19937 rng(7);
  std::vector<double> profile_ms, search_ms;
  McRaptorStats sum;
  std::uint64_t journeys = 0;
  const McNetwork net = mc_network(view, tt, footpaths, geo, factors);
  for (int i = 0; i < 200; ++i) {
    TransitQuery q = bench::morning_query(v);
    const std::uint32_t from = rng() % tt.stop_count, to = rng() % tt.stop_count;
    q.access = {{from, 0}};
    q.egress = {{to, 0}};
    const std::uint32_t dep[] = {q.departure};
    auto t0 = std::chrono::steady_clock::now();
    journeys += mcraptor_profile(view, tt, footpaths, geo, factors, q, dep, 25.0, 0, std::nullopt, {}, std::nullopt)
                    .size();
    profile_ms.push_back(bench::seconds_since(t0) * 1000);
    McRaptorContext c = new_mcraptor_context(net, 25.0, 0, {}, false);
    DestinationSlots none;
    t0 = std::chrono::steady_clock::now();
    run_mcraptor(c, q, q.departure, nullptr, none);
    search_ms.push_back(bench::seconds_since(t0) * 1000);
    // Bag sizes from a counting run (not timed).
    McRaptorContext counted = new_mcraptor_context(net, 25.0, 0, {}, true);
    run_mcraptor(counted, q, q.departure, nullptr, none);
    merge_mcraptor_stats(sum, counted.stats);
  }
  std::printf("vbb_mcraptor: mcraptor_profile, 200 random pairs at 08:00, 1 thread: median %.2f ms "
              "(search alone %.2f ms), %.2f journeys per pair\n",
              bench::median(profile_ms), bench::median(search_ms), journeys / 200.0);
  std::printf("vbb_mcraptor: per query rounds %.1f, labels %.0f, route-bag inserts %.0f, footpath inserts %.0f, "
              "mean bag length at round end %.2f (over all stops), largest bag %llu\n",
              sum.rounds_entered / 200.0, sum.labels_created / 200.0, sum.route_bag_calls / 200.0,
              sum.footpath_bag_calls / 200.0,
              static_cast<double>(sum.total_bag_entries_at_round_end) /
                  (static_cast<double>(sum.rounds_entered) * tt.stop_count),
              static_cast<unsigned long long>(sum.maximum_stop_bag_length));
  std::fputs(mcraptor_stats_line(sum, "profile").c_str(), stdout);

  // 100 x 100 stops over a 60-minute window on the pool.
  const std::vector<std::uint32_t> origins = bench::random_origins(v, 100);
  std::vector<std::uint32_t> targets;
  for (int i = 0; i < 100; ++i) targets.push_back(rng() % tt.stop_count);
  std::vector<TransitQuery> queries;
  for (std::uint32_t o : origins) {
    TransitQuery q = bench::morning_query(v);
    q.access = {{o, 0}};
    queries.push_back(q);
  }
  const McFrontierPlan plan = mcraptor_frontier_plan(view, tt, footpaths, geo, factors, targets, {}, false, 100,
                                                     3600, 25.0, std::nullopt, {});
  std::vector<McFrontierRow> rows(queries.size());
  const auto t0 = std::chrono::steady_clock::now();
  parallel_for(queries.size(), [&](std::size_t o) { rows[o] = mcraptor_frontier_row(plan, queries[o]); });
  const double wall = bench::seconds_since(t0);
  McRaptorStats merged;
  std::uint64_t cells = 0;
  std::vector<double> per_origin;
  for (const auto& r : rows) {
    merge_mcraptor_stats(merged, r.profile.stats);
    cells += r.profile.rows;
    per_origin.push_back(static_cast<double>(r.profile.wall_ns) / 1e6);
  }
  std::printf("vbb_mcraptor: mcraptor frontier matrix 100 x 100, 60-minute window, %zu threads: %.2f s wall, "
              "origin median %.0f ms, %.1f passes per origin, %.2f journeys per cell\n",
              pool_concurrency(), wall, bench::median(per_origin), merged.departure_passes / 100.0, cells / 1e4);
  std::fputs(mcraptor_stats_line(merged, "frontier_matrix").c_str(), stdout);
  return 0;
}
