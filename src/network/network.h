// The network value: a feed and its timetable with everything installed on it, and the rules that read it the way
// users name things (public identifiers, stop lookups, service days, route bans, trip factors). No Python here: the
// binding keeps its own caches beside this value and turns the errors below into its exceptions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../core/date.h"
#include "../core/geometry.h"
#include "../core/id_hash.h"
#include "../core/result.h"
#include "../core/routers/query.h"
#include "../core/routers/tbtr/engine.h"
#include "../core/routers/tbtr/set.h"
#include "../core/streets/graph.h"
#include "../core/transfers.h"
#include "../gtfs/ids.h"
#include "../gtfs/read.h"
#include "../gtfs/timetable.h"

namespace pelmor {

// A raw stop_id: its first stop index, and whether several feeds have a stop of that id.
struct StopLookupEntry {
  bool ambiguous = false;
  std::uint32_t stop = 0;
};

// Looked up by std::string_view, without a copy of the key.
using StopLookup = std::unordered_map<std::string, StopLookupEntry, IdHash, std::equal_to<>>;
using IndexLookup = std::unordered_map<std::string, std::uint32_t, IdHash, std::equal_to<>>;
// Public trip id -> timetable trip: one flat table, as there are as many ids as trips.
using TripLookup = gtfs::IdTable;

// A trip-transfer set cached for one service date, matched by the date text byte for byte, with the engine's
// tables derived from it, the date's day view and the installed footpaths (rebuilt when footpaths are installed;
// null when their build failed, and then every call builds its own).
struct CachedTransferSet {
  std::string date;
  TransferSet set;
  std::shared_ptr<const TbtrTables> tables;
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
  std::optional<StreetGraph> streets;  // the walking network with its stop links
  // Identifier lookups: rebuilt by every constructor, never stored.
  StopLookup stop_lookup;              // raw stop_id
  IndexLookup qualified_stop_lookup;   // "<feed_index>:<stop_id>"
  TripLookup trip_lookup;              // public trip id -> timetable trip
  std::optional<DepartureWindow> ultra_window;    // present exactly with ultra_transfers
  std::optional<DepartureWindow> mcultra_window;  // present exactly with mcultra_transfers
  std::optional<std::uint64_t> mcultra_factor;    // factor fingerprint of mcultra_transfers
  std::uint64_t streets_bytes_read = 0;
  // The cached time-only set's day view when a load built it for its checks, for the first table build to take.
  std::optional<DayView> loaded_tbtr_view;

  const Timetable& tt() const { return timetable.timetable; }
};

// A network over an assembled feed: no footpaths yet, the lookups built.
Network make_network(gtfs::Feed feed, gtfs::FeedTimetable timetable);

struct NetworkLookups {
  StopLookup stop_lookup;
  IndexLookup qualified_stop_lookup;
  TripLookup trip_lookup;
};

// The three lookups of a feed and its timetable.
NetworkLookups rebuild_lookups(const gtfs::Feed& feed, const gtfs::FeedTimetable& timetable);
NetworkLookups rebuild_lookups(const gtfs::Feed& feed, const Timetable& timetable);
// The two stop lookups alone (trip_lookup left empty).
NetworkLookups rebuild_stop_lookups(const gtfs::Feed& feed);

// Identifiers as they leave the system: "<feed_index>:<id>" once several feeds are merged.
std::string public_id(const gtfs::Feed& feed, std::uint16_t feed_index, std::string_view id);
std::string public_stop_id(const Network& net, std::uint32_t stop);

// Why a stop_id names no single stop; display() is the user's message.
struct StopIdError {
  enum class Kind : std::uint8_t { Unknown, Ambiguous } kind;
  std::string id;
  std::string display() const;
};
// A qualified "<feed_index>:<stop_id>" first once several feeds are merged, then the raw stop_id.
Result<std::uint32_t, StopIdError> find_stop(const Network& net, std::string_view id);

// One flag per service index: does it run on `day`.
std::vector<bool> services_active(const Network& net, Date day);

// The time-only trip-based set cached for this date text (byte for byte), or null.
const TransferSet* cached_tbtr_set(const Network& net, std::string_view date);
// The multicriteria trip-based set cached for this date text (byte for byte) and the fingerprint of these factors,
// or null. The factors are fingerprinted only when a set is cached for the date.
const TransferSet* cached_mctbtr_set(const Network& net, std::string_view date, std::span<const double> factors);

// Empty without bans and penalties; otherwise one value per route: kBannedRoute, a penalty in seconds (at most
// kMaxRoutePenalty), or 0. Routes are named by their public ids; unknown names match nothing.
std::vector<std::uint32_t> route_ban_penalties(const Network& net, std::span<const std::string> banned,
                                               std::span<const std::pair<std::string, std::uint64_t>> penalties);

// (trip id, factor) rows as a query passes them, the ids side by side in one buffer: a query names every trip of
// the feed, and a string of its own per id would cost an allocation each. Copies share the rows, which are filled
// once by the converter and never changed after: a copy is the same rows (`same_rows`), which lets the binding
// keep what it derived from them.
class TripFactorRows {
 public:
  void reserve(std::size_t rows, std::size_t text) {
    body().rows.reserve(rows);
    body().text.reserve(text);
  }
  void push_back(std::string_view trip, double factor) {
    Body& b = body();
    b.rows.push_back({b.text.size(), trip.size(), factor});
    b.text.append(trip);
  }
  std::size_t size() const { return body_ ? body_->rows.size() : 0; }
  std::string_view trip(std::size_t i) const {
    const Row& r = body_->rows[i];
    return std::string_view(body_->text).substr(r.begin, r.size);
  }
  double factor(std::size_t i) const { return body_->rows[i].factor; }
  bool same_rows(const TripFactorRows& other) const { return body_ != nullptr && body_ == other.body_; }

 private:
  struct Row {
    std::size_t begin, size;
    double factor;
  };
  struct Body {
    std::vector<Row> rows;
    std::string text;
  };
  Body& body() {
    if (!body_) body_ = std::make_shared<Body>();
    return *body_;
  }
  std::shared_ptr<Body> body_;
};

// One emission factor per timetable trip (NaN when unknown) from (trip id, factor) rows; a later row wins.
std::vector<double> trip_factors_from_rows(const Network& net, const TripFactorRows& rows);
std::uint64_t factor_fingerprint(std::span<const double> factors);

// A shortcut window that covers the whole service day.
bool whole_day(const std::optional<DepartureWindow>& window);

// Whether emissions queries with these factors relax the McULTRA set in place of the installed footpaths: a
// whole-day set bound to their fingerprint (worked out only when such a set is installed: a pass over every trip).
bool emissions_transfers(const Network& net, std::span<const double> factors);

// Whether queries relax the ULTRA set in place of the installed footpaths, and so run door-to-door.
bool has_whole_day_ultra(const Network& net);

}  // namespace pelmor
