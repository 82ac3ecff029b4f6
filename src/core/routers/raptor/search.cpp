#include "search.h"

#include <algorithm>
#include <limits>

#include "matrices.h"

namespace pelmor {

namespace {

constexpr std::uint16_t kNotQueued = 65535;
constexpr std::uint64_t kMaxTime = std::numeric_limits<std::uint32_t>::max();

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
}

RaptorSearch new_raptor_search(const Timetable& timetable, const Transfers& transfers, const TransitQuery& query) {
  return RaptorSearch(timetable, transfers, query);
}

void RaptorSearch::mark(std::uint32_t stop) {
  if (!marked_[stop]) {
    marked_[stop] = 1;
    marked_stops_.push_back(stop);
  }
}

// A strict improvement at (round, stop): the exact-round arrival, the at-most-k-rides bound of this and every later
// round, and the label.
void RaptorSearch::improve(std::uint32_t round, std::uint32_t stop, std::uint32_t arrival, const RaptorLabel& label) {
  std::size_t cell = std::size_t{round} * stop_count_ + stop;
  arrivals_[cell] = arrival;
  labels_[cell] = label;
  for (std::uint32_t j = round; j <= max_rides_; ++j, cell += stop_count_)
    if (arrival < best_arrivals_[cell]) best_arrivals_[cell] = arrival;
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
  std::uint32_t departure = raptor_canonical_key(*this, from, round, candidate_key_);
  if (candidate_wins(round, to, departure)) {
    labels_[std::size_t{round} * stop_count_ + to] = RaptorLabel::footpath(from, duration);
    mark(to);
  }
}

void RaptorSearch::scan_pattern(std::uint32_t pattern, std::uint32_t round, bool previous_day) {
  const Timetable& tt = *timetable_;
  const TransitQuery& q = *query_;
  std::uint16_t p0 = earliest_position_[pattern];
  earliest_position_[pattern] = kNotQueued;

  std::span<const std::uint32_t> stops = tt.pattern_stops_of(pattern);
  std::span<const StopTime> block = tt.pattern_block(pattern);
  const std::uint32_t n = static_cast<std::uint32_t>(stops.size());
  const std::uint32_t first = tt.first_trip(pattern);
  const std::uint32_t trips = tt.trips_in(pattern);
  if (std::size_t{first} + trips > tt.trip_services.size()) index_out_of_bounds(first + trips, tt.trip_services.size());
  auto time_at = [&](std::uint32_t j, std::uint32_t i) -> const StopTime& { return block[std::size_t{j} * n + i]; };

  const std::uint32_t* prev = arrivals_.data() + std::size_t{round - 1} * stop_count_;
  const std::uint32_t* best = best_arrivals_.data() + std::size_t{round} * stop_count_;
  const std::uint32_t* here = arrivals_.data() + std::size_t{round} * stop_count_;

  // Slot 0 rides trips of the service date, slot 1 those of the previous day shifted by one day.
  struct Slot {
    std::uint32_t trip = kUnreached;  // relative to the pattern's first trip; kUnreached when empty
    std::uint16_t board = 0;
  } slots[2];
  const std::uint32_t shifts[2] = {0, kDay};
  const std::vector<bool>* flags[2] = {&q.active_today, &q.active_previous_day};

  // Holds the earliest trip of the pattern order that departs at i no earlier than `ready` and runs.
  auto board = [&](Slot& slot, std::uint32_t ready, std::uint32_t i, const std::vector<bool>& active) {
    std::uint32_t limit = trips;
    if (slot.trip != kUnreached) {
      if (time_at(slot.trip, i).departure < ready) return;
      limit = slot.trip;  // the held trip departs at or after `ready` and runs, so nothing later can win
    }
    std::uint32_t lo = 0, hi = limit;
    while (lo < hi) {
      std::uint32_t mid = lo + (hi - lo) / 2;
      if (time_at(mid, i).departure < ready)
        lo = mid + 1;
      else
        hi = mid;
    }
    while (lo < limit && !service_active(active, tt.trip_services[first + lo])) ++lo;
    if (lo < limit) slot = {lo, static_cast<std::uint16_t>(i)};
  };

  for (std::uint32_t i = p0; i < n; ++i) {
    const std::uint32_t s = stops[i];
    if (s >= stop_count_) index_out_of_bounds(s, stop_count_);
    for (int d = 0; d < 2; ++d) {
      const Slot& slot = slots[d];
      if (slot.trip == kUnreached) continue;
      std::uint32_t a = minus_shift(time_at(slot.trip, i).arrival, shifts[d]);
      RaptorLabel label = RaptorLabel::ride(slot.board, static_cast<std::uint16_t>(i), first + slot.trip, shifts[d]);
      if (a < best[s])
        improve(round, s, a, label);
      else if (a != kUnreached && a == here[s])
        tie_ride(round, s, label, stops[slot.board]);
    }
    if (i + 1 == n) break;
    const std::uint32_t r = prev[s];
    if (r == kUnreached) continue;
    board(slots[0], r, i, *flags[0]);
    if (previous_day && std::uint64_t{r} + kDay <= kMaxTime) board(slots[1], r + kDay, i, *flags[1]);
  }
}

void RaptorSearch::relax_footpaths(std::uint32_t round) {
  footpath_sources_.clear();
  const std::uint32_t* here = arrivals_.data() + std::size_t{round} * stop_count_;
  for (std::uint32_t s : marked_stops_) footpath_sources_.push_back({s, here[s]});
  const std::uint32_t* best = best_arrivals_.data() + std::size_t{round} * stop_count_;
  for (const auto& [from, t] : footpath_sources_) {
    for (const Transfer& e : transfers_->from(from)) {
      std::uint64_t a = std::uint64_t{t} + e.duration;
      if (a >= kMaxTime) continue;
      if (e.to >= stop_count_) index_out_of_bounds(e.to, stop_count_);
      if (a < best[e.to])
        improve(round, e.to, static_cast<std::uint32_t>(a), RaptorLabel::footpath(from, e.duration));
      else if (a == here[e.to])
        tie_footpath(round, from, e.to, e.duration);
    }
  }
}

void RaptorSearch::run(std::uint32_t departure) {
  const TransitQuery& q = *query_;
  for (std::uint32_t s : marked_stops_) marked_[s] = 0;
  marked_stops_.clear();
  const bool previous_day = std::find(q.active_previous_day.begin(), q.active_previous_day.end(), true) !=
                            q.active_previous_day.end();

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
    pattern_queue_.clear();
    for (std::uint32_t s : marked_stops_) {
      marked_[s] = 0;
      for (const PatternStop& ps : timetable_->patterns_at(s)) {
        std::uint16_t& e = at(earliest_position_, ps.pattern);
        if (e == kNotQueued) pattern_queue_.push_back(ps.pattern);
        if (ps.position < e) e = ps.position;
      }
    }
    marked_stops_.clear();
    for (std::uint32_t p : pattern_queue_) scan_pattern(p, k, previous_day);
    relax_footpaths(k);
  }
}

