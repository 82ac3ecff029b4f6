"""The walking network of Porto Alegre, converted from its OSM extract: the converter's output installs, and walks
from access_stops and the walked legs of door-to-door journeys agree with a plain Dijkstra over the same lists."""
import heapq
import math
import random
import struct
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("osmium")

import feeds  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from osm_streets import haversine, streets_from_osm  # noqa: E402

POA = Path(__file__).resolve().parent / "data" / "poa"
DAY = "2019-05-06"  # a Monday in both feeds' calendars
SPEED = 4.5 / 3.6


@pytest.fixture(scope="module")
def poa():
    net = feeds.build_quietly([POA / "poa_eptc.zip", POA / "poa_trensurb.zip"])
    streets = streets_from_osm(POA / "poa_osm.pbf", net.stops)
    net.set_street_network(**vars(streets))
    return net, streets


def dijkstra(streets, source):
    adjacency = [[] for _ in range(streets.vertex_count)]
    for f, t, m in streets.edges:
        adjacency[f].append((t, m))
        adjacency[t].append((f, m))
    dist = [math.inf] * streets.vertex_count
    dist[source] = 0.0
    heap = [(0.0, source)]
    while heap:
        d, v = heapq.heappop(heap)
        if d > dist[v]:
            continue
        for w, m in adjacency[v]:
            if d + m < dist[w]:
                dist[w] = d + m
                heapq.heappush(heap, (d + m, w))
    return dist


def stop_meters(streets, dist):
    """Walking metres from the Dijkstra's source to every linked stop: through either end of the link's edge."""
    out = {}
    for stop, edge, fraction, connector in streets.stop_links:
        f, t, m = streets.edges[edge]
        walk = min(dist[f] + fraction * m, dist[t] + (1.0 - fraction) * m) + connector
        out[stop] = min(out.get(stop, math.inf), walk)
    return out


def vertex_points(streets, rng, n):
    """Random street vertices as (vertex, lat, lon): the first point of an edge starting there. A coordinate on a
    vertex snaps onto the street at 0 m, so its walks are exactly the graph's."""
    first = {}
    for i, (f, _, _) in enumerate(streets.edges):
        p = streets.coordinate_offsets[i]
        first.setdefault(f, (streets.latitudes[p], streets.longitudes[p]))
    return [(v, *first[v]) for v in rng.sample(sorted(first), n)]


def test_access_stops_equal_a_plain_dijkstra(poa):
    net, streets = poa
    rng = random.Random(7)
    cutoff = 1200.0
    for vertex, lat, lon in vertex_points(streets, rng, 12):
        expected = {s: m for s, m in stop_meters(streets, dijkstra(streets, vertex)).items()
                    if m <= SPEED * cutoff + 1e-9}
        got = net.access_stops(lat, lon, walking_speed_kmph=4.5, max_walking_time=cutoff)
        # Sums in another order may differ in the last bits: leave out walks that close to a rounding boundary.
        near = {s for s, m in expected.items()
                if abs(m - SPEED * cutoff) < 1e-6 or abs(m / SPEED - 1e-6 - round(m / SPEED - 1e-6)) < 1e-6}
        assert {s: v for s, v in got.items() if s not in near} == \
            {s: math.ceil(m / SPEED - 1e-6) for s, m in expected.items() if s not in near}
        assert list(got) == sorted(got, key=[s for s, *_ in net.stops].index)


def decode_linestring(wkb):
    order, kind, n = struct.unpack_from("<BII", wkb)
    assert (order, kind, len(wkb)) == (1, 2, 9 + 16 * n)
    return [struct.unpack_from("<dd", wkb, 9 + 16 * i) for i in range(n)]


def line_meters(points):
    return sum(float(haversine(a[1], a[0], b[1], b[0])) for a, b in zip(points, points[1:]))


