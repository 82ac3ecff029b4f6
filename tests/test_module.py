import gc
import subprocess
import sys
import threading
import time
import weakref
from pathlib import Path

import numpy as np
import pytest

import _pelmor
from _pelmor import TransportNetwork

import feeds

POA = Path(__file__).resolve().parent / "data" / "poa"


@pytest.fixture(scope="module")
def poa():
    return feeds.build_quietly([POA / "poa_eptc.zip", POA / "poa_trensurb.zip"])


def test_module_attributes():
    assert _pelmor.__all__ == ["__version__", "TransportNetwork"]
    assert _pelmor.__version__ == "0.5.0"
    assert _pelmor.__doc__ == ""
    assert TransportNetwork.__doc__ == "A routable public-transport network built from GTFS data."
    assert TransportNetwork.__name__ == "TransportNetwork"
    assert TransportNetwork.__module__ == "_pelmor"


def test_a_second_import_returns_the_same_module():
    # The module is made once per process: importing it again after dropping it from sys.modules gives it back.
    script = ("import sys, _pelmor as first\n"
              "del sys.modules['_pelmor']\n"
              "import _pelmor\n"
              "print(_pelmor is first)")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert done.stdout == "True\n"


def test_import_raises_no_warning():
    subprocess.run([sys.executable, "-W", "error", "-c", "import _pelmor"], check=True)


def test_class_cannot_be_instantiated_or_subclassed():
    with pytest.raises(TypeError) as e:
        TransportNetwork()
    assert str(e.value) == "No constructor defined for TransportNetwork"
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (TransportNetwork,), {})


def test_object_has_no_dict_weakrefs_or_gc_tracking(poa):
    with pytest.raises(AttributeError) as e:
        poa.anything = 1
    assert str(e.value) == "'TransportNetwork' object has no attribute 'anything'"  # the plain name in messages
    with pytest.raises(AttributeError):
        poa.stop_count = 1
    with pytest.raises(TypeError):
        weakref.ref(poa)
    assert not gc.is_tracked(poa)


def test_static_methods_and_text_signatures(poa):
    assert poa.from_gtfs([]).stop_count == 0  # static methods work on instances too
    assert TransportNetwork.route_between_stops.__text_signature__ == (
        "($self, from_stop, to_stop, date, departure, max_transfers=7, window=None, walking_speed_kmph=3.6, "
        "max_walking_time=7200.0, max_snap_distance=1600.0, geometries=True)")
    assert TransportNetwork.from_gtfs.__text_signature__ == "(paths)"
    for method in [TransportNetwork.mc_route_between_stops, TransportNetwork.mc_route_between_coordinates]:
        assert "banned_routes=..., route_penalties=..., max_slower=None" in method.__text_signature__
    with pytest.raises(TypeError, match="takes no arguments"):
        poa.ultra_shortcuts(1)


def test_networks_release_their_type():
    # Every instance holds a reference to its heap type and gives it back when it goes.
    before = sys.getrefcount(TransportNetwork)
    for _ in range(100):
        TransportNetwork.from_gtfs([])
    assert sys.getrefcount(TransportNetwork) == before


F = "TransportNetwork.route_between_stops()"


@pytest.mark.parametrize("args,kwargs,message", [
    ((), {}, f"{F} missing 4 required positional arguments: 'from_stop', 'to_stop', 'date', and 'departure'"),
    (("A", "B"), {}, f"{F} missing 2 required positional arguments: 'date' and 'departure'"),
    (("A", "B", "d"), {}, f"{F} missing 1 required positional argument: 'departure'"),
    (tuple("ABCD") + (1,) * 7, {}, f"{F} takes from 4 to 10 positional arguments but 11 were given"),
    (tuple("ABCD"), {"speed": 1}, f"{F} got an unexpected keyword argument 'speed'"),
    (tuple("ABCD"), {"to_stop": "B"}, f"{F} got multiple values for argument 'to_stop'"),
    (tuple("ABCD"), {"\udc80": 1}, f"{F} got an unexpected keyword argument '\\udc80'"),
    (tuple("ABCD"), {"x\x00y": 1}, f"{F} got an unexpected keyword argument 'x\x00y'"),  # the whole name
])
def test_binding_errors(poa, args, kwargs, message):
    with pytest.raises(TypeError) as e:
        poa.route_between_stops(*args, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs,error,message", [
    ({"max_transfers": 256}, OverflowError, "out of range integral type conversion attempted"),
    ({"max_transfers": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"max_transfers": 1.5}, TypeError, "argument 'max_transfers': 'float' object cannot be interpreted as an integer"),
    ({"window": 2**32}, OverflowError, "out of range integral type conversion attempted"),
    ({"window": 2**70}, OverflowError, "out of range integral type conversion attempted"),
    ({"geometries": 1}, TypeError, "argument 'geometries': 'int' object cannot be converted to 'bool'"),
    ({"walking_speed_kmph": "fast"}, TypeError, "argument 'walking_speed_kmph': must be real number, not str"),
])
def test_conversion_errors_come_before_any_lookup(poa, kwargs, error, message):
    with pytest.raises(error) as e:
        poa.route_between_stops("no such stop", "B", "no date", "no time", **kwargs)
    assert str(e.value) == message
    if error is TypeError:
        assert isinstance(e.value.__cause__, TypeError)


