/*
 * Assembles the query-side Network from a feed and its timetable, and answers id, service and
 * cache questions over it. Public ids are bare for a single feed and written "feed:id" once
 * feed_count is two or more; stop lookups, trip lookups and route bans all follow that rule.
 * make_network moves the feed and timetable in, starts with empty transfers, and takes its lookups
 * from rebuild_lookups. Cached transfer sets are returned only when their date matches, and for
 * the multi-criteria one also a fingerprint of the query's trip factors.
 */
#include "network.h"

#include <bit>
#include <cmath>
#include <unordered_set>

#include "../core/text.h"

namespace pelmor {

Network make_network(gtfs::Feed feed, gtfs::FeedTimetable timetable) {
  Network net;
  net.feed = std::move(feed);
  net.timetable = std::move(timetable);
  // Transfers start empty, sized to the timetable's stop count.
  net.transfers = Transfers::empty(net.timetable.timetable.stop_count);
  NetworkLookups lookups = rebuild_lookups(net.feed, net.timetable);
  net.stop_lookup = std::move(lookups.stop_lookup);
  net.qualified_stop_lookup = std::move(lookups.qualified_stop_lookup);
  net.trip_lookup = std::move(lookups.trip_lookup);
  return net;
}

NetworkLookups rebuild_lookups(const gtfs::Feed& feed, const gtfs::FeedTimetable& timetable) {
  return rebuild_lookups(feed, timetable.timetable);
}

NetworkLookups rebuild_lookups(const gtfs::Feed& feed, const Timetable& tt) {
  // On the calling thread: the import starts no threads (and a load builds these beside its record checks).
  NetworkLookups out = rebuild_stop_lookups(feed);
  // With two or more feeds, trips are keyed "feed:id" so that equal ids from different feeds stay
  // apart. The returned view then points into scratch.
  const bool qualified = feed.feed_count >= 2;
  TripLookup trips;
  trips.build(
      tt.trip_count(),
      [&](std::size_t t, std::string& scratch) -> std::string_view {
        // Timetable trip t is mapped to its merged feed trip through trip_sources. Quarantined
        // trips are missing from the timetable, so the two indices can differ.
        const gtfs::Trip& trip = at(feed.trips, at(tt.trip_sources, t));
        if (!qualified) return trip.id;
        scratch = cat(trip.feed, ":", trip.id);
        return scratch;
      },
      TripLookup::Repeat::Replace);
  out.trip_lookup = std::move(trips);
  return out;
}

NetworkLookups rebuild_stop_lookups(const gtfs::Feed& feed) {
  NetworkLookups out;
  out.stop_lookup.reserve(feed.stops.size());
  for (std::size_t i = 0; i < feed.stops.size(); ++i) {
    const StopLookupEntry entry{false, static_cast<std::uint32_t>(i)};
    auto [it, inserted] = out.stop_lookup.try_emplace(feed.stops[i].id, entry);
    // The first stop with an id keeps its index. A later duplicate only marks the entry ambiguous,
    // so find_stop refuses the bare id instead of picking one of them.
    if (!inserted) it->second.ambiguous = true;
  }
  // Qualified ids are only looked up once several feeds are merged.
  if (feed.feed_count >= 2) {
    out.qualified_stop_lookup.reserve(feed.stops.size());
    for (std::size_t i = 0; i < feed.stops.size(); ++i)
      out.qualified_stop_lookup.insert_or_assign(cat(feed.stops[i].feed, ":", feed.stops[i].id),
                                                 static_cast<std::uint32_t>(i));
  }
  return out;
}

std::string public_id(const gtfs::Feed& feed, std::uint16_t feed_index, std::string_view id) {
  return feed.feed_count >= 2 ? cat(feed_index, ":", id) : std::string(id);
}

std::string public_stop_id(const Network& net, std::uint32_t stop) {
  const gtfs::Stop& s = at(net.feed.stops, stop);
  return public_id(net.feed, s.feed, s.id);
}

std::string StopIdError::display() const {
  if (kind == Kind::Ambiguous)
    return cat("stop_id '", id, "' occurs in several feeds; qualify it as '<feed_index>:", id, "'");
  return cat("unknown stop_id '", id, "'");
}

Result<std::uint32_t, StopIdError> find_stop(const Network& net, std::string_view id) {
  // With several feeds a qualified id is tried first. Otherwise the bare id resolves only when a
  // single stop has it. Example: "1:A" is found directly, while "A" present in feeds 0 and 1 gives
  // Ambiguous.
  if (net.feed.feed_count >= 2) {
    if (auto it = net.qualified_stop_lookup.find(id); it != net.qualified_stop_lookup.end()) return it->second;
  }
  if (auto it = net.stop_lookup.find(id); it != net.stop_lookup.end()) {
    if (it->second.ambiguous) return Err{StopIdError{StopIdError::Kind::Ambiguous, std::string(id)}};
    return it->second.stop;
  }
  return Err{StopIdError{StopIdError::Kind::Unknown, std::string(id)}};
}

std::vector<bool> services_active(const Network& net, Date day) {
  const gtfs::ServiceCalendar& services = net.timetable.services;
  // Holds one flag per service index for the day, read by service index.
  std::vector<bool> flags(services.service_count());
  for (std::uint32_t s = 0; s < flags.size(); ++s) flags[s] = services.is_service_active(s, day);
  return flags;
}

const TransferSet* cached_tbtr_set(const Network& net, std::string_view date) {
  return net.tbtr_time_transfers && net.tbtr_time_transfers->date == date ? &net.tbtr_time_transfers->set : nullptr;
}

const TransferSet* cached_mctbtr_set(const Network& net, std::string_view date, std::span<const double> factors) {
  const auto& c = net.mctbtr_transfers;
  // The fingerprint is recomputed over the factors on every call.
  return c && c->date == date && c->factor_fingerprint == factor_fingerprint(factors) ? &c->set : nullptr;
}

std::vector<std::uint32_t> route_ban_penalties(const Network& net, std::span<const std::string> banned,
                                               std::span<const std::pair<std::string, std::uint64_t>> penalties) {
  // Returns an empty vector when nothing is banned or penalised. Otherwise there is one entry per
  // route in feed order: kBannedRoute, the penalty, or 0. A ban wins over a penalty for the same
  // id.
  if (banned.empty() && penalties.empty()) return {};
  std::unordered_set<std::string_view> bans(banned.begin(), banned.end());
  std::unordered_map<std::string_view, std::uint32_t> penalty;
  for (const auto& [route, seconds] : penalties)
    penalty.insert_or_assign(route, static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, kMaxRoutePenalty)));
  std::vector<std::uint32_t> out;
  out.reserve(net.feed.routes.size());
  for (const gtfs::Route& r : net.feed.routes) {
    std::string id = public_id(net.feed, r.feed, r.id);
    if (bans.count(id)) {
      out.push_back(kBannedRoute);
    } else if (auto it = penalty.find(id); it != penalty.end()) {
      out.push_back(it->second);
    } else {
      out.push_back(0);
    }
  }
  return out;
}

