"""Travel-time and percentile matrices between stops on both engines, the cached trip-based transfer set and the
network properties around it."""
import datetime as dt
import math
import os
import random
import re
import signal
import subprocess
import time
import sys
from pathlib import Path

import numpy as np
import pytest

from _pelmor import TransportNetwork

import feeds
from feeds import hms

UNREACHED = 4294967295
DAYS = [dt.date(2024, 3, 4), dt.date(2024, 3, 5), dt.date(2024, 3, 9), dt.date(2024, 3, 3)]


def build(tmp_path, model, name="feed"):
    path = feeds.write_gtfs(tmp_path / name, model.tables())
    net = feeds.build_quietly([path])
    net.set_transfers(model.footpath_rows())
    return net, path


@pytest.fixture(scope="module")
def random_networks(tmp_path_factory):
    out = []
    for seed in range(5):
        model = feeds.random_model(100 + seed, n_stops=15, n_routes=6, trips_per_route=8)
        net, _ = build(tmp_path_factory.mktemp(f"r{seed}"), model)
        out.append((model, net))
    return out


def reference_matrix(model, net, origins, day, departure, max_transfers):
    index = {s: i for i, (s, _, _) in enumerate(net.stops)}
    out = np.full((len(origins), net.stop_count), UNREACHED, dtype=np.uint32)
    for row, origin in enumerate(origins):
        for stop, arrival in feeds.reference_arrivals(model, origin, day, departure, max_transfers).items():
            out[row, index[stop]] = arrival - departure
    return out


def nearest_rank(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, max(0, math.floor(p / 100 * (len(values) - 1) + 0.5)))]


def test_both_engines_equal_the_reference(random_networks):
    for model, net in random_networks:
        origins = [s for s, _, _ in net.stops]
        for day in DAYS:
            for departure, max_transfers in [(7 * 3600, 3), (23 * 3600 + 1800, 1), (300, 7)]:
                args = (origins, day.isoformat(), hms(departure))
                raptor = net.travel_time_matrix(*args, max_transfers=max_transfers, router="raptor")
                tbtr = net.travel_time_matrix(*args, max_transfers=max_transfers, router="tbtr")
                want = reference_matrix(model, net, origins, day, departure, max_transfers)
                np.testing.assert_array_equal(raptor, want)
                np.testing.assert_array_equal(tbtr, want)


def test_percentiles_of_both_engines_equal_the_reference(random_networks):
    percentiles = [0, 10, 50, 90, 100, 50]
    for model, net in random_networks[:3]:
        origins = [s for s, _, _ in net.stops][:6]
        index = {s: i for i, (s, _, _) in enumerate(net.stops)}
        for day in DAYS[:2]:
            departure, window = 7 * 3600 + 1234, 20 * 60 + 1  # 21 marks
            raptor = net.travel_time_percentiles(origins, day.isoformat(), hms(departure), window, percentiles,
                                                 max_transfers=2, router="raptor")
            tbtr = net.travel_time_percentiles(origins, day.isoformat(), hms(departure), window, percentiles,
                                               max_transfers=2, router="tbtr")
            np.testing.assert_array_equal(raptor, tbtr)
            assert raptor.shape == (len(origins), net.stop_count, len(percentiles))
            marks = [departure + 60 * k for k in range(21)]
            for i, origin in enumerate(origins):
                per_mark = [feeds.reference_arrivals(model, origin, day, m, 2) for m in marks]
                for stop, j in index.items():
                    times = [(a[stop] - m if stop in a else UNREACHED) for a, m in zip(per_mark, marks)]
                    if stop == origin:
                        times = [0] * len(marks)
                    assert list(raptor[i, j]) == [nearest_rank(times, p) for p in percentiles]


