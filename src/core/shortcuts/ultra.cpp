/*
 * Builds the transfer shortcut set by running one search per representative source stop over a
 * window of departure times. Each source first gets its walking seconds to every stop, and its
 * boardings are split into departure groups. Each group runs four steps on an UltraScratch, always
 * in this order: a first ride, an intermediate walk, a second ride and a final walk. Labels and
 * row passes are reset lazily through generation stamps, so a group only pays for the stops it
 * reaches. Per-source lists from the pool workers are then merged, sorted and reduced to one
 * shortcut per (from, to).
 */
#include "ultra.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <functional>
#include <numeric>
#include <optional>
#include <tuple>
#include <utility>

#include "../pool.h"
#include "../routers/query.h"

namespace pelmor {

namespace {

// A view time: the timetable time minus the row's shift, 0 when smaller.
std::uint32_t unshift(std::uint32_t time, std::uint32_t shift) { return time > shift ? time - shift : 0; }

// Union-find root look-up with full path compression: the first loop finds the root, and the
// second loop re-points every node on the path straight at it. For example, with the chain 5 -> 3
// -> 1 -> 1, the root is 1, and afterwards both 5 and 3 point to 1.
std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t i) {
  std::uint32_t root = i;
  while (parent[root] != root) root = parent[root];
  while (parent[i] != root) i = std::exchange(parent[i], root);
  return root;
}

// Reuses the caller's buffers. `seconds` must already have one slot per stop, because only its
// contents are reset here.
void dijkstra_into(const Transfers& graph, std::uint32_t source, std::vector<std::uint32_t>& seconds,
                   TimeQueue& heap) {
  std::fill(seconds.begin(), seconds.end(), kUnreached);
  heap.clear();
  at(seconds, source) = 0;
  heap.push(0, source);
  while (!heap.empty()) {
    auto [d, v] = heap.pop();
    // A stale entry, left behind when a shorter time was found later. A (time, stop) pair never
    // repeats because each push strictly lowers the stop's time, which keeps TimeQueue's rule.
    if (d > seconds[v]) continue;
    for (const Transfer& e : graph.from(v)) {
      // Saturating, so an overflowing sum is never below a real time and never wraps.
      std::uint32_t c = saturating_add(d, e.duration);
      if (c < at(seconds, e.to)) {
        seconds[e.to] = c;
        heap.push(c, e.to);
      }
    }
  }
}

}  // namespace

std::vector<std::uint32_t> stop_representatives(const Transfers& walking, std::uint32_t stop_count) {
  std::vector<std::uint32_t> parent(stop_count);
  std::iota(parent.begin(), parent.end(), 0u);
  // Keys are (from << 32 | to), so sorting them orders the edges by from and then by to.
  std::vector<std::uint64_t> zero;  // (from, to) of every 0-second edge, sorted for the reverse look-up
  // Stops past the walking graph's own count have no edges to scan.
  const std::uint32_t n = std::min(stop_count, walking.stop_count());
  for (std::uint32_t i = 0; i < n; ++i)
    for (const Transfer& e : walking.from(i))
      if (e.duration == 0) zero.push_back(pair_key(i, e.to));
  std::sort(zero.begin(), zero.end());
  for (std::uint64_t key : zero) {
    auto i = static_cast<std::uint32_t>(key >> 32), j = static_cast<std::uint32_t>(key);
    // Acts only from the lower end of a pair whose reverse 0-second edge also exists. This handles
    // each mutual pair once and skips self-edges and one-way edges. For example, edges 2 -> 4 and
    // 4 -> 2 join at key (2,4), while 4 -> 2 alone joins nothing.
    if (i >= j || j >= stop_count || !std::binary_search(zero.begin(), zero.end(), pair_key(j, i))) continue;
    std::uint32_t a = find_root(parent, i), b = find_root(parent, j);
    // Hanging the larger root under the smaller one keeps every root the least stop of its group.
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  }
  // Flattens the forest so each entry names its representative directly.
  for (std::uint32_t i = 0; i < stop_count; ++i) parent[i] = find_root(parent, i);
  return parent;
}

// A one-off walk search with its own buffers.
std::vector<std::uint32_t> transfer_dijkstra(const Transfers& graph, std::uint32_t source, std::uint32_t stop_count) {
  std::vector<std::uint32_t> seconds(stop_count);
  TimeQueue heap;
  dijkstra_into(graph, source, seconds, heap);
  return seconds;
}

