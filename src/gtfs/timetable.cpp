/*
 * Turns the merged feed's trips into a timetable, in feed trip order. Each trip's stop times are
 * completed when only one side is given, and blank ones are interpolated between timed neighbours.
 * The trip is then grouped with others that share its route and stop list, through PatternMap, and
 * added to the builder with the service index from ServiceCalendar::from_feed. Unusable trips are
 * quarantined by feed index, and any other builder error fails the whole assembly. PatternMap
 * reads patterns back from the builder it references, so it is only used while that builder is
 * alive.
 */
#include "timetable.h"

#include <algorithm>

#include "../core/id_hash.h"
#include "ids.h"

namespace pelmor::gtfs {
namespace {

// Builder patterns by (route, stop list), without a key allocation per trip: candidates by hash in an
// open-addressing table, compared against the builder's own patterns.
class PatternMap {
 public:
  explicit PatternMap(const TimetableBuilder& builder) : builder_(builder) {}

  // The builder pattern of the key, or nothing.
  std::optional<std::uint32_t> find(std::uint32_t route, std::span<const std::uint32_t> stops, std::uint64_t h) const {
    // Before the first insert there are no slots and mask_ is 0, so a lookup returns early.
    if (slots_.empty()) return std::nullopt;
    // Uses linear probing from the hash's low bits. insert keeps the table at most half full, so
    // an empty slot always ends the loop. Equal hashes are still checked against the route and
    // stops, because different keys can share a hash.
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.pattern == kEmpty) return std::nullopt;
      if (s.hash != h || builder_.pattern_route(s.pattern) != route) continue;
      std::span<const std::uint32_t> known = builder_.pattern_stops(s.pattern);
      if (std::equal(known.begin(), known.end(), stops.begin(), stops.end())) return s.pattern;
    }
  }
  // `pattern` is the builder pattern just added for the key of hash `h`.
  void insert(std::uint64_t h, std::uint32_t pattern) {
    // The table grows once the count after this insert would pass half the slots. It starts at 64
    // slots and then doubles, so its size stays a power of two and mask_ works as a modulo. Old
    // slots are placed again under the new mask.
    if (++size_ * 2 > slots_.size()) {
      std::vector<Slot> old = std::move(slots_);
      slots_.assign(std::max<std::size_t>(64, old.size() * 2), Slot{0, kEmpty});
      mask_ = slots_.size() - 1;
      for (const Slot& s : old)
        if (s.pattern != kEmpty) place(s);
    }
    place({h, pattern});
  }
  // Keyed: the stop lists come from the feed, and could otherwise be chosen to collide.
  static std::uint64_t hash(std::uint32_t route, std::span<const std::uint32_t> stops) {
    // Hashes the raw bytes of the stop indices with the route, so the same stops in another order
    // give another hash.
    return id_hash(std::string_view(reinterpret_cast<const char*>(stops.data()), stops.size_bytes()), route);
  }

 private:
  // An empty slot is marked by UINT32_MAX in place of a pattern index.
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    std::uint64_t hash;
    std::uint32_t pattern;
  };
  // Relies on a free slot existing, which insert's growth provides.
  void place(Slot s) {
    std::size_t i = s.hash & mask_;
    while (slots_[i].pattern != kEmpty) i = (i + 1) & mask_;
    slots_[i] = s;
  }

  const TimetableBuilder& builder_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

