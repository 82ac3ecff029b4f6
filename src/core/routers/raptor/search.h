// The round-based earliest-arrival search (RAPTOR) over a timetable and a footpath set, the journeys rebuilt from
// its labels, and the one-to-all time row of the matrices.
//
// One search state serves several runs: the departures of one query in descending order (the values of a later
// departure stay and bound the earlier one), or, after a reset, the next origin of a batch.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "../../pool.h"
#include "../../timetable.h"
#include "../../transfers.h"
#include "../journey.h"
#include "../query.h"
#include "../tokens.h"

namespace pelmor {

// The latest time of day a label can hold, widened so that sums past it can be compared.
inline constexpr std::uint64_t kMaxTime = std::numeric_limits<std::uint32_t>::max();

// Values are fixed: Unreached 0, Origin 1, Ride 2, Footpath 3.
enum class RaptorLabelKind : std::uint16_t { Unreached = 0, Origin = 1, Ride = 2, Footpath = 3 };

// Back-pointer of one (round, stop), packed into 16 bytes. A Ride points to the stop at its board position in the
// previous round, a Footpath to its from stop in the same round; an Origin (round 0 only) ends the chain.
struct RaptorLabel {
  RaptorLabelKind kind = RaptorLabelKind::Unreached;
  std::uint16_t board_position = 0;   // Ride
  std::uint16_t alight_position = 0;  // Ride
  std::uint32_t x = 0;                // Origin: departure; Ride: trip; Footpath: from stop
  std::uint32_t y = 0;                // Origin: access seconds; Ride: day shift; Footpath: duration

  static RaptorLabel origin(std::uint32_t departure, std::uint32_t access_seconds) {
    return {RaptorLabelKind::Origin, 0, 0, departure, access_seconds};
  }
  static RaptorLabel ride(std::uint16_t board, std::uint16_t alight, std::uint32_t trip, std::uint32_t shift) {
    return {RaptorLabelKind::Ride, board, alight, trip, shift};
  }
  static RaptorLabel footpath(std::uint32_t from, std::uint32_t duration) {
    return {RaptorLabelKind::Footpath, 0, 0, from, duration};
  }

  std::uint32_t departure() const { return x; }
  std::uint32_t access_seconds() const { return y; }
  std::uint32_t trip() const { return x; }
  std::uint32_t day_shift() const { return y; }
  std::uint32_t from_stop() const { return x; }
  std::uint32_t duration() const { return y; }

  friend bool operator==(const RaptorLabel&, const RaptorLabel&) = default;
};
static_assert(sizeof(RaptorLabel) == 16);

// The reusable state of the search. Rows are rounds 0..max_rides, each one entry per stop, laid out as one flat
// array per table (entry round * stop_count + stop). The timetable, footpaths and query are borrowed and must
// outlive the search; the query can be replaced by reset_raptor_search.
class RaptorSearch {
 public:
  RaptorSearch(const Timetable& timetable, const Transfers& transfers, const TransitQuery& query);
  RaptorSearch(RaptorSearch&&) = default;
  RaptorSearch& operator=(RaptorSearch&&) = default;
  RaptorSearch(const RaptorSearch&) = delete;
  RaptorSearch& operator=(const RaptorSearch&) = delete;

  const Timetable& timetable() const { return *timetable_; }
  const Transfers& transfers() const { return *transfers_; }
  const TransitQuery& query() const { return *query_; }
  // max_transfers + 1; the rows are rounds 0..max_rides.
  std::uint32_t max_rides() const { return max_rides_; }
  std::uint32_t stop_count() const { return stop_count_; }

  // The arrival set in exactly this round (kUnreached: none, or a value kept from an earlier run).
  std::span<const std::uint32_t> arrivals(std::uint32_t round) const { return row(arrivals_, round); }
  // The earliest arrival with at most this many rides.
  std::span<const std::uint32_t> best_arrivals(std::uint32_t round) const { return row(best_arrivals_, round); }
  std::span<const RaptorLabel> labels(std::uint32_t round) const { return row(labels_, round); }

