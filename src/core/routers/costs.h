// The costs of a journey rebuilt from a search's back-pointers: distance ridden and walked, emissions, fare and,
// on request, the rides' geometry. Shared by the round-based and trip-based cost code: both walk a journey from its
// destination back to the origin and add up in that order, so the same journey gives bit-equal sums in both.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "../fares.h"
#include "../geometry.h"
#include "../streets/search.h"
#include "../timetable.h"
#include "../transfers.h"
#include "query.h"

namespace pelmor {

// Emission factor per timetable trip, grams CO2e per passenger-kilometre; NaN (0x7FF8000000000000) when unknown.
using TripFactors = std::vector<double>;

// Walking metres of an origin's access link, by stop reached.
using AccessMetres = std::unordered_map<std::uint32_t, double>;

// What a least-cost cell minimises.
enum class CostObjective : std::uint8_t { Emissions, Fare };

// One journey's costs; fields in their column order.
struct JourneyCosts {
  std::optional<std::vector<std::uint8_t>> geometry;  // WKB MultiLineString, one part per ride
  double transit_distance = 0.0;                      // metres ridden
  double walk_distance = 0.0;                         // access + footpaths + egress metres
  double emissions = 0.0;                             // grams; NaN when a ride's factor is not finite
  double fare = 0.0;                                  // NaN without fare tables or when unpriced
  std::uint32_t to = 0;                               // target stop, or destination point
  std::uint32_t travel_time = 0;
  std::uint32_t rides = 0;
};

// What every reconstruction reads besides the search. Shared read-only by the workers of a call.
struct CostInputs {
  const TripGeometry* trip_geometry = nullptr;  // required
  std::span<const double> factors;              // TripFactors
  const LegGeometry* leg_geometry = nullptr;    // null: not installed
  const FareTables* fare_tables = nullptr;      // null: the call has none
  bool geometries = false;                      // asked for
};

// A ridden trip between two positions of its pattern.
struct RideEntry {
  std::uint32_t trip;
  std::uint16_t board;
  std::uint16_t alight;
};

// One polyline per ride, taking the entries from the last to the first: entries recorded from the destination
// backwards come out in journey order.
std::vector<std::vector<Point>> ride_polylines(std::span<const RideEntry> rides, const LegGeometry& geometry);

// Metres of the first footpath from -> to in the set, 0 when there is none.
double footpath_metres(const Transfers& transfers, std::uint32_t from, std::uint32_t to);

// The sums of one journey, fed step by step from its destination back to its origin.
class CostTrail {
 public:
  CostTrail(const Timetable& timetable, const CostInputs& inputs) : timetable_(timetable), inputs_(inputs) {}

  // A ride of `trip` (of the day `shift` seconds before the queried one) from position board to alight, between
  // these stops.
  void ride(std::uint32_t trip, std::uint32_t shift, std::uint16_t board, std::uint16_t alight,
            std::uint32_t board_stop, std::uint32_t alight_stop);
  void walk(double metres) { walk_ += metres; }
  // Walks the access link's metres at the stop where the journey starts, when the map holds it.
  void access(const AccessMetres* access, std::uint32_t stop);

  // The finished record, to = `to`, travel_time 0: geometry (when asked for and installed), the fare of the rides
  // in journey order (NaN without tables), emissions NaN after a non-finite factor.
  JourneyCosts finish(std::uint32_t to);

 private:
  const Timetable& timetable_;
  const CostInputs& inputs_;
  double transit_ = 0.0, walk_ = 0.0, emissions_ = 0.0;
  bool factors_finite_ = true;
  std::uint32_t rides_ = 0;
  std::vector<RideEntry> ride_entries_;  // destination first; only with geometries
  std::vector<FareLeg> fare_legs_;       // destination first; only with fare tables
};

// The state the least-cost candidates of one origin are kept in across its departure passes: per target, the
// earliest arrival offered with at most r rides (rounds + 1 values each) and the cell kept so far.
struct LeastCostCells {
  std::uint32_t width = 0;  // rounds + 1
  std::vector<std::uint32_t> best;
  std::vector<std::optional<JourneyCosts>> cells;

  LeastCostCells(std::size_t targets, std::uint32_t rounds)
      : width(rounds + 1), best(targets * width, kUnreached), cells(targets) {}
  std::span<std::uint32_t> best_of(std::size_t target) {
    return std::span(best).subspan(target * width, width);
  }
};

// The egress link of a destination point reached first: arrival(stop) at the link's stop plus its seconds, links
// whose stop is unreached (kUnreached) or whose sum reaches kUnreached skipped, the earlier link on equal sums.
struct LinkArrival {
  const ReachedStop* link;
  std::uint32_t arrival;  // at the point
};
template <class ArrivalAt>
std::optional<LinkArrival> first_link_arrival(std::span<const ReachedStop> links, ArrivalAt&& arrival_at) {
  std::optional<LinkArrival> out;
  for (const ReachedStop& l : links) {
    const std::uint32_t a = arrival_at(l.stop);
    if (a == kUnreached) continue;
    const std::uint64_t x = std::uint64_t{a} + l.seconds;
    if (x >= kUnreached) continue;
    if (!out || x < out->arrival) out = LinkArrival{&l, static_cast<std::uint32_t>(x)};
  }
  return out;
}

// The egress links of a least-cost row's destination points, indexed by linked stop, for the row's departure passes.
// A pass rescans only the links whose stop's arrival in a round changed since the pass before: a link whose
// arrival did not change sums to no less than the destination's best of that round, which the pass before lowered
// to it at least, so it can neither be a candidate nor tie one. The row's own arrivals are read for the linked
// stops alone, not for every link of every destination.
class DestinationLinks {
 public:
  DestinationLinks(std::span<const std::vector<ReachedStop>> destinations, std::uint32_t rounds);

