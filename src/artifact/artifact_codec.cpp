// The payload records, each as one encoder template (size and write pass alike) and one reader that consumes
// exactly what the encoder produced.
#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "../core/pool.h"
#include "artifact.h"
#include "codec.h"

namespace pelmor {

namespace {

using codec::Reader;
using codec::put;
using codec::put_bool;
using codec::put_count;
using codec::put_date;
using codec::put_list;
using codec::put_numbers;
using codec::put_optional;
using codec::put_string;

template <class S>
void put_opt_string(S& s, const std::optional<std::string>& v) {
  put_optional(s, v, [](S& s2, const std::string& x) { put_string(s2, x); });
}
template <class S, class T>
void put_opt_number(S& s, const std::optional<T>& v) {
  put_optional(s, v, [](S& s2, T x) { put(s2, x); });
}
template <class S, class T>
void put_vec(S& s, const std::vector<T>& v) {
  put_numbers(s, std::span<const T>(v));
}

// A fixed-width value at p (unaligned).
template <class T>
T load(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::optional<std::string> get_opt_string(Reader& r) {
  return r.get_optional<std::string>([](Reader& x) { return x.get_string(); });
}
template <class T>
std::optional<T> get_opt_number(Reader& r) {
  return r.get_optional<T>([](Reader& x) { return x.get<T>(); });
}

// ---- Feed ---------------------------------------------------------------------------------------------------

template <class S>
void put_feed(S& s, const gtfs::Feed& f) {
  put_list(s, f.agencies, [](S& s, const gtfs::Agency& a) {
    put(s, a.feed);
    put_opt_string(s, a.id);
    put_string(s, a.name);
    put_string(s, a.timezone);
  });
  put_list(s, f.stops, [](S& s, const gtfs::Stop& x) {
    put(s, x.feed);
    put_string(s, x.id);
    put_opt_string(s, x.code);
    put_opt_string(s, x.name);
    put_opt_number(s, x.latitude);
    put_opt_number(s, x.longitude);
    put_opt_string(s, x.parent_station);
  });
  put_list(s, f.routes, [](S& s, const gtfs::Route& x) {
    put(s, x.feed);
    put_string(s, x.id);
    put_opt_string(s, x.short_name);
    put_opt_string(s, x.long_name);
    put(s, x.route_type);  // the category's code
    put_opt_string(s, x.agency_id);
  });
  put_list(s, f.trips, [](S& s, const gtfs::Trip& x) {
    put(s, x.feed);
    put_string(s, x.id);
    put(s, x.route);
    put_string(s, x.service_id);
    put_opt_number(s, x.direction_id);
    put_opt_string(s, x.shape_id);
    put_opt_string(s, x.headsign);
    put_list(s, x.stop_times, [](S& s, const gtfs::FeedStopTime& t) {
      put(s, t.stop);
      put_opt_number(s, t.arrival);
      put_opt_number(s, t.departure);
      put(s, t.stop_sequence);
      put_opt_number(s, t.shape_dist_traveled);
    });
  });
  put_list(s, f.calendars, [](S& s, const gtfs::Calendar& x) {
    put(s, x.feed);
    put_string(s, x.service_id);
    for (bool d : x.weekdays) put_bool(s, d);
    put_date(s, x.start_date);
    put_date(s, x.end_date);
  });
  put_list(s, f.calendar_dates, [](S& s, const gtfs::CalendarDate& x) {
    put(s, x.feed);
    put_string(s, x.service_id);
    put_date(s, x.date);
    put(s, static_cast<std::uint32_t>(x.exception));
  });
  put_list(s, f.feed_info, [](S& s, const gtfs::FeedInfo& x) {
    put(s, x.feed);
    put_string(s, x.publisher_name);
    put_opt_string(s, x.version);
  });
  put(s, f.feed_count);
}

gtfs::FeedStopTime get_stop_time(Reader::Cursor& c) {
  gtfs::FeedStopTime t;
  t.stop = c.get<std::uint32_t>();
  t.arrival = c.get_optional<std::uint32_t>();
  t.departure = c.get_optional<std::uint32_t>();
  t.stop_sequence = c.get<std::uint32_t>();
  t.shape_dist_traveled = c.get_optional<float>();
  return t;
}

gtfs::FeedStopTime get_stop_time_checked(Reader& r) {
  gtfs::FeedStopTime t;
  t.stop = r.get<std::uint32_t>();
  t.arrival = get_opt_number<std::uint32_t>(r);
  t.departure = get_opt_number<std::uint32_t>(r);
  t.stop_sequence = r.get<std::uint32_t>();
  t.shape_dist_traveled = get_opt_number<float>(r);
  return t;
}

// A stop time takes 11 to 23 bytes, a trip at least 33.
constexpr std::size_t kStopTimeMin = 11, kStopTimeMax = 23, kTripMin = 33;

gtfs::Trip get_trip(Reader& r) {
  gtfs::Trip x;
  x.feed = r.get<std::uint16_t>();
  x.id = r.get_string();
  x.route = r.get<std::uint32_t>();
  x.service_id = r.get_string();
  x.direction_id = get_opt_number<std::uint8_t>(r);
  x.shape_id = get_opt_string(r);
  x.headsign = get_opt_string(r);
  x.stop_times =
      r.get_varying<gtfs::FeedStopTime, kStopTimeMin, kStopTimeMax>(get_stop_time, get_stop_time_checked);
  return x;
}

// Steps over n stop times whose longest form fits. A stop time's length follows from its three tags, each read
// only once the one before says where it lies; but stop times come in long runs of one shape, whose tags sit at
// fixed places, so a run is checked with reads that wait on nothing, and only a stop time of another shape is
// stepped over tag by tag (which throws for a bad tag, in stream order).
const std::byte* skip_stop_times(const std::byte* p, std::uint64_t n) {
  std::uint64_t i = 0;
  while (i < n) {
    Reader::Cursor c{p};
    c.get<std::uint32_t>();
    const bool arrival = c.get_tag();
    if (arrival) c.get<std::uint32_t>();
    const bool departure = c.get_tag();
    if (departure) c.get<std::uint32_t>();
    c.get<std::uint32_t>();
    const bool distance = c.get_tag();
    if (distance) c.get<float>();
    const std::size_t length = static_cast<std::size_t>(c.p - p);
    const std::size_t departure_at = arrival ? 9 : 5, distance_at = departure_at + (departure ? 9 : 5);
    const auto a = static_cast<std::byte>(arrival), d = static_cast<std::byte>(departure),
               s = static_cast<std::byte>(distance);
    p = c.p;
    ++i;
    // Every byte read lies within the stop time's longest form, which fits.
    while (i < n && p[4] == a && p[departure_at] == d && p[distance_at] == s) {
      p += length;
      ++i;
    }
  }
  return p;
}

// Reads and checks what get_trip reads, in the same order, building nothing; gives the trip's key.
TripKey skip_trip(Reader& r) {
  TripKey key;
  key.feed = r.get<std::uint16_t>();
  key.id = r.get_text();
  r.get<std::uint32_t>();
  r.get_text();
  (void)get_opt_number<std::uint8_t>(r);
  if (r.get_tag()) r.get_text();
  if (r.get_tag()) r.get_text();
  r.skip_varying<kStopTimeMin, kStopTimeMax>(skip_stop_times, get_stop_time_checked);
  return key;
}

// Trips hold most of the payload. A first pass steps over them, checking every field in stream order (so damage
// fails as a trip-by-trip read would) and noting where each trip starts (and where the list ends); build_trips
// then makes them on the pool, a slice of trips per reader, while the rest of the payload is decoded.
// The keys' ids are copied side by side as they are stepped over (while their bytes are still in the cache): the
// lookup built from them then reads one short run instead of a line of the payload per trip.
struct TripExtents {
  std::size_t base = 0;               // where the payload's trip list starts; starts count from there
  std::vector<std::size_t> starts;
  std::vector<TripKey> keys;  // ids in id_text
  std::vector<char> id_text;  // a vector, whose bytes stay in place when it moves
};

TripExtents skip_trips(Reader& r) {
  const std::uint64_t n = r.get_count();
  TripExtents out;
  const auto fit = static_cast<std::size_t>(std::min<std::uint64_t>(n, r.remaining() / kTripMin));
  out.starts.reserve(fit + 1);
  out.keys.reserve(fit);
  std::vector<std::size_t> ends;
  ends.reserve(fit);
  for (std::uint64_t i = 0; i < n; ++i) {
    out.starts.push_back(r.position());
    out.keys.push_back(skip_trip(r));
    const std::string_view id = out.keys.back().id;
    out.id_text.insert(out.id_text.end(), id.begin(), id.end());
    ends.push_back(out.id_text.size());
  }
  out.starts.push_back(r.position());
  for (std::size_t i = 0, begin = 0; i < out.keys.size(); begin = ends[i++])
    out.keys[i].id = std::string_view(out.id_text.data() + begin, ends[i] - begin);
  return out;
}

void build_trips(std::span<const std::byte> payload, const std::vector<std::size_t>& starts,
                 std::vector<gtfs::Trip>& trips) {
  // The empty trips alone fill tens of MiB: made here, beside the rest of the payload's decoding.
  trips.resize(starts.size() - 1);
  constexpr std::size_t kSlice = 512;
  parallel_for((trips.size() + kSlice - 1) / kSlice, [&](std::size_t slice) {
    const std::size_t b = slice * kSlice, e = std::min(trips.size(), b + kSlice);
    Reader part(payload.subspan(starts[b], starts[e] - starts[b]));
    for (std::size_t i = b; i < e; ++i) trips[i] = get_trip(part);
  });
}

// The feed's lists before its trips.
void get_feed_lists(Reader& r, gtfs::Feed& f) {
  f.agencies = r.get_list<gtfs::Agency>([](Reader& r) {
    gtfs::Agency a;
    a.feed = r.get<std::uint16_t>();
    a.id = get_opt_string(r);
    a.name = r.get_string();
    a.timezone = r.get_string();
    return a;
  });
  f.stops = r.get_list<gtfs::Stop, 15>([](Reader& r) {
    gtfs::Stop x;
    x.feed = r.get<std::uint16_t>();
    x.id = r.get_string();
    x.code = get_opt_string(r);
    x.name = get_opt_string(r);
    x.latitude = get_opt_number<double>(r);
    x.longitude = get_opt_number<double>(r);
    x.parent_station = get_opt_string(r);
    return x;
  });
  f.routes = r.get_list<gtfs::Route, 15>([](Reader& r) {
    gtfs::Route x;
    x.feed = r.get<std::uint16_t>();
    x.id = r.get_string();
    x.short_name = get_opt_string(r);
    x.long_name = get_opt_string(r);
    x.route_type = gtfs::route_category(r.get<std::int16_t>());
    x.agency_id = get_opt_string(r);
    return x;
  });
}

void get_feed_tail(Reader& r, gtfs::Feed& f) {
  f.calendars = r.get_list<gtfs::Calendar>([](Reader& r) {
    gtfs::Calendar x;
    x.feed = r.get<std::uint16_t>();
    x.service_id = r.get_string();
    for (bool& d : x.weekdays) d = r.get_bool();
    x.start_date = r.get_date();
    x.end_date = r.get_date();
    return x;
  });
  f.calendar_dates = r.get_list<gtfs::CalendarDate, 22>([](Reader& r) {
    gtfs::CalendarDate x;
    x.feed = r.get<std::uint16_t>();
    x.service_id = r.get_string();
    x.date = r.get_date();
    x.exception = static_cast<gtfs::CalendarException>(r.get_variant(2));
    return x;
  });
  f.feed_info = r.get_list<gtfs::FeedInfo>([](Reader& r) {
    gtfs::FeedInfo x;
    x.feed = r.get<std::uint16_t>();
    x.publisher_name = r.get_string();
    x.version = get_opt_string(r);
    return x;
  });
  f.feed_count = r.get<std::uint16_t>();
}

// ---- Network model ------------------------------------------------------------------------------------------

template <class S>
void put_timetable(S& s, const Timetable& t) {
  put(s, t.stop_count);
  put_vec(s, t.pattern_stop_offsets);
  put_vec(s, t.pattern_stops);
  put_vec(s, t.pattern_trip_offsets);
  put_vec(s, t.pattern_stop_time_offsets);
  put_list(s, t.stop_times, [](S& s, const StopTime& x) {
    put(s, x.arrival);
    put(s, x.departure);
  });
  put_vec(s, t.trip_patterns);
  put_vec(s, t.trip_sources);
  put_vec(s, t.trip_services);
  put_vec(s, t.pattern_routes);
  put_vec(s, t.stop_pattern_offsets);
  put_list(s, t.stop_patterns, [](S& s, const PatternStop& x) {
    put(s, x.pattern);
    put(s, x.position);
  });
}

Timetable get_timetable(Reader& r) {
  Timetable t;
  t.stop_count = r.get<std::uint32_t>();
  t.pattern_stop_offsets = r.get_numbers<std::uint32_t>();
  t.pattern_stops = r.get_numbers<std::uint32_t>();
  t.pattern_trip_offsets = r.get_numbers<std::uint32_t>();
  t.pattern_stop_time_offsets = r.get_numbers<std::uint32_t>();
  t.stop_times = r.get_records<StopTime, 8>([](const std::byte* p) {
    StopTime x;
    x.arrival = load<std::uint32_t>(p);
    x.departure = load<std::uint32_t>(p + 4);
    return x;
  });
  t.trip_patterns = r.get_numbers<std::uint32_t>();
  t.trip_sources = r.get_numbers<std::uint32_t>();
  t.trip_services = r.get_numbers<std::uint32_t>();
  t.pattern_routes = r.get_numbers<std::uint32_t>();
  t.stop_pattern_offsets = r.get_numbers<std::uint32_t>();
  t.stop_patterns = r.get_records<PatternStop, 6>([](const std::byte* p) {
    PatternStop x;
    x.pattern = load<std::uint32_t>(p);
    x.position = load<std::uint16_t>(p + 4);
    return x;
  });
  return t;
}

// The services map in (feed, service_id) order, so that equal networks give equal files.
template <class S>
void put_services(S& s, const gtfs::ServiceCalendar& c) {
  std::vector<std::pair<const gtfs::ServiceKey*, std::uint32_t>> entries;
  entries.reserve(c.service_lookup.size());
  for (const auto& [key, index] : c.service_lookup) entries.emplace_back(&key, index);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first->feed, a.first->service_id) < std::tie(b.first->feed, b.first->service_id);
  });
  put_list(s, entries, [](S& s, const auto& e) {
    put(s, e.first->feed);
    put_string(s, e.first->service_id);
    put(s, e.second);
  });
  put_list(s, c.weekly_patterns, [](S& s, const std::optional<gtfs::WeeklyPattern>& w) {
    put_optional(s, w, [](S& s, const gtfs::WeeklyPattern& p) {
      for (bool d : p.weekdays) put_bool(s, d);
      put_date(s, p.start_date);
      put_date(s, p.end_date);
    });
  });
  put_list(s, c.exceptions, [](S& s, const std::vector<gtfs::ServiceException>& list) {
    put_list(s, list, [](S& s, const gtfs::ServiceException& e) {
      put_date(s, e.date);
      put_bool(s, e.active);
    });
  });
}

