#include "queries.h"

#include <algorithm>

namespace pelmor {

namespace {

constexpr std::uint16_t kNotReached = 65535;  // above every position, so it acts as "one past the last"

// Makes the scratch ready for a query: every array sized for this engine, `width` first_reached values per entry
// and `best_size` times, and clean. Arrays that already have the right size are clean unless the last query on the
// scratch stopped early (threw); the clean state of each array is one value throughout.
void prepare_scratch(TbtrScratch& s, const TbtrEngine& engine, std::uint32_t rounds, std::uint32_t width,
                     std::size_t best_size) {
  const bool dirty = !s.clean;
  const std::size_t entries = engine.entry_scans().size();
  const std::size_t stops = engine.timetable().stop_count;
  if (dirty || s.first_reached.size() != entries * width) s.first_reached.assign(entries * width, kNotReached);
  if (dirty || s.best.size() != best_size) s.best.assign(best_size, kUnreached);
  if (dirty || s.walked.size() != stops) s.walked.assign(stops, kUnreached);
  if (dirty || s.rode.size() != stops) s.rode.assign(stops, 0);
  s.rode_stops.clear();
  s.lowered.clear();
  s.walked_stops.clear();
  s.queues.resize(rounds);
  for (auto& q : s.queues) q.clear();
  s.current.clear();
  s.rounds = rounds;
  s.clean = false;
}

// The rounds of the one-to-all and profile queries over a prepared scratch. Round m scans the segments boarded as
// the (m+1)-th ride; `first_reached` keeps a trip, and the later trips of its row, from being scanned twice from
// the same position or a later one. Seeds and the stops reached on foot board the first departing trip of each
// row there; the rides' changes come from the transfer set.
//
// first_reached of (entry, round k) is the smallest position queued for the entry, or an earlier entry of its row,
// in round k or before. A single run fills the rounds in increasing order, so every position queued so far counts
// for the round being filled and all later ones: one value per entry is enough (kPerRound false). The profile
// runs its marks on the same table, and a later mark's positions count only from their own round on: it keeps
// one value per (entry, round), entry-major (kPerRound true).
template <bool kPerRound>
class Sweep {
 public:
  Sweep(const TbtrEngine& engine, TbtrScratch& s)
      : engine_(engine),
        s_(s),
        scans_(engine.entry_scans().data()),
        entries_(static_cast<std::uint32_t>(engine.entry_scans().size())),
        stream_(engine.entry_stream()),
        pattern_stops_(engine.timetable().pattern_stops.data()),
        rounds_(s.rounds),
        width_(kPerRound ? s.rounds : 1),
        first_reached_(s.first_reached.data()),
        row_starts_(engine.row_starts()) {}

  // Queues the first trip of every row serving `stop` that departs at or after `time`, in round k.
  void board_at(std::uint32_t stop, std::uint32_t time, std::uint32_t k) {
    const std::span<const std::uint32_t> boardings = engine_.boardings_at(stop);
    for (const std::uint32_t *b = boardings.data(), *end = b + boardings.size(); b < end;) {
      const std::uint32_t first = b[0], count = b[1], position = b[2] & 0xffff;
      const std::uint32_t* departures = b + 3;
      const std::uint64_t target = std::uint64_t{time} + (b[2] >> 16 ? kDay : 0);
      b = departures + count;
      // Along a row first_reached never increases: when the row's first trip is reached at this position or
      // before, so is whichever trip the search would find. Past the row's last departure nothing is found.
      if (reached(first, k) <= position || target > departures[count - 1]) continue;
      const std::uint32_t i = first_departure_at_or_after(departures, count, static_cast<std::uint32_t>(target));
      if (i < count) enqueue(k, first + i, static_cast<std::uint16_t>(position));
    }
  }

  void board_from_seeds(std::uint32_t departure, std::span<const StopSeconds> seeds) {
    for (const StopSeconds& s : seeds) board_at(s.stop, saturating_add(departure, s.seconds), 0);
  }

  // A footpath reached `stop` at `time` in the current round: its trips are boarded in the next one.
  void walked_to(std::uint32_t stop, std::uint32_t time) {
    std::uint32_t& w = s_.walked[stop];
    if (w == kUnreached) s_.walked_stops.push_back(stop);
    w = time;
  }

  // The earliest time a footpath reached `stop` in the current round (kUnreached when none did).
  std::uint32_t walked(std::uint32_t stop) const { return s_.walked[stop]; }

  bool has_round(std::uint32_t m) const { return m < rounds_ && !s_.queues[m].empty(); }

