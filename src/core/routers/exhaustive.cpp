/*
 * Finds by exhaustive label search every Pareto-optimal pair of arrival time and grams emitted
 * from the seeds within max_transfers + 1 rides. Each round rides every boardable trip from the
 * labels that were new in the previous round, keeps the ride arrivals that enter a stop's
 * all-rounds front, adds one footpath hop from them, and makes those new labels the next frontier.
 * Target arrivals feed one result front, each recorded with its round so the points can report
 * their rides, sorted by arrival, then grams.
 */
#include "exhaustive.h"

#include <algorithm>
#include <cmath>

#include "../invariant.h"
#include "mcraptor/bag.h"

namespace pelmor {

namespace {

struct TimeGrams {
  std::uint32_t arrival;
  double grams;
};

// The one Pareto rule of the oracle: a label no better in either criterion than a held one (exact duplicates
// included) is refused; an admitted label removes every label it is at least as good as.
using ParetoList = std::vector<TimeGrams>;

// Against a held (600 s, 50 g): (600, 50) is refused, (700, 40) is kept beside it, and (500, 50)
// is admitted and removes it.
bool pareto_insert(ParetoList& list, std::uint32_t arrival, double grams) {
  for (const TimeGrams& l : list)
    if (l.arrival <= arrival && l.grams <= grams) return false;
  std::erase_if(list, [&](const TimeGrams& l) { return l.arrival >= arrival && l.grams >= grams; });
  list.push_back({arrival, grams});
  return true;
}

// Rounds to six decimals, whole micrograms, so sums that differ only in their last bits compare
// equal in the fronts.
double to_microgram(double grams) { return std::round(grams * 1000000.0) / 1000000.0; }

struct RidesOf {
  double grams;
  std::uint32_t arrival;
  std::uint32_t round;
};

struct Hop {
  std::uint32_t to;
  std::uint32_t arrival;
  double grams;
};

}  // namespace

std::vector<ParetoPoint> exhaustive_pareto_set(const DayView& view, const Timetable& timetable,
                                               const Transfers& footpaths, const TripGeometry& distances,
                                               std::span<const double> factors, std::uint32_t departure,
                                               std::span<const StopSeconds> seeds,
                                               std::span<const StopSeconds> targets, std::uint8_t max_transfers,
                                               const StopPoll& poll) {
  const std::uint32_t n = timetable.stop_count;
  // frontier holds the labels new in the last round, best each stop's front over all rounds, fresh
  // this round's admissions to best, scanned this round's unrounded ride arrivals.
  std::vector<ParetoList> frontier(n), best(n), fresh(n), scanned(n);
  for (const StopSeconds& s : seeds) {
    const std::uint32_t t = saturating_add(departure, s.seconds);
    pareto_insert(at(frontier, s.stop), t, 0.0);
    pareto_insert(at(best, s.stop), t, 0.0);
  }
  ParetoList result;
  std::vector<RidesOf> rides_of;
  std::vector<Hop> hops;

  // Wider than u8: max_transfers 255 means 256 rounds.
  const std::uint32_t rounds = std::uint32_t{max_transfers} + 1;
  for (std::uint32_t k = 1; k <= rounds; ++k) {
    for (auto& l : scanned) l.clear();
    for (std::uint32_t i = 0; i < n; ++i) {
      if (frontier[i].empty()) continue;
      stop_if_asked(poll);
      for (const PatternStop& ps : timetable.patterns_at(i)) {
        const PatternRows& rows = at(view.pattern_rows, ps.pattern);
        for (const auto& r : {rows.same_day, rows.previous_day}) {
          if (!r) continue;
          const RowTimes row = row_times(view, timetable, *r);
          // Boarding at the last position of a pattern leaves no stop to alight at.
          if (std::uint32_t{ps.position} + 1 >= row.length()) continue;
          for (std::uint32_t e = row.begin; e < row.end; ++e) {
            const std::uint32_t trip = view.entry_trips[e];
            const double factor = at(factors, trip);
            if (!boardable_factor(factor)) continue;
            const StopTime* times = row.times_of(trip);
            std::uint32_t d = times[ps.position].departure;
            if (d < row.shift) continue;  // a previous-day trip that leaves here before midnight
            d -= row.shift;
            const auto dist = distances.distances_of(trip);
            for (const TimeGrams& label : frontier[i]) {
              // A label boards only trips departing at or after its arrival; no change time is
              // added.
              if (label.arrival > d) continue;
              for (std::uint32_t j = std::uint32_t{ps.position} + 1; j < row.length(); ++j) {
                const double g = ride_grams(label.grams, dist, factor, ps.position, static_cast<std::uint16_t>(j));
                pareto_insert(scanned[row.stops[j]], times[j].arrival - row.shift, g);
              }
            }
          }
        }
      }
    }

    for (auto& l : fresh) l.clear();
    for (std::uint32_t s = 0; s < n; ++s)
      for (const TimeGrams& l : scanned[s]) {
        // Only ride arrivals that best admits become fresh, so a label already held at a stop is
        // not expanded again.
        const double g = to_microgram(l.grams);
        if (pareto_insert(best[s], l.arrival, g)) pareto_insert(fresh[s], l.arrival, g);
      }

    // Every hop of the round is listed before any is inserted, so walks never chain.
    hops.clear();
    for (std::uint32_t s = 0; s < n; ++s) {
      if (fresh[s].empty()) continue;
      for (const TimeGrams& l : fresh[s])
        for (const Transfer& f : footpaths.from(s)) hops.push_back({f.to, saturating_add(l.arrival, f.duration), l.grams});
    }
    // Hops enter fresh only after the listing, so they ride next round but are not walked on in
    // this one.
    for (const Hop& h : hops) {
      const double g = to_microgram(h.grams);
      if (pareto_insert(at(best, h.to), h.arrival, g)) pareto_insert(fresh[h.to], h.arrival, g);
    }

    // fresh now holds the old frontier, which the next round clears before use.
    std::swap(frontier, fresh);

    for (const StopSeconds& t : targets)
      for (const TimeGrams& l : at(frontier, t.stop)) {
        const double g1 = to_microgram(l.grams);
        // Rounding a rounded value need not return it unchanged, so the front holds g2 while
        // rides_of keeps g1 with round k.
        const double g2 = to_microgram(g1);
        const std::uint32_t a = saturating_add(l.arrival, t.seconds);
        if (!pareto_insert(result, a, g2)) continue;
        std::erase_if(rides_of, [&](const RidesOf& r) { return r.arrival >= a && r.grams >= g1; });
        rides_of.push_back({g1, a, k});
      }
  }

  std::vector<ParetoPoint> points;
  points.reserve(result.size());
  for (const TimeGrams& p : result) {
    // A point takes the smallest round among the records with its arrival whose g1, rounded again,
    // equals its grams.
    std::uint32_t rides = 0;
    bool found = false;
    // A point holds its recorded grams rounded once more: from a few thousand tonnes on, that can move them by a
    // microgram.
    for (const RidesOf& r : rides_of)
      if (r.arrival == p.arrival && to_microgram(r.grams) == p.grams && (!found || r.round < rides)) {
        rides = r.round;
        found = true;
      }
    require(found, "every frontier point was recorded with its rides");
    points.push_back({p.arrival, p.grams, rides});
  }
  for (const ParetoPoint& p : points) require(!std::isnan(p.grams), "grams are finite");
  std::stable_sort(points.begin(), points.end(), [](const ParetoPoint& a, const ParetoPoint& b) {
    if (a.arrival != b.arrival) return a.arrival < b.arrival;
    return a.grams < b.grams;
  });
  return points;
}

}  // namespace pelmor
