/*
 * Builds the read-only trip-based tables for one day view and transfer set, and manages the
 * per-query scratch. TbtrTables lays out an entry stream (each entry's shifted arrivals
 * interleaved with offsets into its changes, followed by the changes), a per-stop boarding stream
 * (row start, entry count, position and each entry's unshifted departure), a bitset of row starts
 * and the footpaths without metres. TbtrEngine keeps the timetable, transfers and set by pointer
 * and the tables by shared pointer, owning the set only when it was moved in.
 * prepare_query_scratch reuses a scratch of matching sizes after reset_query_scratch, and
 * otherwise builds a new one.
 */
#include "engine.h"

#include <algorithm>

#include "../../pool.h"
#include "../raptor/matrices.h"

namespace pelmor {

// At least one word is allocated, so an empty table still gets a buffer.
TableBuffer new_table_buffer(std::size_t words) {
  return TableBuffer(static_cast<std::uint32_t*>(allocate_large(std::max<std::size_t>(words, 1) * sizeof(std::uint32_t))));
}

namespace {

// Checks the set's two offset levels against the view: trip_offsets holds one start per entry plus
// an end, position_offsets covers those slots and ends at transfer_entries.size() without ever
// falling, and each entry owns exactly as many position slots as its row's pattern has stops. The
// stream builder reads the set through these offsets.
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

// Footpaths without their metres, in the same order: the transfers' own offsets index them.
std::vector<FootpathHop> footpath_hops(const Transfers& fp) {
  // Each hop keeps its edge's index, so transfers.offsets bound a stop's hops in the result just
  // as they bound its edges.
  require(!fp.offsets.empty() && fp.offsets.back() == fp.edges.size(), "footpath offsets do not cover the edges");
  std::vector<FootpathHop> hops(fp.edges.size());
  for (std::size_t i = 0; i < fp.edges.size(); ++i) hops[i] = {fp.edges[i].to, fp.edges[i].duration};
  return hops;
}

}  // namespace

// The moved-in set lives in owned_ and set_ points at it, so the tables are built against a set
// that lasts as long as the engine.
TbtrEngine::TbtrEngine(const Timetable& timetable, const Transfers& transfers, DayView view, TransferSet&& owned_set)
    : owned_(std::make_unique<const TransferSet>(std::move(owned_set))),
      set_(owned_.get()),
      timetable_(&timetable),
      transfers_(&transfers),
      tables_(build_tbtr_tables(timetable, transfers, std::move(view), *set_)) {}

// The engine only points at cached_set here, so the caller keeps it alive for as long as the
// engine and its tables.
TbtrEngine::TbtrEngine(const Timetable& timetable, const Transfers& transfers, DayView view,
                       const TransferSet& cached_set)
    : set_(&cached_set),
      timetable_(&timetable),
      transfers_(&transfers),
      tables_(build_tbtr_tables(timetable, transfers, std::move(view), cached_set)) {}

// Shares tables built elsewhere; the checks reject tables built from another set or with an
// inconsistent view, footpaths with another edge count, and transfers whose offsets do not match
// the timetable's stop count.
TbtrEngine::TbtrEngine(const Timetable& timetable, const Transfers& transfers,
                       std::shared_ptr<const TbtrTables> tables, const TransferSet& cached_set)
    : set_(&cached_set), timetable_(&timetable), transfers_(&transfers), tables_(std::move(tables)) {
  require(tables_ != nullptr && tables_->built_from() == &cached_set &&
              tables_->view().row_patterns.size() == tables_->view().row_count() &&
              tables_->hop_count() == transfers.edges.size() &&
              transfers.offsets.size() == std::size_t{timetable.stop_count} + 1,
          "trip-based tables were built for another set or other footpaths");
}

std::shared_ptr<const TbtrTables> build_tbtr_tables(const Timetable& timetable, const Transfers& transfers,
                                                    DayView view, const TransferSet& set) {
  return std::make_shared<const TbtrTables>(timetable, transfers, std::move(view), set);
}

TbtrTables::TbtrTables(const Timetable& timetable, const Transfers& transfers, DayView view, const TransferSet& set)
    : view_(std::move(view)), set_(&set) {
  // The set is checked first, because the entry stream below reads position_offsets through
  // trip_offsets.
  check_set_fits_view(view_, timetable, set);
  const DayView& v = view_;
  const Timetable& tt = timetable;
  const std::uint32_t rows = v.row_count(), entries = v.entry_count(), stops = tt.stop_count;
  require(v.row_offsets.size() == std::size_t{rows} + 1 && v.row_offsets.back() == entries &&
              v.row_shifts.size() == rows && v.pattern_rows.size() == tt.pattern_count(),
          "day view does not match the timetable");

  // Entry stream: blocks of 2n + 2 values and then two per change, in entry order.
  entry_scans_.resize(entries);
  // First pass, serial: each entry's block starts at the running total, which must fit the 32-bit
  // offsets in entry_scans_ and in the stream. An entry of 3 stops with 4 changes takes 2·3 + 2 +
  // 2·4 = 16 words.
  std::uint64_t total = 0;
  for (std::uint32_t r = 0; r < rows; ++r) {
    const std::uint32_t p = v.row_patterns[r], n = tt.stops_in(p), stops_from = tt.pattern_stop_offsets[p];
    const std::uint32_t begin = v.row_offsets[r], end = v.row_offsets[r + 1];
    require(begin <= end, "day view does not match the timetable");
    for (std::uint32_t e = begin; e < end; ++e) {
      entry_scans_[e] = {static_cast<std::uint32_t>(total), stops_from, n};
      const std::uint32_t* slots = set.position_offsets.data() + set.trip_offsets[e];
      total += 2 * std::uint64_t{n} + 2 + 2 * std::uint64_t{slots[n] - slots[0]};
      require(total <= kUnreached, "day view exceeds 32-bit stream offsets");
    }
  }
  entry_stream_ = new_table_buffer(total);
  std::vector<std::uint32_t> entry_times(entries);  // each entry's first stop time in timetable.stop_times
  // Second pass, parallel by row: each entry writes only its own block and changes, at offsets
  // fixed by the first pass, so no two rows write the same words.
  parallel_for(rows, [&](std::size_t r) {
    const std::uint32_t p = v.row_patterns[r], n = tt.stops_in(p), first = tt.first_trip(p), trips = tt.trips_in(p);
    const std::uint32_t base = at(tt.pattern_stop_time_offsets, p), shift = v.row_shifts[r];
    require(std::uint64_t{base} + std::uint64_t{trips} * n <= tt.stop_times.size(),
            "day view does not match the timetable");
    for (std::uint32_t e = v.row_offsets[r]; e < v.row_offsets[r + 1]; ++e) {
      const std::uint32_t trip = at(v.entry_trips, e);
      require(trip >= first && trip - first < trips, "day view does not match the timetable");
      // A pattern's trips lie n stop times apart from base, so (trip - first) * n finds this
      // trip's first stop time; the require above keeps every such index inside stop_times.
      entry_times[e] = base + (trip - first) * n;
      const StopTime* times = tt.stop_times.data() + entry_times[e];
      std::uint32_t* block = entry_stream_.get() + entry_scans_[e].block;
      // Wraps like the view time it stands for (arrivals before a previous-day entry's first position).
      for (std::uint32_t i = 0; i < n; ++i) block[2 * i] = times[i].arrival - shift;
      block[2 * n] = 0;  // no arrival past the last position
      // The set fits the view (checked with the engine): entry e owns n slots from trip_offsets[e]. Its changes
      // follow the offsets, so that a scan reads a segment's arrivals and changes from one place.
      const std::uint32_t* slots = set.position_offsets.data() + set.trip_offsets[e];
      const std::uint32_t changes_at = entry_scans_[e].block + 2 * n + 2;
      // Slot 2i + 1 holds the stream offset of position i's first change, and at i = n the end of
      // the last, so position i's changes run from block[2i + 1] to block[2i + 3]. With slots 10,
      // 10, 12, 13 for n = 3 and changes_at 100 the offsets are 100, 100, 104, 106: none at
      // position 0, two at 1, one at 2.
      for (std::uint32_t i = 0; i <= n; ++i) block[2 * i + 1] = changes_at + 2 * (slots[i] - slots[0]);
      std::uint32_t* out = entry_stream_.get() + changes_at;
      for (std::uint32_t c = slots[0]; c < slots[n]; ++c, out += 2) {
        out[0] = set.transfer_entries[c].trip;
        out[1] = set.transfer_entries[c].position;
      }
    }
  });

  // Boardings, stop by stop: counted per stop, then written at each stop's offset; the departures a boarding
  // searches follow its header.
  auto for_each_boarding = [&](std::uint32_t s, auto&& visit) {
    for (const PatternStop& ps : tt.patterns_at(s)) {
      if (std::uint32_t{ps.position} + 1 >= tt.stops_in(ps.pattern)) continue;  // no boarding at a last stop
      const PatternRows& pr = v.pattern_rows[ps.pattern];
      // Each of the pattern's same-day and previous-day rows gets its own boarding, after checking
      // that the row belongs to this pattern.
      for (const auto& r : {pr.same_day, pr.previous_day}) {
        if (!r) continue;
        require(*r < rows && v.row_patterns[*r] == ps.pattern, "day view does not match the timetable");
        if (v.row_offsets[*r + 1] > v.row_offsets[*r]) visit(*r, ps.position);  // an empty row boards nothing
      }
    }
  };
  // board_offsets_ is filled in three steps: each stop's word count at s + 1 in parallel, a serial
  // prefix sum, then a parallel write at each stop's offset. Both parallel steps go through
  // for_each_boarding, so they visit the same boardings in the same order and the counts match the
  // writes.
  board_offsets_.assign(std::size_t{stops} + 1, 0);
  parallel_for(stops, [&](std::size_t s) {
    std::uint64_t words = 0;
    for_each_boarding(static_cast<std::uint32_t>(s), [&](std::uint32_t r, std::uint32_t) {
      // A boarding takes a three-word header and one departure per entry of its row.
      words += 3 + v.row_offsets[r + 1] - v.row_offsets[r];
    });
    require(words <= kUnreached, "day view exceeds 32-bit stream offsets");
    board_offsets_[s + 1] = static_cast<std::uint32_t>(words);
  });
  std::uint64_t size = 0;
  // Turns counts into starts in place: counts 4, 0, 7 for stops 0 to 2 become offsets 0, 4, 4, 11,
  // each sum checked against 32 bits.
  for (std::uint32_t s = 1; s <= stops; ++s) {
    size += board_offsets_[s];
    require(size <= kUnreached, "day view exceeds 32-bit stream offsets");
    board_offsets_[s] = static_cast<std::uint32_t>(size);
  }
  // Sixteen zeroed words follow the last stop's boardings; no stop's offset points into them.
  board_stream_ = new_table_buffer(size + 16);
  std::fill_n(board_stream_.get() + size, 16, 0);
  parallel_for(stops, [&](std::size_t s) {
    std::uint32_t* out = board_stream_.get() + board_offsets_[s];
    for_each_boarding(static_cast<std::uint32_t>(s), [&](std::uint32_t r, std::uint32_t position) {
      const std::uint32_t begin = v.row_offsets[r], count = v.row_offsets[r + 1] - begin;
      out[0] = begin;
      out[1] = count;
      // The low bits hold the boarding position and bit 16 marks a row with a non-zero shift:
      // position 5 on a shifted row stores 65541.
      out[2] = position | (v.row_shifts[r] != 0 ? 1u << 16 : 0u);
      // Unshifted timetable departures.
      for (std::uint32_t e = begin; e < begin + count; ++e)
        out[3 + e - begin] = tt.stop_times[std::size_t{entry_times[e]} + position].departure;
      out += 3 + count;
    });
  });

  // Row starts, and the end of the last row.
  row_starts_.assign(std::size_t{entries} / 64 + 1, 0);
  // One bit per entry index, set where each row begins and at index entries for the end of the
  // last row; an empty row sets the same bit as the row after it. The extra word keeps that last
  // bit in range when entries is a multiple of 64.
  for (std::uint32_t r = 0; r <= rows; ++r)
    row_starts_[v.row_offsets[r] / 64] |= std::uint64_t{1} << (v.row_offsets[r] % 64);

  hops_ = footpath_hops(transfers);
}

// Only hops_ comes from `transfers`; every other table, the set pointer included, is taken from
// `tables`.
TbtrTables::TbtrTables(const TbtrTables& tables, const Transfers& transfers)
    : view_(tables.view_),
      set_(tables.set_),
      entry_scans_(tables.entry_scans_),
      entry_stream_(tables.entry_stream_),
      board_offsets_(tables.board_offsets_),
      board_stream_(tables.board_stream_),
      hops_(footpath_hops(transfers)),
      row_starts_(tables.row_starts_) {}

TbtrEngine new_tbtr_engine(const Timetable& timetable, const Transfers& transfers, DayView view, TransferSet&& set) {
  return TbtrEngine(timetable, transfers, std::move(view), std::move(set));
}

TbtrEngine new_tbtr_engine(const Timetable& timetable, const Transfers& transfers, DayView view,
                           const TransferSet& cached_set) {
  return TbtrEngine(timetable, transfers, std::move(view), cached_set);
}

// The engine owns the transfer set derived from the view, so nothing outside has to keep it alive.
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
  // first_reached is entry-major with `rounds` values per entry, so entry u's round k sits at u *
  // rounds + k; the walk goes no further than the end of the starting entry's row.
  for (std::uint32_t u = entry; u < row_end; ++u)
    if (!lower_from_round(first_reached.data() + std::size_t{u} * rounds, k, rounds, position)) break;
}