void run_raptor(RaptorSearch& search, std::uint32_t departure) { search.run(departure); }

void RaptorSearch::reset(const TransitQuery& query) {
  require(query.max_rides() == max_rides_, "reset_raptor_search needs a query with the same max_transfers");
  query_ = &query;
  const std::size_t rows = std::size_t{max_rides_} + 1;
  if (touched_stops_.size() * 4 >= stop_count_) {
    std::fill(arrivals_.begin(), arrivals_.end(), kUnreached);
    std::fill(best_arrivals_.begin(), best_arrivals_.end(), kUnreached);
    std::fill(labels_.begin(), labels_.end(), RaptorLabel{});
    std::fill(touched_.begin(), touched_.end(), 0);
  } else {
    for (std::uint32_t s : touched_stops_) {
      for (std::size_t k = 0, cell = s; k < rows; ++k, cell += stop_count_) {
        arrivals_[cell] = kUnreached;
        best_arrivals_[cell] = kUnreached;
        labels_[cell] = RaptorLabel{};
      }
      touched_[s] = 0;
    }
  }
  touched_stops_.clear();
  for (std::uint32_t s : marked_stops_) marked_[s] = 0;
  marked_stops_.clear();
}

void reset_raptor_search(RaptorSearch& search, const TransitQuery& query) { search.reset(query); }