gtfs::ServiceCalendar get_services(Reader& r) {
  gtfs::ServiceCalendar c;
  const std::uint64_t n = r.get_count();
  c.service_lookup.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, Reader::kReserveBytes / 48)));
  for (std::uint64_t i = 0; i < n; ++i) {
    gtfs::ServiceKey key;
    key.feed = r.get<std::uint16_t>();
    key.service_id = r.get_string();
    const auto index = r.get<std::uint32_t>();
    c.service_lookup.insert_or_assign(std::move(key), index);  // a repeated key keeps the later index
  }
  c.weekly_patterns = r.get_list<std::optional<gtfs::WeeklyPattern>>([](Reader& r) {
    return r.get_optional<gtfs::WeeklyPattern>([](Reader& r) {
      gtfs::WeeklyPattern p;
      for (bool& d : p.weekdays) d = r.get_bool();
      p.start_date = r.get_date();
      p.end_date = r.get_date();
      return p;
    });
  });
  c.exceptions = r.get_list<std::vector<gtfs::ServiceException>>([](Reader& r) {
    return r.get_list<gtfs::ServiceException>([](Reader& r) {
      gtfs::ServiceException e;
      e.date = r.get_date();
      e.active = r.get_bool();
      return e;
    });
  });
  return c;
}

