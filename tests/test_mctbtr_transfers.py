"""compute_mctbtr_transfers: the multicriteria trip-transfer set cached on the network for a date and factors."""
import os
import subprocess
import sys
import threading

import pytest

import feeds

MONDAY = "2024-03-04"
CALENDAR = ("service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n"
            "WK,1,1,1,1,1,0,0,20240101,20241231\n")

# X (dirty, early) and Y (clean, late) both feed T: the set holds X@B->T and Y@C->T and nothing else.
TRIPS = [
    ("X", [("O", 0, 0), ("B", 100, 100)], [0.0, 1000.0]),
    ("Y", [("O", 0, 0), ("C", 1050, 1050)], [0.0, 3000.0]),
    ("T", [("A", 50, 50), ("B", 200, 200), ("C", 1000, 1100), ("Z", 2000, 2000)], [0.0, 1000.0, 2000.0, 12000.0]),
]
FACTORS = [("X", 25.0), ("Y", 1.0), ("T", 1.0)]


def tables():
    stops = "OABCZ"
    return {
        "stops.txt": [{"stop_id": s, "stop_name": s, "stop_lat": 52.5 + i / 100, "stop_lon": 13.4}
                      for i, s in enumerate(stops)],
        "routes.txt": [{"route_id": t, "route_short_name": t, "route_type": "3"} for t, _, _ in TRIPS],
        "trips.txt": [{"route_id": t, "service_id": "WK", "trip_id": t} for t, _, _ in TRIPS],
        "stop_times.txt": [{"trip_id": t, "arrival_time": feeds.hms(8 * 3600 + a),
                            "departure_time": feeds.hms(8 * 3600 + d), "stop_id": stop, "stop_sequence": str(i + 1)}
                           for t, times, _ in TRIPS for i, (stop, a, d) in enumerate(times)],
        "calendar.txt": CALENDAR,
    }


@pytest.fixture
def feed(tmp_path):
    return feeds.write_gtfs(tmp_path / "feed", tables())


def network(path, distances=True):
    net = feeds.build_quietly([path])
    if distances:
        net.set_trip_distances([(t, d, "shape_dist") for t, _, d in TRIPS])
    return net


def test_checks_in_order(feed):
    net = network(feed, distances=False)
    with pytest.raises(TypeError, match="date"):
        net.compute_mctbtr_transfers(20240304, FACTORS)
    with pytest.raises(TypeError, match="factors"):
        net.compute_mctbtr_transfers("2024-02-30", [("X", "dirty")])
    with pytest.raises(TypeError):
        net.compute_mctbtr_transfers(MONDAY)
    with pytest.raises(ValueError) as e:  # the missing distances come before the date
        net.compute_mctbtr_transfers("2024-02-30", FACTORS)
    assert str(e.value) == "no trip distances installed; build the network with trip distances enabled"
    net = network(feed)
    with pytest.raises(ValueError, match="invalid date '2024-02-30'"):
        net.compute_mctbtr_transfers("2024-02-30", FACTORS)
    assert not net.has_mctbtr_transfers and net.mctbtr_transfer_count is None


def test_kept_transfers_and_factors(feed):
    net = network(feed)
    cases = [
        (FACTORS, 2),
        (FACTORS + [("ghost", 3.0)], 2),  # unknown trips are ignored
        ([], 0),  # every factor NaN: nothing is boarded
        ([("X", 25.0), ("Y", float("nan")), ("T", 1.0)], 1),
        ([("X", 25.0), ("Y", 7.0), ("T", 1.0), ("Y", 1.0)], 2),  # a later row wins
    ]
    for factors, count in cases:
        net.compute_mctbtr_transfers(MONDAY, factors)
        assert net.has_mctbtr_transfers and net.mctbtr_transfer_count == count, factors
    # A Saturday has no service: an empty set, still cached.
    net.compute_mctbtr_transfers("2024-03-09", FACTORS)
    assert net.has_mctbtr_transfers and net.mctbtr_transfer_count == 0


def test_caching_and_what_discards_it(feed):
    net = network(feed)
    assert not net.has_mctbtr_transfers
    net.compute_mctbtr_transfers(MONDAY, FACTORS)
    assert net.mctbtr_transfer_count == 2
    with pytest.raises(ValueError, match="invalid date"):
        net.compute_mctbtr_transfers("2024-13-01", [])
    assert net.mctbtr_transfer_count == 2  # a failed call keeps the cached set
    net.compute_tbtr_transfers(MONDAY)
    assert net.tbtr_transfer_count == 2  # X -> T at B and Y -> T at C, the same changes as the multicriteria set
    net.set_transfers([("O", "A", 60, 80.0)])
    assert net.mctbtr_transfer_count == 2  # footpaths play no part in the set
    net.set_trip_distances([(t, d, "shape_dist") for t, _, d in TRIPS])
    assert not net.has_mctbtr_transfers and net.mctbtr_transfer_count is None
    assert net.has_tbtr_transfers


