// Time bounds for the max_slower option of the multicriteria searches: a time-only earliest-arrival search per
// departure pass over exactly the trips those searches may board (finite factors), and the fastest destination
// arrivals derived from it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../pool.h"
#include "../timetable.h"
#include "../transfers.h"
#include "query.h"
#include "tbtr/view.h"

namespace pelmor {

// Per departure (in the order given) the earliest arrival at every stop with at most min(max_transfers, 254) + 1
// rides; kUnreached for unreached stops. Access stops hold their access arrival unless a ride reaches them sooner,
// and are not walked on from.
struct McBounds {
  std::vector<std::vector<std::uint32_t>> earliest;
  // Per departure the access stops that no ride reaches before their access arrival. No journey ends at such a stop
  // then (a ride arriving there later is turned away by the access label, and an access label is never a result), so
  // the fastest destination arrivals leave them out: a walk to a stop and on to the destination is no journey.
  std::vector<std::vector<std::uint32_t>> access_only;
};

// Throws Stopped when `poll`, asked before each departure, answers true.
McBounds compute_mc_bounds(const DayView& view, const Timetable& timetable, const Transfers& transfers,
                           std::span<const double> factors, const TransitQuery& query,
                           std::span<const std::uint32_t> departures, const StopPoll& poll = {});

// Per departure the fastest arrival over the query's egress entries, by journeys with a ride; kUnreached when none
// is reached.
std::vector<std::uint32_t> fastest_target_arrivals(const McBounds& bounds, std::span<const StopSeconds> egress);

struct SlotStopEgress {
  std::uint32_t slot;
  std::uint32_t stop;
  std::uint32_t seconds;
};

// The destination slots of stop mode: one per distinct stop in first-occurrence order, repeated stops share it.
struct StopSlots {
  std::vector<std::uint32_t> stop_slots;        // per stop: 1-based slot, 0 for none
  std::vector<std::uint32_t> destination_slot;  // per listed destination its slot
  std::uint32_t count = 0;
};

StopSlots stop_slots_of(std::uint32_t stop_count, std::span<const std::uint32_t> destinations);

// Per departure, per slot, the fastest arrival over the slot's egress entries, by journeys with a ride; kUnreached
// for unreached slots.
std::vector<std::vector<std::uint32_t>> fastest_slot_arrivals(const McBounds& bounds,
                                                              std::span<const SlotStopEgress> egress,
                                                              std::uint32_t slot_count);

// The floor of a frontier pass: the highest fastest arrival over the reached slots, kUnreached when none is, so that
// every slot keeps its own journeys.
std::uint32_t slot_floor(std::span<const std::uint32_t> fastest);

// The per-stop bounds of one pass: kUnreached for an unreached stop, else max(earliest, floor) + max_slower,
// saturated. Taking the floor before adding the delay keeps every journey within max_slower of the pass's fastest
// arrival: arrivals never fall along a journey, so a label that passes the bound can still end in time.
std::vector<std::uint32_t> stop_bounds(std::span<const std::uint32_t> earliest, std::uint32_t max_slower,
                                       std::uint32_t floor);

// Raises each pass's earliest arrivals and floor (one per pass, in the search's order, latest departure first) to
// the largest of the passes searched after it, the earlier departures. The searches carry labels and boarding marks
// across passes and rely on no pass's bounds being looser than the pass before's; and a journey that beats one of
// an earlier departure must not be cut, as it arrives within that departure's floor plus max_slower. Both already
// hold where arrivals never rise for an earlier departure; with several access stops they can (a ride back to an
// access stop does not walk on), and an earlier departure then has the later fastest arrival.
void raise_to_following_passes(McBounds& bounds, std::vector<std::uint32_t>& floors);

}  // namespace pelmor
