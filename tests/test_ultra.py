"""ULTRA shortcuts from Python: compute_ultra_shortcuts with its checks in order, the stored set and window as the
properties report them, and which windows the door-to-door queries relax."""
import math
from pathlib import Path

import pytest

import feeds
from test_streets import MONDAY, NO_STREETS, build, streets

# Q and P lie 250 m apart on one 1000 m street (fractions 0.25 and 0.5); S and D stand on short streets of their
# own, far away. t1 rides S 08:00 -> Q 08:10, t2 P 08:20 -> D 08:30: only the walk Q -> P joins them.
STOPS = {"S": (0.5, 0.50005), "Q": (0.0, 0.00225), "P": (0.0, 0.0045), "D": (-0.5, -0.49995)}
TRIPS = [("t1", [("S", "08:00:00"), ("Q", "08:10:00")]), ("t2", [("P", "08:20:00"), ("D", "08:30:00")])]
STREETS = streets([(0.0, 0.0), (0.0, 0.009), (0.5, 0.5), (0.5, 0.5001), (-0.5, -0.5), (-0.5, -0.4999)],
                  [(0, 1, 1000.0), (2, 3, 10.0), (4, 5, 10.0)],
                  [("Q", 0, 0.25, 0.0), ("P", 0, 0.5, 0.0), ("S", 1, 0.5, 0.0), ("D", 2, 0.5, 0.0)])
WHOLE_DAY = 4294967294


@pytest.fixture
def net(tmp_path):
    net = build(tmp_path, STOPS, TRIPS)
    net.set_street_network(**STREETS)
    return net


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(walking_speed_kmph=0.0, max_transfer_time=-1.0, min_departure=11, max_departure=10), ValueError,
     "walking_speed_kmph must be a positive, finite number"),
    (dict(walking_speed_kmph=-0.0), ValueError, "walking_speed_kmph must be a positive, finite number"),
    (dict(walking_speed_kmph=math.nan), ValueError, "walking_speed_kmph must be a positive, finite number"),
    (dict(walking_speed_kmph=math.inf), ValueError, "walking_speed_kmph must be a positive, finite number"),
    (dict(max_transfer_time=-1.0, min_departure=11, max_departure=10), ValueError,
     "max_transfer_time must be a non-negative, finite number"),
    (dict(max_transfer_time=math.inf), ValueError, "max_transfer_time must be a non-negative, finite number"),
    (dict(max_transfer_time=math.nan), ValueError, "max_transfer_time must be a non-negative, finite number"),
    (dict(min_departure=11, max_departure=10), ValueError, "min_departure must not exceed max_departure"),
    (dict(min_departure=10, max_departure=10), ValueError, NO_STREETS),
    (dict(max_transfer_time=0.0), ValueError, NO_STREETS),
    (dict(walking_speed_kmph="fast", min_departure=-1), TypeError, "argument 'walking_speed_kmph': must be real number, not str"),
    (dict(min_departure=-1), OverflowError, None),
    (dict(max_departure=2**32), OverflowError, None),
])
def test_compute_ultra_shortcuts_checks_in_order(tmp_path, kwargs, error, message):
    net = build(tmp_path, STOPS, TRIPS)  # no street network: the last check
    with pytest.raises(error) as e:
        net.compute_ultra_shortcuts(**kwargs)
    if message is not None:
        assert str(e.value) == message
    assert net.ultra_shortcut_count is None


def test_whole_day_set_is_the_one_queries_relax(net):
    def two_rides():
        journeys = net.route_between_coordinates(STOPS["S"], STOPS["D"], MONDAY, "08:00:00", geometries=False)
        return [(j["departure"], j["arrival"]) for j in journeys if j["rides"] == 2]

    assert net.ultra_shortcut_count is None and net.ultra_shortcuts() is None
    assert two_rides() == []  # no installed footpath joins Q and P
    shortcut = [("Q", "P", 250, 250.0)]
    # Any window but the whole day is stored and listed, yet the queries keep the installed footpaths.
    for window in [(0, 86399), (28800, 28800), (1, WHOLE_DAY), (1, WHOLE_DAY + 1)]:
        assert net.compute_ultra_shortcuts(3.6, 600.0, *window) == 1
        assert net.ultra_shortcut_count == 1 and net.ultra_shortcuts() == shortcut
        assert two_rides() == [], window
    # The source is left at 08:00:00, so a window a second later holds nothing: an empty set, not None. Nor does one
    # that ends a second earlier.
    assert net.compute_ultra_shortcuts(max_transfer_time=600.0, min_departure=28801) == 0
    assert net.compute_ultra_shortcuts(3.6, 600.0, 0, 28799) == 0
    assert net.ultra_shortcut_count == 0 and net.ultra_shortcuts() == []
    # Whole day: from 0 up to 4294967294 or later.
    for window in [(0, WHOLE_DAY), (0, WHOLE_DAY + 1)]:
        assert net.compute_ultra_shortcuts(3.6, 600.0, *window) == 1
        assert two_rides() == [(28800, 30600)]
    # The defaults are the whole day; the same network gives the same list; a new street network drops the set.
    assert net.compute_ultra_shortcuts() == net.ultra_shortcut_count == 1
    assert net.ultra_shortcuts() == shortcut and two_rides() == [(28800, 30600)]
    net.set_street_network(**STREETS)
    assert net.ultra_shortcut_count is None and two_rides() == []


