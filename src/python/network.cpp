// The network block: building a network from GTFS and the read-only properties over its feed and timetable.
#include "network.h"

#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <tuple>
#include <vector>

#include "../core/pool.h"
#include "../core/text.h"
#include "args.h"
#include "entry.h"
#include "object.h"
#include "options.h"
#include "registry.h"

namespace pelmor {

// Reuses the kept day view and its row data only when the geometry is the very same object
// (compared by address) and both service-flag vectors are equal element for element; otherwise it
// builds a new one and keeps that in place of the old. So installing trip distances at a new
// address forces a rebuild even if the distances are unchanged.
std::shared_ptr<const McRowsKept> McRowsShelf::get(const Timetable& timetable, const TripGeometry& geometry,
                                                   const std::vector<bool>& today, const std::vector<bool>& before) {
  return get_or_build(
      [&](const McRowsKept& k) { return k.geometry == &geometry && k.today == today && k.before == before; },
      [&] {
        auto kept = std::make_shared<McRowsKept>();
        kept->today = today;
        kept->before = before;
        kept->geometry = &geometry;
        // The view comes first because the row data on the next line is derived from the kept view
        // together with the timetable and geometry.
        kept->view = build_day_view(timetable, today, before);
        kept->rows = mc_row_data(kept->view, timetable, geometry);
        // Handed out as const: once kept, callers running at the same time share it and none may
        // change it.
        return std::shared_ptr<const McRowsKept>(std::move(kept));
      });
}

namespace {

// Factors match bit for bit: NaN and -0.0 are factors like any other.
bool same_bits(std::span<const double> a, std::span<const double> b) {
  // The empty test keeps memcmp from being given the data pointers of empty spans, which may be
  // null. Comparing bits rather than values makes a NaN factor match itself, where == would never
  // match and the engine would be rebuilt on every call. It also makes 0.0 and -0.0 count as
  // different factors, so switching between them rebuilds.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

// A kept engine matches only if the set, footpaths and geometry are the same objects by address,
// and the day flags and the engine's own stored factors are equal. The factors are read back from
// the engine rather than kept separately, so there is one copy to compare.
std::shared_ptr<const McTbtrKept> McTbtrShelf::get(const Timetable& timetable, const TransferSet& set,
                                                   const Transfers& transfers, const TripGeometry& geometry,
                                                   std::span<const double> factors, const std::vector<bool>& today,
                                                   const std::vector<bool>& before) {
  return get_or_build(
      [&](const McTbtrKept& k) {
        return k.set == &set && k.transfers == &transfers && k.geometry == &geometry && k.today == today &&
               k.before == before && same_bits(k.engine.factors, factors);
      },
      [&] {
        // Aggregate initialisation follows McTbtrKept's field order (set, transfers, geometry,
        // today, before, engine), so reordering those fields would break this line.
        return std::make_shared<const McTbtrKept>(
            McTbtrKept{&set, &transfers, &geometry, today, before,
                       mctbtr_engine_over(timetable, transfers, geometry, factors, today, before, set)});
      });
}

// Rows and factors are matched by shared_ptr identity, not by content. A rebuilt McRowsKept or a
// fresh factors vector therefore misses even when it holds equal values. Footpaths and geometry
// are matched through the addresses the kept McNetwork recorded.
std::shared_ptr<const McRaptorKept> McRaptorShelf::get(const Timetable& timetable, const Transfers& transfers,
                                                       const TripGeometry& geometry,
                                                       std::shared_ptr<const McRowsKept> rows,
                                                       std::shared_ptr<const std::vector<double>> factors) {
  return get_or_build(
      [&](const McRaptorKept& k) {
        return k.rows == rows && k.factors == factors && k.net.transfers == &transfers && k.net.geometry == &geometry;
      },
      [&] {
        auto kept = std::make_shared<McRaptorKept>();
        // The network is built from rows and factors before they are moved into the kept value;
        // moving them first would leave both pointers empty here. Keeping them beside the network
        // keeps the view and row data it was built from alive as long as it is.
        kept->net = mc_network(rows->view, timetable, transfers, geometry, *factors, rows->rows);
        kept->rows = std::move(rows);
        kept->factors = std::move(factors);
        return std::shared_ptr<const McRaptorKept>(std::move(kept));
      });
}

// Matches on same_rows; when there is no match, it looks up the factor of every trip for these
// rows and keeps the rows together with the factors.
std::shared_ptr<const std::vector<double>> FactorsShelf::get(const Network& net, const TripFactorRows& rows) {
  auto kept = get_or_build([&](const FactorsKept& k) { return k.rows.same_rows(rows); },
                           [&] {
                             return std::make_shared<const FactorsKept>(
                                 FactorsKept{rows, trip_factors_from_rows(net, rows)});
                           });
  // This is the aliasing constructor: the result points at the factors vector but shares ownership
  // of the whole FactorsKept. A caller's vector therefore stays valid even after newer rows
  // replace the kept value.
  return {kept, &kept->factors};
}

namespace py {
namespace {

// Missing coordinates become None rather than a number.
Ref optional_real(const std::optional<double>& v) { return v ? real(*v) : none(); }

// ---------------------------------------------------------------------------------------------------------------
// from_gtfs

constexpr const char* kFromGtfsParams[] = {"paths"};
// Declares one parameter, "paths", which can be passed by position or by keyword.
const Signature kFromGtfs{"TransportNetwork.from_gtfs()", kFromGtfsParams, 1};

constexpr const char* kFromGtfsDoc =
    "from_gtfs(paths)\n--\n\n"
    "Build a network from one or several GTFS feeds.\n\n"
    "`paths` is a list of paths to GTFS zip archives or folders. Several feeds are merged in\n"
    "order; each feed's index is its position in the list, and with two or more feeds every\n"
    "stop, route and trip identifier takes the form \"<feed_index>:<id>\" (a stop argument also\n"
    "takes a bare stop id that only one feed has). Trips with unusable stop times are left out\n"
    "and counted in a UserWarning; blank stop times between timed stops are interpolated and\n"
    "counted in another. The network starts without footpaths: transfers.txt is not read as\n"
    "footpaths (install them with set_transfers), and frequencies.txt is not expanded, so a\n"
    "frequency-based feed routes only its template trips. Raises ValueError when a feed cannot\n"
    "be read or merged.";

// The feed count is checked before anything is read, so 65536 paths raise ValueError at once.
// Reading and assembling each raise ValueError with their error's display text, and the first
// failure stops the call.
Ref from_gtfs_body(std::vector<std::string> paths) {
  if (paths.size() > UINT16_MAX)
    value_error(cat("at most 65535 GTFS feeds can be merged, but ", paths.size(), " paths were given"));
  auto feed = gtfs::read_feeds(paths);
  if (!feed) value_error(feed.error().display());
  auto assembled = gtfs::assemble_timetable(feed.value());
  if (!assembled) value_error(assembled.error().display());

  // Both the feed and the assembled timetable are moved into the network, so they must not be
  // touched after this line. The warnings below read the counts from the network's own copy.
  auto net = std::make_unique<PyNetwork>(make_network(std::move(feed).value(), std::move(assembled).value()));
  const gtfs::FeedTimetable& ft = net->timetable;
  if (!ft.quarantined.empty())
    warn_user(cat("quarantined ", ft.quarantined.size(), " trip(s) with data-quality problems; routing excludes them"));
  if (!ft.interpolated.empty()) warn_user(cat("interpolated blank stop times on ", ft.interpolated.size(), " trip(s)"));
  // Ownership of the network passes to the new Python object, which deletes it in dealloc.
  return create_transport_network_object(std::move(net));
}

Ref from_gtfs_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Argument parsing happens before anything else, so a bad argument raises before any feed is
  // opened.
  Args<1> a(kFromGtfs, args, nargs, kwnames);
  return from_gtfs_body(a.get<std::vector<std::string>>(0));
}

// ---------------------------------------------------------------------------------------------------------------
// Properties

Ref stop_count_impl(PyObject* self) {
  // Holds a shared borrow until return: it raises RuntimeError when the network is mutably
  // borrowed, and no exclusive borrow can start while it lasts.
  SharedBorrow net(self);
  return integer(net->timetable.timetable.stop_count);
}

Ref pattern_count_impl(PyObject* self) {
  SharedBorrow net(self);
  return integer(net->timetable.timetable.pattern_count());
}

Ref trip_count_impl(PyObject* self) {
  SharedBorrow net(self);
  return integer(net->timetable.timetable.trip_count());
}

Ref transfer_count_impl(PyObject* self) {
  SharedBorrow net(self);
  // Counts the edges of the installed footpaths; this is 0 for a fresh network, which has none.
  return integer(net->transfers.edges.size());
}

Ref stops_impl(PyObject* self) {
  SharedBorrow net(self);
  const gtfs::Feed& feed = net->feed;
  // Timetable stop i is read as feed.stops[i], so the list has exactly one entry per timetable
  // stop.
  const std::uint32_t n = net->timetable.timetable.stop_count;
  Ref out = list(static_cast<Py_ssize_t>(n));
  for (std::uint32_t i = 0; i < n; ++i) {
    const gtfs::Stop& s = at(feed.stops, i);
    // Each entry is (public id, latitude or None, longitude or None); the id is feed-qualified
    // only as public_id decides.
    list_set(out, i, tuple(str(public_id(feed, s.feed, s.id)), optional_real(s.latitude), optional_real(s.longitude)));
  }
  return out;
}

Ref routes_impl(PyObject* self) {
  SharedBorrow net(self);
  const gtfs::Feed& feed = net->feed;
  // A route without agency_id takes its feed's agency when the feed has exactly one.
  std::vector<std::uint32_t> agencies(std::size_t{feed.feed_count} + 1, 0);
  // Holds the last agency seen per feed index. It is read only when that feed's count is exactly
  // 1, so it is then the feed's only agency.
  std::vector<const gtfs::Agency*> only(agencies.size(), nullptr);
  for (const gtfs::Agency& a : feed.agencies) {
    // Counts agencies per feed index; the vector has feed_count + 1 entries.
    ++at(agencies, a.feed);
    only[a.feed] = &a;
  }
  Ref out = list(static_cast<Py_ssize_t>(feed.routes.size()));
  for (std::size_t i = 0; i < feed.routes.size(); ++i) {
    const gtfs::Route& r = feed.routes[i];
    std::optional<std::string> agency = r.agency_id;
    // Example: a route in feed 0 with no agency_id, where feed 0 lists one agency "A", reports
    // "A". In a feed with two agencies, or none, it reports None.
    if (!agency && at(agencies, r.feed) == 1) agency = only[r.feed]->id;
    Ref agency_ref = agency ? str(public_id(feed, r.feed, *agency)) : none();
    list_set(out, static_cast<Py_ssize_t>(i),
             tuple(str(public_id(feed, r.feed, r.id)), std::move(agency_ref), integer_signed(r.route_type)));
  }
  return out;
}

// Both lists come in timetable trip order (never in the order of the keyed lookup, which changes from run to run);
// every timetable trip has its own public id in trip_lookup.
Ref trip_ids_impl(PyObject* self) {
  // Index t runs over timetable trips, not feed trips. trip_sources maps each one back to its feed
  // trip, so trips left out of the timetable never appear.
  SharedBorrow net(self);
  const gtfs::Feed& feed = net->feed;
  const Timetable& tt = net->timetable.timetable;
  Ref out = list(static_cast<Py_ssize_t>(tt.trip_count()));
  for (std::uint32_t t = 0; t < tt.trip_count(); ++t) {
    const gtfs::Trip& source = at(feed.trips, at(tt.trip_sources, t));
    list_set(out, static_cast<Py_ssize_t>(t), str(public_id(feed, source.feed, source.id)));
  }
  return out;
}

Ref trips_impl(PyObject* self) {
  SharedBorrow net(self);
  const gtfs::Feed& feed = net->feed;
  const Timetable& tt = net->timetable.timetable;
  Ref out = list(static_cast<Py_ssize_t>(tt.trip_count()));
  for (std::uint32_t t = 0; t < tt.trip_count(); ++t) {
    // The same mapping as trip_ids, so both lists line up index for index.
    const gtfs::Trip& source = at(feed.trips, at(tt.trip_sources, t));
    const gtfs::Route& route = at(feed.routes, source.route);
    // The route is found through the source trip's route index and made public with the route's
    // own feed.
    list_set(out, static_cast<Py_ssize_t>(t), tuple(str(public_id(feed, source.feed, source.id)), str(public_id(feed, route.feed, route.id))));
  }
  return out;
}

// Keeps "none computed" (None) apart from "computed but empty" (0).
Ref optional_count(const std::optional<Transfers>& set) { return set ? integer(set->edges.size()) : none(); }

Ref ultra_shortcut_count_impl(PyObject* self) {
  SharedBorrow net(self);
  return optional_count(net->ultra_transfers);
}

Ref mcultra_shortcut_count_impl(PyObject* self) {
  SharedBorrow net(self);
  return optional_count(net->mcultra_transfers);
}

Ref mcultra_window_impl(PyObject* self) {
  SharedBorrow net(self);
  if (!net->mcultra_window) return none();
  // The window comes back as (first, second) of the stored pair: its minimum and maximum departure
  // in seconds of the service day.
  return tuple(integer(net->mcultra_window->first), integer(net->mcultra_window->second));
}

Ref mcultra_factor_impl(PyObject* self) {
  SharedBorrow net(self);
  return net->mcultra_factor ? integer(*net->mcultra_factor) : none();
}

Ref has_tbtr_transfers_impl(PyObject* self) {
  SharedBorrow net(self);
  return boolean(net->tbtr_time_transfers.has_value());
}

Ref tbtr_transfer_count_impl(PyObject* self) {
  SharedBorrow net(self);
  // Counts the entries of the cached set itself, not the footpaths.
  return net->tbtr_time_transfers ? integer(net->tbtr_time_transfers->set.size()) : none();
}

Ref has_mctbtr_transfers_impl(PyObject* self) {
  SharedBorrow net(self);
  return boolean(net->mctbtr_transfers.has_value());
}

Ref mctbtr_transfer_count_impl(PyObject* self) {
  SharedBorrow net(self);
  return net->mctbtr_transfers ? integer(net->mctbtr_transfers->set.size()) : none();
}

Ref has_walking_hierarchy_impl(PyObject* self) {
  SharedBorrow net(self);
  // False both when no street graph is installed and when one is installed without a hierarchy.
  return boolean(net->streets && net->streets->hierarchy() != nullptr);
}

Ref distance_provenance_counts_impl(PyObject* self) {
  SharedBorrow net(self);
  Ref out = dict();
  // Before any trip distances are installed, the dict is empty rather than counting every trip
  // under one tier.
  if (!net->geometry) return out;
  // std::map keeps the keywords sorted, so the dict's insertion order is the same on every run and
  // for every network.
  std::map<std::string_view, std::uint64_t> counts;  // keys in a fixed order
  for (std::uint32_t t = 0; t < net->tt().trip_count(); ++t)
    ++counts[distance_provenance_keyword(net->geometry->provenance_of(t))];
  for (const auto& [name, n] : counts) dict_set(out, str(name), integer(n));
  return out;
}

constexpr const char* kUltraShortcutsDoc =
    "ultra_shortcuts($self)\n--\n\n"
    "The computed ULTRA shortcuts as `(origin_stop_id, destination_stop_id,\n"
    "seconds, meters)` tuples, or `None` when none are computed. Sorted by\n"
    "origin then destination, so two runs over the same network return\n"
    "byte-identical lists.";

// Origin stops are walked in ascending index, and each origin's edges in their stored order. The
// list is presized to edges.size() and filled by a running index, so the per-origin lists must
// together hold exactly that many edges.
Ref ultra_shortcuts_impl(PyObject* self) {
  SharedBorrow net(self);
  if (!net->ultra_transfers) return none();
  const Transfers& set = *net->ultra_transfers;
  Ref out = list(static_cast<Py_ssize_t>(set.edges.size()));
  Py_ssize_t i = 0;
  for (std::uint32_t from = 0; from < set.stop_count(); ++from)
    for (const Transfer& e : set.from(from))
      list_set(out, i++, tuple(str(public_stop_id(*net, from)), str(public_stop_id(*net, e.to)), integer(e.duration),
                               real(e.meters)));
  return out;
}

constexpr const char* kMcultraActiveForParams[] = {"factors"};
const Signature kMcultraActiveFor{"TransportNetwork.mcultra_active_for()", kMcultraActiveForParams, 1};
constexpr const char* kMcultraActiveForDoc =
    "mcultra_active_for($self, factors)\n--\n\n"
    "Whether an emissions query with these `factors` would relax the installed\n"
    "McULTRA set (a whole-day set whose factor fingerprint matches) rather than\n"
    "the closure. Exposes the `emissions_transfers` gate for inspection/tests.";

// Arguments are parsed before the borrow is taken. The factor rows go through the factors shelf,
// so a repeated call with the same rows skips the per-trip lookup. The answer is whatever
// emissions_transfers decides for this network and these factors.
Ref mcultra_active_for_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<1> a(kMcultraActiveFor, args, nargs, kwnames);
  SharedBorrow net(self);
  auto rows = a.get<TripFactorRows>(0);
  return boolean(emissions_transfers(*net, *net->factors.get(*net, rows)));
}

// from_gtfs is registered as static because it needs no instance. ultra_shortcuts takes no
// arguments, and mcultra_active_for takes the fastcall argument convention. Every other entry is a
// read-only property whose getter takes a shared borrow.
const RegisterBlock kNetworkBlock(
    {
        static_method("from_gtfs", fastcall_entry<from_gtfs_impl>, kFromGtfsDoc),
        noargs_method("ultra_shortcuts", noargs_entry<ultra_shortcuts_impl>, kUltraShortcutsDoc),
        method("mcultra_active_for", fastcall_entry<mcultra_active_for_impl>, kMcultraActiveForDoc),
    },
    {
        property("stop_count", getter_entry<stop_count_impl>, "Number of stops in the network."),
        property("pattern_count", getter_entry<pattern_count_impl>,
                 "Number of stop-sequence patterns in the network."),
        property("trip_count", getter_entry<trip_count_impl>, "Number of trips in the network."),
        property("transfer_count", getter_entry<transfer_count_impl>, "Number of installed stop-to-stop transfers."),
        property("ultra_shortcut_count", getter_entry<ultra_shortcut_count_impl>,
                 "Number of ULTRA shortcuts, or `None` when none are computed."),
        property("mcultra_shortcut_count", getter_entry<mcultra_shortcut_count_impl>,
                 "Number of McULTRA shortcuts, or `None` when none are computed."),
        property("mcultra_window", getter_entry<mcultra_window_impl>,
                 "The source-departure window the McULTRA set was computed for, as (min_departure, "
                 "max_departure) seconds of the service day, or `None`."),
        property("_mcultra_factor", getter_entry<mcultra_factor_impl>,
                 "The McULTRA set's stored factor-vector fingerprint, or `None`. For\n"
                 "inspection/tests (the fingerprint binds the set to its factor config)."),
        property("has_tbtr_transfers", getter_entry<has_tbtr_transfers_impl>,
                 "Whether a cached time-only TBTR transfer set is present\n"
                 "(`compute_tbtr_transfers`)."),
        property("tbtr_transfer_count", getter_entry<tbtr_transfer_count_impl>,
                 "Number of transfers in the cached time-only TBTR set, or\n"
                 "`None` when none is computed."),
        property("has_mctbtr_transfers", getter_entry<has_mctbtr_transfers_impl>,
                 "Whether a cached multicriteria TBTR transfer set is present\n"
                 "(`compute_mctbtr_transfers`)."),
        property("mctbtr_transfer_count", getter_entry<mctbtr_transfer_count_impl>,
                 "Number of transfers in the cached multicriteria TBTR set, or\n"
                 "`None` when none is computed."),
        property("has_walking_hierarchy", getter_entry<has_walking_hierarchy_impl>,
                 "Whether a walking contraction hierarchy is installed."),
        property("distance_provenance_counts", getter_entry<distance_provenance_counts_impl>,
                 "Number of trips per distance-provenance tier, empty before\n"
                 "``set_trip_distances``."),
        property("stops", getter_entry<stops_impl>,
                 "The network's stops as `(stop_id, latitude, longitude)` tuples,\n"
                 "with identifiers in their public form (feed-qualified when several\n"
                 "feeds are merged) and coordinates `None` where the feed has none."),
        property("trip_ids", getter_entry<trip_ids_impl>, "The public identifiers of the network's routable trips."),
        property("trips", getter_entry<trips_impl>,
                 "The network's routable trips as `(trip_id, route_id)` tuples,\n"
                 "with identifiers in their public form."),
        property("routes", getter_entry<routes_impl>,
                 "The network's routes as `(route_id, agency_id, route_type)`\n"
                 "tuples, with identifiers in their public form (feed-qualified\n"
                 "when several feeds are merged) and the GTFS route_type as its\n"
                 "numeric code. A route without an explicit agency in a\n"
                 "single-agency feed carries that feed's one agency."),
    });

}  // namespace
}  // namespace py
}  // namespace pelmor
