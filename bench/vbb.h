// Loads the large regional feed and its footpaths for the benchmarks (not part of the library).
#pragma once

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common.h"
#include "core/date.h"
#include "core/routers/query.h"
#include "core/transfers.h"
#include "gtfs/read.h"
#include "gtfs/timetable.h"

namespace bench {

inline std::string vbb_dir() { return shared_dir() + "/data/vbb-2021"; }

struct Vbb {
  pelmor::gtfs::Feed feed;
  pelmor::gtfs::FeedTimetable ft;
  std::vector<pelmor::TransferRow> footpath_rows;  // the file as published
  std::vector<bool> today, before;                 // service flags of the busiest date and the day before

  const pelmor::Timetable& tt() const { return ft.timetable; }
  // The transfers are rebuilt from the rows on every call.
  pelmor::Transfers footpaths() const { return pelmor::transfers_from_edges(tt().stop_count, footpath_rows).value(); }

  // The transitive closure of the footpaths (shortest walks), on which both engines must agree.
  pelmor::Transfers closed_footpaths() const {
    // One Dijkstra search on walking seconds runs from every stop with an outgoing footpath; stops
    // without one add no rows.
    std::uint32_t n = tt().stop_count;
    std::vector<std::vector<std::pair<std::uint32_t, const pelmor::TransferRow*>>> adj(n);
    // The pointers refer into footpath_rows and stay valid only while that vector is left
    // untouched during the call.
    for (const auto& r : footpath_rows) adj[r.from].push_back({r.to, &r});
    std::vector<pelmor::TransferRow> rows;
    for (std::uint32_t s = 0; s < n; ++s) {
      if (adj[s].empty()) continue;
      // The map keeps, per reached stop, the best seconds and the metres of that same walk, so
      // metres follow the fastest path rather than the shortest one; rows come out sorted by
      // target.
      std::map<std::uint32_t, std::pair<std::uint32_t, double>> best{{s, {0, 0.0}}};
      using Item = std::pair<std::uint32_t, std::uint32_t>;
      std::priority_queue<Item, std::vector<Item>, std::greater<>> pq;
      pq.push({0, s});
      while (!pq.empty()) {
        auto [d, u] = pq.top();
        pq.pop();
        // A queue entry made stale by a later improvement is skipped.
        if (d > best[u].first) continue;
        for (auto [v, r] : adj[u]) {
          auto it = best.find(v);
          // Only a strictly faster walk replaces a known one, so on a tie the first path found
          // keeps its metres.
          if (it == best.end() || d + r->seconds < it->second.first) {
            best[v] = {d + r->seconds, best[u].second + r->meters};
            pq.push({d + r->seconds, v});
          }
        }
      }
      for (auto& [v, dm] : best)
        if (v != s) rows.push_back({s, v, dm.first, dm.second});
    }
    return pelmor::transfers_from_edges(n, rows).value();
  }
};

// Random origins (fixed seed) and the morning query of the benchmarks: 08:00, max_transfers 7.
inline std::vector<std::uint32_t> random_origins(const Vbb& v, int n) {
  // Seed 1 gives the same origins on every run; an origin may be drawn more than once.
  std::mt19937 rng(1);
  std::vector<std::uint32_t> out;
  for (int i = 0; i < n; ++i) out.push_back(rng() % v.tt().stop_count);
  return out;
}

inline pelmor::TransitQuery morning_query(const Vbb& v) {
  pelmor::TransitQuery q;
  q.active_today = v.today;
  q.active_previous_day = v.before;
  // 8 * 3600 = 28800 seconds after midnight.
  q.departure = 8 * 3600;
  q.max_transfers = 7;
  return q;
}

inline Vbb load_vbb(const char* date = "2021-03-26") {
  auto t0 = std::chrono::steady_clock::now();
  Vbb v;
  std::string dir = vbb_dir();
  std::vector<std::string> paths{dir + "/vbb-2021-gtfs.zip"};
  auto feed = pelmor::gtfs::read_feeds(paths);
  if (!feed) {
    std::fprintf(stderr, "cannot read %s: %s\n", paths[0].c_str(), feed.error().display().c_str());
    std::exit(1);
  }
  v.feed = std::move(feed).value();
  v.ft = pelmor::gtfs::assemble_timetable(v.feed).value();
  std::unordered_map<std::string, std::uint32_t> stop_index;
  // If two stops share an id, the later index wins.
  for (std::uint32_t i = 0; i < v.feed.stops.size(); ++i) stop_index[v.feed.stops[i].id] = i;
  // If the file cannot be opened, gz is null, the loop never runs and the feed has no footpaths,
  // with no message.
  gzFile gz = gzopen((dir + "/vbb-2021-footpaths-300m.csv.gz").c_str(), "rb");
  char line[512];
  bool header = true;
  while (gz && gzgets(gz, line, sizeof line)) {
    if (header) {
      header = false;
      continue;
    }
    char a[128], b[128];
    unsigned secs;
    double metres;
    // Lines without all four fields are skipped; stop ids are read up to 127 characters.
    if (std::sscanf(line, "%127[^,],%127[^,],%u,%lf", a, b, &secs, &metres) != 4) continue;
    auto fa = stop_index.find(a), fb = stop_index.find(b);
    // Rows naming a stop id that is not in the feed are dropped.
    if (fa != stop_index.end() && fb != stop_index.end()) v.footpath_rows.push_back({fa->second, fb->second, secs, metres});
  }
  if (gz) gzclose(gz);
  auto day = pelmor::Date::parse(date).value();
  auto prev = *day.previous_day();
  const auto& services = v.ft.services;
  // One flag per service, indexed by service number, for the given date and for the day before.
  for (std::uint32_t s = 0; s < services.service_count(); ++s) {
    v.today.push_back(services.is_service_active(s, day));
    v.before.push_back(services.is_service_active(s, prev));
  }
  std::printf("vbb: %u stops, %u trips, %u patterns, %zu footpaths, loaded in %.2f s\n", v.tt().stop_count,
              v.tt().trip_count(), v.tt().pattern_count(), v.footpath_rows.size(), seconds_since(t0));
  return v;
}

}  // namespace bench