Result<FeedTimetable, GtfsError> assemble_timetable(const Feed& feed) {
  FeedTimetable out;
  std::vector<std::uint32_t> trip_services;
  out.services = ServiceCalendar::from_feed(feed, &trip_services);
  TimetableBuilder builder(static_cast<std::uint32_t>(feed.stops.size()));
  {
    std::size_t stop_times = 0;
    for (const Trip& trip : feed.trips) stop_times += trip.stop_times.size();
    // Reserves room for every trip and stop time up front, including trips that may later be
    // quarantined.
    builder.reserve(feed.trips.size(), stop_times);
  }

  PatternMap patterns(builder);

  std::vector<StopTime> times;
  std::vector<std::uint8_t> timed;
  std::vector<std::uint32_t> stops;
  for (std::size_t t = 0; t < feed.trips.size(); ++t) {
    const Trip& trip = feed.trips[t];
    if (t + 6 < feed.trips.size()) prefetch_rows(feed.trips[t + 6].stop_times);
    const auto source = static_cast<std::uint32_t>(t);
    const std::size_t n = trip.stop_times.size();
    // A trip with no stop times is quarantined as untimed and gets no pattern.
    if (n == 0) {
      out.quarantined.push_back({GtfsError::untimed(trip.id), source});
      continue;
    }

    // Completion: a one-sided time stands for both. The stop list is taken in the same pass.
    times.resize(n);
    timed.resize(n);
    stops.resize(n);
    bool all_timed = true;
    for (std::size_t i = 0; i < n; ++i) {
      const FeedStopTime& st = trip.stop_times[i];
      stops[i] = st.stop;
      // A one-sided time fills both sides. For example, an arrival of 28800 with no departure
      // gives {28800, 28800}.
      if (st.arrival || st.departure) {
        std::uint32_t a = st.arrival ? *st.arrival : *st.departure;
        std::uint32_t d = st.departure ? *st.departure : *st.arrival;
        times[i] = {a, d};
        timed[i] = 1;
      } else {
        times[i] = {0, 0};
        timed[i] = 0;
        all_timed = false;
      }
    }
    if (!all_timed) {
      // Interpolation needs a timed stop at each end of the trip, otherwise the trip is
      // quarantined as untimed.
      if (!timed.front() || !timed.back()) {
        out.quarantined.push_back({GtfsError::untimed(trip.id), source});
        continue;
      }
      // Interpolation between consecutive timed records, from the completed times only.
      std::size_t a = 0;
      for (std::size_t b = 1; b < n; ++b) {
        if (!timed[b]) continue;
        if (b > a + 1) {
          const std::uint32_t d = times[a].departure, arr = times[b].arrival;
          // Example: stop 0 departs at 100 and stop 3 arrives at 400, so span is 300 and gap is 3,
          // and stops 1 and 2 get 200 and 300 for both sides. If the arrival is earlier than the
          // departure, span is 0 and every filled stop takes the departure time.
          const std::uint64_t span = arr >= d ? arr - d : 0;
          const std::uint64_t gap = b - a;
          for (std::size_t k = 1; k < gap; ++k) {
            auto v = static_cast<std::uint32_t>(d + k * span / gap);
            times[a + k] = {v, v};
          }
        }
        a = b;
      }
      // The trip is recorded here even if add_trip below then quarantines it.
      out.interpolated.push_back(source);
    }

    const std::uint64_t h = PatternMap::hash(trip.route, stops);
    std::uint32_t pattern;
    if (auto known = patterns.find(trip.route, stops, h)) {
      pattern = *known;
    } else {
      auto added = builder.add_pattern(stops, trip.route);
      // A failure to add a pattern ends the whole assembly, not just this trip.
      if (!added) return Err{GtfsError::from_timetable(added.error())};
      pattern = added.value();
      patterns.insert(h, pattern);
    }

    auto added = builder.add_trip(pattern, std::span<const StopTime>(times), source, trip_services[t]);
    if (!added) {
      const TimetableError& e = added.error();
      // Only these two kinds cost just the trip. It is quarantined, left out of the timetable, and
      // the loop goes on.
      if (e.kind != TimetableError::Kind::TimesGoBackwards && e.kind != TimetableError::Kind::TooManyStops)
        return Err{GtfsError::from_timetable(e)};
      out.quarantined.push_back({GtfsError::from_timetable(e), source});
    }
  }
  // Consumes the builder, after the last use of patterns, which refers to it.
  out.timetable = build_timetable(std::move(builder));
  return out;
}

}  // namespace pelmor::gtfs