def test_sequences_are_read_by_iteration_whatever_length_they_claim(poa):
    class Overstated:
        def __len__(self):
            return 2**60

        def __getitem__(self, i):
            raise IndexError(i)

    assert poa.mcultra_active_for(Overstated()) is False


# Only sequences are lists: sets, dicts and iterators are refused before any of their items is looked at.
@pytest.mark.parametrize("value, name", [({"S0"}, "set"), ({"S0": 1}, "dict"), (iter(["S0"]), "list_iterator")])
def test_list_arguments_must_be_sequences(poa, value, name):
    with pytest.raises(TypeError) as e:
        poa.travel_time_matrix(value, "no date", "no time")
    assert str(e.value) == f"argument 'from_stops': '{name}' object cannot be converted to 'Sequence'"


# A length is a hint: a TypeError from __len__ leaves the list to its iteration, any other error stops the call.
@pytest.mark.parametrize("error", [TypeError, KeyboardInterrupt, MemoryError])
@pytest.mark.parametrize("call", ["matrix", "factors"])
def test_a_list_whose_length_fails(poa, error, call):
    class Failing(list):
        def __len__(self):
            raise error("no length")

    run = {"matrix": lambda: poa.travel_time_matrix(Failing(), "2019-05-06", "08:00:00"),
           "factors": lambda: poa.mcultra_active_for(Failing())}[call]
    if error is TypeError:
        run()
    else:
        with pytest.raises(error, match="^no length$"):
            run()


def test_negative_unsigned_arguments_keep_the_interpreters_message(poa):
    with pytest.raises(OverflowError) as e:
        poa.route_between_stops("no such stop", "B", "no date", "no time", window=-1)
    assert "negative" in str(e.value)


def test_numpy_booleans_are_booleans(poa):
    np = pytest.importorskip("numpy")
    stop = poa.stops[0][0]
    assert poa.route_between_stops(stop, stop, "2019-05-13", "08:00:00", geometries=np.bool_(False)) == []
    # Only the boolean scalar: a NumPy integer is refused as a Python int is.
    with pytest.raises(TypeError) as e:
        poa.route_between_stops(stop, stop, "2019-05-13", "08:00:00", geometries=np.int64(0))
    assert str(e.value) == "argument 'geometries': 'int64' object cannot be converted to 'bool'"


def test_telling_a_numpy_boolean_apart_does_not_import_numpy():
    script = '''
import sys
import _pelmor
try:
    _pelmor.TransportNetwork.from_gtfs([]).route_between_stops("a", "b", "2019-05-13", "08:00:00", geometries=1)
except TypeError as e:
    print(e)
print("numpy" in sys.modules)
'''
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.stderr == ""
    assert done.stdout == "argument 'geometries': 'int' object cannot be converted to 'bool'\nFalse\n"


