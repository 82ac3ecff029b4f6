#include "merge.h"

#include <algorithm>
#include <numeric>
#include <string_view>

#include "ids.h"

namespace pelmor::gtfs {

namespace {

// Room for `more` items at the end of `v`. The capacity at least doubles when it grows: feeds are merged one after
// the other into the same lists, and room for exactly one more feed would copy every list once per feed.
template <class T>
void reserve_more(std::vector<T>& v, std::size_t more) {
  const std::size_t need = v.size() + more;
  if (need > v.capacity()) v.reserve(std::max(need, 2 * v.capacity()));
}

// Positions of `items` in byte-wise order of their identifier (stable). Sorted on the first sixteen bytes first
// (big-endian, zero-padded: the same order wherever they differ), so that most comparisons touch no text.
template <class T, class Key>
std::vector<std::uint32_t> order_by(const std::vector<T>& items, Key key) {
  struct Entry {
    std::uint64_t high, low;
    std::uint32_t index;
  };
  auto word = [](std::string_view k, std::size_t from) {
    std::uint64_t w = 0;
    for (std::size_t b = from; b < from + 8; ++b) w = (w << 8) | (b < k.size() ? static_cast<unsigned char>(k[b]) : 0u);
    return w;
  };
  std::vector<Entry> entries(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string_view k = key(items[i]);
    entries[i] = {word(k, 0), word(k, 8), static_cast<std::uint32_t>(i)};
  }
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    if (a.high != b.high) return a.high < b.high;
    if (a.low != b.low) return a.low < b.low;
    int c = std::string_view(key(items[a.index])).compare(key(items[b.index]));
    return c != 0 ? c < 0 : a.index < b.index;
  });
  std::vector<std::uint32_t> order(items.size());
  for (std::size_t i = 0; i < entries.size(); ++i) order[i] = entries[i].index;
  return order;
}

// Positions of the calendar dates grouped by service_id, groups in byte-wise order and rows in file order (the
// order of a stable sort): services are few, so the groups are sorted, not the rows.
std::vector<std::uint32_t> group_by_service(const std::vector<CalendarDate>& dates) {
  IdMap group_of;
  std::vector<std::string_view> services;  // by group, in order of appearance
  std::vector<std::uint32_t> row_group(dates.size());
  for (std::size_t i = 0; i < dates.size(); ++i) {
    if (i > 0 && same_text(dates[i].service_id, dates[i - 1].service_id)) {  // rows usually come by service
      row_group[i] = row_group[i - 1];
      continue;
    }
    const auto next = static_cast<std::uint32_t>(services.size());
    std::uint32_t g = group_of.insert(dates[i].service_id, next);
    if (g == IdMap::kAbsent) {
      g = next;
      services.push_back(dates[i].service_id);
    }
    row_group[i] = g;
  }
  std::vector<std::uint32_t> rank(services.size());
  {
    std::vector<std::uint32_t> order(services.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return services[a] < services[b]; });
    for (std::size_t r = 0; r < order.size(); ++r) rank[order[r]] = static_cast<std::uint32_t>(r);
  }
  std::vector<std::uint32_t> start(services.size() + 1, 0);
  for (std::uint32_t g : row_group) ++start[rank[g] + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<std::uint32_t> out(dates.size());
  for (std::size_t i = 0; i < dates.size(); ++i) out[start[rank[row_group[i]]]++] = static_cast<std::uint32_t>(i);
  return out;
}

}  // namespace