def test_engines_agree_on_footpaths_that_are_not_closed(tmp_path):
    # X -> A arrives 600 s after the departure, X -> B 720 s; footpaths A -> B 60 s and B -> C 30 s, none A -> C:
    # B holds 660 from the walk, and the ride to B walks on to C at 750.
    every_day = {"D": feeds.Service(weekdays=(1,) * 7)}
    start = 8 * 3600
    model = feeds.Model(
        stops={s: (0.001 * i, 0.0) for i, s in enumerate("XABC")}, routes=["R1", "R2"], services=every_day,
        trips=[feeds.Trip("t1", "R1", "D", ["X", "A"], [(start, start), (start + 600, start + 600)]),
               feeds.Trip("t2", "R2", "D", ["X", "B"], [(start, start), (start + 720, start + 720)])],
        footpaths={("A", "B"): 60, ("B", "C"): 30})
    net, _ = build(tmp_path, model, "fixture")
    index = {s: i for i, (s, _, _) in enumerate(net.stops)}
    want = np.full((1, net.stop_count), UNREACHED, dtype=np.uint32)
    for stop, t in {"X": 0, "A": 600, "B": 660, "C": 750}.items():
        want[0, index[stop]] = t
    for router in ("raptor", "tbtr"):
        np.testing.assert_array_equal(net.travel_time_matrix(["X"], "2024-03-04", "08:00:00", router=router), want)

    # Random networks with footpaths as generated: both engines and the reference give the same times.
    for seed in range(4):
        model = feeds.random_model(200 + seed, n_stops=15, n_routes=6, trips_per_route=8)
        model.footpaths = feeds.open_footpaths(random.Random(seed), list(model.stops))
        net, _ = build(tmp_path, model, f"open{seed}")
        origins = [s for s, _, _ in net.stops]
        for day in DAYS[:2]:
            for departure, max_transfers in [(7 * 3600, 3), (23 * 3600 + 1800, 1)]:
                args = (origins, day.isoformat(), hms(departure))
                raptor = net.travel_time_matrix(*args, max_transfers=max_transfers, router="raptor")
                tbtr = net.travel_time_matrix(*args, max_transfers=max_transfers, router="tbtr")
                np.testing.assert_array_equal(raptor, reference_matrix(model, net, origins, day, departure,
                                                                       max_transfers))
                np.testing.assert_array_equal(tbtr, raptor)
            args = (origins[:6], day.isoformat(), hms(7 * 3600 + 1234), 20 * 60 + 1, [0, 10, 50, 90, 100])
            np.testing.assert_array_equal(net.travel_time_percentiles(*args, max_transfers=2, router="tbtr"),
                                          net.travel_time_percentiles(*args, max_transfers=2, router="raptor"))
        # A stop reached on foot before the ride that another walk leaves from: the journeys still walk once
        # between rides, in time order, and both engines price the same journeys.
        net.set_trip_distances([(t.id, [1000.0 * i + len(t.id) for i in range(len(t.stops))], "crow_fly")
                                for t in model.trips])
        factors = [(t, 10.0 + i % 3) for i, t in enumerate(net.trip_ids)]
        for origin in origins[:5]:
            costs = [net.travel_cost_matrix([origin], DAYS[0].isoformat(), "07:00:00", factors, router=router)
                     for router in ("raptor", "tbtr")]
            assert all(np.array_equal(costs[0][k], costs[1][k], equal_nan=True) for k in costs[0]), origin
            for target, window in zip(origins, [None, 3600] * len(origins)):
                for journey in net.route_between_stops(origin, target, DAYS[0].isoformat(), "07:00:00", 3, window,
                                                       geometries=False):
                    legs = journey["legs"]
                    assert not any(a["type"] == b["type"] == "transfer" for a, b in zip(legs, legs[1:]))
                    assert all(a["arrival"] <= b["departure"] for a, b in zip(legs, legs[1:]))


def test_default_max_transfers_is_seven(tmp_path):
    # S0 -> S9 takes nine rides, one per hop: eight transfers, one more than the default allows.
    start = 8 * 3600
    model = feeds.Model(
        stops={f"S{i}": (0.001 * i, 0.0) for i in range(10)}, routes=[f"R{i}" for i in range(9)],
        services={"D": feeds.Service(weekdays=(1,) * 7)},
        trips=[feeds.Trip(f"t{i}", f"R{i}", "D", [f"S{i}", f"S{i + 1}"],
                          [(start + 600 * i, start + 600 * i), (start + 600 * i + 300, start + 600 * i + 300)])
               for i in range(9)])
    net, _ = build(tmp_path, model)
    index = {s: i for i, (s, _, _) in enumerate(net.stops)}
    for router in ("raptor", "tbtr"):
        row = net.travel_time_matrix(["S0"], "2024-03-04", "08:00:00", router=router)[0]
        assert (row[index["S8"]], row[index["S9"]]) == (4500, UNREACHED)
        row = net.travel_time_matrix(["S0"], "2024-03-04", "08:00:00", max_transfers=8, router=router)[0]
        assert row[index["S9"]] == 5100


