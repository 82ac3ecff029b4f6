"""The walking street network from Python: set_street_network with its checks and what it discards, the coordinate
queries and access_stops with their messages, and the arithmetic they expose (snap ties, equal-length tie-breaks,
the ceil rule of walk seconds, coordinates read back as stored integer / 1e7)."""
import math
import resource
import struct
from pathlib import Path

import pytest

import feeds

MONDAY = "2024-03-04"
NO_STREETS = "no street network installed; build the network with an OSM extract"
M_LAT = 110574.30727  # metres per degree of latitude at the equator (to the precision the tests need)


def gtfs(stops, trips):
    """stops {id: (lat, lon) or None}, trips [(trip_id, [(stop, time)])] on one weekday route."""
    return {
        "stops.txt": [{"stop_id": s, "stop_name": s, "stop_lat": "" if p is None else p[0],
                       "stop_lon": "" if p is None else p[1]} for s, p in stops.items()],
        "routes.txt": [{"route_id": "R", "route_short_name": "R", "route_type": "3"}],
        "trips.txt": [{"route_id": "R", "service_id": "WK", "trip_id": t} for t, _ in trips],
        "stop_times.txt": [{"trip_id": t, "arrival_time": tm, "departure_time": tm, "stop_id": s,
                            "stop_sequence": str(i + 1)} for t, times in trips for i, (s, tm) in enumerate(times)],
        "calendar.txt": "service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n"
                        "WK,1,1,1,1,1,0,0,20240101,20241231\n",
    }


def build(tmp_path, stops, trips=()):
    return feeds.build_quietly([feeds.write_gtfs(tmp_path / "feed", gtfs(stops, list(trips) or [
        ("T", [(next(iter(stops)), "08:00:00"), (list(stops)[-1], "08:10:00")])]))])


def streets(vertices, edges, links, shapes=None):
    """set_street_network arguments: vertices [(lat, lon)], edges [(from, to, meters)], straight edges unless
    `shapes` gives an edge's inner points [(lat, lon)]."""
    offsets, lons, lats = [0], [], []
    for i, (f, t, _) in enumerate(edges):
        points = [vertices[f], *(shapes or {}).get(i, []), vertices[t]]
        lats += [p[0] for p in points]
        lons += [p[1] for p in points]
        offsets.append(len(lons))
    return dict(vertex_count=len(vertices), edges=list(edges), coordinate_offsets=offsets, longitudes=lons,
                latitudes=lats, stop_links=list(links))


# A street along the equator: vertices every 0.001 degree of longitude, edges of 100 m cost each.
LINE = streets([(0.0, 0.0), (0.0, 0.001), (0.0, 0.002), (0.0, 0.003)],
               [(0, 1, 100.0), (1, 2, 100.0), (2, 3, 100.0)],
               [("A", 0, 0.25, 5.0), ("B", 2, 0.5, 0.0), ("C", 1, 1.0, 2.0)])
LINE_STOPS = {"A": (0.0, 0.00025), "B": (0.0, 0.0025), "C": (0.0, 0.002), "D": (0.5, 0.5)}


@pytest.fixture
def line(tmp_path):
    net = build(tmp_path, LINE_STOPS)
    net.set_street_network(**LINE)
    return net


def decode_linestring(wkb):
    order, kind, n = struct.unpack_from("<BII", wkb)
    assert (order, kind, len(wkb)) == (1, 2, 9 + 16 * n)
    return [struct.unpack_from("<dd", wkb, 9 + 16 * i) for i in range(n)]


# --- set_street_network ----------------------------------------------------------------------------------------

def changed(**kw):
    args = dict(LINE, **{k: v for k, v in kw.items()})
    return args


