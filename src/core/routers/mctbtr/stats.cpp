/*
 * Sums, counts and prints the engine's counters. Per-part totals are added into one total, and
 * each closure bag insert is filed into rejection or admission counters and two nine-bucket
 * histograms. A finished total is rendered as one space-separated key=value line, which reaches
 * standard error only when the profiling flags read from the environment ask for it. The print
 * flag needs a value that is valid UTF-8; the ops flag needs only to be present.
 */
#include "stats.h"

#include <cstdlib>

#include "../mcraptor/stats.h"

namespace pelmor {

namespace {

// Rejecting positions 1, 2, 3-4, 5-8, ..., 129 and above.
std::size_t depth_bucket(std::uint32_t position) {
  std::size_t b = 0;
  // The bucket rises each time position exceeds top (1, 2, 4, ..., 128) and stops at 8. Position 6
  // passes 1, 2 and 4 but not 8, giving bucket 3 (5-8). Position 0 shares bucket 0 with 1.
  for (std::uint32_t top = 1; b < 8 && position > top; top *= 2) ++b;
  return b;
}

// Bag lengths 0, 1, 2, 3-4, 5-8, 9-16, 17-32, 33-128, 129 and above.
std::size_t length_bucket(std::uint32_t length) {
  // 0, 1 and 2 are their own buckets. Above that each bound doubles, except the 33-128 bucket,
  // which spans two doublings.
  if (length <= 2) return length;
  if (length <= 4) return 3;
  if (length <= 8) return 4;
  if (length <= 16) return 5;
  if (length <= 32) return 6;
  if (length <= 128) return 7;
  return 8;
}

// Walks one encoded sequence at a time. The lead byte fixes how many continuation bytes follow and
// the top bits of the code point. A lead byte that is itself a continuation byte, or that starts a
// sequence longer than four bytes, fails at once.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so it must lie before the end; a sequence cut off
    // by the end fails.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the continuation count. A two-byte sequence below 0x80 is overlong, so
    // this check also rejects lead bytes C0 and C1.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

template <std::size_t N>
void append_histogram(std::string& out, const std::array<std::uint64_t, N>& h) {
  // Values are comma-separated without spaces, so the whole histogram stays one space-delimited
  // token of the line.
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ',';
    out += std::to_string(h[i]);
  }
}

}  // namespace

// Adds every field of p into t, and unsigned counters wrap on overflow. Both histogram loops cover
// all nine buckets of the arrays.
void merge_mctbtr_stats(McTbtrStats& t, const McTbtrStats& p) {
  t.closure_edge_records_loaded += p.closure_edge_records_loaded;
  t.closure_label_edge_relaxations += p.closure_label_edge_relaxations;
  t.closure_points_offered += p.closure_points_offered;
  t.closure_points_live += p.closure_points_live;
  t.closure_points_batch_evicted += p.closure_points_batch_evicted;
  t.closure_source_batches += p.closure_source_batches;
  t.closure_target_admissions += p.closure_target_admissions;
  t.walk_boards_recorded += p.walk_boards_recorded;
  t.segments_enqueued += p.segments_enqueued;
  t.segments_cancelled_pending += p.segments_cancelled_pending;
  t.segments_skipped_cancelled += p.segments_skipped_cancelled;
  t.segments_scanned_live += p.segments_scanned_live;
  t.suffix_context_evaluations += p.suffix_context_evaluations;
  t.closure_bag_calls += p.closure_bag_calls;
  t.closure_bag_rejections += p.closure_bag_rejections;
  t.closure_bag_reject_entries_examined += p.closure_bag_reject_entries_examined;
  t.closure_mtf_front_rejections += p.closure_mtf_front_rejections;
  t.closure_mtf_swaps += p.closure_mtf_swaps;
  t.closure_mtf_swap_distance += p.closure_mtf_swap_distance;
  for (std::size_t i = 0; i < 9; ++i) t.closure_bag_reject_depth_histogram[i] += p.closure_bag_reject_depth_histogram[i];
  t.closure_bag_admit_entries_examined += p.closure_bag_admit_entries_examined;
  t.closure_bag_retain_entries_examined += p.closure_bag_retain_entries_examined;
  for (std::size_t i = 0; i < 9; ++i) t.closure_bag_length_histogram[i] += p.closure_bag_length_histogram[i];
  t.direct_scan_ms += p.direct_scan_ms;
  t.closure_ms += p.closure_ms;
  t.expand_ms += p.expand_ms;
  t.walk_board_ms += p.walk_board_ms;
}

