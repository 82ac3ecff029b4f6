#include "search.h"

#include <algorithm>

#include "matrices.h"

namespace pelmor {

namespace {

constexpr std::uint16_t kNotQueued = 65535;

std::uint32_t minus_shift(std::uint32_t t, std::uint32_t shift) { return t < shift ? 0 : t - shift; }

}  // namespace

RaptorSearch::RaptorSearch(const Timetable& timetable, const Transfers& transfers, const TransitQuery& query)
    : timetable_(&timetable),
      transfers_(&transfers),
      query_(&query),
      max_rides_(query.max_rides()),
      stop_count_(timetable.stop_count) {
  std::size_t cells = (std::size_t{max_rides_} + 1) * stop_count_;
  arrivals_.assign(cells, kUnreached);
  best_arrivals_.assign(cells, kUnreached);
  labels_.assign(cells, RaptorLabel{});
  marked_.assign(stop_count_, 0);
  touched_.assign(stop_count_, 0);
  earliest_position_.assign(timetable.pattern_count(), kNotQueued);
  boardable_of_.assign(timetable.pattern_count(), Boardable{});
  entries_of_.assign(stop_count_, Entries{});
}

void RaptorSearch::mark(std::uint32_t stop) {
  if (!marked_[stop]) {
    marked_[stop] = 1;
    marked_stops_.push_back(stop);
  }
}

// A strict improvement at (round, stop): the exact-round arrival, the at-most-k-rides bound of this and every later
// round, and the label.
void RaptorSearch::improve(std::uint32_t round, std::uint32_t stop, std::uint32_t arrival, RaptorLabel label) {
  std::size_t cell = std::size_t{round} * stop_count_ + stop;
  // A tie only meets a cell improved before. Cells improved again are listed again, until the list is long
  // enough that the reset clears everything.
  if (!touched_everything_) {
    touched_cells_.push_back(cell);
    if (touched_cells_.size() * 4 >= arrivals_.size()) touched_everything_ = true;
  }
  arrivals_[cell] = arrival;
  if (label.kind == RaptorLabelKind::Footpath) keep_displaced_ride(cell);
  labels_[cell] = label;
  // Strictly below the best with fewer rides, so a tie in this round still counts.
  if (stop == target_) limit_ = arrival + 1;
  // The bounds never increase from one round to the next: the first one at or below `arrival` ends the walk.
  for (std::uint32_t j = round; j <= max_rides_ && arrival < best_arrivals_[cell]; ++j, cell += stop_count_)
    best_arrivals_[cell] = arrival;
  if (!touched_[stop]) {
    touched_[stop] = 1;
    touched_stops_.push_back(stop);
  }
  mark(stop);
}

// Compares the chain already built in candidate_key_ (with its departure) against the current label's chain.
bool RaptorSearch::candidate_wins(std::uint32_t round, std::uint32_t stop, std::uint32_t candidate_departure) {
  current_key_.clear();
  std::uint32_t current_departure = raptor_canonical_key(*this, stop, round, current_key_);
  return compare_token_slices(candidate_departure, candidate_key_, current_departure, current_key_);
}

void RaptorSearch::tie_ride(std::uint32_t round, std::uint32_t stop, const RaptorLabel& label,
                            std::uint32_t board_stop) {
  candidate_key_.clear();
  candidate_key_.push_back(TransitToken{label.trip(), label.day_shift(), label.board_position, label.alight_position});
  std::uint32_t departure = raptor_canonical_key(*this, board_stop, round - 1, candidate_key_);
  if (candidate_wins(round, stop, departure)) {
    labels_[std::size_t{round} * stop_count_ + stop] = label;
    mark(stop);
  }
}

void RaptorSearch::tie_footpath(std::uint32_t round, std::uint32_t from, std::uint32_t to, std::uint32_t duration) {
  candidate_key_.clear();
  candidate_key_.push_back(TransferToken{from, to, duration});
  std::uint32_t departure = raptor_canonical_key_after_walk(*this, from, round, candidate_key_);
  if (candidate_wins(round, to, departure)) {
    const std::size_t cell = std::size_t{round} * stop_count_ + to;
    keep_displaced_ride(cell);
    labels_[cell] = RaptorLabel::footpath(from, duration);
    mark(to);
  }
}

void RaptorSearch::keep_displaced_ride(std::size_t cell) {
  if (labels_[cell].kind != RaptorLabelKind::Ride) return;
  if (displaced_rides_.size() != labels_.size()) displaced_rides_.resize(labels_.size());
  displaced_rides_[cell] = labels_[cell];
}

const RaptorLabel& RaptorSearch::walked_from(std::uint32_t round, std::uint32_t stop) const {
  const std::size_t c = cell(round, stop);
  if (labels_[c].kind == RaptorLabelKind::Footpath && c < displaced_rides_.size() &&
      displaced_rides_[c].kind == RaptorLabelKind::Ride)
    return displaced_rides_[c];
  return labels_[c];
}

void RaptorSearch::new_epoch() {
  if (++epoch_ == 0) {
    for (Boardable& b : boardable_of_) b.epoch = 0;
    for (Entries& e : entries_of_) e.epoch = 0;
    epoch_ = 1;
  }
  boardable_.clear();
  entries_.clear();
  listed_patterns_ = 0;
  listed_everything_ = false;
}

// Always followed by a reset, so no arrival is left to bound floor_.
void RaptorSearch::forget_timetable() {
  new_epoch();
  epoch_today_.clear();
  epoch_previous_day_.clear();
  previous_day_ = false;
  floor_ = kUnreached;
}

void RaptorSearch::list_boardable(std::uint32_t pattern) {
  const Timetable& tt = *timetable_;
  const TransitQuery& q = *query_;
  // What a scan reads of the pattern, checked once here.
  const std::uint32_t stops = at(tt.pattern_stop_offsets, pattern);
  const std::uint32_t n = at(tt.pattern_stop_offsets, std::size_t{pattern} + 1) - stops;
  const std::uint32_t first = at(tt.pattern_trip_offsets, pattern);
  const std::uint32_t trips = at(tt.pattern_trip_offsets, std::size_t{pattern} + 1) - first;
  const std::uint32_t times = at(tt.pattern_stop_time_offsets, pattern);
  if (std::size_t{stops} + n > tt.pattern_stops.size())
    index_out_of_bounds(std::size_t{stops} + n, tt.pattern_stops.size());
  if (std::size_t{first} + trips > tt.trip_services.size())
    index_out_of_bounds(std::size_t{first} + trips, tt.trip_services.size());
  const std::size_t end = times + std::size_t{n} * trips;
  if (end > tt.stop_times.size()) index_out_of_bounds(end, tt.stop_times.size());

  Boardable listed{0, static_cast<std::uint32_t>(boardable_.size()), 0, 0, stops, n, first, times};
  if (n >= 2 && trips > 0) {  // nothing boards at a pattern's last position
    const std::uint32_t* services = tt.trip_services.data() + first;
    const StopTime* block = tt.stop_times.data() + times;
    // Departures never decrease along a trip nor down the pattern, and no ready time is earlier than floor_: a
    // trip can only be caught when it leaves its last boarding position at floor_ or later (a day later for the
    // previous day's trips).
    auto last_departure = [&](std::uint32_t j) { return block[std::size_t{j} * n + n - 2].departure; };
    const std::uint32_t latest = last_departure(trips - 1);
    auto list = [&](const std::vector<bool>& active, std::uint64_t earliest) {
      if (latest < earliest) return std::uint32_t{0};
      // The trips of a pattern keep their order at every position, so the catchable ones are a suffix.
      std::uint32_t lo = 0, hi = trips;
      while (lo < hi) {
        std::uint32_t mid = lo + (hi - lo) / 2;
        if (last_departure(mid) < earliest)
          lo = mid + 1;
        else
          hi = mid;
      }
      const std::size_t from = boardable_.size();
      for (std::uint32_t j = lo; j < trips; ++j)
        if (service_active(active, services[j])) boardable_.push_back(j);
      return static_cast<std::uint32_t>(boardable_.size() - from);
    };
    listed.today = list(q.active_today, floor_);
    if (previous_day_) listed.previous = list(q.active_previous_day, std::uint64_t{floor_} + kDay);
  }
  listed.epoch = epoch_;
  boardable_of_[pattern] = listed;
  ++listed_patterns_;
}

void RaptorSearch::list_entries(std::uint32_t stop) {
  const Timetable& tt = *timetable_;
  const auto begin = static_cast<std::uint32_t>(entries_.size());
  for (const PatternStop& ps : tt.patterns_at(stop)) {
    const Boardable& b = at(boardable_of_, ps.pattern);
    if (b.epoch != epoch_) list_boardable(ps.pattern);
    if ((b.today != 0 || b.previous != 0) && std::uint32_t{ps.position} + 1 < b.stop_count) entries_.push_back(ps);
  }
  entries_of_[stop] = {epoch_, begin, static_cast<std::uint32_t>(entries_.size()) - begin};
}

// A run that meets a good share of the patterns meets most of them: listing them all in timetable order is then
// cheaper than listing them one by one as the queue finds them.
void RaptorSearch::list_everything() {
  listed_everything_ = true;
  for (std::uint32_t p = 0, count = static_cast<std::uint32_t>(boardable_of_.size()); p < count; ++p)
    if (boardable_of_[p].epoch != epoch_) list_boardable(p);
  for (std::uint32_t s = 0; s < stop_count_; ++s)
    if (entries_of_[s].epoch != epoch_) list_entries(s);
}

namespace {

// A trip slot of a pattern scan: the list of trips it boards from and the trip it holds, if any.
struct TripSlot {
  const std::uint32_t* trips;  // pattern-relative trips in pattern order, so departures never decrease
  std::uint32_t count;
  std::uint32_t held = kUnreached;  // index into trips; kUnreached when empty
  std::uint16_t board = 0;
  const StopTime* row = nullptr;  // the held trip's stop times

