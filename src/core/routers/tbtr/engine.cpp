#include "engine.h"

#include <algorithm>

#include "../percentile.h"

namespace pelmor {

namespace {

void check_set_fits_view(const DayView& view, const Timetable& timetable, const TransferSet& set) {
  const std::uint32_t entries = view.entry_count();
  bool ok = set.trip_offsets.size() == std::size_t{entries} + 1 && set.trip_offsets[0] == 0 &&
            set.position_offsets.size() == std::size_t{set.trip_offsets.back()} + 1 &&
            set.position_offsets[0] == 0 && set.position_offsets.back() == set.transfer_entries.size();
  for (std::size_t i = 1; ok && i < set.position_offsets.size(); ++i)
    ok = set.position_offsets[i - 1] <= set.position_offsets[i];
  for (std::uint32_t r = 0; ok && r < view.row_count(); ++r) {
    const std::uint32_t n = timetable.stops_in(view.row_patterns[r]);
    for (std::uint32_t e = view.row_offsets[r]; ok && e < view.row_offsets[r + 1]; ++e)
      ok = set.trip_offsets[e + 1] - set.trip_offsets[e] == n;
  }
  require(ok, "transfer set does not match the day view");
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  std::uint64_t s = std::uint64_t{a} + b;
  return s > kUnreached ? kUnreached : static_cast<std::uint32_t>(s);
}

// The state of one earliest-arrival or profile call: segments, round queues, first-reached table and the
// footpath labels of the current round.
struct Rounds {
  const DayView& view;
  const Timetable& timetable;
  const TransferSet& set;
  std::uint32_t rounds;
  std::vector<std::uint16_t> first_reached;
  std::vector<TripSegment> segments;
  std::vector<std::vector<QueuedSegment>> queues;
  std::vector<FootpathLabel> labels;
  std::vector<std::uint32_t> touched;

  Rounds(const TbtrEngine& e, std::uint32_t r)
      : view(e.view()),
        timetable(e.timetable()),
        set(e.transfer_set()),
        rounds(r),
        first_reached(initial_first_reached(view, timetable, r)),
        queues(r),
        labels(timetable.stop_count) {}

  void enqueue(std::uint32_t k, const TripSegment& record) {
    enqueue_segment(view, first_reached, rounds, segments, queues[k], k, record);
  }

  // Queues the first trip of every row serving `stop` that departs no earlier than `time`.
  void board_at_stop(std::uint32_t stop, std::uint32_t time, std::uint32_t k, TripSegment record) {
    for (const PatternStop& ps : timetable.patterns_at(stop)) {
      const PatternRows& rows = view.pattern_rows[ps.pattern];
      for (const auto& r : {rows.same_day, rows.previous_day}) {
        if (!r) continue;
        RowTimes row = row_times(view, timetable, *r);
        if (std::uint32_t{ps.position} + 1 >= row.length()) break;
        std::uint32_t u = first_departing_entry(view, row, ps.position, std::uint64_t{time} + row.shift);
        if (u == kNoEntry) continue;
        record.entry = u;
        record.board_position = ps.position;
        enqueue(k, record);
      }
    }
  }

  void board_from_seeds(std::uint32_t departure, std::span<const StopSeconds> seeds) {
    for (const StopSeconds& s : seeds)
      board_at_stop(s.stop, saturating_add(departure, s.seconds), 0, TripSegment::seed(s.stop, s.seconds, departure));
  }

  void clear_labels() {
    for (std::uint32_t q : touched) labels[q].time = kUnreached;
    touched.clear();
  }

  void set_label(std::uint32_t q, std::uint32_t time, std::uint32_t g, std::uint16_t position) {
    FootpathLabel& l = labels[q];
    if (l.time == kUnreached) touched.push_back(q);
    l = {time, g, position};
  }