@pytest.mark.parametrize("args, message", [
    (changed(coordinate_offsets=[0, 2, 4]), "coordinate offsets do not match the coordinate arrays"),
    (changed(longitudes=LINE["longitudes"] + [0.0]), "coordinate offsets do not match the coordinate arrays"),
    (changed(coordinate_offsets=[1, 2, 4, 6]), "coordinate offsets do not match the coordinate arrays"),
    (changed(coordinate_offsets=[0, 4, 2, 6]), "coordinate offsets do not match the coordinate arrays"),
    (changed(coordinate_offsets=[0, 1, 4, 6]), "edge 0 has fewer than two geometry coordinates"),
    (changed(coordinate_offsets=[0, 2, 2, 6]), "edge 1 has fewer than two geometry coordinates"),
    (changed(latitudes=[0.0, 0.0, math.nan, 0.0, 0.0, 0.0]), "edge 1 has a non-finite coordinate"),
    (changed(longitudes=[0.0, 0.0, 0.0, 0.0, 0.0, math.inf]), "edge 2 has a non-finite coordinate"),
    (changed(latitudes=[0.0, 0.0, 0.0, 90.5, 0.0, 0.0]), "edge 1 has a coordinate out of range"),
    # Stored, this longitude would have been clamped to 214.7483647 degrees.
    (changed(longitudes=[0.0, 0.001, 0.001, 0.002, 0.002, 1e300]), "edge 2 has a coordinate out of range"),
    # Finiteness of the whole edge comes first, then its range, then its endpoints.
    (changed(latitudes=[0.0, 0.0, -91.0, 0.0, 0.0, 0.0], longitudes=[0.0, 0.001, 0.001, math.nan, 0.002, 0.003]),
     "edge 1 has a non-finite coordinate"),
    (changed(longitudes=[-180.0000001, 0.001, 0.001, 0.002, 0.002, 0.003],
             edges=[(0, 9, 1.0), (1, 2, 1.0), (2, 3, 1.0)]), "edge 0 has a coordinate out of range"),
    (changed(edges=[(0, 1, 100.0), (1, 2, 100.0), (2, 4, 100.0)]), "edge 2 has an endpoint out of range (4 vertices)"),
    (changed(vertex_count=2), "edge 1 has an endpoint out of range (2 vertices)"),
    (changed(edges=[(0, 1, 100.0), (1, 2, -1.0), (2, 3, 100.0)]), "edge 1 has a negative or non-finite length"),
    (changed(edges=[(0, 1, math.nan), (1, 2, 100.0), (2, 3, 100.0)]), "edge 0 has a negative or non-finite length"),
    (changed(stop_links=[("A", 0, 0.5, 0.0), ("B", 3, 0.5, 0.0)]),
     "stop link 1 references an edge out of range (3 edges)"),
    (changed(stop_links=[("A", 0, 1.5, 0.0)]), "stop link 0 has a fraction outside [0, 1] or an invalid connector"),
    (changed(stop_links=[("A", 0, math.nan, 0.0)]), "stop link 0 has a fraction outside [0, 1] or an invalid connector"),
    (changed(stop_links=[("A", 0, -0.1, 0.0)]), "stop link 0 has a fraction outside [0, 1] or an invalid connector"),
    (changed(stop_links=[("A", 0, 0.5, 0.0), ("B", 0, 0.5, -1.0)]),
     "stop link 1 has a fraction outside [0, 1] or an invalid connector"),
    (changed(stop_links=[("A", 0, 0.5, math.inf)]), "stop link 0 has a fraction outside [0, 1] or an invalid connector"),
    # Every edge is checked before any link.
    (changed(edges=[(0, 1, 100.0), (1, 2, 100.0), (2, 3, -5.0)], stop_links=[("A", 9, 2.0, -1.0)]),
     "edge 2 has a negative or non-finite length"),
])
def test_set_street_network_errors_keep_the_installed_graph(line, args, message):
    before = line.access_stops(0.0, 0.0015)
    with pytest.raises(ValueError) as e:
        line.set_street_network(**args)
    assert str(e.value) == message
    assert line.access_stops(0.0, 0.0015) == before


