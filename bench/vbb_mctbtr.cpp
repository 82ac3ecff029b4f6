// The trip-based multicriteria engine on the large regional feed beside the round-based one, both over the
// transitive closure of the footpaths (McTBTR walks one footpath after a ride, so the closure is its precondition):
// the transfer set (time, memory, size) on one thread and on all, single pairs at 08:00 on one thread, the
// 100 x 100 frontier matrix and least-emissions rows over a 60-minute window; a hash of the pairs' journeys and
// digests of every matrix cell and row pin the engine's results. Crow-fly trip distances, one factor per route type, bucket 25,
// max_transfers 7. At bucket 25 the two engines are not meant to agree (the round-based search's bucket keys evict
// labels the exact-gram search keeps), so the journey counts are reported, not checked.
//
// PELMOR_BENCH_BUCKET (default 25) sets the bucket of both engines; PELMOR_BENCH_PAIRS (default 100) the number of
// single pairs, drawn from stops that some trip calls at (PELMOR_BENCH_SERVED=0: from every stop, where McTBTR
// answers a pair with an unserved end at once and McRAPTOR still searches, so the medians say little of the
// search); PELMOR_BENCH_ORIGINS (default 100)
// the frontier matrix's origins; PELMOR_BENCH_SET_ONE_THREAD=0 skips the one-thread set build.
// PELMOR_BENCH_MCTBTR_SET names a file for the set: read from it when it holds one of the right size (no build at
// all then), else written to it after the build, so that engine work can rerun the queries without waiting for it.
#include <sys/resource.h>
#include <time.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <optional>
#include <random>

#include <tbb/global_control.h>

#include "core/pool.h"
#include "core/routers/mcraptor/products.h"
#include "core/routers/mctbtr/products.h"
#include "core/routers/mctbtr/set.h"
#include "vbb_mc.h"

using namespace pelmor;

namespace {

// The machine may be shared: CPU time stops while a thread waits, wall time does not; both are printed.
double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;  // KiB on Linux
}

int env_int(const char* name, int fallback) {
  const char* s = std::getenv(name);
  return s ? std::max(0, std::atoi(s)) : fallback;
}

double set_mib(const TransferSet& s) {
  return double(s.trip_offsets.capacity() * sizeof(std::uint32_t) + s.position_offsets.capacity() * sizeof(std::uint32_t) +
                s.transfer_entries.capacity() * sizeof(TripTransfer)) /
         (1024.0 * 1024.0);
}

TransferSet timed_set(const char* label, std::size_t threads, const DayView& view, const Timetable& tt,
                      const TripGeometry& geo, std::span<const double> factors) {
  // No limit for all threads: asking for more workers than the pool has only makes TBB warn.
  std::optional<tbb::global_control> limit;
  if (threads == 1) limit.emplace(tbb::global_control::max_allowed_parallelism, 1);
  const double rss0 = peak_rss_mib(), cpu0 = process_cpu_s();
  const auto t0 = std::chrono::steady_clock::now();
  TransferSet set = build_mctbtr_transfer_set(view, tt, geo, factors);
  const double wall = bench::seconds_since(t0), cpu = process_cpu_s() - cpu0;
  std::printf("vbb_mctbtr: build_mctbtr_transfer_set, %s (%zu): %.2f s wall, %.2f s CPU (all threads); %zu "
              "transfers, %.1f MiB; peak RSS %.0f -> %.0f MiB\n",
              label, threads, wall, cpu, set.size(), set_mib(set), rss0, peak_rss_mib());
  return set;
}

template <class T>
bool read_vector(std::ifstream& in, std::vector<T>& v) {
  std::uint64_t n = 0;
  if (!in.read(reinterpret_cast<char*>(&n), sizeof n) || n > (std::uint64_t{1} << 34) / sizeof(T)) return false;
  v.resize(n);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(T))));
}

template <class T>
void write_vector(std::ofstream& out, const std::vector<T>& v) {
  const std::uint64_t n = v.size();
  out.write(reinterpret_cast<const char*>(&n), sizeof n);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(n * sizeof(T)));
}

// A set saved by an earlier run over the same feed and factors; none when the file is missing or does not fit.
std::optional<TransferSet> read_set(const char* path, const DayView& view) {
  std::ifstream in(path, std::ios::binary);
  TransferSet s;
  if (!in || !read_vector(in, s.trip_offsets) || !read_vector(in, s.position_offsets) ||
      !read_vector(in, s.transfer_entries))
    return std::nullopt;
  if (s.trip_offsets.size() != std::size_t{view.entry_count()} + 1 || s.position_offsets.empty() ||
      s.position_offsets.back() != s.transfer_entries.size())
    return std::nullopt;
  return s;
}

