#include "queues.h"

#include <algorithm>
#include <cstdint>

#include "../../invariant.h"
#include "../query.h"

namespace pelmor {

namespace {

// A label's arrival in quarter minutes rounded down, at most 65535: a row's latest quarter 65535 stands for every
// later one, so every label may board there.
std::uint32_t quarter_of(std::uint32_t arrival) { return std::min<std::uint32_t>(arrival / 15, 65535); }

// Whether labels arriving in quarter minute `quarter` (from quarter_of) may board in the row of `rp`: a later
// quarter than the row's latest departure boards nothing there.
bool boards(std::uint32_t quarter, const McNetwork::RowPosition& rp) { return quarter <= rp.latest_quarter; }

// A queued row where nothing boards: what its scan would count.
void skip_row(McRaptorContext& c, const McRowData& rows, std::uint32_t r, std::uint32_t first) {
  ++c.stats.lines_touched;
  if (!c.route_penalties.empty() && route_penalty(c, rows.rows[r].route) == kBannedRoute) return;
  c.stats.line_positions += rows.row_lengths[r] - first;
}

}  // namespace

void collect_row_queues(McRaptorContext& c) {
  const McRowData& rows = *c.network->rows;
  c.stats.queue_labels += c.marked.size();
  // Labels of one stop board the same rows at the same positions: group them by stop, keeping the marking order
  // within a stop and ordering the stops by their first marked label, so rows are queued and boarded in the same
  // order as when every label is queued on its own.
  auto& groups = c.stop_groups;
  auto& group_of = c.group_of_stop;
  if (group_of.empty()) group_of.assign(c.network->timetable->stop_count, kUnreached);
  groups.clear();
  for (std::uint32_t index : c.marked) {
    std::uint32_t& g = at(group_of, c.labels[index].stop);
    if (g == kUnreached) {
      g = static_cast<std::uint32_t>(groups.size());
      groups.push_back({c.labels[index].stop, 0, 0, kUnreached});
    }
    ++groups[g].count;
  }
  std::uint32_t begin = 0;
  for (auto& g : groups) {
    g.begin = begin;
    begin += g.count;
    g.count = 0;
  }
  c.grouped_labels.resize(c.marked.size());
  for (std::uint32_t index : c.marked) {
    const McLabel& l = c.labels[index];
    auto& g = groups[group_of[l.stop]];
    c.grouped_labels[g.begin + g.count++] = {l.grams, l.arrival, l.departure, l.penalty, index};
    g.earliest = std::min(g.earliest, l.arrival);
  }
  // Items bucketed by row in two passes: count per row, then place each row's items together. Items that board
  // nothing are only counted: the row's positions are still visited, by the counters alone.
  auto& queues = c.row_queues;
  auto& ends = c.row_queue_ends;
  auto& queued = c.queued_rows;
  // Stops lie far apart and a stop's boardings are few: for the group `gi`, where the boarding list of the
  // stop eight groups on starts is fetched, and the list of the stop four groups on (from -8: the first ones).
  const auto n = static_cast<std::int64_t>(groups.size());
  auto fetch_boardings = [&](std::int64_t gi) {
    if (gi + 8 >= 0 && gi + 8 < n) __builtin_prefetch(&rows.boarding_offsets[groups[gi + 8].stop]);
    if (gi + 4 >= 0 && gi + 4 < n)
      __builtin_prefetch(rows.boardings.data() + rows.boarding_offsets[groups[gi + 4].stop]);
  };
  for (std::int64_t gi = -8; gi < 0; ++gi) fetch_boardings(gi);
  for (std::uint32_t gi = 0; gi < groups.size(); ++gi) {
    fetch_boardings(gi);
    const std::uint32_t stop = groups[gi].stop, quarter = quarter_of(groups[gi].earliest);
    group_of[stop] = kUnreached;
    const std::uint32_t b = at(rows.boarding_offsets, stop), e = rows.boarding_offsets[stop + 1];
    for (std::uint32_t k = b; k < e; ++k) {
      const McNetwork::RowPosition rp = rows.boardings[k];
      McRaptorContext::RowQueue& q = at(queues, rp.row);
      if (!q.queued) {
        queued.push_back(rp.row);
        q.queued = true;
        q.first = rp.position;
      }
      q.first = std::min(q.first, rp.position);
      q.boarding += boards(quarter, rp) ? 1u : 0u;
    }
    c.stats.queue_entries += std::uint64_t{groups[gi].count} * (e - b);
  }
  std::uint32_t total = 0;
  std::size_t kept = 0;
  for (std::uint32_t r : queued) {
    McRaptorContext::RowQueue& q = queues[r];
    if (q.boarding == 0) {
      skip_row(c, rows, r, q.first);
      q = {};
      continue;
    }
    queued[kept++] = r;
    ends[r] = total;
    total += q.boarding;
  }
  queued.resize(kept);
  // One slot past the items takes what boards nothing: written and never read, so no branch on the outcome.
  c.queue_items.resize(std::size_t{total} + 1);
  for (std::uint32_t gi = 0; gi < groups.size(); ++gi) {
    const std::uint32_t stop = groups[gi].stop, quarter = quarter_of(groups[gi].earliest);
    for (std::uint32_t k = rows.boarding_offsets[stop]; k < rows.boarding_offsets[stop + 1]; ++k) {
      const McNetwork::RowPosition rp = rows.boardings[k];
      const std::uint32_t b = boards(quarter, rp) ? 1u : 0u;
      std::uint32_t& end = ends[rp.row];
      const std::uint32_t take = 0u - b;  // all ones or none: a select, not a branch
      c.queue_items[(end & take) | (total & ~take)] = {rp.position, gi};
      end += b;
    }
  }
}

}  // namespace pelmor