  std::uint32_t arrival(std::uint32_t round, std::uint32_t stop) const { return arrivals_[cell(round, stop)]; }
  const RaptorLabel& label(std::uint32_t round, std::uint32_t stop) const { return labels_[cell(round, stop)]; }
  // Where a chain goes on after a footpath label's walk from `stop` in `round`: the ride the walk left from. That
  // is the stop's label unless a faster walk has replaced it since (footpaths that are not closed), and then the
  // ride kept aside. Chains must follow it rather than the stop's label, which would walk twice in a row.
  const RaptorLabel& walked_from(std::uint32_t round, std::uint32_t stop) const;

 private:
  friend void run_raptor(RaptorSearch& search, std::uint32_t departure);
  friend void run_raptor_to_stop(RaptorSearch& search, std::uint32_t departure, std::uint32_t target);
  friend void reset_raptor_search(RaptorSearch& search, const TransitQuery& query);
  friend RaptorSearch& prepare_raptor_slot(std::optional<RaptorSearch>& slot, const Timetable& timetable,
                                           const Transfers& transfers, const TransitQuery& query);

  template <class T>
  std::span<const T> row(const std::vector<T>& v, std::uint32_t round) const {
    if (round > max_rides_) index_out_of_bounds(round, std::size_t{max_rides_} + 1);
    return std::span(v).subspan(std::size_t{round} * stop_count_, stop_count_);
  }

  std::size_t cell(std::uint32_t round, std::uint32_t stop) const {
    if (round > max_rides_) index_out_of_bounds(round, std::size_t{max_rides_} + 1);
    if (stop >= stop_count_) index_out_of_bounds(stop, stop_count_);
    return std::size_t{round} * stop_count_ + stop;
  }
  void run(std::uint32_t departure, std::uint32_t target);
  void set_limit(std::uint32_t round);
  void reset(const TransitQuery& query);
  void improve(std::uint32_t round, std::uint32_t stop, std::uint32_t arrival, RaptorLabel label);
  void mark(std::uint32_t stop);
  void new_epoch();
  void forget_timetable();
  void list_boardable(std::uint32_t pattern);
  void list_entries(std::uint32_t stop);
  void list_everything();
  template <bool kPreviousDay>
  void scan_pattern(std::uint32_t pattern, std::uint32_t round);
  void relax_footpaths(std::uint32_t round);
  void tie_ride(std::uint32_t round, std::uint32_t stop, const RaptorLabel& label, std::uint32_t board_stop);
  void tie_footpath(std::uint32_t round, std::uint32_t from, std::uint32_t to, std::uint32_t duration);
  void keep_displaced_ride(std::size_t cell);
  bool candidate_wins(std::uint32_t round, std::uint32_t stop, std::uint32_t candidate_departure);

  const Timetable* timetable_;
  const Transfers* transfers_;
  const TransitQuery* query_;
  std::uint32_t max_rides_;
  std::uint32_t stop_count_;

  std::vector<std::uint32_t> arrivals_;
  std::vector<std::uint32_t> best_arrivals_;
  std::vector<RaptorLabel> labels_;

  // The stop a single-target run routes to (kUnreached: none), and the arrival from which labels are dropped in
  // the current round: nothing at or after it can reach the target earlier than it already is, nor tie with a
  // target label that a journey is rebuilt from.
  std::uint32_t target_ = kUnreached;
  std::uint32_t limit_ = kUnreached;

  std::vector<std::uint32_t> marked_stops_;  // stops whose label changed this round, in first-marking order
  std::vector<std::uint8_t> marked_;
  std::vector<std::uint16_t> earliest_position_;  // per pattern; 65535 when the pattern is not queued