template <class S>
void put_transfers(S& s, const Transfers& t) {
  put_vec(s, t.offsets);
  put_list(s, t.edges, [](S& s, const Transfer& x) {
    put(s, x.to);
    put(s, x.duration);
    put(s, x.meters);
  });
}

Transfers get_transfers(Reader& r) {
  Transfers t;
  t.offsets = r.get_numbers<std::uint32_t>();
  t.edges = r.get_records<Transfer, 16>([](const std::byte* p) {
    Transfer x;
    x.to = load<std::uint32_t>(p);
    x.duration = load<std::uint32_t>(p + 4);
    x.meters = load<double>(p + 8);
    return x;
  });
  return t;
}

template <class S>
void put_trip_geometry(S& s, const TripGeometry& g) {
  put_vec(s, g.distance_offsets);
  put_vec(s, g.distances);
  put_list(s, g.provenance, [](S& s, DistanceProvenance p) { put(s, static_cast<std::uint32_t>(p)); });
}

TripGeometry get_trip_geometry(Reader& r) {
  TripGeometry g;
  g.distance_offsets = r.get_numbers<std::uint32_t>();
  g.distances = r.get_numbers<float>();
  g.provenance = r.get_list<DistanceProvenance>(
      [](Reader& r) { return static_cast<DistanceProvenance>(r.get_variant(kDistanceProvenances.size())); });
  return g;
}

