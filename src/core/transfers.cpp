#include "transfers.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <tuple>

namespace pelmor {

std::int64_t total_order_key(double v) {
  auto x = std::bit_cast<std::int64_t>(v);
  return x ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(x >> 63) >> 1);
}

Result<Transfers, TimetableError> transfers_from_edges(std::uint32_t stop_count, std::span<const TransferRow> rows) {
  for (const auto& r : rows) {
    if (r.from >= stop_count) return Err{TimetableError::stop_out_of_range(r.from, stop_count)};
    if (r.to >= stop_count) return Err{TimetableError::stop_out_of_range(r.to, stop_count)};
  }
  std::vector<TransferRow> sorted(rows.begin(), rows.end());
  std::sort(sorted.begin(), sorted.end(), [](const TransferRow& a, const TransferRow& b) {
    return std::tuple(a.from, a.to, a.seconds, total_order_key(a.meters)) <
           std::tuple(b.from, b.to, b.seconds, total_order_key(b.meters));
  });
  auto last = std::unique(sorted.begin(), sorted.end(),
                          [](const TransferRow& a, const TransferRow& b) { return a.from == b.from && a.to == b.to; });
  sorted.erase(last, sorted.end());

  Transfers t = Transfers::empty(stop_count);
  for (const auto& r : sorted) ++t.offsets[std::size_t{r.from} + 1];
  std::partial_sum(t.offsets.begin(), t.offsets.end(), t.offsets.begin());
  // Rows are sorted by origin, so filling in row order lands every edge at its origin's cursor.
  t.edges.reserve(sorted.size());
  for (const auto& r : sorted) t.edges.push_back({r.to, r.seconds, r.meters});
  return t;
}

}  // namespace pelmor