@pytest.mark.parametrize("args, error, message", [
    # Conversion errors come first, in parameter order, then the stop ids, then the builder.
    (changed(edges=[(0, 1)], stop_links=[("Z", 0, 0.5, 0.0)]), ValueError,
     "expected tuple of length 3, but got tuple of length 2"),
    (changed(vertex_count=-1, edges="x"), OverflowError, None),
    (changed(edges="x", coordinate_offsets=[-1]), TypeError, "argument 'edges': "),
    (changed(coordinate_offsets=[0, 2, 4, 2 ** 32]), OverflowError, "out of range integral type conversion attempted"),
    (changed(latitudes=[0.0, "0", 0.0, 0.0, 0.0, 0.0]), TypeError, "argument 'latitudes': "),
    (changed(stop_links=[("A", 0, 0.5)]), ValueError, "expected tuple of length 4, but got tuple of length 3"),
    (changed(vertex_count=2, stop_links=[("A", 0, 0.5, 0.0), ("Z", 0, 0.5, 0.0)]), KeyError, "unknown stop_id 'Z'"),
])
def test_set_street_network_conversion_and_stop_ids_precede_the_builder(line, args, error, message):
    with pytest.raises(error) as e:
        line.set_street_network(**args)
    if message is not None:
        text = e.value.args[0]
        assert text.startswith(message) if message.endswith(": ") else text == message


def test_set_street_network_accepts_boundary_values_and_replaces_the_graph(tmp_path):
    net = build(tmp_path, LINE_STOPS)
    with pytest.raises(ValueError, match="^no street network installed"):
        net.access_stops(0.0, 0.0)
    # An empty network builds; nothing snaps onto it.
    net.set_street_network(0, [], [0], [], [], [])
    with pytest.raises(ValueError, match=r"^\(0, 0\) is farther than 1600 m from the walking network$"):
        net.access_stops(0.0, 0.0)
    # A length and a connector of -0.0 and a fraction of 1.0 pass; the new graph replaces the empty one.
    net.set_street_network(**changed(edges=[(0, 1, -0.0), (1, 2, 100.0), (2, 3, 100.0)],
                                     stop_links=[("A", 0, 1.0, -0.0)]))
    assert net.access_stops(0.0, 0.0) == {"A": 0}
    assert net.has_walking_hierarchy is False
    assert net.ultra_shortcut_count is None and net.mcultra_shortcut_count is None
    # The poles and both sides of the antimeridian are in range: a point on the south pole snaps onto the edge along
    # it (and finds no stop).
    net.set_street_network(**streets([(90.0, -180.0), (90.0, 180.0), (-90.0, 180.0), (-90.0, -180.0)],
                                     [(0, 1, 1.0), (2, 3, 1.0)], []))
    assert net.access_stops(-90.0, 0.0, max_snap_distance=0.0) == {}


def pole_to_pole(n, stop_links=()):
    """set_street_network arguments: n two-point edges from latitude -89.9 to 89.9, about 201,000 points each once
    split into pieces of 100 m."""
    return dict(vertex_count=2, edges=[(0, 1, 1.0)] * n, coordinate_offsets=list(range(0, 2 * n + 1, 2)),
                longitudes=[0.0] * (2 * n), latitudes=[-89.9, 89.9] * n, stop_links=list(stop_links))


def test_set_street_network_refuses_more_points_than_u32_before_building_them(line):
    before = line.access_stops(0.0, 0.0015)
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    # 22,000 edges would come to 4.4e9 points (50 GB): refused after every check, before anything is allocated.
    with pytest.raises(ValueError, match=r"^stop link 0 references an edge out of range \(22000 edges\)$"):
        line.set_street_network(**pole_to_pole(22000, [("A", 22000, 0.5, 0.0)]))
    with pytest.raises(ValueError, match=r"^densified street geometry exceeds 2\^32 - 1 points$"):
        line.set_street_network(**pole_to_pole(22000))
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak_kb < 200_000
    assert line.access_stops(0.0, 0.0015) == before


INTERRUPTED_INSTALL = """
import pathlib, sys, tempfile, time
sys.path.insert(0, {tests!r})
from test_streets import LINE, LINE_STOPS, build, pole_to_pole
net = build(pathlib.Path(tempfile.mkdtemp()), LINE_STOPS)
net.set_street_network(**LINE)
net.install_walking_hierarchy()
before = net.access_stops(0.0, 0.0015)
args = pole_to_pole(20)
print("started", flush=True)
t = time.perf_counter()
try:
    net.set_street_network(**args)
    print("finished", time.perf_counter() - t, flush=True)
except BaseException as e:
    print(type(e).__name__, time.perf_counter() - t, flush=True)
print(net.access_stops(0.0, 0.0015) == before, net.has_walking_hierarchy, flush=True)
"""