  // The trips a pattern can be boarded on under the current service flags, listed the first time an epoch needs
  // the pattern: today's trips, then the previous day's trips that still run after midnight, as indices into the
  // pattern's trips (in pattern order, so their departures never decrease) stored in boardable_. With them, the
  // pattern's place in the timetable arrays, so that a scan reads one record.
  struct Boardable {
    std::uint32_t epoch = 0;  // the record is valid when this equals epoch_
    std::uint32_t begin = 0;
    std::uint32_t today = 0;
    std::uint32_t previous = 0;
    std::uint32_t stops = 0;  // first entry in pattern_stops
    std::uint32_t stop_count = 0;
    std::uint32_t first_trip = 0;
    std::uint32_t times = 0;  // first entry in stop_times
  };
  std::vector<Boardable> boardable_of_;  // per pattern
  std::vector<std::uint32_t> boardable_;
  // The entries of a stop in the stop -> pattern index that are worth queueing, listed the first time an epoch
  // needs the stop: patterns with boardable trips, at positions other than their last (nothing boards there).
  struct Entries {
    std::uint32_t epoch = 0;
    std::uint32_t begin = 0;
    std::uint32_t count = 0;
  };
  std::vector<Entries> entries_of_;  // per stop
  std::vector<PatternStop> entries_;
  std::size_t listed_patterns_ = 0;  // in this epoch
  bool listed_everything_ = false;
  // An epoch ends when the search moves to another timetable, when a run meets other service flags and when a
  // run departs before floor_. Resets keep it: the lists only depend on the timetable, the flags and floor_.
  std::uint32_t epoch_ = 1;
  std::vector<bool> epoch_today_, epoch_previous_day_;
  bool previous_day_ = false;  // some service runs on the previous day
  // No run of the epoch departs earlier, so no arrival in the rows is earlier either: a trip that leaves its last
  // boarding position before floor_ can never be boarded and is left out of the lists.
  std::uint32_t floor_ = kUnreached;
  std::vector<std::uint32_t> pattern_queue_;
  std::vector<CanonicalToken> candidate_key_, current_key_;
  // The snapshot of a round's footpath step: the marked stops with footpaths, their ride arrivals and footpaths.
  struct FootpathSource {
    std::uint32_t stop;
    std::uint32_t arrival;
    const Transfer* begin;
    const Transfer* end;
  };
  std::vector<FootpathSource> footpath_sources_;

