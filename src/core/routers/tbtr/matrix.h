// The trip-based query of one origin that records, besides the times, a winner for every (stop, number of rides)
// and keeps every queued segment, so that each winner can be walked back to the origin and priced. Ties between
// equal arrivals, and between two boardings of one trip at one position in one round, are settled in the
// round-based engine's canonical order: the later departure from the origin wins, then the smaller token list read
// from the stop back to the origin. Rides are named by timetable trip and day shift, never by view entry, so the
// same journey yields the same tokens in both engines.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../query.h"
#include "../tokens.h"
#include "engine.h"

namespace pelmor {

// Seconds of the footpath a -> b in the engine's footpaths (the first such edge), 0 when there is none.
std::uint32_t footpath_duration(const Transfers& transfers, std::uint32_t from, std::uint32_t to);

// Fills `scratch` (prepared for this origin) for one departure. It may be called again on the same scratch, for
// the same origin, with an earlier departure: every table carries over, so a call only improves on what the later
// departures reached, and at an equal time the chain with the later departure keeps its winner.
void tbtr_matrix_row(const TbtrEngine& engine, std::uint32_t departure, std::span<const StopSeconds> access,
                     QueryScratch& scratch);

// Appends the tokens of the chain that ends with segment g left at `position`; returns the chain's departure.
std::uint32_t segment_chain_key(const TbtrEngine& engine, const QueryScratch& scratch, std::uint32_t g,
                                std::uint16_t position, std::vector<CanonicalToken>& key);

// Appends the tokens of the winner of (stop, slot); returns its departure.
std::uint32_t tbtr_canonical_key(const TbtrEngine& engine, const QueryScratch& scratch, std::uint32_t stop,
                                 std::uint32_t slot, std::vector<CanonicalToken>& key);

// The tokens and departure, and the ready time at the boarding stop, of boarding `record` (its entry and board
// position set) before it is queued.
std::uint32_t boarding_key(const TbtrEngine& engine, const QueryScratch& scratch, const TripSegment& record,
                           std::vector<CanonicalToken>& key);
std::uint32_t boarding_ready_time(const TbtrEngine& engine, const QueryScratch& scratch, const TripSegment& record);

// Queues `record` (its entry and board position set) in round k, or lets it take over the boarding already queued
// for its entry in this round when it boards earlier, or ties and precedes it canonically.
void tbtr_tie_break(const TbtrEngine& engine, QueryScratch& scratch, std::uint32_t k, const TripSegment& record);

}  // namespace pelmor