def test_cached_and_ad_hoc_transfer_sets_agree(random_networks):
    model, net = random_networks[0]
    origins = [s for s, _, _ in net.stops]
    ad_hoc = net.travel_time_matrix(origins, "2024-03-04", "07:00:00", router="tbtr")
    assert not net.has_tbtr_transfers and net.tbtr_transfer_count is None
    net.compute_tbtr_transfers("2024-03-04")
    assert net.has_tbtr_transfers and net.tbtr_transfer_count >= 0
    for date, router in [("2024-03-04", "auto"), ("2024-03-04", "tbtr"), ("2024-3-4", "auto"), ("2024-3-4", "tbtr")]:
        np.testing.assert_array_equal(net.travel_time_matrix(origins, date, "07:00:00", router=router), ad_hoc)
    pct = net.travel_time_percentiles(origins, "2024-03-04", "07:00:00", 600, [50], router="raptor")
    np.testing.assert_array_equal(net.travel_time_percentiles(origins, "2024-03-04", "07:00:00", 600, [50]), pct)
    # Footpaths installed after the set: the cached set's engine walks the new ones, by either installer.
    other = feeds.open_footpaths(random.Random(5), list(model.stops))
    ids = list(model.stops)
    rows = [(a, b, secs, float(secs)) for (a, b), secs in sorted(other.items())]
    installers = [lambda: net.set_transfers(rows),
                  lambda: net.set_transfer_arrays(
                      ids, np.array([ids.index(a) for a, _, _, _ in rows], dtype=np.uint32),
                      np.array([ids.index(b) for _, b, _, _ in rows], dtype=np.uint32),
                      np.array([t for _, _, t, _ in rows], dtype=np.uint32),
                      np.array([m for _, _, _, m in rows], dtype=np.float64))]
    for install in installers:
        net.set_transfers([])
        np.testing.assert_array_equal(net.travel_time_matrix(origins, "2024-03-04", "07:00:00"),
                                      net.travel_time_matrix(origins, "2024-03-04", "07:00:00", router="raptor"))
        install()
        want = net.travel_time_matrix(origins, "2024-03-04", "07:00:00", router="raptor")
        assert not np.array_equal(want, ad_hoc)
        np.testing.assert_array_equal(net.travel_time_matrix(origins, "2024-03-04", "07:00:00"), want)
    net.set_transfers(model.footpath_rows())
    np.testing.assert_array_equal(net.travel_time_matrix(origins, "2024-03-04", "07:00:00"), ad_hoc)


def test_matrix_arrays_own_their_buffer(random_networks):
    _, net = random_networks[1]
    origins = [s for s, _, _ in net.stops][:3] + [net.stops[0][0]]
    a = net.travel_time_matrix(origins, "2024-03-04", "08:00:00")
    assert (a.dtype, a.shape) == (np.uint32, (4, net.stop_count))
    assert a.flags.c_contiguous and a.flags.writeable
    assert a.base is not None and not isinstance(a.base, np.ndarray)  # the system's buffer, not a copy
    np.testing.assert_array_equal(a[0], a[3])  # a repeated origin gives an equal row
    assert [a[i, i] for i in range(3)] == [0, 0, 0]
    b = net.travel_time_matrix(origins, "2024-03-04", "08:00:00")
    a[:] = 7
    assert not (b == 7).all()
    assert net.travel_time_matrix([], "2024-03-04", "08:00:00").shape == (0, net.stop_count)
    empty = net.travel_time_percentiles([], "2024-03-04", "08:00:00", 60, [50, 90])
    assert (empty.dtype, empty.shape) == (np.uint32, (0, net.stop_count, 2))


