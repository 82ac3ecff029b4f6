// What a TransportNetwork instance owns: the network value and the caches of the Python layer beside it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "../core/routers/mcraptor/search.h"
#include "../core/routers/mctbtr/engine.h"
#include "../core/routers/raptor/search.h"
#include "../gtfs/network.h"
#include "py.h"

namespace pelmor {

// Searches kept between the matrix calls of a network. Those run with the interpreter lock released, several at
// a time, so every worker takes a search of its own for the call and gives it back at the end; at most one per
// processor is kept. A kept search is reset before each origin, so no result depends on it. A moved network
// starts with an empty shelf (and the one moved over drops its searches): a search knows its timetable by address.
class SearchShelf {
 public:
  SearchShelf() = default;
  SearchShelf(SearchShelf&&) noexcept {}
  SearchShelf& operator=(SearchShelf&&) noexcept {
    slots_.clear();
    return *this;
  }
  RaptorSlot take();
  void give_back(RaptorSlot slot);

 private:
  std::mutex mutex_;
  std::vector<RaptorSlot> slots_;
};

// The last value of one kind that the queries of a network built, shared by those that match it (also while several
// run with the lock released). A moved network starts without one, as with the shelf above: a kept value knows the
// network's parts by address.
template <class T>
class KeptOne {
 public:
  KeptOne() = default;
  KeptOne(KeptOne&&) noexcept {}
  KeptOne& operator=(KeptOne&&) noexcept {
    clear();
    return *this;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    kept_.reset();
  }

 protected:
  // The kept value if `matches` it, else build() kept in its place. Built outside the lock: a call that needs
  // another value does not wait for this one.
  template <class Matches, class Build>
  std::shared_ptr<const T> get_or_build(Matches matches, Build build) {
    {
      std::lock_guard lock(mutex_);
      if (kept_ && matches(*kept_)) return kept_;
    }
    std::shared_ptr<const T> kept = build();
    std::lock_guard lock(mutex_);
    kept_ = kept;
    return kept;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const T> kept_;
};

// The day view of the last service days a McRAPTOR call ran on, with what the search derives from it and the
// installed trip distances; calls on the same days share it, and installing trip distances drops it.
struct McRowsKept {
  std::vector<bool> today, before;
  const TripGeometry* geometry;
  DayView view;
  std::shared_ptr<const McRowData> rows;
};

class McRowsShelf : public KeptOne<McRowsKept> {
 public:
  std::shared_ptr<const McRowsKept> get(const Timetable& timetable, const TripGeometry& geometry,
                                        const std::vector<bool>& today, const std::vector<bool>& before);
};

// The trip-based multicriteria engine of the last single query over the cached set (its view, cleaner chains and
// boarding index take longer to build than many a query), with the workspaces its queries leave in it. Queries on
// the same days, factors, footpaths and distances share it. Every exclusive borrow drops it, so no mutating method
// can leave it behind what it changed (the engine reads the set, footpaths and distances by address).
struct McTbtrKept {
  const TransferSet* set;
  const Transfers* transfers;
  const TripGeometry* geometry;
  std::vector<bool> today, before;
  McTbtrEngine engine;
};

class McTbtrShelf : public KeptOne<McTbtrKept> {
 public:
  // The kept engine, or one built over `set` and kept; `set` is the cached set that matches the call.
  std::shared_ptr<const McTbtrKept> get(const Timetable& timetable, const TransferSet& set, const Transfers& transfers,
                                        const TripGeometry& geometry, std::span<const double> factors,
                                        const std::vector<bool>& today, const std::vector<bool>& before);
};

// The McRAPTOR network of the last single query (its boarding records come from the factors: some 10 MB on a large
// feed) with the search contexts its queries gave back, already paged in. Queries on the same days, distances,
// footpaths and factors share it; every exclusive borrow drops it (the network reads the footpaths by address).
struct McRaptorKept {
  std::shared_ptr<const McRowsKept> rows;
  std::shared_ptr<const std::vector<double>> factors;
  McNetwork net;
  mutable std::mutex mutex;
  mutable std::vector<std::unique_ptr<McRaptorContext>> spare;

  // A spare context, or a new one; give it back only after a query that finished.
  std::unique_ptr<McRaptorContext> take() const;
  void give_back(std::unique_ptr<McRaptorContext> context) const;
};

class McRaptorShelf : public KeptOne<McRaptorKept> {
 public:
  std::shared_ptr<const McRaptorKept> get(const Timetable& timetable, const Transfers& transfers,
                                          const TripGeometry& geometry, std::shared_ptr<const McRowsKept> rows,
                                          std::shared_ptr<const std::vector<double>> factors);
};

// The factors looked up for the last call's rows (a lookup per trip of the feed), for the next call that passes the
// same rows: the factor converter hands out the last conversion's rows again when it meets the same items. Trips
// never change after construction, so nothing drops them but newer rows.
struct FactorsKept {
  TripFactorRows rows;
  std::vector<double> factors;
};

class FactorsShelf : public KeptOne<FactorsKept> {
 public:
  std::shared_ptr<const std::vector<double>> get(const Network& net, const TripFactorRows& rows);
};

struct PyNetwork : Network {
  explicit PyNetwork(Network&& net) : Network(std::move(net)) {}

  // Caches of the single queries, which hold the interpreter lock throughout (so never run two at a time): the
  // search they reuse, and the public stop ids as Python strings, made on first use.
  mutable RaptorSlot query_search;
  mutable std::vector<py::Ref> stop_id_objects;
  // The searches of the travel-time matrices.
  mutable SearchShelf matrix_searches;
  mutable McRowsShelf mcraptor_rows;
  mutable McRaptorShelf mcraptor_network;
  mutable McTbtrShelf mctbtr_engine;
  mutable FactorsShelf factors;
};

}  // namespace pelmor