def test_walked_legs_carry_the_dijkstra_metres_and_are_drawn_that_long(poa):
    net, streets = poa
    rng = random.Random(11)
    checked = 0
    points = vertex_points(streets, rng, 16)
    for (v, lat, lon), (_, dlat, dlon) in zip(points[::2], points[1::2]):
        meters = stop_meters(streets, dijkstra(streets, v))
        for journey in net.route_between_coordinates((lat, lon), (dlat, dlon), DAY, "08:00:00",
                                                     walking_speed_kmph=4.5, max_walking_time=900.0):
            access = journey["legs"][0]
            if access["type"] != "access":
                continue
            assert access["distance"] == pytest.approx(meters[access["to_stop"]], rel=1e-12, abs=1e-9)
            # The converter's lengths are the drawn geometry's, so the drawing is as long as the walk (up to the
            # stop's connector drawn in another plane and the 1e-7 degree grid).
            drawn = line_meters(decode_linestring(access["geometry"]))
            assert drawn == pytest.approx(access["distance"], rel=1e-3, abs=0.5)
            checked += 1
    assert checked >= 5


def test_every_stop_the_converter_links_walks_from_its_own_coordinate(poa):
    """The converter's output installs (the fixture) and every stop it linked, which are those within 200 m of a
    walkable way, is reached on foot from its own coordinate: the walk crosses the connector at least once and,
    but for a stop that snaps to another street than its link's, is the connector there and back."""
    net, streets = poa
    coordinates = {s: (lat, lon) for s, lat, lon in net.stops}
    connectors = {s: c for s, _, _, c in streets.stop_links}
    assert len(connectors) == len(streets.stop_links) >= 1_500
    detours = []
    for stop, connector in connectors.items():
        got = net.access_stops(*coordinates[stop], walking_speed_kmph=3.6, max_walking_time=600.0)
        assert stop in got, (stop, connector)
        assert got[stop] >= connector - 1e-6, stop
        if got[stop] > math.ceil(2.0 * connector + 2.0):
            detours.append(stop)
    assert len(detours) <= len(connectors) // 100, detours


# Porto Alegre with its streets in a script of its own, and two hours of departures from its market to the campus,
# the day's busiest: each access stop's departures make a pass, seconds in all.
MIDDAY_WINDOW = """
import signal, sys, time
sys.path.insert(0, {tests!r})
sys.path.insert(0, {examples!r})
import feeds
from osm_streets import streets_from_osm
from test_streets_poa import POA
net = feeds.build_quietly([POA / "poa_eptc.zip", POA / "poa_trensurb.zip"])
net.set_street_network(**vars(streets_from_osm(POA / "poa_osm.pbf", net.stops)))
call = lambda: net.route_between_coordinates((-30.0277, -51.2287), (-30.0586, -51.1735), "2019-05-06", "12:00:00",
                                             window=7200, geometries=False)
"""


def window_script(tmp_path, name, rest):
    tests = Path(__file__).resolve().parent
    script = tmp_path / name
    script.write_text(MIDDAY_WINDOW.format(tests=str(tests), examples=str(tests.parent / "examples")) + rest)
    return script


# The query keeps the interpreter lock, but Ctrl-C still stops it between its passes.
def test_ctrl_c_stops_a_long_window_between_its_passes(tmp_path):
    from test_matrices import TIMED_CALL_TWICE, expect_stopped_soon

    after = """
after = lambda: len(net.route_between_coordinates((-30.0277, -51.2287), (-30.0586, -51.1735), "2019-05-06", "07:00:00"))
"""
    expect_stopped_soon(window_script(tmp_path, "interrupted_window.py", after + TIMED_CALL_TWICE))


