#include "engine.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "../../invariant.h"
#include "../mcraptor/search.h"
#include "boarding.h"
#include "grams.h"
#include "quick_search.h"

namespace pelmor {

namespace {

class PhaseClock {
 public:
  explicit PhaseClock(std::uint64_t& sink) : sink_(sink), start_(std::chrono::steady_clock::now()) {}
  ~PhaseClock() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
    sink_ += ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  }

 private:
  std::uint64_t& sink_;
  std::chrono::steady_clock::time_point start_;
};

void prepare(McTbtrWorkspace& w, const McTbtrEngine& engine, std::uint32_t rounds) {
  const std::uint32_t stops = engine.timetable->stop_count;
  const std::size_t mark_lists = std::size_t{engine.view.entry_count()} * rounds;
  if (w.engine != &engine || w.rounds != rounds || w.bags.size() != stops || w.mark_lists.size() != mark_lists) {
    w = McTbtrWorkspace{};
    w.engine = &engine;
    w.rounds = rounds;
    w.bags.resize(stops);
    w.bag_flag.assign(stops, 0);
    w.fronts.assign(stops, {});
    w.mark_lists.assign(mark_lists, MarkList{});
    w.heads.assign(stops, kNoSegment);
    w.tails.assign(stops, kNoSegment);
    w.queues.resize(rounds + 2);
    w.seed_reached.assign(engine.view.entry_count(), kNotBoarded);
    w.seed_walked.assign(stops, kNoPath);
    w.seed_access.assign(stops, kNoPath);
    w.seed_rode.assign(stops, kNoPath);
    return;
  }
  for (std::uint32_t s : w.bag_touched) {
    w.bags[s] = BagBlock{};
    w.bag_flag[s] = 0;
    w.fronts[s] = {};
  }
  w.bag_touched.clear();
  w.bag_entries.clear();  // a bag gets its first block when it first admits, and is then touched
  w.bag_grams.clear();
  for (std::uint32_t m : w.marks_touched) w.mark_lists[m] = MarkList{};
  w.marks_touched.clear();
  w.marks.clear();
  for (auto& q : w.queues) q.clear();
  w.states.clear();
  for (std::uint32_t s : w.point_touched) w.heads[s] = w.tails[s] = kNoSegment;
  w.point_touched.clear();
  w.points.clear();
  w.evicted = 0;
  w.staircase.clear();  // the scan reads the last round's steps: none from another call
}

class Run {
 public:
  Run(const McTbtrEngine& e, McTbtrWorkspace& w, const TransitQuery& q, double bucket,
      std::span<const std::vector<std::uint32_t>> bounds, const McTbtrLeastEmissions& least,
      const McTbtrFrontier& frontier, McTbtrStats& stats, bool count_ops)
      : e_(e), w_(w), q_(q), bucket_(bucket), bounds_(bounds), least_(least),
        frontier_(frontier), stats_(stats), count_ops_(count_ops) {}

  McTbtrRun run(std::span<const std::uint32_t> departures, const StopPoll& poll) {
    check_bucket(bucket_);
    require(bounds_.empty() || bounds_.size() == departures.size(), "one bound array per departure");
    rounds_ = std::min<std::uint32_t>(q_.max_transfers, 254) + 1;
    prepare(w_, e_, rounds_);
    profile_ = frontier_.mode == 2 && least_.tag == -1 && !e_.negative_factors;
    if (profile_ && !departures.empty()) {
      bound_ = bounds_.empty() ? nullptr : &bounds_[0];
      if (!seed(departures[0], *std::min_element(departures.begin(), departures.end()))) return std::move(out_);
      // Once there is something to search (a query that boards nothing does without).
      ride_bound_ = e_.ride_bound;
      if (ride_bound_) {
        rides_to_targets(e_.ride_counts, *e_.timetable, q_.egress, w_.rides_to_target, w_.rides_scratch);
        rides_left_ = w_.rides_to_target.data();
        rides_ahead_of(*e_.timetable, w_.rides_to_target, w_.rides_ahead);
        rides_ahead_ = w_.rides_ahead.data();
      }
    } else if (q_.egress.empty()) {
      // Frontier slots or least-emissions slots are the only results (a call has one or the other): the same
      // bound over them.
      const bool frontier = frontier_.mode != 2;
      const auto to_slots = frontier ? frontier_.rides_to_slots : least_.rides_to_slots;
      const auto ahead = frontier ? frontier_.rides_ahead : least_.rides_ahead;
      if (!to_slots.empty()) {
        require(to_slots.size() == e_.timetable->stop_count, "the slots' ride bound is per stop");
        ride_bound_ = true;
        rides_left_ = to_slots.data();
        if (!ahead.empty()) {
          require(ahead.size() == e_.timetable->pattern_stops.size(),
                  "the slots' ride bound ahead is per pattern stop");
          rides_ahead_ = ahead.data();
        }
      }
    }
    for (std::size_t k = 0; k < departures.size(); ++k) {
      stop_if_asked(poll);
      bound_ = bounds_.empty() ? nullptr : &bounds_[k];
      pass(departures[k], poll);
    }
    stats_.segments_enqueued += out_.segments.size();
    return std::move(out_);
  }

