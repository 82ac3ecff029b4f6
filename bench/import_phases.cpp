// The GTFS import of the large regional feed, phase by phase: inflating the archive's entries alone (for scale),
// reading the feed, merging it, and assembling the timetable, with the peak resident memory after each phase.
#include <sys/resource.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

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

// Every entry of the archive inflated through libzip (CRC checked) into one reused buffer.
std::size_t inflate_all(const std::string& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) return 0;
  std::string buffer;
  std::size_t total = 0;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    buffer.resize(st.size);
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_int64_t n = zip_fread(f, buffer.data(), buffer.size());
    zip_fclose(f);
    total += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  zip_discard(z);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string path = bench::vbb_dir() + "/vbb-2021-gtfs.zip";

  // Peak memory is only meaningful for the first pass through the import, so it is measured once, up front.
  double base = peak_mib();
  auto t0 = std::chrono::steady_clock::now();
  auto parsed = gtfs::read_feed(path);
  double t_read = bench::seconds_since(t0);
  if (!parsed) {
    std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), parsed.error().display().c_str());
    return 1;
  }
  double peak_read = peak_mib();
  gtfs::Feed feed;
  t0 = std::chrono::steady_clock::now();
  if (!gtfs::merge_feed(feed, 0, std::move(parsed).value())) return 1;
  feed.feed_count = 1;
  double t_merge = bench::seconds_since(t0);
  double peak_merge = peak_mib();
  t0 = std::chrono::steady_clock::now();
  auto services = gtfs::ServiceCalendar::from_feed(feed);
  double t_services = bench::seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  auto ft = gtfs::assemble_timetable(feed);
  double t_assemble = bench::seconds_since(t0);
  if (!ft) return 1;
  double peak_assemble = peak_mib();

  std::size_t inflated = 0;
  double t_inflate = best_of(runs, [&] { inflated = inflate_all(path); });
  std::printf("import_phases: %s, %.0f MiB uncompressed, best of %d\n", path.c_str(), inflated / 1048576.0, runs);
  std::printf("  %-34s%8.3f s\n", "inflate every entry (libzip)", t_inflate);

  // Later passes for the best time (the allocator is warm by then, as in a long-lived process).
  for (int i = 1; i < runs; ++i) {
    t0 = std::chrono::steady_clock::now();
    auto p = gtfs::read_feed(path);
    t_read = std::min(t_read, bench::seconds_since(t0));
    gtfs::Feed f;
    t0 = std::chrono::steady_clock::now();
    if (!gtfs::merge_feed(f, 0, std::move(p).value())) return 1;
    f.feed_count = 1;
    t_merge = std::min(t_merge, bench::seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    auto s = gtfs::ServiceCalendar::from_feed(f);
    t_services = std::min(t_services, bench::seconds_since(t0));
    t0 = std::chrono::steady_clock::now();
    auto a = gtfs::assemble_timetable(f);
    t_assemble = std::min(t_assemble, bench::seconds_since(t0));
  }

  std::size_t stop_times = 0;
  for (const auto& t : feed.trips) stop_times += t.stop_times.size();
  std::printf("  %-34s%8.3f s   peak %6.0f MiB\n", "read_feed", t_read, peak_read - base);
  std::printf("  %-34s%8.3f s   peak %6.0f MiB\n", "merge_feed", t_merge, peak_merge - base);
  std::printf("  %-34s%8.3f s\n", "  of which the service calendar", t_services);
  std::printf("  %-34s%8.3f s   peak %6.0f MiB\n", "assemble_timetable", t_assemble, peak_assemble - base);
  std::printf("  %-34s%8.3f s\n", "total", t_read + t_merge + t_assemble);
  std::printf("  %zu stops, %zu trips, %zu stop times -> %u patterns, %zu quarantined, %zu interpolated\n",
              feed.stops.size(), feed.trips.size(), stop_times, ft.value().timetable.pattern_count(),
              ft.value().quarantined.size(), ft.value().interpolated.size());
  return 0;
}
