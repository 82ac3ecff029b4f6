/*
 * Builds the per-service calendar from a merged feed and answers whether a service runs on a given
 * date. from_feed numbers services through intern_service in three passes: calendar rows, then
 * calendar dates, then trips. Each new index grows weekly_patterns and exceptions together, so
 * both stay aligned with service_lookup. The exception lists are sorted only after every row is
 * added, and is_service_active relies on that order for its binary search.
 */
#include "service.h"

#include <algorithm>

#include "ids.h"

namespace pelmor::gtfs {

// A new key takes service_count(), the size of weekly_patterns before the push, and both vectors
// grow by one, so every index is valid in each. A repeated key returns its first index and adds
// nothing.
std::uint32_t ServiceCalendar::intern_service(std::uint16_t feed, std::string_view service_id) {
  auto [it, inserted] = service_lookup.try_emplace(ServiceKey{feed, std::string(service_id)}, service_count());
  if (inserted) {
    weekly_patterns.emplace_back();
    exceptions.emplace_back();
  }
  return it->second;
}

std::optional<std::uint32_t> ServiceCalendar::service_index(std::uint16_t feed, std::string_view service_id) const {
  auto it = service_lookup.find(ServiceKey{feed, std::string(service_id)});
  if (it == service_lookup.end()) return std::nullopt;
  return it->second;
}

ServiceCalendar ServiceCalendar::from_feed(const Feed& feed, std::vector<std::uint32_t>* trip_services) {
  ServiceCalendar c;
  for (const Calendar& row : feed.calendars) {
    std::uint32_t s = c.intern_service(row.feed, row.service_id);
    c.weekly_patterns[s] = WeeklyPattern{row.weekdays, row.start_date, row.end_date};
  }
  // Calendar dates and trips name few services: those already interned are known by their text, for the feed
  // at hand (interning them again would change nothing).
  IdMap known;
  // The cache is cleared whenever the feed index changes, so it only saves work while consecutive
  // rows share a feed. A feed seen again later still gets its old indices, because intern_service
  // returns the existing entry.
  std::uint16_t known_feed = 0;
  auto intern = [&](std::uint16_t feed_index, const std::string& service_id) {
    if (feed_index != known_feed) {
      known = IdMap();
      known_feed = feed_index;
    }
    std::uint32_t s = known.find(service_id);
    if (s == IdMap::kAbsent) {
      s = c.intern_service(feed_index, service_id);
      known.insert(service_id, s);
    }
    return s;
  };
  const CalendarDate* previous = nullptr;  // rows of one service usually follow each other
  std::uint32_t s = 0;
  for (const CalendarDate& row : feed.calendar_dates) {
    // Consecutive rows of the same feed and service reuse s without a lookup.
    if (!previous || row.feed != previous->feed || !same_text(row.service_id, previous->service_id))
      s = intern(row.feed, row.service_id);
    c.exceptions[s].push_back({row.date, row.exception == CalendarException::Added});
    previous = &row;
  }
  if (trip_services) trip_services->resize(feed.trips.size());
  for (std::size_t t = 0; t < feed.trips.size(); ++t) {
    std::uint32_t trip_service = intern(feed.trips[t].feed, feed.trips[t].service_id);
    if (trip_services) (*trip_services)[t] = trip_service;
  }
  for (auto& list : c.exceptions)
    std::stable_sort(list.begin(), list.end(), [](const ServiceException& a, const ServiceException& b) {
      // Within a date, a removal (false) sorts before an addition (true), and the stable sort
      // keeps the row order otherwise. For a date listed both ways, the removal comes first and
      // the service does not run.
      return a.date != b.date ? a.date < b.date : a.active < b.active;
    });
  return c;
}

bool ServiceCalendar::is_service_active(std::uint32_t service, Date date) const {
  // The list is sorted by date, a removal first: the first entry of the date decides.
  const auto& list = at(exceptions, service);
  auto e = std::lower_bound(list.begin(), list.end(), date,
                            [](const ServiceException& x, Date d) { return x.date < d; });
  if (e != list.end() && e->date == date) return e->active;
  const auto& pattern = at(weekly_patterns, service);
  // A service without a calendar row, or a date outside its inclusive range, runs only through an
  // added exception, which was checked above.
  if (!pattern || date < pattern->start_date || date > pattern->end_date) return false;
  return pattern->weekdays[date.weekday()];
}

}  // namespace pelmor::gtfs
