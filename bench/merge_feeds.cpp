// Merging many small feeds: 16,384 and 65,535 feeds of one stop, one route and one trip each, merged one after the
// other as an import of that many paths does (reading aside). Each merge appends to the same lists, so the time
// per feed must not grow with the feeds merged before it.
#include <chrono>
#include <cstdio>
#include <string>

#include "common.h"
#include "gtfs/merge.h"

using namespace pelmor;

namespace {

gtfs::ParsedFeed one_stop_feed(std::size_t i) {
  gtfs::ParsedFeed p;
  const std::string n = std::to_string(i);
  p.stops.push_back({0, "stop_" + n, std::nullopt, "Stop " + n, 52.5, 13.4, std::nullopt});
  p.routes.push_back({0, "route_" + n, n, std::nullopt, 3, std::nullopt});
  gtfs::ParsedTrip& t = p.trips.emplace_back();
  t.id = "trip_" + n;
  t.route_id = "route_" + n;
  t.service_id = "WK";
  t.stop_times.push_back({0, 8 * 3600, 8 * 3600, 1, std::nullopt});
  p.calendar_dates.push_back({0, "WK", Date{}, gtfs::CalendarException::Added});
  return p;
}

}  // namespace

int main() {
  std::printf("merge_feeds: feeds of one stop, route, trip and calendar date each, merged in turn\n");
  std::printf("  %-12s%10s%14s\n", "feeds", "merge s", "us per feed");
  for (std::size_t feeds : {std::size_t{16384}, std::size_t{65535}}) {
    gtfs::Feed feed;
    double seconds = 0;
    for (std::size_t i = 0; i < feeds; ++i) {
      gtfs::ParsedFeed parsed = one_stop_feed(i);
      const auto t0 = std::chrono::steady_clock::now();
      if (!gtfs::merge_feed(feed, static_cast<std::uint16_t>(i), std::move(parsed))) return 1;
      seconds += bench::seconds_since(t0);
    }
    std::printf("  %-12zu%10.3f%14.2f\n", feeds, seconds, seconds * 1e6 / static_cast<double>(feeds));
  }
  return 0;
}
