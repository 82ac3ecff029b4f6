/*
 * Computes transfer shortcuts: walks between two rides that no other journey beats. Stops joined
 * by zero-second footpaths in both directions share one representative, and only representatives
 * run searches. For each source, departure times are grouped. For each group an UltraScratch runs
 * four steps in a fixed order: first_ride, intermediate_walk, second_ride and final_walk, the last
 * of which emits each candidate that no walk beats. Per-stop state is reset lazily by a generation
 * stamp, and compute_ultra_set runs sources in parallel and merges their lists.
 */
#include "ultra.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <tuple>
#include <utility>

#include "pool.h"
#include "routers/query.h"

namespace pelmor {

namespace {

// A view time: the timetable time minus the row's shift, 0 when smaller.
std::uint32_t unshift(std::uint32_t time, std::uint32_t shift) { return time > shift ? time - shift : 0; }

// Putting the origin in the high 32 bits makes sorted keys order by origin, then by destination.
std::uint64_t pair_key(std::uint32_t from, std::uint32_t to) { return std::uint64_t{from} << 32 | to; }

// Union-find with full path compression: the second loop points every node on the path straight at
// the root.
std::uint32_t find_root(std::vector<std::uint32_t>& parent, std::uint32_t i) {
  std::uint32_t root = i;
  while (parent[root] != root) root = parent[root];
  while (parent[i] != root) i = std::exchange(parent[i], root);
  return root;
}

using Heap = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// std::greater turns the standard max-heap into a min-heap on (time, stop).
void heap_push(Heap& heap, std::uint32_t time, std::uint32_t stop) {
  heap.emplace_back(time, stop);
  std::push_heap(heap.begin(), heap.end(), std::greater<>());
}

std::pair<std::uint32_t, std::uint32_t> heap_pop(Heap& heap) {
  std::pop_heap(heap.begin(), heap.end(), std::greater<>());
  auto top = heap.back();
  heap.pop_back();
  return top;
}

// Shortest walking times with a lazy heap: stale entries are skipped when popped instead of being
// removed. Stops never reached keep kUnreached.
void dijkstra_into(const Transfers& graph, std::uint32_t source, std::vector<std::uint32_t>& seconds, Heap& heap) {
  std::fill(seconds.begin(), seconds.end(), kUnreached);
  heap.clear();
  at(seconds, source) = 0;
  heap_push(heap, 0, source);
  while (!heap.empty()) {
    auto [d, v] = heap_pop(heap);
    if (d > seconds[v]) continue;
    for (const Transfer& e : graph.from(v)) {
      std::uint32_t c = saturating_add(d, e.duration);
      if (c < at(seconds, e.to)) {
        seconds[e.to] = c;
        heap_push(heap, c, e.to);
      }
    }
  }
}

}  // namespace

// Merges stops joined by a zero-second footpath in both directions; a one-way zero edge merges
// nothing. Each union hangs the larger root under the smaller, so every class is rooted at its
// lowest stop: with 3->5 and 5->3 at 0 s, stop 5 maps to 3.
std::vector<std::uint32_t> stop_representatives(const Transfers& walking, std::uint32_t stop_count) {
  std::vector<std::uint32_t> parent(stop_count);
  std::iota(parent.begin(), parent.end(), 0u);
  std::vector<std::uint64_t> zero;  // (from, to) of every 0-second edge, sorted for the reverse look-up
  const std::uint32_t n = std::min(stop_count, walking.stop_count());
  for (std::uint32_t i = 0; i < n; ++i)
    for (const Transfer& e : walking.from(i))
      if (e.duration == 0) zero.push_back(pair_key(i, e.to));
  std::sort(zero.begin(), zero.end());
  for (std::uint64_t key : zero) {
    auto i = static_cast<std::uint32_t>(key >> 32), j = static_cast<std::uint32_t>(key);
    // i < j takes each mutual pair once; the reverse edge is looked up among the sorted keys.
    if (i >= j || j >= stop_count || !std::binary_search(zero.begin(), zero.end(), pair_key(j, i))) continue;
    std::uint32_t a = find_root(parent, i), b = find_root(parent, j);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  }
  for (std::uint32_t i = 0; i < stop_count; ++i) parent[i] = find_root(parent, i);
  return parent;
}

std::vector<std::uint32_t> transfer_dijkstra(const Transfers& graph, std::uint32_t source, std::uint32_t stop_count) {
  std::vector<std::uint32_t> seconds(stop_count);
  Heap heap;
  dijkstra_into(graph, source, seconds, heap);
  return seconds;
}

// For each row position that a walk from the source reaches, collects every trip the walk catches,
// timed as the latest source departure t = departure - walk. Marks are added only at stops whose
// representative is the source. Records are scanned from the latest t down, and each mark closes
// the open group with the mark's time. A group therefore holds boardings from its mark's t up to,
// but not including, the next later mark. E.g. boardings at 100, 90 and 80 with marks at 100 and
// 80 give group 100 {100} and group 80 {90, 80}.
std::vector<DepartureGroup> source_departure_groups(const DayView& view, const Timetable& timetable,
                                                    std::span<const std::uint32_t> walk, std::uint32_t source,
                                                    std::span<const std::uint32_t> representatives,
                                                    std::uint32_t min_departure, std::uint32_t max_departure) {
  // (t, kind, row, position): kind 0 a boarding, 1 a mark; sorted by t descending, then the rest ascending.
  struct Record {
    std::uint32_t t;
    std::uint8_t kind;
    RowBoarding boarding;
  };
  std::vector<Record> records;
  for (std::uint32_t r = 0; r < view.row_count(); ++r) {
    const RowTimes row = row_times(view, timetable, r);
    std::uint32_t last_kept = kUnreached;
    for (std::uint32_t pos = 0; pos + 1 < row.length(); ++pos) {
      const std::uint32_t stop = row.stops[pos];
      const std::uint32_t w = at(walk, stop);
      // A stop farther from the source than an earlier kept one: its trips are caught earlier up the row.
      if (w == kUnreached || w > last_kept) continue;
      last_kept = w;
      const bool own_group = at(representatives, stop) == source;
      for (std::uint32_t e = row.begin; e < row.end; ++e) {
        const std::uint32_t departure = unshift(row.times_of(view.entry_trips[e])[pos].departure, row.shift);
        if (departure < w) continue;
        const std::uint32_t t = departure - w;
        if (t < min_departure) continue;
        // The break treats every later entry of the row as departing no earlier at this position.
        if (t > max_departure) break;
        const RowBoarding b{r, static_cast<std::uint16_t>(pos)};
        records.push_back({t, 0, b});
        if (own_group) records.push_back({t, 1, {}});
      }
    }
  }
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    if (a.t != b.t) return a.t > b.t;
    // At equal t boardings sort before the mark, so a boarding tied with a mark joins that mark's
    // group.
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.kind == 0 && a.boarding < b.boarding;
  });
  std::vector<DepartureGroup> groups{{kUnreached, {}}};
  for (const Record& rec : records) {
    if (rec.kind == 0) {
      groups.back().boardings.push_back(rec.boarding);
    } else if (rec.t != groups.back().time) {
      groups.back().time = rec.t;
      groups.push_back({rec.t, {}});
    }
  }
  // The last group holds only boardings below the earliest mark, which no departure from the source catches.
  groups.pop_back();
  for (DepartureGroup& g : groups) {
    std::sort(g.boardings.begin(), g.boardings.end());
    g.boardings.erase(std::unique(g.boardings.begin(), g.boardings.end()), g.boardings.end());
  }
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
      stamp_(stop_count_, 0),
      ride_arrival_(stop_count_, kUnreached),
      best_arrival_(stop_count_, kUnreached),
      ride_origin_(stop_count_),
      walk_metres_(stop_count_, 0.0),
      candidate_(stop_count_),
      pending_(stop_count_),
      pending_count_(stop_count_, 0) {
  require(representatives.size() == stop_count_ && walking.stop_count() == stop_count_,
          "shortcut inputs disagree on the stop count");
}

