/*
 * Runs a time-only, round-based earliest-arrival search once per departure over the trips with
 * finite factors, and turns its arrivals into bounds for the multicriteria searches.
 * compute_mc_bounds fills McBounds. The other functions read it: fastest destination arrivals per
 * pass or per slot, a floor per pass, raising across passes, and per-stop limits. One set of
 * arrival rows, queues and marks is reused by every departure and reset when that departure
 * starts.
 */
#include "mc_bounds.h"

#include <algorithm>

#include "../invariant.h"
#include "mcraptor/bag.h"

namespace pelmor {

namespace {

// A boarding request on one row: a marked stop's position in the row and its arrival in the
// previous round.
struct Item {
  std::uint16_t position;
  std::uint32_t arrival;
};

}  // namespace

McBounds compute_mc_bounds(const DayView& view, const Timetable& timetable, const Transfers& transfers,
                           std::span<const double> factors, const TransitQuery& query,
                           std::span<const std::uint32_t> departures, const StopPoll& poll) {
  const std::uint32_t n = timetable.stop_count;
  // Round k holds arrivals with at most k rides and row 0 the access arrivals: max_transfers 2
  // gives 3 rounds and 4 rows, and any value from 254 up gives 255 rounds.
  const std::uint32_t rounds = std::min<std::uint32_t>(query.max_transfers, 254) + 1;
  std::vector<std::vector<std::uint32_t>> arrivals(rounds + 1, std::vector<std::uint32_t>(n));
  // One queue per view row, but only rows listed in queued_rows are ever filled, and each is
  // emptied after its scan.
  std::vector<std::vector<Item>> queues(view.row_count());
  std::vector<std::uint32_t> queued_rows, marked, improved, walked;
  std::vector<std::uint8_t> is_improved(n, 0);
  // Improvements are written into every later round, so no round is ever copied.
  auto write = [&](std::uint32_t from_round, std::uint32_t stop, std::uint32_t t) {
    for (std::uint32_t k = from_round; k <= rounds; ++k) arrivals[k][stop] = t;
  };

  McBounds out;
  out.earliest.reserve(departures.size());
  out.access_only.reserve(departures.size());
  for (std::uint32_t departure : departures) {
    stop_if_asked(poll);
    // Every pass starts from nothing, so passes never share arrivals.
    for (auto& row : arrivals) std::fill(row.begin(), row.end(), kUnreached);
    marked.clear();
    for (const StopSeconds& a : query.access) {
      const std::uint32_t t = saturating_add(departure, a.seconds);
      // A stop listed twice in the access keeps its earlier arrival.
      if (t >= at(arrivals[0], a.stop)) continue;
      write(0, a.stop, t);
      marked.push_back(a.stop);
    }
    // Ends early once a round improves nothing, since the next round would have nothing to board
    // from.
    for (std::uint32_t k = 1; k <= rounds && !marked.empty(); ++k) {
      for (std::uint32_t stop : marked)
        for (const PatternStop& ps : timetable.patterns_at(stop)) {
          if (std::uint32_t{ps.position} + 1 >= timetable.stops_in(ps.pattern)) continue;
          const PatternRows& rows = at(view.pattern_rows, ps.pattern);
          // A pattern may have a same-day and a previous-day row; both are boarded and a missing
          // one is skipped.
          for (const auto& r : {rows.same_day, rows.previous_day}) {
            if (!r) continue;
            if (queues[*r].empty()) queued_rows.push_back(*r);
            queues[*r].push_back({ps.position, arrivals[k - 1][stop]});
          }
        }
      improved.clear();
      for (std::uint32_t r : queued_rows) {
        auto& queue = queues[r];
        // Sorting by position lets one pass along the row serve every request in order.
        std::stable_sort(queue.begin(), queue.end(), [](const Item& a, const Item& b) { return a.position < b.position; });
        const RowTimes row = row_times(view, timetable, r);
        std::uint32_t held = kNoEntry;
        std::size_t next = 0;
        // The held trip's arrival at j is read before boarding at j, so no stop gets an arrival
        // from a trip boarded there.
        for (std::uint32_t j = queue.front().position; j < row.length(); ++j) {
          if (held != kNoEntry) {
            const std::uint32_t t = row.times_of(view.entry_trips[held])[j].arrival - row.shift;
            const std::uint32_t stop = row.stops[j];
            if (t < arrivals[k][stop]) {
              write(k, stop, t);
              if (!is_improved[stop]) {
                is_improved[stop] = 1;
                improved.push_back(stop);
              }
            }
          }
          for (; next < queue.size() && queue[next].position == j; ++next) {
            // Row times are offset by row.shift: it is added when boarding, widened to 64 bits so
            // the sum cannot wrap, and removed when reading an arrival.
            std::uint32_t e = first_departing_entry(view, row, j, std::uint64_t{queue[next].arrival} + row.shift);
            if (e == kNoEntry) continue;
            while (e < row.end && !boardable_factor(at(factors, view.entry_trips[e]))) ++e;
            // An earlier entry of the row never arrives later, also when departures tie.
            if (e < row.end && (held == kNoEntry || e < held)) held = e;
          }
        }
        queue.clear();
      }
      queued_rows.clear();
      walked.clear();
      // Only stops a ride improved this round start footpaths, once each: a stop reached by
      // walking is not walked on from, and access arrivals never start a walk.
      for (std::uint32_t stop : improved) {
        is_improved[stop] = 0;
        const std::uint32_t a = arrivals[k][stop];
        for (const Transfer& f : transfers.from(stop)) {
          const std::uint32_t t = saturating_add(a, f.duration);
          if (t < at(arrivals[k], f.to)) {
            write(k, f.to, t);
            walked.push_back(f.to);
          }
        }
      }
      marked.assign(improved.begin(), improved.end());
      marked.insert(marked.end(), walked.begin(), walked.end());
    }
    // An access stop whose final arrival still equals its access arrival was reached sooner by no
    // ride or walk; each stop is listed once.
    std::vector<std::uint32_t> access_only;
    for (const StopSeconds& a : query.access)
      if (arrivals[rounds][a.stop] == arrivals[0][a.stop] &&
          std::find(access_only.begin(), access_only.end(), a.stop) == access_only.end())
        access_only.push_back(a.stop);
    out.earliest.push_back(arrivals[rounds]);
    out.access_only.push_back(std::move(access_only));
  }
  return out;
}

namespace {

// Whether `stop` is among the pass's access stops that no ride reaches sooner (a short list: the access stops).
bool access_only_at(const McBounds& bounds, std::size_t pass, std::uint32_t stop) {
  const auto& list = bounds.access_only[pass];
  return std::find(list.begin(), list.end(), stop) != list.end();
}

}  // namespace

// Per pass, the least egress stop arrival plus its egress seconds, saturated, leaving out
// access-only stops: 100 at the stop plus 30 seconds gives 130.
std::vector<std::uint32_t> fastest_target_arrivals(const McBounds& bounds, std::span<const StopSeconds> egress) {
  std::vector<std::uint32_t> out;
  for (std::size_t k = 0; k < bounds.earliest.size(); ++k) {
    std::uint32_t best = kUnreached;
    for (const StopSeconds& e : egress)
      if (!access_only_at(bounds, k, e.stop))
        best = std::min(best, saturating_add(at(bounds.earliest[k], e.stop), e.seconds));
    out.push_back(best);
  }
  return out;
}

// Destinations [7, 3, 7] give stop 7 slot 1 and stop 3 slot 2, destination_slot [0, 1, 0] and
// count 2.
StopSlots stop_slots_of(std::uint32_t stop_count, std::span<const std::uint32_t> destinations) {
  StopSlots out;
  out.stop_slots.assign(stop_count, 0);
  out.destination_slot.reserve(destinations.size());
  for (std::uint32_t s : destinations) {
    std::uint32_t& slot = at(out.stop_slots, s);
    if (slot == 0) slot = ++out.count;
    out.destination_slot.push_back(slot - 1);
  }
  return out;
}

// As fastest_target_arrivals, but each egress entry feeds only its own slot.
std::vector<std::vector<std::uint32_t>> fastest_slot_arrivals(const McBounds& bounds,
                                                              std::span<const SlotStopEgress> egress,
                                                              std::uint32_t slot_count) {
  std::vector<std::vector<std::uint32_t>> out;
  for (std::size_t k = 0; k < bounds.earliest.size(); ++k) {
    std::vector<std::uint32_t> slots(slot_count, kUnreached);
    for (const SlotStopEgress& e : egress) {
      if (access_only_at(bounds, k, e.stop)) continue;
      auto& s = at(slots, e.slot);
      s = std::min(s, saturating_add(at(bounds.earliest[k], e.stop), e.seconds));
    }
    out.push_back(std::move(slots));
  }
  return out;
}

// [100, kUnreached, 140] gives 140.
std::uint32_t slot_floor(std::span<const std::uint32_t> fastest) {
  std::uint32_t floor = 0;
  bool reached = false;
  for (std::uint32_t f : fastest)
    if (f != kUnreached) {
      floor = std::max(floor, f);
      reached = true;
    }
  return reached ? floor : kUnreached;
}

// earliest 100, floor 140 and max_slower 60 give 200; earliest 150 gives 210.
std::vector<std::uint32_t> stop_bounds(std::span<const std::uint32_t> earliest, std::uint32_t max_slower,
                                       std::uint32_t floor) {
  std::vector<std::uint32_t> out(earliest.size());
  for (std::size_t s = 0; s < earliest.size(); ++s)
    out[s] = earliest[s] == kUnreached ? kUnreached : saturating_add(std::max(earliest[s], floor), max_slower);
  return out;
}

void raise_to_following_passes(McBounds& bounds, std::vector<std::uint32_t>& floors) {
  require(floors.size() == bounds.earliest.size(), "one floor per pass");
  // Walks from the last pass back, so each pass takes the maximum over every pass after it,
  // already raised: floors [100, 120, 90] become [120, 120, 90].
  for (std::size_t k = floors.size(); k-- > 1;) {
    floors[k - 1] = std::max(floors[k - 1], floors[k]);
    const auto& later = bounds.earliest[k];
    auto& earlier = bounds.earliest[k - 1];
    for (std::size_t s = 0; s < earlier.size(); ++s) earlier[s] = std::max(earlier[s], later[s]);
  }
}

}  // namespace pelmor
