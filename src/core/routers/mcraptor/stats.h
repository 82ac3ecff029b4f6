// Profiling counters of the round-based multicriteria search: per context counters and phase timers, summed over
// origins after a fan-out, and the lines printed to standard error on request. Nothing here changes a result.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace pelmor {

// Histogram of the rejecting entry's 1-based position: 1, 2, 3-4, 5-8, 9-16, 17-32, 33-64, 65-128, 129+.
std::size_t reject_depth_bucket(std::uint64_t position);
// Histogram of a bag's length before an insert: 0, 1, 2, 3-4, 5-8, 9-16, 17-32, 33-128, 129+.
std::size_t bag_length_bucket(std::uint64_t length);

// Timers hold nanoseconds. Fields in the printed order, except max_round_reached, kept last.
struct McRaptorStats {
  std::uint64_t access_ns = 0;
  std::uint64_t queue_collect_ns = 0;
  std::uint64_t route_scan_ns = 0;
  std::uint64_t footpath_ns = 0;
  std::uint64_t sink_ns = 0;
  std::uint64_t departure_passes = 0;
  std::uint64_t rounds_entered = 0;
  std::uint64_t rounds_ended_empty = 0;
  std::uint64_t access_offers = 0;
  std::uint64_t access_admissions = 0;
  std::uint64_t queue_labels = 0;
  std::uint64_t queue_entries = 0;
  std::uint64_t lines_touched = 0;
  std::uint64_t line_positions = 0;
  std::uint64_t rider_evaluations = 0;
  std::uint64_t route_bag_calls = 0;
  std::uint64_t route_bag_admissions = 0;
  std::uint64_t rode_labels = 0;
  std::uint64_t footpath_edge_records_loaded = 0;
  std::uint64_t footpath_label_edge_relaxations = 0;
  std::uint64_t footpath_cutoff_pruned = 0;
  std::uint64_t footpath_target_pruned = 0;
  std::uint64_t footpath_bag_calls = 0;
  std::uint64_t footpath_bag_rejections = 0;
  std::uint64_t footpath_target_admissions = 0;
  // Counting only (PELMOR_MCRAPTOR_PROF_OPS).
  std::uint64_t footpath_reject_entries_examined = 0;
  std::uint64_t footpath_admit_entries_examined = 0;
  std::uint64_t footpath_retain_entries_examined = 0;
  std::array<std::uint64_t, 9> footpath_reject_depth_histogram{};
  std::array<std::uint64_t, 9> footpath_bag_length_histogram{};
  std::uint64_t rode_represented = 0;
  std::uint64_t rode_stale = 0;
  // Plain mode only.
  std::uint64_t batch_points_offered = 0;
  std::uint64_t batch_points_rejected = 0;
  std::uint64_t batch_points_evicted = 0;
  std::uint64_t batch_points_live = 0;
  std::uint64_t batch_source_stops = 0;
  std::uint64_t labels_created = 0;
  std::uint64_t total_bag_entries_at_round_end = 0;  // counting
  std::uint64_t maximum_stop_bag_length = 0;         // counting; a maximum
  std::uint32_t max_round_reached = 0;               // a maximum
};

// Sums every field, except the two maxima.
void merge_mcraptor_stats(McRaptorStats& into, const McRaptorStats& from);

// What a call prints and counts, read from the environment once, on the thread that holds the interpreter (the
// variables' presence counts, whatever their value).
struct McRaptorProfiling {
  bool print = false;     // PELMOR_MCRAPTOR_PROF
  bool counting = false;  // PELMOR_MCRAPTOR_PROF_OPS
};
McRaptorProfiling mcraptor_profiling_from_env();

// "MCRAPTOR-STATS {label} key=value ...\n".
std::string mcraptor_stats_line(const McRaptorStats& stats, std::string_view label);

// One origin of a frontier matrix as its profiling lines see it.
struct McOriginProfile {
  std::uint64_t wall_ns = 0;
  std::uint64_t rows = 0;  // journeys in all cells, copies included
  McRaptorStats stats;
};
// The MCRAPTOR-ORIGIN lines in origin order, then the MCRAPTOR-ORIGINS summary; empty for no origins.
std::string mcraptor_origin_lines(std::span<const McOriginProfile> origins);

// Writes text to fd 2 in one write; a failed write stops the call.
void write_stderr_line(std::string_view line);

}  // namespace pelmor