  // visit(i, r, LinkArrival) per destination i, for the rounds r = 1 .. rounds in order where some link of i
  // changed: the first link of least sum among the changed ones (a candidate when below the round's best). Called
  // after each pass with arrival_at(r, stop), the arrival with exactly r rides (kUnreached: none).
  template <class ArrivalAt, class Visit>
  void pass(ArrivalAt&& arrival_at, Visit&& visit) {
    for (std::uint32_t r = 1; r <= rounds_; ++r) {
      std::uint32_t* seen = seen_.data() + std::size_t{r - 1} * stops_.size();
      for (std::size_t k = 0; k < stops_.size(); ++k) {
        const std::uint32_t a = arrival_at(r, stops_[k]);
        if (a == seen[k]) continue;
        seen[k] = a;
        if (a == kUnreached) continue;
        for (std::uint32_t j = link_offsets_[k]; j < link_offsets_[k + 1]; ++j) {
          const Link& l = links_[j];
          const std::uint64_t x = std::uint64_t{a} + destinations_[l.destination][l.position].seconds;
          if (x >= kUnreached) continue;
          Least& m = least_[std::size_t{l.destination} * rounds_ + (r - 1)];
          if (m.arrival == kUnreached) {
            if (!touched_flag_[l.destination]) {
              touched_flag_[l.destination] = 1;
              touched_.push_back(l.destination);
            }
          } else if (x > m.arrival || (x == m.arrival && l.position > m.position)) {
            continue;
          }
          m = {static_cast<std::uint32_t>(x), l.position};
        }
      }
    }
    std::sort(touched_.begin(), touched_.end());
    for (std::uint32_t i : touched_) {
      touched_flag_[i] = 0;
      for (std::uint32_t r = 1; r <= rounds_; ++r) {
        Least& m = least_[std::size_t{i} * rounds_ + (r - 1)];
        if (m.arrival == kUnreached) continue;
        visit(std::size_t{i}, r, LinkArrival{&destinations_[i][m.position], m.arrival});
        m = Least{};
      }
    }
    touched_.clear();
  }

 private:
  struct Link {
    std::uint32_t destination;
    std::uint32_t position;  // in the destination's list
  };
  struct Least {
    std::uint32_t arrival = kUnreached;
    std::uint32_t position = 0;
  };
  std::span<const std::vector<ReachedStop>> destinations_;
  std::uint32_t rounds_;
  std::vector<std::uint32_t> stops_;         // linked stops, ascending
  std::vector<std::uint32_t> link_offsets_;  // links of stops_[k]: links_[link_offsets_[k] .. link_offsets_[k + 1]]
  std::vector<Link> links_;
  std::vector<std::uint32_t> seen_;  // per round 1 .. rounds and linked stop: the arrival of the pass before
  std::vector<Least> least_;         // per destination and round
  std::vector<std::uint32_t> touched_;
  std::vector<std::uint8_t> touched_flag_;
};

// The candidate rule of the least-cost rows. best holds, per number of rides, the earliest arrival offered so far
// with that many rides or fewer: an arrival is a candidate only when it is strictly earlier (and then lowers the
// entries from `rides` on, also when the candidate is discarded later).
bool lower_least_cost_best(std::span<std::uint32_t> best, std::uint32_t rides, std::uint32_t arrival);

// The candidate's objective; NaN discards it.
double least_cost_objective(const JourneyCosts& costs, CostObjective objective);

// Keeps the candidate when the cell is empty, when its objective is lower, or on an equal objective with a
// strictly shorter travel time. The candidate's objective must not be NaN.
void offer_least_cost(std::optional<JourneyCosts>& cell, JourneyCosts&& candidate, CostObjective objective);

// The filled cells in order.
std::vector<JourneyCosts> filled_cells(std::vector<std::optional<JourneyCosts>>& cells);

// A walk from an origin's coordinate to the target at `position` of the target list.
struct PositionedWalk {
  std::uint32_t position;
  std::uint32_t seconds;
  double metres;
};

// Folds an origin's direct walks into its least-emissions row, whose i-th record answers target position
// positions[i]. A walk within the budget becomes a walking-only record (no rides, no emissions, fare 0 with fare
// tables, NaN without, no geometry) that replaces the record of its own position when that one emits more than
// nothing, or nothing while slower; a position without a record gets it at the end of the row. Matched by
// position, not stop: a stop listed twice gets the same answer at both positions.
void merge_walking_candidates(std::vector<JourneyCosts>& row, std::span<const std::uint32_t> positions,
                              std::span<const PositionedWalk> walks, std::span<const std::uint32_t> targets,
                              std::optional<std::uint32_t> budget, bool have_fares);

}  // namespace pelmor