def test_percentile_marks_and_order(random_networks):
    _, net = random_networks[2]
    origins = [s for s, _, _ in net.stops][:4]
    single = net.travel_time_matrix(origins, "2024-03-04", "08:00:00", router="raptor")
    for window in (1, 60):
        p = net.travel_time_percentiles(origins, "2024-03-04", "08:00:00", window, [0, 100, 37.5])
        for k in range(3):
            np.testing.assert_array_equal(p[:, :, k], single)
    p = net.travel_time_percentiles(origins, "2024-03-04", "08:00:00", 3600, [90, 10, 90])
    np.testing.assert_array_equal(p[:, :, 0], p[:, :, 2])
    assert (p[:, :, 1] <= p[:, :, 0]).all()
    assert all((p[i, i] == 0).all() for i in range(4))


@pytest.mark.parametrize("call,error,message", [
    (lambda n: n.travel_time_matrix(["S0"], "2024-03-04", "08:00:00", router="Auto"), ValueError,
     "router must be 'auto', 'raptor', or 'tbtr', not \"Auto\""),
    (lambda n: n.travel_time_matrix(["nowhere"], "bad", "bad", router="RAPTOR"), ValueError,
     "router must be 'auto', 'raptor', or 'tbtr', not \"RAPTOR\""),
    (lambda n: n.travel_time_matrix(["S0"], "bad", "bad", router="a\"b\\c\td\u0301e\u200bf\u00e9"), ValueError,
     "router must be 'auto', 'raptor', or 'tbtr', not \"a\\\"b\\\\c\\td\\u{301}e\\u{200b}f\u00e9\""),
    # The last code point of a range is escaped too: a lone soft hyphen and the last combining mark of its block.
    (lambda n: n.travel_time_matrix(["S0"], "bad", "bad", router="x\u00ady\u036f"), ValueError,
     "router must be 'auto', 'raptor', or 'tbtr', not \"x\\u{ad}y\\u{36f}\""),
    (lambda n: n.travel_time_matrix(["S0"], "bad", "bad", router="a\0b\rc"), ValueError,
     "router must be 'auto', 'raptor', or 'tbtr', not \"a\\0b\\rc\""),
    (lambda n: n.travel_time_matrix(["S0", "nowhere"], "bad", "bad"), KeyError, "unknown stop_id 'nowhere'"),
    (lambda n: n.travel_time_matrix(["S0"], "bad", "8:00"), ValueError, "invalid time '8:00': expected HH:MM:SS"),
    (lambda n: n.travel_time_matrix(["S0"], "2024-02-30", "08:00:00"), ValueError,
     "invalid date '2024-02-30': input is out of range"),
    (lambda n: n.travel_time_matrix("S0", "2024-03-04", "08:00:00"), TypeError, None),
    (lambda n: n.travel_time_matrix(["S0"], "2024-03-04", "08:00:00", max_transfers=256), OverflowError,
     "out of range integral type conversion attempted"),
    # Walking options are ignored without a door-to-door mode.
    (lambda n: n.travel_time_matrix([], "2024-03-04", "08:00:00", walking_speed_kmph=0.0), None, None),
    (lambda n: n.travel_time_percentiles(["nowhere"], "bad", "bad", 0, [50], router="x"), ValueError,
     "window must be at least 1 second"),
    (lambda n: n.travel_time_percentiles(["nowhere"], "bad", "bad", 60, [], router="x"), ValueError,
     "percentiles must not be empty"),
    (lambda n: n.travel_time_percentiles(["nowhere"], "bad", "bad", 60, [50, math.nan], router="x"), ValueError,
     "percentiles must be finite and within [0, 100]"),
    (lambda n: n.travel_time_percentiles(["nowhere"], "bad", "bad", 60, [-1]), ValueError,
     "percentiles must be finite and within [0, 100]"),
    (lambda n: n.travel_time_percentiles(["nowhere"], "bad", "bad", 60, [100.5]), ValueError,
     "percentiles must be finite and within [0, 100]"),
    (lambda n: n.travel_time_percentiles(["nowhere"], "bad", "bad", 60, [0, 100], router="x"), ValueError,
     "router must be 'auto', 'raptor', or 'tbtr', not \"x\""),
    (lambda n: n.travel_time_percentiles(["nowhere"], "bad", "bad", 60, [50]), KeyError, "unknown stop_id 'nowhere'"),
    (lambda n: n.travel_time_percentiles(["S0"], "2024-03-04", "08:00:00", -1, [50]), OverflowError, None),
    (lambda n: n.travel_time_percentiles(["S0"], "2024-03-04", "08:00:00", 2**32, [50]), OverflowError,
     "out of range integral type conversion attempted"),
])
def test_validation(random_networks, call, error, message):
    _, net = random_networks[0]
    if error is None:
        call(net)
        return
    with pytest.raises(error) as e:
        call(net)
    text = e.value.args[0] if error is KeyError else str(e.value)
    if message is not None:
        assert text == message
    elif error is TypeError:
        assert text.startswith("argument 'from_stops': ")


