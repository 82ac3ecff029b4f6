// Counters of the trip-based multicriteria engine, summed per frontier matrix and printed as one line to standard
// error when PELMOR_MCTBTR_PROF asks for it. The bag-operation counters of the closure move only under
// PELMOR_MCTBTR_PROF_OPS, which costs a counted insert per footpath relaxation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "../mcraptor/bag.h"

namespace pelmor {

// Field order is the printed order; durations hold nanoseconds and print as whole milliseconds.
struct McTbtrStats {
  std::uint64_t closure_edge_records_loaded = 0;
  std::uint64_t closure_label_edge_relaxations = 0;
  std::uint64_t closure_points_offered = 0;
  std::uint64_t closure_points_live = 0;
  std::uint64_t closure_points_batch_evicted = 0;
  std::uint64_t closure_source_batches = 0;
  std::uint64_t closure_target_admissions = 0;
  std::uint64_t walk_boards_recorded = 0;
  std::uint64_t segments_enqueued = 0;
  std::uint64_t segments_cancelled_pending = 0;
  std::uint64_t segments_skipped_cancelled = 0;
  std::uint64_t segments_scanned_live = 0;
  std::uint64_t suffix_context_evaluations = 0;
  std::uint64_t closure_bag_calls = 0;
  std::uint64_t closure_bag_rejections = 0;
  std::uint64_t closure_bag_reject_entries_examined = 0;
  std::uint64_t closure_mtf_front_rejections = 0;
  std::uint64_t closure_mtf_swaps = 0;
  std::uint64_t closure_mtf_swap_distance = 0;
  std::array<std::uint64_t, 9> closure_bag_reject_depth_histogram{};
  std::uint64_t closure_bag_admit_entries_examined = 0;
  std::uint64_t closure_bag_retain_entries_examined = 0;
  std::array<std::uint64_t, 9> closure_bag_length_histogram{};
  std::uint64_t direct_scan_ms = 0;
  std::uint64_t closure_ms = 0;
  std::uint64_t expand_ms = 0;
  std::uint64_t walk_board_ms = 0;
  friend bool operator==(const McTbtrStats&, const McTbtrStats&) = default;
};

// Wrapping addition of every counter.
void merge_mctbtr_stats(McTbtrStats& total, const McTbtrStats& part);

// One counted closure insert.
void count_closure_insert(McTbtrStats& stats, bool admitted, const BagCounts& counts);

// What a call prints and counts, read from the environment once, on the thread that holds the interpreter (getenv
// races with a Python thread that changes os.environ).
struct McTbtrProfiling {
  bool print = false;      // PELMOR_MCTBTR_PROF present with a valid UTF-8 value (the empty one included)
  bool count_ops = false;  // PELMOR_MCTBTR_PROF_OPS present (any value)
};
McTbtrProfiling mctbtr_profiling_from_env();

// "MCTBTR-STATS <label> key=value ..." with the trailing newline.
std::string format_mctbtr_stats(const McTbtrStats& stats, std::string_view label);

// Writes the line to fd 2 when `profiling` asks for it.
void report_mctbtr_stats(const McTbtrStats& stats, std::string_view label, const McTbtrProfiling& profiling);

}  // namespace pelmor