std::vector<DepartureGroup> source_departure_groups(const DayView& view, const Timetable& timetable,
                                                    std::span<const std::uint32_t> walk, std::uint32_t source,
                                                    std::span<const std::uint32_t> representatives,
                                                    std::uint32_t min_departure, std::uint32_t max_departure) {
  // Calls `visit(t, boarding)` for every trip in the window at every kept position whose stop `visit` wants.
  auto for_each_boarding = [&](auto&& visit) {
    for (std::uint32_t r = 0; r < view.row_count(); ++r) {
      const RowTimes row = row_times(view, timetable, r);
      std::uint32_t last_kept = kUnreached;
      // The last position is never boarded, since there is nothing after it to ride to.
      for (std::uint32_t pos = 0; pos + 1 < row.length(); ++pos) {
        const std::uint32_t stop = row.stops[pos];
        const std::uint32_t w = at(walk, stop);
        // A stop farther from the source than an earlier kept one: its trips are caught earlier up the row.
        if (w == kUnreached || w > last_kept) continue;
        last_kept = w;
        if (!visit.wants(stop)) continue;
        for (std::uint32_t e = row.begin; e < row.end; ++e) {
          // Converted to the view's time by removing the row's shift, clamped at 0.
          const std::uint32_t departure = unshift(row.times_of(view.entry_trips[e])[pos].departure, row.shift);
          // Even leaving the source at time 0 would miss this trip.
          if (departure < w) continue;
          // The latest source departure that still catches this trip.
          const std::uint32_t t = departure - w;
          if (t < min_departure) continue;
          // Relies on entries at a position being in nondecreasing departure order, the same order
          // first_entry searches. Every later entry is also past the window.
          if (t > max_departure) break;
          visit(t, RowBoarding{r, static_cast<std::uint16_t>(pos)});
        }
      }
    }
  };
  // The group times: every time a trip of the source's own group can be caught, latest first. A group holds the
  // boardings from its time up to the next later one; those before the earliest time are caught by no departure.
  // (A mark at 4294967295 would start no group of its own: its boardings join the next earlier one.)
  struct Marks {
    std::span<const std::uint32_t> representatives;
    std::uint32_t source;
    std::vector<std::uint32_t> times;
    bool wants(std::uint32_t stop) const { return representatives[stop] == source; }
    void operator()(std::uint32_t t, RowBoarding) {
      if (t != kUnreached) times.push_back(t);
    }
  } marks{representatives, source, {}};
  for_each_boarding(marks);
  std::vector<std::uint32_t>& times = marks.times;
  // Latest first, with equal times merged. For example, {120, 300, 300} becomes {300, 120}.
  std::sort(times.begin(), times.end(), std::greater<>());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  std::vector<DepartureGroup> groups(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) groups[i].time = times[i];
  // Boardings come in (row, position) order, each position's trips together, so every group's list is sorted and
  // a repeat is its last element.
  struct Boardings {
    std::span<const std::uint32_t> times;
    std::vector<DepartureGroup>& groups;
    bool wants(std::uint32_t) const { return true; }
    void operator()(std::uint32_t t, RowBoarding b) {
      // The latest group time not after t.
      const auto it = std::lower_bound(times.begin(), times.end(), t, std::greater<>());
      // With times {300, 120}, t = 200 joins group 120 and t = 350 joins group 300. t = 100 has no
      // group and is dropped.
      if (it == times.end()) return;
      std::vector<RowBoarding>& list = groups[static_cast<std::size_t>(it - times.begin())].boardings;
      // Several trips at one (row, position) can fall in the same group, and only one record is
      // kept.
      if (list.empty() || list.back() != b) list.push_back(b);
    }
  } boardings{times, groups};
  // With no group times, every boarding would be dropped anyway.
  if (!times.empty()) for_each_boarding(boardings);
  return groups;
}

UltraScratch::UltraScratch(const DayView& view, const Timetable& timetable, const Transfers& walking,
                           std::span<const std::uint32_t> representatives)
    : view_(&view),
      timetable_(&timetable),
      walking_(&walking),
      representatives_(representatives),
      stop_count_(timetable.stop_count),
      walk_(stop_count_, kUnreached),
      labels_(stop_count_),
      improved_marks_(stop_count_, 0),
      pending_(stop_count_),
      pending_count_(stop_count_, 0) {
  // Labels, walks and representatives are all indexed by stop, so their counts must agree.
  require(representatives.size() == stop_count_ && walking.stop_count() == stop_count_,
          "shortcut inputs disagree on the stop count");
  rows_.reserve(view.row_count());
  for (std::uint32_t r = 0; r < view.row_count(); ++r) rows_.push_back(row_times(view, timetable, r));
  for (const RowTimes& row : rows_) {
    row_passes_.push_back(passes_.size());
    // One RowPass per position of the row, addressed through row_passes_.
    passes_.resize(passes_.size() + row.length());
    row_departures_.push_back(departures_.size());
    // Position-major: all entries at one position lie together, which is the layout departures()
    // slices.
    for (std::uint32_t pos = 0; pos < row.length(); ++pos)
      for (std::uint32_t e = row.begin; e < row.end; ++e)
        departures_.push_back(row.times_of(view.entry_trips[e])[pos].departure);
  }
}

