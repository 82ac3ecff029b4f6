/*
 * Sums, buckets and formats the search's profiling counters, and writes the resulting lines to
 * standard error. The two bucket functions map a count to an index into the nine-slot histograms;
 * merge folds one origin's stats into a total; the line builders turn a total, or the origins of a
 * frontier matrix, into text that write_stderr_line then writes out.
 */
#include "stats.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../invariant.h"

namespace pelmor {

// Each bucket after the second covers one doubling, upper bound included: position 5 gives 3
// (5-8), and 200 gives 8. A position of 0 falls into bucket 0 along with 1.
std::size_t reject_depth_bucket(std::uint64_t p) {
  if (p <= 1) return 0;
  if (p == 2) return 1;
  if (p <= 4) return 2;
  if (p <= 8) return 3;
  if (p <= 16) return 4;
  if (p <= 32) return 5;
  if (p <= 64) return 6;
  if (p <= 128) return 7;
  return 8;
}

// Lengths 0, 1 and 2 are their own bucket; 20 gives 6 (17-32). Bucket 7 spans two doublings
// (33-128).
std::size_t bag_length_bucket(std::uint64_t n) {
  if (n <= 2) return static_cast<std::size_t>(n);
  if (n <= 4) return 3;
  if (n <= 8) return 4;
  if (n <= 16) return 5;
  if (n <= 32) return 6;
  if (n <= 128) return 7;
  return 8;
}

// The maxima are read before the array add below, which sums maximum_stop_bag_length along with
// the real counters.
void merge_mcraptor_stats(McRaptorStats& a, const McRaptorStats& b) {
  const std::uint64_t max_bag = std::max(a.maximum_stop_bag_length, b.maximum_stop_bag_length);
  const std::uint32_t max_round = std::max(a.max_round_reached, b.max_round_reached);
  // Every field before the last is a u64 counter (the histograms included): add them as one array.
  constexpr std::size_t kCounters = offsetof(McRaptorStats, max_round_reached) / sizeof(std::uint64_t);
  // Guards the division above: if max_round_reached did not start on an 8-byte boundary, part of a
  // counter would be left out of the add.
  static_assert(offsetof(McRaptorStats, max_round_reached) % sizeof(std::uint64_t) == 0);
  std::uint64_t xa[kCounters], xb[kCounters];
  std::memcpy(xa, &a, sizeof xa);
  std::memcpy(xb, &b, sizeof xb);
  for (std::size_t i = 0; i < kCounters; ++i) xa[i] += xb[i];
  // Only the counter prefix is written back. max_round_reached lies past it, is untouched here and
  // is set just below; the summed bag maximum is overwritten with the true maximum.
  std::memcpy(static_cast<void*>(&a), xa, sizeof xa);
  a.maximum_stop_bag_length = max_bag;
  a.max_round_reached = max_round;
}

// Called once per call; only whether each variable is set counts, so an empty value still turns
// the option on.
McRaptorProfiling mcraptor_profiling_from_env() {
  return {std::getenv("PELMOR_MCRAPTOR_PROF") != nullptr, std::getenv("PELMOR_MCRAPTOR_PROF_OPS") != nullptr};
}

namespace {

// `v` with `places` decimals, whatever the process's locale (a locale can make printf write a decimal comma).
std::string decimals(double v, int places) {
  char buf[400];  // room for any finite double
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, places).ptr);
}

// Commas with no spaces keep the histogram a single token in the space-separated key=value line.
std::string histogram(const std::array<std::uint64_t, 9>& h) {
  std::string out;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(h[i]);
  }
  return out;
}

// Truncates: 1,999,999 ns prints as 1 ms.
std::uint64_t ms(std::uint64_t ns) { return ns / 1000000; }

}  // namespace

