"""Travel-time matrices between points over Porto Alegre's streets and timetables: every cell against a reference
made of access_stops walks, travel_times_from_stop rows and the direct walk of route_between_coordinates; both
engines; the percentile form against the matrices of its minute marks; results independent of the thread count;
unsnapped points; the checks and their order. Also the stop matrix's door-to-door gate, closed without a whole-day
ULTRA set."""
import csv
import json
import math
import os
import random
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import feeds

DATA = Path(__file__).resolve().parent / "data" / "poa"
DATE, DEPARTURE, DEP = "2019-05-13", "08:00:00", 28800
WALK = 600.0  # max_walking_time of the reference checks: short access lists keep the reference quick
UNREACHED = 4294967295
NO_STREETS = "no street network installed; build the network with an OSM extract"


@pytest.fixture(scope="module")
def poa():
    """The city with its streets, the street lists converted once for the module."""
    pytest.importorskip("osmium")
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
    from osm_streets import streets_from_osm

    net = feeds.build_quietly([DATA / "poa_eptc.zip", DATA / "poa_trensurb.zip"])
    net.set_street_network(**vars(streets_from_osm(DATA / "poa_osm.pbf", net.stops)))
    return net


def hexagons():
    with open(DATA / "poa_hexgrid.csv", newline="") as f:
        return [(float(r["lat"]), float(r["lon"])) for r in csv.DictReader(f)]


@pytest.fixture(scope="module")
def points():
    """Hexagon centres near each other (so that walks and rides both matter), a point far from every street on
    each side, and a destination at an origin's very coordinate."""
    rng = random.Random(5)
    centre = (-30.03, -51.22)
    near = sorted(hexagons(), key=lambda p: (p[0] - centre[0]) ** 2 + (p[1] - centre[1]) ** 2)[:60]
    origins = rng.sample(near, 5) + [(0.0, 0.0)]
    destinations = rng.sample(near, 7) + [(1.0, 1.0), origins[0]]
    return origins, destinations


def links(net, point, walk):
    try:
        return net.access_stops(*point, max_walking_time=walk)
    except ValueError:
        return None


def direct_walk(net, origin, destination, walk):
    """The walking-only journey's seconds, when the coordinate query shows one."""
    try:
        journeys = net.route_between_coordinates(origin, destination, DATE, DEPARTURE, max_walking_time=walk,
                                                 geometries=False)
    except ValueError:
        return None
    if journeys and journeys[0]["rides"] == 0:
        return journeys[0]["arrival"] - journeys[0]["departure"]
    return None


def reference_matrix(net, origins, destinations, walk):
    """Per origin: the arrival at every stop is the least, over its access walks (stop a, w), of a stop query from
    a leaving at the departure + w; per destination: the least arrival at one of its egress stops plus that walk,
    minus the departure, capped by the direct walk."""
    egress = [links(net, d, walk) for d in destinations]
    out = np.full((len(origins), len(destinations)), UNREACHED, dtype=np.uint32)
    transit_cells = 0
    for i, o in enumerate(origins):
        arrival = {}
        for stop, w in (links(net, o, walk) or {}).items():
            for s, t in net.travel_times_from_stop(stop, DATE, feeds.hms(DEP + w)).items():
                arrival[s] = min(arrival.get(s, math.inf), DEP + w + t)
        for j, d in enumerate(destinations):
            transit = min((arrival[s] + w - DEP for s, w in (egress[j] or {}).items() if s in arrival),
                          default=math.inf)
            walked = direct_walk(net, o, d, walk)
            best = min(transit, math.inf if walked is None else walked)
            transit_cells += transit < (math.inf if walked is None else walked)
            if best < math.inf:
                out[i, j] = best
    return out, transit_cells


