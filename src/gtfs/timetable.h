// Timetable assembly from the merged feed: one-sided stop times completed, blank ones interpolated, trips grouped
// into patterns by route and stop sequence, and trips that cannot be used quarantined instead of failing the import.
#pragma once

#include <cstdint>
#include <vector>

#include "../core/result.h"
#include "../core/timetable.h"
#include "read.h"
#include "service.h"

namespace pelmor::gtfs {

struct QuarantinedTrip {
  GtfsError error;     // UntimedStopTime, or Timetable with TimesGoBackwards or TooManyStops
  std::uint32_t trip;  // merged feed trip index
};

// Field order is the serialised order; the two reports are build diagnostics and are not saved.
struct FeedTimetable {
  Timetable timetable;  // trip_sources are merged feed trip indices
  ServiceCalendar services;
  std::vector<QuarantinedTrip> quarantined;  // in feed trip order
  std::vector<std::uint32_t> interpolated;   // feed trips whose blank stop times were filled, in feed trip order
};

// Fails only on a structural error of the timetable builder.
Result<FeedTimetable, GtfsError> assemble_timetable(const Feed& feed);

}  // namespace pelmor::gtfs
