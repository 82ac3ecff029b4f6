#include "matrices.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <new>

#include "../core/routers/tbtr/view.h"
#include "../core/text.h"
#include "arrays.h"
#include "object.h"

namespace pelmor::py {

TbtrEngine StopMatrixJob::tbtr_engine(const Transfers& footpaths) const {
  const Timetable& tt = net.tt();
  // The cached tables hold the installed footpaths' reverse index.
  if (cached_tables && &footpaths == &net.transfers) return TbtrEngine(tt, footpaths, cached_tables, *cached_set);
  if (cached_set) return new_tbtr_engine(tt, footpaths, build_day_view(tt, days.today, days.before), *cached_set);
  return build_day_engine(tt, footpaths, days.today, days.before);
}

StopMatrixJob stop_matrix_job(const PyNetwork& net, const std::vector<std::string>& from_stops,
                              const std::string& date, const std::string& departure, std::uint8_t max_transfers) {
  return stop_matrix_job(net, resolve_stop_ids(net, from_stops), date, departure, max_transfers);
}

StopMatrixJob stop_matrix_job(const PyNetwork& net, std::vector<std::uint32_t> origins, const std::string& date,
                              const std::string& departure, std::uint8_t max_transfers) {
  std::uint32_t dep = parse_time(departure);
  return {net, cached_tbtr_set(net, date), cached_tbtr_tables(net, date), std::move(origins), dep,
          service_days(net, date), max_transfers};
}

std::vector<std::uint32_t> result_buffer(std::initializer_list<std::size_t> shape) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t bytes = sizeof(std::uint32_t);
  std::string dims;
  for (std::size_t d : shape) {
    bytes = d != 0 && bytes > kMax / d ? kMax : bytes * d;
    dims += cat(dims.empty() ? "" : ", ", d);
  }
  auto refuse = [&] {
    memory_error(cat("a result of shape (", dims, ") needs ", bytes == kMax ? "more than " : "", bytes,
                     " bytes, more than could be allocated"));
  };
  if (bytes == kMax || bytes / sizeof(std::uint32_t) > std::vector<std::uint32_t>().max_size()) refuse();
  try {
    return std::vector<std::uint32_t>(static_cast<std::size_t>(bytes / sizeof(std::uint32_t)));
  } catch (const std::bad_alloc&) {
    refuse();
  }
  return {};
}

namespace {

// The machine's physical memory in bytes, 0 when it cannot be told.
std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

std::vector<LatLon> lat_lons(const Points& points) {
  std::vector<LatLon> out;
  out.reserve(points.size());
  for (const auto& [lat, lon] : points) out.push_back({lat, lon});
  return out;
}

}  // namespace

std::size_t percentile_workers(std::size_t origins, std::uint64_t per_origin, std::uint32_t window,
                               std::size_t percentiles) {
  const std::uint64_t memory = physical_memory();
  if (memory == 0) return origins;
  const std::uint64_t budget = memory / 2;
  // An origin holds its window's marks and its rows of percentiles: either can be what does not fit.
  if (per_origin > budget)
    memory_error(cat("a window of ", window, " seconds and ", percentiles,
                     percentiles == 1 ? " percentile need " : " percentiles need ", per_origin,
                     " bytes of working memory per origin, more than half of this machine's memory of ", memory,
                     " bytes"));
  return static_cast<std::size_t>(std::min<std::uint64_t>(budget / std::max<std::uint64_t>(per_origin, 1), origins));
}

void PointMatrixJob::finish(const std::string& departure_text) {
  departure = parse_time(departure_text);
  days = service_days(net, date);
}

StopMatrixJob PointMatrixJob::frame() const {
  return {net, cached_tbtr_set(net, date), cached_tbtr_tables(net, date), {}, departure, days, max_transfers};
}

PointMatrixJob point_matrix_job(const PyNetwork& net, const StreetGraph& graph, const Points& origins,
                                const Points& destinations, const std::string& date, std::uint8_t max_transfers,
                                double speed_kmph, double max_walking_time, double max_snap_distance) {
  const double speed = validate_walking_options(speed_kmph, max_walking_time, max_snap_distance);
  validate_points(origins);
  validate_points(destinations);
  return {net, graph, lat_lons(origins), lat_lons(destinations), speed, max_walking_time, max_snap_distance,
          date, 0, {}, max_transfers};
}

PointLinksOfCall link_points(const PointMatrixJob& job, bool access_metres, const StopPoll& poll) {
  const std::vector<LatLon> sets[] = {job.origins, job.destinations};
  PointLinks links = link_point_sets(job.graph, sets, job.speed, job.max_walking_time, job.max_snap_distance, poll);
  PointLinksOfCall out;
  out.unsnapped_from = unsnapped_indices(links[0]);
  out.unsnapped_to = unsnapped_indices(links[1]);
  for (const PointStops& l : links[0]) {
    TransitQuery q;
    AccessMetres metres;
    if (l) {
      q.access = access_seeds(*l);
      if (access_metres)
        for (const ReachedStop& r : *l) metres.emplace(r.stop, r.meters);
    }
    q.active_today = job.days.today;
    q.active_previous_day = job.days.before;
    q.departure = job.departure;
    q.max_transfers = job.max_transfers;
    out.queries.push_back(std::move(q));
    if (access_metres) out.access.push_back(std::move(metres));
  }
  for (PointStops& l : links[1]) out.egress.push_back(l ? std::move(*l) : std::vector<ReachedStop>{});
  out.walks = walking_matrix(job.graph, job.origins, job.destinations, job.speed, job.max_walking_time,
                             job.max_snap_distance, poll);
  return out;
}

void add_unsnapped(Ref& out, PointLinksOfCall& links) {
  const std::size_t nf = links.unsnapped_from.size(), nt = links.unsnapped_to.size();
  dict_set(out, "unsnapped_from", uint32_array(std::move(links.unsnapped_from), {nf}));
  dict_set(out, "unsnapped_to", uint32_array(std::move(links.unsnapped_to), {nt}));
}

}  // namespace pelmor::py
