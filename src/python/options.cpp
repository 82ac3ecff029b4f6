/*
 * Turns raw query arguments into core values and raises the user's exception (ValueError or
 * KeyError) as soon as one is bad. Two caches on the Python-side network serve repeated calls: the
 * service flags of the last date text, and one Python str per stop id, built on first use. The
 * cached trip-based transfer set's tables are kept consistent with the installed footpaths, either
 * rebuilt after the set changes or copied over when the footpaths change. The engine choice reads
 * only the router text, the date text as written and, for multicriteria queries, the factor
 * vector.
 */
#include "options.h"

#include <cmath>
#include <string>
#include <utility>

#include "../core/date.h"
#include "../core/text.h"

namespace pelmor::py {

std::uint32_t parse_time(std::string_view text) {
  auto t = parse_time_of_day(text);
  // value_error raises, so the dereference below is reached only with a parsed time.
  if (!t) value_error(cat("invalid time '", text, "': expected HH:MM:SS"));
  return *t;
}

namespace {

Date parse_date(std::string_view text) {
  auto d = Date::parse(text);
  if (!d) value_error(cat("invalid date '", text, "': ", d.error().display()));
  return d.value();
}

Date previous_day(Date day) {
  auto before = day.previous_day();
  // A date at the low end of the calendar's range has no day before; that raises here rather than
  // passing an empty value on.
  if (!before) value_error(cat("date '", day.to_string(), "' has no previous day"));
  return *before;
}

}  // namespace

ServiceDays service_days(const Network& net, std::string_view date) {
  // The date is parsed once and the day before is derived from the parsed value, so a bad date
  // raises before any service is looked up.
  Date day = parse_date(date);
  ServiceDays out;
  out.today = services_active(net, day);
  out.before = services_active(net, previous_day(day));
  return out;
}

ServiceDays service_days(const PyNetwork& net, std::string_view date) {
  // The builder runs only when the kept flags are for another date text; the cast picks the
  // Network overload so the builder does not call back into this one.
  const auto kept = net.service_flags.get(date, [&] {
    ServiceDays days = service_days(static_cast<const Network&>(net), date);
    return ServiceDaysKept{std::string(date), std::move(days.today), std::move(days.before)};
  });
  return {kept->today, kept->before};
}

TransitQuery stop_query(std::uint32_t origin, const ServiceDays& days, std::uint32_t departure,
                        std::uint8_t max_transfers) {
  TransitQuery q;
  // The origin is the only access entry, at 0 seconds; egress and destinations are left to the
  // caller.
  q.access = {{origin, 0}};
  q.active_today = days.today;
  q.active_previous_day = days.before;
  q.departure = departure;
  q.max_transfers = max_transfers;
  return q;
}

std::uint32_t resolve_stop_id(const Network& net, std::string_view id) {
  auto stop = find_stop(net, id);
  if (!stop) key_error(stop.error().display());
  return stop.value();
}

std::vector<std::uint32_t> resolve_stop_ids(const Network& net, std::span<const std::string> ids) {
  std::vector<std::uint32_t> out;
  out.reserve(ids.size());
  // The first unknown or ambiguous id raises, and the partly filled vector is dropped with it.
  for (const auto& id : ids) out.push_back(resolve_stop_id(net, id));
  return out;
}

const std::vector<Ref>& stop_id_objects(const PyNetwork& net) {
  auto& cache = net.stop_id_objects;
  if (cache.empty()) {
    // Filled aside and kept only when whole, so that a failure half way leaves no partial cache behind.
    std::vector<Ref> ids;
    ids.reserve(net.feed.stops.size());
    // Creating the str objects is why the interpreter lock must be held here.
    for (std::uint32_t s = 0; s < net.feed.stops.size(); ++s) ids.push_back(str(public_stop_id(net, s)));
    cache = std::move(ids);
  }
  return cache;
}

std::shared_ptr<const TbtrTables> cached_tbtr_tables(const Network& net, std::string_view date) {
  // Null both when no set is cached and when the cached set is for another date text.
  return cached_tbtr_set(net, date) ? net.tbtr_time_transfers->tables : nullptr;
}

void rebuild_tbtr_tables(Network& net, std::optional<DayView> view) {
  if (!net.tbtr_time_transfers) return;
  CachedTransferSet& cached = *net.tbtr_time_transfers;
  // The tables are cleared before any build, so a throw below leaves the set with no tables rather
  // than stale ones.
  cached.tables = nullptr;  // the old ones describe other footpaths or another set
  if (!view) {
    // Service flags are read with the lock held; only the day view build inside the inner scope
    // runs unlocked, and that scope ends before the second release below.
    const ServiceDays days = service_days(net, cached.date);
    NoGil unlocked;
    view = build_day_view(net.tt(), days.today, days.before);
  }
  NoGil unlocked;
  cached.tables = build_tbtr_tables(net.tt(), net.transfers, std::move(*view), cached.set);
}

void install_footpaths(Network& net, Transfers transfers) {
  std::shared_ptr<const TbtrTables> tables;
  if (net.tbtr_time_transfers && net.tbtr_time_transfers->tables)
    tables = std::make_shared<const TbtrTables>(*net.tbtr_time_transfers->tables, transfers);
  net.transfers = std::move(transfers);
  // The network changes only after the copy succeeded, so a throw above leaves both the old
  // footpaths and the old tables.
  if (tables) net.tbtr_time_transfers->tables = std::move(tables);
}

Ref stop_id_object(const PyNetwork& net, std::uint32_t stop) { return at(stop_id_objects(net), stop); }

Engine resolve_time_router(const Network& net, std::string_view router, std::string_view date) {
  if (router == "tbtr") return Engine::Tbtr;
  if (router == "raptor") return Engine::Raptor;
  // "auto" takes the trip-based engine only when a set for this exact date text is already cached,
  // so it never builds one.
  if (router == "auto") return cached_tbtr_set(net, date) ? Engine::Tbtr : Engine::Raptor;
  value_error(cat("router must be 'auto', 'raptor', or 'tbtr', not ", quoted(router)));
}

void validate_router(std::string_view router) {
  if (router != "auto" && router != "raptor" && router != "tbtr")
    value_error(cat("router must be 'auto', 'raptor', or 'tbtr', not ", quoted(router)));
}

Engine resolve_mc_router(const Network& net, std::string_view router, std::string_view date,
                         std::span<const double> factors, bool needs_raptor, const TransferSet** cached) {
  // The text is checked first, so a bad router raises even when needs_raptor alone would settle
  // the choice.
  validate_router(router);
  // Reset up front, so a round-based answer leaves the caller with null.
  if (cached != nullptr) *cached = nullptr;
  if (router == "raptor" || (router == "auto" && needs_raptor)) return Engine::Raptor;
  // An explicit "tbtr" without an out-pointer needs no match and skips the fingerprint lookup.
  if (router == "tbtr" && cached == nullptr) return Engine::Tbtr;
  // The date is matched as written, before it is parsed.
  const TransferSet* match = cached_mctbtr_set(net, date, factors);
  if (cached != nullptr) *cached = match;
  // Example: "tbtr" with no matching set still gives Tbtr and null in *cached; "auto" with no
  // match falls back to Raptor.
  return router == "tbtr" || match != nullptr ? Engine::Tbtr : Engine::Raptor;
}

McTbtrEngine mctbtr_engine_for(const Network& net, const Transfers& transfers, const TripGeometry& geometry,
                               std::span<const double> factors, std::string_view date,
                               const std::vector<bool>& active_today, const std::vector<bool>& active_previous_day,
                               const StopPoll& poll) {
  // The footpaths take no part in the match: the set holds same-stop changes only.
  if (const TransferSet* cached = cached_mctbtr_set(net, date, factors))
    return mctbtr_engine_over(net.tt(), transfers, geometry, factors, active_today, active_previous_day, *cached);
  return new_mctbtr_engine(net.tt(), transfers, geometry, factors, active_today, active_previous_day, poll);
}

std::uint32_t slack_seconds(double slack) {
  const double r = std::round(slack);
  // NaN fails every comparison, so NaN, negatives and anything rounding to 0 give 0. Example: 2.5
  // gives 3, -0.4 gives 0, 1e10 gives 4294967295.
  if (!(r > 0.0)) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

double validate_walking_options(double walking_speed_kmph, double max_walking_time, double max_snap_distance) {
  if (!(std::isfinite(walking_speed_kmph) && walking_speed_kmph > 0.0))
    value_error("walking_speed_kmph must be a positive, finite number");
  if (!(std::isfinite(max_walking_time) && max_walking_time >= 0.0))
    value_error("max_walking_time must be a non-negative, finite number");
  if (!(std::isfinite(max_snap_distance) && max_snap_distance >= 0.0))
    value_error("max_snap_distance must be a non-negative, finite number");
  // Kilometres per hour to metres per second: 3.6 km/h gives 1.0 m/s.
  return walking_speed_kmph / 3.6;
}

const TripGeometry& require_trip_distances(const Network& net) {
  if (!net.geometry) value_error("no trip distances installed; build the network with trip distances enabled");
  return *net.geometry;
}

void require_leg_geometries(const Network& net, bool geometries) {
  if (geometries && !net.leg_geometry)
    value_error("no leg geometries installed; build the network with leg geometries enabled");
}

const StreetGraph& require_streets(const Network& net) {
  if (!net.streets) value_error("no street network installed; build the network with an OSM extract");
  return *net.streets;
}

}  // namespace pelmor::py