  // Holds the earliest listed trip that departs at `i` no earlier than `ready`, when it comes before the held one.
  void board_at(const StopTime* block, std::uint32_t n, std::uint32_t i, std::uint32_t ready) {
    auto departs = [&](std::uint32_t k) { return block[std::size_t{trips[k]} * n + i].departure; };
    std::uint32_t lo = 0, hi;
    if (row) {
      if (row[i].departure < ready) return;
      // The trip that wins is usually close: gallop down from the held one.
      hi = held;
      for (std::uint32_t step = 1; hi > 0; step *= 2) {
        std::uint32_t probe = hi > step ? hi - step : 0;
        if (departs(probe) < ready) {
          lo = probe + 1;
          break;
        }
        hi = probe;
      }
      if (hi == held) return;
    } else {
      // Most failures are caught by the last trip, whose row the next positions read again.
      hi = count - 1;
      if (departs(hi) < ready) return;
    }
    while (lo < hi) {
      std::uint32_t mid = lo + (hi - lo) / 2;
      if (departs(mid) < ready)
        lo = mid + 1;
      else
        hi = mid;
    }
    held = lo;
    board = static_cast<std::uint16_t>(i);
    row = block + std::size_t{trips[lo]} * n;
  }
};

}  // namespace

template <bool kPreviousDay>
void RaptorSearch::scan_pattern(std::uint32_t pattern, std::uint32_t round) {
  const Timetable& tt = *timetable_;
  const std::uint16_t p0 = earliest_position_[pattern];
  earliest_position_[pattern] = kNotQueued;

  const Boardable& lists = boardable_of_[pattern];
  const std::uint32_t* stops = tt.pattern_stops.data() + lists.stops;
  const StopTime* block = tt.stop_times.data() + lists.times;
  const std::uint32_t n = lists.stop_count;
  const std::uint32_t first = lists.first_trip;

  const std::uint32_t* prev = arrivals_.data() + std::size_t{round - 1} * stop_count_;
  const std::uint32_t* best = best_arrivals_.data() + std::size_t{round} * stop_count_;
  const std::uint32_t* here = arrivals_.data() + std::size_t{round} * stop_count_;

  // Slot 0 rides trips of the service date, slot 1 those of the previous day shifted by one day.
  const std::uint32_t* listed = boardable_.data() + lists.begin;
  TripSlot today{listed, lists.today};
  TripSlot previous{listed + lists.today, lists.previous};

  auto alight = [&](const TripSlot& slot, std::uint32_t shift, std::uint32_t i, std::uint32_t s) {
    const std::uint32_t a = minus_shift(slot.row[i].arrival, shift);
    if (a >= limit_) return;
    if (a < best[s]) {
      improve(round, s, a,
              RaptorLabel::ride(slot.board, static_cast<std::uint16_t>(i), first + slot.trips[slot.held], shift));
    } else if (a == here[s] && a != kUnreached) {
      tie_ride(round, s,
               RaptorLabel::ride(slot.board, static_cast<std::uint16_t>(i), first + slot.trips[slot.held], shift),
               stops[slot.board]);
    }
  };

  // The first listed trip of a slot arrives no later than any other, here and at every later position (trips of a
  // pattern never overtake): once both slots' first trips reach the limit, nothing later in the scan is kept.
  const bool pruning = target_ != kUnreached;
  const StopTime* first_today = today.count ? block + std::size_t{today.trips[0]} * n : nullptr;
  const StopTime* first_previous = kPreviousDay && previous.count ? block + std::size_t{previous.trips[0]} * n : nullptr;

  for (std::uint32_t i = p0; i < n; ++i) {
    if (pruning) {
      std::uint32_t earliest = first_today ? first_today[i].arrival : kUnreached;
      if (first_previous) earliest = std::min(earliest, minus_shift(first_previous[i].arrival, kDay));
      if (earliest >= limit_) break;
    }
    const std::uint32_t s = stops[i];
    if (s >= stop_count_) index_out_of_bounds(s, stop_count_);
    if (today.row) alight(today, 0, i, s);
    if (kPreviousDay && previous.row) alight(previous, kDay, i, s);
    if (i + 1 == n) break;
    // Also a ready time at or after the limit: every trip caught there arrives later still.
    const std::uint32_t r = prev[s];
    if (r >= limit_) continue;
    if (today.count) today.board_at(block, n, i, r);
    if (kPreviousDay && std::uint64_t{r} + kDay <= kMaxTime) previous.board_at(block, n, i, r + kDay);
  }
}

void RaptorSearch::relax_footpaths(std::uint32_t round) {
  const Transfers& tr = *transfers_;
  footpath_sources_.clear();
  const std::uint32_t* here = arrivals_.data() + std::size_t{round} * stop_count_;
  for (std::uint32_t s : marked_stops_) {
    const std::span<const Transfer> walks = tr.from(s);
    if (!walks.empty() && here[s] < limit_) footpath_sources_.push_back({s, here[s], walks.data(), walks.data() + walks.size()});
  }
  const std::uint32_t* best = best_arrivals_.data() + std::size_t{round} * stop_count_;
  const std::size_t sources = footpath_sources_.size();
  for (std::size_t j = 0; j < sources; ++j) {
    // The footpaths of the marked stops are scattered: fetch those of the next sources ahead (a list can cross
    // into a second line).
    if (j + 6 < sources) {
      __builtin_prefetch(footpath_sources_[j + 6].begin);
      __builtin_prefetch(footpath_sources_[j + 6].end - 1);
    }
    const FootpathSource& source = footpath_sources_[j];
    for (const Transfer* e = source.begin; e != source.end; ++e) {
      std::uint64_t a = std::uint64_t{source.arrival} + e->duration;
      if (a >= kMaxTime || a >= limit_) continue;
      if (e->to >= stop_count_) index_out_of_bounds(e->to, stop_count_);
      if (a < best[e->to])
        improve(round, e->to, static_cast<std::uint32_t>(a), RaptorLabel::footpath(source.stop, e->duration));
      else if (a == here[e->to])
        tie_footpath(round, source.stop, e->to, e->duration);
    }
  }
}

void RaptorSearch::set_limit(std::uint32_t round) {
  if (target_ == kUnreached) {
    limit_ = kUnreached;
    return;
  }
  const std::size_t cell = std::size_t{round} * stop_count_ + target_;
  const std::uint32_t best = best_arrivals_[cell], before = best_arrivals_[cell - stop_count_];
  limit_ = best < before ? best + 1 : best;
}

void RaptorSearch::run(std::uint32_t departure, std::uint32_t target) {
  const TransitQuery& q = *query_;
  if (target != kUnreached && target >= stop_count_) index_out_of_bounds(target, stop_count_);
  target_ = target;
  limit_ = kUnreached;
  for (std::uint32_t s : marked_stops_) marked_[s] = 0;
  marked_stops_.clear();
  if (q.active_today != epoch_today_ || q.active_previous_day != epoch_previous_day_) {
    epoch_today_ = q.active_today;
    epoch_previous_day_ = q.active_previous_day;
    previous_day_ = std::find(q.active_previous_day.begin(), q.active_previous_day.end(), true) !=
                    q.active_previous_day.end();
    new_epoch();
  }
  if (departure < floor_) {
    floor_ = departure;
    new_epoch();
  }

  // Round 0: the access stops. Footpaths are not walked from them: the first ride boards where access ends.
  for (const StopSeconds& a : q.access) {
    std::uint64_t t = std::uint64_t{departure} + a.seconds;
    if (t >= kMaxTime) continue;
    if (a.stop >= stop_count_) index_out_of_bounds(a.stop, stop_count_);
    if (t < arrivals_[a.stop]) {
      improve(0, a.stop, static_cast<std::uint32_t>(t), RaptorLabel::origin(departure, a.seconds));
    } else if (t == arrivals_[a.stop]) {
      candidate_key_.clear();
      candidate_key_.push_back(AccessToken{a.stop, a.seconds});
      if (candidate_wins(0, a.stop, departure)) {
        labels_[a.stop] = RaptorLabel::origin(departure, a.seconds);
        mark(a.stop);
      }
    }
  }

  for (std::uint32_t k = 1; k <= max_rides_ && !marked_stops_.empty(); ++k) {
    set_limit(k);
    if (!listed_everything_ && listed_patterns_ * 32 >= boardable_of_.size()) list_everything();
    pattern_queue_.clear();
    const std::uint32_t* ready = arrivals_.data() + std::size_t{k - 1} * stop_count_;
    // Marked stops lie anywhere: their records are fetched eight stops ahead, their pattern lists four.
    const std::size_t marked = marked_stops_.size();
    for (std::size_t m = 0; m < marked; ++m) {
      if (m + 8 < marked) {
        const std::uint32_t ahead = marked_stops_[m + 8];
        __builtin_prefetch(&entries_of_[ahead]);
        __builtin_prefetch(ready + ahead);
        __builtin_prefetch(&marked_[ahead]);
      }
      if (m + 4 < marked) __builtin_prefetch(entries_.data() + entries_of_[marked_stops_[m + 4]].begin);
      const std::uint32_t s = marked_stops_[m];
      marked_[s] = 0;
      // Nothing boards from a stop reached at or after the limit (the scans skip it too).
      if (target_ != kUnreached && ready[s] >= limit_) continue;
      const Entries& entries = entries_of_[s];
      if (entries.epoch != epoch_) list_entries(s);
      for (const PatternStop& ps : std::span(entries_).subspan(entries.begin, entries.count)) {
        std::uint16_t& e = earliest_position_[ps.pattern];
        if (e == kNotQueued) pattern_queue_.push_back(ps.pattern);
        if (ps.position < e) e = ps.position;
      }
    }
    marked_stops_.clear();
    // The patterns are scattered over the timetable: fetch the next ones' records, first stops and trip lists
    // ahead, then what a scan reads first: the ready time at its first queued stop and, there, the stop times of
    // each slot's last trip (the one a boarding tries first).
    const std::size_t queued = pattern_queue_.size();
    const std::uint32_t* listed = boardable_.data();
    for (std::size_t j = 0; j < queued; ++j) {
      if (j + 6 < queued) __builtin_prefetch(&boardable_of_[pattern_queue_[j + 6]]);
      if (j + 3 < queued) {
        const std::uint32_t next = pattern_queue_[j + 3];
        const Boardable& b = boardable_of_[next];
        __builtin_prefetch(timetable_->pattern_stops.data() + b.stops + earliest_position_[next]);
        __builtin_prefetch(listed + b.begin);
        if (b.today != 0) __builtin_prefetch(listed + b.begin + b.today - 1);
        if (b.previous != 0) __builtin_prefetch(listed + b.begin + b.today + b.previous - 1);
      }
      if (j + 1 < queued) {
        const std::uint32_t next = pattern_queue_[j + 1];
        const Boardable& b = boardable_of_[next];
        const std::uint16_t p0 = earliest_position_[next];
        const StopTime* block = timetable_->stop_times.data() + b.times + p0;
        if (b.today != 0) __builtin_prefetch(block + std::size_t{listed[b.begin + b.today - 1]} * b.stop_count);
        if (b.previous != 0)
          __builtin_prefetch(block + std::size_t{listed[b.begin + b.today + b.previous - 1]} * b.stop_count);
        __builtin_prefetch(ready + timetable_->pattern_stops[b.stops + p0]);
      }
      const std::uint32_t p = pattern_queue_[j];
      if (boardable_of_[p].previous)
        scan_pattern<true>(p, k);
      else
        scan_pattern<false>(p, k);
    }
    relax_footpaths(k);
  }
}

void run_raptor(RaptorSearch& search, std::uint32_t departure) { search.run(departure, kUnreached); }

void run_raptor_to_stop(RaptorSearch& search, std::uint32_t departure, std::uint32_t target) {
  search.run(departure, target);
}

void RaptorSearch::reset(const TransitQuery& query) {
  require(query.max_rides() == max_rides_, "reset_raptor_search needs a query with the same max_transfers");
  query_ = &query;
  if (touched_everything_) {
    std::fill(arrivals_.begin(), arrivals_.end(), kUnreached);
    std::fill(labels_.begin(), labels_.end(), RaptorLabel{});
    touched_everything_ = false;
  } else {
    for (std::size_t cell : touched_cells_) {
      arrivals_[cell] = kUnreached;
      labels_[cell] = RaptorLabel{};
    }
  }
  touched_cells_.clear();
  const std::size_t rows = std::size_t{max_rides_} + 1;
  if (touched_stops_.size() * 4 >= stop_count_) {
    std::fill(best_arrivals_.begin(), best_arrivals_.end(), kUnreached);
    std::fill(touched_.begin(), touched_.end(), 0);
  } else {
    for (std::uint32_t s : touched_stops_) {
      for (std::size_t k = 0, cell = s; k < rows; ++k, cell += stop_count_) best_arrivals_[cell] = kUnreached;
      touched_[s] = 0;
    }
  }
  touched_stops_.clear();
  for (std::uint32_t s : marked_stops_) marked_[s] = 0;
  marked_stops_.clear();
  // Patterns still queued by a run that was interrupted.
  for (std::uint32_t p : pattern_queue_) earliest_position_[p] = kNotQueued;
  pattern_queue_.clear();
}

void reset_raptor_search(RaptorSearch& search, const TransitQuery& query) { search.reset(query); }

namespace {

// Where the ride of a label in `round` was boarded; the round before it is where the walk back goes on.
std::uint32_t ride_board_stop(const Timetable& tt, const RaptorLabel& l, std::uint32_t round) {
  require(round > 0, "ride label in round 0");
  auto stops = tt.pattern_stops_of(at(tt.trip_patterns, l.trip()));
  return at(stops, l.board_position);
}

}  // namespace

namespace {

// raptor_canonical_key from `stop`; `walked`: the chain arrived there by a walk, so it goes on from the ride the walk
// left from.
std::uint32_t chain_key(const RaptorSearch& search, std::uint32_t stop, std::uint32_t round,
                        std::vector<CanonicalToken>& list, bool walked) {
  const Timetable& tt = search.timetable();
  for (;;) {
    const RaptorLabel& l = walked ? search.walked_from(round, stop) : search.label(round, stop);
    walked = false;
    switch (l.kind) {
      case RaptorLabelKind::Origin:
        list.push_back(AccessToken{stop, l.access_seconds()});
        return l.departure();
      case RaptorLabelKind::Footpath:
        list.push_back(TransferToken{l.from_stop(), stop, l.duration()});
        stop = l.from_stop();
        walked = true;
        break;
      case RaptorLabelKind::Ride: {
        list.push_back(TransitToken{l.trip(), l.day_shift(), l.board_position, l.alight_position});
        stop = ride_board_stop(tt, l, round);
        --round;
        break;
      }
      default:
        invariant_failed("internal error: entered unreachable code: canonical key walked an unreached label");
    }
  }
}

}  // namespace

std::uint32_t raptor_canonical_key(const RaptorSearch& search, std::uint32_t stop, std::uint32_t round,
                                   std::vector<CanonicalToken>& list) {
  return chain_key(search, stop, round, list, false);
}

std::uint32_t raptor_canonical_key_after_walk(const RaptorSearch& search, std::uint32_t stop, std::uint32_t round,
                                              std::vector<CanonicalToken>& list) {
  return chain_key(search, stop, round, list, true);
}

namespace {

// The journeys of raptor_journeys, on runs pruned by `target` unless it is kUnreached.
std::vector<Journey> journeys(RaptorSearch& search, std::span<const std::uint32_t> departures, std::uint32_t target,
                              const StopPoll& poll) {
  const Timetable& tt = search.timetable();
  const TransitQuery& q = search.query();
  const std::uint32_t rides = search.max_rides();
  std::vector<std::uint32_t> kept_by_rides(std::size_t{rides} + 1, kUnreached);
  std::vector<Journey> out;

  for (std::uint32_t d : departures) {
    stop_if_asked(poll);
    if (target == kUnreached)
      run_raptor(search, d);
    else
      run_raptor_to_stop(search, d, target);
    if (q.egress.empty()) continue;
    for (std::uint32_t k = 1; k <= rides; ++k) {
      auto arrivals = search.arrivals(k);
      const StopSeconds* chosen = nullptr;
      std::uint32_t best = kUnreached;
      for (const StopSeconds& e : q.egress) {
        std::uint32_t a = at(arrivals, e.stop);
        if (a == kUnreached) continue;
        std::uint64_t t = std::uint64_t{a} + e.seconds;
        if (t >= kMaxTime) continue;
        if (t < best) {
          best = static_cast<std::uint32_t>(t);
          chosen = &e;
        }
      }
      if (!chosen || best >= kept_by_rides[k]) continue;
      for (std::uint32_t j = k; j <= rides; ++j) kept_by_rides[j] = std::min(kept_by_rides[j], best);

      // Legs from the destination back to the origin, reversed at the end.
      std::vector<JourneyLeg> legs;
      std::uint32_t s = chosen->stop, round = k;
      legs.push_back(JourneyLeg::egress(s, arrivals[s], best));
      for (bool done = false, walked = false; !done;) {
        const RaptorLabel& l = walked ? search.walked_from(round, s) : search.label(round, s);
        walked = false;
        std::uint32_t arrival = search.arrival(round, s);
        switch (l.kind) {
          case RaptorLabelKind::Footpath:
            legs.push_back(JourneyLeg::transfer(l.from_stop(), s, minus_shift(arrival, l.duration()), arrival));
            s = l.from_stop();
            walked = true;
            break;
          case RaptorLabelKind::Ride: {
            auto times = tt.trip_stop_times(l.trip());
            std::uint32_t board_stop = ride_board_stop(tt, l, round);
            legs.push_back(JourneyLeg::transit(l.board_position, l.alight_position, l.trip(), board_stop, s,
                                               minus_shift(at(times, l.board_position).departure, l.day_shift()),
                                               minus_shift(at(times, l.alight_position).arrival, l.day_shift())));
            s = board_stop;
            --round;
            break;
          }
          case RaptorLabelKind::Origin:
            legs.push_back(JourneyLeg::access(s, d, search.arrival(0, s)));
            done = true;
            break;
          default:
            invariant_failed("internal error: entered unreachable code: journey reconstruction hit an unreached label");
        }
      }
      std::reverse(legs.begin(), legs.end());
      out.push_back(Journey{std::move(legs), d, best});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Journey& a, const Journey& b) {
    if (a.departure != b.departure) return a.departure < b.departure;
    return a.rides() < b.rides();
  });
  return out;
}

}  // namespace

std::vector<Journey> raptor_journeys(RaptorSearch& search, std::span<const std::uint32_t> departures,
                                     const StopPoll& poll) {
  return journeys(search, departures, kUnreached, poll);
}

std::vector<Journey> raptor_stop_journeys(RaptorSearch& search, std::span<const std::uint32_t> departures,
                                          const StopPoll& poll) {
  const TransitQuery& q = search.query();
  require(q.egress.size() == 1, "raptor_stop_journeys needs a query with a single egress entry");
  const std::uint32_t target = q.egress[0].stop;
  // Same as a checked stop: run_raptor_to_stop takes kUnreached for no target.
  if (target >= search.stop_count()) index_out_of_bounds(target, search.stop_count());
  // Journeys have at least one ride: a stop no ride reaches has none, whatever the search would meet.
  if (!reached_by_rides(search.timetable(), search.transfers(), std::span(&target, 1))) return {};
  return journeys(search, departures, target, poll);
}

std::vector<Journey> raptor_journeys_at(const Timetable& timetable, const Transfers& transfers,
                                        const TransitQuery& query) {
  RaptorSlot slot;
  return raptor_journeys_at(slot, timetable, transfers, query);
}

std::vector<Journey> raptor_journeys_in_window(const Timetable& timetable, const Transfers& transfers,
                                               const TransitQuery& query, std::uint32_t window) {
  RaptorSlot slot;
  return raptor_journeys_in_window(slot, timetable, transfers, query, window);
}

std::vector<Journey> raptor_journeys_at(RaptorSlot& slot, const Timetable& timetable, const Transfers& transfers,
                                        const TransitQuery& query) {
  const std::uint32_t departures[] = {query.departure};
  return raptor_journeys(prepare_raptor_slot(slot, timetable, transfers, query), departures);
}

std::vector<Journey> raptor_journeys_in_window(RaptorSlot& slot, const Timetable& timetable,
                                               const Transfers& transfers, const TransitQuery& query,
                                               std::uint32_t window, const StopPoll& poll) {
  std::vector<std::uint32_t> passes = departure_passes(timetable, query, window);
  return raptor_journeys(prepare_raptor_slot(slot, timetable, transfers, query), passes, poll);
}

std::vector<Journey> raptor_stop_journeys_at(RaptorSlot& slot, const Timetable& timetable, const Transfers& transfers,
                                             const TransitQuery& query) {
  const std::uint32_t departures[] = {query.departure};
  return raptor_stop_journeys(prepare_raptor_slot(slot, timetable, transfers, query), departures);
}

std::vector<Journey> raptor_stop_journeys_in_window(RaptorSlot& slot, const Timetable& timetable,
                                                    const Transfers& transfers, const TransitQuery& query,
                                                    std::uint32_t window, const StopPoll& poll) {
  std::vector<std::uint32_t> passes = departure_passes(timetable, query, window);
  return raptor_stop_journeys(prepare_raptor_slot(slot, timetable, transfers, query), passes, poll);
}

namespace {

TimeRow time_row(const RaptorSearch& search) {
  auto best = search.best_arrivals(search.max_rides());
  TimeRow out(best.size());
  for (std::size_t s = 0; s < best.size(); ++s)
    if (best[s] != kUnreached) out[s] = best[s];
  return out;
}

}  // namespace

TimeRow raptor_earliest_arrivals(const Timetable& timetable, const Transfers& transfers, const TransitQuery& query) {
  // A single query: its search is built for it and dropped (callers that run many keep a slot of their own).
  RaptorSlot slot;
  return raptor_travel_time_row(slot, timetable, transfers, query);
}

RaptorSearch& prepare_raptor_slot(RaptorSlot& slot, const Timetable& timetable, const Transfers& transfers,
                                  const TransitQuery& query) {
  if (slot && slot->max_rides() == query.max_rides() && slot->stop_count_ == timetable.stop_count &&
      slot->earliest_position_.size() == timetable.pattern_count()) {
    // The rows only depend on these sizes, so the search can move over to other data of the same shape.
    if (slot->timetable_ != &timetable) slot->forget_timetable();
    slot->timetable_ = &timetable;
    slot->transfers_ = &transfers;
    reset_raptor_search(*slot, query);
  } else {
    slot.emplace(timetable, transfers, query);
  }
  return *slot;
}

TimeRow raptor_travel_time_row(RaptorSlot& slot, const Timetable& timetable, const Transfers& transfers,
                               const TransitQuery& query) {
  RaptorSearch& search = prepare_raptor_slot(slot, timetable, transfers, query);
  run_raptor(search, query.departure);
  return time_row(search);
}

}  // namespace pelmor