def test_ctrl_c_stops_set_street_network_and_keeps_the_installed_one(tmp_path):
    from test_matrices import interrupt_after_start

    script = tmp_path / "install.py"
    script.write_text(INTERRUPTED_INSTALL.format(tests=str(Path(__file__).resolve().parent)))
    # Four million points take seconds to build (and 300 MB); the signal comes 0.3 s in.
    started, (outcome, elapsed, same, hierarchy) = interrupt_after_start(script, delay=0.3)
    assert started == ["started"]
    assert outcome == "KeyboardInterrupt"
    assert float(elapsed) < 0.3 + 1.0
    assert (same, hierarchy) == ("True", "True")


# --- access_stops ----------------------------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, message", [
    ((0.0, 0.0), dict(walking_speed_kmph=0.0, max_walking_time=-1.0), "walking_speed_kmph must be a positive, finite number"),
    ((0.0, 0.0), dict(walking_speed_kmph=-0.0), "walking_speed_kmph must be a positive, finite number"),
    ((0.0, 0.0), dict(walking_speed_kmph=math.inf), "walking_speed_kmph must be a positive, finite number"),
    ((0.0, 0.0), dict(max_walking_time=math.nan, max_snap_distance=-1.0),
     "max_walking_time must be a non-negative, finite number"),
    ((0.0, 0.0), dict(max_walking_time=math.inf), "max_walking_time must be a non-negative, finite number"),
    ((0.0, 0.0), dict(max_snap_distance=math.nan), "max_snap_distance must be a non-negative, finite number"),
    ((0.0, math.inf), dict(), "lat and lon must be finite"),
    ((math.nan, 0.0), dict(), "lat and lon must be finite"),
    ((0.02, 0.0), dict(), "(0.02, 0) is farther than 1600 m from the walking network"),
    ((-0.0001, 0.0015), dict(max_snap_distance=10.5), "(-0.0001, 0.0015) is farther than 10.5 m from the walking network"),
    ((1e-7, 0.0015), dict(max_snap_distance=0.0), "(0.0000001, 0.0015) is farther than 0 m from the walking network"),
])
def test_access_stops_messages(line, args, kwargs, message):
    with pytest.raises(ValueError) as e:
        line.access_stops(*args, **kwargs)
    assert str(e.value) == message


def test_access_stops_defaults(tmp_path):
    # 1 m/s for two hours, inclusive: B at 7200 m is reached, C one metre further is not; a point 1493 m off the
    # street still snaps.
    net = build(tmp_path, {"A": (0.0, 0.0), "B": (0.0, 0.001), "C": (0.0, 0.002)})
    net.set_street_network(**streets([(0.0, 0.0), (0.0, 0.001), (0.0, 0.002)], [(0, 1, 7200.0), (1, 2, 1.0)],
                                     [("A", 0, 0.0, 0.0), ("B", 1, 0.0, 0.0), ("C", 1, 1.0, 0.0)]))
    assert net.access_stops(0.0, 0.0) == {"A": 0, "B": 7200}
    assert net.access_stops(0.0135, 0.0) != {}


def test_access_stops_without_streets_checks_nothing_else(tmp_path):
    net = build(tmp_path, LINE_STOPS)
    with pytest.raises(ValueError) as e:
        net.access_stops(math.nan, 0.0, walking_speed_kmph=0.0)
    assert str(e.value) == NO_STREETS