template <class S>
void put_leg_geometry(S& s, const LegGeometry& g) {
  put_vec(s, g.polyline_offsets);
  put_vec(s, g.longitudes);
  put_vec(s, g.latitudes);
  put_vec(s, g.measures);
  put_vec(s, g.trip_polylines);
  put_vec(s, g.position_offsets);
  put_vec(s, g.positions);
}

LegGeometry get_leg_geometry(Reader& r) {
  LegGeometry g;
  g.polyline_offsets = r.get_numbers<std::uint32_t>();
  g.longitudes = r.get_numbers<double>();
  g.latitudes = r.get_numbers<double>();
  g.measures = r.get_numbers<double>();
  g.trip_polylines = r.get_numbers<std::uint32_t>();
  g.position_offsets = r.get_numbers<std::uint32_t>();
  g.positions = r.get_numbers<double>();
  return g;
}

template <class S>
void put_streets(S& s, const StreetsMeta& m) {
  put(s, m.vertex_count);
  put_list(s, m.links, [](S& s, const StoredLink& l) {
    put(s, l.stop);
    put(s, l.edge);
    put(s, l.fraction);
    put(s, l.connector);
    put(s, l.from);
    put(s, l.to);
  });
  put_list(s, m.arrays, [](S& s, const ArrayDescriptor& d) {
    put(s, static_cast<std::uint32_t>(d.array));
    put(s, static_cast<std::uint32_t>(d.kind));
    put(s, d.count);
    put(s, d.offset);
  });
}

