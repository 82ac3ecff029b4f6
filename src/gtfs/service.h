// Which services run on which dates: every (feed, service_id) pair of the merged feed gets a dense service index
// (the timetable's trip_services), a weekly pattern from calendar.txt and dated exceptions from calendar_dates.txt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../core/date.h"
#include "../core/id_hash.h"
#include "read.h"

namespace pelmor::gtfs {

struct WeeklyPattern {
  std::array<bool, 7> weekdays{};  // Monday first
  Date start_date;                 // inclusive
  Date end_date;                   // inclusive
  friend bool operator==(const WeeklyPattern&, const WeeklyPattern&) = default;
};

struct ServiceException {
  Date date;
  bool active;
  friend bool operator==(const ServiceException&, const ServiceException&) = default;
};

struct ServiceKey {
  std::uint16_t feed;
  std::string service_id;
  friend bool operator==(const ServiceKey&, const ServiceKey&) = default;
};

struct ServiceKeyHash {
  std::size_t operator()(const ServiceKey& k) const { return static_cast<std::size_t>(id_hash(k.service_id, k.feed)); }
};

// Field order is the serialised order.
struct ServiceCalendar {
  std::unordered_map<ServiceKey, std::uint32_t, ServiceKeyHash> service_lookup;
  std::vector<std::optional<WeeklyPattern>> weekly_patterns;  // per service; absent without a calendar.txt row
  std::vector<std::vector<ServiceException>> exceptions;      // per service, by date, removals before additions

  // Numbers calendar rows first, then services only named by calendar dates, then those only named by trips.
  // `trip_services`, when given, receives each trip's service index, in trip order.
  static ServiceCalendar from_feed(const Feed& feed, std::vector<std::uint32_t>* trip_services = nullptr);

  std::uint32_t intern_service(std::uint16_t feed, std::string_view service_id);
  std::optional<std::uint32_t> service_index(std::uint16_t feed, std::string_view service_id) const;
  bool is_service_active(std::uint32_t service, Date date) const;
  std::uint32_t service_count() const { return static_cast<std::uint32_t>(weekly_patterns.size()); }
};

}  // namespace pelmor::gtfs