def test_a_new_street_network_drops_the_window_with_the_set(net, tmp_path):
    # A window left behind without its set would make the saved file unloadable.
    assert net.compute_ultra_shortcuts() == 1
    net.set_street_network(**STREETS)
    net.save(str(tmp_path / "net.pelmor"))
    assert type(net).load(str(tmp_path / "net.pelmor")).ultra_shortcut_count is None


def test_speed_and_transfer_time_shape_the_walk(net):
    # Q and P are 250 s apart at 3.6 km/h and no third stop lies between them: the limit decides.
    assert net.compute_ultra_shortcuts(max_transfer_time=249.0) == 0
    assert net.compute_ultra_shortcuts(max_transfer_time=250.0) == 1
    # Walking at 7.2 km/h halves the seconds; the metres stay.
    assert net.compute_ultra_shortcuts(walking_speed_kmph=7.2, max_transfer_time=125.0) == 1
    assert net.ultra_shortcuts() == [("Q", "P", 125, 250.0)]


def test_the_default_walk_limit_is_half_an_hour(tmp_path):
    # With t2 leaving P at 09:00 a walk of 1500 s (0.6 km/h) connects within the default limit; 2000 s (0.45 km/h)
    # would still catch it, but exceeds the limit.
    net = build(tmp_path, STOPS, [TRIPS[0], ("t2", [("P", "09:00:00"), ("D", "09:10:00")])])
    net.set_street_network(**STREETS)
    assert net.compute_ultra_shortcuts(walking_speed_kmph=0.6) == 1
    assert net.compute_ultra_shortcuts(walking_speed_kmph=0.45) == 0


INTERRUPTED_BUILD = r"""
import sys, time
sys.path[:0] = sys.argv[1:3]
import feeds
from osm_streets import streets_from_osm
from pathlib import Path
data = Path(sys.argv[3])
paths = [data / "poa_eptc.zip", data / "poa_trensurb.zip"]
net = feeds.build_quietly(paths)
net.set_street_network(**vars(streets_from_osm(data / "poa_osm.pbf", net.stops)))
net.set_trip_distances(feeds.crow_fly_distances([str(p) for p in paths], net.trip_ids))
factors = [(t, 50.0) for t in net.trip_ids]
# Journeys from the market to the campus change between these two bus routes with a walk, which no installed
# footpath offers: a whole-day McULTRA set for them alone (a second's work; its window ends a second after the
# interrupted call's) holds it.
two_routes = [(t, 50.0) for t, r in net.trips if r in ("0:375", "0:3951")]
def kept():
    journeys = net.mc_route_between_coordinates((-30.0277, -51.2287), (-30.0586, -51.1735), "2019-05-13",
                                                "13:00:00", two_routes, geometries=False)
    return (net.ultra_shortcut_count, net.mcultra_shortcut_count, net.mcultra_window, net._mcultra_factor,
            net.mctbtr_transfer_count, journeys)
if sys.argv[4] == "mcultra":
    net.compute_mcultra_shortcuts(3.6, 60.0, two_routes, 0, 4294967295)
before = kept()
walks = any(leg["type"] == "transfer" for j in before[-1] for leg in j["legs"])
calls = {
    "ultra": lambda: net.compute_ultra_shortcuts(4.5, 600.0),
    "mcultra": lambda: net.compute_mcultra_shortcuts(4.5, 600.0, factors, 0, 4294967294),
    "mctbtr": lambda: net.compute_mctbtr_transfers("2019-05-13", factors),
}
print("started", flush=True)
t = time.perf_counter()
try:
    calls[sys.argv[4]]()
    print("finished", time.perf_counter() - t, flush=True)
except BaseException as e:
    print(type(e).__name__, time.perf_counter() - t, flush=True)
print(net.ultra_shortcut_count, net.mcultra_shortcut_count, net.mctbtr_transfer_count, walks, kept() == before,
      flush=True)
"""


# Whole-day shortcut sets of the city take many seconds; the multicriteria trip-transfer set, few. Each stops within
# half a second of the signal, McULTRA too, though one departure time of one source can take it seconds.
@pytest.mark.parametrize("builder", ["ultra", "mcultra", "mctbtr"])
def test_ctrl_c_stops_an_accelerator_build_and_keeps_the_network_as_it_was(tmp_path, builder):
    pytest.importorskip("osmium")
    from test_matrices import interrupt_after_start

    root = Path(__file__).resolve().parents[1]
    script = tmp_path / "interrupted_build.py"
    script.write_text(INTERRUPTED_BUILD)
    delay = 0.5
    started, (outcome, elapsed, ultra, mcultra, mctbtr, walks, same) = interrupt_after_start(
        script, root / "tests", root / "examples", root / "tests/data/poa", builder, delay=delay)
    assert started == ["started"]
    assert outcome == "KeyboardInterrupt"
    assert float(elapsed) < delay + 0.5
    # Only the McULTRA case stores a set first, one the query takes its walk between the two routes from. What was
    # stored stays, with its window and factors, and the query answers as before.
    stored = builder == "mcultra"
    assert (ultra, mctbtr) == ("None", "None")
    assert (mcultra != "None", walks) == (stored, str(stored))
    assert same == "True"