std::uint32_t enqueue_segment(const DayView& view, std::vector<std::uint16_t>& first_reached, std::uint32_t rounds,
                              std::vector<TripSegment>& segments, std::vector<QueuedSegment>& queue,
                              std::uint32_t k, const TripSegment& record) {
  // reached is the first position of the entry already covered in round k; a boarding at or after
  // it would rescan covered positions, so it is dropped with kNoEntry.
  const std::uint16_t reached = at(first_reached, std::size_t{record.entry} * rounds + k);
  if (record.board_position >= reached) return kNoEntry;
  const auto index = static_cast<std::uint32_t>(segments.size());
  // The queue item takes reached as read before lower_first_reached lowers that same cell to
  // board_position; read afterwards it would equal board_position.
  queue.push_back({index, reached});
  segments.push_back(record);
  lower_first_reached(view, first_reached, rounds, record.entry, k, record.board_position);
  return index;
}

QueryScratch new_query_scratch(const TbtrEngine& engine, std::uint8_t max_transfers) {
  QueryScratch s;
  // Widened to 32 bits before the +1, so max_transfers 255 gives 256 rounds; round_arrivals and
  // winners hold R + 1 slots per stop, the other per-round tables R.
  const std::uint32_t R = std::uint32_t{max_transfers} + 1;
  const std::size_t N = engine.timetable().stop_count, E = engine.view().entry_count();
  s.rounds = R;
  s.stops = static_cast<std::uint32_t>(N);
  s.first_reached = initial_first_reached(engine.view(), engine.timetable(), R);
  s.queues.resize(R);
  s.best_by_rides.assign(N * R, kUnreached);
  s.footpath_reached.assign(N, 0);
  s.round_arrivals.assign(N * (R + 1), kUnreached);
  s.winners.resize(N * (R + 1));
  s.queued_segment.assign(E * R, kUnreached);
  return s;
}

