// The network data of the round-based multicriteria search: what it derives once from a day view and its trips'
// distances (row records, departure tables, distance copies), and per call what boarding reads under its factors.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "../../geometry.h"
#include "../../large_pages.h"
#include "../../timetable.h"
#include "../../transfers.h"
#include "../target_distances.h"
#include "../tbtr/view.h"

namespace pelmor {

// Per view entry, the first entry of its row whose trip has bitwise the same cumulative distances.
std::vector<std::uint32_t> distance_classes(const DayView& view, const TripGeometry& geometry);

// What the search derives from a day view and its trips' distances alone, factors aside: built once, it serves
// every call over that view and those distances (a caller may keep it with its view) and every thread of a call.
struct McRowData {
  // Per view entry: the first entry of its row whose trip has bitwise the same cumulative distances. Two trips of
  // a row can be measured differently, and then a dirtier factor can still be the cleaner ride.
  std::vector<std::uint32_t> distance_class;
  // One copy of each bitwise distinct list of cumulative distances of the view's trips, together on pages that the
  // address cache covers (the geometry holds one list per timetable trip, on any day).
  std::vector<float, LargePageAllocator<float>> distances;
  // Beside each value of `distances`, (f64)(d[i] - d[0]) / -1000.0 of its copy: the part of a rider's base grams
  // that depends on its boarding position alone, so a base costs no division.
  std::vector<double, LargePageAllocator<double>> back_km;
  // Per view entry, where its trip's cumulative distances start in `distances` (the row's length of them).
  std::vector<std::uint32_t> entry_distances;
  // Per stop, the rows it can be boarded in and at which position: its patterns in `patterns_at` order without
  // their last stop, a pattern's same-day row before its previous-day row.
  struct RowPosition {
    std::uint32_t row;
    std::uint16_t position;
    // The row's latest departure less its shift (0 when below it) in quarter minutes rounded down, at most 65535
    // (then any label): a label arriving in a later quarter boards nothing in the row.
    std::uint16_t latest_quarter;
  };
  std::vector<std::uint32_t> boarding_offsets;
  std::vector<RowPosition, LargePageAllocator<RowPosition>> boardings;
  // Per view row, what a row scan reads of the row, its pattern and its departure table, in one record (one or two
  // cache lines instead of one per array).
  struct Row {
    std::size_t table;         // where its departure and arrival tables start in `row_departures`, `row_arrivals`
    std::uint32_t stop_times;  // the pattern's stop-time block in the timetable
    std::uint32_t stops;       // the pattern's first stop in the timetable's pattern stops
    std::uint32_t length;      // stops of the pattern
    std::uint32_t first_trip;  // timetable trip of the block's first line
    std::uint32_t shift;
    std::uint32_t begin, end;  // the row's entries
    // Its departure table's first entry: a previous-day row leaves out the entries that depart before its shift at
    // every position (no label reaches them).
    std::uint32_t table_first;
    // Its latest departure at any position in timetable time (shift not taken off), 0 for an empty row: a label
    // arriving later boards nothing there.
    std::uint32_t latest;
    std::uint32_t route;       // of the pattern
  };
  std::vector<Row> rows;
  // Per view row, its length alone: what a queued row that boards nothing is counted by, from a small array.
  std::vector<std::uint32_t> row_lengths;
  // Per view row, its departures position by position, entries in row order (timetable time), from its entry
  // `table_first` on: the row's entries at one position lie together, so finding the first boardable entry touches
  // few cache lines.
  // A row's table is filled when a search first scans the row (a call scans only part of its rows), by whichever
  // search gets there first, and kept for every later one: per row 0 not filled, 1 being filled, 2 filled.
  std::unique_ptr<std::atomic<std::uint8_t>[]> row_table_state;
  std::unique_ptr<std::uint32_t[], LargeArrayDelete> row_departures;
  // Filled with the departure table, the same entries' arrivals entry by entry (a trip's positions together): what
  // alighting reads, at half the bytes of the stop times and on pages that the address cache covers.
  std::unique_ptr<std::uint32_t[], LargeArrayDelete> row_arrivals;
};

std::shared_ptr<const McRowData> mc_row_data(const DayView& view, const Timetable& timetable,
                                             const TripGeometry& geometry);

// The network data of one call, read by every origin, and what is derived from it once per call.
struct McNetwork {
  const DayView* view;
  const Timetable* timetable;
  const Transfers* transfers;
  const TripGeometry* geometry;
  std::span<const double> factors;  // per timetable trip, g/pkm; not finite: never boarded
  std::shared_ptr<const McRowData> rows = {};
  // Some finite factor is negative: grams can fall along a journey, so nothing is pruned against destinations or
  // time bounds.
  bool negative_factors = false;
  using RowPosition = McRowData::RowPosition;
  // What boarding reads of a view entry, together in one place.
  struct EntryBoarding {
    double factor;               // of the trip
    std::uint32_t first_offer;   // the first boardable entry of the row from this one on, or the row's end
    // The next entry of the row that a boarding walk without slack offers after offering this one (a boardable
    // trip with a lower factor or another distance class), or the row's end. The walk only depends on the last
    // offer, so it can jump.
    std::uint32_t next_offer;
    std::uint32_t distances;     // where the trip's cumulative distances start in the row data's (row's length)
  };
  std::vector<EntryBoarding, LargePageAllocator<EntryBoarding>> entries = {};
  // Per view row: whether its entries from the table's first on all board with one factor (bitwise) and one copy of
  // distances, and then that factor and copy. A walk without slack offers such a row's first departing entry alone,
  // so it needs none of the entry's record.
  struct RowOffer {
    double factor;
    std::uint32_t distances;
    bool uniform;
  };
  std::vector<RowOffer> row_offers = {};
  FootpathsInto walks_into = {};  // the footpaths backwards
};

// `rows`, when given, must come from mc_row_data over the same view, timetable and geometry; else one is built.
McNetwork mc_network(const DayView& view, const Timetable& timetable, const Transfers& transfers,
                     const TripGeometry& geometry, std::span<const double> factors,
                     std::shared_ptr<const McRowData> rows = nullptr);
// Fills `entries` and `row_offers` from the factors and the row data.
void link_offers(McNetwork& net);

}  // namespace pelmor