StreetsMeta get_streets(Reader& r) {
  StreetsMeta m;
  m.vertex_count = r.get<std::uint32_t>();
  m.links = r.get_records<StoredLink, 32>([](const std::byte* p) {
    StoredLink l;
    l.stop = load<std::uint32_t>(p);
    l.edge = load<std::uint32_t>(p + 4);
    l.fraction = load<double>(p + 8);
    l.connector = load<double>(p + 16);
    l.from = load<std::uint32_t>(p + 24);
    l.to = load<std::uint32_t>(p + 28);
    return l;
  });
  m.arrays = r.get_list<ArrayDescriptor>([](Reader& r) {
    ArrayDescriptor d;
    d.array = static_cast<StreetArrayId>(r.get_variant(kStreetArrayCount));
    d.kind = static_cast<ArrayKind>(r.get_variant(kArrayKindCount));
    d.count = r.get<std::uint64_t>();
    d.offset = r.get<std::uint64_t>();
    return d;
  });
  return m;
}

template <class S>
void put_window(S& s, const std::optional<DepartureWindow>& w) {
  put_optional(s, w, [](S& s, const DepartureWindow& x) {
    put(s, x.first);
    put(s, x.second);
  });
}

std::optional<DepartureWindow> get_window(Reader& r) {
  return r.get_optional<DepartureWindow>([](Reader& r) {
    const auto a = r.get<std::uint32_t>();
    return DepartureWindow{a, r.get<std::uint32_t>()};
  });
}