def test_results_do_not_depend_on_the_thread_count(tmp_path):
    model = feeds.random_model(7, n_stops=40, n_routes=12, trips_per_route=10)
    net, path = build(tmp_path, model)
    origins = [s for s, _, _ in net.stops]
    script = f"""
import sys, warnings, numpy as np
sys.path.insert(0, {str(Path(__file__).parent)!r})
import feeds
from _pelmor import TransportNetwork
warnings.simplefilter("ignore")
model = feeds.random_model(7, n_stops=40, n_routes=12, trips_per_route=10)
net = TransportNetwork.from_gtfs([{path!r}])
net.set_transfers(model.footpath_rows())
origins = [s for s, _, _ in net.stops]
for router in ("raptor", "tbtr"):
    m = net.travel_time_matrix(origins, "2024-03-04", "07:00:00", router=router)
    p = net.travel_time_percentiles(origins, "2024-03-04", "07:00:00", 900, [25, 75], router=router)
    sys.stdout.write(m.tobytes().hex() + " " + p.tobytes().hex() + "\\n")
"""
    one = subprocess.run(["taskset", "-c", "0", sys.executable, "-c", script], check=True, capture_output=True,
                         text=True).stdout.split()
    all_threads = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True,
                                 text=True).stdout.split()
    assert one == all_threads and len(one) == 4
    here = net.travel_time_matrix(origins, "2024-03-04", "07:00:00", router="tbtr")
    assert here.tobytes().hex() == one[2]


def test_properties_of_a_fresh_network_and_the_cached_set(random_networks, tmp_path):
    model = feeds.random_model(3)
    net, _ = build(tmp_path, model)
    assert net.transfer_count == len(model.footpaths)
    for name in ["ultra_shortcut_count", "mcultra_shortcut_count", "mcultra_window", "_mcultra_factor",
                 "tbtr_transfer_count", "mctbtr_transfer_count"]:
        assert getattr(net, name) is None, name
    assert (net.has_tbtr_transfers, net.has_mctbtr_transfers, net.has_walking_hierarchy) == (False, False, False)
    assert net.distance_provenance_counts == {}
    assert net.ultra_shortcuts() is None
    assert net.mcultra_active_for([("T0_0", 12.5)]) is False
    assert len(net.trip_ids) == net.trip_count and [t for t, _ in net.trips] == net.trip_ids
    with pytest.raises(TypeError) as e:
        net.compute_tbtr_transfers()
    assert str(e.value) == "TransportNetwork.compute_tbtr_transfers() missing 1 required positional argument: 'date'"
    with pytest.raises(ValueError, match="invalid date"):
        net.compute_tbtr_transfers("2024-02-30")
    assert not net.has_tbtr_transfers
    net.compute_tbtr_transfers("2024-03-04")
    monday = net.tbtr_transfer_count
    with pytest.raises(ValueError, match="invalid date"):
        net.compute_tbtr_transfers("2024-02-30")
    assert net.tbtr_transfer_count == monday  # a failed call keeps the cached set
    net.compute_tbtr_transfers("2024-03-09")
    net.set_transfers([])
    net.set_trip_distances([(t.id, [float(i) for i in range(len(t.stops))], "crow_fly") for t in model.trips])
    assert net.distance_provenance_counts == {"crow_fly": net.trip_count}
    assert net.has_tbtr_transfers and net.tbtr_transfer_count > 0  # installers keep the time-only set
    with pytest.raises(TypeError):
        net.mcultra_active_for("T0_0")