def test_cells_equal_the_reference_on_both_engines(poa, points):
    origins, destinations = points
    expected, transit_cells = reference_matrix(poa, origins, destinations, WALK)
    assert transit_cells >= 10  # rides beat the walk, or reach where walking does not
    for router in ["raptor", "tbtr"]:
        out = poa.travel_time_matrix_from_points(origins, destinations, DATE, DEPARTURE, router=router,
                                                 max_walking_time=WALK)
        assert list(out) == ["matrix", "unsnapped_from", "unsnapped_to"]
        # Each array over the buffer the system filled, not a copy.
        assert all(v.dtype == np.uint32 and v.base is not None and not isinstance(v.base, np.ndarray)
                   for v in out.values())
        assert out["unsnapped_from"].tolist() == [5] and out["unsnapped_to"].tolist() == [7]
        np.testing.assert_array_equal(out["matrix"], expected)
    m = out["matrix"]
    assert m[0, 8] == 0 and (m[5] == UNREACHED).all() and (m[:, 7] == UNREACHED).all()


def test_engines_agree_and_the_percentiles_are_those_of_the_minute_marks(poa, points):
    origins, destinations = points
    window, percentiles = 300, [0, 50, 100, 25]
    marks = np.stack([poa.travel_time_matrix_from_points(origins, destinations, DATE, feeds.hms(DEP + 60 * k),
                                                         router="raptor")["matrix"] for k in range(5)], axis=-1)
    marks.sort(axis=-1)
    index = [min(4, math.floor(p / 100 * 4 + 0.5)) for p in percentiles]
    departure_only = poa.travel_time_matrix_from_points(origins, destinations, DATE, DEPARTURE)["matrix"]
    for router in ["raptor", "tbtr"]:
        out = poa.travel_time_percentiles_from_points(origins, destinations, DATE, DEPARTURE, window, percentiles,
                                                      router=router)
        assert out["matrix"].shape == (6, 9, 4) and not isinstance(out["matrix"].base, np.ndarray)
        np.testing.assert_array_equal(out["matrix"], marks[:, :, index])
        assert out["unsnapped_from"].tolist() == [5] and out["unsnapped_to"].tolist() == [7]
        # A window of one mark gives the matrix of the departure for every percentile.
        one = poa.travel_time_percentiles_from_points(origins, destinations, DATE, DEPARTURE, 60, [10, 90],
                                                      router=router)["matrix"]
        np.testing.assert_array_equal(one, np.repeat(departure_only[..., None], 2, axis=-1))


SINGLE_CPU = r"""
import json, os, sys
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
sys.path[:0] = sys.argv[1:3]
import feeds
from osm_streets import streets_from_osm
from pathlib import Path
data = Path(sys.argv[3])
args = json.loads(sys.stdin.read())
o, d = ([tuple(p) for p in args[k]] for k in "od")
net = feeds.build_quietly([data / "poa_eptc.zip", data / "poa_trensurb.zip"])
net.set_street_network(**vars(streets_from_osm(data / "poa_osm.pbf", net.stops)))
net.install_walking_hierarchy()
m = net.travel_time_matrix_from_points(o, d, *args["when"])["matrix"]
p = net.travel_time_percentiles_from_points(o, d, *args["when"], 600, [5, 50, 95], router="tbtr")["matrix"]
print(json.dumps([m.tolist(), p.tolist()]))
"""


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_results_do_not_depend_on_the_thread_count(poa):
    rng = random.Random(8)
    grid = hexagons()
    origins, destinations = rng.sample(grid, 40), rng.sample(grid, 30)
    when = [DATE, "07:30:00"]
    root = Path(__file__).resolve().parents[1]
    run = subprocess.run([sys.executable, "-c", SINGLE_CPU, str(root / "tests"), str(root / "examples"), str(DATA)],
                         input=json.dumps({"o": origins, "d": destinations, "when": when}), capture_output=True,
                         text=True, env=dict(os.environ))
    assert run.returncode == 0, run.stderr
    single_matrix, single_percentiles = json.loads(run.stdout)
    assert poa.travel_time_matrix_from_points(origins, destinations, *when)["matrix"].tolist() == single_matrix
    assert poa.travel_time_percentiles_from_points(origins, destinations, *when, 600, [5, 50, 95],
                                                   router="raptor")["matrix"].tolist() == single_percentiles