def test_borrows_exclude_writers_while_readers_run(poa):
    # A builder holds the exclusive borrow with the interpreter lock released; readers fail meanwhile. A matrix holds
    # a shared borrow: readers go on, writers fail.
    # The probes take borrows too: a worker that starts while one is held is refused and tries again.
    seen = {}

    def keep_building(stop):
        while not stop.is_set():
            try:
                poa.compute_tbtr_transfers("2019-05-13")
            except RuntimeError:
                pass

    def keep_computing(stop):
        stops = [s for s, _, _ in poa.stops[:400]]
        while not stop.is_set():
            try:
                poa.travel_time_matrix(stops, "2019-05-13", "08:00:00", router="raptor")
            except RuntimeError:
                pass

    for worker, probe, key in [(keep_building, lambda: poa.stop_count, "reader"),
                               (keep_computing, lambda: poa.set_transfers([]), "writer")]:
        stop = threading.Event()
        thread = threading.Thread(target=worker, args=(stop,))
        thread.start()
        deadline = time.monotonic() + 20
        try:
            while time.monotonic() < deadline and key not in seen:
                try:
                    probe()
                except RuntimeError as e:
                    seen[key] = str(e)
                if key == "writer":
                    assert poa.stop_count > 0  # reading during a shared borrow works
                time.sleep(0.002)  # leave the worker room to start its call
        finally:
            stop.set()
            thread.join()
    assert seen == {"reader": "Already mutably borrowed", "writer": "Already borrowed"}


@pytest.fixture(scope="module")
def poa_full():
    """Porto Alegre with trip distances and its streets: every method can run on it."""
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
    from osm_streets import streets_from_osm
    paths = [POA / "poa_eptc.zip", POA / "poa_trensurb.zip"]
    net = feeds.build_quietly(paths)
    net.set_trip_distances(feeds.crow_fly_distances(paths, net.trip_ids))
    net.set_street_network(**vars(streets_from_osm(POA / "poa_osm.pbf", net.stops)))
    return net


DAY, AT = "2019-05-13", "07:00:00"
SEVEN = 7 * 3600


def long_calls():
    """(name, call, whether it holds the exclusive borrow) for every method that releases the lock while it works."""
    def stops(net, n):
        return [s for s, _, _ in net.stops[:n]]

    def points(net, n):
        return [(lat, lon) for _, lat, lon in net.stops[:n] if lat is not None]

    def factors(net):
        return [(t, 50.0) for t in net.trip_ids]

    return [
        ("compute_tbtr_transfers", lambda n, tmp: n.compute_tbtr_transfers(DAY), True),
        # Every eighth trip: over all of them the set took most of a minute, and a second shows the borrow.
        ("compute_mctbtr_transfers", lambda n, tmp: n.compute_mctbtr_transfers(DAY, factors(n)[::8]), True),
        ("install_walking_hierarchy", lambda n, tmp: n.install_walking_hierarchy(), True),
        ("compute_ultra_shortcuts",
         lambda n, tmp: n.compute_ultra_shortcuts(max_transfer_time=300.0, min_departure=SEVEN,
                                                  max_departure=SEVEN + 300), True),
        ("compute_mcultra_shortcuts",
         lambda n, tmp: n.compute_mcultra_shortcuts(3.6, 300.0, factors(n), SEVEN, SEVEN + 300), True),
        ("save", lambda n, tmp: n.save(str(tmp / "poa.pelmor")), False),
        ("travel_time_matrix", lambda n, tmp: n.travel_time_matrix(stops(n, 300), DAY, AT, router="raptor"), False),
        ("travel_time_percentiles",
         lambda n, tmp: n.travel_time_percentiles(stops(n, 100), DAY, AT, 600, [50.0], router="raptor"), False),
        ("travel_time_matrix_from_points",
         lambda n, tmp: n.travel_time_matrix_from_points(points(n, 100), points(n, 100), DAY, AT, router="raptor"),
         False),
        ("travel_time_percentiles_from_points",
         lambda n, tmp: n.travel_time_percentiles_from_points(points(n, 50), points(n, 50), DAY, AT, 600, [50.0],
                                                              router="raptor"), False),
        ("travel_cost_matrix",
         lambda n, tmp: n.travel_cost_matrix(stops(n, 200), DAY, AT, factors(n), router="raptor"), False),
        ("least_cost_matrix",
         lambda n, tmp: n.least_cost_matrix(stops(n, 100), DAY, AT, 600, factors(n), router="raptor"), False),
        ("least_cost_matrix pareto",
         lambda n, tmp: n.least_cost_matrix(stops(n, 50), DAY, AT, 600, factors(n), candidates="pareto",
                                            router="raptor"), False),
        ("travel_cost_matrix_from_points",
         lambda n, tmp: n.travel_cost_matrix_from_points(points(n, 100), points(n, 100), DAY, AT, factors(n),
                                                         router="raptor"), False),
        ("least_cost_matrix_from_points",
         lambda n, tmp: n.least_cost_matrix_from_points(points(n, 50), points(n, 50), DAY, AT, 600, factors(n),
                                                        router="raptor"), False),
        ("mc_route_between_stops",
         lambda n, tmp: n.mc_route_between_stops(*stops(n, 2), DAY, AT, factors(n), window=600, router="raptor"),
         False),
        ("mc_route_between_coordinates",
         lambda n, tmp: n.mc_route_between_coordinates(*points(n, 2), DAY, AT, factors(n), window=600), False),
        ("mc_frontier_matrix",
         lambda n, tmp: n.mc_frontier_matrix(stops(n, 30), stops(n, 30), DAY, AT, factors(n), 600, router="raptor"),
         False),
        ("mc_frontier_table",
         lambda n, tmp: n.mc_frontier_table(stops(n, 30), stops(n, 30), DAY, AT, factors(n), 600, router="raptor"),
         False),
        ("mc_frontier_matrix_from_points",
         lambda n, tmp: n.mc_frontier_matrix_from_points(points(n, 20), points(n, 20), DAY, AT, factors(n), 600,
                                                         router="raptor"), False),
        ("mc_frontier_table_from_points",
         lambda n, tmp: n.mc_frontier_table_from_points(points(n, 20), points(n, 20), DAY, AT, factors(n), 600,
                                                        router="raptor"), False),
        ("pareto_oracle", lambda n, tmp: n.pareto_oracle(*stops(n, 2), DAY, AT, factors(n), max_transfers=1), False),
    ]