def test_access_stops_walks_through_links_and_along_the_origins_own_edge(line):
    # 10 m off the first edge at fraction 0.75: the seeds are (vertex 0, 85 m) and (vertex 1, 35 m); stop A (fraction
    # 0.25, connector 5 m) is 115 m away through either end but 50 + 10 + 5 = 65 m along the edge: 50 s at 1.3 m/s.
    lat = 10.0 / M_LAT
    # C and B lie past vertex 1: 35 + 100 + 2 = 137 m (106 s) and 35 + 100 + 50 = 185 m (143 s).
    assert line.access_stops(lat, 0.00075, walking_speed_kmph=4.68) == {"A": 50, "C": 106, "B": 143}
    # Stops come in stop order, and the cutoff keeps what lies within speed x cutoff metres.
    assert list(line.access_stops(lat, 0.00075, walking_speed_kmph=4.68)) == ["A", "B", "C"]
    assert line.access_stops(lat, 0.00075, walking_speed_kmph=4.68, max_walking_time=106.0) == {"A": 50, "C": 106}
    assert line.access_stops(lat, 0.00075, walking_speed_kmph=4.68, max_walking_time=105.0) == {"A": 50}
    assert line.access_stops(lat, 0.00075, walking_speed_kmph=4.68, max_walking_time=40.0) == {}
    # A snap distance just large enough: 10 m off the street.
    assert line.access_stops(lat, 0.00075, max_snap_distance=10.001) != {}
    with pytest.raises(ValueError, match="farther than 9.999 m"):
        line.access_stops(lat, 0.00075, max_snap_distance=9.999)


STAR_METERS = [100.0, 100.5, 600.0000005, 600.000002, 0.0, 42.0]


@pytest.fixture
def star(tmp_path):
    """Edges from a centre vertex at (0, 0) outwards; stop Si sits at the far end of edge i without a connector, so
    a walk from the centre is exactly that edge's metres."""
    ids = [f"S{i}" for i in range(len(STAR_METERS))]
    net = build(tmp_path, {s: (0.0, 0.0) for s in ids})
    angles = [2 * math.pi * i / len(STAR_METERS) for i in range(len(STAR_METERS))]
    vertices = [(0.0, 0.0)] + [(0.001 * math.sin(a), 0.001 * math.cos(a)) for a in angles]
    net.set_street_network(**streets(vertices, [(0, i + 1, m) for i, m in enumerate(STAR_METERS)],
                                     [(s, i, 1.0, 0.0) for i, s in enumerate(ids)]))
    return net


def test_walk_seconds_round_up_but_forgive_a_millionth(star):
    # At 3.6 km/h (1 m/s): ceil(m - 0.000001); 600.0000005 m is 600 s, 600.000002 m is 601 s.
    assert star.access_stops(0.0, 0.0) == {"S0": 100, "S1": 101, "S2": 600, "S3": 601, "S4": 0, "S5": 42}
    # A stop exactly at speed x cutoff is kept.
    assert star.access_stops(0.0, 0.0, max_walking_time=42.0) == {"S4": 0, "S5": 42}
    assert star.access_stops(0.0, 0.0, max_walking_time=41.999) == {"S4": 0}
    assert star.access_stops(0.0, 0.0, walking_speed_kmph=7.2, max_walking_time=0.0) == {"S4": 0}


# --- Coordinate queries ----------------------------------------------------------------------------------------

# One trip from A (25 m along the first edge, connector 5 m) to B (the middle of the third edge).
RIDE = [("T", [("A", "08:01:00"), ("B", "08:02:00")])]
NEAR_A = (0.0, 0.0002)  # fraction 0.2 of the first edge: 5 + 5 = 10 m from A
NEAR_B = (0.0, 0.0026)  # fraction 0.6 of the third edge: 10 m from B


@pytest.fixture
def ride(tmp_path):
    net = build(tmp_path, LINE_STOPS, RIDE)
    net.set_street_network(**LINE)
    return net