std::uint32_t raptor_canonical_key(const RaptorSearch& search, std::uint32_t stop, std::uint32_t round,
                                   std::vector<CanonicalToken>& list) {
  const Timetable& tt = search.timetable();
  for (;;) {
    const RaptorLabel& l = search.label(round, stop);
    switch (l.kind) {
      case RaptorLabelKind::Origin:
        list.push_back(AccessToken{stop, l.access_seconds()});
        return l.departure();
      case RaptorLabelKind::Footpath:
        list.push_back(TransferToken{l.from_stop(), stop, l.duration()});
        stop = l.from_stop();
        break;
      case RaptorLabelKind::Ride: {
        list.push_back(TransitToken{l.trip(), l.day_shift(), l.board_position, l.alight_position});
        require(round > 0, "ride label in round 0");
        auto stops = tt.pattern_stops_of(at(tt.trip_patterns, l.trip()));
        stop = at(stops, l.board_position);
        --round;
        break;
      }
      default:
        invariant_failed("internal error: entered unreachable code: canonical key walked an unreached label");
    }
  }
}

std::vector<Journey> raptor_journeys(RaptorSearch search, std::span<const std::uint32_t> departures) {
  const Timetable& tt = search.timetable();
  const TransitQuery& q = search.query();
  const std::uint32_t rides = search.max_rides();
  std::vector<std::uint32_t> kept_by_rides(std::size_t{rides} + 1, kUnreached);
  std::vector<Journey> out;

  for (std::uint32_t d : departures) {
    run_raptor(search, d);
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
      std::uint32_t at_s = arrivals[s];
      std::uint64_t egress_arrival = std::uint64_t{at_s} + chosen->seconds;
      legs.push_back(JourneyLeg::egress(s, at_s, egress_arrival > kMaxTime ? kUnreached
                                                                          : static_cast<std::uint32_t>(egress_arrival)));
      for (bool done = false; !done;) {
        const RaptorLabel& l = search.label(round, s);
        std::uint32_t arrival = search.arrival(round, s);
        switch (l.kind) {
          case RaptorLabelKind::Footpath:
            legs.push_back(JourneyLeg::transfer(l.from_stop(), s, minus_shift(arrival, l.duration()), arrival));
            s = l.from_stop();
            break;
          case RaptorLabelKind::Ride: {
            auto times = tt.trip_stop_times(l.trip());
            auto stops = tt.pattern_stops_of(tt.trip_patterns[l.trip()]);
            std::uint32_t board_stop = at(stops, l.board_position);
            legs.push_back(JourneyLeg::transit(l.board_position, l.alight_position, l.trip(), board_stop, s,
                                               minus_shift(at(times, l.board_position).departure, l.day_shift()),
                                               minus_shift(at(times, l.alight_position).arrival, l.day_shift())));
            require(round > 0, "ride label in round 0");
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
      std::uint32_t arrival = legs.back().arrival;
      out.push_back(Journey{std::move(legs), d, arrival});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Journey& a, const Journey& b) {
    if (a.departure != b.departure) return a.departure < b.departure;
    return a.rides() < b.rides();
  });
  return out;
}

std::vector<Journey> raptor_journeys_at(const Timetable& timetable, const Transfers& transfers,
                                        const TransitQuery& query) {
  const std::uint32_t departures[] = {query.departure};
  return raptor_journeys(RaptorSearch(timetable, transfers, query), departures);
}

std::vector<Journey> raptor_journeys_in_window(const Timetable& timetable, const Transfers& transfers,
                                               const TransitQuery& query, std::uint32_t window) {
  std::vector<std::uint32_t> passes = departure_passes(timetable, query, window);
  return raptor_journeys(RaptorSearch(timetable, transfers, query), passes);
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
  RaptorSearch search(timetable, transfers, query);
  run_raptor(search, query.departure);
  return time_row(search);
}

RaptorSearch& prepare_raptor_slot(RaptorSlot& slot, const Timetable& timetable, const Transfers& transfers,
                                  const TransitQuery& query) {
  if (slot && slot->max_rides() == query.max_rides() && slot->stop_count_ == timetable.stop_count &&
      slot->earliest_position_.size() == timetable.pattern_count()) {
    // The rows only depend on these sizes, so the search can move over to other data of the same shape.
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