void UltraScratch::push(std::uint32_t time, std::uint32_t stop) { heap_push(heap_, time, stop); }

UltraScratch::HeapEntry UltraScratch::pop() { return heap_pop(heap_); }

// Sets up a stop the first time a group sees it: both arrivals start at the direct walk from the
// source leaving at the group time (e.g. 28800 + 300 = 29100), with no origin.
void UltraScratch::touch(std::uint32_t stop) {
  if (stamp_[stop] == generation_) return;
  stamp_[stop] = generation_;
  ride_arrival_[stop] = best_arrival_[stop] = saturating_add(time_, walk_[stop]);
  ride_origin_[stop] = candidate_[stop] = Origin{};
}

void UltraScratch::reset_group(std::uint32_t time) {
  // Stops are reset when first touched: a group reaches few of them, a source has hundreds of groups.
  if (++generation_ == 0) {
    std::fill(stamp_.begin(), stamp_.end(), 0u);
    generation_ = 1;
  }
  time_ = time;
  improved_stops_.clear();
  settled_stops_.clear();
  for (std::uint32_t p : pending_stops_) {
    pending_[p].clear();
    pending_count_[p] = 0;
  }
  pending_stops_.clear();
  pending_total_ = 0;
}

// Rides the first catchable trip from each boarding and keeps the earliest ride arrival at each
// later stop. The origin holds that alighting stop, with a flag set when the boarding stop is in
// the source's own group.
void UltraScratch::first_ride(std::uint32_t source, const DepartureGroup& group) {
  for (const RowBoarding& b : group.boardings) {
    const RowTimes row = row_times(*view_, *timetable_, b.row);
    const std::uint32_t board_stop = row.stops[b.position];
    // The group's own record may name a later trip: the walk reaches the stop in time for the earliest one.
    const std::uint32_t x = saturating_add(time_, walk_[board_stop]);
    if (x == kUnreached) continue;
    // Row times are offset by the row's shift, so the search time is shifted up to match.
    const std::uint32_t e = first_departing_entry(*view_, row, b.position, std::uint64_t{x} + row.shift);
    if (e == kNoEntry) continue;
    const bool flag = representatives_[board_stop] == source;
    const StopTime* times = row.times_of(view_->entry_trips[e]);
    for (std::uint32_t k = std::uint32_t{b.position} + 1; k < row.length(); ++k) {
      const std::uint32_t t = unshift(times[k].arrival, row.shift);
      const std::uint32_t stop = row.stops[k];
      touch(stop);
      if (t < ride_arrival_[stop]) {
        ride_arrival_[stop] = t;
        ride_origin_[stop] = {flag, stop};
        best_arrival_[stop] = std::min(best_arrival_[stop], t);
        improved_stops_.push_back(stop);
      }
    }
  }
  std::sort(improved_stops_.begin(), improved_stops_.end());
  improved_stops_.erase(std::unique(improved_stops_.begin(), improved_stops_.end()), improved_stops_.end());
}