template <class S>
void put_hierarchy(S& s, const ContractionHierarchy& h) {
  put_vec(s, h.rank);
  put_vec(s, h.up_offsets);
  put_vec(s, h.up_targets);
  put_vec(s, h.up_weights);
  put_vec(s, h.up_middle);
  put(s, h.graph_fingerprint);
}

ContractionHierarchy get_hierarchy(Reader& r) {
  ContractionHierarchy h;
  h.rank = r.get_numbers<std::uint32_t>();
  h.up_offsets = r.get_numbers<std::uint32_t>();
  h.up_targets = r.get_numbers<std::uint32_t>();
  h.up_weights = r.get_numbers<double>();
  h.up_middle = r.get_numbers<std::uint32_t>();
  h.graph_fingerprint = r.get<std::uint64_t>();
  return h;
}

template <class S>
void put_transfer_set(S& s, const TransferSet& t) {
  put_vec(s, t.trip_offsets);
  put_vec(s, t.position_offsets);
  put_list(s, t.transfer_entries, [](S& s, const TripTransfer& x) {
    put(s, x.trip);
    put(s, x.position);
  });
}

TransferSet get_transfer_set(Reader& r) {
  TransferSet t;
  t.trip_offsets = r.get_numbers<std::uint32_t>();
  t.position_offsets = r.get_numbers<std::uint32_t>();
  t.transfer_entries = r.get_records<TripTransfer, 6>([](const std::byte* p) {
    TripTransfer x;
    x.trip = load<std::uint32_t>(p);
    x.position = load<std::uint16_t>(p + 4);
    return x;
  });
  return t;
}

template <class S>
void put_network(S& s, const Network& net, const std::optional<StreetsMeta>& streets) {
  put_feed(s, net.feed);
  put_timetable(s, net.tt());
  put_services(s, net.timetable.services);
  put_transfers(s, net.transfers);
  put_optional(s, net.geometry, [](S& s, const TripGeometry& g) { put_trip_geometry(s, g); });
  put_optional(s, net.leg_geometry, [](S& s, const LegGeometry& g) { put_leg_geometry(s, g); });
  put_optional(s, streets, [](S& s, const StreetsMeta& m) { put_streets(s, m); });
  put_optional(s, net.ultra_transfers, [](S& s, const Transfers& t) { put_transfers(s, t); });
  put_window(s, net.ultra_window);
  put_optional(s, net.mcultra_transfers, [](S& s, const Transfers& t) { put_transfers(s, t); });
  put_window(s, net.mcultra_window);
  put_opt_number(s, net.mcultra_factor);
  const WalkingHierarchy* walking = streets && net.streets ? net.streets->hierarchy() : nullptr;
  put(s, static_cast<std::uint8_t>(walking ? 1 : 0));
  if (walking) put_hierarchy(s, walking->hierarchy);
  put_optional(s, net.tbtr_time_transfers, [](S& s, const CachedTransferSet& c) {
    put_string(s, c.date);
    put_transfer_set(s, c.set);
  });
  put_optional(s, net.mctbtr_transfers, [](S& s, const CachedMcTransferSet& c) {
    put_string(s, c.date);
    put(s, c.factor_fingerprint);
    put_transfer_set(s, c.set);
  });
}

