#include "quick_search.h"

#include <algorithm>
#include <functional>

#include "../../invariant.h"
#include "boarding.h"
#include "grams.h"

namespace pelmor {

namespace {

// Every row leaving a stop: the quick searches board without the ride bound.
constexpr auto no_skip = [](std::uint32_t) { return false; };

class QuickSearch {
 public:
  QuickSearch(const McTbtrEngine& engine, McTbtrWorkspace& workspace, const TransitQuery& query,
              std::uint32_t rounds, const std::vector<std::uint32_t>* bound)
      : e_(engine), w_(workspace), q_(query), rounds_(rounds), bound_(bound) {
    for (const StopSeconds& eg : q_.egress) egress_most_ = std::max(egress_most_, eg.seconds);
  }

  // Best first by boarding time plus three times the seconds bound of the boarding stop, until that passes the
  // best arrival found: the bound is loose (real journeys take two or three times as long), and an exact best-first
  // search, to the earliest arrival, spent more than its better journey saved. A trip boarded at some position
  // makes its later trips there no better (times never fall along a row), and a stop reached on foot is walked
  // from only when reached earlier than before.
  std::optional<QuickJourney> journey(std::uint32_t departure) {
    std::uint32_t best = kNoPath;
    double best_grams = 0.0;
    bool found = false;
    // A label at `stop`: a result where the stop is a destination; worth going on from while it may beat the best.
    // Not where an access label is as early: that one rejects it from the bag and can neither walk nor end there.
    auto reach = [&](std::uint32_t stop, std::uint32_t arrival, double grams) {
      const std::uint32_t to = w_.to_target[stop];
      if (to == kNoPath || saturating_add(arrival, to) > best || arrival >= w_.seed_access[stop]) return false;
      const std::uint32_t egress = egress_at(stop);
      if (egress != kNoPath) {
        const std::uint32_t at_target = saturating_add(arrival, egress);
        if (at_target < best || (at_target == best && (!found || grams < best_grams))) {
          found = true;
          best = at_target;
          best_grams = grams;
        }
      }
      return true;
    };
    auto& heap = w_.seed_heap;
    auto& segments = w_.seed_segments;
    auto board = [&](std::uint32_t entry, std::uint16_t position, double grams, std::uint8_t rides) {
      if (!boardable_factor(e_.entry_rides[entry].factor)) return;
      const std::uint16_t before = w_.seed_reached[entry];
      if (before <= position) return;
      const McTbtrEngine::EntryScan& scan = e_.entry_scans[entry];
      const std::uint32_t departs = shifted(scan.times[position].departure, scan.shift);
      const std::uint32_t to = w_.to_target[scan.stops[position]];
      if (saturating_add(departs, to) > best) return;
      heap.emplace_back(std::uint64_t{departs} + 3 * std::uint64_t{to}, static_cast<std::uint32_t>(segments.size()));
      std::push_heap(heap.begin(), heap.end(), std::greater<>{});
      segments.push_back({grams, entry, position, before, rides});
      mark_reached(entry, position);
    };
    // As the search's queue_from_stop, the first boardable trip of each row only.
    auto board_from = [&](std::uint32_t stop, std::uint32_t time, double grams, std::uint8_t rides) {
      for_each_first_boardable(e_, stop, time, no_skip, [&](std::uint32_t entry, std::uint16_t position) {
        board(entry, position, grams, rides);
      });
    };
    heap.clear();
    segments.clear();
    for (const StopSeconds& a : q_.access) {
      std::uint32_t& access = w_.seed_access[a.stop];
      access = std::min(access, saturating_add(departure, a.seconds));
    }
    for (const StopSeconds& a : q_.access) {
      const std::uint32_t arrival = saturating_add(departure, a.seconds);
      if (!out_of_bound(a.stop, arrival)) board_from(a.stop, arrival, 0.0, 1);
    }
    while (!heap.empty() && heap.front().first <= best) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
      const McTbtrWorkspace::SeedSegment seg = segments[heap.back().second];
      heap.pop_back();
      const McTbtrEngine::EntryScan& entry = e_.entry_scans[seg.entry];
      const std::uint32_t end = std::min<std::uint32_t>(entry.length, std::uint32_t{seg.to} + 1);
      const bool on = seg.rides < rounds_;  // the last round neither changes nor walks on
      const auto rides = static_cast<std::uint8_t>(seg.rides + 1);
      for (std::uint32_t j = seg.from + 1u; j < end; ++j) {
        const std::uint32_t arrival = shifted(entry.times[j].arrival, entry.shift);
        if (arrival > best) break;
        const std::uint32_t x = entry.stops[j];
        if (out_of_bound(x, arrival)) continue;
        const auto pj = static_cast<std::uint16_t>(j);
        const double grams = ride_grams_keyed(seg.grams, entry.distances, entry.factor, seg.from, pj).grams;
        if (!reach(x, arrival, grams)) continue;
        if (on)
          for (const TripTransfer& t : e_.set->transfers_from(seg.entry, pj)) board(t.trip, t.position, grams, rides);
        const Transfers& paths = *e_.transfers;
        for (std::uint32_t k = paths.offsets[x]; k < paths.offsets[std::size_t{x} + 1]; ++k) {
          if (!e_.composing[k]) continue;
          const Transfer& f = paths.edges[k];
          const std::uint32_t walked = saturating_add(arrival, f.duration);
          if (out_of_bound(f.to, walked) || !reach(f.to, walked, grams)) continue;
          if (!on || walked >= w_.seed_walked[f.to]) continue;
          if (w_.seed_walked[f.to] == kNoPath) w_.seed_walked_touched.push_back(f.to);
          w_.seed_walked[f.to] = walked;
          board_from(f.to, walked, grams, rides);
        }
      }
    }
    clear_seed_marks();
    for (const StopSeconds& a : q_.access) w_.seed_access[a.stop] = kNoPath;
    if (!found) return std::nullopt;
    return QuickJourney{best, best_grams};
  }

