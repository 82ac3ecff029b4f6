// A journey as every router hands it over: legs from the origin to the destination, the time the origin is left
// and the arrival at the destination (egress included).
#pragma once

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

namespace pelmor {

// Values are the leg kinds' order in the journey dictionaries; not the label or token order.
enum class JourneyLegKind : std::uint16_t { Access = 0, Transit = 1, Transfer = 2, Egress = 3 };

// One tagged record for every kind. Fields a kind does not use stay 0:
//   Access, Egress: stop (in from_stop), departure, arrival
//   Transit: board_position, alight_position, trip, board stop (from_stop), alight stop (to_stop), departure, arrival
//   Transfer: from_stop, to_stop, departure, arrival
struct JourneyLeg {
  JourneyLegKind kind = JourneyLegKind::Access;
  std::uint16_t board_position = 0;
  std::uint16_t alight_position = 0;
  std::uint32_t trip = 0;  // timetable trip
  std::uint32_t from_stop = 0;
  std::uint32_t to_stop = 0;
  std::uint32_t departure = 0;
  std::uint32_t arrival = 0;

  static JourneyLeg access(std::uint32_t stop, std::uint32_t departure, std::uint32_t arrival) {
    return {JourneyLegKind::Access, 0, 0, 0, stop, 0, departure, arrival};
  }
  static JourneyLeg transit(std::uint16_t board_position, std::uint16_t alight_position, std::uint32_t trip,
                            std::uint32_t board_stop, std::uint32_t alight_stop, std::uint32_t departure,
                            std::uint32_t arrival) {
    return {JourneyLegKind::Transit, board_position, alight_position, trip, board_stop, alight_stop, departure, arrival};
  }
  static JourneyLeg transfer(std::uint32_t from, std::uint32_t to, std::uint32_t departure, std::uint32_t arrival) {
    return {JourneyLegKind::Transfer, 0, 0, 0, from, to, departure, arrival};
  }
  static JourneyLeg egress(std::uint32_t stop, std::uint32_t departure, std::uint32_t arrival) {
    return {JourneyLegKind::Egress, 0, 0, 0, stop, 0, departure, arrival};
  }

  // The stop of an Access or Egress leg.
  std::uint32_t stop() const { return from_stop; }
  std::uint32_t board_stop() const { return from_stop; }
  std::uint32_t alight_stop() const { return to_stop; }

  friend bool operator==(const JourneyLeg&, const JourneyLeg&) = default;
};

struct Journey {
  std::vector<JourneyLeg> legs;  // origin first
  std::uint32_t departure = 0;   // the latest time the origin can be left
  std::uint32_t arrival = 0;

  std::uint32_t rides() const {
    std::uint32_t n = 0;
    for (const auto& l : legs) n += l.kind == JourneyLegKind::Transit;
    return n;
  }
  friend bool operator==(const Journey&, const Journey&) = default;
};

// The order the multicriteria products return journeys in: departure, then arrival, then rides.
inline void sort_journeys(std::vector<Journey>& journeys) {
  std::stable_sort(journeys.begin(), journeys.end(), [](const Journey& a, const Journey& b) {
    const std::uint32_t ra = a.rides(), rb = b.rides();
    return std::tie(a.departure, a.arrival, ra) < std::tie(b.departure, b.arrival, rb);
  });
}

}  // namespace pelmor