def test_empty_point_lists(poa):
    for origins, destinations in [([], [(-30.03, -51.22)]), ([(-30.03, -51.22)], []), ([], [])]:
        m = poa.travel_time_matrix_from_points(origins, destinations, DATE, DEPARTURE)
        assert m["matrix"].shape == (len(origins), len(destinations))
        assert m["unsnapped_from"].shape == m["unsnapped_to"].shape == (0,)
        p = poa.travel_time_percentiles_from_points(origins, destinations, DATE, DEPARTURE, 60, [50])
        assert p["matrix"].shape == (len(origins), len(destinations), 1)


def matrix(**kw):
    args = dict(origins=[(0, 0)], destinations=[(0, 0)], date="bad", departure="bad") | kw
    return lambda n: n.travel_time_matrix_from_points(**args)


def percentiles(**kw):
    args = dict(origins=[(0, 0)], destinations=[(0, 0)], date="bad", departure="bad", window=60,
                percentiles=[50]) | kw
    return lambda n: n.travel_time_percentiles_from_points(**args)


@pytest.mark.parametrize("call,error,message", [
    (matrix(router="Auto", walking_speed_kmph=0), ValueError, "router must be 'auto', 'raptor', or 'tbtr', not \"Auto\""),
    (percentiles(router="x", window=0), ValueError, "router must be 'auto', 'raptor', or 'tbtr', not \"x\""),
    (percentiles(window=0, walking_speed_kmph=0), ValueError, "window must be at least 1 second"),
    (percentiles(percentiles=[100.5], walking_speed_kmph=0), ValueError,
     "percentiles must be finite and within [0, 100]"),
    (matrix(walking_speed_kmph=math.nan, origins=[(math.nan, 0)]), ValueError,
     "walking_speed_kmph must be a positive, finite number"),
    (matrix(max_walking_time=-1.0), ValueError, "max_walking_time must be a non-negative, finite number"),
    (percentiles(max_snap_distance=math.inf), ValueError, "max_snap_distance must be a non-negative, finite number"),
    (matrix(destinations=[(0, 0), (math.nan, 0)]), ValueError, "point 1 has non-finite coordinates"),
    (matrix(origins=[(0, math.inf)], destinations=[(math.nan, 0)]), ValueError, "point 0 has non-finite coordinates"),
    (matrix(date=DATE), ValueError, "invalid time 'bad': expected HH:MM:SS"),
    (percentiles(departure=DEPARTURE), ValueError, "invalid date 'bad': input contains invalid characters"),
    (matrix(origins=[(0, 0, 0)]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    (percentiles(window=-1), OverflowError, None),
    (matrix(max_transfers=256), OverflowError, "out of range integral type conversion attempted"),
])
def test_checks_in_order(poa, call, error, message):
    with pytest.raises(error) as e:
        call(poa)
    if message is not None:
        assert str(e.value) == message


def test_point_forms_need_streets_before_anything_else(tmp_path):
    from test_streets import build

    net = build(tmp_path, {"A": (0.0, 0.0), "B": (0.0, 0.001)})
    with pytest.raises(ValueError, match=f"^{NO_STREETS}$"):
        net.travel_time_matrix_from_points([(math.nan, 0)], [], "bad", "bad", walking_speed_kmph=-1)
    with pytest.raises(ValueError, match=f"^{NO_STREETS}$"):
        net.travel_time_percentiles_from_points([(math.nan, 0)], [], "bad", "bad", 1, [50], walking_speed_kmph=-1)


def test_stop_matrix_stays_on_stops_without_a_whole_day_ultra_set(poa):
    # Streets alone do not open the door-to-door mode: the walking options are not even read.
    stops = [s for s, lat, _ in poa.stops if lat is not None][:20]
    plain = poa.travel_time_matrix(stops, DATE, DEPARTURE, router="raptor")
    for kw in [dict(walking_speed_kmph=0.0), dict(max_walking_time=math.nan, max_snap_distance=-1.0)]:
        np.testing.assert_array_equal(poa.travel_time_matrix(stops, DATE, DEPARTURE, **kw), plain)
    np.testing.assert_array_equal(poa.travel_time_matrix(stops, DATE, DEPARTURE, router="tbtr",
                                                         walking_speed_kmph=0.0), plain)
