// The quick search of a McTBTR profile, before its first pass: a journey of the first departure by arrival alone,
// among the rides the search itself takes, so that the search has a result to prune against from the start.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "../query.h"
#include "engine.h"

namespace pelmor {

// The workspace's seed_reached of a view entry not boarded yet.
inline constexpr std::uint16_t kNotBoarded = 65535;

// A journey that the quick search found: its arrival at a destination, egress included, and its grams.
struct QuickJourney {
  std::uint32_t arrival;
  double grams;
};

// Both searches read the workspace's to_target, which must hold seconds_to_targets of the query's egress, take at
// most `rounds` rides, and leave the workspace's seed lists as they found them.

// A journey leaving at `departure` by the same boardings, changes and walks as the search, within the same bounds
// (the first pass's, or null for none) and rides. The search must then return it or one no later and no dirtier:
// wherever a bag rejects one of its labels, the label that beats it must be able to go on the same way. Two cannot:
// an access label neither walks nor ends a journey (so the journey keeps away from stops where one came as early),
// and a label that came on foot does not walk again (so the journey walks only over footpaths that compose with
// every walk into their start: then the ride before such a walk reaches on one footpath wherever the rejected label
// walked).
std::optional<QuickJourney> quick_journey(const McTbtrEngine& engine, McTbtrWorkspace& workspace,
                                          const TransitQuery& query, std::uint32_t rounds,
                                          const std::vector<std::uint32_t>* bound, std::uint32_t departure);

// Whether a journey of at most as many rides, leaving at `departure` or later, reaches a destination at all, by
// arrival alone over every change at a stop (the set's changes are some of them) and every walk after a ride:
// round by round, the earliest position each trip is boarded at and the earliest time each stop is ridden to and
// boarded from. Asked when the quick search finds nothing: with no journey the search would try every label in
// vain.
bool any_journey(const McTbtrEngine& engine, McTbtrWorkspace& workspace, const TransitQuery& query,
                 std::uint32_t rounds, std::uint32_t departure);

}  // namespace pelmor