INTERRUPTED_CALL = """
import signal, sys, time, warnings
if {numpy_first}:
    import numpy
from _pelmor import TransportNetwork
warnings.simplefilter("ignore")
net = TransportNetwork.from_gtfs([{path!r}])
net.set_transfers({footpaths!r})
origins = [s for s, _, _ in net.stops]
assert ("numpy" in sys.modules) == {numpy_first}
print("started", flush=True)
t = time.perf_counter()
try:
    net.travel_time_percentiles(origins[:64] * 100, "2024-03-04", "00:00:00", 86400, [50])
    print("finished", time.perf_counter() - t, flush=True)
except BaseException as e:
    print(type(e).__name__, time.perf_counter() - t, flush=True)
print(net.travel_time_matrix(origins[:5], "2024-03-04", "07:00:00").tobytes().hex(), flush=True)
"""


# The end of a script for expect_stopped_soon: `call()` timed once, run again to be interrupted, then `after()`.
TIMED_CALL_TWICE = """
t = time.perf_counter()
call()
print("started", time.perf_counter() - t, flush=True)
t = time.perf_counter()
try:
    call()
    print("finished", time.perf_counter() - t, flush=True)
except BaseException as e:
    print(type(e).__name__, time.perf_counter() - t, flush=True)
print(after(), flush=True)
"""


def expect_stopped_soon(script, delay=0.5):
    """Runs a script that ends with TIMED_CALL_TWICE, interrupted `delay` seconds into the second call: Ctrl-C stops
    it within a quarter of the first call's time, and the network answers afterwards."""
    (started, full), (outcome, elapsed, after) = interrupt_after_start(script, delay=delay)
    assert started == "started"
    assert outcome == "KeyboardInterrupt"
    assert float(elapsed) < delay + float(full) / 4
    assert int(after) > 0


def interrupt_after_start(script, *args, delay=0.5):
    """Runs the script with its arguments, sends SIGINT `delay` seconds after its first line; returns both outputs'
    fields."""
    # A child inherits an ignored SIGINT (as under a run started in the background) and would then never see it; a
    # handled one starts the child with the default, under which Python raises KeyboardInterrupt.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        child = subprocess.Popen([sys.executable, str(script), *map(str, args)], stdout=subprocess.PIPE, text=True)
    finally:
        signal.signal(signal.SIGINT, previous)
    try:
        first = child.stdout.readline().split()
        time.sleep(delay)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=600)
    finally:
        child.kill()
    return first, out.split()


@pytest.fixture(scope="module")
def busy_network(tmp_path_factory):
    model = feeds.random_model(11, n_stops=150, n_routes=80, trips_per_route=80)
    net, path = build(tmp_path_factory.mktemp("busy"), model)
    return model, net, path


@pytest.mark.parametrize("numpy_first", [True, False])
def test_ctrl_c_stops_a_long_call(tmp_path, busy_network, numpy_first):
    model, net, path = busy_network
    origins = [s for s, _, _ in net.stops]
    t = time.perf_counter()
    net.travel_time_percentiles(origins[:64], "2024-03-04", "00:00:00", 86400, [50])
    full_call = 100 * (time.perf_counter() - t)
    script = tmp_path / "interrupted.py"
    script.write_text(INTERRUPTED_CALL.format(numpy_first=numpy_first, path=str(path),
                                              footpaths=model.footpath_rows()))
    started, (outcome, elapsed, after) = interrupt_after_start(script)
    assert started == ["started"]
    # The interrupt is reported as itself (not as a failed NumPy import), long before the call would have ended,
    # and the network answers as before afterwards.
    assert outcome == "KeyboardInterrupt"
    assert float(elapsed) < full_call / 4
    assert after == net.travel_time_matrix(origins[:5], "2024-03-04", "07:00:00").tobytes().hex()