// Keys follow the struct's order, so a new field needs a line here too.
std::string mcraptor_stats_line(const McRaptorStats& s, std::string_view label) {
  std::string out = "MCRAPTOR-STATS ";
  out += label;
  auto put = [&](const char* key, const std::string& value) {
    out += ' ';
    out += key;
    out += '=';
    out += value;
  };
  auto num = [&](const char* key, std::uint64_t v) { put(key, std::to_string(v)); };
  num("access_ms", ms(s.access_ns));
  num("queue_collect_ms", ms(s.queue_collect_ns));
  num("route_scan_ms", ms(s.route_scan_ns));
  num("footpath_ms", ms(s.footpath_ns));
  num("sink_ms", ms(s.sink_ns));
  num("departure_passes", s.departure_passes);
  num("rounds_entered", s.rounds_entered);
  num("rounds_ended_empty", s.rounds_ended_empty);
  num("max_round_reached", s.max_round_reached);
  num("access_offers", s.access_offers);
  num("access_admissions", s.access_admissions);
  num("queue_labels", s.queue_labels);
  num("queue_entries", s.queue_entries);
  num("lines_touched", s.lines_touched);
  num("line_positions", s.line_positions);
  num("rider_evaluations", s.rider_evaluations);
  num("route_bag_calls", s.route_bag_calls);
  num("route_bag_admissions", s.route_bag_admissions);
  num("rode_labels", s.rode_labels);
  num("footpath_edge_records_loaded", s.footpath_edge_records_loaded);
  num("footpath_label_edge_relaxations", s.footpath_label_edge_relaxations);
  num("footpath_cutoff_pruned", s.footpath_cutoff_pruned);
  num("footpath_target_pruned", s.footpath_target_pruned);
  num("footpath_bag_calls", s.footpath_bag_calls);
  num("footpath_bag_rejections", s.footpath_bag_rejections);
  num("footpath_target_admissions", s.footpath_target_admissions);
  num("footpath_reject_entries_examined", s.footpath_reject_entries_examined);
  num("footpath_admit_entries_examined", s.footpath_admit_entries_examined);
  num("footpath_retain_entries_examined", s.footpath_retain_entries_examined);
  put("footpath_reject_depth_histogram", histogram(s.footpath_reject_depth_histogram));
  put("footpath_bag_length_histogram", histogram(s.footpath_bag_length_histogram));
  num("rode_represented", s.rode_represented);
  num("rode_stale", s.rode_stale);
  num("batch_points_offered", s.batch_points_offered);
  num("batch_points_rejected", s.batch_points_rejected);
  num("batch_points_evicted", s.batch_points_evicted);
  num("batch_points_live", s.batch_points_live);
  num("batch_source_stops", s.batch_source_stops);
  num("labels_created", s.labels_created);
  num("total_bag_entries_at_round_end", s.total_bag_entries_at_round_end);
  num("maximum_stop_bag_length", s.maximum_stop_bag_length);
  out += '\n';
  return out;
}

std::string mcraptor_origin_lines(std::span<const McOriginProfile> origins) {
  std::string out;
  if (origins.empty()) return out;
  std::uint64_t relaxations = 0;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    const McOriginProfile& o = origins[i];
    const McRaptorStats& s = o.stats;
    relaxations += s.footpath_label_edge_relaxations;
    out += "MCRAPTOR-ORIGIN index=" + std::to_string(i) + " wall_ms=" + std::to_string(ms(o.wall_ns)) +
           " departure_passes=" + std::to_string(s.departure_passes) + " rounds=" + std::to_string(s.rounds_entered) +
           " rode_labels=" + std::to_string(s.rode_labels) +
           " footpath_relaxations=" + std::to_string(s.footpath_label_edge_relaxations) +
           " bag_calls=" + std::to_string(s.route_bag_calls + s.footpath_bag_calls) +
           " labels_created=" + std::to_string(s.labels_created) + " rows=" + std::to_string(o.rows) + "\n";
  }
  // Wall times are sorted for the percentiles; the per-origin lines above are already written in
  // origin order.
  std::vector<std::uint64_t> w;
  for (const McOriginProfile& o : origins) w.push_back(o.wall_ns);
  std::sort(w.begin(), w.end());
  const std::size_t n = w.size();
  // Nearest-rank percentile with the index rounded down: for n=4, p50 is w[1], the second fastest;
  // for n=11, p90 is w[9].
  const std::uint64_t p50 = w[static_cast<std::size_t>(0.5 * static_cast<double>(n - 1))];
  const std::uint64_t p90 = w[static_cast<std::size_t>(0.9 * static_cast<double>(n - 1))];
  // p50 is raised to at least 1 ns so that origins all timed at 0 do not divide by zero.
  const double over = static_cast<double>(w[n - 1]) / static_cast<double>(std::max<std::uint64_t>(p50, 1));
  // The slowest origin: the last in origin order with the largest wall time.
  std::size_t slowest = 0;
  // With ties for the maximum, the later index overwrites the earlier, so the last one wins.
  for (std::size_t i = 0; i < n; ++i)
    if (origins[i].wall_ns == w[n - 1]) slowest = i;
  // The share is the slowest origin's part of all footpath relaxations, and 0 when there were
  // none, so that 0/0 never prints.
  const double share = relaxations == 0 ? 0.0
                                        : static_cast<double>(origins[slowest].stats.footpath_label_edge_relaxations) /
                                              static_cast<double>(relaxations);
  out += "MCRAPTOR-ORIGINS min_ms=" + std::to_string(ms(w[0])) + " p50_ms=" + std::to_string(ms(p50)) +
         " p90_ms=" + std::to_string(ms(p90)) + " max_ms=" + std::to_string(ms(w[n - 1])) +
         " max_over_p50=" + decimals(over, 2) + " slowest_relaxation_share=" + decimals(share, 3) + "\n";
  return out;
}

void write_stderr_line(std::string_view line) {
  std::size_t done = 0;
  // One write per line; a short write is finished rather than lost.
  while (done < line.size()) {
    // Writes straight to fd 2, bypassing stdio buffers. A short write moves `done` forward and the
    // loop writes the rest.
    const ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n < 0) {
      // An interrupted write is retried; any other error ends the process through invariant_failed
      // with the errno text.
      if (errno == EINTR) continue;
      invariant_failed(std::string("failed printing to stderr: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace pelmor