void write_set(const char* path, const TransferSet& s) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  write_vector(out, s.trip_offsets);
  write_vector(out, s.position_offsets);
  write_vector(out, s.transfer_entries);
  if (!out) std::printf("vbb_mctbtr: could not write the set to %s\n", path);
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_shared_arg(argc, argv);
  bench::Vbb v = bench::load_vbb();
  const McTbtrProfiling profiling = mctbtr_profiling_from_env();  // as the module reads it: once, up front
  const Timetable& tt = v.tt();
  const auto tc = std::chrono::steady_clock::now();
  const Transfers footpaths = v.closed_footpaths();
  std::printf("vbb_mctbtr: %zu closed footpaths in %.2f s\n", footpaths.edges.size(), bench::seconds_since(tc));
  const TripGeometry geo = bench::crow_fly(v);
  const std::vector<double> factors = bench::route_type_factors(v);
  const DayView view = build_day_view(tt, v.today, v.before);
  // PELMOR_BENCH_BUCKET: another bucket for both engines, e.g. 0.000001 to set the round-based search's keys to
  // the exact micrograms the trip-based engine's bags compare (like with like).
  const char* bucket_text = std::getenv("PELMOR_BENCH_BUCKET");
  const double kBucket = bucket_text != nullptr && *bucket_text != '\0' ? std::atof(bucket_text) : 25.0;
  std::printf("vbb_mctbtr: bucket %g\n", kBucket);
  const std::size_t all = pool_concurrency();

  // The set on all threads first (its peak RSS rise is then the set's own), then on one.
  const char* set_path = std::getenv("PELMOR_BENCH_MCTBTR_SET");
  std::optional<TransferSet> saved;
  if (set_path != nullptr && *set_path != '\0') saved = read_set(set_path, view);
  if (saved) std::printf("vbb_mctbtr: set read from %s: %zu transfers (no build)\n", set_path, saved->size());
  const TransferSet set = saved ? std::move(*saved) : timed_set("all threads", all, view, tt, geo, factors);
  if (!saved && set_path != nullptr && *set_path != '\0') write_set(set_path, set);
  if (!saved && env_int("PELMOR_BENCH_SET_ONE_THREAD", 1) != 0) {
    const TransferSet one = timed_set("1 thread", 1, view, tt, geo, factors);
    if (one.transfer_entries != set.transfer_entries || one.position_offsets != set.position_offsets) {
      std::printf("vbb_mctbtr: the set differs between 1 thread and all threads\n");
      return 1;
    }
  }
  // A query through the binding builds its engine over the cached set: view, cleaner chains, boarding index.
  const auto te = std::chrono::steady_clock::now();
  McTbtrEngine engine = mctbtr_engine_over(tt, footpaths, geo, factors, v.today, v.before, set);
  std::printf("vbb_mctbtr: engine over the set in %.2f ms\n", bench::seconds_since(te) * 1000);

  // Single pairs at 08:00, one departure, one thread. McRAPTOR: its search alone over a built network (no set-up);
  // McTBTR: the whole profile call over the built engine (journeys reconstructed).
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    const int pairs = std::max(1, env_int("PELMOR_BENCH_PAIRS", 100));
    const McNetwork net = mc_network(view, tt, footpaths, geo, factors);
    std::vector<std::uint32_t> stops;
    const bool served = env_int("PELMOR_BENCH_SERVED", 1) != 0;
    for (std::uint32_t s = 0; s < tt.stop_count; ++s)
      if (!served || tt.stop_pattern_offsets[s] != tt.stop_pattern_offsets[s + 1]) stops.push_back(s);
    std::mt19937 rng(7);
    std::vector<TransitQuery> queries;
    for (int i = 0; i < pairs; ++i) {
      TransitQuery q = bench::morning_query(v);
      const std::uint32_t from = stops[rng() % stops.size()], to = stops[rng() % stops.size()];
      q.access = {{from, 0}};
      q.egress = {{to, 0}};
      queries.push_back(std::move(q));
    }
    // Each kind of call over every pair in turn: taken in turn on one pair, each would run with the others' data
    // in the caches, and McTBTR, last, looked slower than it runs.
    std::vector<double> r_profile, r_wall, r_cpu, t_wall, t_cpu;
    std::vector<std::size_t> r_counts;
    for (const TransitQuery& q : queries) {
      // The whole profile call (network set-up included) gives the journey count; the search alone returns none.
      const std::uint32_t dep[] = {q.departure};
      auto p0 = std::chrono::steady_clock::now();
      r_counts.push_back(
          mcraptor_profile(view, tt, footpaths, geo, factors, q, dep, kBucket, 0, std::nullopt, {}, std::nullopt)
              .size());
      r_profile.push_back(bench::seconds_since(p0) * 1000);
    }
    for (const TransitQuery& q : queries) {
      McRaptorContext c = new_mcraptor_context(net, kBucket, 0, {}, false);
      DestinationSlots none;
      const double c0 = thread_cpu_s();
      const auto t0 = std::chrono::steady_clock::now();
      run_mcraptor(c, q, q.departure, nullptr, none);
      r_wall.push_back(bench::seconds_since(t0) * 1000);
      r_cpu.push_back((thread_cpu_s() - c0) * 1000);
    }
    std::uint64_t r_journeys = 0, t_journeys = 0, t_hash = 14695981039346656037u;
    int same = 0;
    for (int i = 0; i < pairs; ++i) {
      const TransitQuery& q = queries[i];
      const std::uint32_t dep[] = {q.departure};
      const double c0 = thread_cpu_s();
      const auto t0 = std::chrono::steady_clock::now();
      const std::vector<Journey> t_found = mctbtr_profile(engine, q, dep, kBucket, std::nullopt, profiling);
      t_wall.push_back(bench::seconds_since(t0) * 1000);
      t_cpu.push_back((thread_cpu_s() - c0) * 1000);
      for (const Journey& j : t_found) t_hash = bench::journey_hash(t_hash, j);
      r_journeys += r_counts[i];
      t_journeys += t_found.size();
      same += r_counts[i] == t_found.size();
    }
    using bench::median;
    std::printf("vbb_mctbtr: %d random pairs%s at 08:00, 1 thread: McRAPTOR whole call median %.2f ms wall, "
                "search alone %.2f ms wall, %.2f ms CPU; McTBTR profile median %.2f ms wall, %.2f ms CPU; McTBTR speed-up over McRAPTOR %.2fx CPU, %.2fx wall\n",
                pairs, served ? " of served stops" : "", median(r_profile), median(r_wall), median(r_cpu), median(t_wall), median(t_cpu), median(r_cpu) / median(t_cpu),
                median(r_wall) / median(t_wall));
    auto mean = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); };
    std::printf("vbb_mctbtr: means, McRAPTOR search alone %.2f ms CPU, McTBTR profile %.2f ms CPU\n", mean(r_cpu),
                mean(t_cpu));
    std::printf("vbb_mctbtr: journeys per pair McRAPTOR %.2f, McTBTR %.2f; same count in %d of %d pairs\n",
                double(r_journeys) / pairs, double(t_journeys) / pairs, same, pairs);
    // Speed work on the engine must leave this unchanged.
    std::printf("vbb_mctbtr: McTBTR journeys hash %016llx\n", static_cast<unsigned long long>(t_hash));
  }

  // Frontier matrix over a 60-minute window on the pool, all threads.
  {
    const int n = std::max(1, env_int("PELMOR_BENCH_ORIGINS", 100));
    std::mt19937 rng(11);
    const std::vector<std::uint32_t> origins = bench::random_origins(v, n);
    std::vector<std::uint32_t> targets;
    for (int i = 0; i < n; ++i) targets.push_back(rng() % tt.stop_count);
    std::vector<TransitQuery> queries;
    for (std::uint32_t o : origins) {
      TransitQuery q = bench::morning_query(v);
      q.access = {{o, 0}};
      queries.push_back(q);
    }
    const auto slots = static_cast<std::uint32_t>(targets.size());
    double cpu0 = process_cpu_s();
    auto t0 = std::chrono::steady_clock::now();
    const auto raptor = mcraptor_frontier_matrix(view, tt, footpaths, geo, factors, queries, targets, {}, false, slots,
                                                 3600, kBucket, std::nullopt);
    const double r_wall = bench::seconds_since(t0), r_cpu = process_cpu_s() - cpu0;
    cpu0 = process_cpu_s();
    t0 = std::chrono::steady_clock::now();
    const auto tbtr = mctbtr_frontier_matrix(engine, queries, targets, {}, false, slots, 3600, kBucket, std::nullopt,
                                             profiling);
    const double t_wall = bench::seconds_since(t0), t_cpu = process_cpu_s() - cpu0;
    std::uint64_t r_cells = 0, t_cells = 0, same = 0;
    // Every McTBTR cell in order, each led by its journey count so that a journey moving between cells shows.
    std::uint64_t t_digest = 14695981039346656037u;
    for (std::size_t o = 0; o < queries.size(); ++o)
      for (std::size_t d = 0; d < targets.size(); ++d) {
        r_cells += raptor[o][d].size();
        t_cells += tbtr[o][d].size();
        same += raptor[o][d].size() == tbtr[o][d].size();
        t_digest = bench::count_hash(t_digest, tbtr[o][d].size());
        for (const Journey& j : tbtr[o][d]) t_digest = bench::journey_hash(t_digest, j);
      }
    const double cells = double(queries.size() * targets.size());
    std::printf("vbb_mctbtr: frontier matrix %d x %d, 60-minute window, %zu threads: McRAPTOR %.2f s wall, %.2f s "
                "CPU; McTBTR %.2f s wall, %.2f s CPU; McTBTR speed-up over McRAPTOR %.2fx CPU, %.2fx wall\n",
                n, n, pool_concurrency(), r_wall, r_cpu, t_wall, t_cpu, r_cpu / t_cpu, r_wall / t_wall);
    std::printf("vbb_mctbtr: journeys per cell McRAPTOR %.2f, McTBTR %.2f; same frontier size in %llu of %.0f cells\n",
                double(r_cells) / cells, double(t_cells) / cells, static_cast<unsigned long long>(same), cells);
    // Speed work on the engine must leave this unchanged too.
    std::printf("vbb_mctbtr: McTBTR frontier matrix digest %016llx\n", static_cast<unsigned long long>(t_digest));

    // The least-emissions rows of the same origins to the same stops (least_cost_matrix with pareto candidates),
    // McTBTR with and without its ride bound over the destinations, and McRAPTOR.
    CostInputs inputs;
    inputs.trip_geometry = &geo;
    inputs.factors = factors;
    const std::vector<std::vector<SlotEgress>> no_egress(tt.stop_count);
    const std::vector<AccessMetreList> no_access(queries.size());
    auto costs_digest = [](const std::vector<std::vector<JourneyCosts>>& rows) {
      std::uint64_t h = 14695981039346656037u;
      for (const auto& row : rows) {
        h = bench::count_hash(h, row.size());
        for (const JourneyCosts& c : row)
          for (const double x : {double(c.to), c.emissions, double(c.travel_time), double(c.rides),
                                 c.transit_distance, c.walk_distance})
            h = bench::count_hash(h, std::bit_cast<std::uint64_t>(x));
      }
      return h;
    };
    double least_wall[3], least_cpu[3];
    std::uint64_t least_digest[3];
    for (int k = 0; k < 3; ++k) {
      engine.ride_bound = k != 1;
      cpu0 = process_cpu_s();
      t0 = std::chrono::steady_clock::now();
      const auto rows =
          k < 2 ? mctbtr_least_emissions_matrix(engine, inputs, queries, targets, 3600, std::nullopt, kBucket)
                : mcraptor_least_emissions_matrix(view, tt, footpaths, inputs, queries, targets, no_egress,
                                                  no_access, false, 3600, std::nullopt, kBucket);
      least_wall[k] = bench::seconds_since(t0);
      least_cpu[k] = process_cpu_s() - cpu0;
      least_digest[k] = costs_digest(rows);
    }
    engine.ride_bound = true;
    std::printf("vbb_mctbtr: least-emissions rows %d x %d, 60-minute window, %zu threads: McTBTR %.2f s wall, %.2f s "
                "CPU (without the ride bound %.2f s wall, %.2f s CPU); McRAPTOR %.2f s wall, %.2f s CPU\n",
                n, n, pool_concurrency(), least_wall[0], least_cpu[0], least_wall[1], least_cpu[1], least_wall[2],
                least_cpu[2]);
    std::printf("vbb_mctbtr: McTBTR least-emissions digest %016llx (without the ride bound %016llx)\n",
                static_cast<unsigned long long>(least_digest[0]), static_cast<unsigned long long>(least_digest[1]));
  }
  return 0;
}