void reset_query_scratch(QueryScratch& s, const TbtrEngine& engine) {
  const std::size_t N = engine.timetable().stop_count, E = engine.view().entry_count();
  require(s.first_reached.size() == E * s.rounds && s.best_by_rides.size() == N * s.rounds,
          "query scratch belongs to another engine");
  reset_first_reached(engine.view(), engine.timetable(), s.rounds, s.first_reached);
  s.segments.clear();
  for (auto& q : s.queues) q.clear();
  std::fill(s.best_by_rides.begin(), s.best_by_rides.end(), kUnreached);
  // The E × R fill of queued_segment runs only when queued_clean is false, and queued_clean is set
  // true after, so a scratch that stays clean is not refilled.
  if (!s.queued_clean) std::fill(s.queued_segment.begin(), s.queued_segment.end(), kUnreached);
  s.queued_clean = true;
  s.clear_footpath_touched();
  // A label is only ever written together with a reached arrival in its slot: clearing the reached slots clears
  // both tables, and an origin reaches a few slots of most stops, not the (rounds + 1) x stops of the labels.
  for (std::size_t i = 0; i < s.round_arrivals.size(); ++i) {
    if (s.round_arrivals[i] == kUnreached) continue;
    s.round_arrivals[i] = kUnreached;
    s.winners[i] = TbtrLabel{};
  }
}

QueryScratch& prepare_query_scratch(std::optional<QueryScratch>& slot, const TbtrEngine& engine,
                                    std::uint8_t max_transfers) {
  const std::uint32_t rounds = std::uint32_t{max_transfers} + 1;
  // A slot sized for another engine (another network or date) is replaced like one for another max_transfers.
  if (slot && slot->rounds == rounds && slot->first_reached.size() == engine.view().entry_count() * rounds &&
      slot->best_by_rides.size() == std::size_t{engine.timetable().stop_count} * rounds)
    reset_query_scratch(*slot, engine);
  else
    slot = new_query_scratch(engine, max_transfers);
  // The returned scratch lives in `slot`; the next prepare on the same slot resets or replaces its
  // contents.
  return *slot;
}

}  // namespace pelmor
