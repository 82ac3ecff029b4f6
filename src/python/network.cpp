// The network block: building a network from GTFS and the read-only properties over its feed and timetable.
#include "network.h"

#include <memory>
#include <vector>

#include "../core/text.h"
#include "args.h"
#include "entry.h"
#include "object.h"
#include "registry.h"

namespace pelmor {

NetworkLookups rebuild_lookups(const gtfs::Feed& feed, const gtfs::FeedTimetable& timetable) {
  NetworkLookups out;
  out.stop_lookup.reserve(feed.stops.size());
  out.qualified_stop_lookup.reserve(feed.stops.size());
  for (std::size_t i = 0; i < feed.stops.size(); ++i) {
    const gtfs::Stop& stop = feed.stops[i];
    const auto index = static_cast<std::uint32_t>(i);
    out.qualified_stop_lookup.insert_or_assign(cat(stop.feed, ":", stop.id), index);
    auto [it, inserted] = out.stop_lookup.try_emplace(stop.id, StopLookupEntry{false, index});
    if (!inserted) it->second.ambiguous = true;
  }
  const Timetable& tt = timetable.timetable;
  out.trip_lookup.reserve(tt.trip_count());
  for (std::uint32_t t = 0; t < tt.trip_count(); ++t) {
    const gtfs::Trip& trip = at(feed.trips, at(tt.trip_sources, t));
    out.trip_lookup.insert_or_assign(feed.feed_count >= 2 ? cat(trip.feed, ":", trip.id) : trip.id, t);
  }
  return out;
}

namespace py {
namespace {

// With several merged feeds every identifier that leaves the system carries its feed index.
std::string public_id(const gtfs::Feed& feed, std::uint16_t feed_index, const std::string& id) {
  return feed.feed_count >= 2 ? cat(feed_index, ":", id) : id;
}

Ref optional_real(const std::optional<double>& v) { return v ? real(*v) : none(); }

// ---------------------------------------------------------------------------------------------------------------
// from_gtfs

constexpr const char* kFromGtfsParams[] = {"paths"};
const Signature kFromGtfs{"TransportNetwork.from_gtfs()", kFromGtfsParams, 1};

constexpr const char* kFromGtfsDoc =
    "from_gtfs(paths)\n--\n\n"
    "Build a network from one or several GTFS feeds.\n\n"
    "`paths` is a list of paths to GTFS zip archives or folders. Several feeds are merged in\n"
    "order; each feed's index is its position in the list, and with two or more feeds every\n"
    "stop, route and trip identifier takes the form \"<feed_index>:<id>\". Trips with unusable\n"
    "stop times are left out and counted in a UserWarning; blank stop times between timed\n"
    "stops are interpolated and counted in another. The network starts without footpaths.\n"
    "Raises ValueError when a feed cannot be read or merged.";

Ref from_gtfs_body(std::vector<std::string> paths) {
  if (paths.size() > UINT16_MAX)
    value_error(cat("at most 65535 GTFS feeds can be merged, but ", paths.size(), " paths were given"));
  auto feed = gtfs::read_feeds(paths);
  if (!feed) value_error(feed.error().display());
  auto assembled = gtfs::assemble_timetable(feed.value());
  if (!assembled) value_error(assembled.error().display());

  auto net = std::make_unique<Network>();
  net->feed = std::move(feed).value();
  net->timetable = std::move(assembled).value();
  const gtfs::FeedTimetable& ft = net->timetable;
  if (!ft.quarantined.empty())
    warn_user(cat("quarantined ", ft.quarantined.size(), " trip(s) with data-quality problems; routing excludes them"));
  if (!ft.interpolated.empty()) warn_user(cat("interpolated blank stop times on ", ft.interpolated.size(), " trip(s)"));
  net->transfers = Transfers::empty(ft.timetable.stop_count);
  NetworkLookups lookups = rebuild_lookups(net->feed, net->timetable);
  net->stop_lookup = std::move(lookups.stop_lookup);
  net->qualified_stop_lookup = std::move(lookups.qualified_stop_lookup);
  net->trip_lookup = std::move(lookups.trip_lookup);
  return create_transport_network_object(std::move(net));
}

Ref from_gtfs_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Args<1> a(kFromGtfs, args, nargs, kwnames);
  return from_gtfs_body(a.get<std::vector<std::string>>(0));
}

// ---------------------------------------------------------------------------------------------------------------
// Properties

Ref stop_count_impl(PyObject* self) {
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
  return integer(net->transfers.edges.size());
}

Ref stops_impl(PyObject* self) {
  SharedBorrow net(self);
  const gtfs::Feed& feed = net->feed;
  const std::uint32_t n = net->timetable.timetable.stop_count;
  Ref out = list(static_cast<Py_ssize_t>(n));
  for (std::uint32_t i = 0; i < n; ++i) {
    const gtfs::Stop& s = at(feed.stops, i);
    list_set(out, i, tuple(str(public_id(feed, s.feed, s.id)), optional_real(s.latitude), optional_real(s.longitude)));
  }
  return out;
}

Ref routes_impl(PyObject* self) {
  SharedBorrow net(self);
  const gtfs::Feed& feed = net->feed;
  // A route without agency_id takes its feed's agency when the feed has exactly one.
  std::vector<std::uint32_t> agencies(std::size_t{feed.feed_count} + 1, 0);
  std::vector<const gtfs::Agency*> only(agencies.size(), nullptr);
  for (const gtfs::Agency& a : feed.agencies) {
    ++at(agencies, a.feed);
    only[a.feed] = &a;
  }
  Ref out = list(static_cast<Py_ssize_t>(feed.routes.size()));
  for (std::size_t i = 0; i < feed.routes.size(); ++i) {
    const gtfs::Route& r = feed.routes[i];
    std::optional<std::string> agency = r.agency_id;
    if (!agency && at(agencies, r.feed) == 1) agency = only[r.feed]->id;
    Ref agency_ref = agency ? str(public_id(feed, r.feed, *agency)) : none();
    list_set(out, static_cast<Py_ssize_t>(i),
             tuple(str(public_id(feed, r.feed, r.id)), std::move(agency_ref), integer_signed(r.route_type)));
  }
  return out;
}

Ref trip_ids_impl(PyObject* self) {
  SharedBorrow net(self);
  Ref out = list(static_cast<Py_ssize_t>(net->trip_lookup.size()));
  Py_ssize_t i = 0;
  for (const auto& [id, trip] : net->trip_lookup) list_set(out, i++, str(id));
  return out;
}

Ref trips_impl(PyObject* self) {
  SharedBorrow net(self);
  const gtfs::Feed& feed = net->feed;
  const Timetable& tt = net->timetable.timetable;
  Ref out = list(static_cast<Py_ssize_t>(net->trip_lookup.size()));
  Py_ssize_t i = 0;
  for (const auto& [id, trip] : net->trip_lookup) {
    const gtfs::Trip& source = at(feed.trips, at(tt.trip_sources, trip));
    const gtfs::Route& route = at(feed.routes, source.route);
    list_set(out, i++, tuple(str(id), str(public_id(feed, route.feed, route.id))));
  }
  return out;
}

const RegisterBlock kNetworkBlock(
    {
        static_method("from_gtfs", fastcall_entry<from_gtfs_impl>, kFromGtfsDoc),
    },
    {
        property("stop_count", getter_entry<stop_count_impl>, "Number of stops in the network."),
        property("pattern_count", getter_entry<pattern_count_impl>,
                 "Number of stop-sequence patterns in the network."),
        property("trip_count", getter_entry<trip_count_impl>, "Number of trips in the network."),
        property("transfer_count", getter_entry<transfer_count_impl>, "Number of installed stop-to-stop transfers."),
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