 private:
  bool out_of_bound(std::uint32_t stop, std::uint32_t arrival) const {
    return bound_ != nullptr && at(*bound_, stop) < arrival;
  }
  // A label with these rides at `stop` has too few left to reach a destination (or a frontier slot). Whatever it
  // would beat in a bag has no fewer rides, and whatever a boarding from it would turn away or cancel rides on from
  // no earlier on the same trip: no nearer.
  bool too_far(std::uint32_t stop, std::uint8_t rides) const {
    return ride_bound_ && std::uint32_t{rides} + rides_left_[stop] > rounds_;
  }
  // A ride boarded at `position` of the pattern whose stops start at `stops`, with these rides, reaches no stop
  // near enough to a slot; nor does any boarding it would turn away or cancel (the same trip, boarded later).
  bool leads_nowhere(std::uint32_t stops, std::uint32_t position, std::uint32_t rides) const {
    return rides_ahead_ != nullptr && rides + rides_ahead_[stops + position] > rounds_;
  }
  std::int64_t key_of(double grams) const { return bucket_key(grams, bucket_); }

  // The first entry dominates: the bag would reject and stay as it is (a rejection moves its entry to the
  // front). A full tie is left to the bag, which compares the grams.
  bool front_rejects(std::uint32_t stop, std::uint32_t arrival, std::int64_t key, std::uint8_t rides) const {
    const McTbtrWorkspace::BagFront& f = w_.fronts[stop];
    return f.key <= key && f.rides <= rides && f.arrival <= arrival &&
           (f.key < key || f.rides < rides || f.arrival < arrival);
  }

  // front_rejects for a ride of `metres` (as ride_grams takes them), settled without its exact micrograms (a
  // division) where the first entry's key lies clearly below them: the product sum errs by a few roundings of its
  // terms, so the exact key is at least the sum less 1e-12 of the terms and a microgram, rounded down. False where
  // it may not reject: then the exact key decides.
  bool quick_front_rejects(std::uint32_t stop, std::uint32_t arrival, std::uint8_t rides, float metres,
                           double micro_per_metre, double boarding_micro) const {
    const McTbtrWorkspace::BagFront& f = w_.fronts[stop];
    const double ride = static_cast<double>(metres) * micro_per_metre;
    const double low = ride + boarding_micro - ((std::fabs(ride) + std::fabs(boarding_micro)) * 1e-12 + 1.0);
    if (!(std::fabs(low) < 1e15)) return false;  // NaN fails too
    // Truncation rounds a negative value up: one less is below both roundings.
    const std::int64_t least_key = static_cast<std::int64_t>(low) - 1;
    return (f.key < least_key) & (f.rides <= rides) & (f.arrival <= arrival);
  }

  // `key`: microgram_key(grams).
  bool bag_insert_at(std::uint32_t stop, std::uint32_t arrival, double grams, std::int64_t key, std::uint8_t rides,
                     bool counted) {
    if (!counted && front_rejects(stop, arrival, key, rides)) return false;
    BagBlock& block = at(w_.bags, stop);
    // The grams lie apart and move with their entries (a rejection from further back swaps to the front, an
    // admission compacts): fetched while the entries are scanned.
    __builtin_prefetch(w_.bag_grams.data() + block.offset);
    bool admitted;
    if (counted) {
      BagCounts c;
      admitted = plain_split_insert<true>(w_.bag_entries, w_.bag_grams, block, arrival, grams, key, rides, &c);
      count_closure_insert(stats_, admitted, c);
    } else {
      admitted = plain_split_insert<false>(w_.bag_entries, w_.bag_grams, block, arrival, grams, key, rides, nullptr);
    }
    const PlainEntry& first = w_.bag_entries[block.offset];  // never empty after an insert
    w_.fronts[stop] = {first.key, first.arrival, first.rides};
    if (admitted && !w_.bag_flag[stop]) {
      w_.bag_flag[stop] = 1;
      w_.bag_touched.push_back(stop);
    }
    return admitted;
  }

