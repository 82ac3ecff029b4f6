// The exhaustive time-emissions oracle: the exact Pareto set of (arrival, grams) between seed and target stops for
// one departure, trying every finite-factor trip through every reached stop against every label. Slow by design;
// it verifies the multicriteria routers on small networks and samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../geometry.h"
#include "../pool.h"
#include "../transfers.h"
#include "query.h"
#include "tbtr/view.h"

namespace pelmor {

struct ParetoPoint {
  std::uint32_t arrival;
  double grams;         // the running sum rounded to the microgram after every ride
  std::uint32_t rides;  // the fewest rides reaching this point, 1 .. max_transfers + 1
  friend bool operator==(const ParetoPoint&, const ParetoPoint&) = default;
};

// Points sorted by arrival, then grams: arrivals strictly increase and grams strictly decrease along the list.
// Footpaths are relaxed once after every ride and never before the first; targets add their seconds. Throws
// Stopped when `poll`, asked before each reached stop is scanned, answers true.
std::vector<ParetoPoint> exhaustive_pareto_set(const DayView& view, const Timetable& timetable,
                                               const Transfers& footpaths, const TripGeometry& distances,
                                               std::span<const double> factors, std::uint32_t departure,
                                               std::span<const StopSeconds> seeds,
                                               std::span<const StopSeconds> targets, std::uint8_t max_transfers,
                                               const StopPoll& poll = {});

}  // namespace pelmor