std::vector<double> trip_factors_from_rows(const Network& net, const TripFactorRows& rows) {
  // Trips without a row keep NaN. Rows naming unknown trips change nothing here.
  std::vector<double> factors(net.tt().trip_count(), std::nan(""));
  // Every query converts a row per trip: batched, the lookups overlap their cache misses (a later row still wins).
  net.trip_lookup.find_each(
      rows.size(), [&](std::size_t i) { return rows.trip(i); },
      [&](std::size_t i, std::uint32_t t) { at(factors, t) = rows.factor(i); });
  return factors;
}

std::uint64_t factor_fingerprint(std::span<const double> factors) {
  constexpr std::uint64_t kPrime = 0x100000001b3ull;
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Mixes each factor's whole 64-bit pattern with the FNV-1a offset and prime, then folds in the
  // count. Because bit patterns are compared, 0.0 and -0.0 give different fingerprints.
  for (double f : factors) h = (h ^ std::bit_cast<std::uint64_t>(f)) * kPrime;
  return (h ^ static_cast<std::uint64_t>(factors.size())) * kPrime;
}

bool whole_day(const std::optional<DepartureWindow>& window) {
  // A window counts as the whole day only if it starts at 0 and ends at or above this bound.
  return window && window->first == 0 && window->second >= 4294967294u;
}

bool emissions_transfers(const Network& net, std::span<const double> factors) {
  // Emissions transfers are usable only when they were built for the whole day with factors of the
  // same fingerprint.
  return net.mcultra_transfers && whole_day(net.mcultra_window) && net.mcultra_factor &&
         *net.mcultra_factor == factor_fingerprint(factors);
}

bool has_whole_day_ultra(const Network& net) { return net.ultra_transfers && whole_day(net.ultra_window); }

}  // namespace pelmor