  void offer_least(std::uint32_t stop, double grams, std::uint32_t travel, std::uint32_t segment,
                   std::uint16_t position, std::uint8_t kind) {
    if (least_.tag < 0 || least_.slots == nullptr) return;
    const std::uint32_t slot = at(least_.stop_slots, stop);
    if (slot == 0) return;
    if (least_.tag == 1 && travel > least_.budget) return;
    LeastEmissionsSlot& s = at(*least_.slots, slot - 1);
    if (s.kind != 2 && !(grams < s.grams || (grams == s.grams && travel < s.travel_time))) return;
    s = {grams, travel, segment, position, kind};
  }

  // Target list and frontier slots of a label at `stop` arriving at `arrival` (before any egress).
  void offer_results(std::uint32_t stop, std::uint32_t arrival, double grams, std::uint32_t departure,
                     std::uint32_t segment, std::uint16_t position, std::uint32_t kind, std::uint32_t walk_stop,
                     std::uint32_t walk_seconds) {
    // Most stops take no result: the key (a division) only for those that do.
    McTbtrTargetEntry n{0, grams, kind, walk_stop, walk_seconds, departure, arrival, segment, position};
    bool keyed = false;
    auto keyed_entry = [&](std::uint32_t at_target) {
      if (!keyed) {
        n.key = key_of(grams);
        keyed = true;
      }
      McTbtrTargetEntry t = n;
      t.arrival = at_target;
      return t;
    };
    for (const StopSeconds& eg : q_.egress)
      if (eg.stop == stop) offer_mctbtr_target(out_.targets, keyed_entry(saturating_add(arrival, eg.seconds)));
    if (frontier_.mode == 0) {
      const std::uint32_t slot = at(frontier_.stop_slots, stop);
      if (slot != 0) offer_mctbtr_target(at(*frontier_.lists, slot - 1), keyed_entry(arrival));
    } else if (frontier_.mode == 1) {
      for (const SlotEgress& eg : at(*frontier_.egress, stop))
        offer_mctbtr_target(at(*frontier_.lists, eg.slot), keyed_entry(saturating_add(arrival, eg.walk_seconds)));
    }
  }

  // Round-major: the boardings of a round touch one round's lists, which then share their cache lines with each
  // other rather than with the lists of the other rounds.
  std::size_t mark_index(std::uint32_t entry, std::uint32_t r) const {
    return std::size_t{r} * e_.view.entry_count() + entry;
  }

  // The mark test and update of boarding `entry` at `position` after r rides with these grams.
  void try_board(std::uint32_t entry, std::uint16_t position, std::uint32_t r, double grams, McTripSegment seg) {
    const float* d = e_.entry_rides[entry].distances;
    const double factor = e_.entry_rides[entry].factor;
    if (!boardable_factor(factor) || leads_nowhere(e_.entry_rides[entry].stops, position, r + 1)) return;
    const double p = static_cast<double>(d[position] - d[0]) / -1000.0 * factor + grams;
    const std::size_t index = mark_index(entry, r);
    MarkList& list = w_.mark_lists[index];
    BoardingMark* marks = w_.marks.data() + list.begin;
    // A list is kept by position, so its base grams fall strictly along it (no mark dominates another): of the
    // marks at or before this position the last is the cleanest, and the marks this one dominates follow it.
    const std::uint32_t after =  // marks at or before the position
        leading_count(marks, list.size, [&](const BoardingMark& m) { return m.position <= position; });
    if (after != 0 && marks[after - 1].base_grams <= p) return;
    const std::uint32_t from = after != 0 && marks[after - 1].position == position ? after - 1 : after;
    std::uint32_t to = from;
    for (; to < list.size && marks[to].base_grams >= p; ++to)
      if (w_.states[marks[to].segment] == 0) {
        w_.states[marks[to].segment] = 2;
        ++stats_.segments_cancelled_pending;
      }
    require(out_.segments.size() < kNoSegment, "the segment arena fits 32-bit indices");
    const auto s = static_cast<std::uint32_t>(out_.segments.size());
    seg.grams = grams;
    seg.trip = entry;
    seg.board_position = position;
    out_.segments.push_back(seg);
    w_.states.push_back(0);
    if (list.room == 0) w_.marks_touched.push_back(static_cast<std::uint32_t>(index));
    const std::uint32_t size = list.size - (to - from) + 1;
    if (size > (list.room == 0 ? 0u : 1u << (list.room - 1))) move_marks(list);
    marks = w_.marks.data() + list.begin;
    if (to == from)
      std::copy_backward(marks + to, marks + list.size, marks + list.size + 1);
    else
      std::copy(marks + to, marks + list.size, marks + from + 1);
    marks[from] = {p, s, position};
    list.size = static_cast<std::uint16_t>(size);
    w_.queues[r + 1].push_back(s);
  }

