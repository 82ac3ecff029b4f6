#include "matrix.h"

#include <algorithm>

namespace pelmor {

namespace {

// The stop where the ride before a change was left.
std::uint32_t left_stop(const TbtrEngine& engine, const QueryScratch& scratch, const TripSegment& change) {
  return entry_stop(engine, at(scratch.segments, change.parent_segment).entry, change.parent_position);
}

// The walk from the stop left (or the access stop) to the stop boarded, when they differ.
void append_walk(const TbtrEngine& engine, std::uint32_t left, std::uint32_t boarded,
                 std::vector<CanonicalToken>& key) {
  if (boarded != left) key.push_back(TransferToken{left, boarded, footpath_duration(engine.transfers(), left, boarded)});
}

// Writes t into best_by_rides slots k, k+1, ... of a stop while it improves them.
void lower_best(QueryScratch& s, std::uint32_t stop, std::uint32_t k, std::uint32_t t) {
  for (std::uint32_t* slot = s.best_by_rides.data() + s.slot_of(stop, k); k < s.rounds && t < *slot;
       ++k, slot += s.stops)
    *slot = t;
}

void mark_footpath_touched(QueryScratch& s, std::uint32_t q) {
  if (s.footpath_reached[q]) return;
  s.footpath_reached[q] = 1;
  s.footpath_touched.push_back(q);
}

TbtrLabel ride_label(std::uint16_t i, std::uint32_t g) {
  TbtrLabel l;
  l.kind = TbtrLabelKind::Ride;
  l.alight_position = i;
  l.segment = g;
  return l;
}

TbtrLabel footpath_label(std::uint16_t i, std::uint32_t g, std::uint32_t from) {
  TbtrLabel l = ride_label(i, g);
  l.kind = TbtrLabelKind::Footpath;
  l.from_stop = from;
  return l;
}

TbtrLabel origin_label(std::uint32_t departure, std::uint32_t seconds) {
  TbtrLabel l;
  l.kind = TbtrLabelKind::Origin;
  l.departure = departure;
  l.access_seconds = seconds;
  return l;
}

// Whether the candidate (its departure, tokens in sc.candidate_key) precedes the winner of (stop, slot) in the
// canonical order; the call fills sc.current_key.
bool precedes_winner(const TbtrEngine& engine, QueryScratch& sc, std::uint32_t departure, std::uint32_t stop,
                     std::uint32_t slot) {
  sc.current_key.clear();
  const std::uint32_t held = tbtr_canonical_key(engine, sc, stop, slot, sc.current_key);
  return compare_token_slices(departure, sc.candidate_key, held, sc.current_key);
}

// The ride of segment g, left at position i, reached stop s at F in round b and improved on what s held before
// the round's footpaths: it walks on, as in the round-based engine, even when a footpath of this round reached s
// earlier. A footpath's arrival reaches best_by_rides only once the round is over (the walk test reads it from
// the slot meanwhile), so that the rides of the round are measured against what the stops held before it.
void walk_from_ride(const TbtrEngine& engine, QueryScratch& sc, std::uint32_t b, std::uint32_t s, std::uint32_t F,
                    std::uint32_t g, std::uint16_t i) {
  const std::uint32_t* offsets = engine.transfers().offsets.data();
  for (const FootpathHop *f = engine.hops() + offsets[s], *end = engine.hops() + offsets[s + 1]; f < end; ++f) {
    const std::uint32_t q = f->to, I = saturating_add(F, f->duration);
    const std::uint32_t held = sc.arrival(q, b + 1);  // checks the stop
    bool wins = I < held && I < sc.best_by_rides[sc.slot_of(q, b)];
    if (!wins && I != kUnreached && I == held) {
      sc.candidate_key.assign(1, TransferToken{s, q, f->duration});
      const std::uint32_t dc = segment_chain_key(engine, sc, g, i, sc.candidate_key);
      wins = precedes_winner(engine, sc, dc, q, b + 1);
    }
    if (!wins) continue;
    sc.arrival(q, b + 1) = I;
    sc.winner(q, b + 1) = footpath_label(i, g, s);
    mark_footpath_touched(sc, q);
  }
}

// Offers a boarding of the first trip of every row serving `stop` that departs no earlier than `time`, in the
// stop's pattern order, a pattern's same-day row first.
void board_at_stop(const TbtrEngine& engine, QueryScratch& sc, std::uint32_t stop, std::uint32_t time,
                   std::uint32_t k, TripSegment record) {
  const std::span<const std::uint32_t> boardings = engine.boardings_at(stop);
  for (const std::uint32_t *b = boardings.data(), *end = b + boardings.size(); b < end;) {
    const std::uint32_t first = b[0], count = b[1], position = b[2] & 0xffff;
    const std::uint32_t* departures = b + 3;
    const std::uint64_t target = std::uint64_t{time} + (b[2] >> 16 ? kDay : 0);
    b = departures + count;
    // Along a row first_reached never increases: when the row's first trip is reached before this position, so is
    // whichever trip the search would find, and the tie-break would drop it. An equal position may still tie.
    if (target > departures[count - 1] || sc.first_reached[std::size_t{first} * sc.rounds + k] < position) continue;
    record.entry = first + first_departure_at_or_after(departures, count, static_cast<std::uint32_t>(target));
    record.board_position = static_cast<std::uint16_t>(position);
    tbtr_tie_break(engine, sc, k, record);
  }
}

// Copies the boarding (kind and its fields) of `from` into `to`, leaving entry and position alone.
void take_boarding(TripSegment& to, const TripSegment& from) {
  to.kind = from.kind;
  to.parent_position = from.parent_position;
  to.parent_segment = from.parent_segment;
  to.stop = from.stop;
  to.access_seconds = from.access_seconds;
  to.departure = from.departure;
}

}  // namespace

std::uint32_t footpath_duration(const Transfers& transfers, std::uint32_t from, std::uint32_t to) {
  for (const Transfer& t : transfers.from(from))
    if (t.to == to) return t.duration;
  return 0;
}

std::uint32_t segment_chain_key(const TbtrEngine& engine, const QueryScratch& scratch, std::uint32_t g,
                                std::uint16_t position, std::vector<CanonicalToken>& key) {
  const DayView& v = engine.view();
  for (;;) {
    const TripSegment& x = at(scratch.segments, g);
    key.push_back(TransitToken{at(v.entry_trips, x.entry), v.row_shifts[v.entry_rows[x.entry]], x.board_position,
                               position});
    if (x.kind == SegmentKind::Seed) {
      key.push_back(AccessToken{x.stop, x.access_seconds});
      return x.departure;
    }
    const std::uint32_t left = left_stop(engine, scratch, x);
    append_walk(engine, left, entry_stop(engine, x.entry, x.board_position), key);
    position = x.parent_position;
    g = x.parent_segment;
  }
}

std::uint32_t tbtr_canonical_key(const TbtrEngine& engine, const QueryScratch& scratch, std::uint32_t stop,
                                 std::uint32_t slot, std::vector<CanonicalToken>& key) {
  const TbtrLabel& w = at(scratch.winners, scratch.slot_of(stop, slot));
  switch (w.kind) {
    case TbtrLabelKind::Origin:
      key.push_back(AccessToken{stop, w.access_seconds});
      return w.departure;
    case TbtrLabelKind::Ride:
      return segment_chain_key(engine, scratch, w.segment, w.alight_position, key);
    case TbtrLabelKind::Footpath:
      key.push_back(TransferToken{w.from_stop, stop, footpath_duration(engine.transfers(), w.from_stop, stop)});
      return segment_chain_key(engine, scratch, w.segment, w.alight_position, key);
    case TbtrLabelKind::Unreached:
      break;
  }
  invariant_failed("internal error: entered unreachable code: canonical key walked an unreached winner");
}

std::uint32_t boarding_key(const TbtrEngine& engine, const QueryScratch& scratch, const TripSegment& record,
                           std::vector<CanonicalToken>& key) {
  const std::uint32_t boarded = entry_stop(engine, record.entry, record.board_position);
  if (record.kind == SegmentKind::Seed) {
    append_walk(engine, record.stop, boarded, key);
    key.push_back(AccessToken{record.stop, record.access_seconds});
    return record.departure;
  }
  append_walk(engine, left_stop(engine, scratch, record), boarded, key);
  return segment_chain_key(engine, scratch, record.parent_segment, record.parent_position, key);
}

std::uint32_t boarding_ready_time(const TbtrEngine& engine, const QueryScratch& scratch, const TripSegment& record) {
  const std::uint32_t boarded = entry_stop(engine, record.entry, record.board_position);
  std::uint32_t left, t;
  if (record.kind == SegmentKind::Seed) {
    left = record.stop;
    t = saturating_add(record.departure, record.access_seconds);
  } else {
    const std::uint32_t parent = at(scratch.segments, record.parent_segment).entry;
    left = entry_stop(engine, parent, record.parent_position);
    t = entry_arrival(engine, parent, record.parent_position);
  }
  return boarded != left ? saturating_add(t, footpath_duration(engine.transfers(), left, boarded)) : t;
}

void tbtr_tie_break(const TbtrEngine& engine, QueryScratch& sc, std::uint32_t k, const TripSegment& record) {
  const std::size_t slot = std::size_t{record.entry} * sc.rounds + k;
  const std::uint16_t c = at(sc.first_reached, slot);
  const std::uint32_t q = sc.queued_segment[slot];
  const std::uint16_t j = record.board_position;
  if (j > c) return;
  if (j < c) {
    if (q != kUnreached) {
      // The trip is already queued in this round from a later position: board it here instead.
      TripSegment& held = at(sc.segments, q);
      take_boarding(held, record);
      held.board_position = j;
      lower_first_reached(engine.view(), sc.first_reached, sc.rounds, record.entry, k, j);
    } else {
      sc.queued_segment[slot] =
          enqueue_segment(engine.view(), sc.first_reached, sc.rounds, sc.segments, sc.queues[k], k, record);
    }
    return;
  }
  if (q == kUnreached || at(sc.segments, q).board_position != j) return;
  // Two boardings of one trip at one position in one round: the earlier ready time, then the canonical order.
  const std::uint32_t ready = boarding_ready_time(engine, sc, record);
  const std::uint32_t held_ready = boarding_ready_time(engine, sc, sc.segments[q]);
  bool wins = ready < held_ready;
  if (ready == held_ready) {
    sc.candidate_key.clear();
    sc.current_key.clear();
    const std::uint32_t dc = boarding_key(engine, sc, record, sc.candidate_key);
    const std::uint32_t dh = boarding_key(engine, sc, sc.segments[q], sc.current_key);
    wins = compare_token_slices(dc, sc.candidate_key, dh, sc.current_key);
  }
  if (wins) take_boarding(sc.segments[q], record);
}

void tbtr_matrix_row(const TbtrEngine& engine, std::uint32_t departure, std::span<const StopSeconds> access,
                     QueryScratch& sc) {
  constexpr std::size_t kAhead = 8;  // look-ahead of the prefetches, in segments
  const std::uint32_t R = sc.rounds;
  const Timetable& timetable = engine.timetable();
  sc.queued_clean = false;

  for (const StopSeconds& a : access) {
    const std::uint32_t e = saturating_add(departure, a.seconds);
    std::uint32_t& held = at(sc.round_arrivals, sc.slot_of(a.stop, 0));  // checks the stop
    lower_best(sc, a.stop, 0, e);
    if (e < held) {
      held = e;
      sc.winner(a.stop, 0) = origin_label(departure, a.seconds);
    } else if (e == held && e != kUnreached) {
      sc.candidate_key.assign(1, AccessToken{a.stop, a.seconds});
      if (precedes_winner(engine, sc, departure, a.stop, 0)) sc.winner(a.stop, 0) = origin_label(departure, a.seconds);
    }
  }
  // Every access entry boards, whether or not its label won.
  for (const StopSeconds& a : access)
    board_at_stop(engine, sc, a.stop, saturating_add(departure, a.seconds), 0,
                  TripSegment::seed(a.stop, a.seconds, departure));

  const EntryScan* scans = engine.entry_scans().data();
  const std::uint32_t* stream = engine.entry_stream();
  const std::uint32_t* pattern_stops = timetable.pattern_stops.data();
  std::vector<QueuedSegment> queue;
  std::vector<QueryScratch::Located>& located = sc.located;
  for (std::uint32_t b = 0; b < R && !sc.queues[b].empty(); ++b) {
    queue.swap(sc.queues[b]);
    sc.clear_footpath_touched();
    const bool more = b + 1 < R;
    // The round's segments are read in queue order (their boarding no longer moves: ties of this round's scan
    // touch the next round's segments) and their scan records fetched a few places ahead.
    const std::size_t count = queue.size();
    located.resize(count);
    for (std::size_t n = 0; n < count; ++n) {
      if (n + kAhead < count) __builtin_prefetch(scans + sc.segments[queue[n + kAhead].segment].entry);
      const TripSegment& x = sc.segments[queue[n].segment];
      sc.queued_segment[std::size_t{x.entry} * R + b] = kUnreached;
      const EntryScan& e = scans[x.entry];
      located[n] = {e.block, e.stops, std::uint32_t{x.board_position} + 1,
                    std::min<std::uint32_t>(queue[n].end_position, e.length - 1), 0, 0};
    }
    // Two stages ahead of the scan: a segment's arrivals, change offsets and stops are fetched; then the range of
    // its changes is read and the changes fetched.
    auto fetch = [&](std::size_t n) {
      const QueryScratch::Located& l = located[n];
      __builtin_prefetch(stream + l.block + 2 * l.first);
      __builtin_prefetch(pattern_stops + l.stops + l.first);
      if (more) __builtin_prefetch(stream + l.block + 2 * l.end + 3);
    };
    auto find_changes = [&](std::size_t n) {
      QueryScratch::Located& l = located[n];
      if (l.first > l.end) return;
      l.changes = stream[l.block + 2 * l.first + 1];
      l.changes_end = stream[l.block + 2 * l.end + 3];
      __builtin_prefetch(stream + l.changes);
    };
    for (std::size_t n = 0; n < std::min(count, 2 * kAhead); ++n) fetch(n);
    if (more)
      for (std::size_t n = 0; n < std::min(count, kAhead); ++n) find_changes(n);

    for (std::size_t n = 0; n < count; ++n) {
      if (n + 2 * kAhead < count) fetch(n + 2 * kAhead);
      if (more && n + kAhead < count) find_changes(n + kAhead);
      const QueryScratch::Located& l = located[n];
      const std::uint32_t g = queue[n].segment;
      const std::uint32_t* arrivals = stream + l.block;
      const std::uint32_t* stops = pattern_stops + l.stops;
      for (std::uint32_t i = l.first; i <= l.end; ++i) {
        const std::uint32_t F = arrivals[2 * i], s = stops[i];
        const auto pos = static_cast<std::uint16_t>(i);
        const std::uint32_t held = sc.arrival(s, b + 1);
        // Below the bound, only a footpath of this round can have reached the slot at F or earlier.
        const bool improves = F < sc.best_by_rides[sc.slot_of(s, b)];
        bool wins = improves && F < held;
        if (!wins && F != kUnreached && F == held) {
          sc.candidate_key.clear();
          const std::uint32_t dc = segment_chain_key(engine, sc, g, pos, sc.candidate_key);
          wins = precedes_winner(engine, sc, dc, s, b + 1);
        }
        if (improves) lower_best(sc, s, b, F);
        if (wins) {
          sc.arrival(s, b + 1) = F;
          sc.winner(s, b + 1) = ride_label(pos, g);
        }
        if (improves || wins) walk_from_ride(engine, sc, b, s, F, g, pos);
        if (!more) continue;
        // Position i's changes end where position i + 1's begin.
        for (std::uint32_t c = arrivals[2 * i + 1], ce = arrivals[2 * i + 3]; c < ce; c += 2) {
          TripSegment record = TripSegment::change(pos, g);
          record.entry = stream[c];
          record.board_position = static_cast<std::uint16_t>(stream[c + 1]);
          tbtr_tie_break(engine, sc, b + 1, record);
        }
      }
    }

    for (std::uint32_t q : sc.footpath_touched) lower_best(sc, q, b, sc.arrival(q, b + 1));
    if (more) {
      // Stops whose final winner of the round is a ride get their changes from the transfer set instead. Boarding
      // touches no footpath, so the list stays as it is while it is read.
      // The boardings of the stops a few places ahead are fetched early.
      const std::vector<std::uint32_t>& touched = sc.footpath_touched;
      for (std::size_t n = 0; n < touched.size(); ++n) {
        if (n + kAhead < touched.size()) {
          const std::span<const std::uint32_t> ahead = engine.boardings_at(touched[n + kAhead]);
          const auto end = reinterpret_cast<std::uintptr_t>(ahead.data() + ahead.size());
          for (auto line = reinterpret_cast<std::uintptr_t>(ahead.data()) & ~std::uintptr_t{63}; line < end; line += 64)
            __builtin_prefetch(reinterpret_cast<const void*>(line));
        }
        const std::uint32_t q = touched[n];
        const TbtrLabel w = sc.winner(q, b + 1);
        if (w.kind != TbtrLabelKind::Footpath) continue;
        board_at_stop(engine, sc, q, sc.arrival(q, b + 1), b + 1, TripSegment::change(w.alight_position, w.segment));
      }
    }
    queue.clear();
    queue.swap(sc.queues[b]);  // hand the emptied buffer back
  }
  // Every queued (entry, round) was scanned, and cleared, by now: a round queues only into the next, and the rounds
  // run while their queues hold something.
  sc.queued_clean = true;
}

}  // namespace pelmor
