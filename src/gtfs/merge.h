// Merging parsed feeds into one Feed whose records carry the index of the feed they came from.
#pragma once

#include <cstdint>

#include "../core/result.h"
#include "read.h"

namespace pelmor::gtfs {

// Appends one parsed feed under `feed_index`: stops, routes and trips each in byte-wise order of their
// identifier, references resolved within the feed, each trip's stop times sorted (stably) by stop_sequence.
Status<GtfsError> merge_feed(Feed& feed, std::uint16_t feed_index, ParsedFeed parsed);

}  // namespace pelmor::gtfs
