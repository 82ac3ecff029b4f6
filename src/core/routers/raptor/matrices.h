// Per-origin rows of the batch matrices on the round-based engine, and the departure lists of window queries.
// Every worker prepares the caller's slot first, so a row never depends on which origins shared the slot.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "search.h"

namespace pelmor {

// The departures worth a run in [query.departure, query.departure + window): for every access entry (stop,
// seconds), the latest times to leave the origin to catch each trip leaving that stop (previous-day trips shifted
// back by a day), plus the window's last second. Strictly descending; empty for window 0.
std::vector<std::uint32_t> departure_passes(const Timetable& timetable, const TransitQuery& query,
                                            std::uint32_t window);

// How many minute marks departure + 60k a window runs: max(1, ceil(window / 60)), less the marks past 4294967295
// (the departure itself always fits).
std::uint64_t window_mark_count(std::uint32_t departure, std::uint32_t window);

// The earliest arrivals of one minute mark.
struct MarkArrivals {
  std::uint32_t mark;
  std::vector<std::uint32_t> arrivals;  // one per stop, kUnreached when unreached
};

// Runs the window's minute marks (window_mark_count of them) from the last to the first on one search without
// reset, and returns each mark's earliest arrivals, ascending by mark.
std::vector<MarkArrivals> raptor_window_arrivals(RaptorSlot& slot, const Timetable& timetable,
                                                 const Transfers& transfers, const TransitQuery& query,
                                                 std::uint32_t window);

// The memory a percentile worker holds for one origin of a stop matrix: every mark's arrivals, one stop's values
// over the marks, the access seconds and the row of stop_count x percentiles values. Saturates at 2^64 - 1.
std::uint64_t percentile_origin_bytes(std::uint64_t mark_count, std::uint32_t stop_count, std::size_t percentiles);

// Nearest-rank percentiles of the travel times over the marks, per stop in stop order and per percentile in the
// given order (stop-major). A mark's travel time is min(access seconds, arrival - mark), with the query's smallest
// access seconds at the stop; kUnreached when neither.
std::vector<std::uint32_t> stop_percentile_rows(std::span<const MarkArrivals> marks, const TransitQuery& query,
                                                std::uint32_t stop_count, std::span<const double> percentiles);

// The same per destination point, destination-major: a point is reached through its egress links (stop, walking
// seconds), by access alone or by arriving at a link stop and walking on.
std::vector<std::uint32_t> percentile_rows(std::span<const MarkArrivals> marks, const TransitQuery& query,
                                           std::uint32_t stop_count,
                                           std::span<const std::vector<StopSeconds>> destinations,
                                           std::span<const double> percentiles);

// The travel_time_percentiles worker: stop_count x percentiles values.
std::vector<std::uint32_t> raptor_percentile_row(RaptorSlot& slot, const Timetable& timetable,
                                                 const Transfers& transfers, const TransitQuery& query,
                                                 std::uint32_t window, std::uint32_t stop_count,
                                                 std::span<const double> percentiles);

// The travel_time_percentiles_from_points worker: destinations x percentiles values.
std::vector<std::uint32_t> raptor_percentile_row_from_point(RaptorSlot& slot, const Timetable& timetable,
                                                            const Transfers& transfers, const TransitQuery& query,
                                                            std::uint32_t window, std::uint32_t stop_count,
                                                            std::span<const std::vector<StopSeconds>> destinations,
                                                            std::span<const double> percentiles);

}  // namespace pelmor
