// Percentiles of the travel times over a window's minute marks on the trip-based engine.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../query.h"
#include "queries.h"

namespace pelmor {

// Per stop, in stop order, one travel time per percentile (in the given order) over the minute marks.
std::vector<std::uint32_t> tbtr_percentile_row(const TbtrEngine& engine, std::uint32_t window,
                                               std::uint32_t stop_count, std::span<const double> percentiles,
                                               const TransitQuery& query);
std::vector<std::uint32_t> tbtr_percentile_row(const TbtrEngine& engine, TbtrScratch& scratch, std::uint32_t window,
                                               std::uint32_t stop_count, std::span<const double> percentiles,
                                               const TransitQuery& query);

// Per destination point (given by its egress links), one travel time per percentile.
std::vector<std::uint32_t> tbtr_percentile_row_from_point(const TbtrEngine& engine, std::uint32_t window,
                                                          std::uint32_t stop_count,
                                                          std::span<const std::vector<StopSeconds>> destinations,
                                                          std::span<const double> percentiles,
                                                          const TransitQuery& query);
std::vector<std::uint32_t> tbtr_percentile_row_from_point(const TbtrEngine& engine, TbtrScratch& scratch,
                                                          std::uint32_t window, std::uint32_t stop_count,
                                                          std::span<const std::vector<StopSeconds>> destinations,
                                                          std::span<const double> percentiles,
                                                          const TransitQuery& query);

}  // namespace pelmor