// Steps over records by their lengths alone, checking nothing else: where a later record starts, for reading it
// beside the ones before. Fails (ok false) when a length runs past the end.
struct LengthSkipper {
  std::span<const std::byte> bytes;
  std::size_t at;
  bool ok = true;

  template <class T>
  T get() {
    if (!ok || bytes.size() - at < sizeof(T)) {
      ok = false;
      return T{};
    }
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    at += sizeof v;
    return v;
  }
  void skip(std::uint64_t n) {
    if (!ok || n > bytes.size() - at) ok = false;
    else at += static_cast<std::size_t>(n);
  }
  void text() { skip(get<std::uint64_t>()); }
  // A count, then `width` bytes per element.
  void run(std::uint64_t width) {
    const auto n = get<std::uint64_t>();
    if (ok && n > (bytes.size() - at) / width) ok = false;
    else skip(n * width);
  }
  template <class F>
  void list(F&& each) {
    const auto n = get<std::uint64_t>();
    for (std::uint64_t i = 0; i < n && ok; ++i) each();
  }
};

void skip_feed_tail(LengthSkipper& k) {
  k.list([&] {
    k.skip(2);
    k.text();
    k.skip(7);
    k.text();
    k.text();
  });
  k.list([&] {
    k.skip(2);
    k.text();
    k.text();
    k.skip(4);
  });
  k.list([&] {
    k.skip(2);
    k.text();
    if (k.get<std::uint8_t>() == 1) k.text();
  });
  k.skip(2);
}

void skip_timetable(LengthSkipper& k) {
  k.skip(4);
  for (int i = 0; i < 4; ++i) k.run(4);
  k.run(8);
  for (int i = 0; i < 5; ++i) k.run(4);
  k.run(6);
}

// Steps over the feed's lists before its trips (as get_feed_lists reads them).
void skip_feed_lists(LengthSkipper& k) {
  const auto optional_text = [&] {
    if (k.get<std::uint8_t>() == 1) k.text();
  };
  const auto optional_number = [&](std::uint64_t width) {
    if (k.get<std::uint8_t>() == 1) k.skip(width);
  };
  k.list([&] {
    k.skip(2);
    optional_text();
    k.text();
    k.text();
  });
  k.list([&] {
    k.skip(2);
    k.text();
    optional_text();
    optional_text();
    optional_number(8);
    optional_number(8);
    optional_text();
  });
  k.list([&] {
    k.skip(2);
    k.text();
    optional_text();
    optional_text();
    k.skip(2);
    optional_text();
  });
}

// The feed up to its trips, which are only stepped over (build_trips makes them): the lists before them are read
// while the trips are stepped over from where stepping over the lists by their lengths says they start, and the
// first failure in stream order is the one thrown. Gives where the trips end.
std::size_t get_feed_head(std::span<const std::byte> payload, gtfs::Feed& f, TripExtents& trips) {
  LengthSkipper k{payload, 0};
  skip_feed_lists(k);
  if (!k.ok) {
    Reader r(payload);
    get_feed_lists(r, f);
    trips = skip_trips(r);
    return r.position();
  }
  const std::size_t trips_at = k.at;
  std::exception_ptr failed[2];
  std::size_t lists_end = 0, trips_end = 0;
  parallel_invoke(
      [&] {
        try {
          Reader r(payload);
          get_feed_lists(r, f);
          lists_end = r.position();
        } catch (...) {
          failed[0] = std::current_exception();
        }
      },
      [&] {
        try {
          Reader r(payload.subspan(trips_at));
          trips = skip_trips(r);
          trips.base = trips_at;
          trips_end = trips_at + r.position();
        } catch (...) {
          failed[1] = std::current_exception();
        }
      });
  for (const auto& e : failed)
    if (e) std::rethrow_exception(e);
  require(lists_end == trips_at, "payload parts read out of step");
  return trips_end;
}