# Linking every other one of the city's 1,227 hexagon points to the stops (up to two hours on foot each) is most of a
# point matrix: Ctrl-C stops it there too, not only between the origins' searches.
def test_ctrl_c_stops_a_point_matrix_while_its_points_are_linked(tmp_path):
    from test_matrices import TIMED_CALL_TWICE, expect_stopped_soon

    points = """
import csv
points = [(float(r["lat"]), float(r["lon"])) for r in csv.DictReader(open(POA / "poa_hexgrid.csv"))][::2]
call = lambda: net.travel_time_matrix_from_points(points, points, "2019-05-06", "13:00:00")
after = lambda: len(net.travel_time_matrix_from_points(points[:2], points[:2], "2019-05-06", "13:00:00")["matrix"])
"""
    expect_stopped_soon(window_script(tmp_path, "interrupted_points.py", points + TIMED_CALL_TWICE))


# The same window, with a signal handler that asks the network another query while the window's passes wait for
# the signal check: the handler raises nothing, so the window must go on to the journeys it gives undisturbed.
REENTERED_WINDOW = """
want = call()
asked = []
signal.signal(signal.SIGALRM, lambda *_: asked.append(net.route_between_coordinates(
    (-30.0586, -51.1735), (-30.0277, -51.2287), "2019-05-06", "12:00:00", window=600, geometries=False)))
signal.setitimer(signal.ITIMER_REAL, 0.2)
got = call()
print(len(asked), len(want), got == want)
"""


def test_a_signal_handler_that_queries_the_network_leaves_a_window_running_intact(tmp_path):
    script = window_script(tmp_path, "reentered_window.py", REENTERED_WINDOW)
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    asked, journeys, same = run.stdout.split()
    assert asked == "1" and int(journeys) > 0
    assert same == "True"


# The city's 3,986 bus stops on its streets, one trip between two of them and a whole-day ULTRA set: the
# door-to-door forms link every stop to the streets (up to two hours on foot each), seconds of work before any ride.
DOOR_TO_DOOR = """
import csv, io, signal, sys, time, zipfile
sys.path.insert(0, {tests!r})
sys.path.insert(0, {examples!r})
import feeds
from osm_streets import streets_from_osm
from test_streets import MONDAY, gtfs
from test_streets_poa import POA
with zipfile.ZipFile(POA / "poa_eptc.zip") as z:
    rows = list(csv.DictReader(io.TextIOWrapper(z.open("stops.txt"), encoding="utf-8-sig")))
stops = {{r["stop_id"]: (float(r["stop_lat"]), float(r["stop_lon"])) for r in rows}}
ids = list(stops)
trip = ("T", [(ids[0], "08:00:00"), (ids[1], "08:10:00")])
net = feeds.build_quietly([feeds.write_gtfs({feed!r}, gtfs(stops, [trip]))])
net.set_street_network(**vars(streets_from_osm(POA / "poa_osm.pbf", net.stops)))
net.set_trip_distances([("T", [0.0, 1000.0], "crow_fly")])
net.compute_ultra_shortcuts(max_transfer_time=600.0)
call = lambda: {call}
after = lambda: len(net.travel_times_from_coordinate((-30.0277, -51.2287), MONDAY, "08:00:00", max_walking_time=60.0))
"""


# The matrices link with the lock released, the single query with it held: Ctrl-C stops both while they link.
@pytest.mark.parametrize("call", [
    'net.travel_times_from_coordinate((-30.0277, -51.2287), MONDAY, "08:00:00")',
    'net.travel_time_matrix(ids[:8], MONDAY, "08:00:00")',
    'net.travel_cost_matrix(ids[:2], MONDAY, "08:00:00", [("T", 50.0)])',
])
def test_ctrl_c_stops_door_to_door_forms_while_they_link_the_stops(tmp_path, call):
    from test_matrices import TIMED_CALL_TWICE, expect_stopped_soon

    tests = Path(__file__).resolve().parent
    script = tmp_path / "interrupted_linking.py"
    script.write_text(DOOR_TO_DOOR.format(tests=str(tests), examples=str(tests.parent / "examples"),
                                          feed=str(tmp_path / "feed"), call=call) + TIMED_CALL_TWICE)
    expect_stopped_soon(script)
