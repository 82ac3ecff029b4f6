// The validation shared by every query: departure times, dates and service activity, stop identifiers, the engine
// choice, walking options, route bans, and per-trip emission factors. Each raises the user's exception itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "network.h"
#include "py.h"

namespace pelmor::py {

// "HH:MM:SS" (hours may pass 23) in seconds; ValueError "invalid time '{}': expected HH:MM:SS".
std::uint32_t parse_time(std::string_view text);

// One flag per service index: does it run on the date, and on the day before.
std::vector<bool> services_active_on(const Network& net, std::string_view date);
std::vector<bool> services_active_day_before(const Network& net, std::string_view date);
// Both, with the date read once (the same errors in the same order).
struct ServiceDays {
  std::vector<bool> today, before;
};
ServiceDays service_days(const Network& net, std::string_view date);

// A query from one stop (no access time) for the departure; the caller adds any destination.
TransitQuery stop_query(std::uint32_t origin, const ServiceDays& days, std::uint32_t departure,
                        std::uint8_t max_transfers);

std::uint32_t resolve_stop_id(const Network& net, std::string_view id);
std::vector<std::uint32_t> resolve_stop_ids(const Network& net, std::span<const std::string> ids);

// Identifiers as they leave the system: "<feed_index>:<id>" once several feeds are merged.
std::string public_id(const gtfs::Feed& feed, std::uint16_t feed_index, std::string_view id);
std::string public_stop_id(const Network& net, std::uint32_t stop);
// The same as a Python str, from the network's cache; needs the interpreter lock.
Ref stop_id_object(const Network& net, std::uint32_t stop);
// The whole cache: one str per stop, in stop order.
const std::vector<Ref>& stop_id_objects(const Network& net);

// The time-only trip-based set cached for this date text (byte for byte), or null.
const TransferSet* cached_tbtr_set(const Network& net, std::string_view date);

enum class Engine : std::uint8_t { Raptor, Tbtr };
Engine resolve_time_router(const Network& net, std::string_view router, std::string_view date);

// Checks speed, then walking time, then snap distance; the walking speed in metres per second.
double validate_walking_options(double walking_speed_kmph, double max_walking_time, double max_snap_distance);

inline constexpr std::uint32_t kBannedRoute = 4294967295u;
inline constexpr std::uint32_t kMaxRoutePenalty = 4294967294u;
// Empty without bans and penalties; otherwise one value per route: kBannedRoute, a penalty in seconds, or 0.
std::vector<std::uint32_t> route_ban_penalties(const Network& net, std::span<const std::string> banned,
                                               std::span<const std::pair<std::string, std::uint64_t>> penalties);

// One emission factor per timetable trip (NaN when unknown) from (trip id, factor) rows; a later row wins.
std::vector<double> trip_factors_from_rows(const Network& net,
                                           std::span<const std::tuple<std::string, double>> rows);
std::uint64_t factor_fingerprint(std::span<const double> factors);

// A shortcut window that covers the whole service day.
bool whole_day(const std::optional<DepartureWindow>& window);

}  // namespace pelmor::py
