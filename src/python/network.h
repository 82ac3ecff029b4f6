// The network value that a TransportNetwork instance owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "../core/geometry.h"
#include "../core/id_hash.h"
#include "../core/routers/raptor/search.h"
#include "../core/routers/tbtr/set.h"
#include "../core/transfers.h"
#include "../gtfs/read.h"
#include "../gtfs/timetable.h"
#include "py.h"

namespace pelmor {

// A raw stop_id: its first stop index, and whether several feeds have a stop of that id.
struct StopLookupEntry {
  bool ambiguous = false;
  std::uint32_t stop = 0;
};

// Looked up by std::string_view, without a copy of the key.
using StopLookup = std::unordered_map<std::string, StopLookupEntry, IdHash, std::equal_to<>>;
using IndexLookup = std::unordered_map<std::string, std::uint32_t, IdHash, std::equal_to<>>;

// A trip-transfer set cached for one service date, matched by the date text byte for byte.
struct CachedTransferSet {
  std::string date;
  TransferSet set;
};
struct CachedMcTransferSet {
  std::string date;
  std::uint64_t factor_fingerprint = 0;
  TransferSet set;
};

// A shortcut set's source-departure window (min_departure, max_departure).
using DepartureWindow = std::pair<std::uint32_t, std::uint32_t>;

struct Network {
  gtfs::Feed feed;
  gtfs::FeedTimetable timetable;
  Transfers transfers;  // installed footpaths
  std::optional<Transfers> ultra_transfers;
  std::optional<Transfers> mcultra_transfers;
  std::optional<CachedTransferSet> tbtr_time_transfers;
  std::optional<CachedMcTransferSet> mctbtr_transfers;
  std::optional<TripGeometry> geometry;
  std::optional<LegGeometry> leg_geometry;
  // Identifier lookups: rebuilt by every constructor, never stored.
  StopLookup stop_lookup;              // raw stop_id
  IndexLookup qualified_stop_lookup;   // "<feed_index>:<stop_id>"
  IndexLookup trip_lookup;             // public trip id -> timetable trip
  std::optional<DepartureWindow> ultra_window;    // present exactly with ultra_transfers
  std::optional<DepartureWindow> mcultra_window;  // present exactly with mcultra_transfers
  std::optional<std::uint64_t> mcultra_factor;    // factor fingerprint of mcultra_transfers
  std::uint64_t streets_bytes_read = 0;

  const Timetable& tt() const { return timetable.timetable; }

  // Caches of the single queries, which hold the interpreter lock throughout (so never run two at a time): the
  // search they reuse, and the public stop ids as Python strings, made on first use.
  mutable RaptorSlot query_search;
  mutable std::vector<py::Ref> stop_id_objects;
};

struct NetworkLookups {
  StopLookup stop_lookup;
  IndexLookup qualified_stop_lookup;
  IndexLookup trip_lookup;
};

// The three lookups of a feed and its timetable.
NetworkLookups rebuild_lookups(const gtfs::Feed& feed, const gtfs::FeedTimetable& timetable);

}  // namespace pelmor
