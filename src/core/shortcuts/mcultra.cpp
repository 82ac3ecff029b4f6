#include "mcultra.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <iterator>
#include <optional>
#include <tuple>

#include "../invariant.h"
#include "../pool.h"
#include "../routers/mcraptor/bag.h"
#include "../routers/query.h"

namespace pelmor {

namespace {

std::uint32_t view_time(std::uint32_t time, std::uint32_t shift) { return time > shift ? time - shift : 0; }

bool marked(const TransferLabel& l) { return l.flagged; }
bool marked(const DestinationLabel& l) { return l.candidate; }

struct NoHook {
  template <class Label>
  void operator()(const Label&) const {}
};

// `displaced` sees every label the offer removes.
template <class Label, class Hook = NoHook>
bool offer(std::vector<Label>& bag, const Label& n, Hook displaced = {}) {
  const bool n_marked = marked(n);
  for (const Label& e : bag) {
    if (!(e.arrival <= n.arrival && e.grams <= n.grams)) continue;
    if (n_marked || e.arrival < n.arrival || e.grams < n.grams || !marked(e)) return false;
  }
  std::erase_if(bag, [&](const Label& e) {
    if (!(e.arrival >= n.arrival && e.grams >= n.grams)) return false;
    if (n_marked && e.arrival <= n.arrival && e.grams <= n.grams && !marked(e)) return false;
    displaced(e);
    return true;
  });
  bag.push_back(n);
  return true;
}

// The offer above on a bag kept in arrival order, NaN grams last. Without NaN a bag holds no two labels of which
// one is no worse in both, so its labels by arrival have ever fewer grams: of those arriving no later than n only
// the last can turn n away, and those that n displaces follow one another. A NaN label compares with nothing.
// `any_nan` tells whether the bag may hold a NaN label at all.
template <class Hook = NoHook>
bool offer_ordered(ArrivalBag& bag, const DestinationLabel& n, bool any_nan, Hook displaced = {}) {
  std::vector<DestinationLabel>& labels = bag.labels;
  if (std::isnan(n.grams)) {
    bag.push_back(n);
    return true;
  }
  std::size_t end = labels.size();
  if (any_nan)
    while (end != 0 && std::isnan(labels[end - 1].grams)) --end;
  const std::size_t after = static_cast<std::size_t>(
      std::upper_bound(bag.arrivals.begin(), bag.arrivals.begin() + static_cast<std::ptrdiff_t>(end), n.arrival) -
      bag.arrivals.begin());
  std::size_t first = after;
  if (after != 0) {
    const DestinationLabel& e = labels[after - 1];
    if (e.grams <= n.grams && (n.candidate || e.arrival < n.arrival || e.grams < n.grams || !e.candidate))
      return false;
    if (e.arrival == n.arrival) first = after - 1;
  }
  std::size_t last = first;
  for (; last != end && labels[last].grams >= n.grams; ++last) displaced(labels[last]);
  const auto at_first = static_cast<std::ptrdiff_t>(first);
  if (first == last) {
    labels.insert(labels.begin() + at_first, n);
    bag.arrivals.insert(bag.arrivals.begin() + at_first, n.arrival);
  } else {
    labels[first] = n;
    bag.arrivals[first] = n.arrival;
    const auto at_last = static_cast<std::ptrdiff_t>(last);
    labels.erase(labels.begin() + at_first + 1, labels.begin() + at_last);
    bag.arrivals.erase(bag.arrivals.begin() + at_first + 1, bag.arrivals.begin() + at_last);
  }
  return true;
}

// The first ride starts from no grams: the ride's grams alone, rounded to the microgram.
double first_ride_grams(std::span<const float> distances, double factor, std::uint32_t board, std::uint32_t alight) {
  const float metres = at(distances, alight) - at(distances, board);
  return std::round(static_cast<double>(metres) / 1000.0 * factor * 1000000.0) / 1000000.0;
}

}  // namespace

bool offer_label(std::vector<TransferLabel>& bag, const TransferLabel& label) { return offer(bag, label); }
bool offer_label(std::vector<DestinationLabel>& bag, const DestinationLabel& label) { return offer(bag, label); }
bool offer_label_by_arrival(std::vector<DestinationLabel>& bag, const DestinationLabel& label) {
  ArrivalBag ordered;
  for (const DestinationLabel& l : bag) ordered.push_back(l);
  const bool admitted = offer_ordered(ordered, label, true);
  bag = std::move(ordered.labels);
  return admitted;
}

IncomingWalks::IncomingWalks(const Transfers& walking, std::uint32_t stop_count) : begin_(stop_count + 1, 0) {
  for (std::uint32_t s = 0; s < stop_count; ++s)
    for (const Transfer& e : walking.from(s)) ++at(begin_, e.to + 1);
  for (std::uint32_t s = 0; s < stop_count; ++s) begin_[s + 1] += begin_[s];
  edges_.resize(begin_[stop_count]);
  std::vector<std::uint32_t> next(begin_.begin(), begin_.end() - 1);
  for (std::uint32_t s = 0; s < stop_count; ++s)
    for (const Transfer& e : walking.from(s)) edges_[next[e.to]++] = {s, e.duration};
}

McUltraScratch::McUltraScratch(const DayView& view, const Timetable& timetable, const Transfers& walking,
                               const TripGeometry& geometry, std::span<const double> factors,
                               const CleanerTrips& cleaner, std::span<const std::uint32_t> representatives,
                               const IncomingWalks& incoming)
    : view_(&view),
      timetable_(&timetable),
      walking_(&walking),
      geometry_(&geometry),
      factors_(factors),
      cleaner_(&cleaner),
      representatives_(representatives),
      incoming_(&incoming),
      stop_count_(timetable.stop_count),
      walk_(stop_count_, kUnreached),
      stamps_(stop_count_, 0),
      transfer_bags_(stop_count_),
      destination_bags_(stop_count_),
      improved_marks_(stop_count_, 0),
      settled_(stop_count_, 0),
      deadlines_(kGramsLevels * std::size_t{stop_count_}, 0),
      no_deadlines_(stop_count_, 0) {
  require(representatives.size() == stop_count_ && walking.stop_count() == stop_count_,
          "shortcut inputs disagree on the stop count");
  require(factors.size() == timetable.trip_count() && geometry.trip_count() == timetable.trip_count(),
          "shortcut inputs disagree on the trip count");
}

void McUltraScratch::push_transfer(const TransferLabel& label, std::uint32_t stop) {
  queue_.push({label.arrival, std::bit_cast<std::uint64_t>(label.grams), stop, label.flagged,
                static_cast<std::uint32_t>(pushed_transfers_.size())});
  pushed_transfers_.push_back(label);
}

void McUltraScratch::push_destination(const DestinationLabel& label, std::uint32_t stop) {
  pushed_destinations_.push_back(label);
  queue_destination(static_cast<std::uint32_t>(pushed_destinations_.size() - 1), stop);
}

void McUltraScratch::queue_destination(std::uint32_t seq, std::uint32_t stop) {
  const DestinationLabel& label = pushed_destinations_[seq];
  queue_.push({label.arrival, std::bit_cast<std::uint64_t>(label.grams), stop, label.candidate, seq});
}

McUltraScratch::HeapEntry McUltraScratch::pop() { return queue_.pop(); }

void McUltraScratch::begin_improved() {
  improved_stops_.clear();
  if (++improved_generation_ == 0) {
    std::fill(improved_marks_.begin(), improved_marks_.end(), 0);
    improved_generation_ = 1;
  }
}

void McUltraScratch::mark_improved(std::uint32_t stop) {
  if (improved_marks_[stop] == improved_generation_) return;
  improved_marks_[stop] = improved_generation_;
  improved_stops_.push_back(stop);
}

void McUltraScratch::reset_group(std::uint32_t time) {
  nan_grams_ = false;
  for (std::uint32_t s : settled_stops_) settled_[s] = 0;
  settled_stops_.clear();
  begin_improved();
  time_ = time;
  if (++generation_ == 0) {
    std::fill(stamps_.begin(), stamps_.end(), 0);
    generation_ = 1;
  }
}

void McUltraScratch::touch(std::uint32_t s) {
  if (stamps_[s] == generation_) return;
  stamps_[s] = generation_;
  transfer_bags_[s].clear();
  destination_bags_[s].clear();
  if (walk_[s] == kUnreached) return;
  const std::uint32_t t = saturating_add(time_, walk_[s]);
  transfer_bags_[s].push_back({false, s, 0.0, 0.0, t, t});
  destination_bags_[s].push_back({false, 0.0, 0, 0, 0, 0.0, t});
}

template <class Hook>
bool McUltraScratch::offer_destination(std::uint32_t stop, const DestinationLabel& label, Hook displaced) {
  nan_grams_ |= std::isnan(label.grams);
  return offer_ordered(destination_bags_[stop], label, nan_grams_, displaced);
}

void McUltraScratch::first_ride(std::uint32_t source, const DepartureGroup& group) {
  for (const RowBoarding& b : group.boardings) {
    step();
    const RowTimes row = row_times(*view_, *timetable_, b.row);
    const std::uint32_t board_stop = row.stops[b.position];
    const std::uint32_t x = walk_arrival(board_stop);
    if (x == kUnreached) continue;
    const std::uint32_t e = first_departing_entry(*view_, row, b.position, std::uint64_t{x} + row.shift);
    if (e == kNoEntry) continue;
    const bool flagged = representatives_[board_stop] == source;
    for (std::uint32_t h = cleaner_->first_finite[e]; h != kNoEntry; h = cleaner_->next_cleaner[h]) {
      const std::uint32_t trip = view_->entry_trips[h];
      const StopTime* times = row.times_of(trip);
      const auto distances = geometry_->distances_of(trip);
      const double factor = factors_[trip];
      for (std::uint32_t k = std::uint32_t{b.position} + 1; k < row.length(); ++k) {
        const std::uint32_t t = view_time(times[k].arrival, row.shift);
        const std::uint32_t stop = row.stops[k];
        const double g = first_ride_grams(distances, factor, b.position, k);
        touch(stop);
        if (!offer(transfer_bags_[stop], TransferLabel{flagged, stop, g, 0.0, t, t})) continue;
        mark_improved(stop);
        offer_destination(stop, DestinationLabel{false, 0.0, 0, 0, 0, g, t});
      }
    }
  }
}

void McUltraScratch::intermediate_walk() {
  queue_.clear();
  pushed_transfers_.clear();
  std::size_t flagged = 0;  // flagged labels queued and not yet popped
  for (std::uint32_t g : improved_stops_)
    for (TransferLabel& l : transfer_bags_[g]) {
      l.meters = 0.0;
      push_transfer(l, g);
      flagged += l.flagged;
    }
  while (!queue_.empty()) {
    step();
    const HeapEntry top = pop();
    const TransferLabel l = pushed_transfers_[top.seq];
    if (!settled_[top.stop]) {
      settled_[top.stop] = 1;
      settled_stops_.push_back(top.stop);
    }
    flagged -= l.flagged;
    for (const Transfer& edge : walking_->from(top.stop)) {
      TransferLabel n = l;
      n.arrival = saturating_add(l.arrival, edge.duration);
      n.meters = l.meters + edge.meters;
      touch(edge.to);
      if (!offer(transfer_bags_[edge.to], n)) continue;
      push_transfer(n, edge.to);
      flagged += n.flagged;
      offer_destination(edge.to, DestinationLabel{false, 0.0, 0, 0, 0, n.grams, n.arrival});
    }
    // What is still queued only carries witnesses on; leaving them out can only add shortcuts.
    if (flagged == 0) break;
  }
}

void McUltraScratch::second_ride() {
  begin_improved();
  for (std::uint32_t p : settled_stops_) {
    // The rides only add destination labels, so p's transfer bag stays as it is while it is read.
    const std::vector<TransferLabel>& bag = transfer_bags_[p];
    boards_.clear();
    for (const TransferLabel& s : bag)
      boards_.push_back({s.flagged && s.origin != p && !emitted_.contains(pair_key(s.origin, p)),
                         s.arrival - s.origin_arrival});
    for (const PatternStop& ps : timetable_->patterns_at(p)) {
      const PatternRows& rows = at(view_->pattern_rows, ps.pattern);
      for (const auto& r : {rows.same_day, rows.previous_day}) {
        if (!r) continue;
        const RowTimes row = row_times(*view_, *timetable_, *r);
        if (std::uint32_t{ps.position} + 1 >= row.length()) break;
        for (std::size_t i = 0; i < bag.size(); ++i) {
          step();
          const TransferLabel& s = bag[i];
          const auto [candidate, walk_seconds] = boards_[i];
          const std::uint32_t e =
              first_departing_entry(*view_, row, ps.position, std::uint64_t{s.arrival} + row.shift);
          if (e == kNoEntry) continue;
          for (std::uint32_t h = cleaner_->first_finite[e]; h != kNoEntry; h = cleaner_->next_cleaner[h]) {
            const std::uint32_t trip = view_->entry_trips[h];
            const StopTime* times = row.times_of(trip);
            const auto distances = geometry_->distances_of(trip);
            const double factor = factors_[trip];
            for (std::uint32_t k = std::uint32_t{ps.position} + 1; k < row.length(); ++k) {
              const std::uint32_t t = view_time(times[k].arrival, row.shift);
              const std::uint32_t x = row.stops[k];
              const double g = ride_grams(s.grams, distances, factor, ps.position, static_cast<std::uint16_t>(k));
              touch(x);
              if (offer_destination(x, DestinationLabel{candidate, s.meters, s.origin, p, walk_seconds, g, t}))
                mark_improved(x);
            }
          }
        }
      }
    }
  }
}

void McUltraScratch::build_live_bounds() {
  live_list_.clear();
  for (std::uint32_t seq = 0; seq < seed_count_; ++seq) {
    const DestinationLabel& l = pushed_destinations_[seq];
    // A candidate with NaN grams is matched by no label's grams.
    if (seed_live_[seq] && !std::isnan(l.grams) && !emitted_.contains(pair_key(l.origin, l.transfer)))
      live_list_.push_back({seed_stops_[seq], l.arrival, l.grams});
  }
  live_at_bounds_ = live_candidates_;
  std::fill(deadlines_.begin(), deadlines_.end(), 0);
  level_count_ = 0;
  if (live_list_.empty()) return;
  std::sort(live_list_.begin(), live_list_.end(),
            [](const LiveCandidate& x, const LiveCandidate& y) { return x.grams < y.grams; });
  most_grams_ = live_list_.back().grams;
  for (std::size_t k = 0; k < kGramsLevels; ++k) {
    const double least = live_list_[k * live_list_.size() / kGramsLevels].grams;
    if (level_count_ != 0 && !(levels_[level_count_ - 1] < least)) continue;
    const auto first = std::lower_bound(live_list_.begin(), live_list_.end(), least,
                                        [](const LiveCandidate& c, double g) { return c.grams < g; });
    levels_[level_count_] = least;
    walk_back(level_count_++, static_cast<std::size_t>(first - live_list_.begin()));
  }
}

void McUltraScratch::walk_back(std::size_t level, std::size_t first) {
  std::uint64_t* until = deadlines_.data() + level * stop_count_;
  back_heap_.clear();
  for (std::size_t i = first; i < live_list_.size(); ++i) {
    const LiveCandidate& c = live_list_[i];
    const std::uint64_t v = c.arrival == kUnreached ? kForever : std::uint64_t{c.arrival} + 1;
    if (v <= until[c.stop]) continue;
    until[c.stop] = v;
    back_heap_.emplace_back(v, c.stop);
  }
  std::make_heap(back_heap_.begin(), back_heap_.end());
  // Latest times first: a walk only adds seconds, so a stop's latest time is final once popped.
  while (!back_heap_.empty()) {
    step();
    std::pop_heap(back_heap_.begin(), back_heap_.end());
    const auto [v, x] = back_heap_.back();
    back_heap_.pop_back();
    if (v < until[x]) continue;
    for (const IncomingWalks::Edge& e : incoming_->to(x)) {
      // Arriving at e.from at t reaches x at t + seconds (an arrival at the end of time absorbs any walk).
      if (v != kForever && v <= e.seconds) continue;
      const std::uint64_t c = v == kForever ? kForever : v - e.seconds;
      if (c <= until[e.from]) continue;
      until[e.from] = c;
      back_heap_.emplace_back(c, e.from);
      std::push_heap(back_heap_.begin(), back_heap_.end());
    }
  }
}

const std::uint64_t* McUltraScratch::deadlines_for(double grams) {
  if (std::isnan(grams)) return nullptr;
  if (2 * live_candidates_ < live_at_bounds_) build_live_bounds();
  if (level_count_ == 0 || !(grams <= most_grams_)) return no_deadlines_.data();
  std::size_t k = level_count_ - 1;
  while (k != 0 && !(levels_[k] <= grams)) --k;
  return deadlines_.data() + k * stop_count_;
}

bool McUltraScratch::may_matter(std::uint32_t stop, std::uint32_t arrival, double grams) {
  const std::uint64_t* until = deadlines_for(grams);
  return until == nullptr || arrival < until[stop];
}

void McUltraScratch::settle_seed(std::uint32_t seq, std::uint64_t pair) {
  seed_live_[seq] = 0;
  --queued_pairs_.find(pair)->second;
  --live_candidates_;
}

void McUltraScratch::final_walk(std::vector<Shortcut>& out) {
  queue_.clear();
  pushed_destinations_.clear();
  queued_pairs_.clear();
  live_seeds_.clear();
  seed_live_.clear();
  seed_stops_.clear();
  live_candidates_ = 0;
  for (std::uint32_t x : improved_stops_)
    for (const DestinationLabel& l : destination_bags_[x].labels) {
      const std::uint64_t pair = pair_key(l.origin, l.transfer);
      const bool live = l.candidate && !emitted_.contains(pair);
      if (live) {
        ++queued_pairs_[pair];
        ++live_candidates_;
        live_seeds_.emplace(SeedKey{x, l.arrival, std::bit_cast<std::uint64_t>(l.grams)},
                            static_cast<std::uint32_t>(pushed_destinations_.size()));
      }
      seed_live_.push_back(live);
      seed_stops_.push_back(x);
      pushed_destinations_.push_back(l);
    }
  seed_count_ = pushed_destinations_.size();
  build_live_bounds();
  // A seed that is no live candidate and cannot matter (below) would be popped to no effect.
  for (std::uint32_t seq = 0; seq < seed_count_; ++seq) {
    const DestinationLabel& l = pushed_destinations_[seq];
    if (seed_live_[seq] || may_matter(seed_stops_[seq], l.arrival, l.grams)) queue_destination(seq, seed_stops_[seq]);
  }
  // A live candidate whose bag drops it can never be held again: the bag keeps a label no worse in both, which
  // turns away a marked label with its values.
  const auto displaced = [&](std::uint32_t stop) {
    return [this, stop](const DestinationLabel& e) {
      if (!e.candidate) return;
      const std::uint64_t pair = pair_key(e.origin, e.transfer);
      if (emitted_.contains(pair)) return;
      const auto seed = live_seeds_.find(SeedKey{stop, e.arrival, std::bit_cast<std::uint64_t>(e.grams)});
      if (seed != live_seeds_.end() && seed_live_[seed->second]) settle_seed(seed->second, pair);
    };
  };
  // A walk copies a label's candidate fields, and a live candidate that is confirmed has its pair emitted before it
  // walks on: the live candidates are all among the first pushes, and once each of them is popped, dropped from its
  // bag or of an emitted pair, nothing more can be emitted (the rest of the walk would only change bags that the
  // next group resets).
  //
  // A walk keeps a label's grams and never makes it earlier. So everything a label of arrival a and grams g leads
  // to, and everything that leads to, is no earlier than a and has no fewer grams than g; and a bag decides about
  // a label only by labels that are no worse in both. A label that no live candidate could be reached from in both
  // (arriving no earlier than the label plus a lower bound of the walk there, carrying no fewer grams) can thus
  // neither displace a live candidate nor change, through any chain of bags, what happens to one; it is not walked
  // on.
  while (live_candidates_ != 0) {
    step();
    const HeapEntry top = pop();
    const DestinationLabel l = pushed_destinations_[top.seq];
    if (l.candidate) {
      const std::uint64_t pair = pair_key(l.origin, l.transfer);
      const bool live = top.seq < seed_count_ && seed_live_[top.seq] && !emitted_.contains(pair);
      if (live) settle_seed(top.seq, pair);
      const auto& bag = destination_bags_[top.stop].labels;
      const bool held = std::any_of(bag.begin(), bag.end(), [&](const DestinationLabel& e) {
        return e.candidate && e.arrival == l.arrival &&
               std::bit_cast<std::uint64_t>(e.grams) == std::bit_cast<std::uint64_t>(l.grams);
      });
      if (!held) continue;
      if (live) {
        emitted_.insert(pair);
        out.push_back({l.origin, l.transfer, l.walk_seconds, l.meters});
        auto queued = queued_pairs_.find(pair);
        live_candidates_ -= queued->second;
        queued->second = 0;
        if (live_candidates_ == 0) break;
      }
    }
    if (!may_matter(top.stop, l.arrival, l.grams)) continue;
    // Offered only where it can still matter: a label that cannot can neither displace a live candidate (it would
    // reach it by walking nowhere) nor turn away a label that can (that one would be no better in both), so leaving
    // its offer out changes only what happens to labels that cannot matter either.
    const std::uint64_t* until = deadlines_for(l.grams);
    for (const Transfer& edge : walking_->from(top.stop)) {
      DestinationLabel n = l;
      n.arrival = saturating_add(l.arrival, edge.duration);
      if (until != nullptr && !(n.arrival < until[edge.to])) continue;
      touch(edge.to);
      if (offer_destination(edge.to, n, displaced(edge.to))) push_destination(n, edge.to);
    }
  }
}

std::vector<Shortcut> mcultra_search_source(McUltraScratch& s, std::uint32_t source, std::uint32_t min_departure,
                                            std::uint32_t max_departure, const std::atomic<bool>* stopping) {
  std::vector<Shortcut> out;
  if (at(s.representatives_, source) != source) return out;
  // The time-only set keeps its reusable-buffer walk to itself; one allocation per source is nothing next to the
  // groups' work.
  s.walk_ = transfer_dijkstra(*s.walking_, source, s.stop_count_);
  s.stopping_ = stopping;
  search_departure_groups(s, source, min_departure, max_departure, out, stopping);
  // Between groups the loop returns what it has; a stopped run keeps nothing of it either way.
  if (stopping != nullptr && stopping->load(std::memory_order_relaxed)) throw Stopped{};
  return out;
}

std::vector<Shortcut> compute_mcultra_set(const DayView& view, const Timetable& timetable, const Transfers& walking,
                                          const TripGeometry& geometry, std::span<const double> factors,
                                          std::uint32_t min_departure, std::uint32_t max_departure,
                                          const StopPoll& poll) {
  const std::uint32_t n = timetable.stop_count;
  const std::vector<std::uint32_t> representatives = stop_representatives(walking, n);
  const CleanerTrips cleaner = build_cleaner_trips(view, geometry, factors);
  const IncomingWalks incoming(walking, n);
  const auto make = [&] {
    return McUltraScratch(view, timetable, walking, geometry, factors, cleaner, representatives, incoming);
  };
  const auto search = [&](McUltraScratch& s, std::uint32_t source, const std::atomic<bool>* stopping) {
    return mcultra_search_source(s, source, min_departure, max_departure, stopping);
  };
  std::vector<Shortcut> all = shortcuts_by_source<McUltraScratch>(representatives, make, search, poll);
  // Stable over the source-ordered lists: of equal seconds the lowest source's walk stays.
  std::stable_sort(all.begin(), all.end(), [](const Shortcut& a, const Shortcut& b) {
    return std::tie(a.from, a.to, a.seconds) < std::tie(b.from, b.to, b.seconds);
  });
  all.erase(std::unique(all.begin(), all.end(),
                        [](const Shortcut& a, const Shortcut& b) { return a.from == b.from && a.to == b.to; }),
            all.end());
  return all;
}

}  // namespace pelmor