  // Scans round m's queue: arrive(stop, view time) at every position scanned; the changes of every scanned
  // position go to round m + 1 when there is one. Then walk(), which may still call walked_to; then
  // settle(stop, time) for every stop footpaths reached in
  // this round: it takes the walk into the query's times and says whether the walk still is the stop's best,
  // and only those stops are boarded in round m + 1. A stop that a ride of the round reached earlier than on foot
  // gets its changes from the transfer set, as it would from the ride in the round-based engine.
  template <class Arrive, class Walk, class Settle>
  void run_round(std::uint32_t m, Arrive&& arrive, Walk&& walk, Settle&& settle) {
    std::vector<TbtrScratch::Item>& queue = s_.current;
    queue.swap(s_.queues[m]);
    clear_walked();
    const bool more = m + 1 < rounds_;
    // The queue is known in advance and its segments lie scattered over large tables: the scan records of the
    // segments 3 kAhead places ahead are fetched; 2 kAhead ahead, the records are read and the blocks fetched;
    // kAhead ahead, the ranges of their changes are read and the changes fetched. So no wait on memory stands in
    // the scan's way.
    TbtrScratch::Item* items = queue.data();
    const std::size_t count = queue.size();
    for (std::size_t n = 0; n < std::min(count, 2 * kAhead); ++n) locate(items[n], more);
    if (more)
      for (std::size_t n = 0; n < std::min(count, kAhead); ++n) find_changes(items[n]);
    for (std::size_t n = 0; n < count; ++n) {
      if (n + 3 * kAhead < count) __builtin_prefetch(scans_ + items[n + 3 * kAhead].entry);
      if (n + 2 * kAhead < count) locate(items[n + 2 * kAhead], more);
      if (more && n + kAhead < count) find_changes(items[n + kAhead]);
      const TbtrScratch::Item& item = items[n];
      const std::uint32_t first = std::uint32_t{item.board} + 1, end = item.end;
      if (first > end) continue;
      const std::uint32_t* arrivals = stream_ + item.block;
      const std::uint32_t* stops = pattern_stops_ + item.stops;
      for (std::uint32_t i = first; i <= end; ++i) arrive(stops[i], arrivals[2 * i]);
      if (!more) continue;
      for (std::uint32_t c = item.changes; c < item.changes_end; c += 2)
        enqueue(m + 1, stream_[c], static_cast<std::uint16_t>(stream_[c + 1]));
    }
    queue.clear();
    walk();
    std::vector<std::uint32_t>& walked = s_.walked_stops;
    std::size_t kept = 0;
    for (const std::uint32_t q : walked) {
      if (settle(q, s_.walked[q]) && more)
        walked[kept++] = q;
      else
        s_.walked[q] = kUnreached;
    }
    walked.resize(kept);
    // Every row of a stop is read, and the rows follow one another through the stop's departures: all of the
    // stop's lines are fetched a few stops ahead.
    for (std::size_t n = 0; n < walked.size(); ++n) {
      if (n + kAhead < walked.size()) prefetch_lines(engine_.boardings_at(walked[n + kAhead]));
      board_at(walked[n], s_.walked[walked[n]], m + 1);
    }
  }

  // Leaves the scratch clean: first_reached of the lowered rows and the walked stops back to their initial
  // values (every queue is empty once the rounds are over).
  void finish() {
    // The lowered entries of a row are those from the smallest one lowered to the row's end: a walk from any of
    // them ends at the row's end or at an entry already back to its initial value.
    for (std::uint32_t u : s_.lowered) {
      for (std::uint32_t w = u; w == u || !row_start(w); ++w) {
        std::uint16_t* slot = first_reached_ + std::size_t{w} * width_;
        if (slot[width_ - 1] == kNotReached) break;
        std::fill(slot, slot + width_, kNotReached);
      }
    }
    s_.lowered.clear();
    clear_walked();
    for (auto& q : s_.queues) q.clear();
  }

 private:
  static constexpr std::size_t kAhead = 8;  // look-ahead of the prefetches, in segments or stops

  static void prefetch_lines(std::span<const std::uint32_t> words) {
    const auto end = reinterpret_cast<std::uintptr_t>(words.data() + words.size());
    for (auto line = reinterpret_cast<std::uintptr_t>(words.data()) & ~std::uintptr_t{63}; line < end; line += 64)
      __builtin_prefetch(reinterpret_cast<const void*>(line));
  }

  // Copies in the entry's block and pattern stops, caps the segment's end, and fetches what the scan reads
  // first: the arrivals and the change offsets side by side, and the stops.
  void locate(TbtrScratch::Item& item, bool changes) const {
    const EntryScan& x = scans_[item.entry];
    item.block = x.block;
    item.stops = x.stops;
    // Positions fit 16 bits (first_reached holds them), and so does a pattern's last one.
    item.end = std::min(item.end, static_cast<std::uint16_t>(x.length - 1));
    const std::uint32_t first = std::uint32_t{item.board} + 1;
    __builtin_prefetch(stream_ + item.block + 2 * first);
    __builtin_prefetch(pattern_stops_ + item.stops + first);
    if (changes) __builtin_prefetch(stream_ + item.block + 2 * std::uint32_t{item.end} + 3);
  }

