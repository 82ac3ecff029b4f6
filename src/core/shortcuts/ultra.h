// ULTRA transfer shortcuts: the stop-to-stop walks that two-ride journeys need between their rides when walking is
// unrestricted, i.e. may chain any number of edges of the walking graph. Queries that relax this small set between
// rides (and walk from and to the street themselves) get the arrivals of unrestricted walking.
//
// The computation runs one search per source stop over a window of source-departure times (the time the journey
// leaves the source on foot). A two-ride journey whose first ride boards at the source's own zero-second group
// yields its transfer Q -> P when, at some stop it reaches, it arrives strictly earlier than every other journey of
// the same departure found before it; those others (witnesses) are real journeys, so the set is never too small,
// though it need not be minimal.
//
// All trips of the timetable take part regardless of their service day, and only the all-trips view's same-day
// rows are looked at: the set assumes every trip runs on the day queried.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <span>
#include <unordered_set>
#include <vector>

#include "../invariant.h"
#include "../pool.h"
#include "../routers/query.h"
#include "../routers/tbtr/view.h"
#include "../timetable.h"
#include "../transfers.h"

namespace pelmor {

struct Shortcut {
  std::uint32_t from;  // where the first ride is left
  std::uint32_t to;    // where the second ride is boarded; never equal to from
  std::uint32_t seconds;  // the shortest walk from -> to over the walking graph
  double meters;          // of the walk the search followed (equal-second walks can differ)
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// One boarding of a view row at a pattern position.
struct RowBoarding {
  std::uint32_t row;
  std::uint16_t position;
  friend auto operator<=>(const RowBoarding&, const RowBoarding&) = default;
};

// The boardings that become catchable when the source is left at `time` and were not at the next later time;
// sorted, without duplicates.
struct DepartureGroup {
  std::uint32_t time;
  std::vector<RowBoarding> boardings;
  friend bool operator==(const DepartureGroup&, const DepartureGroup&) = default;
};

// Entries handed out in increasing order, for searches that, once popping has begun, never push an entry earlier
// than the last one popped (Dijkstra over non-negative durations). Entries within a range of times ahead of the last
// pop sit in one bucket per second, the current one a small heap; later ones wait in a heap of their own until the
// range reaches them. `Entry` has a u32 `time` and a total order that compares `time` first.
template <class Entry>
class BucketQueue {
 public:
  BucketQueue() : buckets_(kRange), occupied_(kRange / 64, 0) {}
  bool empty() const { return size_ == 0; }

  void clear() {
    for (std::size_t w = 0; w < occupied_.size(); ++w)
      for (std::uint64_t bits = occupied_[w]; bits != 0; bits &= bits - 1)
        buckets_[w * 64 + static_cast<std::size_t>(std::countr_zero(bits))].clear();
    std::fill(occupied_.begin(), occupied_.end(), 0);
    later_.clear();
    unsorted_.clear();
    started_ = false;
    size_ = 0;
  }

  void push(const Entry& e) {
    ++size_;
    if (!started_) {
      unsorted_.push_back(e);
      return;
    }
    require(e.time >= now_, "a queued time is earlier than the last one popped");
    if (e.time == now_) {
      const std::uint32_t b = now_ & (kRange - 1);
      buckets_[b].push_back(e);
      std::push_heap(buckets_[b].begin(), buckets_[b].end(), std::greater<>());
      occupied_[b / 64] |= std::uint64_t{1} << (b % 64);
      return;
    }
    place(e);
  }

  Entry pop() {
    require(size_ != 0, "pop from an empty time queue");
    if (!started_) start();
    std::uint32_t b = now_ & (kRange - 1);
    if (buckets_[b].empty()) {
      advance();
      b = now_ & (kRange - 1);
    }
    std::vector<Entry>& current = buckets_[b];
    std::pop_heap(current.begin(), current.end(), std::greater<>());
    const Entry top = current.back();
    current.pop_back();
    if (current.empty()) occupied_[b / 64] &= ~(std::uint64_t{1} << (b % 64));
    --size_;
    return top;
  }

 private:
  static constexpr std::uint32_t kRange = 1024;  // seconds ahead kept in buckets; a power of two