# A process forked once the pool has run (as multiprocessing's default start method does on Linux): the child's
# calls must answer as the parent's do, and Ctrl-C must still stop a long one.
FORKED_CHILD = """
import os, signal, sys, time, warnings
from _pelmor import TransportNetwork
warnings.simplefilter("ignore")
net = TransportNetwork.from_gtfs([{path!r}])
net.set_transfers({footpaths!r})
origins = [s for s, _, _ in net.stops]
calls = [
    lambda: net.travel_time_matrix(origins[:20], "2024-03-04", "07:00:00", router="raptor"),
    lambda: net.travel_time_matrix(origins[:20], "2024-03-04", "07:00:00", router="tbtr"),
    lambda: net.travel_time_percentiles(origins[:5], "2024-03-04", "07:00:00", 600, [50]),
]
expected = [c().tobytes() for c in calls]

def child(interrupt):
    pid = os.fork()
    if pid == 0:
        if not interrupt:
            os._exit(0 if [c().tobytes() for c in calls] == expected else 3)
        try:
            net.travel_time_percentiles(origins * 100, "2024-03-04", "00:00:00", 86400, [50])
            os._exit(4)
        except KeyboardInterrupt:
            os._exit(0 if [c().tobytes() for c in calls] == expected else 5)
    if interrupt:
        time.sleep(1.0)
        os.kill(pid, signal.SIGINT)
    for _ in range(600):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.1)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"

print(child(False), child(True), flush=True)
"""


def test_a_forked_process_answers_and_stops_on_ctrl_c(tmp_path, busy_network):
    model, net, path = busy_network
    script = tmp_path / "forked.py"
    script.write_text(FORKED_CHILD.format(path=str(path), footpaths=model.footpath_rows()))
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)  # the child must not inherit an ignored one
    try:
        out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    finally:
        signal.signal(signal.SIGINT, previous)
    # 0 0: the child's answers equal the parent's, and the interrupted call raised KeyboardInterrupt and left the
    # network answering as before.
    assert out.stdout.split() == ["0", "0"], out.stderr


# The busy network with trip distances and one factor per trip, in a child process.
EMISSIONS_SCRIPT_HEAD = """
import sys, time, warnings
from _pelmor import TransportNetwork
warnings.simplefilter("ignore")
net = TransportNetwork.from_gtfs([{path!r}])
net.set_transfers({footpaths!r})
net.set_trip_distances({distances!r})
stops = [s for s, _, _ in net.stops]
factors = [(t, float(30 + i % 50)) for i, t in enumerate(net.trip_ids)]
"""

INTERRUPTED_FRONTIER = EMISSIONS_SCRIPT_HEAD + """{call}
t = time.perf_counter()
call(stops[:20])
print("started", time.perf_counter() - t, flush=True)
t = time.perf_counter()
try:
    call(stops[:20] * 300)
    print("finished", time.perf_counter() - t, flush=True)
except BaseException as e:
    print(type(e).__name__, time.perf_counter() - t, flush=True)
print(len(call(stops[:2])), flush=True)
"""
STOP_FRONTIER = """
call = lambda origins: net.mc_frontier_matrix(origins, stops, "2024-03-04", "06:00:00", factors, 3600, router="tbtr")
"""
# Every stop on its own street, one stop a metre from the next along a chain; points at the stops.
POINT_FRONTIER = """
where = {{s: (lat, lon) for s, lat, lon in net.stops}}
n = len(stops)
edges = [(i, i + 1, 1.0) for i in range(n - 1)]
offsets = list(range(0, 2 * (n - 1) + 1, 2))
lats = [where[stops[x]][0] for i in range(n - 1) for x in (i, i + 1)]
lons = [where[stops[x]][1] for i in range(n - 1) for x in (i, i + 1)]
links = [(s, min(i, n - 2), 0.0 if i < n - 1 else 1.0, 0.0) for i, s in enumerate(stops)]
net.set_street_network(n, edges, offsets, lons, lats, links)
call = lambda origins: net.mc_frontier_matrix_from_points(
    [where[s] for s in origins], [where[s] for s in stops], "2024-03-04", "06:00:00", factors, 3600,
    max_walking_time=60, router="tbtr")["journeys"]
"""