  // The changes of positions first .. end lie end to end after the entry's offsets.
  void find_changes(TbtrScratch::Item& item) const {
    const std::uint32_t first = std::uint32_t{item.board} + 1;
    if (first > item.end) return;
    const std::uint32_t* block = stream_ + item.block;
    item.changes = block[2 * first + 1];
    item.changes_end = block[2 * std::uint32_t{item.end} + 3];
    // A segment's changes can fill several lines: the first few are fetched.
    prefetch_lines(std::span(stream_ + item.changes, std::min<std::uint32_t>(item.changes_end - item.changes, 64)));
  }

  bool row_start(std::uint32_t entry) const { return row_starts_[entry / 64] >> (entry % 64) & 1; }

  void enqueue(std::uint32_t k, std::uint32_t u, std::uint16_t j) {
    if (u >= entries_) index_out_of_bounds(u, entries_);
    const std::uint16_t before = reached(u, k);
    if (j >= before) return;
    s_.queues[k].push_back({u, j, before});
    // Lower u and the later trips of its row, from round k on; a trip already at or below j ends the walk, since
    // the table never increases along a row nor over the rounds.
    for (std::uint32_t w = u; w == u || !row_start(w); ++w) {
      std::uint16_t* slot = first_reached_ + std::size_t{w} * width_;
      if constexpr (kPerRound) {
        if (!lower_from_round(slot, k, rounds_, j)) break;
      } else {
        if (*slot <= j) break;
        *slot = j;
      }
    }
    s_.lowered.push_back(u);
  }

  std::uint16_t reached(std::uint32_t entry, std::uint32_t k) const {
    return first_reached_[std::size_t{entry} * width_ + (kPerRound ? k : 0)];
  }

  void clear_walked() {
    for (std::uint32_t q : s_.walked_stops) s_.walked[q] = kUnreached;
    s_.walked_stops.clear();
  }