  // Into its bucket, or the later heap when beyond the range; at or after now_.
  void place(const Entry& e) {
    if (e.time - now_ >= kRange) {
      later_.push_back(e);
      std::push_heap(later_.begin(), later_.end(), std::greater<>());
      return;
    }
    const std::uint32_t b = e.time & (kRange - 1);
    buckets_[b].push_back(e);
    occupied_[b / 64] |= std::uint64_t{1} << (b % 64);
  }

  // The first pop: the range starts at the least time pushed so far.
  void start() {
    started_ = true;
    now_ = std::min_element(unsorted_.begin(), unsorted_.end())->time;
    for (const Entry& e : unsorted_) place(e);
    unsorted_.clear();
    std::vector<Entry>& current = buckets_[now_ & (kRange - 1)];
    std::make_heap(current.begin(), current.end(), std::greater<>());
  }

  // Moves now_ to the least queued time (the current bucket is empty), bringing later entries into range.
  void advance() {
    std::uint64_t next = ~std::uint64_t{0};
    // The first occupied bucket after now_, going round the ring once.
    const std::uint32_t from = (now_ + 1) & (kRange - 1);
    for (std::uint32_t scanned = 0, b = from; scanned < kRange + 64;) {
      const std::uint64_t bits = occupied_[b / 64] >> (b % 64);
      if (bits != 0) {
        const std::uint32_t found = (b + static_cast<std::uint32_t>(std::countr_zero(bits))) & (kRange - 1);
        next = std::uint64_t{now_} + ((found - now_) & (kRange - 1));
        break;
      }
      const std::uint32_t step = 64 - b % 64;
      scanned += step;
      b = (b + step) & (kRange - 1);
    }
    if (!later_.empty()) next = std::min<std::uint64_t>(next, later_.front().time);
    now_ = static_cast<std::uint32_t>(next);
    while (!later_.empty() && later_.front().time - now_ < kRange) {
      std::pop_heap(later_.begin(), later_.end(), std::greater<>());
      const Entry e = later_.back();
      later_.pop_back();
      place(e);
    }
    std::vector<Entry>& current = buckets_[now_ & (kRange - 1)];
    std::make_heap(current.begin(), current.end(), std::greater<>());
  }

  std::vector<std::vector<Entry>> buckets_;  // by time mod kRange
  std::vector<std::uint64_t> occupied_;      // one bit per bucket
  std::vector<Entry> later_;                 // binary min-heap of the entries past the range
  std::vector<Entry> unsorted_;              // pushed before the first pop
  std::uint32_t now_ = 0;  // the time of the last pop and of the current bucket
  bool started_ = false;
  std::size_t size_ = 0;
};

// (time, stop) pairs in increasing order, for the walking searches; no pair may be pushed twice.
class TimeQueue {
 public:
  bool empty() const { return queue_.empty(); }
  void clear() { queue_.clear(); }
  void push(std::uint32_t time, std::uint32_t stop) { queue_.push({time, stop}); }
  std::pair<std::uint32_t, std::uint32_t> pop() {
    const Entry e = queue_.pop();
    return {e.time, e.stop};
  }

