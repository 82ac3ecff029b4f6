// The GTFS import of the large regional feed, phase by phase: reading the feed (inflating, parsing), merging it,
// and assembling the timetable, with the peak resident memory after each phase; and, for scale, inflating every
// entry of the archive alone through the archive library.
//
// The first pass runs in a fresh process, as an import from Python does (every page it touches is new); the later
// passes reuse freed memory. `import_phases [passes]`, 3 by default.
#include <sys/resource.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "gtfs/merge.h"
#include "gtfs/read.h"
#include "gtfs/service.h"
#include "gtfs/timetable.h"
#include "vbb.h"

using namespace pelmor;

namespace {

double peak_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Best of `runs` wall times of `f`.
double best_of(int runs, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, bench::seconds_since(t0));
  }
  return best;
}

// Every entry of the archive inflated into one reused buffer through the archive library (zlib, its checksum
// checked); the bytes inflated.
std::size_t inflate_all(const std::string& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) return 0;
  std::vector<unsigned char> buffer;
  std::size_t total = 0;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_index(z, index, 0, &st);
    zip_file_t* f = zip_fopen_index(z, index, 0);
    buffer.resize(st.size);
    zip_int64_t n = zip_fread(f, buffer.data(), buffer.size());
    zip_fclose(f);
    total += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  zip_discard(z);
  return total;
}

struct Phases {
  double read = 0, merge = 0, services = 0, assemble = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bench::take_shared_arg(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string path = bench::vbb_dir() + "/vbb-2021-gtfs.zip";

  // The first pass, as in a fresh process, also gives the peak memory.
  const double base = peak_mib();
  Phases cold;
  auto t0 = std::chrono::steady_clock::now();
  auto parsed = gtfs::read_feed(path);
  cold.read = bench::seconds_since(t0);
  if (!parsed) {
    std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), parsed.error().display().c_str());
    return 1;
  }
  const double peak_read = peak_mib();
  gtfs::Feed feed;
  t0 = std::chrono::steady_clock::now();
  if (!gtfs::merge_feed(feed, 0, std::move(parsed).value())) return 1;
  feed.feed_count = 1;
  cold.merge = bench::seconds_since(t0);
  const double peak_merge = peak_mib();
  t0 = std::chrono::steady_clock::now();
  auto ft = gtfs::assemble_timetable(feed);
  cold.assemble = bench::seconds_since(t0);
  if (!ft) return 1;
  const double peak_assemble = peak_mib();

  // Later passes: the best of each phase.
  Phases warm{1e300, 1e300, 1e300, 1e300};
  for (int i = 0; i < runs; ++i) {
    t0 = std::chrono::steady_clock::now();
    auto p = gtfs::read_feed(path);
    warm.read = std::min(warm.read, bench::seconds_since(t0));
    gtfs::Feed f;
    t0 = std::chrono::steady_clock::now();
    if (!gtfs::merge_feed(f, 0, std::move(p).value())) return 1;
    f.feed_count = 1;
    warm.merge = std::min(warm.merge, bench::seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    auto s = gtfs::ServiceCalendar::from_feed(f);
    warm.services = std::min(warm.services, bench::seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    auto a = gtfs::assemble_timetable(f);
    warm.assemble = std::min(warm.assemble, bench::seconds_since(t0));
  }
  std::size_t library_bytes = 0;
  const double t_library = best_of(runs, [&] { library_bytes = inflate_all(path); });

  std::size_t stop_times = 0;
  for (const auto& t : feed.trips) stop_times += t.stop_times.size();
  std::printf("import_phases: %s, %.0f MiB uncompressed; first pass, then the best of %d\n", path.c_str(),
              static_cast<double>(library_bytes) / 1048576.0, runs);
  std::printf("  %-40s%9s%9s%12s\n", "", "first s", "best s", "peak MiB");
  std::printf("  %-40s%9.3f%9.3f%12.0f\n", "read_feed (inflate, parse)", cold.read, warm.read, peak_read - base);
  std::printf("  %-40s%9.3f%9.3f%12.0f\n", "merge_feed", cold.merge, warm.merge, peak_merge - base);
  std::printf("  %-40s%9.3f%9.3f%12.0f\n", "assemble_timetable", cold.assemble, warm.assemble, peak_assemble - base);
  std::printf("  %-40s%9s%9.3f\n", "  of which the service calendar", "", warm.services);
  std::printf("  %-40s%9.3f%9.3f\n", "total", cold.read + cold.merge + cold.assemble,
              warm.read + warm.merge + warm.assemble);
  std::printf("  %-40s%9s%9.3f\n", "inflate every entry: archive library", "", t_library);
  std::printf("  %zu stops, %zu trips, %zu stop times -> %u patterns, %zu quarantined, %zu interpolated\n",
              feed.stops.size(), feed.trips.size(), stop_times, ft.value().timetable.pattern_count(),
              ft.value().quarantined.size(), ft.value().interpolated.size());
  return 0;
}
