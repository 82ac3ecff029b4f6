/*
 * Precomputes, from one day view and the trip geometry, the per-row data the round-based
 * multicriteria search reads, and links each entry to the next entry worth offering. mc_row_data
 * takes no factors: it groups entries by bitwise-equal distances, stores each distinct distance
 * list once alongside a back_km list, lays out per-row table space and lists the boardings per
 * stop. mc_network joins that data with one factor vector, building the data first when none is
 * passed. link_offers then derives the offers that depend on the factors.
 */
#include "network.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

#include "../../invariant.h"
#include "bag.h"

namespace pelmor {

namespace {

// Mixes in the 32-bit pattern of each float, so it agrees with same_bits: lists equal bit for bit
// hash alike, while 0.0 and -0.0 differ.
std::uint64_t distance_hash(std::span<const float> d) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (float f : d) {
    h ^= std::bit_cast<std::uint32_t>(f);
    h *= 0x100000001b3ull;
  }
  return h;
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
  // Empty spans skip memcmp, since their data pointers may be null.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

// An entry's class is the first entry of its own row with bitwise the same distances. `seen` is
// cleared per row, so classes never cross rows, and hash collisions are settled by same_bits.
std::vector<std::uint32_t> distance_classes(const DayView& view, const TripGeometry& geometry) {
  std::vector<std::uint32_t> classes(view.entry_count());
  std::unordered_multimap<std::uint64_t, std::uint32_t> seen;
  for (std::uint32_t r = 0; r < view.row_count(); ++r) {
    seen.clear();
    std::uint32_t previous = kUnreached;  // the class of the previous entry
    for (std::uint32_t e = view.row_offsets[r]; e < view.row_offsets[r + 1]; ++e) {
      const auto d = geometry.distances_of(view.entry_trips[e]);
      // Trips of a row are mostly measured alike: try the previous entry's class before hashing.
      if (previous != kUnreached && same_bits(geometry.distances_of(view.entry_trips[previous]), d)) {
        classes[e] = previous;
        continue;
      }
      const std::uint64_t h = distance_hash(d);
      // An entry with no earlier match founds its own class, and only such founders enter `seen`.
      std::uint32_t cls = e;
      for (auto [it, end] = seen.equal_range(h); it != end; ++it)
        if (same_bits(geometry.distances_of(view.entry_trips[it->second]), d)) {
          cls = it->second;
          break;
        }
      if (cls == e) seen.emplace(h, e);
      classes[e] = previous = cls;
    }
  }
  return classes;
}

std::shared_ptr<const McRowData> mc_row_data(const DayView& view, const Timetable& tt,
                                             const TripGeometry& geometry) {
  auto data = std::make_shared<McRowData>();
  McRowData& d = *data;
  d.distance_class = distance_classes(view, geometry);
  // The boardings of stop s sit in [boarding_offsets[s], boarding_offsets[s + 1]); latest_quarter
  // is filled once the row latests are known.
  d.boarding_offsets.assign(1, 0);
  for (std::uint32_t stop = 0; stop < tt.stop_count; ++stop) {
    for (const PatternStop& ps : tt.patterns_at(stop)) {
      if (std::uint32_t{ps.position} + 1 >= tt.stops_in(ps.pattern)) continue;
      const PatternRows& rows = at(view.pattern_rows, ps.pattern);
      for (const auto& r : {rows.same_day, rows.previous_day})
        if (r) d.boardings.push_back({*r, ps.position, 0});
    }
    d.boarding_offsets.push_back(static_cast<std::uint32_t>(d.boardings.size()));
  }
  // Departures never fall from one entry of a row to the next, so the last entry departs latest everywhere, and
  // the entries of a previous-day row that depart before its shift everywhere (never boardable) come first.
  const std::uint32_t rows = view.row_count();
  d.rows.resize(rows);
  d.row_lengths.resize(rows);
  std::size_t table_size = 0;
  d.entry_distances.resize(view.entry_count());
  auto latest_of = [&](const RowTimes& row, std::uint32_t e) {
    const StopTime* times = row.times_of(view.entry_trips[e]);
    std::uint32_t latest = 0;
    for (std::uint32_t h = 0; h < row.length(); ++h) latest = std::max(latest, times[h].departure);
    return latest;
  };
  // Distance hash -> (offset, length) of its copy in `distances`.
  std::unordered_multimap<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> shared;
  for (std::uint32_t r = 0; r < rows; ++r) {
    const RowTimes row = row_times(view, tt, r);
    const std::uint32_t pattern = view.row_patterns[r];
    McRowData::Row& record = d.rows[r];
    record.table = table_size;
    record.stop_times = tt.pattern_stop_time_offsets[pattern];
    record.stops = tt.pattern_stop_offsets[pattern];
    record.length = row.length();
    d.row_lengths[r] = row.length();
    record.first_trip = row.first_trip;
    record.shift = row.shift;
    record.begin = row.begin;
    record.end = row.end;
    record.latest = 0;
    record.route = at(tt.pattern_routes, pattern);
    std::uint32_t first = row.begin;
    if (row.begin != row.end) {
      record.latest = latest_of(row, row.end - 1);
      if (row.shift != 0)
        while (first < row.end && latest_of(row, first) < row.shift) ++first;
    }
    record.table_first = first;
    table_size += std::size_t{row.end - first} * row.length();
    for (std::uint32_t e = row.begin; e < row.end; ++e) {
      const std::uint32_t trip = view.entry_trips[e];
      const auto distances = geometry.distances_of(trip);
      require(distances.size() == row.length(), "a trip has one distance per stop");
      // Entries with bitwise the same distances read one copy of them, so the scans touch far fewer cache lines.
      const std::uint32_t cls = d.distance_class[e];
      // Classes point back to earlier entries of the row, so the class's offset is already set.
      if (cls != e) {
        d.entry_distances[e] = d.entry_distances[cls];
        continue;
      }
      // Unlike the classes, `shared` spans all rows, so equal lists in different rows still share
      // one copy.
      const std::uint64_t h = distance_hash(distances);
      bool found = false;
      std::uint32_t offset = 0;
      for (auto [it, end] = shared.equal_range(h); it != end && !found; ++it)
        if (same_bits(std::span(d.distances.data() + it->second.first, it->second.second), distances)) {
          offset = it->second.first;
          found = true;
        }
      if (!found) {
        require(d.distances.size() + distances.size() <= kUnreached, "the distance copies fit 32-bit offsets");
        offset = static_cast<std::uint32_t>(d.distances.size());
        d.distances.insert(d.distances.end(), distances.begin(), distances.end());
        // back_km runs parallel to `distances`, so one offset reads both; each value is (first -
        // m) / 1000, e.g. 0 and 2500 m give 0 and -2.5.
        for (const float m : distances) d.back_km.push_back(static_cast<double>(m - distances[0]) / -1000.0);
        shared.emplace(h, std::pair{offset, row.length()});
      }
      d.entry_distances[e] = offset;
    }
  }
  for (McRowData::RowPosition& b : d.boardings) {
    // Seconds past the shift in steps of 15, 0 when the latest departure precedes the shift,
    // capped to 16 bits: latest 90000 with shift 86400 gives 240.
    const std::uint32_t latest = d.rows[b.row].latest, shift = view.row_shifts[b.row];
    b.latest_quarter = static_cast<std::uint16_t>(std::min<std::uint32_t>(latest >= shift ? (latest - shift) / 15 : 0,
                                                                          65535));
  }
  // The array form of make_unique value-initialises, so every row state starts at 0; the departure
  // and arrival tables are only allocated here.
  d.row_table_state = std::make_unique<std::atomic<std::uint8_t>[]>(rows);
  d.row_departures.reset(static_cast<std::uint32_t*>(allocate_large(table_size * sizeof(std::uint32_t))));
  d.row_arrivals.reset(static_cast<std::uint32_t*>(allocate_large(table_size * sizeof(std::uint32_t))));
  return data;
}

McNetwork mc_network(const DayView& view, const Timetable& timetable, const Transfers& transfers,
                     const TripGeometry& geometry, std::span<const double> factors,
                     std::shared_ptr<const McRowData> rows) {
  if (!rows) rows = mc_row_data(view, timetable, geometry);
  require(rows->distance_class.size() == view.entry_count() && rows->rows.size() == view.row_count(),
          "the row data comes from the same view");
  McNetwork net{&view, &timetable, &transfers, &geometry, factors, std::move(rows), has_negative_factor(factors)};
  link_offers(net);
  net.walks_into = footpaths_into(transfers);
  return net;
}

void link_offers(McNetwork& net) {
  const DayView& view = *net.view;
  const McRowData& rows = *net.rows;
  net.entries.resize(view.entry_count());
  net.row_offers.resize(view.row_count());
  std::vector<std::uint32_t> lower;  // later boardable entries with rising factors, nearest last
  for (std::uint32_t r = 0; r < view.row_count(); ++r) {
    const std::uint32_t end = view.row_offsets[r + 1], table_first = rows.rows[r].table_first;
    std::uint32_t next = end;        // the nearest later boardable entry
    std::uint32_t other_class = end; // the nearest later boardable entry of another class than `next`
    lower.clear();
    // Whether the entries from the table's first on match the row's last entry in factor bits and distance class.
    bool uniform = table_first < end;
    const std::uint64_t last_bits = uniform ? std::bit_cast<std::uint64_t>(at(net.factors, view.entry_trips[end - 1])) : 0;
    const std::uint32_t last_class = uniform ? rows.distance_class[end - 1] : 0;
    // Walks each row from its last entry back, so next, other_class and lower describe only later
    // entries.
    for (std::uint32_t e = end; e-- > view.row_offsets[r];) {
      McNetwork::EntryBoarding& info = net.entries[e];
      info.next_offer = end;
      info.distances = rows.entry_distances[e];
      const double factor = at(net.factors, view.entry_trips[e]);
      info.factor = factor;
      // An unboardable entry points at the nearest later boardable entry, or at end.
      info.first_offer = boardable_factor(factor) ? e : next;
      const std::uint32_t cls = rows.distance_class[e];
      if (e >= table_first)
        uniform = uniform && boardable_factor(factor) && std::bit_cast<std::uint64_t>(factor) == last_bits &&
                  cls == last_class;
      if (!boardable_factor(factor)) continue;
      // other_class becomes the nearest later boardable entry whose class differs from e's: next
      // itself when its class differs, else the old value still holds.
      if (next != end && rows.distance_class[next] != cls) other_class = next;
      while (!lower.empty() && !(net.entries[lower.back()].factor < factor)) lower.pop_back();
      // Boardable entries skipped this way share e's class and have a factor at least e's. Factors
      // [2, 3, 1, 3] of one class give next_offer [2, 2, 4, 4].
      info.next_offer = std::min(other_class, lower.empty() ? end : lower.back());
      lower.push_back(e);
      next = e;
    }
    // Uniform only when the table range is non-empty and each entry in it is boardable with the
    // last entry's factor bits and class; one offer then stands for the whole row.
    net.row_offers[r] = uniform ? McNetwork::RowOffer{net.entries[table_first].factor,
                                                      net.entries[table_first].distances, true}
                                : McNetwork::RowOffer{0.0, 0, false};
  }
}

}  // namespace pelmor