 private:
  struct Entry {
    std::uint32_t time;
    std::uint32_t stop;
    friend auto operator<=>(const Entry&, const Entry&) = default;
  };
  BucketQueue<Entry> queue_;
};

// One stop per stop: the smallest stop of its group, stops joined by 0-second edges in both directions forming a
// group. One-way 0-second edges and self-edges join nothing.
std::vector<std::uint32_t> stop_representatives(const Transfers& walking, std::uint32_t stop_count);

// Walking seconds from `source` over the graph, unbounded (kUnreached where no walk leads).
std::vector<std::uint32_t> transfer_dijkstra(const Transfers& graph, std::uint32_t source, std::uint32_t stop_count);

// A (from, to) stop pair as one sortable, hashable key.
inline std::uint64_t pair_key(std::uint32_t from, std::uint32_t to) { return std::uint64_t{from} << 32 | to; }

// The departure groups of a source, latest time first: one per distinct source-departure time in
// [min_departure, max_departure] at which a trip can be caught in the source's own group.
std::vector<DepartureGroup> source_departure_groups(const DayView& view, const Timetable& timetable,
                                                    std::span<const std::uint32_t> walk, std::uint32_t source,
                                                    std::span<const std::uint32_t> representatives,
                                                    std::uint32_t min_departure, std::uint32_t max_departure);

// The loop shared by the time-only and the multicriteria shortcut searches: every departure group of a source,
// searched by a scratch that already holds the walk from the source; appends the group's shortcuts to `out`.
// Ends early, its list incomplete, once `stopping` is set: a single source can take seconds.
template <class Scratch>
void search_departure_groups(Scratch& s, std::uint32_t source, std::uint32_t min_departure,
                             std::uint32_t max_departure, std::vector<Shortcut>& out,
                             const std::atomic<bool>* stopping) {
  s.emitted_.clear();
  const std::vector<DepartureGroup> groups = source_departure_groups(*s.view_, *s.timetable_, s.walk_, source,
                                                                     s.representatives_, min_departure, max_departure);
  for (const DepartureGroup& group : groups) {
    if (stopping && stopping->load(std::memory_order_relaxed)) return;
    s.reset_group(group.time);
    s.first_ride(source, group);
    s.intermediate_walk();
    s.second_ride();
    s.final_walk(out);
  }
}

// Runs `search(scratch, source, stopping)` for every representative source on the process-wide pool, with one
// scratch per worker made by `make()` on first use, and joins the lists in source order. Throws Stopped when `poll`
// stops it; the searches under way see `stopping` set and end at their next departure group or sooner.
template <class Scratch, class Make, class Search>
std::vector<Shortcut> shortcuts_by_source(std::span<const std::uint32_t> representatives, Make make, Search search,
                                          const StopPoll& poll) {
  std::vector<std::vector<Shortcut>> per_source(representatives.size());
  PerWorker<std::optional<Scratch>> scratch;
  std::atomic<bool> stopping{false};
  const StopPoll watch = poll ? StopPoll([&] {
    if (!poll()) return false;
    stopping.store(true, std::memory_order_relaxed);
    return true;
  })
                              : StopPoll{};
  stoppable_for(
      representatives.size(),
      [&](std::size_t i) {
        const auto source = static_cast<std::uint32_t>(i);
        if (representatives[source] != source) return;
        auto& slot = scratch.local();
        if (!slot) slot.emplace(make());
        per_source[i] = search(*slot, source, &stopping);
      },
      watch);
  std::vector<Shortcut> all;
  for (auto& list : per_source) all.insert(all.end(), list.begin(), list.end());
  return all;
}

// The workspace of one worker, sized once and reused for every source it searches. Borrows the inputs.
class UltraScratch {
 public:
  UltraScratch(const DayView& view, const Timetable& timetable, const Transfers& walking,
               std::span<const std::uint32_t> representatives);
  UltraScratch(UltraScratch&&) = default;
  UltraScratch(const UltraScratch&) = delete;
  UltraScratch& operator=(const UltraScratch&) = delete;

 private:
  friend std::vector<Shortcut> ultra_search_source(UltraScratch& scratch, std::uint32_t source,
                                                   std::uint32_t min_departure, std::uint32_t max_departure,
                                                   const std::atomic<bool>* stopping);
  template <class Scratch>
  friend void search_departure_groups(Scratch& s, std::uint32_t source, std::uint32_t min_departure,
                                      std::uint32_t max_departure, std::vector<Shortcut>& out,
                                      const std::atomic<bool>* stopping);
  struct Origin {
    bool flag = false;  // the label descends from a first ride boarded in the source's own group
    std::uint32_t stop = 0;  // the first ride's alight stop (ride_origin) or the second ride's board stop (candidate)
  };
  using HeapEntry = std::pair<std::uint32_t, std::uint32_t>;  // (time, stop)
  // A stop's labels in the current group, together for the walks' sake.
  struct Label {
    std::uint32_t stamp = 0;  // the generation of the group that set them
    std::uint32_t ride_arrival = 0;  // after the first ride and the intermediate walk
    std::uint32_t best_arrival = 0;  // by any journey found in the group
    Origin ride_origin;
    Origin candidate;
    double walk_metres = 0.0;  // from the ride_origin stop, along the intermediate walk
  };