// Everything from the timetable's services on.
void read_after_timetable(Reader& r, Artifact& a) {
  a.services = get_services(r);
  a.transfers = get_transfers(r);
  a.geometry = r.get_optional<TripGeometry>(get_trip_geometry);
  a.leg_geometry = r.get_optional<LegGeometry>(get_leg_geometry);
  a.streets = r.get_optional<StreetsMeta>(get_streets);
  a.ultra_transfers = r.get_optional<Transfers>(get_transfers);
  a.ultra_window = get_window(r);
  a.mcultra_transfers = r.get_optional<Transfers>(get_transfers);
  a.mcultra_window = get_window(r);
  a.mcultra_factor = get_opt_number<std::uint64_t>(r);
  a.walking_hierarchy = r.get_optional<ContractionHierarchy>(get_hierarchy);
  a.tbtr_time_transfers = r.get_optional<CachedTransferSet>([](Reader& r) {
    CachedTransferSet c;
    c.date = r.get_string();
    c.set = get_transfer_set(r);
    return c;
  });
  a.mctbtr_transfers = r.get_optional<CachedMcTransferSet>([](Reader& r) {
    CachedMcTransferSet c;
    c.date = r.get_string();
    c.factor_fingerprint = r.get<std::uint64_t>();
    c.set = get_transfer_set(r);
    return c;
  });
}

// Everything after the feed's trips: the feed's tail, the timetable and the rest are read side by side, each from
// where stepping over the ones before by their lengths says it starts, and the first failure in stream order is
// the one thrown, as a front-to-back read would.
void read_after_trips(Reader& r, Artifact& a) {
  const std::span<const std::byte> bytes = r.bytes();
  LengthSkipper k{bytes, r.position()};
  skip_feed_tail(k);
  const std::size_t timetable_at = k.at;
  skip_timetable(k);
  const std::size_t rest_at = k.at;
  if (!k.ok) {
    get_feed_tail(r, a.feed);
    a.timetable = get_timetable(r);
    read_after_timetable(r, a);
    return;
  }
  const std::size_t tail_at = r.position();
  std::exception_ptr failed[3];
  std::size_t ends[2] = {0, 0};
  const auto guarded = [&](int part, auto&& read) {
    try {
      read();
    } catch (...) {
      failed[part] = std::current_exception();
    }
  };
  parallel_invoke(
      [&] {
        guarded(0, [&] {
          Reader part(bytes.subspan(tail_at));
          get_feed_tail(part, a.feed);
          ends[0] = tail_at + part.position();
        });
      },
      [&] {
        guarded(1, [&] {
          Reader part(bytes.subspan(timetable_at));
          a.timetable = get_timetable(part);
          ends[1] = timetable_at + part.position();
        });
      },
      [&] {
        guarded(2, [&] {
          Reader part(bytes.subspan(rest_at));
          read_after_timetable(part, a);
        });
      });
  for (int part = 0; part < 3; ++part) {
    if (failed[part]) std::rethrow_exception(failed[part]);
    // A part that read well ends where the next was taken to start: the lengths it read are the ones stepped over.
    if (part < 2) require(ends[part] == (part == 0 ? timetable_at : rest_at), "payload parts read out of step");
  }
}

}  // namespace

std::vector<std::byte> encode_network_payload(const Network& net, const std::optional<StreetsMeta>& streets) {
  codec::Sizer sizer;
  put_network(sizer, net, streets);
  std::vector<std::byte> out;
  out.reserve(static_cast<std::size_t>(sizer.size()));
  codec::Writer writer(out);
  put_network(writer, net, streets);
  require(out.size() == sizer.size(), "payload size pass and write pass disagree");
  return out;
}

Result<Artifact, std::string> read_artifact(std::span<const std::byte> payload,
                                            const std::function<void(std::span<const TripKey>)>& trip_keys) {
  try {
    Artifact a;
    TripExtents trips;
    Reader r(payload.subspan(get_feed_head(payload, a.feed, trips)));
    parallel_invoke([&] { build_trips(payload.subspan(trips.base), trips.starts, a.feed.trips); },
                    [&] { read_after_trips(r, a); },
                    [&] {
                      if (trip_keys) trip_keys(trips.keys);
                    });
    return a;
  } catch (const codec::DecodeError& e) {
    return Err{e.message};
  }
}

}  // namespace pelmor
