/*
 * Computes travel-time percentiles over a window's minute marks on the trip-based engine, one row
 * per stop or per destination point. Each version first runs the profile query, which fills one
 * arrival table per mark in the scratch. That table is then reduced to the requested percentiles.
 * The overloads without a scratch build a fresh one and delegate to the overloads that take one.
 */
#include "percentiles.h"

namespace pelmor {

std::vector<std::uint32_t> tbtr_percentile_row(const TbtrEngine& engine, std::uint32_t window,
                                               std::uint32_t stop_count, std::span<const double> percentiles,
                                               const TransitQuery& query) {
  // A fresh scratch has empty arrays, so the query sizes and fills all of them on every call;
  // passing a reused scratch avoids that.
  TbtrScratch scratch;
  return tbtr_percentile_row(engine, scratch, window, stop_count, percentiles, query);
}

std::vector<std::uint32_t> tbtr_percentile_row(const TbtrEngine& engine, TbtrScratch& scratch, std::uint32_t window,
                                               std::uint32_t stop_count, std::span<const double> percentiles,
                                               const TransitQuery& query) {
  // The marks are a view into scratch.marks, one per minute of the window, so they are reduced
  // here before the scratch serves another query.
  const std::span<const MarkArrivals> marks = tbtr_profile_marks(engine, scratch, query, window);
  return stop_percentile_rows(marks, query, stop_count, percentiles);
}

std::vector<std::uint32_t> tbtr_percentile_row_from_point(const TbtrEngine& engine, std::uint32_t window,
                                                          std::uint32_t stop_count,
                                                          std::span<const std::vector<StopSeconds>> destinations,
                                                          std::span<const double> percentiles,
                                                          const TransitQuery& query) {
  TbtrScratch scratch;
  return tbtr_percentile_row_from_point(engine, scratch, window, stop_count, destinations, percentiles,
                                        query);
}

std::vector<std::uint32_t> tbtr_percentile_row_from_point(const TbtrEngine& engine, TbtrScratch& scratch,
                                                          std::uint32_t window, std::uint32_t stop_count,
                                                          std::span<const std::vector<StopSeconds>> destinations,
                                                          std::span<const double> percentiles,
                                                          const TransitQuery& query) {
  const std::span<const MarkArrivals> marks = tbtr_profile_marks(engine, scratch, query, window);
  // The marks are the same as for the per-stop rows; only the reduction differs, going through
  // each destination's egress links.
  return percentile_rows(marks, query, stop_count, destinations, percentiles);
}

}  // namespace pelmor