// Multi-source walk from each improved stop at its ride arrival; each label carries its origin and
// walked metres along. The counter tracks queued labels with a flagged origin, as only those can
// lead to a shortcut.
void UltraScratch::intermediate_walk() {
  heap_.clear();
  std::size_t flagged = 0;  // flagged labels queued and not yet settled
  for (std::uint32_t g : improved_stops_) {
    push(ride_arrival_[g], g);
    walk_metres_[g] = 0.0;
    flagged += ride_origin_[g].flag;
  }
  while (!heap_.empty()) {
    auto [time, stop] = pop();
    if (time > ride_arrival_[stop]) continue;
    settled_stops_.push_back(stop);
    flagged -= ride_origin_[stop].flag;
    for (const Transfer& e : walking_->from(stop)) {
      const std::uint32_t c = saturating_add(time, e.duration);
      touch(e.to);
      if (c >= ride_arrival_[e.to]) continue;
      // The stop's older finite label is now stale, so its flag leaves the count.
      if (ride_arrival_[e.to] != kUnreached) flagged -= ride_origin_[e.to].flag;
      flagged += ride_origin_[stop].flag;
      ride_arrival_[e.to] = c;
      walk_metres_[e.to] = walk_metres_[stop] + e.meters;
      ride_origin_[e.to] = ride_origin_[stop];
      best_arrival_[e.to] = std::min(best_arrival_[e.to], c);
      push(c, e.to);
    }
    // What is still queued can only carry witnesses on; leaving them out can only add shortcuts.
    if (flagged == 0) break;
  }
}