@pytest.mark.parametrize("name, call, exclusive", long_calls(), ids=[row[0] for row in long_calls()])
def test_long_calls_let_other_threads_run(poa_full, tmp_path, name, call, exclusive):
    # A call that searches or builds lets go of the interpreter lock while it holds its borrow, so another thread
    # meets the borrow: a reader meets a builder's, a writer a query's. (A writer given no footpaths fails its
    # argument check after its borrow and changes nothing.) With a long switch interval no thread is made to hand
    # the lock over: had the call kept it, the probe would only ever run between two calls.
    net, seen = poa_full, []

    def probe():
        if exclusive:
            net.stop_count
        else:
            net.set_transfers(None)

    def keep_calling(stop):
        while not stop.is_set():
            try:
                call(net, tmp_path)
            except RuntimeError:  # the probe's own borrow
                pass
            time.sleep(0)  # hands the lock over between calls

    stop = threading.Event()
    worker = threading.Thread(target=keep_calling, args=(stop,))
    interval = sys.getswitchinterval()
    sys.setswitchinterval(60.0)
    worker.start()
    deadline = time.monotonic() + 20
    try:
        while time.monotonic() < deadline and not seen:
            try:
                probe()
            except RuntimeError as e:
                seen.append(str(e))
            except TypeError:
                pass
            time.sleep(0.002)  # leave the worker room to start its call
    finally:
        stop.set()
        worker.join()
        sys.setswitchinterval(interval)
    assert seen == ["Already mutably borrowed" if exclusive else "Already borrowed"]


def test_footpath_installers_keep_the_lock_over_a_cached_set():
    # With a trip-based set cached, installing footpaths also moves the set's tables over to them. That happens on
    # the calling thread with the lock held, as for any installer: a reader never meets the exclusive borrow.
    net = feeds.build_quietly([POA / "poa_eptc.zip", POA / "poa_trensurb.zip"])
    ids = [s for s, _, _ in net.stops]
    rows = [(ids[i], ids[i + 1], 60, 80.0) for i in range(len(ids) - 1)]
    index = np.arange(len(ids), dtype=np.uint32)
    arrays = (ids, index[:-1], index[1:], np.full(len(ids) - 1, 60, np.uint32), np.full(len(ids) - 1, 80.0))
    net.compute_tbtr_transfers("2019-05-13")
    errors, reads, stop = [], [0], threading.Event()

    def read():
        while not stop.is_set():
            try:
                reads[0] += net.stop_count > 0
            except RuntimeError as e:
                errors.append(str(e))

    reader = threading.Thread(target=read)
    gc.disable()  # no finalizer may run Python code, and so switch threads, inside an installer
    reader.start()
    try:
        for i in range(100):
            net.set_transfers(rows) if i % 2 else net.set_transfer_arrays(*arrays)
    finally:
        stop.set()
        reader.join()
        gc.enable()
    assert errors == [] and reads[0] > 0
    stops = ids[:40]
    np.testing.assert_array_equal(net.travel_time_matrix(stops, "2019-05-13", "08:00:00", router="auto"),
                                  net.travel_time_matrix(stops, "2019-05-13", "08:00:00", router="raptor"))