  // A full (or new) list moves to the pool's end with twice the room (four at first).
  void move_marks(MarkList& list) {
    const std::uint8_t room = list.room == 0 ? 3 : static_cast<std::uint8_t>(list.room + 1);
    const std::size_t begin = w_.marks.size();
    require(begin + (std::size_t{1} << (room - 1)) < kNoSegment, "the mark pool fits 32-bit indices");
    w_.marks.resize(begin + (std::size_t{1} << (room - 1)));
    std::copy_n(w_.marks.begin() + list.begin, list.size, w_.marks.begin() + static_cast<std::ptrdiff_t>(begin));
    list.begin = static_cast<std::uint32_t>(begin);
    list.room = room;
  }

  // A label that boards what is queued for it next: the segments it starts take `seg`, its grams included.
  std::uint32_t add_boarder(const McTripSegment& seg) {
    w_.boarders.push_back(seg);
    return static_cast<std::uint32_t>(w_.boarders.size() - 1);
  }

  // Queues for `boarder` the first departing entry of every row leaving `stop` at or after `time`, then the cleaner
  // ones after it.
  void queue_from_stop(std::uint32_t stop, std::uint32_t time, std::uint32_t boarder, std::uint32_t rides) {
    // Not the rows whose trips lead nowhere with these rides: try_board would turn them all away.
    auto leads_nowhere_from = [&](std::uint32_t ahead) { return rides != 0 && leads_nowhere(ahead, 0, rides); };
    for_each_first_boardable(e_, stop, time, leads_nowhere_from, [&](std::uint32_t first, std::uint16_t position) {
      for (std::uint32_t t = first; t != kNoEntry; t = e_.cleaner_steps[t].next)
        w_.pending.push_back({t, boarder, position});
    });
  }

  // try_board on every queued boarding in order, with r rides before it. Each entry's ride data and mark list are
  // fetched eight boardings ahead, then its distances and marks four ahead (a list that moves in between is
  // fetched where it was: no harm).
  void board_pending(std::uint32_t r) {
    const auto& pending = w_.pending;
    const std::size_t n = pending.size();
    for (std::size_t k = 0; k < n; ++k) {
      if (k + 8 < n) {
        __builtin_prefetch(&e_.entry_rides[pending[k + 8].entry]);
        __builtin_prefetch(&w_.mark_lists[mark_index(pending[k + 8].entry, r)]);
      }
      if (k + 4 < n) {
        const auto& ahead = pending[k + 4];
        const float* d = e_.entry_rides[ahead.entry].distances;
        __builtin_prefetch(d);
        __builtin_prefetch(d + ahead.position);
        const MarkList& list = w_.mark_lists[mark_index(ahead.entry, r)];
        if (list.size != 0) __builtin_prefetch(w_.marks.data() + list.begin);
      }
      const auto& p = pending[k];
      const McTripSegment& seg = w_.boarders[p.boarder];
      try_board(p.entry, p.position, r, seg.grams, seg);
    }
    w_.pending.clear();
    w_.boarders.clear();
  }

  void pass(std::uint32_t departure, const StopPoll& poll) {
    for (const StopSeconds& a : q_.access) {
      const std::uint32_t arrival = saturating_add(departure, a.seconds);
      if (out_of_bound(a.stop, arrival)) continue;
      if (!bag_insert_at(a.stop, arrival, 0.0, 0, 0, false)) continue;
      offer_least(a.stop, 0.0, arrival - departure, kNoSegment, 0, 0);
      queue_from_stop(a.stop, arrival,
                      add_boarder({0.0, McSegmentKind::Access, 0, a.stop, a.seconds, 0, departure, 0}), 1);
      board_pending(0);
    }
    // A pass over a dense footpath set can take seconds: Ctrl-C is looked for between its rounds too (the
    // workspace's touched lists cover a pass stopped there as well as a finished one).
    for (std::uint32_t r = 1; r <= rounds_; ++r) {
      if (r > 1) stop_if_asked(poll);
      round(r);
    }
  }