std::span<const std::uint32_t> UltraScratch::departures(std::uint32_t row, std::uint32_t position) const {
  // With n entries per position, a position's departures start at `position * n` past the row's
  // base. For example, 3 entries at position 2 give offset base + 6, with length 3.
  const std::size_t n = rows_[row].end - rows_[row].begin;
  return {departures_.data() + row_departures_[row] + position * n, n};
}

// Binary search for the first entry departing at or after `target`, returned as an absolute entry
// index or kNoEntry. The u64 target lets time + shift exceed the u32 range without wrapping.
std::uint32_t UltraScratch::first_entry(std::uint32_t row, std::uint32_t position, std::uint64_t target) const {
  const std::span<const std::uint32_t> d = departures(row, position);
  const auto it = std::lower_bound(d.begin(), d.end(), target,
                                   [](std::uint32_t departure, std::uint64_t t) { return departure < t; });
  return it == d.end() ? kNoEntry : rows_[row].begin + static_cast<std::uint32_t>(it - d.begin());
}

void UltraScratch::begin_improved() {
  improved_stops_.clear();
  // A wrapped counter would match marks left by old generations, so all marks are zeroed and
  // counting restarts at 1.
  if (++improved_generation_ == 0) {
    std::fill(improved_marks_.begin(), improved_marks_.end(), 0);
    improved_generation_ = 1;
  }
}

void UltraScratch::push(std::uint32_t time, std::uint32_t stop) { heap_.push(time, stop); }

UltraScratch::HeapEntry UltraScratch::pop() { return heap_.pop(); }

void UltraScratch::reset_group(std::uint32_t time) {
  // Stops are reset when first touched: a group reaches few of them, a source has hundreds of groups.
  if (++generation_ == 0) {
    for (Label& l : labels_) l.stamp = 0;
    for (RowPass& p : passes_) p.stamp = 0;
    generation_ = 1;
  }
  time_ = time;
  begin_improved();
  settled_stops_.clear();
  // Only the transfer stops listed this group carry pending state to clear.
  for (std::uint32_t p : pending_stops_) {
    pending_[p].clear();
    pending_count_[p] = 0;
  }
  pending_stops_.clear();
  pending_total_ = 0;
}

void UltraScratch::first_ride(std::uint32_t source, const DepartureGroup& group) {
  for (const RowBoarding& b : group.boardings) {
    const RowTimes& row = rows_[b.row];
    const std::uint32_t board_stop = row.stops[b.position];
    // The group's own record may name a later trip: the walk reaches the stop in time for the earliest one.
    const std::uint32_t x = saturating_add(time_, walk_[board_stop]);
    // The board stop cannot be walked to at all.
    if (x == kUnreached) continue;
    // The timetable's times include the row shift, so the search target does too.
    const std::uint32_t e = first_entry(b.row, b.position, std::uint64_t{x} + row.shift);
    if (e == kNoEntry) continue;
    // Only rides boarded inside the source's own zero-second group can produce shortcuts. Other
    // boardings act only as witnesses.
    const bool flag = representatives_[board_stop] == source;
    const StopTime* times = row.times_of(view_->entry_trips[e]);
    for (std::uint32_t k = std::uint32_t{b.position} + 1; k < row.length(); ++k) {
      const std::uint32_t t = unshift(times[k].arrival, row.shift);
      const std::uint32_t stop = row.stops[k];
      touch(stop);
      // touch set ride_arrival to the direct walk from the source, so a ride counts only when it
      // beats walking there.
      if (t < labels_[stop].ride_arrival) {
        labels_[stop].ride_arrival = t;
        // The origin stop is the alight stop itself, and the intermediate walk later carries it on
        // to other stops.
        labels_[stop].ride_origin = {flag, stop};
        labels_[stop].best_arrival = std::min(labels_[stop].best_arrival, t);
        mark_improved(stop);
      }
    }
  }
}