  // Scans every segment of round m's queue. arrive(g, i, stop, view time) decides about the stop; the changes
  // of every scanned position go to round m + 1 when there is one. Then boards at the stops footpaths reached.
  template <class Arrive>
  void run_round(std::uint32_t m, Arrive&& arrive) {
    std::vector<QueuedSegment> queue = std::move(queues[m]);
    queues[m].clear();
    clear_labels();
    const bool more = m + 1 < rounds;
    for (const QueuedSegment& qs : queue) {
      const TripSegment seg = segments[qs.segment];
      RowTimes row = row_times(view, timetable, view.entry_rows[seg.entry]);
      const StopTime* times = row.times_of(view.entry_trips[seg.entry]);
      const std::uint32_t* slots = set.position_offsets.data() + set.trip_offsets[seg.entry];
      const std::uint32_t end = std::min<std::uint32_t>(qs.end_position, row.length() - 1);
      for (std::uint32_t i = std::uint32_t{seg.board_position} + 1; i <= end; ++i) {
        arrive(qs.segment, i, row.stops[i], times[i].arrival - row.shift);
        if (!more) continue;
        for (std::uint32_t c = slots[i]; c < slots[i + 1]; ++c) {
          const TripTransfer& t = set.transfer_entries[c];
          TripSegment record = TripSegment::change(static_cast<std::uint16_t>(i), qs.segment);
          record.entry = t.trip;
          record.board_position = t.position;
          enqueue(m + 1, record);
        }
      }
    }
    if (more)
      for (std::uint32_t q : touched) {
        const FootpathLabel& l = labels[q];
        board_at_stop(q, l.time, m + 1, TripSegment::change(l.position, l.segment));
      }
    queue.clear();
    queues[m] = std::move(queue);  // keep the allocation
  }
};

}  // namespace

TbtrEngine::TbtrEngine(const Timetable& timetable, const Transfers& transfers, DayView view, TransferSet&& owned_set)
    : view_(std::move(view)),
      owned_(std::make_unique<const TransferSet>(std::move(owned_set))),
      set_(owned_.get()),
      timetable_(&timetable),
      transfers_(&transfers) {
  check_set_fits_view(view_, timetable, *set_);
}

TbtrEngine::TbtrEngine(const Timetable& timetable, const Transfers& transfers, DayView view,
                       const TransferSet& cached_set)
    : view_(std::move(view)), set_(&cached_set), timetable_(&timetable), transfers_(&transfers) {
  check_set_fits_view(view_, timetable, *set_);
}

TbtrEngine new_tbtr_engine(const Timetable& timetable, const Transfers& transfers, DayView view, TransferSet&& set) {
  return TbtrEngine(timetable, transfers, std::move(view), std::move(set));
}

TbtrEngine new_tbtr_engine(const Timetable& timetable, const Transfers& transfers, DayView view,
                           const TransferSet& cached_set) {
  return TbtrEngine(timetable, transfers, std::move(view), cached_set);
}

TbtrEngine build_day_engine(const Timetable& timetable, const Transfers& transfers,
                            const std::vector<bool>& active_today, const std::vector<bool>& active_previous_day) {
  DayView view = build_day_view(timetable, active_today, active_previous_day);
  TransferSet set = transfer_set_for_view(view, timetable);
  return new_tbtr_engine(timetable, transfers, std::move(view), std::move(set));
}

void lower_first_reached(const DayView& view, std::vector<std::uint16_t>& first_reached, std::uint32_t rounds,
                         std::uint32_t entry, std::uint32_t k, std::uint16_t position) {
  // Along a row and over the rounds the table never increases (every lowering covers the later entries and
  // rounds), so the first slot already at or below `position` ends each walk.
  const std::uint32_t row_end = view.row_offsets[at(view.entry_rows, entry) + 1];
  for (std::uint32_t u = entry; u < row_end; ++u) {
    std::uint16_t* slot = first_reached.data() + std::size_t{u} * rounds;
    if (slot[k] <= position) break;
    for (std::uint32_t r = k; r < rounds && slot[r] > position; ++r) slot[r] = position;
  }
}

std::uint32_t enqueue_segment(const DayView& view, std::vector<std::uint16_t>& first_reached, std::uint32_t rounds,
                              std::vector<TripSegment>& segments, std::vector<QueuedSegment>& queue,
                              std::uint32_t k, const TripSegment& record) {
  const std::uint16_t reached = at(first_reached, std::size_t{record.entry} * rounds + k);
  if (record.board_position >= reached) return kNoEntry;
  const auto index = static_cast<std::uint32_t>(segments.size());
  queue.push_back({index, reached});
  segments.push_back(record);
  lower_first_reached(view, first_reached, rounds, record.entry, k, record.board_position);
  return index;
}

std::vector<std::optional<std::uint32_t>> tbtr_earliest_arrivals(const TbtrEngine& engine, std::uint32_t departure,
                                                                 std::span<const StopSeconds> seeds,
                                                                 std::uint8_t max_transfers) {
  const Transfers& footpaths = engine.transfers();
  std::vector<std::uint32_t> best(engine.timetable().stop_count, kUnreached);
  for (const StopSeconds& s : seeds) {
    auto& b = at(best, s.stop);
    b = std::min(b, saturating_add(departure, s.seconds));
  }

  Rounds state(engine, std::uint32_t{max_transfers} + 1);
  state.board_from_seeds(departure, seeds);
  for (std::uint32_t m = 0; m < state.rounds && !state.queues[m].empty(); ++m) {
    state.run_round(m, [&](std::uint32_t g, std::uint32_t i, std::uint32_t s, std::uint32_t a) {
      if (a >= best[s]) return;
      best[s] = a;
      for (const Transfer& f : footpaths.from(s)) {
        std::uint32_t b = saturating_add(a, f.duration);
        if (b < at(best, f.to)) {
          best[f.to] = b;
          state.set_label(f.to, b, g, static_cast<std::uint16_t>(i));
        }
      }
    });
  }

  std::vector<std::optional<std::uint32_t>> out(best.size());
  for (std::size_t s = 0; s < best.size(); ++s)
    if (best[s] != kUnreached) out[s] = best[s];
  return out;
}

std::vector<ProfileRow> tbtr_profile(const TbtrEngine& engine, const TransitQuery& query, std::uint32_t window) {
  const Transfers& footpaths = engine.transfers();
  const std::uint32_t stops = engine.timetable().stop_count;
  const std::uint32_t R = query.max_rides();
  // Carried from each mark to the next, earlier one: a later departure's arrivals bound the earlier one's, and a
  // segment queued for a later mark is not scanned again.
  Rounds state(engine, R);
  std::vector<std::uint32_t> arr(std::size_t{stops} * R, kUnreached);
  // Writes t into slots j, j+1, ... of stop s while it improves them.
  auto lower = [&](std::uint32_t s, std::uint32_t j, std::uint32_t t) {
    std::uint32_t* slot = &at(arr, std::size_t{s} * R);
    for (; j < R && t < slot[j]; ++j) slot[j] = t;
  };

  std::vector<ProfileRow> rows;
  const std::uint64_t marks = std::max<std::uint64_t>(1, (std::uint64_t{window} + 59) / 60);
  for (std::uint64_t k = marks; k-- > 0;) {
    const std::uint64_t mark = query.departure + 60 * k;
    if (mark > kUnreached) continue;
    const auto d = static_cast<std::uint32_t>(mark);
    for (const StopSeconds& a : query.access) lower(a.stop, 0, saturating_add(d, a.seconds));
    state.board_from_seeds(d, query.access);
    for (std::uint32_t j = 0; j < R && !state.queues[j].empty(); ++j) {
      state.run_round(j, [&](std::uint32_t g, std::uint32_t i, std::uint32_t s, std::uint32_t a) {
        if (a >= arr[std::size_t{s} * R + j]) return;
        lower(s, j, a);
        for (const Transfer& f : footpaths.from(s)) {
          std::uint32_t b = saturating_add(a, f.duration);
          if (b < at(arr, std::size_t{f.to} * R + j)) {
            lower(f.to, j, b);
            state.set_label(f.to, b, g, static_cast<std::uint16_t>(i));
          }
        }
      });
    }
    ProfileRow row{d, std::vector<std::uint32_t>(stops)};
    for (std::uint32_t s = 0; s < stops; ++s) row.arrivals[s] = arr[std::size_t{s} * R + R - 1];
    rows.push_back(std::move(row));
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

std::vector<std::uint32_t> tbtr_percentile_row(const TbtrEngine& engine, std::uint32_t window,
                                               std::uint32_t stop_count, std::span<const double> percentiles,
                                               const TransitQuery& query) {
  const std::vector<ProfileRow> rows = tbtr_profile(engine, query, window);
  const std::vector<std::uint32_t> access = access_seconds_by_stop(stop_count, query);
  std::vector<std::uint32_t> out;
  out.reserve(std::size_t{stop_count} * percentiles.size());
  std::vector<std::uint32_t> values(rows.size());
  for (std::uint32_t s = 0; s < stop_count; ++s) {
    for (std::size_t m = 0; m < rows.size(); ++m) {
      const std::uint32_t a = at(rows[m].arrivals, s);
      values[m] = a == kUnreached ? access[s] : std::min(access[s], a - rows[m].departure);
    }
    std::sort(values.begin(), values.end());
    for (double p : percentiles) out.push_back(at(values, percentile_index(p, values.size())));
  }
  return out;
}

std::vector<std::uint32_t> tbtr_percentile_row_from_point(const TbtrEngine& engine, std::uint32_t window,
                                                          std::uint32_t stop_count,
                                                          std::span<const std::vector<StopSeconds>> destinations,
                                                          std::span<const double> percentiles,
                                                          const TransitQuery& query) {
  const std::vector<ProfileRow> rows = tbtr_profile(engine, query, window);
  const std::vector<std::uint32_t> access = access_seconds_by_stop(stop_count, query);
  const std::size_t n = rows.size();
  // Mark arrivals by stop, so a point's links read one contiguous run per stop.
  std::vector<std::uint32_t> by_stop(std::size_t{stop_count} * n);
  for (std::size_t m = 0; m < n; ++m) {
    require(rows[m].arrivals.size() == stop_count, "profile row does not cover the stops");
    for (std::uint32_t s = 0; s < stop_count; ++s) by_stop[std::size_t{s} * n + m] = rows[m].arrivals[s];
  }
  std::vector<std::uint32_t> out;
  out.reserve(destinations.size() * percentiles.size());
  std::vector<std::uint32_t> values(n);
  for (const auto& links : destinations) {
    std::uint32_t walk_only = kUnreached;
    for (const StopSeconds& l : links) {
      const std::uint32_t a = at(access, l.stop);
      if (a != kUnreached) walk_only = std::min(walk_only, saturating_add(a, l.seconds));
    }
    for (std::size_t m = 0; m < n; ++m) {
      std::uint32_t arrival = kUnreached;
      for (const StopSeconds& l : links) {
        const std::uint32_t a = by_stop[std::size_t{l.stop} * n + m];
        const std::uint64_t t = std::uint64_t{a} + l.seconds;
        if (a != kUnreached && t < arrival) arrival = static_cast<std::uint32_t>(t);
      }
      const std::uint32_t v = arrival == kUnreached ? kUnreached : arrival - rows[m].departure;
      values[m] = std::min(walk_only, v);
    }
    std::sort(values.begin(), values.end());
    for (double p : percentiles) out.push_back(at(values, percentile_index(p, n)));
  }
  return out;
}

QueryScratch new_query_scratch(const TbtrEngine& engine, std::uint8_t max_transfers) {
  QueryScratch s;
  const std::uint32_t R = std::uint32_t{max_transfers} + 1;
  const std::size_t N = engine.timetable().stop_count, E = engine.view().entry_count();
  s.rounds = R;
  s.first_reached = initial_first_reached(engine.view(), engine.timetable(), R);
  s.queues.resize(R);
  s.best_by_rides.assign(N * R, kUnreached);
  s.footpath_labels.resize(N);
  s.round_arrivals.assign(N * (R + 1), kUnreached);
  s.winners.resize(N * (R + 1));
  s.queued_segment.assign(E * R, kUnreached);
  return s;
}

void reset_query_scratch(QueryScratch& s, const TbtrEngine& engine) {
  const std::size_t N = engine.timetable().stop_count, E = engine.view().entry_count();
  require(s.first_reached.size() == E * s.rounds && s.best_by_rides.size() == N * s.rounds,
          "query scratch belongs to another engine");
  s.first_reached = initial_first_reached(engine.view(), engine.timetable(), s.rounds);
  s.segments.clear();
  for (auto& q : s.queues) q.clear();
  std::fill(s.best_by_rides.begin(), s.best_by_rides.end(), kUnreached);
  std::fill(s.round_arrivals.begin(), s.round_arrivals.end(), kUnreached);
  std::fill(s.queued_segment.begin(), s.queued_segment.end(), kUnreached);
  for (std::uint32_t q : s.footpath_touched) s.footpath_labels[q].time = kUnreached;
  s.footpath_touched.clear();
  std::fill(s.winners.begin(), s.winners.end(), TbtrLabel{});
}

void store_query_scratch(std::optional<QueryScratch>& slot, QueryScratch scratch) { slot = std::move(scratch); }

QueryScratch& prepare_query_scratch(std::optional<QueryScratch>& slot, const TbtrEngine& engine,
                                    std::uint8_t max_transfers) {
  if (slot && slot->rounds == std::uint32_t{max_transfers} + 1)
    reset_query_scratch(*slot, engine);
  else
    store_query_scratch(slot, new_query_scratch(engine, max_transfers));
  return *slot;
}

}  // namespace pelmor
