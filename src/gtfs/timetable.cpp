#include "timetable.h"

#include <unordered_map>

namespace pelmor::gtfs {
namespace {

// Builder patterns by (route, stop list), without a key allocation per trip: candidates by hash, compared
// against the stop lists kept here.
class PatternMap {
 public:
  // The builder pattern of the key, or nothing.
  std::optional<std::uint32_t> find(std::uint32_t route, std::span<const std::uint32_t> stops, std::uint64_t h) const {
    auto it = by_hash_.find(h);
    if (it == by_hash_.end()) return std::nullopt;
    for (std::uint32_t p : it->second) {
      std::span<const std::uint32_t> known(stops_.data() + offsets_[p], offsets_[p + 1] - offsets_[p]);
      if (routes_[p] == route && std::equal(known.begin(), known.end(), stops.begin(), stops.end())) return p;
    }
    return std::nullopt;
  }
  void insert(std::uint32_t route, std::span<const std::uint32_t> stops, std::uint64_t h, std::uint32_t pattern) {
    require(pattern == routes_.size(), "builder patterns are numbered in insertion order");
    routes_.push_back(route);
    stops_.insert(stops_.end(), stops.begin(), stops.end());
    offsets_.push_back(stops_.size());
    by_hash_[h].push_back(pattern);
  }
  static std::uint64_t hash(std::uint32_t route, std::span<const std::uint32_t> stops) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ route;
    for (std::uint32_t s : stops) {
      h = (h ^ s) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    return h;
  }

 private:
  std::vector<std::uint32_t> routes_;
  std::vector<std::uint32_t> stops_;
  std::vector<std::size_t> offsets_{0};
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_hash_;
};

}  // namespace

Result<FeedTimetable, GtfsError> assemble_timetable(const Feed& feed) {
  FeedTimetable out;
  out.services = ServiceCalendar::from_feed(feed);
  TimetableBuilder builder(static_cast<std::uint32_t>(feed.stops.size()));
  PatternMap patterns;

  std::vector<StopTime> times;
  std::vector<std::uint8_t> timed;
  std::vector<std::uint32_t> stops;
  for (std::size_t t = 0; t < feed.trips.size(); ++t) {
    const Trip& trip = feed.trips[t];
    const auto source = static_cast<std::uint32_t>(t);
    const std::size_t n = trip.stop_times.size();
    if (n == 0) {
      out.quarantined.push_back({GtfsError::untimed(trip.id), source});
      continue;
    }

    // Completion: a one-sided time stands for both.
    times.assign(n, StopTime{0, 0});
    timed.assign(n, 0);
    bool all_timed = true;
    for (std::size_t i = 0; i < n; ++i) {
      const FeedStopTime& st = trip.stop_times[i];
      if (st.arrival || st.departure) {
        std::uint32_t a = st.arrival ? *st.arrival : *st.departure;
        std::uint32_t d = st.departure ? *st.departure : *st.arrival;
        times[i] = {a, d};
        timed[i] = 1;
      } else {
        all_timed = false;
      }
    }
    if (!all_timed) {
      if (!timed.front() || !timed.back()) {
        out.quarantined.push_back({GtfsError::untimed(trip.id), source});
        continue;
      }
      // Interpolation between consecutive timed records, from the completed times only.
      std::size_t a = 0;
      for (std::size_t b = 1; b < n; ++b) {
        if (!timed[b]) continue;
        if (b > a + 1) {
          require(timed[a] == 1, "anchors are timed");
          const std::uint32_t d = times[a].departure, arr = times[b].arrival;
          const std::uint64_t span = arr >= d ? arr - d : 0;
          const std::uint64_t gap = b - a;
          for (std::size_t k = 1; k < gap; ++k) {
            auto v = static_cast<std::uint32_t>(d + k * span / gap);
            times[a + k] = {v, v};
          }
        }
        a = b;
      }
      out.interpolated.push_back(source);
    }

    stops.clear();
    for (const FeedStopTime& st : trip.stop_times) stops.push_back(st.stop);
    const std::uint64_t h = PatternMap::hash(trip.route, stops);
    std::uint32_t pattern;
    if (auto known = patterns.find(trip.route, stops, h)) {
      pattern = *known;
    } else {
      auto added = builder.add_pattern(stops, trip.route);
      if (!added) return Err{GtfsError::from_timetable(added.error())};
      pattern = added.value();
      patterns.insert(trip.route, stops, h, pattern);
    }

    auto service = out.services.service_index(trip.feed, trip.service_id);
    require(service.has_value(), "trip services are interned by ServiceCalendar::from_feed");
    auto added = builder.add_trip(pattern, times, source, *service);
    if (!added) {
      const TimetableError& e = added.error();
      if (e.kind != TimetableError::Kind::TimesGoBackwards && e.kind != TimetableError::Kind::TooManyStops)
        return Err{GtfsError::from_timetable(e)};
      out.quarantined.push_back({GtfsError::from_timetable(e), source});
    }
  }
  out.timetable = build_timetable(std::move(builder));
  return out;
}

}  // namespace pelmor::gtfs