void UltraScratch::intermediate_walk() {
  heap_.clear();
  // When this count reaches 0, no queued label can still yield a shortcut.
  std::size_t flagged = 0;  // flagged labels queued and not yet settled
  for (std::uint32_t g : improved_stops_) {
    push(labels_[g].ride_arrival, g);
    // Each seed starts the walk from its own alight stop.
    labels_[g].walk_metres = 0.0;
    flagged += labels_[g].ride_origin.flag;
  }
  while (!heap_.empty()) {
    auto [time, stop] = pop();
    // Stale: the stop was improved after this entry was queued.
    if (time > labels_[stop].ride_arrival) continue;
    settled_stops_.push_back(stop);
    flagged -= labels_[stop].ride_origin.flag;
    for (const Transfer& e : walking_->from(stop)) {
      const std::uint32_t c = saturating_add(time, e.duration);
      touch(e.to);
      if (c >= labels_[e.to].ride_arrival) continue;
      // The label being replaced leaves the count, and the new one enters with its origin's flag.
      if (labels_[e.to].ride_arrival != kUnreached) flagged -= labels_[e.to].ride_origin.flag;
      flagged += labels_[stop].ride_origin.flag;
      labels_[e.to].ride_arrival = c;
      labels_[e.to].walk_metres = labels_[stop].walk_metres + e.meters;
      labels_[e.to].ride_origin = labels_[stop].ride_origin;
      labels_[e.to].best_arrival = std::min(labels_[e.to].best_arrival, c);
      push(c, e.to);
    }
    // What is still queued can only carry witnesses on; leaving them out can only add shortcuts.
    if (flagged == 0) break;
  }
}

void UltraScratch::second_ride() {
  // Reuses improved_stops_ for the stops that the second ride improves.
  begin_improved();
  for (std::uint32_t p : settled_stops_) {
    const std::uint32_t time = labels_[p].ride_arrival;
    if (time == kUnreached) continue;
    const Origin origin = labels_[p].ride_origin;
    // No shortcut is needed when the rides meet at the same stop or the pair was already emitted
    // for this source.
    const bool needs_shortcut =
        origin.flag && origin.stop != p && !emitted_.contains(pair_key(origin.stop, p));
    for (const PatternStop& ps : timetable_->patterns_at(p)) {
      const PatternRows& rows = view_->pattern_rows[ps.pattern];
      for (const auto& r : {rows.same_day, rows.previous_day}) {
        if (!r) continue;
        const RowTimes& row = rows_[*r];
        // The stop is at the row's last position, so there is nothing left to ride.
        if (std::uint32_t{ps.position} + 1 >= row.length()) break;
        // The arrival at p plus the row's shift, in timetable time.
        const std::uint64_t target = std::uint64_t{time} + row.shift;
        RowPass* passes = passes_.data() + row_passes_[*r];
        // Departures never decrease along a row, so the earliest trip here is the one that passed or a later one
        // exactly when the trip before that one leaves too early.
        const RowPass boarded = passes[ps.position];
        if (boarded.stamp == generation_ &&
            (boarded.entry == row.begin || departures(*r, ps.position)[boarded.entry - 1 - row.begin] < target))
          continue;
        // The earlier check only skips. Reaching here, an earlier entry than any that passed may
        // depart in time, so the search runs again.
        const std::uint32_t e = first_entry(*r, ps.position, target);
        // No trip at all is recorded as the row's end: a later try here cannot find one either.
        passes[ps.position] = {generation_, e == kNoEntry ? row.end : e};
        if (e == kNoEntry) continue;
        const StopTime* times = row.times_of(view_->entry_trips[e]);
        for (std::uint32_t k = std::uint32_t{ps.position} + 1; k < row.length(); ++k) {
          // An entry this early or earlier has already passed k in this group, so riding on would
          // improve nothing.
          if (passes[k].stamp == generation_ && passes[k].entry <= e) break;
          passes[k] = {generation_, e};
          const std::uint32_t t = unshift(times[k].arrival, row.shift);
          const std::uint32_t x = row.stops[k];
          touch(x);
          if (t < labels_[x].best_arrival) {
            labels_[x].best_arrival = t;
            // The candidate records the transfer stop p, with a flag only when reaching p would
            // need a new shortcut.
            labels_[x].candidate = {needs_shortcut, p};
            mark_improved(x);
          }
        }
      }
    }
  }
}

// Removes a destination's candidate from the pending lists (its flag must be set).
void UltraScratch::drop_pending(std::uint32_t stop) {
  // The destination stays in pending_[p], and its cleared flag marks it as gone. Only the counts
  // drop, so the final walk can end once nothing is pending.
  labels_[stop].candidate.flag = false;
  --pending_count_[labels_[stop].candidate.stop];
  --pending_total_;
}