# The search of the long call ends within a second or so here; a later signal lands while its millions of journey
# dictionaries are being built, which Ctrl-C must stop too.
@pytest.mark.parametrize("form, delay", [(STOP_FRONTIER, 0.5), (POINT_FRONTIER, 0.5), (STOP_FRONTIER, 3.0)],
                         ids=["stops", "points", "stops-building-results"])
def test_ctrl_c_stops_a_trip_based_frontier_matrix(tmp_path, busy_network, form, delay):
    model, _, path = busy_network
    distances = [(t.id, [1000.0 * i for i in range(len(t.stops))], "crow_fly") for t in model.trips]
    script = tmp_path / "interrupted_frontier.py"
    script.write_text(INTERRUPTED_FRONTIER.format(path=str(path), footpaths=model.footpath_rows(), distances=distances,
                                                  call=form.format()))
    (started, twenty), (outcome, elapsed, after) = interrupt_after_start(script, delay=delay)
    assert started == "started"
    assert outcome == "KeyboardInterrupt"
    assert float(elapsed) < delay + 300 * float(twenty) / 4
    assert after == "2"  # the network answers afterwards


INTERRUPTED_LEAST_EMISSIONS = EMISSIONS_SCRIPT_HEAD + """call = lambda origins: net.least_cost_matrix(origins, "2024-03-04", "06:00:00", 3600, factors, to_stops=stops[:5],
                                             candidates="pareto", router="raptor")
t = time.perf_counter()
call(stops[:20] * 300)
print("started", time.perf_counter() - t, flush=True)
t = time.perf_counter()
try:
    call(stops[:20] * 6000)
    print("finished", time.perf_counter() - t, flush=True)
except BaseException as e:
    print(type(e).__name__, time.perf_counter() - t, flush=True)
print(len(set(call(stops[:2])["from"])), flush=True)
"""


def test_ctrl_c_stops_a_least_emissions_matrix(tmp_path, busy_network):
    model, _, path = busy_network
    distances = [(t.id, [1000.0 * i for i in range(len(t.stops))], "crow_fly") for t in model.trips]
    script = tmp_path / "interrupted_least_emissions.py"
    script.write_text(INTERRUPTED_LEAST_EMISSIONS.format(path=str(path), footpaths=model.footpath_rows(),
                                                         distances=distances))
    (started, base), (outcome, elapsed, after) = interrupt_after_start(script)
    assert started == "started"
    assert outcome == "KeyboardInterrupt"
    assert float(elapsed) < 20 * float(base) / 4  # the full call is 20 times the first one
    assert after == "2"  # the network answers afterwards


@pytest.mark.parametrize("router", ["raptor", "tbtr"])
def test_a_window_too_large_for_memory_is_refused_before_searching(busy_network, router):
    _, net, _ = busy_network
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    window = 2**32 - 1
    at_least = (window // 60) * net.stop_count * 4  # one arrival per stop and minute mark
    if at_least <= memory // 2:
        pytest.skip("this machine could hold the marks of one origin")
    with pytest.raises(MemoryError) as e:
        net.travel_time_percentiles([net.stops[0][0]] * 3, "2024-03-04", "00:00:00", window, [50, 90],
                                    router=router)
    # Marks and percentile rows share the working memory: the text names both.
    m = re.fullmatch(r"a window of 4294967295 seconds and 2 percentiles need (\d+) bytes of working memory per "
                     r"origin, more than half of this machine's memory of (\d+) bytes", str(e.value))
    assert m and int(m[1]) >= at_least and int(m[2]) == memory


def test_a_result_too_large_to_allocate_says_its_size(random_networks):
    _, net = random_networks[0]
    origins, percentiles = [net.stops[0][0]] * 10**6, [50.0] * (5 * 10**6)  # past any address space
    with pytest.raises(MemoryError) as e:
        net.travel_time_percentiles(origins, "2024-03-04", "08:00:00", 60, percentiles)
    shape = (10**6, net.stop_count, 5 * 10**6)
    assert str(e.value) == (f"a result of shape {shape} needs {4 * math.prod(shape)} bytes, "
                            "more than could be allocated")