  const TbtrEngine& engine_;
  TbtrScratch& s_;
  const EntryScan* scans_;
  std::uint32_t entries_;
  const std::uint32_t* stream_;
  const std::uint32_t* pattern_stops_;
  std::uint32_t rounds_;
  std::uint32_t width_;  // first_reached values per entry
  std::uint16_t* first_reached_;
  const std::uint64_t* row_starts_;
};

// The footpaths of a stop as the queries walk them.
std::span<const FootpathHop> hops_from(const TbtrEngine& engine, std::uint32_t stop) {
  const Transfers& fp = engine.transfers();
  if (stop >= fp.stop_count()) index_out_of_bounds(stop, fp.stop_count());
  const std::uint32_t* offsets = fp.offsets.data();
  return {engine.hops() + offsets[stop], engine.hops() + offsets[stop + 1]};
}

}  // namespace

std::span<MarkArrivals> tbtr_profile_marks(const TbtrEngine& engine, TbtrScratch& scratch, const TransitQuery& query,
                                           std::uint32_t window) {
  const std::uint32_t stops = engine.timetable().stop_count;
  const std::uint32_t R = query.max_rides();
  // Carried from each mark to the next, earlier one: a later departure's arrivals bound the earlier one's, and a
  // segment queued for a later mark is not scanned again. `arr` holds R rows of one time per stop: row j is the
  // earliest arrival with at most j + 1 rides.
  prepare_scratch(scratch, engine, R, R, std::size_t{stops} * R);
  Sweep<true> sweep(engine, scratch);
  std::uint32_t* arr = scratch.best.data();
  // Writes t into rows j, j+1, ... of stop s while it improves them.
  auto lower = [&](std::uint32_t s, std::uint32_t j, std::uint32_t t) {
    for (std::uint32_t* slot = arr + std::size_t{j} * stops + s; j < R && t < *slot; ++j, slot += stops) *slot = t;
  };

  const std::uint64_t count = window_mark_count(query.departure, window);
  std::vector<MarkArrivals>& marks = scratch.marks;
  if (marks.size() < count) marks.resize(count);
  for (std::uint64_t k = count; k-- > 0;) {
    const auto d = static_cast<std::uint32_t>(query.departure + 60 * k);
    for (const StopSeconds& a : query.access) {
      if (a.stop >= stops) index_out_of_bounds(a.stop, stops);
      lower(a.stop, 0, saturating_add(d, a.seconds));
    }
    sweep.board_from_seeds(d, query.access);
    for (std::uint32_t j = 0; sweep.has_round(j); ++j) {
      const std::uint32_t* row = arr + std::size_t{j} * stops;
      // The round's footpaths reach the rows once the round is over (see tbtr_earliest_arrivals).
      sweep.run_round(j, [&](std::uint32_t s, std::uint32_t a) {
        if (a >= row[s]) return;
        lower(s, j, a);
        for (const FootpathHop& f : hops_from(engine, s)) {
          const std::uint32_t b = saturating_add(a, f.duration);
          if (f.to >= stops) index_out_of_bounds(f.to, stops);
          if (b < row[f.to] && b < sweep.walked(f.to)) sweep.walked_to(f.to, b);
        }
      }, [] {}, [&](std::uint32_t q, std::uint32_t b) {
        lower(q, j, b);
        return row[q] == b;
      });
    }
    MarkArrivals& out = marks[k];
    const std::uint32_t* last = arr + std::size_t{R - 1} * stops;
    out.mark = d;
    out.arrivals.assign(last, last + stops);
  }
  sweep.finish();
  std::fill(scratch.best.begin(), scratch.best.end(), kUnreached);
  scratch.clean = true;
  return std::span(marks).first(count);
}

std::vector<std::optional<std::uint32_t>> tbtr_earliest_arrivals(const TbtrEngine& engine, std::uint32_t departure,
                                                                 std::span<const StopSeconds> seeds,
                                                                 std::uint8_t max_transfers) {
  TbtrScratch scratch;
  return tbtr_earliest_arrivals(engine, scratch, departure, seeds, max_transfers);
}

std::vector<std::optional<std::uint32_t>> tbtr_earliest_arrivals(const TbtrEngine& engine, TbtrScratch& scratch,
                                                                 std::uint32_t departure,
                                                                 std::span<const StopSeconds> seeds,
                                                                 std::uint8_t max_transfers) {
  const std::uint32_t stops = engine.timetable().stop_count;
  prepare_scratch(scratch, engine, std::uint32_t{max_transfers} + 1, 1, stops);
  std::uint32_t* best = scratch.best.data();
  for (const StopSeconds& s : seeds) {
    if (s.stop >= stops) index_out_of_bounds(s.stop, stops);
    best[s.stop] = std::min(best[s.stop], saturating_add(departure, s.seconds));
  }

  std::uint8_t* rode = scratch.rode.data();
  std::vector<std::uint32_t>& rode_stops = scratch.rode_stops;
  Sweep<false> sweep(engine, scratch);
  sweep.board_from_seeds(departure, seeds);
  for (std::uint32_t m = 0; sweep.has_round(m); ++m) {
    // `best` holds no footpath of this round until the round is over: a ride walks on whenever it improves on
    // what the stop held before the round's footpaths, as in the round-based engine, so that both give the
    // same times whether or not the footpaths are transitively closed. As there, the walks start once the
    // round's rides are done, from each stop's best ride arrival: a stop reached by several rides walks once.
    sweep.run_round(m, [&](std::uint32_t s, std::uint32_t a) {
      if (a >= best[s]) return;
      best[s] = a;
      if (!rode[s]) {
        rode[s] = 1;
        rode_stops.push_back(s);
      }
    }, [&] {
      // The footpaths of the stops a few places ahead are fetched early.
      for (std::size_t n = 0; n < rode_stops.size(); ++n) {
        if (n + 8 < rode_stops.size()) __builtin_prefetch(hops_from(engine, rode_stops[n + 8]).data());
        const std::uint32_t s = rode_stops[n], a = best[s];
        rode[s] = 0;
        for (const FootpathHop& f : hops_from(engine, s)) {
          const std::uint32_t b = saturating_add(a, f.duration);
          if (f.to >= stops) index_out_of_bounds(f.to, stops);
          if (b < best[f.to] && b < sweep.walked(f.to)) sweep.walked_to(f.to, b);
        }
      }
      rode_stops.clear();
    }, [&](std::uint32_t q, std::uint32_t b) {
      best[q] = std::min(best[q], b);
      return best[q] == b;
    });
  }
  sweep.finish();

  std::vector<std::optional<std::uint32_t>> out(stops);
  for (std::uint32_t s = 0; s < stops; ++s) {
    if (best[s] != kUnreached) out[s] = best[s];
    best[s] = kUnreached;
  }
  scratch.clean = true;
  return out;
}

std::vector<ProfileRow> tbtr_profile(const TbtrEngine& engine, const TransitQuery& query, std::uint32_t window) {
  TbtrScratch scratch;
  return tbtr_profile(engine, scratch, query, window);
}

std::vector<ProfileRow> tbtr_profile(const TbtrEngine& engine, TbtrScratch& scratch, const TransitQuery& query,
                                     std::uint32_t window) {
  const std::span<const MarkArrivals> marks = tbtr_profile_marks(engine, scratch, query, window);
  std::vector<ProfileRow> rows;
  rows.reserve(marks.size());
  for (const MarkArrivals& m : marks) rows.push_back({m.mark, m.arrivals});
  return rows;
}

}  // namespace pelmor