  void round(std::uint32_t r) {
    const auto rides = static_cast<std::uint8_t>(r);
    w_.kept.clear();
    for (std::uint32_t s : w_.queues[r]) {
      if (w_.states[s] == 1) continue;
      if (w_.states[s] == 2) {
        ++stats_.segments_skipped_cancelled;
        continue;
      }
      w_.states[s] = 1;
      w_.kept.push_back(s);
    }
    w_.queues[r].clear();
    stats_.segments_scanned_live += w_.kept.size();

    w_.scans.clear();
    {
      PhaseClock clock(stats_.direct_scan_ms);
      // Each segment's line is fetched two ahead, then its first stop times, stops and distances one ahead.
      const std::vector<std::uint32_t>& kept = w_.kept;
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i + 2 < kept.size()) __builtin_prefetch(&e_.entry_scans[out_.segments[kept[i + 2]].trip]);
        if (i + 1 < kept.size()) {
          const McTripSegment& next = out_.segments[kept[i + 1]];
          const McTbtrEngine::EntryScan& x = e_.entry_scans[next.trip];
          __builtin_prefetch(x.times + next.board_position + 1);
          __builtin_prefetch(x.stops + next.board_position + 1);
          __builtin_prefetch(x.distances + next.board_position);
        }
        scan(kept[i], rides);
      }
    }
    w_.walks.clear();
    {
      PhaseClock clock(stats_.closure_ms);
      build_staircase();  // with this round's results
      closure(rides, r < rounds_);
    }
    if (r == rounds_) return;
    {
      PhaseClock clock(stats_.expand_ms);
      build_staircase();
      expand(r);
    }
    {
      PhaseClock clock(stats_.walk_board_ms);
      // A walk's stop lies anywhere: where its rows are listed is fetched four walks ahead, the rows two ahead.
      const auto& walks = w_.walks;
      for (std::size_t i = 0; i < walks.size(); ++i) {
        if (i + 4 < walks.size()) __builtin_prefetch(&e_.boarding_offsets[walks[i + 4].stop]);
        if (i + 2 < walks.size()) __builtin_prefetch(e_.boardings.data() + e_.boarding_offsets[walks[i + 2].stop]);
        const auto& wb = walks[i];
        if (staircase_dominates(wb.arrival, wb.grams) || hopeless(wb.stop, wb.arrival, wb.grams)) continue;
        queue_from_stop(wb.stop, wb.arrival,
                        add_boarder({wb.grams, McSegmentKind::Walk, wb.position, wb.segment, wb.seconds, 0,
                                     wb.departure, 0}),
                        r + 1);
      }
      board_pending(r);  // boarding offers nothing: the staircase stands through the walks, and so do their bounds
    }
  }

  void scan(std::uint32_t s, std::uint8_t rides) {
    const McTripSegment seg = out_.segments[s];
    const McTbtrEngine::EntryScan& entry = e_.entry_scans[seg.trip];
    const StopTime* times = entry.times;
    const std::uint32_t* stops = entry.stops;
    const float* d = entry.distances;
    const double factor = entry.factor;
    const std::uint32_t length = entry.length, shift = entry.shift;
    stats_.suffix_context_evaluations += length - 1 - seg.board_position;
    // For quick_front_rejects: the ride's micrograms per metre and the boarding micrograms, within a few roundings.
    const double micro_per_metre = factor * 1000.0, boarding_micro = seg.grams * 1000000.0;
    const float boarded = d[seg.board_position];
    // A ride's bounds never loosen along it (the seconds and grams still to come shrink by no more than the ride
    // adds), and the staircase stands through the scan: once a position is hopeless, so is every later one, and
    // boarding at the trip's departure with the segment's grams is as good as any position can be.
    if (hopeless(stops[seg.board_position], shifted(times[seg.board_position].departure, shift), seg.grams)) return;
    for (std::uint32_t j = seg.board_position + 1u; j < length; ++j) {
      if (leads_nowhere(entry.stop_offset, j - 1, rides)) break;
      // The first entries of the stops ahead decide most offers; their bags are needed only when that fails.
      if (j + 4 < length) {
        __builtin_prefetch(&w_.fronts[stops[j + 4]]);
        __builtin_prefetch(&w_.bags[stops[j + 4]]);
      }
      const std::uint32_t arrival = shifted(times[j].arrival, shift);
      const std::uint32_t x = stops[j];
      if (out_of_bound(x, arrival) || too_far(x, rides)) continue;
      const auto pj = static_cast<std::uint16_t>(j);
      if (quick_front_rejects(x, arrival, rides, d[j] - boarded, micro_per_metre, boarding_micro)) continue;
      const RideMicrograms ride = ride_micrograms_keyed(seg.grams, d, factor, seg.board_position, pj);
      const std::int64_t key = ride.key;
      // Neither filter before the bag has side effects: the one needing no division goes first.
      if (front_rejects(x, arrival, key, rides)) continue;
      const double grams = ride.micro / 1000000.0;
      if (hopeless(x, arrival, grams)) break;
      if (!bag_insert_at(x, arrival, grams, key, rides, false)) continue;
      w_.scans.push_back({grams, s, arrival, seg.trip, x, pj});
      offer_results(x, arrival, grams, seg.departure, s, pj, 0, 0, 0);
      offer_least(x, grams, arrival - seg.departure, s, pj, 0);
      if (!e_.transfers->from(x).empty()) {
        ++stats_.closure_points_offered;
        offer_point(x, s, pj, arrival, grams, key);
      }
    }
  }

  void offer_point(std::uint32_t u, std::uint32_t segment, std::uint16_t position, std::uint32_t arrival,
                   double grams, std::int64_t key) {
    std::uint32_t& head = w_.heads[u];
    for (std::uint32_t i = head; i != kNoSegment; i = w_.points[i].next) {
      auto& p = w_.points[i];
      if (!p.live) continue;
      if (p.arrival <= arrival && p.key <= key) return;  // exact keys: equal keys mean equal grams
      if (p.arrival >= arrival && p.key >= key) {
        p.live = 0;
        ++w_.evicted;
      }
    }
    const auto index = static_cast<std::uint32_t>(w_.points.size());
    w_.points.push_back({grams, key, segment, arrival, kNoSegment, position, 1});
    if (head == kNoSegment) {
      head = index;
      w_.point_touched.push_back(u);
    } else {
      w_.points[w_.tails[u]].next = index;
    }
    w_.tails[u] = index;
  }

  void closure(std::uint8_t rides, bool walk_on) {
    const std::vector<std::uint32_t>& touched = w_.point_touched;
    const Transfers& paths = *e_.transfers;
    for (std::size_t k = 0; k < touched.size(); ++k) {
      // The sources lie anywhere, and so do their first points and footpaths: fetched a few sources ahead.
      if (k + 4 < touched.size()) {
        __builtin_prefetch(&w_.heads[touched[k + 4]]);
        __builtin_prefetch(&paths.offsets[touched[k + 4]]);
      }
      if (k + 2 < touched.size()) {
        __builtin_prefetch(&w_.points[w_.heads[touched[k + 2]]]);
        __builtin_prefetch(paths.edges.data() + paths.offsets[touched[k + 2]]);
      }
      const std::uint32_t u = touched[k];
      ++stats_.closure_source_batches;
      w_.collected.clear();
      for (std::uint32_t i = w_.heads[u]; i != kNoSegment; i = w_.points[i].next)
        if (w_.points[i].live) w_.collected.push_back(i);
      stats_.closure_points_live += w_.collected.size();
      const auto footpaths = e_.transfers->from(u);
      for (const Transfer& f : footpaths) {
        if (too_far(f.to, rides)) continue;
        __builtin_prefetch(&w_.fronts[f.to]);
        __builtin_prefetch(&w_.bags[f.to]);
      }
      for (const Transfer& f : footpaths) {
        ++stats_.closure_edge_records_loaded;
        stats_.closure_label_edge_relaxations += w_.collected.size();
        if (too_far(f.to, rides)) continue;
        for (std::uint32_t i : w_.collected) {
          const auto p = w_.points[i];
          const std::uint32_t arrival = saturating_add(p.arrival, f.duration);
          if (out_of_bound(f.to, arrival)) continue;
          if (hopeless(f.to, arrival, p.grams)) continue;
          if (!bag_insert_at(f.to, arrival, p.grams, p.key, rides, count_ops_)) continue;
          ++stats_.closure_target_admissions;
          const std::uint32_t departure = out_.segments[p.segment].departure;
          offer_least(f.to, p.grams, arrival - departure, p.segment, p.position, 1);
          offer_results(f.to, arrival, p.grams, departure, p.segment, p.position, 1, f.to, f.duration);
          if (walk_on) {
            w_.walks.push_back({p.grams, p.segment, f.to, arrival, f.duration, departure, p.position});
            ++stats_.walk_boards_recorded;
          }
        }
      }
    }
    stats_.closure_points_batch_evicted += w_.evicted;
    w_.evicted = 0;
    for (std::uint32_t u : w_.point_touched) w_.heads[u] = w_.tails[u] = kNoSegment;
    w_.point_touched.clear();
    w_.points.clear();
  }

  void build_staircase() {
    auto& st = w_.staircase;
    st.clear();
    if (!profile_) return;
    for (const auto& t : out_.targets) {
      st.emplace_back(t.arrival, t.key);
      seed_matched_ |= seeded_ && t.arrival <= seed_step_.first && t.key <= seed_step_.second;
    }
    if (seeded_) st.push_back(seed_step_);
    std::sort(st.begin(), st.end());
    std::size_t n = 0;
    for (std::size_t i = 0; i < st.size(); ++i) {
      const std::int64_t key = n > 0 ? std::min(st[i].second, st[n - 1].second) : st[i].second;
      if (n > 0 && st[n - 1].first == st[i].first)
        st[n - 1].second = key;
      else
        st[n++] = {st[i].first, key};
    }
    st.resize(n);
    // The grams bound serves only against a result (the seconds bound is there from before the first pass).
    if (n > 0 && !grams_ready_) {
      grams_to_targets(e_.target_graph, q_.egress, w_.grams_to_target);
      grams_ready_ = true;
    }
  }

  // The last staircase step arriving no later than `arrival`, or none (also outside profile mode). Asked first,
  // so that a label's key (a division) is taken only when there is such a step.
  const std::pair<std::uint32_t, std::int64_t>* step_at(std::uint32_t arrival) const {
    if (!profile_) return nullptr;
    const auto& st = w_.staircase;
    auto it = std::upper_bound(st.begin(), st.end(), arrival,
                               [](std::uint32_t a, const auto& step) { return a < step.first; });
    return it == st.begin() ? nullptr : &*std::prev(it);
  }

  // Some result arrives no later with no higher key (profile mode only). The quick search's journey is no result
  // until the search finds it (or one no later and no dirtier): until then a label that ties it exactly may be on
  // the way to it (its last rides taking no time and no bucket), so it is left to go on.
  bool staircase_dominates(std::uint32_t arrival, double grams) const {
    const auto* step = step_at(arrival);
    if (step == nullptr) return false;
    const std::int64_t key = key_of(grams);
    return key >= step->second &&
           !(seeded_ && !seed_matched_ && arrival == seed_step_.first && key == seed_step_.second);
  }

  // Some result arrives earlier with no higher key, or no later with a lower one (profile mode only). Such a label
  // can never become a result, nor can anything continuing it (grams never fall there); in a bag it could only
  // reject or evict labels that the same result beats, so leaving it out changes nothing else.
  bool staircase_beats(std::uint32_t arrival, double grams) const {
    const auto* step = step_at(arrival);
    if (step == nullptr) return false;
    const std::int64_t key = key_of(grams);
    if (step->second < key) return true;  // keys are running minima over the arrivals
    if (step->first < arrival) return step->second <= key;
    return step != w_.staircase.data() && (step - 1)->second <= key;
  }

  // Profile mode, once a result is found: nothing that continues a label at `stop` can become a result (it leads to
  // no destination, or a result beats it even if it got there as fast and as clean as any trip could take it).
  // The bounds hold for whatever label the stop's bag holds, and a continuation's bounds are no looser than its
  // label's: so every label a left-out one would have rejected or evicted is left out as well, with all it leads to.
  // The grams bound is taken 2^-44 of itself lower: a ride's double arithmetic and this sum each err by an ulp or
  // so of the grams, which on a short hop after many grams can outweigh the hop's own margin. It is infinite where
  // only hops whose grams overflow lead on: such journeys still arrive, with infinite grams.
  bool hopeless(std::uint32_t stop, std::uint32_t arrival, double grams) const {
    if (!profile_ || w_.staircase.empty()) return false;
    const std::uint32_t to = w_.to_target[stop];
    if (to == kNoPath) return true;
    const double least = grams + w_.grams_to_target[stop];
    return staircase_beats(saturating_add(arrival, to),
                           std::isfinite(least) ? least - std::fabs(least) * 0x1p-44 : least);
  }

  // Profile mode, before the first pass: works out the bounds and asks the quick search for a journey of the first
  // departure, so that the staircase holds a result from the start: without one the pruning waits for the search's
  // own first result, which comes late.
  // False when the search can find nothing: nothing boards at the access stops, none of them leads to a
  // destination, or no journey leaves from the earliest departure on. The grams bound waits for a result (a query
  // that finds none never works it out).
  bool seed(std::uint32_t departure, std::uint32_t earliest) {
    bool boards = false;
    for (const StopSeconds& a : q_.access)
      boards |= e_.boarding_offsets[a.stop] != e_.boarding_offsets[std::size_t{a.stop} + 1];
    if (!boards) return false;
    seconds_to_targets(e_.target_graph, q_.egress, w_.to_target);
    bool leads = false;
    for (const StopSeconds& a : q_.access) leads |= w_.to_target[a.stop] != kNoPath;
    if (!leads) return false;
    if (const std::optional<QuickJourney> journey = quick_journey(e_, w_, q_, rounds_, bound_, departure)) {
      seeded_ = true;
      seed_step_ = {journey->arrival, key_of(journey->grams)};
      build_staircase();
      return true;
    }
    return any_journey(e_, w_, q_, rounds_, earliest);
  }

  void expand(std::uint32_t r) {
    // First the labels whose changes may lead to a result (boarding offers none, so the staircase stands through
    // the round's changes), then their changes.
    const auto& scans = w_.scans;
    auto& changing = w_.changing;
    changing.clear();
    std::uint32_t skipping = kNoSegment;
    for (std::size_t i = 0; i < scans.size(); ++i) {
      const auto& rec = scans[i];
      if (rec.segment == skipping) continue;
      if (staircase_dominates(rec.arrival, rec.grams)) {
        skipping = rec.segment;  // later positions arrive no earlier with no fewer grams
        continue;
      }
      if (hopeless(rec.stop, rec.arrival, rec.grams)) continue;
      changing.push_back(static_cast<std::uint32_t>(i));
    }
    const TransferSet& set = *e_.set;
    for (std::size_t k = 0; k < changing.size(); ++k) {
      // The changes of scattered trips: where a trip's positions start is fetched eight labels ahead, the
      // position's slot four ahead and its changes two ahead.
      if (k + 8 < changing.size()) __builtin_prefetch(&set.trip_offsets[scans[changing[k + 8]].trip]);
      if (k + 4 < changing.size()) {
        const auto& ahead = scans[changing[k + 4]];
        __builtin_prefetch(&set.position_offsets[set.trip_offsets[ahead.trip] + ahead.position]);
      }
      if (k + 2 < changing.size()) {
        const auto& ahead = scans[changing[k + 2]];
        __builtin_prefetch(set.transfer_entries.data() +
                           set.position_offsets[set.trip_offsets[ahead.trip] + ahead.position]);
        __builtin_prefetch(&out_.segments[ahead.segment]);
      }
      const auto& rec = scans[changing[k]];
      const std::uint32_t boarder = add_boarder({rec.grams, McSegmentKind::Transfer, rec.position, rec.segment, 0,
                                                 0, out_.segments[rec.segment].departure, 0});
      for (const TripTransfer& t : set.transfers_from(rec.trip, rec.position))
        w_.pending.push_back({t.trip, boarder, t.position});
    }
    board_pending(r);
  }

  const McTbtrEngine& e_;
  McTbtrWorkspace& w_;
  const TransitQuery& q_;
  double bucket_;
  std::span<const std::vector<std::uint32_t>> bounds_;
  const std::vector<std::uint32_t>* bound_ = nullptr;
  const McTbtrLeastEmissions& least_;
  const McTbtrFrontier& frontier_;
  McTbtrStats& stats_;
  bool count_ops_;
  std::uint32_t rounds_ = 1;
  bool profile_ = false;
  bool ride_bound_ = false;  // rides_left_ holds the rides still needed per stop
  const std::uint8_t* rides_left_ = nullptr;  // profile mode w_.rides_to_target, else the frontier's
  const std::uint8_t* rides_ahead_ = nullptr;  // with rides_left_, or none
  bool grams_ready_ = false;  // w_.grams_to_target holds this query's bounds (w_.to_target does in profile mode)
  bool seeded_ = false;  // seed_step_ holds a journey's arrival and key
  bool seed_matched_ = false;  // a result arrives no later than that journey with no higher key
  std::pair<std::uint32_t, std::int64_t> seed_step_{0, 0};
  McTbtrRun out_;
};

}  // namespace

bool offer_mctbtr_target(std::vector<McTbtrTargetEntry>& list, const McTbtrTargetEntry& n) {
  for (const McTbtrTargetEntry& x : list)
    if (x.departure >= n.departure && x.arrival <= n.arrival && x.key <= n.key &&
        (x.departure > n.departure || x.arrival < n.arrival || x.key < n.key || n.grams >= x.grams))
      return false;
  std::erase_if(list, [&](const McTbtrTargetEntry& x) {
    return x.departure <= n.departure && x.arrival >= n.arrival && x.key >= n.key;
  });
  list.push_back(n);
  return true;
}

McTbtrRun run_mctbtr(const McTbtrEngine& engine, McTbtrWorkspace& workspace, const TransitQuery& query,
                     std::span<const std::uint32_t> departures, double bucket,
                     std::span<const std::vector<std::uint32_t>> bounds, const McTbtrLeastEmissions& least,
                     const McTbtrFrontier& frontier, McTbtrStats& stats, bool count_ops, const StopPoll& poll) {
  return Run(engine, workspace, query, bucket, bounds, least, frontier, stats, count_ops).run(departures, poll);
}

}  // namespace pelmor
