// The round-based multicriteria search on the large regional feed with its footpaths closed under composition (the
// set the published comparisons use, and the routers' precondition): single-pair profiles at 08:00 and a 100 x 100
// frontier matrix over a 60-minute window. The feed has no usable shape distances for every trip, so trip distances
// are crow-fly (great-circle metres between consecutive stops, cumulated in f32); one emission factor per route type.
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "core/pool.h"
#include "core/routers/mcraptor/products.h"
#include "core/routers/raptor/matrices.h"
#include "vbb_mc.h"

using namespace pelmor;

namespace {

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

bool same_label(const McLabel& a, const McLabel& b) {
  return a.kind == b.kind && a.board_position == b.board_position && a.alight_position == b.alight_position &&
         a.parent == b.parent && a.entry == b.entry && a.walk_seconds == b.walk_seconds &&
         std::memcmp(&a.grams, &b.grams, sizeof a.grams) == 0 && a.arrival == b.arrival && a.stop == b.stop &&
         a.departure == b.departure && a.penalty == b.penalty;
}

// The jumping boarding walk against the one that visits every departure: the same labels in the same order, so the
// same destination lists and journeys.
bool same_search(const McRaptorContext& a, const McRaptorContext& b, const DestinationSlots& sa,
                 const DestinationSlots& sb) {
  if (a.labels.size() != b.labels.size() || a.target_bag != b.target_bag || sa.slot_lists != sb.slot_lists)
    return false;
  for (std::size_t i = 0; i < a.labels.size(); ++i)
    if (!same_label(a.labels[i], b.labels[i])) return false;
  return true;
}

// A digest of every label and destination entry, to compare builds.
void digest(std::uint64_t& h, const McRaptorContext& c) {
  auto mix = [&](std::uint64_t v) { h = (h ^ v) * 0x100000001b3ull; };
  for (const McLabel& l : c.labels) {
    mix(static_cast<std::uint64_t>(l.kind) | std::uint64_t{l.board_position} << 16 | std::uint64_t{l.alight_position} << 32);
    mix(std::uint64_t{l.parent} << 32 | l.entry);
    mix(std::uint64_t{l.walk_seconds} << 32 | l.arrival);
    mix(std::uint64_t{l.stop} << 32 | l.departure);
    mix(l.penalty);
    mix(std::bit_cast<std::uint64_t>(l.grams));
  }
  for (const TargetEntry& t : c.target_bag) {
    mix(static_cast<std::uint64_t>(t.key));
    mix(std::bit_cast<std::uint64_t>(t.grams));
    mix(std::uint64_t{t.departure} << 32 | t.arrival);
    mix(std::uint64_t{t.penalty} << 32 | t.label);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_shared_arg(argc, argv);
  // --pairs N: fewer single pairs; --no-matrix: skip the frontier matrix; --profile-only: time the profile calls
  // alone, as the Python binding makes them (for a profiler: no comparison or counting searches); --served: pairs
  // of served stops only.
  int pairs = 200;
  bool matrix = true, checks = true, served_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) pairs = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--no-matrix") == 0) matrix = false;
    if (std::strcmp(argv[i], "--profile-only") == 0) checks = matrix = false;
    if (std::strcmp(argv[i], "--served") == 0) served_only = true;
  }
  bench::Vbb v = bench::load_vbb();
  const Timetable& tt = v.tt();
  const Transfers footpaths = v.closed_footpaths();
  const TripGeometry geo = bench::crow_fly(v);
  const std::vector<double> factors = bench::route_type_factors(v);
  const DayView view = build_day_view(tt, v.today, v.before);
  std::printf("vbb_mcraptor: crow-fly trip distances, one factor per route type, bucket 25 g, max_transfers 7\n");

