// What the matrix methods share: the validated job of a call, the per-worker RAPTOR search taken from the
// network's shelf, the watched fan-out over the origins (Ctrl-C stops it), the result buffers whose size is
// checked before they are allocated, the memory bound of the percentile workers, and the linking of the point
// forms' coordinates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../core/pool.h"
#include "../core/routers/costs.h"
#include "../core/routers/tbtr/engine.h"
#include "entry.h"
#include "network.h"
#include "options.h"
#include "points.h"
#include "py.h"

namespace pelmor::py {

// Everything a stop matrix needs once arguments are validated; read-only while the lock is released.
struct StopMatrixJob {
  const PyNetwork& net;
  const TransferSet* cached_set;                    // the cached trip-based set of the date, or null
  std::shared_ptr<const TbtrTables> cached_tables;  // its tables, or null
  std::vector<std::uint32_t> origins;
  std::uint32_t departure;
  ServiceDays days;
  std::uint8_t max_transfers;

  TransitQuery query_for(std::uint32_t origin) const { return stop_query(origin, days, departure, max_transfers); }

  // The trip-based engine of the date over the installed footpaths: over the cached set when its date text
  // matches, otherwise over a set computed for this call.
  TbtrEngine tbtr_engine() const { return tbtr_engine(net.transfers); }
  // The same relaxing other footpaths (a whole-day ULTRA set).
  TbtrEngine tbtr_engine(const Transfers& footpaths) const;
};

// Resolves the stops, then parses the departure, then the date's service days.
StopMatrixJob stop_matrix_job(const PyNetwork& net, const std::vector<std::string>& from_stops,
                              const std::string& date, const std::string& departure, std::uint8_t max_transfers);
// The same over origins already resolved: the departure, then the service days.
StopMatrixJob stop_matrix_job(const PyNetwork& net, std::vector<std::uint32_t> origins, const std::string& date,
                              const std::string& departure, std::uint8_t max_transfers);

// A RAPTOR worker's state for one call: a search from the network's shelf, given back at the end unless it is
// sized for more rides than usual (as the single queries' search), and one query whose service flags are copied
// once, with only its origin changed between origins.
class MatrixSearch {
 public:
  explicit MatrixSearch(const StopMatrixJob& job)
      : job_(job), slot_(job.net.matrix_searches.take()), query_(job.query_for(0)) {}
  ~MatrixSearch() {
    if (job_.max_transfers <= 15) job_.net.matrix_searches.give_back(std::move(slot_));
  }
  MatrixSearch(const MatrixSearch&) = delete;
  MatrixSearch& operator=(const MatrixSearch&) = delete;

  RaptorSlot& slot() { return slot_; }
  const TransitQuery& query_for(std::uint32_t origin) {
    query_.access.front() = {origin, 0};
    return query_;
  }

 private:
  const StopMatrixJob& job_;
  RaptorSlot slot_;
  TransitQuery query_;
};

// The zeroed buffer of a uint32 result of this shape (made without the lock: no Python object). When it cannot be
// had, MemoryError says how much was asked for.
std::vector<std::uint32_t> result_buffer(std::initializer_list<std::size_t> shape);

// How many origins a percentile matrix may search at once: every worker holds all minute marks of its origin and
// its rows of `percentiles` values (per_origin bytes), so the workers together stay within half of the machine's
// memory. A window or percentile list too large for even one origin raises MemoryError naming both, before any
// search.
std::size_t percentile_workers(std::size_t origins, std::uint64_t per_origin, std::uint32_t window,
                               std::size_t percentiles);

// ---- Point forms ------------------------------------------------------------------------------------------------

using Points = std::vector<Coordinate>;

// The validated inputs of a matrix between points, shared read-only by the workers.
struct PointMatrixJob {
  const PyNetwork& net;
  const StreetGraph& graph;
  std::vector<LatLon> origins, destinations;
  double speed, max_walking_time, max_snap_distance;
  std::string date;
  std::uint32_t departure;
  ServiceDays days;
  std::uint8_t max_transfers;

  // Parses the departure, then the date's service days.
  void finish(const std::string& departure_text);
  // The stop-matrix frame of the call, without origin stops: its searches and trip-based engines.
  StopMatrixJob frame() const;
};

// Checks the walking options, then the origins, then the destinations; departure and days are left to finish().
PointMatrixJob point_matrix_job(const PyNetwork& net, const StreetGraph& graph, const Points& origins,
                                const Points& destinations, const std::string& date, std::uint8_t max_transfers,
                                double speed_kmph, double max_walking_time, double max_snap_distance);

// Per origin and destination, what a point matrix links and walks once for the whole call.
struct PointLinksOfCall {
  std::vector<TransitQuery> queries;              // per origin: access = its links, empty when it did not snap
  std::vector<AccessMetres> access;               // per origin: metres of its access walk by stop, when asked for
  std::vector<std::vector<ReachedStop>> egress;   // per destination: its links, empty when it did not snap
  std::vector<std::uint32_t> unsnapped_from, unsnapped_to;
  std::vector<std::vector<std::optional<TargetWalk>>> walks;  // per origin, per destination
};

// Both point lists linked in one pass, then the direct walks; no Python object, so it runs without the lock.
// Stopped is thrown when `poll` stops the walks.
PointLinksOfCall link_points(const PointMatrixJob& job, bool access_metres, const StopPoll& poll);

// Adds "unsnapped_from" and "unsnapped_to" to a point form's result dict.
void add_unsnapped(Ref& out, PointLinksOfCall& links);

}  // namespace pelmor::py