// Boards again from every stop the walk settled, on the same-day and previous-day rows of each
// pattern there. A destination whose best arrival improves takes p as its candidate. It needs a
// shortcut only when the first ride boarded in the source's group, a walk happened (origin differs
// from p) and the pair was not emitted before.
void UltraScratch::second_ride() {
  improved_stops_.clear();
  for (std::uint32_t p : settled_stops_) {
    const std::uint32_t time = ride_arrival_[p];
    if (time == kUnreached) continue;
    const Origin origin = ride_origin_[p];
    const bool needs_shortcut =
        origin.flag && origin.stop != p && !emitted_.contains(pair_key(origin.stop, p));
    for (const PatternStop& ps : timetable_->patterns_at(p)) {
      const PatternRows& rows = view_->pattern_rows[ps.pattern];
      for (const auto& r : {rows.same_day, rows.previous_day}) {
        if (!r) continue;
        const RowTimes row = row_times(*view_, *timetable_, *r);
        // At the pattern's last position nothing can be ridden; the break also skips the other
        // row.
        if (std::uint32_t{ps.position} + 1 >= row.length()) break;
        const std::uint32_t e = first_departing_entry(*view_, row, ps.position, std::uint64_t{time} + row.shift);
        if (e == kNoEntry) continue;
        const StopTime* times = row.times_of(view_->entry_trips[e]);
        for (std::uint32_t k = std::uint32_t{ps.position} + 1; k < row.length(); ++k) {
          const std::uint32_t t = unshift(times[k].arrival, row.shift);
          const std::uint32_t x = row.stops[k];
          touch(x);
          // best_arrival_ already holds direct walks and first-ride arrivals, so only a second
          // ride can beat it here.
          if (t < best_arrival_[x]) {
            best_arrival_[x] = t;
            candidate_[x] = {needs_shortcut, p};
            improved_stops_.push_back(x);
          }
        }
      }
    }
  }
  std::sort(improved_stops_.begin(), improved_stops_.end());
  improved_stops_.erase(std::unique(improved_stops_.begin(), improved_stops_.end()), improved_stops_.end());
}

// Removes a destination's candidate from the pending lists (its flag must be set).
void UltraScratch::drop_pending(std::uint32_t stop) {
  // The stop stays in its pending vector; later scans check the cleared flag.
  candidate_[stop].flag = false;
  --pending_count_[candidate_[stop].stop];
  --pending_total_;
}

