// What a TransportNetwork instance owns: the network value and the caches of the Python layer beside it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../core/pool.h"
#include "../core/routers/mcraptor/search.h"
#include "../core/routers/mctbtr/engine.h"
#include "../core/routers/raptor/search.h"
#include "../network/network.h"
#include "py.h"

namespace pelmor {

// Search state given back by finished calls for the next ones: a caller takes one (empty when none is spare, and
// then makes its own) and gives it back after a search that finished; at most one per pool worker is kept. A moved
// network starts with none (and the one moved over drops its own): a search knows its timetable by address.
template <class T>  // std::optional or std::unique_ptr: empty means none
class Spares {
 public:
  Spares() = default;
  Spares(Spares&&) noexcept {}
  Spares& operator=(Spares&&) noexcept {
    std::lock_guard lock(mutex_);
    items_.clear();
    return *this;
  }
  T take() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return {};
    T item = std::move(items_.back());
    items_.pop_back();
    return item;
  }
  void give_back(T item) {
    if (!item) return;
    std::lock_guard lock(mutex_);
    if (items_.size() < pool_concurrency()) items_.push_back(std::move(item));
  }

 private:
  std::mutex mutex_;
  std::vector<T> items_;
};

// Searches kept between the matrix calls of a network. Those run with the interpreter lock released, several at
// a time, so every worker takes a search of its own for the call and gives it back at the end. A kept search is
// reset before each origin, so no result depends on it.
using SearchShelf = Spares<RaptorSlot>;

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
  // Contexts of finished queries, each reset by the next query that takes it.
  mutable Spares<std::unique_ptr<McRaptorContext>> contexts;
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

// The service flags of the last date text a query named, and of the day before: a lookup per service of the feed,
// some 7 % of a time-only single query on a large feed. The calendar never changes after construction, so only a
// call naming another date replaces them.
struct ServiceDaysKept {
  std::string date;
  std::vector<bool> today, before;
};

class ServiceDaysShelf : public KeptOne<ServiceDaysKept> {
 public:
  // The flags kept for `date` (byte for byte), or build()'s kept in their place; what build() throws is not kept.
  template <class Build>
  std::shared_ptr<const ServiceDaysKept> get(std::string_view date, Build build) {
    return get_or_build([&](const ServiceDaysKept& k) { return k.date == date; },
                        [&] { return std::make_shared<const ServiceDaysKept>(build()); });
  }
};

struct PyNetwork : Network {
  explicit PyNetwork(Network&& net) : Network(std::move(net)) {}

  // Caches of the single queries, which hold the interpreter lock throughout: the search they reuse, and the public
  // stop ids as Python strings, made on first use. A window looks for signals between its departures, and a signal
  // handler may query the network meanwhile: the search is then busy, and the handler's query takes one of its own.
  mutable RaptorSlot query_search;
  mutable bool query_search_busy = false;
  mutable std::vector<py::Ref> stop_id_objects;
  // The searches of the travel-time matrices.
  mutable SearchShelf matrix_searches;
  mutable McRowsShelf mcraptor_rows;
  mutable McRaptorShelf mcraptor_network;
  mutable McTbtrShelf mctbtr_engine;
  mutable FactorsShelf factors;
  mutable ServiceDaysShelf service_flags;
};

}  // namespace pelmor
