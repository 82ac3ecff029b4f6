// The network value that a TransportNetwork instance owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "../core/transfers.h"
#include "../gtfs/read.h"
#include "../gtfs/timetable.h"

namespace pelmor {

// A raw stop_id: its first stop index, and whether several feeds have a stop of that id.
struct StopLookupEntry {
  bool ambiguous = false;
  std::uint32_t stop = 0;
};

using StopLookup = std::unordered_map<std::string, StopLookupEntry>;
using IndexLookup = std::unordered_map<std::string, std::uint32_t>;

struct Network {
  gtfs::Feed feed;
  gtfs::FeedTimetable timetable;
  Transfers transfers;  // installed footpaths
  // Identifier lookups: rebuilt by every constructor, never stored.
  StopLookup stop_lookup;              // raw stop_id
  IndexLookup qualified_stop_lookup;   // "<feed_index>:<stop_id>"
  IndexLookup trip_lookup;             // public trip id -> timetable trip
  std::uint64_t streets_bytes_read = 0;
};

struct NetworkLookups {
  StopLookup stop_lookup;
  IndexLookup qualified_stop_lookup;
  IndexLookup trip_lookup;
};

// The three lookups of a feed and its timetable.
NetworkLookups rebuild_lookups(const gtfs::Feed& feed, const gtfs::FeedTimetable& timetable);

}  // namespace pelmor