def test_queries_over_the_cached_set_follow_every_change(feed):
    # Queries over the cached set keep the engine they build: a change of distances, with the set computed again
    # for the same date and factors, must reach the next query as it reaches a new network.
    longer_y = [(t, [20.0 * m for m in d] if t == "Y" else d, "shape_dist") for t, _, d in TRIPS]

    def trips(net):
        net.compute_mctbtr_transfers(MONDAY, FACTORS)
        found = net.mc_route_between_stops("O", "Z", MONDAY, "08:00:00", FACTORS, router="tbtr", geometries=False)
        return [[leg.get("trip_id") for leg in j["legs"] if leg["type"] == "transit"] for j in found]

    net = network(feed)
    assert trips(net) == trips(net) == [["Y", "T"]]
    net.set_trip_distances(longer_y)
    fresh = network(feed, distances=False)
    fresh.set_trip_distances(longer_y)
    assert trips(net) == trips(fresh) == [["X", "T"]]


@pytest.mark.parametrize("router", ["tbtr", "raptor"])
def test_queries_after_new_footpaths_walk_them(feed, router):
    # Both engines keep what they build from the footpaths of their time; installing others must reach the next
    # query. Nothing alights at A, so only the new walk from B gets there.
    net = network(feed)
    net.compute_mctbtr_transfers(MONDAY, FACTORS)

    def legs(to):
        found = net.mc_route_between_stops("O", to, MONDAY, "08:00:00", FACTORS, router=router, geometries=False)
        return [[(leg["type"], leg.get("trip_id")) for leg in j["legs"]] for j in found]

    assert legs("Z") != [] and legs("A") == []
    net.set_transfers([("B", "A", 60, 80.0)])
    assert legs("A") == [[("access", None), ("transit", "X"), ("transfer", None), ("egress", None)]]


@pytest.mark.parametrize("router", ["tbtr", "raptor"])
def test_queries_on_several_threads_share_the_kept_engine(tmp_path, router):
    # Searches long enough (a few milliseconds, lock released) for the threads to overlap. Both engines keep what
    # they build for the next query; every query needs search state of its own.
    model = feeds.random_model(7, n_stops=60, n_routes=20, trips_per_route=30)
    path = feeds.write_gtfs(tmp_path / "random", model.tables())
    net = feeds.build_quietly([path])
    net.set_trip_distances([(t.id, [300.0 * i for i in range(len(t.stops))], "crow_fly") for t in model.trips])
    factors = [(t.id, float(k % 13) * 7.0) for k, t in enumerate(model.trips)]
    net.compute_mctbtr_transfers(MONDAY, factors)
    ids = [s for s, _, _ in net.stops]
    pairs = [(a, b) for a in ids[:6] for b in ids[-6:]]

    def query(pair):
        return net.mc_route_between_stops(*pair, MONDAY, "08:00:00", factors, router=router, window=3600,
                                          geometries=False)

    expected = {pair: query(pair) for pair in pairs}
    assert any(expected.values())
    wrong = []

    def work(k):
        for pair in pairs[k::2] + pairs:
            if query(pair) != expected[pair]:
                wrong.append(pair)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


def test_independent_of_the_thread_count(tmp_path):
    model = feeds.random_model(7, n_stops=30, n_routes=10, trips_per_route=10)
    path = feeds.write_gtfs(tmp_path / "random", model.tables())
    rows = [(t.id, [250.0 * sum(1 + (k + j) % 3 for j in range(i)) for i in range(len(t.stops))], "crow_fly")
            for k, t in enumerate(model.trips)]
    factors = [(t.id, float(k % 17) * 11.0) for k, t in enumerate(model.trips) if k % 9]
    net = feeds.build_quietly([path])
    net.set_trip_distances(rows)
    net.compute_mctbtr_transfers(MONDAY, factors)
    count = net.mctbtr_transfer_count
    net.compute_mctbtr_transfers(MONDAY, factors)
    assert net.mctbtr_transfer_count == count > 0
    script = (
        "import os, sys\n"
        "os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\n"
        "import feeds\n"
        f"net = feeds.build_quietly([{path!r}])\n"
        f"net.set_trip_distances({rows!r})\n"
        f"net.compute_mctbtr_transfers({MONDAY!r}, {factors!r})\n"
        "print(net.mctbtr_transfer_count)\n"
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(__file__)] + sys.path)
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, check=True)
    assert int(out.stdout) == count