  // Single pairs at 08:00 on one thread: the whole profile call (network set-up included) and the search alone.
  std::mt19937 rng(7);
  std::vector<double> profile_ms, search_ms, search_cpu_ms, walk_cpu_ms;
  int mismatches = 0;
  std::uint64_t result_digest = 0xcbf29ce484222325ull;
  McRaptorStats sum;
  std::uint64_t journeys = 0, journeys_hash = 14695981039346656037u;
  // The set-up of the network, best of five: whole, and per call over row data kept with the view (which the
  // profile calls below share, as a caller that keeps its view would).
  double network_ms = 1e300, kept_ms = 1e300;
  const std::shared_ptr<const McRowData> row_data = mc_row_data(view, tt, geo);
  for (int k = 0; k < 5; ++k) {
    auto t0 = std::chrono::steady_clock::now();
    const McNetwork n = mc_network(view, tt, footpaths, geo, factors);
    network_ms = std::min(network_ms, bench::seconds_since(t0) * 1000);
    t0 = std::chrono::steady_clock::now();
    const McNetwork kept = mc_network(view, tt, footpaths, geo, factors, row_data);
    kept_ms = std::min(kept_ms, bench::seconds_since(t0) * 1000);
  }
  std::printf("vbb_mcraptor: network set-up %.2f ms whole, %.2f ms per call over kept row data\n", network_ms,
              kept_ms);
  const McNetwork net = mc_network(view, tt, footpaths, geo, factors, row_data);
  McRaptorContext kept_context{};
  // --served: pairs of stops that some trip calls at (a query from or to any other stop has nothing to search).
  std::vector<std::uint32_t> stops;
  for (std::uint32_t s = 0; s < tt.stop_count; ++s)
    if (!served_only || tt.stop_pattern_offsets[s] != tt.stop_pattern_offsets[s + 1]) stops.push_back(s);
  std::vector<TransitQuery> pair_queries;
  for (int i = 0; i < pairs; ++i) {
    TransitQuery q = bench::morning_query(v);
    const std::uint32_t from = stops[rng() % stops.size()], to = stops[rng() % stops.size()];
    q.access = {{from, 0}};
    q.egress = {{to, 0}};
    pair_queries.push_back(std::move(q));
  }
  // The profile calls over every pair first: the searches below, taken on the same pair right after its call,
  // would find its data in the caches.
  for (const TransitQuery& q : pair_queries) {
    const std::uint32_t dep[] = {q.departure};
    const auto t0 = std::chrono::steady_clock::now();
    if (!checks) {
      // As the Python binding calls it: over the kept network, with a context kept from call to call.
      const std::vector<Journey> found =
          mcraptor_profile(net, kept_context, q, dep, 25.0, 0, std::nullopt, {}, std::nullopt, {});
      journeys += found.size();
      for (const Journey& j : found) journeys_hash = bench::journey_hash(journeys_hash, j);
      profile_ms.push_back(bench::seconds_since(t0) * 1000);
      continue;
    }
    journeys += mcraptor_profile(view, tt, footpaths, geo, factors, q, dep, 25.0, 0, std::nullopt, {}, std::nullopt,
                                 {}, row_data)
                    .size();
    profile_ms.push_back(bench::seconds_since(t0) * 1000);
  }
  for (int i = 0; checks && i < pairs; ++i) {
    const TransitQuery& q = pair_queries[i];
    McRaptorContext c = new_mcraptor_context(net, 25.0, 0, {}, false);
    DestinationSlots none;
    const auto t0 = std::chrono::steady_clock::now();
    run_mcraptor(c, q, q.departure, nullptr, none);
    search_ms.push_back(bench::seconds_since(t0) * 1000);
    // Thread CPU time of the search with and without the boarding jumps, in alternating order.
    McRaptorContext fast = new_mcraptor_context(net, 25.0, 0, {}, false);
    McRaptorContext walk = new_mcraptor_context(net, 25.0, 0, {}, false);
    walk.walk_every_departure = true;
    DestinationSlots none_fast, none_walk;
    for (int k = 0; k < 2; ++k) {
      const bool jumps = (k == 0) == (i % 2 == 0);
      const double c0 = thread_cpu_ms();
      run_mcraptor(jumps ? fast : walk, q, q.departure, nullptr, jumps ? none_fast : none_walk);
      (jumps ? search_cpu_ms : walk_cpu_ms).push_back(thread_cpu_ms() - c0);
    }
    digest(result_digest, c);
    if (!same_search(fast, walk, none_fast, none_walk) || !same_search(c, fast, none, none_fast)) ++mismatches;
    // Bag sizes from a counting run (not timed).
    McRaptorContext counted = new_mcraptor_context(net, 25.0, 0, {}, true);
    run_mcraptor(counted, q, q.departure, nullptr, none);
    merge_mcraptor_stats(sum, counted.stats);
  }
  std::printf("vbb_mcraptor: mcraptor_profile, %d random pairs at 08:00, 1 thread: median %.2f ms "
              "(search alone %.2f ms), %.2f journeys per pair\n",
              pairs, bench::median(profile_ms), checks ? bench::median(search_ms) : 0.0, journeys / double(pairs));
  if (!checks) {
    double total = 0;
    for (double ms : profile_ms) total += ms;
    std::printf("vbb_mcraptor: mean %.2f ms; journeys hash %016llx\n", total / pairs,
                static_cast<unsigned long long>(journeys_hash));
    return 0;
  }
  std::printf("vbb_mcraptor: search thread CPU median %.2f ms with boarding jumps, %.2f ms visiting every "
              "departure; %d of %d pairs differ; result digest %016llx\n",
              bench::median(search_cpu_ms), bench::median(walk_cpu_ms), mismatches, pairs,
              static_cast<unsigned long long>(result_digest));
  std::printf("vbb_mcraptor: per query rounds %.1f, labels %.0f, route-bag inserts %.0f, footpath inserts %.0f, "
              "mean bag length at round end %.2f (over all stops), largest bag %llu\n",
              sum.rounds_entered / double(pairs), sum.labels_created / double(pairs),
              sum.route_bag_calls / double(pairs), sum.footpath_bag_calls / double(pairs),
              static_cast<double>(sum.total_bag_entries_at_round_end) /
                  (static_cast<double>(sum.rounds_entered) * tt.stop_count),
              static_cast<unsigned long long>(sum.maximum_stop_bag_length));
  std::fputs(mcraptor_stats_line(sum, "profile").c_str(), stdout);

  if (!matrix) return mismatches == 0 ? 0 : 1;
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
