// Installing trip distances and leg geometries for a regional-size timetable, then cutting ride polylines and
// writing them as WKB the way journey and cost-matrix queries do, once per ride.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "core/geometry.h"

using namespace pelmor;

int main() {
  // Pattern lengths are drawn from 2 to kMaxLen stops, and each pattern's polyline gets
  // kVerticesPerHop vertices per hop; kLegs ride polylines are cut after both builds.
  constexpr std::uint32_t kStops = 40000, kPatterns = 4000, kTrips = 200000, kMaxLen = 40, kVerticesPerHop = 12;
  constexpr std::size_t kLegs = 1000000;
  std::mt19937 rng(1);

  TimetableBuilder b(kStops);
  std::vector<std::uint32_t> lengths(kPatterns);
  for (std::uint32_t m = 0; m < kPatterns; ++m) {
    // 2 + rng() % 39 gives 2 to 40 stops, so every pattern has at least one hop, which the board
    // and alight draws below need.
    lengths[m] = 2 + rng() % (kMaxLen - 1);
    std::vector<std::uint32_t> stops(lengths[m]);
    for (auto& s : stops) s = rng() % kStops;
    if (!b.add_pattern(stops, m).ok()) return 1;
  }
  for (std::uint32_t i = 0; i < kTrips; ++i) {
    std::uint32_t m = rng() % kPatterns, t = rng() % 86400;
    std::vector<StopTime> times;
    // Each stop is reached 90 s after the previous one and left 20 s after arrival: from t = 3600,
    // the first two stops are (3600, 3620) and (3690, 3710).
    for (std::uint32_t k = 0; k < lengths[m]; ++k, t += 90) times.push_back({t, t + 20});
    if (!b.add_trip(m, std::move(times), i, 0).ok()) return 1;
  }
  Timetable tt = build_timetable(std::move(b));

  // One polyline per builder pattern (by route), about kVerticesPerHop vertices between consecutive stops.
  std::vector<Polyline> polylines(kPatterns);
  for (std::uint32_t m = 0; m < kPatterns; ++m) {
    Polyline& p = polylines[m];
    // With n = (length - 1) * 12 + 1 vertices, stop k falls on vertex k * 12: 5 stops give 49
    // vertices, the last stop on vertex 48.
    std::size_t n = std::size_t{lengths[m] - 1} * kVerticesPerHop + 1;
    double lon = 13.0 + (rng() % 1000) * 1e-3, lat = 52.0 + (rng() % 1000) * 1e-3, measure = 0;
    for (std::size_t v = 0; v < n; ++v) {
      p.longitudes.push_back(lon += 1e-4 * (rng() % 10));
      p.latitudes.push_back(lat += 1e-4 * (rng() % 10));
      // Each step adds 0 to 29 to the measure, so measures never decrease but can repeat.
      p.measures.push_back(measure += rng() % 30);
    }
  }
  std::vector<TripDistanceRow> distance_rows;
  std::vector<LegGeometryRow> leg_rows;
  for (std::uint32_t t = 0; t < tt.trip_count(); ++t) {
    // Lengths and polylines are indexed by the route given to add_pattern, so the built pattern
    // index is mapped back through pattern_routes.
    std::uint32_t route = tt.pattern_routes[tt.trip_patterns[t]];
    const Polyline& p = polylines[route];
    std::vector<float> d;
    std::vector<double> pos;
    for (std::uint32_t k = 0; k < lengths[route]; ++k) {
      // Trip distances (as float) and leg positions (as double) both take the measure at each
      // stop's vertex.
      double at_stop = p.measures[std::size_t{k} * kVerticesPerHop];
      d.push_back(static_cast<float>(at_stop));
      pos.push_back(at_stop);
    }
    distance_rows.push_back({t, std::move(d), DistanceProvenance::ShapeDist});
    leg_rows.push_back({t, route, std::move(pos)});
  }

  auto t0 = std::chrono::steady_clock::now();
  auto distances = build_trip_distances(tt, std::move(distance_rows));
  auto t1 = std::chrono::steady_clock::now();
  auto legs = build_leg_geometries(tt, polylines, std::move(leg_rows));
  auto t2 = std::chrono::steady_clock::now();
  // Checked only after the clock is read, so the check is outside the timed builds.
  if (!distances.ok() || !legs.ok()) return 1;

  std::size_t bytes = 0, points = 0;
  for (std::size_t i = 0; i < kLegs; ++i) {
    std::uint32_t trip = rng() % tt.trip_count();
    std::uint32_t n = tt.stops_in(tt.trip_patterns[trip]);
    // board is in [0, n - 2] and alight in [board + 1, n - 1]: for n = 5 and board = 3, alight is
    // 4 + rng() % 1 = 4.
    auto board = static_cast<std::uint16_t>(rng() % (n - 1));
    auto alight = static_cast<std::uint16_t>(board + 1 + rng() % (n - 1 - board));
    auto line = leg_polyline(legs.value(), trip, board, alight);
    points += line.size();
    bytes += write_wkb_linestring(line).size();
  }
  auto t3 = std::chrono::steady_clock::now();

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives MiB.
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::printf(
      "leg_geometry: %u trips, %zu vertices; build distances %.1f ms, build legs %.1f ms; %zu legs (%zu points, "
      "%.1f MiB WKB) in %.1f ms (%.2f us/leg); peak RSS %.1f MiB\n",
      tt.trip_count(), legs.value().measures.size(), ms(t0, t1), ms(t1, t2), kLegs, points, bytes / 1048576.0,
      ms(t2, t3), ms(t2, t3) * 1000.0 / kLegs, ru.ru_maxrss / 1024.0);
  return 0;
}
