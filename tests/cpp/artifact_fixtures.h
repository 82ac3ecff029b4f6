// Pieces shared by the artifact tests: raw bytes from text and the weekday service their fixture feeds run on.
#pragma once

#include <cstring>
#include <string_view>
#include <vector>

#include "core/date.h"
#include "gtfs/timetable.h"

namespace pelmor::test {

inline std::vector<std::byte> bytes_of(std::string_view s) {
  std::vector<std::byte> out(s.size());
  if (!s.empty()) std::memcpy(out.data(), s.data(), s.size());
  return out;
}

// Service "WK": Monday to Friday through 2024.
inline gtfs::Calendar weekdays_2024() {
  gtfs::Calendar c;
  c.service_id = "WK";
  c.weekdays = {true, true, true, true, true, false, false};
  c.start_date = Date::parse("2024-01-01").value();
  c.end_date = Date::parse("2024-12-31").value();
  return c;
}

}  // namespace pelmor::test