// Walks on from the second-ride arrivals while any candidate still waits. A walk that improves a
// candidate destination is a witness and drops it. A candidate popped with an unbeaten arrival has
// no witness, so the walk from the first ride's alighting stop q to p is emitted with
// ride_arrival_[p] - ride_arrival_[q] seconds, e.g. 29340 - 29100 = 240.
void UltraScratch::final_walk(std::vector<Shortcut>& out) {
  heap_.clear();
  for (std::uint32_t x : improved_stops_) {
    push(best_arrival_[x], x);
    if (!candidate_[x].flag) continue;
    const std::uint32_t p = candidate_[x].stop;
    if (pending_[p].empty()) pending_stops_.push_back(p);
    pending_[p].push_back(x);
    ++pending_count_[p];
    ++pending_total_;
  }
  while (!heap_.empty() && pending_total_ != 0) {
    auto [time, stop] = pop();
    if (time > best_arrival_[stop]) continue;
    for (const Transfer& e : walking_->from(stop)) {
      const std::uint32_t c = saturating_add(time, e.duration);
      touch(e.to);
      if (c >= best_arrival_[e.to]) continue;
      best_arrival_[e.to] = c;
      if (candidate_[e.to].flag) drop_pending(e.to);
      push(c, e.to);
    }
    if (!candidate_[stop].flag) continue;
    const std::uint32_t p = candidate_[stop].stop;
    const Origin origin = ride_origin_[p];
    require(origin.flag, "a candidate destination has a shortcut origin");
    const std::uint32_t q = origin.stop;
    // emitted_ lasts for the whole source, so a pair found in several groups is output only once.
    if (emitted_.insert(pair_key(q, p)).second)
      out.push_back({q, p, ride_arrival_[p] - ride_arrival_[q], walk_metres_[p]});
    // One shortcut through p serves every destination waiting on it.
    for (std::uint32_t x : pending_[p])
      if (candidate_[x].flag && candidate_[x].stop == p) candidate_[x].flag = false;
    // pending_count_ holds only the flags still set, so the total loses just those.
    pending_total_ -= pending_count_[p];
    pending_count_[p] = 0;
    pending_[p].clear();
  }
}

std::vector<Shortcut> ultra_search_source(UltraScratch& s, std::uint32_t source, std::uint32_t min_departure,
                                          std::uint32_t max_departure) {
  std::vector<Shortcut> out;
  if (at(s.representatives_, source) != source) return out;
  dijkstra_into(*s.walking_, source, s.walk_, s.heap_);
  s.emitted_.clear();
  const std::vector<DepartureGroup> groups = source_departure_groups(*s.view_, *s.timetable_, s.walk_, source,
                                                                     s.representatives_, min_departure, max_departure);
  for (const DepartureGroup& group : groups) {
    // The four steps must run in this order, because each reads the stop lists and labels the
    // previous step left.
    s.reset_group(group.time);
    s.first_ride(source, group);
    s.intermediate_walk();
    s.second_ride();
    s.final_walk(out);
  }
  return out;
}

std::vector<Shortcut> compute_ultra_set(const DayView& view, const Timetable& timetable, const Transfers& walking,
                                        std::uint32_t min_departure, std::uint32_t max_departure) {
  const std::uint32_t n = timetable.stop_count;
  const std::vector<std::uint32_t> representatives = stop_representatives(walking, n);
  std::vector<std::vector<Shortcut>> per_source(n);
  // Each worker builds one scratch on first use and reuses it for all its sources, since its
  // arrays are sized by the stop count.
  PerWorker<std::optional<UltraScratch>> scratch;
  parallel_for(n, [&](std::size_t i) {
    const auto source = static_cast<std::uint32_t>(i);
    if (representatives[source] != source) return;
    auto& slot = scratch.local();
    if (!slot) slot.emplace(view, timetable, walking, representatives);
    // Each result goes to its source's own slot, so the merged order does not depend on
    // scheduling.
    per_source[i] = ultra_search_source(*slot, source, min_departure, max_departure);
  });
  std::vector<Shortcut> all;
  for (auto& list : per_source) all.insert(all.end(), list.begin(), list.end());
  // Stable: of equal pairs the lowest source's walk stays, whichever worker found it.
  std::stable_sort(all.begin(), all.end(),
                   [](const Shortcut& a, const Shortcut& b) { return std::tie(a.from, a.to) < std::tie(b.from, b.to); });
  all.erase(std::unique(all.begin(), all.end(),
                        [](const Shortcut& a, const Shortcut& b) { return a.from == b.from && a.to == b.to; }),
            all.end());
  return all;
}

}  // namespace pelmor