void count_closure_insert(McTbtrStats& s, bool admitted, const BagCounts& c) {
  // Every call is counted once and files the bag length, whether or not the label was admitted.
  ++s.closure_bag_calls;
  ++s.closure_bag_length_histogram[length_bucket(c.length)];
  if (!admitted) {
    ++s.closure_bag_rejections;
    s.closure_bag_reject_entries_examined += c.scanned;
    // A rejection by the first entry examined counts as a front rejection. Otherwise it counts as
    // a swap whose distance is the number of entries examined before the rejecting one; for
    // example, scanned 4 adds 3.
    if (c.scanned == 1) {
      ++s.closure_mtf_front_rejections;
    } else {
      ++s.closure_mtf_swaps;
      s.closure_mtf_swap_distance += c.scanned - 1;
    }
    ++s.closure_bag_reject_depth_histogram[depth_bucket(c.scanned)];
  } else {
    // On admission, the examined entries and the removal count go to separate counters.
    s.closure_bag_admit_entries_examined += c.scanned;
    s.closure_bag_retain_entries_examined += c.removal;
  }
}

McTbtrProfiling mctbtr_profiling_from_env() {
  // An empty value passes the UTF-8 check, so a set but empty variable turns printing on.
  const char* print = std::getenv("PELMOR_MCTBTR_PROF");
  return {print != nullptr && valid_utf8(print), std::getenv("PELMOR_MCTBTR_PROF_OPS") != nullptr};
}

std::string format_mctbtr_stats(const McTbtrStats& s, std::string_view label) {
  std::string out = "MCTBTR-STATS ";
  out += label;
  auto put = [&](const char* key, std::uint64_t v) {
    out += ' ';
    out += key;
    out += '=';
    out += std::to_string(v);
  };
  put("closure_edge_records_loaded", s.closure_edge_records_loaded);
  put("closure_label_edge_relaxations", s.closure_label_edge_relaxations);
  put("closure_points_offered", s.closure_points_offered);
  put("closure_points_live", s.closure_points_live);
  put("closure_points_batch_evicted", s.closure_points_batch_evicted);
  put("closure_source_batches", s.closure_source_batches);
  put("closure_target_admissions", s.closure_target_admissions);
  put("walk_boards_recorded", s.walk_boards_recorded);
  put("segments_enqueued", s.segments_enqueued);
  put("segments_cancelled_pending", s.segments_cancelled_pending);
  put("segments_skipped_cancelled", s.segments_skipped_cancelled);
  put("segments_scanned_live", s.segments_scanned_live);
  put("suffix_context_evaluations", s.suffix_context_evaluations);
  put("closure_bag_calls", s.closure_bag_calls);
  put("closure_bag_rejections", s.closure_bag_rejections);
  put("closure_bag_reject_entries_examined", s.closure_bag_reject_entries_examined);
  put("closure_mtf_front_rejections", s.closure_mtf_front_rejections);
  put("closure_mtf_swaps", s.closure_mtf_swaps);
  put("closure_mtf_swap_distance", s.closure_mtf_swap_distance);
  // The histograms are written directly rather than through put, as comma lists.
  out += " closure_bag_reject_depth_histogram=";
  append_histogram(out, s.closure_bag_reject_depth_histogram);
  put("closure_bag_admit_entries_examined", s.closure_bag_admit_entries_examined);
  put("closure_bag_retain_entries_examined", s.closure_bag_retain_entries_examined);
  out += " closure_bag_length_histogram=";
  append_histogram(out, s.closure_bag_length_histogram);
  // Durations are held in nanoseconds and integer division truncates them, so 2,999,999 ns prints
  // as 2.
  put("direct_scan_ms", s.direct_scan_ms / 1000000);
  put("closure_ms", s.closure_ms / 1000000);
  put("expand_ms", s.expand_ms / 1000000);
  put("walk_board_ms", s.walk_board_ms / 1000000);
  out += '\n';
  return out;
}

void report_mctbtr_stats(const McTbtrStats& stats, std::string_view label, const McTbtrProfiling& profiling) {
  // Nothing is formatted when printing is off.
  if (profiling.print) write_stderr_line(format_mctbtr_stats(stats, label));
}

}  // namespace pelmor