  // What a reset has to clear: the (round, stop) cells of arrivals and labels written since the last reset (or
  // all of them), and the stops whose best_arrivals rows were.
  std::vector<std::size_t> touched_cells_;
  bool touched_everything_ = false;
  // Ride labels that a footpath replaced, by cell (sized like labels_ at the first): footpath labels set from them
  // before still lead back through them. Read only where a walk left a stop whose label is now a footpath, which
  // this search's own walk wrote over its ride: no reset needed.
  std::vector<RaptorLabel> displaced_rides_;
  std::vector<std::uint32_t> touched_stops_;
  std::vector<std::uint8_t> touched_;
};

// One run for `departure`. Reads the query's access, service flags and max_transfers, never its egress. Keeps the
// rows of earlier runs: only values that strictly improve (or win a tie) are written.
void run_raptor(RaptorSearch& search, std::uint32_t departure);

// A run for journeys to one stop only: a label is dropped when it arrives later than the target's best arrival so
// far, or at the same time while that best holds from an earlier round, since nothing after it can then improve the
// target in any round nor win a tie there. Only the target's rows equal a run_raptor's; the search afterwards holds
// no one-to-all result, and only runs to the same target (earlier departures) or a reset may follow.
void run_raptor_to_stop(RaptorSearch& search, std::uint32_t departure, std::uint32_t target);

// Makes a used search equal to a new one for `query`, which must have the same max_transfers.
void reset_raptor_search(RaptorSearch& search, const TransitQuery& query);

// Appends the tie-break tokens of the chain ending at (round, stop), last step first, and returns the departure
// stored in the chain's origin label.
std::uint32_t raptor_canonical_key(const RaptorSearch& search, std::uint32_t stop, std::uint32_t round,
                                   std::vector<CanonicalToken>& list);
// The same for a chain that walked to `stop`: it goes on from the ride the walk left from (walked_from).
std::uint32_t raptor_canonical_key_after_walk(const RaptorSearch& search, std::uint32_t stop, std::uint32_t round,
                                              std::vector<CanonicalToken>& list);

// The Pareto set over (arrival, rides) of the query's egress, over the departures run in the given order on
// `search` without reset (pass them descending). Sorted by departure, then rides. The search is left used.
// `poll` is asked before each departure; Stopped is thrown when it answers true.
std::vector<Journey> raptor_journeys(RaptorSearch& search, std::span<const std::uint32_t> departures,
                                     const StopPoll& poll = {});

// The Pareto set over (arrival, rides) for query.departure.
std::vector<Journey> raptor_journeys_at(const Timetable& timetable, const Transfers& transfers,
                                        const TransitQuery& query);

// The profile over (departure, arrival, rides) for departures in [query.departure, query.departure + window).
std::vector<Journey> raptor_journeys_in_window(const Timetable& timetable, const Transfers& transfers,
                                               const TransitQuery& query, std::uint32_t window);

// raptor_journeys for a query whose egress is a single entry, on runs pruned by its stop (run_raptor_to_stop): the
// same journeys in less time.
std::vector<Journey> raptor_stop_journeys(RaptorSearch& search, std::span<const std::uint32_t> departures,
                                          const StopPoll& poll = {});

// One optional arrival per stop, in stop order.
using TimeRow = std::vector<std::optional<std::uint32_t>>;

// The earliest arrival at every stop with at most max_transfers + 1 rides; access stops at departure + seconds.
// Runs on a search of its own, dropped afterwards.
TimeRow raptor_earliest_arrivals(const Timetable& timetable, const Transfers& transfers, const TransitQuery& query);

// A batch worker's search, kept across the origins of one fan-out job so the rows are allocated once. It also
// keeps what it derived from the timetable while it is given the same timetable object, so a slot lives no longer
// than its job: a timetable built later at the same address would be taken for the old one.
using RaptorSlot = std::optional<RaptorSearch>;

// Makes the slot's search equal to a new one for `query` over these timetable and footpaths: builds one when the
// slot is empty or its search has another number of rides or another shape of timetable, else resets it in place.
RaptorSearch& prepare_raptor_slot(RaptorSlot& slot, const Timetable& timetable, const Transfers& transfers,
                                  const TransitQuery& query);

// The travel-time matrix worker: one run at query.departure on the prepared slot, the row of earliest arrivals.
TimeRow raptor_travel_time_row(RaptorSlot& slot, const Timetable& timetable, const Transfers& transfers,
                               const TransitQuery& query);

// raptor_journeys_at and raptor_journeys_in_window on a prepared slot instead of a new search.
std::vector<Journey> raptor_journeys_at(RaptorSlot& slot, const Timetable& timetable, const Transfers& transfers,
                                        const TransitQuery& query);
std::vector<Journey> raptor_journeys_in_window(RaptorSlot& slot, const Timetable& timetable,
                                               const Transfers& transfers, const TransitQuery& query,
                                               std::uint32_t window, const StopPoll& poll = {});

// The same on raptor_stop_journeys, for a query whose egress is a single entry.
std::vector<Journey> raptor_stop_journeys_at(RaptorSlot& slot, const Timetable& timetable, const Transfers& transfers,
                                             const TransitQuery& query);
std::vector<Journey> raptor_stop_journeys_in_window(RaptorSlot& slot, const Timetable& timetable,
                                                    const Transfers& transfers, const TransitQuery& query,
                                                    std::uint32_t window, const StopPoll& poll = {});

}  // namespace pelmor
