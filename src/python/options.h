// The validation shared by every query: departure times, dates and service activity, stop identifiers, the engine
// choice, walking options, route bans, and per-trip emission factors. Each raises the user's exception itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "../core/routers/mctbtr/engine.h"
#include "network.h"
#include "py.h"

namespace pelmor::py {

// "HH:MM:SS" (hours may pass 23) in seconds; ValueError "invalid time '{}': expected HH:MM:SS".
std::uint32_t parse_time(std::string_view text);

// One flag per service index: does it run on the date, and on the day before (the date read once).
struct ServiceDays {
  std::vector<bool> today, before;
};
ServiceDays service_days(const Network& net, std::string_view date);
// The same through the network's kept flags of the last date named.
ServiceDays service_days(const PyNetwork& net, std::string_view date);

// A query from one stop (no access time) for the departure; the caller adds any destination.
TransitQuery stop_query(std::uint32_t origin, const ServiceDays& days, std::uint32_t departure,
                        std::uint8_t max_transfers);

// The stop of a public stop_id; KeyError for an unknown or ambiguous id.
std::uint32_t resolve_stop_id(const Network& net, std::string_view id);
std::vector<std::uint32_t> resolve_stop_ids(const Network& net, std::span<const std::string> ids);

// A public stop id as a Python str, from the network's cache; needs the interpreter lock.
Ref stop_id_object(const PyNetwork& net, std::uint32_t stop);
// The whole cache: one str per stop, in stop order.
const std::vector<Ref>& stop_id_objects(const PyNetwork& net);

// The cached set's engine tables for this date text, or null.
std::shared_ptr<const TbtrTables> cached_tbtr_tables(const Network& net, std::string_view date);
// Builds the cached set's tables again over the installed footpaths, without the interpreter lock; a build that
// throws leaves none. Called with the network exclusively borrowed, after the set changed; `view`, when given, is
// the set's day view, already built.
void rebuild_tbtr_tables(Network& net, std::optional<DayView> view = std::nullopt);
// Installs footpaths, with the cached set's tables moved over to them: built first, on this thread with the lock
// held (installers never fan out), then both stored, so that a failure leaves the old footpaths and tables.
void install_footpaths(Network& net, Transfers transfers);

enum class Engine : std::uint8_t { Raptor, Tbtr };
Engine resolve_time_router(const Network& net, std::string_view router, std::string_view date);

// ValueError unless the router text is exactly "auto", "raptor" or "tbtr".
void validate_router(std::string_view router);

// The multicriteria engine: "auto" takes the trip-based one only with a cached set for this date text (as written)
// and these factors, and only when nothing asks for the round-based one (needs_raptor: slack, bans, penalties).
// With `cached`, a trip-based choice also gives that cached set there (null: none matches), so that the caller need
// not fingerprint the factors again.
Engine resolve_mc_router(const Network& net, std::string_view router, std::string_view date,
                         std::span<const double> factors, bool needs_raptor, const TransferSet** cached = nullptr);

// The trip-based multicriteria engine of a date and factor vector, walking `transfers`: over the cached set when
// its date text (as written) and fingerprint match, else over a set built for the call on the pool. Call it
// without the interpreter lock; the engine borrows the network's set, timetable, transfers and distances. A set
// built for the call throws Stopped when `poll` stops it.
McTbtrEngine mctbtr_engine_for(const Network& net, const Transfers& transfers, const TripGeometry& geometry,
                               std::span<const double> factors, std::string_view date,
                               const std::vector<bool>& active_today, const std::vector<bool>& active_previous_day,
                               const StopPoll& poll = {});

// A slack in seconds rounded half away from zero and clamped to [0, 4294967295].
std::uint32_t slack_seconds(double slack);

// Checks speed, then walking time, then snap distance; the walking speed in metres per second.
double validate_walking_options(double walking_speed_kmph, double max_walking_time, double max_snap_distance);

// The installed trip distances; ValueError when there are none.
const TripGeometry& require_trip_distances(const Network& net);
// ValueError when leg geometries are asked for and none are installed.
void require_leg_geometries(const Network& net, bool geometries);

// The installed street network; ValueError when there is none.
const StreetGraph& require_streets(const Network& net);

}  // namespace pelmor::py
