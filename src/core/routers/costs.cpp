/*
 * Sums the costs of one journey and selects the candidates that fill an origin's least-cost rows.
 * CostTrail is fed a journey from its destination back to its origin; finish() reverses the
 * recorded rides and fare legs into journey order. DestinationLinks groups all destination egress
 * links by stop once, so each departure pass rescans only stops whose arrival changed. The free
 * functions decide which candidates reach a row's cells, and merge_walking_candidates then folds
 * direct walks into the finished row.
 */
#include "costs.h"

#include <cmath>
#include <limits>
#include <utility>

#include "../invariant.h"

namespace pelmor {

std::vector<std::vector<Point>> ride_polylines(std::span<const RideEntry> rides, const LegGeometry& geometry) {
  std::vector<std::vector<Point>> out;
  out.reserve(rides.size());
  for (auto r = rides.rbegin(); r != rides.rend(); ++r) out.push_back(leg_polyline(geometry, r->trip, r->board, r->alight));
  return out;
}

double footpath_metres(const Transfers& transfers, std::uint32_t from, std::uint32_t to) {
  for (const Transfer& t : transfers.from(from))
    if (t.to == to) return t.meters;
  return 0.0;
}

void CostTrail::ride(std::uint32_t trip, std::uint32_t shift, std::uint16_t board, std::uint16_t alight,
                     std::uint32_t board_stop, std::uint32_t alight_stop) {
  const std::span<const float> distances = inputs_.trip_geometry->distances_of(trip);
  // The difference is taken on the stored 32-bit values, as both engines must give the same bits.
  const float ridden = at(distances, alight) - at(distances, board);
  const double d = static_cast<double>(ridden);
  transit_ += d;
  const double factor = at(inputs_.factors, trip);
  // Metres over 1000 give kilometres for the per-kilometre factor: 2500 m at factor 80 add 200
  // grams. A non-finite factor adds nothing but clears factors_finite_, so finish() reports NaN
  // emissions for the whole journey.
  if (std::isfinite(factor))
    emissions_ += d / 1000.0 * factor;
  else
    factors_finite_ = false;
  if (inputs_.geometries) ride_entries_.push_back({trip, board, alight});
  if (inputs_.fare_tables != nullptr) {
    const auto times = timetable_.trip_stop_times(trip);
    // The boarding departure is moved back by shift onto the queried day's clock; a departure
    // below shift becomes 0 instead of wrapping the unsigned subtraction.
    const std::uint32_t departure = at(times, board).departure;
    const std::uint32_t route = at(timetable_.pattern_routes, at(timetable_.trip_patterns, trip));
    fare_legs_.push_back({route, board_stop, alight_stop, departure < shift ? 0 : departure - shift});
  }
  ++rides_;
}

void CostTrail::access(const AccessMetres* access, std::uint32_t stop) {
  if (access == nullptr) return;
  if (auto it = access->find(stop); it != access->end()) walk_ += it->second;
}

JourneyCosts CostTrail::finish(std::uint32_t to) {
  JourneyCosts out;
  if (inputs_.geometries && inputs_.leg_geometry != nullptr)
    out.geometry = write_wkb_multilinestring(ride_polylines(ride_entries_, *inputs_.leg_geometry));
  out.transit_distance = transit_;
  out.walk_distance = walk_;
  out.emissions = factors_finite_ ? emissions_ : std::numeric_limits<double>::quiet_NaN();
  if (inputs_.fare_tables != nullptr) {
    // Legs were pushed destination first, so they are reversed into journey order before pricing.
    std::vector<FareLeg> legs(fare_legs_.rbegin(), fare_legs_.rend());
    out.fare = price_fare_legs(*inputs_.fare_tables, legs);
  } else {
    out.fare = std::numeric_limits<double>::quiet_NaN();
  }
  out.to = to;
  out.travel_time = 0;
  out.rides = rides_;
  return out;
}

DestinationLinks::DestinationLinks(std::span<const std::vector<ReachedStop>> destinations, std::uint32_t rounds)
    : destinations_(destinations), rounds_(rounds) {
  require(destinations.size() < kUnreached, "destination points fit 32-bit indices");
  std::vector<std::pair<std::uint32_t, Link>> all;
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    require(destinations[i].size() < kUnreached, "a point's links fit 32-bit indices");
    for (std::size_t p = 0; p < destinations[i].size(); ++p)
      all.push_back({destinations[i][p].stop, {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(p)}});
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Builds a compressed layout with one link_offsets_ entry more than stops_. Example: destination
  // 0 linked to stops 5 then 3 and destination 1 to stop 5 sort to 3:(0,1), 5:(0,0), 5:(1,0),
  // giving stops_ [3, 5] and link_offsets_ [0, 1, 3].
  link_offsets_.push_back(0);
  for (const auto& [stop, link] : all) {
    if (stops_.empty() || stops_.back() != stop) {
      if (!stops_.empty()) link_offsets_.push_back(static_cast<std::uint32_t>(links_.size()));
      stops_.push_back(stop);
    }
    links_.push_back(link);
  }
  link_offsets_.push_back(static_cast<std::uint32_t>(links_.size()));
  // With no links the loop leaves [0, 0]; a single 0 keeps link_offsets_ one longer than the empty
  // stops_.
  if (stops_.empty()) link_offsets_.assign(1, 0);
  // seen_ starts at kUnreached, so the first pass treats every reached linked stop as changed.
  seen_.assign(std::size_t{rounds} * stops_.size(), kUnreached);
  least_.assign(destinations.size() * std::size_t{rounds}, Least{});
  touched_flag_.assign(destinations.size(), 0);
}

bool lower_least_cost_best(std::span<std::uint32_t> best, std::uint32_t rides, std::uint32_t arrival) {
  // Only a strictly earlier arrival passes. Example: best [kUnreached, 900, 800], rides 1, arrival
  // 850 gives [kUnreached, 850, 800] and true; 800 stays as it is earlier.
  if (!(arrival < at(best, rides))) return false;
  for (std::size_t j = rides; j < best.size(); ++j)
    if (arrival < best[j]) best[j] = arrival;
  return true;
}

double least_cost_objective(const JourneyCosts& costs, CostObjective objective) {
  return objective == CostObjective::Fare ? costs.fare : costs.emissions;
}

void offer_least_cost(std::optional<JourneyCosts>& cell, JourneyCosts&& candidate, CostObjective objective) {
  if (cell) {
    const double held = least_cost_objective(*cell, objective), offered = least_cost_objective(candidate, objective);
    // A held 120 g in 1800 s gives way to 120 g in 1700 s, but not to 120 g in 1800 s.
    if (!(offered < held || (offered == held && candidate.travel_time < cell->travel_time))) return;
  }
  cell = std::move(candidate);
}

std::vector<JourneyCosts> filled_cells(std::vector<std::optional<JourneyCosts>>& cells) {
  std::vector<JourneyCosts> out;
  for (auto& c : cells)
    if (c) out.push_back(std::move(*c));
  return out;
}

void merge_walking_candidates(std::vector<JourneyCosts>& row, std::span<const std::uint32_t> positions,
                              std::span<const PositionedWalk> walks, std::span<const std::uint32_t> targets,
                              std::optional<std::uint32_t> budget, bool have_fares) {
  require(positions.size() == row.size(), "one target position per record");
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  // record_of maps a target position to its record's index in the row, kNone where none; of
  // records sharing a position, the later wins.
  std::vector<std::size_t> record_of(targets.size(), kNone);
  for (std::size_t i = 0; i < row.size(); ++i) at(record_of, positions[i]) = i;
  for (const PositionedWalk& w : walks) {
    if (budget && w.seconds > *budget) continue;
    JourneyCosts walk;
    walk.to = at(targets, w.position);
    walk.travel_time = w.seconds;
    walk.walk_distance = w.metres;
    walk.fare = have_fares ? 0.0 : std::numeric_limits<double>::quiet_NaN();
    // A record is replaced when it emits more than 0, or emits 0 and is slower: 0 g in 600 s loses
    // to a 540 s walk. NaN emissions fail both tests and the record stays.
    const std::size_t i = at(record_of, w.position);
    // Registering the appended record makes a later walk to the same position compete with it
    // rather than append again.
    if (i == kNone) {
      record_of[w.position] = row.size();
      row.push_back(std::move(walk));
    } else if (row[i].emissions > 0.0 || (row[i].emissions == 0.0 && row[i].travel_time > w.seconds)) {
      row[i] = std::move(walk);
    }
  }
}

}  // namespace pelmor