  void reset_group(std::uint32_t time);
  // Makes the stop's labels the group's: an untouched stop holds the walk from the source at the group's time and
  // no origin or candidate.
  void touch(std::uint32_t stop) {
    Label& l = labels_[stop];
    if (l.stamp == generation_) return;
    l.stamp = generation_;
    l.ride_arrival = l.best_arrival = saturating_add(time_, walk_[stop]);
    l.ride_origin = l.candidate = Origin{};
  }
  // The departures of a row's entries at a position, entry order.
  std::span<const std::uint32_t> departures(std::uint32_t row, std::uint32_t position) const;
  // first_departing_entry over departures().
  std::uint32_t first_entry(std::uint32_t row, std::uint32_t position, std::uint64_t target) const;
  // improved_stops_ holds each stop once; its order is immaterial, as the walks queue it by (time, stop).
  void begin_improved();
  void mark_improved(std::uint32_t stop) {
    if (improved_marks_[stop] == improved_generation_) return;
    improved_marks_[stop] = improved_generation_;
    improved_stops_.push_back(stop);
  }
  void first_ride(std::uint32_t source, const DepartureGroup& group);
  void intermediate_walk();
  void second_ride();
  void final_walk(std::vector<Shortcut>& out);
  void push(std::uint32_t time, std::uint32_t stop);
  HeapEntry pop();
  void drop_pending(std::uint32_t stop);

  // The earliest trip of a row that the second ride carried past a position in the current group. Any ride past it
  // on that trip or a later one arrives nowhere earlier from there on, so it can improve nothing: the second ride
  // skips boarding such a trip and stops riding where it catches up with one.
  struct RowPass {
    std::uint32_t stamp = 0;
    std::uint32_t entry = 0;
  };

  const DayView* view_;
  const Timetable* timetable_;
  const Transfers* walking_;
  std::span<const std::uint32_t> representatives_;
  std::uint32_t stop_count_;
  std::vector<RowTimes> rows_;  // of every view row, looked up once
  std::vector<RowPass> passes_;            // per row, one per position
  std::vector<std::size_t> row_passes_;    // where each row's begin
  // Per row, position by position, the departures of its entries: the trip searches read them contiguously.
  std::vector<std::uint32_t> departures_;
  std::vector<std::size_t> row_departures_;  // where each row's begin

  std::vector<std::uint32_t> walk_;  // seconds from the source
  std::uint32_t generation_ = 0;  // of the current group; labels of older ones are stale
  std::uint32_t time_ = 0;        // the current group's
  std::vector<Label> labels_;
  std::vector<std::uint32_t> improved_stops_;
  std::vector<std::uint32_t> improved_marks_;  // improved_generation_ for a stop in improved_stops_
  std::uint32_t improved_generation_ = 0;
  std::vector<std::uint32_t> settled_stops_;  // in settling order
  TimeQueue heap_;
  std::unordered_set<std::uint64_t> emitted_;  // (from << 32 | to) of the current source
  // The destinations whose candidate names a transfer stop, listed under that stop. Flags are only cleared while
  // the final walk runs, so a listed destination whose candidate no longer names the stop has simply left.
  std::vector<std::vector<std::uint32_t>> pending_;
  std::vector<std::uint32_t> pending_count_;  // per transfer stop, destinations still pending
  std::vector<std::uint32_t> pending_stops_;  // transfer stops with a list this group
  std::size_t pending_total_ = 0;
};

// The shortcuts of one source, each (from, to) once, in emission order. Empty for a stop that is not its own
// representative. Incomplete when `stopping` was set while it ran.
std::vector<Shortcut> ultra_search_source(UltraScratch& scratch, std::uint32_t source, std::uint32_t min_departure,
                                          std::uint32_t max_departure, const std::atomic<bool>* stopping = nullptr);

// The shortcut set over every representative source, on the process-wide pool, sorted by (from, to) with one
// shortcut per pair: of pairs found from several sources (same seconds, perhaps other metres) the lowest source's
// is kept, so the result does not depend on the thread count. Throws Stopped when `poll` stops it.
std::vector<Shortcut> compute_ultra_set(const DayView& view, const Timetable& timetable, const Transfers& walking,
                                        std::uint32_t min_departure, std::uint32_t max_departure,
                                        const StopPoll& poll = {});

}  // namespace pelmor