DAEMON_AT_EXIT = '''
import sys, threading, time
sys.path.insert(0, {tests!r})
import feeds
net = feeds.build_quietly({paths!r})
stops = [s for s, _, _ in net.stops]

class SlowStops(list):  # runs Python code, which gives up the lock, inside the call
    def __iter__(self):
        return self.Slow(list.__iter__(self))

    class Slow:
        def __init__(self, it):
            self.it = it

        def __next__(self):
            time.sleep(0.001)
            return next(self.it)

def work():
    while True:
        if {method!r} == "matrix":
            net.travel_time_matrix(stops, "2019-05-13", "08:00:00")
        elif {method!r} == "slow argument":
            net.travel_time_matrix(SlowStops(stops[:200]), "2019-05-13", "08:00:00")
        else:
            net.compute_tbtr_transfers("2019-05-13")

threading.Thread(target=work, daemon=True).start()
time.sleep({delay!r})
print("exiting", flush=True)
'''


# CPython ends such a thread when it asks for the lock back during shutdown; that must not abort the process. At
# 0 s the exit meets the first call importing NumPy.
@pytest.mark.parametrize("method, delay", [("matrix", 0.5), ("matrix", 0.0), ("slow argument", 0.5),
                                           ("builder", 0.5)])
def test_the_interpreter_exits_cleanly_while_a_daemon_thread_is_inside_a_call(method, delay):
    script = DAEMON_AT_EXIT.format(tests=str(Path(__file__).parent), method=method, delay=delay,
                                   paths=[str(POA / "poa_eptc.zip"), str(POA / "poa_trensurb.zip")])
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", "")


def test_ctrl_c_during_the_first_numpy_import_is_reported_as_itself():
    script = '''
import sys
class Interrupted:
    def find_spec(self, name, path=None, target=None):
        if name.startswith("numpy"):
            raise KeyboardInterrupt
sys.meta_path.insert(0, Interrupted())
import _pelmor
try:
    _pelmor.TransportNetwork.from_gtfs([]).travel_time_matrix([], "2019-05-13", "08:00:00")
except BaseException as e:
    print(type(e).__name__)
'''
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.stdout, done.stderr) == ("KeyboardInterrupt\n", "")


def _import_in_subinterpreter(interpreters, sub):
    """The failure of `import _pelmor` in `sub`, as text ("" when it imported)."""
    if not hasattr(interpreters, "RunFailedError"):  # 3.13 returns the failure
        failed = interpreters.run_string(sub, "import _pelmor")
        return "" if failed is None else failed.formatted
    try:
        interpreters.run_string(sub, "import _pelmor")
    except interpreters.RunFailedError as e:
        return str(e)
    return ""


def test_second_interpreters_are_refused():
    try:
        import _interpreters as interpreters  # 3.13
        configs = ["isolated", "legacy"]
    except ImportError:
        interpreters = pytest.importorskip("_xxsubinterpreters")
        configs = [None]
    for config in configs:
        sub = interpreters.create() if config is None else interpreters.create(config)
        try:
            assert "ImportError" in _import_in_subinterpreter(interpreters, sub)
        finally:
            interpreters.destroy(sub)
    assert TransportNetwork.from_gtfs([]).stop_count == 0  # the first interpreter keeps working


def test_only_the_module_initialiser_is_exported():
    nm = subprocess.run(["nm", "-D", "--defined-only", _pelmor.__file__], capture_output=True, text=True)
    if nm.returncode != 0:
        pytest.skip("nm is not available")
    assert [line.split()[-1] for line in nm.stdout.splitlines()] == ["PyInit__pelmor"]