// A Dijkstra search from the improved stops at their best arrivals. A walk that beats a flagged
// destination drops that destination. A flagged destination that settles unbeaten emits the
// shortcut from its transfer stop's origin to that stop.
void UltraScratch::final_walk(std::vector<Shortcut>& out) {
  heap_.clear();
  for (std::uint32_t x : improved_stops_) {
    push(labels_[x].best_arrival, x);
    if (!labels_[x].candidate.flag) continue;
    const std::uint32_t p = labels_[x].candidate.stop;
    // The first entry in a list records p, so reset_group can clear it.
    if (pending_[p].empty()) pending_stops_.push_back(p);
    pending_[p].push_back(x);
    ++pending_count_[p];
    ++pending_total_;
  }
  // It ends once no destination waits, because the rest of the walk could only drop candidates.
  while (!heap_.empty() && pending_total_ != 0) {
    auto [time, stop] = pop();
    if (time > labels_[stop].best_arrival) continue;
    for (const Transfer& e : walking_->from(stop)) {
      const std::uint32_t c = saturating_add(time, e.duration);
      touch(e.to);
      if (c >= labels_[e.to].best_arrival) continue;
      labels_[e.to].best_arrival = c;
      if (labels_[e.to].candidate.flag) drop_pending(e.to);
      push(c, e.to);
    }
    // Only a destination that settles unbeaten confirms its candidate.
    if (!labels_[stop].candidate.flag) continue;
    const std::uint32_t p = labels_[stop].candidate.stop;
    const Origin origin = labels_[p].ride_origin;
    require(origin.flag, "a candidate destination has a shortcut origin");
    const std::uint32_t q = origin.stop;
    // Seconds are the difference of the two ride arrivals. For example, alighting at q at 600 and
    // reaching p at 780 gives 180.
    if (emitted_.insert(pair_key(q, p)).second)
      out.push_back({q, p, labels_[p].ride_arrival - labels_[q].ride_arrival, labels_[p].walk_metres});
    // One shortcut through p serves every destination waiting on it.
    for (std::uint32_t x : pending_[p])
      if (labels_[x].candidate.flag && labels_[x].candidate.stop == p) labels_[x].candidate.flag = false;
    // Destinations whose flags were already cleared were subtracted from the counts at that time.
    pending_total_ -= pending_count_[p];
    pending_count_[p] = 0;
    pending_[p].clear();
  }
}

std::vector<Shortcut> ultra_search_source(UltraScratch& s, std::uint32_t source, std::uint32_t min_departure,
                                          std::uint32_t max_departure, const std::atomic<bool>* stopping) {
  std::vector<Shortcut> out;
  // A non-representative stop's journeys belong to its group's representative.
  if (at(s.representatives_, source) != source) return out;
  // Must run before the groups, because touch seeds every label from walk_.
  dijkstra_into(*s.walking_, source, s.walk_, s.heap_);
  search_departure_groups(s, source, min_departure, max_departure, out, stopping);
  return out;
}

std::vector<Shortcut> compute_ultra_set(const DayView& view, const Timetable& timetable, const Transfers& walking,
                                        std::uint32_t min_departure, std::uint32_t max_departure,
                                        const StopPoll& poll) {
  const std::uint32_t n = timetable.stop_count;
  const std::vector<std::uint32_t> representatives = stop_representatives(walking, n);
  // Each worker builds its scratch once, on first use.
  const auto make = [&] { return UltraScratch(view, timetable, walking, representatives); };
  const auto search = [&](UltraScratch& s, std::uint32_t source, const std::atomic<bool>* stopping) {
    return ultra_search_source(s, source, min_departure, max_departure, stopping);
  };
  std::vector<Shortcut> all = shortcuts_by_source<UltraScratch>(representatives, make, search, poll);
  // Stable: of equal pairs the lowest source's walk stays, whichever worker found it.
  std::stable_sort(all.begin(), all.end(),
                   [](const Shortcut& a, const Shortcut& b) { return std::tie(a.from, a.to) < std::tie(b.from, b.to); });
  // unique keeps the first of each run of equal pairs, which after the stable sort is the lowest
  // source's shortcut.
  all.erase(std::unique(all.begin(), all.end(),
                        [](const Shortcut& a, const Shortcut& b) { return a.from == b.from && a.to == b.to; }),
            all.end());
  return all;
}

}  // namespace pelmor
