// What every transit search reads: where the traveller starts and ends, which services run, when and how many rides.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "../invariant.h"

namespace pelmor {

inline constexpr std::uint32_t kUnreached = 4294967295u;
// Route penalties of the multicriteria searches: a banned route, and the largest penalty that is not a ban.
inline constexpr std::uint32_t kBannedRoute = 4294967295u;
inline constexpr std::uint32_t kMaxRoutePenalty = 4294967294u;
inline constexpr std::uint32_t kDay = 86400;

struct StopSeconds {
  std::uint32_t stop;
  std::uint32_t seconds;
  friend bool operator==(const StopSeconds&, const StopSeconds&) = default;
};

struct TransitQuery {
  std::vector<StopSeconds> access;  // duplicates allowed
  std::vector<StopSeconds> egress;
  std::vector<bool> active_today;         // per service index; an index past the end counts as inactive
  std::vector<bool> active_previous_day;
  std::uint32_t departure = 0;
  std::uint8_t max_transfers = 7;

  std::uint32_t max_rides() const { return std::uint32_t{max_transfers} + 1; }
};

// The smallest access seconds of the query at every stop, kUnreached elsewhere.
inline std::vector<std::uint32_t> access_seconds_by_stop(std::uint32_t stop_count, const TransitQuery& query) {
  std::vector<std::uint32_t> out(stop_count, kUnreached);
  for (const auto& a : query.access) {
    auto& v = at(out, a.stop);
    if (a.seconds < v) v = a.seconds;
  }
  return out;
}

// a + b, capped at kUnreached.
inline std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > kUnreached ? kUnreached : static_cast<std::uint32_t>(s);
}

inline bool service_active(const std::vector<bool>& flags, std::uint32_t service) {
  return service < flags.size() && flags[service];
}

}  // namespace pelmor