  bool any_journey(std::uint32_t departure) {
    auto ends = [&](std::uint32_t stop) { return egress_at(stop) != kNoPath; };
    auto& now = w_.seed_segments;
    auto& next = w_.seed_next;
    now.clear();
    next.clear();
    auto board_from = [&](std::uint32_t stop, std::uint32_t time) {
      if (time >= w_.seed_walked[stop]) return;
      if (w_.seed_walked[stop] == kNoPath) w_.seed_walked_touched.push_back(stop);
      w_.seed_walked[stop] = time;
      for_each_first_boardable(e_, stop, time, no_skip, [&](std::uint32_t entry, std::uint16_t position) {
        if (w_.seed_reached[entry] <= position) return;
        next.push_back({0.0, entry, position, w_.seed_reached[entry], 0});
        mark_reached(entry, position);
      });
    };
    for (const StopSeconds& a : q_.access) board_from(a.stop, saturating_add(departure, a.seconds));
    bool found = false;
    for (std::uint32_t r = 1; r <= rounds_ && !next.empty() && !found; ++r) {
      std::swap(now, next);
      next.clear();
      const bool on = r < rounds_;
      for (std::size_t i = 0; i < now.size() && !found; ++i) {
        const McTbtrWorkspace::SeedSegment seg = now[i];
        const McTbtrEngine::EntryScan& entry = e_.entry_scans[seg.entry];
        const std::uint32_t end = std::min<std::uint32_t>(entry.length, std::uint32_t{seg.to} + 1);
        for (std::uint32_t j = seg.from + 1u; j < end && !found; ++j) {
          const std::uint32_t arrival = shifted(entry.times[j].arrival, entry.shift);
          const std::uint32_t x = entry.stops[j];
          if (w_.to_target[x] == kNoPath || arrival >= w_.seed_rode[x]) continue;
          if (w_.seed_rode[x] == kNoPath) w_.seed_rode_touched.push_back(x);
          w_.seed_rode[x] = arrival;
          found = ends(x);
          if (on) board_from(x, arrival);
          for (const Transfer& f : e_.transfers->from(x)) {
            if (w_.to_target[f.to] == kNoPath) continue;
            found = found || ends(f.to);
            if (on) board_from(f.to, saturating_add(arrival, f.duration));
          }
        }
      }
    }
    clear_seed_marks();
    for (std::uint32_t s : w_.seed_rode_touched) w_.seed_rode[s] = kNoPath;
    w_.seed_rode_touched.clear();
    return found;
  }

 private:
  // The egress seconds of `stop` if it is a destination (the least, listed twice), else kNoPath.
  std::uint32_t egress_at(std::uint32_t stop) const {
    std::uint32_t seconds = kNoPath;
    if (w_.to_target[stop] > egress_most_) return seconds;  // a destination's bound is at most its egress
    for (const StopSeconds& eg : q_.egress)
      if (eg.stop == stop) seconds = std::min(seconds, eg.seconds);
    return seconds;
  }

  // A trip boarded at `position` makes its row's later trips there no better (times never fall along a row).
  void mark_reached(std::uint32_t entry, std::uint16_t position) {
    const std::uint32_t end = e_.view.row_offsets[std::size_t{e_.view.entry_rows[entry]} + 1];
    for (std::uint32_t u = entry; u < end && w_.seed_reached[u] > position; ++u) {
      if (w_.seed_reached[u] == kNotBoarded) w_.seed_touched.push_back(u);
      w_.seed_reached[u] = position;
    }
  }

  void clear_seed_marks() {
    for (std::uint32_t u : w_.seed_touched) w_.seed_reached[u] = kNotBoarded;
    w_.seed_touched.clear();
    for (std::uint32_t s : w_.seed_walked_touched) w_.seed_walked[s] = kNoPath;
    w_.seed_walked_touched.clear();
  }

  bool out_of_bound(std::uint32_t stop, std::uint32_t arrival) const {
    return bound_ != nullptr && at(*bound_, stop) < arrival;
  }

  const McTbtrEngine& e_;
  McTbtrWorkspace& w_;
  const TransitQuery& q_;
  std::uint32_t rounds_;
  const std::vector<std::uint32_t>* bound_;
  std::uint32_t egress_most_ = 0;  // the longest egress
};

}  // namespace

std::optional<QuickJourney> quick_journey(const McTbtrEngine& engine, McTbtrWorkspace& workspace,
                                          const TransitQuery& query, std::uint32_t rounds,
                                          const std::vector<std::uint32_t>* bound, std::uint32_t departure) {
  return QuickSearch(engine, workspace, query, rounds, bound).journey(departure);
}

bool any_journey(const McTbtrEngine& engine, McTbtrWorkspace& workspace, const TransitQuery& query,
                 std::uint32_t rounds, std::uint32_t departure) {
  return QuickSearch(engine, workspace, query, rounds, nullptr).any_journey(departure);
}

}  // namespace pelmor
