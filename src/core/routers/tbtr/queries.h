// The one-to-all and profile queries of the trip-based engine: earliest arrivals from seeds, and the minute marks
// of a window run from the last to the first on one table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../query.h"
#include "../raptor/matrices.h"
#include "engine.h"

namespace pelmor {

// Reusable state of the one-to-all and profile queries: one per worker of a fan-out, handed to every origin it
// runs. Sized on first use for an engine and a number of rounds, and left clean by every query that completes
// (only what the query touched is reset), so the next origin starts from it at once; a query that threw leaves it
// to be cleared in full by the next one. The clean state depends on sizes only, never on an engine's data, and
// the scratch holds no reference: it may serve several engines.
struct TbtrScratch {
  // A segment to scan: an entry boarded at `board` and scanned up to `end` (capped at its pattern's last
  // position). Queueing writes these three; the scan fills in the rest a few segments ahead of itself, in stages
  // that each wait for the memory the previous one fetched: the entry's block and pattern stops, then the
  // stream range of the segment's changes.
  struct Item {
    std::uint32_t entry;
    std::uint16_t board;
    std::uint16_t end;
    std::uint32_t block = 0, stops = 0;
    std::uint32_t changes = 0, changes_end = 0;
  };
  std::uint32_t rounds = 0;
  bool clean = true;                          // false while a query runs, and after one that threw
  std::vector<std::uint16_t> first_reached;   // per entry, or per (entry, round); 65535 = not reached
  std::vector<std::uint32_t> lowered;         // entries from which first_reached was lowered to their row's end
  std::vector<std::uint32_t> best;            // per stop; the profile's R rows of one per stop; kUnreached
  std::vector<std::uint32_t> walked;          // per stop: time set by a footpath this round; kUnreached
  std::vector<std::uint32_t> walked_stops;    // stops with a walked time
  std::vector<std::uint8_t> rode;             // per stop: 1 while listed in rode_stops
  std::vector<std::uint32_t> rode_stops;      // stops a ride improved in the current round
  std::vector<std::vector<Item>> queues;      // R
  std::vector<Item> current;                  // the queue being scanned
  std::vector<MarkArrivals> marks;            // the profile's rows (buffers kept across origins)
};

// Earliest arrival at every stop with at most max_transfers + 1 rides, from seeds (stop, seconds after the
// departure); absent when unreached. The forms without a scratch allocate their own for the call.
std::vector<std::optional<std::uint32_t>> tbtr_earliest_arrivals(const TbtrEngine& engine, std::uint32_t departure,
                                                                 std::span<const StopSeconds> seeds,
                                                                 std::uint8_t max_transfers);
std::vector<std::optional<std::uint32_t>> tbtr_earliest_arrivals(const TbtrEngine& engine, TbtrScratch& scratch,
                                                                 std::uint32_t departure,
                                                                 std::span<const StopSeconds> seeds,
                                                                 std::uint8_t max_transfers);

struct ProfileRow {
  std::uint32_t departure;
  std::vector<std::uint32_t> arrivals;  // per stop, kUnreached when unreached
};

// One row per minute mark of the window (departure + 60 k), in increasing departure order. Reads the query's
// access list, departure and max_transfers only.
std::vector<ProfileRow> tbtr_profile(const TbtrEngine& engine, const TransitQuery& query, std::uint32_t window);
std::vector<ProfileRow> tbtr_profile(const TbtrEngine& engine, TbtrScratch& scratch, const TransitQuery& query,
                                     std::uint32_t window);

// The profile's minute marks, ascending, each with its earliest arrivals, in the scratch's `marks` (whose buffers
// are kept for the next origin). Reads the query's access list, departure and max_transfers only.
std::span<MarkArrivals> tbtr_profile_marks(const TbtrEngine& engine, TbtrScratch& scratch, const TransitQuery& query,
                                           std::uint32_t window);

}  // namespace pelmor