Status<GtfsError> merge_feed(Feed& feed, std::uint16_t feed_index, ParsedFeed parsed) {
  for (Agency& a : parsed.agencies) {
    a.feed = feed_index;
    feed.agencies.push_back(std::move(a));
  }

  // Stops: local position -> merged index.
  const auto stop_base = static_cast<std::uint32_t>(feed.stops.size());
  std::vector<std::uint32_t> stop_index(parsed.stops.size());
  {
    auto order = order_by(parsed.stops, [](const Stop& s) -> const std::string& { return s.id; });
    reserve_more(feed.stops, order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      stop_index[order[i]] = stop_base + static_cast<std::uint32_t>(i);
      Stop& s = parsed.stops[order[i]];
      s.feed = feed_index;
      feed.stops.push_back(std::move(s));
    }
  }

  // Routes, and this feed's route_id -> merged index.
  const auto route_base = static_cast<std::uint32_t>(feed.routes.size());
  auto route_order = order_by(parsed.routes, [](const Route& r) -> const std::string& { return r.id; });
  reserve_more(feed.routes, route_order.size());
  for (std::uint32_t i : route_order) {
    Route& r = parsed.routes[i];
    r.feed = feed_index;
    feed.routes.push_back(std::move(r));
  }
  IdMap route_ids(route_order.size());
  for (std::size_t i = 0; i < route_order.size(); ++i)
    route_ids.insert(feed.routes[route_base + i].id, route_base + static_cast<std::uint32_t>(i));

  // Trips, in trip_id order, each with its route and its stop times. The stop times are resolved first, in the
  // reader's order (the order they lie in memory): stop indices changed in place, rows sorted by stop_sequence.
  // A trip naming an unknown route or stop is only noted there; the first such trip in trip_id order is the
  // error, as when the trips are taken in that order, its route checked before its stops.
  const auto known_stops = static_cast<std::uint32_t>(stop_index.size());
  auto by_sequence = [](const FeedStopTime& a, const FeedStopTime& b) { return a.stop_sequence < b.stop_sequence; };
  auto trip_order = order_by(parsed.trips, [](const ParsedTrip& t) -> const std::string& { return t.id; });
  std::vector<std::uint32_t> rank(trip_order.size());
  for (std::size_t k = 0; k < trip_order.size(); ++k) rank[trip_order[k]] = static_cast<std::uint32_t>(k);
  std::vector<std::uint32_t> trip_routes(parsed.trips.size());
  std::size_t first_bad = trip_order.size();
  for (std::size_t i = 0; i < parsed.trips.size(); ++i) {
    ParsedTrip& p = parsed.trips[i];
    trip_routes[i] = route_ids.find(p.route_id);
    bool bad = trip_routes[i] == IdMap::kAbsent;
    for (std::size_t r = 0; r < p.stop_times.size() && !bad; ++r) bad = p.stop_times[r].stop >= known_stops;
    if (bad) {
      first_bad = std::min<std::size_t>(first_bad, rank[i]);
      continue;
    }
    for (FeedStopTime& st : p.stop_times) st.stop = stop_index[st.stop];
    if (!std::is_sorted(p.stop_times.begin(), p.stop_times.end(), by_sequence))
      std::stable_sort(p.stop_times.begin(), p.stop_times.end(), by_sequence);
  }
  if (first_bad < trip_order.size()) {
    const ParsedTrip& p = parsed.trips[trip_order[first_bad]];
    if (trip_routes[trip_order[first_bad]] == IdMap::kAbsent)
      return Err{GtfsError{GtfsError::Kind::UnknownRoute, {}, p.id, p.route_id}};
    for (const FeedStopTime& st : p.stop_times)
      if (st.stop >= known_stops)
        return Err{GtfsError{GtfsError::Kind::UnknownStop, {}, p.id, at(parsed.unknown_stop_ids, st.stop - known_stops)}};
  }
  reserve_more(feed.trips, trip_order.size());
  for (std::size_t k = 0; k < trip_order.size(); ++k) {
    // Taken out of the reader's order: asked for ahead.
    if (k + 8 < trip_order.size()) {
      const auto* ahead = reinterpret_cast<const char*>(&parsed.trips[trip_order[k + 8]]);
      for (std::size_t at = 0; at < sizeof(ParsedTrip); at += 64) __builtin_prefetch(ahead + at);
    }
    ParsedTrip& p = parsed.trips[trip_order[k]];
    Trip& trip = feed.trips.emplace_back();
    trip.feed = feed_index;
    trip.id = std::move(p.id);
    trip.route = trip_routes[trip_order[k]];
    trip.service_id = std::move(p.service_id);
    trip.direction_id = p.direction_id;
    trip.shape_id = std::move(p.shape_id);
    trip.headsign = std::move(p.headsign);
    trip.stop_times = std::move(p.stop_times);
  }

  for (std::uint32_t i : order_by(parsed.calendars, [](const Calendar& c) -> const std::string& { return c.service_id; })) {
    Calendar& c = parsed.calendars[i];
    c.feed = feed_index;
    feed.calendars.push_back(std::move(c));
  }
  reserve_more(feed.calendar_dates, parsed.calendar_dates.size());
  for (std::uint32_t i : group_by_service(parsed.calendar_dates)) {
    CalendarDate& d = parsed.calendar_dates[i];
    d.feed = feed_index;
    feed.calendar_dates.push_back(std::move(d));
  }
  for (FeedInfo& f : parsed.feed_info) {
    f.feed = feed_index;
    feed.feed_info.push_back(std::move(f));
  }
  return Ok{};
}

}  // namespace pelmor::gtfs
