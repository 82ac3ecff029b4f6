/*
 * Builds the footpath adjacency from raw rows and answers two read-only questions about a built
 * set: which footpaths are made redundant by direct ones, and whether query stops can be reached
 * after a ride. transfers_from_edges checks, sorts and deduplicates the rows, then fills the
 * offsets by counting and prefix-summing.
 */
#include "transfers.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <tuple>

namespace pelmor {

std::vector<bool> composing_footpaths(const Transfers& transfers, std::uint64_t budget) {
  const std::uint32_t stops = transfers.stop_count();
  std::vector<std::uint64_t> into(stops, 0);
  for (const Transfer& f : transfers.edges) ++into[f.to];
  // into[b] times b's out-degree counts the two-footpath walks through b, which the second loop
  // visits; e.g. 3 in and 4 out add 12.
  std::uint64_t in_a_row = 0;
  for (std::uint32_t b = 0; b < stops; ++b) {
    in_a_row += into[b] * transfers.from(b).size();  // each product fits: both counts are below 2^32
    if (in_a_row > budget) return std::vector<bool>(transfers.edges.size(), false);
  }
  std::vector<bool> out(transfers.edges.size(), true);
  // Per stop c, the seconds of a->c for the stop a at hand (stamped with a + 1).
  std::vector<std::uint32_t> stamp(stops, 0), seconds(stops, 0);
  for (std::uint32_t a = 0; a < stops; ++a) {
    for (const Transfer& f : transfers.from(a)) {
      // A stamp of a + 1 marks entries written for this origin, so the arrays need no clearing
      // between origins.
      if (stamp[f.to] != a + 1 || f.duration < seconds[f.to]) seconds[f.to] = f.duration;
      stamp[f.to] = a + 1;
    }
    for (const Transfer& ab : transfers.from(a))
      for (std::uint32_t k = transfers.offsets[ab.to]; k < transfers.offsets[std::size_t{ab.to} + 1]; ++k) {
        const Transfer& bc = transfers.edges[k];
        // E.g. a->b 60 s and b->c 60 s keep b->c if a->c takes at most 120 s; with 130 s, or with
        // no a->c, it is cleared.
        if (bc.to != a && (stamp[bc.to] != a + 1 || seconds[bc.to] > std::uint64_t{ab.duration} + bc.duration))
          out[k] = false;
      }
  }
  return out;
}

std::int64_t total_order_key(double v) {
  auto x = std::bit_cast<std::int64_t>(v);
  // Negative doubles compare in reverse as integers, so for them (x >> 63 is all ones) the XOR
  // flips every bit but the sign; -0.0 becomes -1 and +0.0 stays 0.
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
  // Each (from, to) run starts with its fewest seconds, then its fewest metres, and unique keeps
  // that row.
  auto last = std::unique(sorted.begin(), sorted.end(),
                          [](const TransferRow& a, const TransferRow& b) { return a.from == b.from && a.to == b.to; });
  sorted.erase(last, sorted.end());

  Transfers t = Transfers::empty(stop_count);
  // Counts stored at slot from + 1 become start offsets after the prefix sum.
  for (const auto& r : sorted) ++t.offsets[std::size_t{r.from} + 1];
  std::partial_sum(t.offsets.begin(), t.offsets.end(), t.offsets.begin());
  // Rows are sorted by origin, so filling in row order lands every edge at its origin's cursor.
  t.edges.reserve(sorted.size());
  for (const auto& r : sorted) t.edges.push_back({r.to, r.seconds, r.meters});
  return t;
}

namespace {

bool alighted_at(const Timetable& tt, std::uint32_t stop) {
  return std::ranges::any_of(tt.patterns_at(stop), [](const PatternStop& ps) { return ps.position > 0; });
}

}  // namespace

bool reached_by_rides(const Timetable& tt, const Transfers& transfers, std::span<const std::uint32_t> stops) {
  if (std::ranges::any_of(stops, [&](std::uint32_t s) { return alighted_at(tt, s); })) return true;
  if (stops.empty()) return false;
  // Rare (stations and entrances without stop times): the footpaths ending there, found from their sources.
  std::vector<bool> wanted(tt.stop_count, false);
  for (std::uint32_t s : stops) wanted[s] = true;  // in range: alighted_at checked it
  for (std::uint32_t u = 0; u < transfers.stop_count(); ++u) {
    bool into = false;
    // The bound covers a footpath set built over more stops than the timetable.
    for (const Transfer& f : transfers.from(u)) into = into || (f.to < wanted.size() && wanted[f.to]);
    if (into && alighted_at(tt, u)) return true;
  }
  return false;
}

}  // namespace pelmor
