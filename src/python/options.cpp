#include "options.h"

#include <bit>
#include <cmath>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "../core/date.h"
#include "../core/text.h"

namespace pelmor::py {

std::uint32_t parse_time(std::string_view text) {
  auto t = parse_time_of_day(text);
  if (!t) value_error(cat("invalid time '", text, "': expected HH:MM:SS"));
  return *t;
}

namespace {

Date parse_date(std::string_view text) {
  auto d = Date::parse(text);
  if (!d) value_error(cat("invalid date '", text, "': ", d.error().display()));
  return d.value();
}

std::vector<bool> flags_on(const Network& net, Date day) {
  const gtfs::ServiceCalendar& services = net.timetable.services;
  std::vector<bool> flags(services.service_count());
  for (std::uint32_t s = 0; s < flags.size(); ++s) flags[s] = services.is_service_active(s, day);
  return flags;
}

}  // namespace

namespace {

Date previous_day(Date day) {
  auto before = day.previous_day();
  if (!before) value_error(cat("date '", day.to_string(), "' has no previous day"));
  return *before;
}

}  // namespace

std::vector<bool> services_active_on(const Network& net, std::string_view date) {
  return flags_on(net, parse_date(date));
}

std::vector<bool> services_active_day_before(const Network& net, std::string_view date) {
  return flags_on(net, previous_day(parse_date(date)));
}

ServiceDays service_days(const Network& net, std::string_view date) {
  Date day = parse_date(date);
  ServiceDays out;
  out.today = flags_on(net, day);
  out.before = flags_on(net, previous_day(day));
  return out;
}

TransitQuery stop_query(std::uint32_t origin, const ServiceDays& days, std::uint32_t departure,
                        std::uint8_t max_transfers) {
  TransitQuery q;
  q.access = {{origin, 0}};
  q.active_today = days.today;
  q.active_previous_day = days.before;
  q.departure = departure;
  q.max_transfers = max_transfers;
  return q;
}

std::uint32_t resolve_stop_id(const Network& net, std::string_view id) {
  if (net.feed.feed_count >= 2) {
    if (auto it = net.qualified_stop_lookup.find(id); it != net.qualified_stop_lookup.end()) return it->second;
  }
  if (auto it = net.stop_lookup.find(id); it != net.stop_lookup.end()) {
    if (it->second.ambiguous)
      key_error(cat("stop_id '", id, "' occurs in several feeds; qualify it as '<feed_index>:", id, "'"));
    return it->second.stop;
  }
  key_error(cat("unknown stop_id '", id, "'"));
}

std::vector<std::uint32_t> resolve_stop_ids(const Network& net, std::span<const std::string> ids) {
  std::vector<std::uint32_t> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(resolve_stop_id(net, id));
  return out;
}

std::string public_id(const gtfs::Feed& feed, std::uint16_t feed_index, std::string_view id) {
  return feed.feed_count >= 2 ? cat(feed_index, ":", id) : std::string(id);
}

std::string public_stop_id(const Network& net, std::uint32_t stop) {
  const gtfs::Stop& s = at(net.feed.stops, stop);
  return public_id(net.feed, s.feed, s.id);
}

const std::vector<Ref>& stop_id_objects(const Network& net) {
  auto& cache = net.stop_id_objects;
  if (cache.empty()) {
    // Filled aside and kept only when whole, so that a failure half way leaves no partial cache behind.
    std::vector<Ref> ids;
    ids.reserve(net.feed.stops.size());
    for (std::uint32_t s = 0; s < net.feed.stops.size(); ++s) ids.push_back(str(public_stop_id(net, s)));
    cache = std::move(ids);
  }
  return cache;
}

Ref stop_id_object(const Network& net, std::uint32_t stop) { return at(stop_id_objects(net), stop); }

const TransferSet* cached_tbtr_set(const Network& net, std::string_view date) {
  return net.tbtr_time_transfers && net.tbtr_time_transfers->date == date ? &net.tbtr_time_transfers->set : nullptr;
}

Engine resolve_time_router(const Network& net, std::string_view router, std::string_view date) {
  if (router == "tbtr") return Engine::Tbtr;
  if (router == "raptor") return Engine::Raptor;
  if (router == "auto") return cached_tbtr_set(net, date) ? Engine::Tbtr : Engine::Raptor;
  value_error(cat("router must be 'auto', 'raptor', or 'tbtr', not ", quoted(router)));
}

double validate_walking_options(double walking_speed_kmph, double max_walking_time, double max_snap_distance) {
  if (!(std::isfinite(walking_speed_kmph) && walking_speed_kmph > 0.0))
    value_error("walking_speed_kmph must be a positive, finite number");
  if (!(std::isfinite(max_walking_time) && max_walking_time >= 0.0))
    value_error("max_walking_time must be a non-negative, finite number");
  if (!(std::isfinite(max_snap_distance) && max_snap_distance >= 0.0))
    value_error("max_snap_distance must be a non-negative, finite number");
  return walking_speed_kmph / 3.6;
}

std::vector<std::uint32_t> route_ban_penalties(const Network& net, std::span<const std::string> banned,
                                               std::span<const std::pair<std::string, std::uint64_t>> penalties) {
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

std::vector<double> trip_factors_from_rows(const Network& net,
                                           std::span<const std::tuple<std::string, double>> rows) {
  std::vector<double> factors(net.tt().trip_count(), std::nan(""));
  for (const auto& [trip, factor] : rows)
    if (auto it = net.trip_lookup.find(trip); it != net.trip_lookup.end()) at(factors, it->second) = factor;
  return factors;
}

std::uint64_t factor_fingerprint(std::span<const double> factors) {
  constexpr std::uint64_t kPrime = 0x100000001b3ull;
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (double f : factors) h = (h ^ std::bit_cast<std::uint64_t>(f)) * kPrime;
  return (h ^ static_cast<std::uint64_t>(factors.size())) * kPrime;
}

bool whole_day(const std::optional<DepartureWindow>& window) {
  return window && window->first == 0 && window->second >= 4294967294u;
}

}  // namespace pelmor::py