@pytest.mark.parametrize("method", ["route_between_coordinates", "travel_times_from_coordinate"])
@pytest.mark.parametrize("kwargs, error, message", [
    (dict(origin=(0.0, 0.0, 0.0)), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    (dict(origin=(0.0,)), ValueError, "expected tuple of length 2, but got tuple of length 1"),
    (dict(origin=[0.0, 0.0]), TypeError, "argument 'origin': 'list' object cannot be converted to 'tuple'"),
    (dict(origin=(math.nan, 0.0), departure="8h"), ValueError, "origin lat and lon must be finite"),
    (dict(walking_speed_kmph=-1.0, origin=(math.nan, 0.0)), ValueError,
     "walking_speed_kmph must be a positive, finite number"),
    (dict(max_walking_time=-1.0), ValueError, "max_walking_time must be a non-negative, finite number"),
    (dict(origin=(0.001, 0.0015), departure="8h"), ValueError,
     "origin (0.001, 0.0015) is farther than 100 m from the walking network"),
    (dict(departure="8h", date="2024-02-30"), ValueError, "invalid time '8h': expected HH:MM:SS"),
    (dict(date="2024-02-30"), ValueError, "invalid date '2024-02-30': input is out of range"),
    (dict(date="2024/02/01"), ValueError, "invalid date '2024/02/01': input contains invalid characters"),
])
def test_coordinate_query_messages_in_order(ride, method, kwargs, error, message):
    args = dict(origin=NEAR_A, date=MONDAY, departure="08:00:00")
    if method == "route_between_coordinates":
        args["destination"] = NEAR_B
    with pytest.raises(error) as e:
        getattr(ride, method)(**dict(args, **kwargs), max_snap_distance=100.0)
    assert e.value.args[0] == message


def test_destination_is_linked_after_the_origin(ride):
    with pytest.raises(ValueError) as e:
        ride.route_between_coordinates(NEAR_A, (0.5, 0.5), MONDAY, "bad", max_snap_distance=12.25)
    assert str(e.value) == "destination (0.5, 0.5) is farther than 12.25 m from the walking network"
    with pytest.raises(ValueError) as e:
        ride.route_between_coordinates((0.5, math.inf), (0.5, 0.5), MONDAY, "bad")
    assert str(e.value) == "origin lat and lon must be finite"


def test_coordinate_queries_need_streets(tmp_path):
    net = build(tmp_path, LINE_STOPS, RIDE)
    for call in (lambda: net.route_between_coordinates(NEAR_A, NEAR_B, "bad", "bad", walking_speed_kmph=0.0),
                 lambda: net.travel_times_from_coordinate((math.nan, 0.0), "bad", "bad")):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == NO_STREETS
    # The point matrices look at the router first.
    for method in (net.travel_time_matrix_from_points, lambda *a, **k: net.travel_time_percentiles_from_points(
            *a, window=60, percentiles=[50], **k)):
        with pytest.raises(ValueError) as e:
            method([(0.0, 0.0)], [(0.0, 0.0)], "bad", "bad", router="x")
        assert str(e.value) == "router must be 'auto', 'raptor', or 'tbtr', not \"x\""
        with pytest.raises(ValueError) as e:
            method([(math.nan, 0.0)], [], "bad", "bad", walking_speed_kmph=0.0)
        assert str(e.value) == NO_STREETS


def test_travel_times_from_coordinate_count_stops_reached_on_foot(ride):
    # On foot A is 10 m, C 80 + 100 + 2 = 182 m and B 80 + 100 + 50 = 230 m away; riding reaches B at 08:02.
    assert ride.travel_times_from_coordinate(NEAR_A, MONDAY, "08:00:00") == {"A": 10, "B": 120, "C": 182}
    assert ride.travel_times_from_coordinate(NEAR_A, MONDAY, "08:00:51") == {"A": 10, "B": 230, "C": 182}
    assert ride.travel_times_from_coordinate(NEAR_A, MONDAY, "08:00:00", max_walking_time=100.0) == {"A": 10, "B": 120}
    # Sunday: nothing runs; a snapped origin that reaches no stop gives an empty dict.
    assert ride.travel_times_from_coordinate(NEAR_A, "2024-03-10", "08:00:00", max_walking_time=100.0) == {"A": 10}
    assert ride.travel_times_from_coordinate(NEAR_A, MONDAY, "08:00:00", max_walking_time=9.0) == {}


def test_door_to_door_journey_legs(ride):
    journeys = ride.route_between_coordinates(NEAR_A, NEAR_B, MONDAY, "08:00:00")
    (journey,) = [j for j in journeys if j["rides"] == 1]
    access, transit, egress = journey["legs"]
    assert list(access) == ["type", "to_stop", "departure", "arrival", "distance", "distance_provenance", "geometry"]
    assert list(egress) == ["type", "from_stop", "departure", "arrival", "distance", "distance_provenance",
                            "geometry"]
    assert (access["to_stop"], transit["board_stop"], transit["alight_stop"], egress["from_stop"]) == ("A", "A", "B", "B")
    assert access["distance"] == pytest.approx(10.0, abs=1e-6) and egress["distance"] == pytest.approx(10.0, abs=1e-6)
    assert journey["arrival"] == 8 * 3600 + 2 * 60 + 10
    # The walks are drawn from the coordinate along the street to the stop's link and on to the stop itself.
    # Both ends are the given coordinates themselves (lon, lat); the snap points in between lie on the street.
    access_line, egress_line = decode_linestring(access["geometry"]), decode_linestring(egress["geometry"])
    assert (access_line[0], access_line[-1]) == ((0.0002, 0.0), (0.00025, 0.0))
    assert (egress_line[0], egress_line[-1]) == ((0.0025, 0.0), (0.0026, 0.0))
    assert all(0.0002 - 1e-12 <= lon <= 0.00025 and lat == 0.0 for lon, lat in access_line)
    assert transit["geometry"] is None
    without = ride.route_between_coordinates(NEAR_A, NEAR_B, MONDAY, "08:00:00", geometries=False)
    assert all(leg["geometry"] is None for j in without for leg in j["legs"])


def test_equal_coordinates_give_the_walking_only_journey(ride):
    (walk,) = ride.route_between_coordinates(NEAR_A, NEAR_A, MONDAY, "08:00:00")
    assert walk == {"departure": 28800, "arrival": 28800, "rides": 0, "legs": [
        {"type": "walk", "departure": 28800, "arrival": 28800, "distance": 0.0, "distance_provenance": None,
         "geometry": struct.pack("<BII4d", 1, 2, 2, 0.0002, 0.0, 0.0002, 0.0)}]}
    assert len(walk["legs"][0]["geometry"]) == 41
    # Under a window too; its departure is the query's, and the arrival saturates.
    (walk,) = ride.route_between_coordinates(NEAR_A, NEAR_A, MONDAY, "1193046:28:15", window=0, geometries=False)
    assert (walk["departure"], walk["arrival"], walk["legs"][0]["geometry"]) == (4294967295, 4294967295, None)


def test_stop_queries_stay_on_stops_without_a_whole_day_ultra_set(ride):
    # A street network alone does not make the stop queries door-to-door: walking options are not even read.
    (journey,) = ride.route_between_stops("A", "B", MONDAY, "08:00:00", walking_speed_kmph=0.0)
    access, _, egress = journey["legs"]
    assert (journey["arrival"], access["distance"], access["geometry"], egress["distance"]) == (28920, None, None, None)
    times = ride.travel_times_from_stop("A", MONDAY, "08:00:00", walking_speed_kmph=0.0, max_snap_distance=math.nan)
    assert times == {"A": 0, "B": 120}


# --- Walk geometry ---------------------------------------------------------------------------------------------

GRID_LON = 0.1234567  # 1234567 / 1e7 and 1234567 * 1e-7 are different doubles


def test_transfer_legs_draw_one_of_equal_street_routes_from_stored_coordinates(tmp_path):
    # A 3 x 3 grid of 100 m edges; S1 sits on one corner and S2 on the opposite one, so six routes of 400 m tie.
    vertices = [(r * 0.001, GRID_LON + c * 0.001) for r in range(3) for c in range(3)]  # vertex 3r + c
    edges = [(3 * r + c, 3 * r + c + d, 100.0) for r in range(3) for c in range(3) for d in (1, 3)
             if (d == 1 and c < 2) or (d == 3 and r < 2)]
    stops = {"P": (0.5, 0.5), "S1": vertices[0], "S2": vertices[8], "Q": (0.6, 0.6)}
    net = feeds.build_quietly([feeds.write_gtfs(tmp_path / "f", gtfs(stops, [
        ("T1", [("P", "08:00:00"), ("S1", "08:10:00")]), ("T2", [("S2", "08:20:00"), ("Q", "08:30:00")])]))])
    net.set_street_network(**streets(vertices, edges, [("S1", 0, 0.0, 0.0), ("S2", edges.index((7, 8, 100.0)), 1.0, 0.0)]))
    net.set_transfers([("S1", "S2", 300, 400.0)])
    (journey,) = net.route_between_stops("P", "Q", MONDAY, "07:59:00")
    transfer = journey["legs"][2]
    assert (transfer["type"], transfer["distance"]) == ("transfer", 400.0)
    # Equal routes are settled by the search's pop order (metres, then internal vertex) and strict relaxation, so
    # the drawing follows the graph's internal numbering: this one climbs a staircase. Every point is a stored
    # 1e-7 degree integer divided by 1e7 (each 111 m edge is split at its middle).
    e7 = [(1234567, 0), (1234567, 5000), (1234567, 10000), (1239567, 10000), (1244567, 10000), (1244567, 15000),
          (1244567, 20000), (1249567, 20000), (1254567, 20000)]
    assert decode_linestring(transfer["geometry"]) == [(lon / 1e7, lat / 1e7) for lon, lat in e7]
    assert decode_linestring(transfer["geometry"])[0] != (1234567 * 1e-7, 0.0)
    # Without geometries, or without a stored link for a stop, no drawing.
    (journey,) = net.route_between_stops("P", "Q", MONDAY, "07:59:00", geometries=False)
    assert journey["legs"][2]["geometry"] is None
    net.set_street_network(**streets(vertices, edges, [("S1", 0, 0.0, 0.0)]))
    (journey,) = net.route_between_stops("P", "Q", MONDAY, "07:59:00")
    assert journey["legs"][2]["geometry"] is None and journey["legs"][2]["distance"] == 400.0



def test_walking_straight_there_leads_and_drops_journeys_it_matches(ride):
    # The direct walk is 80 + 100 + 60 = 240 m: 240 s at 3.6 km/h, ahead of the journey that rides A -> B.
    walk, journey = ride.route_between_coordinates(NEAR_A, NEAR_B, MONDAY, "08:00:00")
    assert (walk["departure"], walk["arrival"], walk["rides"], journey["rides"]) == (28800, 29040, 0, 1)
    (leg,) = walk["legs"]
    assert leg["type"] == "walk" and leg["distance"] == pytest.approx(240.0, abs=1e-9)
    line = decode_linestring(leg["geometry"])
    assert (line[0], line[-1]) == ((0.0002, 0.0), (0.0026, 0.0))
    assert [p for p in line if p[0] in (0.001, 0.002)] == [(0.001, 0.0), (0.002, 0.0)]  # through both vertices
    # From 08:00 the journey reaches B at 08:02 and walks ceil(10 / v) s more. At 1.9 m/s walking takes 127 s and
    # the journey 126 s; at 1.91 m/s both take 126 s, and the journey is dropped.
    assert [j["arrival"] - 28800 for j in ride.route_between_coordinates(NEAR_A, NEAR_B, MONDAY, "08:00:00",
                                                                         walking_speed_kmph=6.84)] == [127, 126]
    (walk,) = ride.route_between_coordinates(NEAR_A, NEAR_B, MONDAY, "08:00:00", walking_speed_kmph=6.876)
    assert (walk["rides"], walk["arrival"] - walk["departure"]) == (0, 126)
    # Beyond max_walking_time there is no walk to show or to drop journeys with; a window of 0 leaves the walk alone.
    (journey,) = ride.route_between_coordinates(NEAR_A, NEAR_B, MONDAY, "08:00:00", max_walking_time=200.0)
    assert journey["rides"] == 1
    (walk,) = ride.route_between_coordinates(NEAR_A, NEAR_B, MONDAY, "08:00:00", window=0)
    assert walk["rides"] == 0
    # A walk that would end past the last second of the count ends at it.
    (walk,) = ride.route_between_coordinates(NEAR_A, NEAR_B, MONDAY, "1193046:28:00", window=0)
    assert (walk["departure"], walk["arrival"], walk["legs"][0]["arrival"]) == (4294967280, 4294967295, 4294967295)
    assert ride.route_between_coordinates(NEAR_A, NEAR_B, MONDAY, "08:00:00", window=0, max_walking_time=200.0) == []
