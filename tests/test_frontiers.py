"""Time x emissions queries: the frontier methods against the exhaustive oracle on random tiny feeds, the window
and max_slower rules, the frontier table's shape and flags, and the checks with their messages in order."""
import locale
import math
import os
import random
import re
import shutil
import subprocess
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import feeds as feeds_module
from feeds import DAY, Model, Service, Trip, build_quietly, closed_footpaths, write_gtfs
from test_matrices import TIMED_CALL_TWICE, expect_stopped_soon

DATE = "2024-03-06"  # a Wednesday
FINE = 0.125  # every grams value below is a multiple of 1/8 g, so keys are exact


def random_feed(seed, negative):
    """About 8 stops, 4-9 patterns of 1-5 trips that never overtake (equal departures and zero-length hops
    included), some running past midnight; cumulative distances in multiples of 125 m per trip; integer factors,
    some missing (NaN), negative ones when asked; footpaths closed under composition."""
    rng = random.Random(seed)
    stops = {f"S{i}": (rng.uniform(-0.01, 0.01), rng.uniform(-0.01, 0.01)) for i in range(8)}
    ids = list(stops)
    trips, routes, distances, factors = [], [], [], []
    for r in range(rng.randint(4, 9)):
        route = f"R{r}"
        routes.append(route)
        seq = rng.sample(ids, rng.randint(2, 5))
        hops = [rng.choice([0, 60, 120, 300, 600]) for _ in seq[1:]]
        dwell = [rng.choice([0, 0, 60]) for _ in seq]
        start = rng.randrange(6 * 3600, 7 * 3600, 60)
        if rng.random() < 0.15:
            start += DAY - 7 * 3600  # past midnight: runs the day before too
        for t in range(rng.randint(1, 5)):
            now, times = start, []
            for i in range(len(seq)):
                times.append((now, now + dwell[i]))
                now += dwell[i] + (hops[i] if i < len(hops) else 0)
            trip = Trip(f"T{r}_{t}", route, "ALL", seq, times)
            trips.append(trip)
            metres, d = [], 0.0
            for i in range(len(seq)):
                if i:
                    d += 125.0 * rng.choice([0, rng.randint(1, 80)])
                metres.append(d)
            distances.append((trip.id, metres, "shape_dist"))
            if rng.random() < 0.1:
                continue  # no factor: never boarded
            f = float(rng.randint(0, 1000))
            if negative and rng.random() < 0.25:
                f = -f
            factors.append((trip.id, f))
            start += rng.choice([0, 60, 300, 900])
    model = Model(stops, routes, {"ALL": Service(weekdays=(1,) * 7)}, trips)
    model.footpaths = closed_footpaths(rng, ids)
    return model, distances, factors


@pytest.fixture(scope="module")
def feeds(tmp_path_factory):
    out = []
    for seed in range(14):
        model, distances, factors = random_feed(seed, negative=seed % 3 == 0)
        net = build_quietly([write_gtfs(tmp_path_factory.mktemp(f"mc{seed}"), model.tables())])
        net.set_transfers(model.footpath_rows())
        net.set_trip_distances(distances)
        out.append((seed, model, net, factors))
    return out


def journey_point(journey, factor_of):
    grams = 0.0
    for leg in journey["legs"]:
        if leg["type"] == "transit":
            grams += leg["distance"] / 1000.0 * factor_of[leg["trip_id"]]
    return (journey["departure"], journey["arrival"], grams, journey["rides"])


def check_legs(journey, model):
    """A journey of a stop query as its legs tell it: each leg starts where and when the one before ends, a ride
    keeps its trip's departure at the boarding stop and arrival at the alighting one (a day earlier for the run of
    the day before, dwells included), and a walk takes its footpath's seconds and metres."""
    trips = {t.id: t for t in model.trips}
    legs = journey["legs"]
    assert (legs[0]["type"], legs[-1]["type"]) == ("access", "egress")
    assert legs[0]["departure"] == legs[0]["arrival"] == journey["departure"]
    assert legs[-1]["departure"] == legs[-1]["arrival"] == journey["arrival"]
    assert journey["rides"] == sum(leg["type"] == "transit" for leg in legs)
    stop, now = legs[0]["to_stop"], legs[0]["arrival"]
    for leg in legs[1:-1]:
        if leg["type"] == "transit":
            trip = trips[leg["trip_id"]]
            i, j = trip.stops.index(leg["board_stop"]), trip.stops.index(leg["alight_stop"])
            shift = trip.times[i][1] - leg["departure"]
            assert shift in (0, DAY) and i < j
            assert leg["arrival"] == trip.times[j][0] - shift
            assert leg["board_stop"] == stop and leg["departure"] >= now
            stop = leg["alight_stop"]
        else:
            seconds = model.footpaths[leg["from_stop"], leg["to_stop"]]
            assert (leg["type"], leg["from_stop"], leg["departure"]) == ("transfer", stop, now)
            assert (leg["arrival"] - leg["departure"], leg["distance"]) == (seconds, float(seconds))
            stop = leg["to_stop"]
        now = leg["arrival"]
    assert (legs[-1]["from_stop"], legs[-1]["departure"]) == (stop, now)


def table_cells(table):
    cells = {}
    for k in range(len(table["from_index"])):
        key = (int(table["from_index"][k]), int(table["to_index"][k]))
        cells.setdefault(key, set()).add((int(table["departure"][k]), int(table["arrival"][k]),
                                          float(table["emissions"][k]), int(table["rides"][k])))
    return cells


def passes(model, origin, departure, window):
    """Departure passes of a stop query: departures at the origin (previous-day ones a day earlier) within the
    window, and its last second."""
    out = {departure + window - 1}
    for t in model.trips:
        for i, s in enumerate(t.stops[:-1]):
            if s != origin:
                continue
            for d in (t.times[i][1], t.times[i][1] - DAY):
                if departure <= d < departure + window:
                    out.add(d)
    return sorted(out, reverse=True)


def merged(points):
    """Per-pass points merged by (later or equal departure, no later arrival, no more grams)."""
    return {p for p in points
            if not any(q != p and q[0] >= p[0] and q[1] <= p[1] and q[2] <= p[2] for q in points)}


def test_single_departure_equals_the_oracle(feeds):
    compared = reached = 0
    for seed, model, net, factors in feeds:
        rng = random.Random(1000 + seed)
        stops = list(model.stops)
        departure = rng.randrange(6 * 3600, 7 * 3600, 60)
        hh = f"{departure // 3600:02d}:{departure // 60 % 60:02d}:00"
        mt = rng.randint(0, 4)
        table = net.mc_frontier_table(stops, stops, DATE, hh, factors, 1, max_transfers=mt, bucket=FINE,
                                      router="raptor")
        cells = table_cells(table)
        tbtr = net.mc_frontier_table(stops, stops, DATE, hh, factors, 1, max_transfers=mt, bucket=FINE,
                                     router="tbtr")
        assert table_cells(tbtr) == cells, seed
        factor_of = dict(factors)
        for i, a in enumerate(stops):
            for j, b in enumerate(stops):
                if a == b:
                    continue
                oracle = {(departure, arr, g, r) for arr, g, r in net.pareto_oracle(a, b, DATE, hh, factors, mt)}
                assert cells.get((i, j), set()) == oracle, (seed, a, b)
                compared += 1
                reached += bool(oracle)
        # The journeys of a few pairs, rebuilt from their legs.
        for _ in range(6):
            a, b = rng.sample(stops, 2)
            oracle = {(departure, arr, g, r) for arr, g, r in net.pareto_oracle(a, b, DATE, hh, factors, mt)}
            for router in ("raptor", "tbtr"):
                journeys = net.mc_route_between_stops(a, b, DATE, hh, factors, max_transfers=mt, bucket=FINE,
                                                      router=router)
                assert {journey_point(j, factor_of) for j in journeys} == oracle, (seed, router)
                for j in journeys:
                    check_legs(j, model)
        assert len(table["travel_time"]) == len(table["frontier"])
    assert reached > compared // 8


def test_window_equals_the_merged_oracle_and_max_slower_filters(feeds):
    nonempty = several = 0
    for seed, model, net, factors in feeds:
        rng = random.Random(2000 + seed)
        stops = list(model.stops)
        window = 1800
        departure = rng.randrange(6 * 3600, 7 * 3600, 60)
        hh = f"{departure // 3600:02d}:{departure // 60 % 60:02d}:00"
        mt = rng.randint(1, 4)
        factor_of = dict(factors)
        matrices = {router: net.mc_frontier_matrix(stops, stops, DATE, hh, factors, window, max_transfers=mt,
                                                   bucket=FINE, router=router) for router in ("raptor", "tbtr")}
        negative = any(f < 0 for _, f in factors)
        for _ in range(5):
            i, j = rng.sample(range(len(stops)), 2)
            a, b = stops[i], stops[j]
            per_pass = {}
            for d in passes(model, a, departure, window):
                dh = f"{d // 3600:02d}:{d // 60 % 60:02d}:{d % 60:02d}"
                per_pass[d] = {(d, arr, g, r) for arr, g, r in net.pareto_oracle(a, b, DATE, dh, factors, mt)}
            expected = merged(set().union(*per_pass.values()))
            for router, matrix in matrices.items():
                journeys = net.mc_route_between_stops(a, b, DATE, hh, factors, window=window, max_transfers=mt,
                                                      bucket=FINE, router=router)
                got = {journey_point(x, factor_of) for x in journeys}
                assert got == expected, (seed, a, b, router)
                assert {journey_point(x, factor_of) for x in matrix[i][j]} == got, router
                for cell in (journeys, matrix[i][j]):
                    for x in cell:
                        check_legs(x, model)
                    order = [(x["departure"], x["arrival"], x["rides"]) for x in cell]
                    assert order == sorted(order), router
            nonempty += bool(got)
            several += len({p[0] for p in got}) > 1
            if negative:
                continue
            # max_slower keeps what arrives within it of its own pass's fastest oracle arrival.
            fastest = {d: min((p[1] for p in pts), default=None) for d, pts in per_pass.items()}
            for slower in (0, 300):
                want = {p for p in got if fastest[p[0]] is not None and p[1] <= fastest[p[0]] + slower}
                for router in ("raptor", "tbtr"):
                    bounded = net.mc_route_between_stops(a, b, DATE, hh, factors, window=window, max_transfers=mt,
                                                         bucket=FINE, max_slower=slower, router=router)
                    assert {journey_point(x, factor_of) for x in bounded} == want, (seed, a, b, slower, router)
                    table = net.mc_frontier_table([a], [b], DATE, hh, factors, window, max_transfers=mt,
                                                  bucket=FINE, max_slower=slower, router=router)
                    assert table_cells(table).get((0, 0), set()) == want, (seed, a, b, slower, router)
    assert nonempty >= 10 and several >= 3


def test_cached_set_equals_an_ad_hoc_one(feeds, tmp_path, capfd, monkeypatch):
    """"auto" over the cached set gives what "tbtr" gives over a set built for the call (another spelling of the
    date misses the cache), windows, negative factors and max_slower included; the engine that ran shows in the
    counters: McTBTR's frontier line, no McRAPTOR line."""
    monkeypatch.delenv("PELMOR_MCTBTR_PROF", raising=False)
    for seed, model, _, factors in feeds[:6]:
        net = build_quietly([write_gtfs(tmp_path / f"c{seed}", model.tables())])
        net.set_transfers(model.footpath_rows())
        net.set_trip_distances(random_feed(seed, seed % 3 == 0)[1])
        net.compute_mctbtr_transfers(DATE, factors)
        stops = list(model.stops)
        rng = random.Random(3000 + seed)
        departure = rng.randrange(6 * 3600, 7 * 3600, 60)
        hh = f"{departure // 3600:02d}:{departure // 60 % 60:02d}:00"
        slower = None if any(f < 0 for _, f in factors) else 120
        for window, max_slower in ((1, None), (1800, None), (1800, slower)):
            monkeypatch.setenv("PELMOR_MCRAPTOR_PROF", "")
            cached = net.mc_frontier_table(stops, stops, DATE, hh, factors, window, max_transfers=3, bucket=FINE,
                                           max_slower=max_slower)
            assert "MCRAPTOR" not in capfd.readouterr().err
            monkeypatch.delenv("PELMOR_MCRAPTOR_PROF")
            ad_hoc = net.mc_frontier_table(stops, stops, "2024-3-6", hh, factors, window, max_transfers=3,
                                           bucket=FINE, max_slower=max_slower, router="tbtr")
            assert {k: v.tolist() for k, v in cached.items()} == {k: v.tolist() for k, v in ad_hoc.items()}, seed
            for _ in range(3):
                a, b = rng.sample(stops, 2)
                kw = dict(window=window, max_transfers=3, bucket=FINE, max_slower=max_slower)
                assert net.mc_route_between_stops(a, b, DATE, hh, factors, **kw) == \
                    net.mc_route_between_stops(a, b, "2024-3-6", hh, factors, router="tbtr", **kw), seed
    monkeypatch.setenv("PELMOR_MCTBTR_PROF", "")
    net.mc_frontier_matrix(stops[:2], stops, DATE, hh, factors, 600)
    net.mc_frontier_matrix([], stops, DATE, hh, factors, 600)
    lines = capfd.readouterr().err.splitlines()
    assert len(lines) == 2 and all(x.startswith("MCTBTR-STATS frontier_matrix closure_edge_records_loaded=")
                                   for x in lines)
    # Another factor vector misses the cache: "auto" runs McRAPTOR again.
    monkeypatch.setenv("PELMOR_MCRAPTOR_PROF", "")
    net.mc_route_between_stops(stops[0], stops[1], DATE, hh, factors[1:])
    assert capfd.readouterr().err.startswith("MCRAPTOR-STATS profile ")


@pytest.fixture(scope="module")
def line(tmp_path_factory):
    """A -> B -> C: route R with a fast dirty trip and a slow clean one, route R2 with a later trip that is neither
    faster nor cleaner than the fast one; a footpath B -> C."""
    model = Model({"A": (0.0, 0.0), "B": (0.0, 0.01), "C": (0.0, 0.02)}, ["R", "R2"],
                  {"ALL": Service(weekdays=(1,) * 7)},
                  [Trip("fast", "R", "ALL", ["A", "B", "C"], [(3600, 3600), (3900, 3900), (4200, 4200)]),
                   Trip("slow", "R", "ALL", ["A", "B", "C"], [(3660, 3660), (4500, 4500), (5400, 5400)]),
                   Trip("late", "R2", "ALL", ["A", "B", "C"], [(3700, 3700), (4000, 4000), (4400, 4400)])])
    model.footpaths = {("B", "C"): 1200}
    net = build_quietly([write_gtfs(tmp_path_factory.mktemp("line"), model.tables())])
    net.set_transfers(model.footpath_rows())
    net.set_trip_distances([(t, [0.0, 1000.0, 2000.0], "shape_dist") for t in ("fast", "slow", "late")])
    return net


FACTORS = [("fast", 100.0), ("slow", 10.0), ("late", 150.0)]


def test_frontier_table_columns_and_flags(line):
    t = line.mc_frontier_table(["A", "A"], ["C", "B"], DATE, "01:00:00", FACTORS, 120)
    assert list(t) == ["from_index", "to_index", "departure", "arrival", "travel_time", "rides", "emissions",
                       "frontier"]
    assert [t[k].dtype for k in t] == [np.uint32] * 6 + [np.float64, np.bool_]
    assert all(t[k].base is not None for k in t)  # over the filled buffers
    rows = list(zip(*(t[k].tolist() for k in t)))
    # Per cell by travel time, then emissions; the later trip is neither faster nor cleaner than the fast one.
    to_c = [(3600, 4200, 600, 1, 200.0, True), (3700, 4400, 700, 1, 300.0, False),
            (3600, 5100, 1500, 1, 100.0, True), (3700, 5200, 1500, 1, 150.0, False),
            (3660, 5400, 1740, 1, 20.0, True)]
    to_b = [(3600, 3900, 300, 1, 100.0, True), (3700, 4000, 300, 1, 150.0, False),
            (3660, 4500, 840, 1, 10.0, True)]
    assert rows == [(i, j, *r) for i in (0, 1) for j, cell in ((0, to_c), (1, to_b)) for r in cell]
    empty = line.mc_frontier_table([], ["C"], DATE, "01:00:00", FACTORS, 60)
    assert list(empty) == list(t) and all(len(v) == 0 for v in empty.values())
    assert line.mc_frontier_matrix(["A"], [], DATE, "01:00:00", FACTORS, 60) == [[]]
    # One pass: 100 g and 10 g are keys 4 and 0 at bucket 25, both key 0 at bucket 1000 where the faster wins.
    assert len(line.mc_frontier_table(["A"], ["B"], DATE, "01:00:00", FACTORS, 1)["arrival"]) == 2
    assert len(line.mc_frontier_table(["A"], ["B"], DATE, "01:00:00", FACTORS, 1, bucket=1000.0)["arrival"]) == 1


def test_twin_rows_of_a_cell_both_stay_on_the_frontier(tmp_path):
    # Two runs a minute apart take as long and emit as much: neither is better in one, so neither leaves the frontier.
    model = Model({"A": (0.0, 0.0), "C": (0.0, 0.01)}, ["R"], {"ALL": Service(weekdays=(1,) * 7)},
                  [Trip(t, "R", "ALL", ["A", "C"], [(d, d), (d + 600, d + 600)])
                   for t, d in (("a", 3600), ("b", 3660))])
    net = build_quietly([write_gtfs(tmp_path / "twins", model.tables())])
    net.set_trip_distances([(t, [0.0, 1000.0], "shape_dist") for t in "ab"])
    t = net.mc_frontier_table(["A"], ["C"], DATE, "01:00:00", [("a", 100.0), ("b", 100.0)], 120)
    assert t["departure"].tolist() == [3600, 3660] and t["frontier"].tolist() == [True, True]


def test_profiling_lines(line, capfd, monkeypatch):
    monkeypatch.delenv("PELMOR_MCRAPTOR_PROF", raising=False)
    monkeypatch.delenv("PELMOR_MCRAPTOR_PROF_OPS", raising=False)
    plain = line.mc_route_between_stops("A", "C", DATE, "01:00:00", FACTORS)
    assert capfd.readouterr().err == ""
    monkeypatch.setenv("PELMOR_MCRAPTOR_PROF", "")
    assert line.mc_route_between_stops("A", "C", DATE, "01:00:00", FACTORS) == plain
    err = capfd.readouterr().err
    assert err.startswith("MCRAPTOR-STATS profile access_ms=") and err.count("\n") == 1
    assert " footpath_bag_length_histogram=0,0,0,0,0,0,0,0,0 " in err
    monkeypatch.setenv("PELMOR_MCRAPTOR_PROF_OPS", "1")
    assert line.mc_route_between_stops("A", "C", DATE, "01:00:00", FACTORS) == plain
    assert " footpath_bag_length_histogram=0,0,0,0,0,0,0,0,0 " not in capfd.readouterr().err
    line.mc_frontier_matrix(["A"], ["C"], DATE, "01:00:00", FACTORS, 60)
    lines = capfd.readouterr().err.splitlines()
    assert [x.split()[0] for x in lines] == ["MCRAPTOR-ORIGIN", "MCRAPTOR-ORIGINS", "MCRAPTOR-STATS"]
    assert lines[0].startswith("MCRAPTOR-ORIGIN index=0 wall_ms=") and lines[0].endswith(" rows=5")
    assert " slowest_relaxation_share=1.000" in lines[1] and lines[2].startswith("MCRAPTOR-STATS frontier_matrix ")
    line.mc_frontier_matrix([], ["C"], DATE, "01:00:00", FACTORS, 60)
    assert capfd.readouterr().err == ""


def test_profiling_lines_keep_the_decimal_point_under_a_locale_with_a_decimal_comma(line, capfd, monkeypatch,
                                                                                    tmp_path):
    """Programs often switch to their user's locale; the counters' lines keep their number format."""
    localedef = shutil.which("localedef")
    if localedef is None:
        pytest.skip("localedef is not available")
    subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")], capture_output=True)
    monkeypatch.setenv("LOCPATH", str(tmp_path))
    monkeypatch.setenv("PELMOR_MCRAPTOR_PROF", "")
    before = locale.setlocale(locale.LC_NUMERIC)
    try:
        locale.setlocale(locale.LC_NUMERIC, "de_DE.UTF-8")
    except locale.Error:
        pytest.skip("no locale with a decimal comma could be made")
    try:
        assert locale.localeconv()["decimal_point"] == ","
        line.mc_frontier_matrix(["A", "B"], ["C"], DATE, "01:00:00", FACTORS, 60)
    finally:
        locale.setlocale(locale.LC_NUMERIC, before)
    origins = [x for x in capfd.readouterr().err.splitlines() if x.startswith("MCRAPTOR-ORIGINS ")]
    assert len(origins) == 1
    assert re.search(r" max_over_p50=\d+\.\d\d slowest_relaxation_share=\d\.\d\d\d$", origins[0]), origins[0]


def test_destinations_that_only_a_walk_or_nothing_reaches(tmp_path, capfd, monkeypatch):
    """Stops without stop times: D lies one footpath from C, where the line ends, so a ride and a walk reach it; E
    lies one footpath from A, where the line only starts, and F has no footpath, so nothing reaches either. Both
    engines agree, and the McRAPTOR counters still show a search for a destination nothing reaches."""
    model = Model({"A": (0.0, 0.0), "B": (0.0, 0.01), "C": (0.0, 0.02), "D": (0.0, 0.021), "E": (0.0, -0.001),
                   "F": (0.01, 0.0)}, ["R"], {"ALL": Service(weekdays=(1,) * 7)},
                  [Trip("t", "R", "ALL", ["A", "B", "C"], [(3600, 3600), (3900, 3900), (4200, 4200)])])
    model.footpaths = {("C", "D"): 120, ("D", "C"): 120, ("A", "E"): 60, ("E", "A"): 60}
    net = build_quietly([write_gtfs(tmp_path, model.tables())])
    net.set_transfers(model.footpath_rows())
    net.set_trip_distances([("t", [0.0, 1000.0, 2000.0], "shape_dist")])
    factors = [("t", 100.0)]
    monkeypatch.delenv("PELMOR_MCRAPTOR_PROF", raising=False)
    for cached in (False, True):
        if cached:
            net.compute_mctbtr_transfers(DATE, factors)
        for router in ("raptor", "tbtr"):
            to_d = net.mc_route_between_stops("B", "D", DATE, "01:00:00", factors, router=router)
            assert [(j["arrival"], [leg["type"] for leg in j["legs"]]) for j in to_d] == \
                [(4320, ["access", "transit", "transfer", "egress"])], (router, cached)
            for to in ("E", "F"):
                assert net.mc_route_between_stops("B", to, DATE, "01:00:00", factors, router=router,
                                                  window=3600) == []
    monkeypatch.setenv("PELMOR_MCRAPTOR_PROF", "")
    assert net.mc_route_between_stops("A", "E", DATE, "01:00:00", factors, router="raptor") == []
    err = capfd.readouterr().err
    assert err.startswith("MCRAPTOR-STATS profile ") and " departure_passes=1 " in err and " labels_created=4 " in err


def test_changes_that_tie_are_all_kept(tmp_path):
    """a2 and c1 both leave O at 06:31 and feed b1 at A with 0 g: the changes a2 -> b1 and c1 -> b1 end at Z at the
    same second with the same grams, and the tie's first change is a2's. A query from 06:26 never boards a2 (a1 runs
    earlier, measured alike and cleaner), and no set keeps a1 -> b1 (c1 reaches A earlier with as few grams): only
    c1 -> b1 takes it to Z, so the set must keep both changes of the tie."""
    model = Model({"O": (0.0, 0.0), "A": (0.0, 0.01), "Z": (0.0, 0.02)}, ["R1", "R2", "R3"],
                  {"ALL": Service(weekdays=(1,) * 7)},
                  [Trip("a1", "R1", "ALL", ["O", "A"], [(23400, 23400), (23520, 23520)]),
                   Trip("a2", "R1", "ALL", ["O", "A"], [(23460, 23460), (23580, 23580)]),
                   Trip("b1", "R2", "ALL", ["A", "Z"], [(23640, 23640), (23640, 23640)]),
                   Trip("c1", "R3", "ALL", ["O", "A"], [(23460, 23460), (23460, 23460)])])
    net = build_quietly([write_gtfs(tmp_path, model.tables())])
    net.set_trip_distances([(t, [0.0, 0.0], "shape_dist") for t in ("a1", "a2", "c1")] +
                           [("b1", [0.0, 1000.0], "shape_dist")])
    factors = [("a1", 41.0), ("a2", 802.0), ("b1", 100.0), ("c1", 157.0)]
    want = [(23640, 100.0, 2)]
    assert net.pareto_oracle("O", "Z", DATE, "06:26:00", factors, 1) == want
    for cached in (False, True):
        if cached:
            net.compute_mctbtr_transfers(DATE, factors)
            assert net.mctbtr_transfer_count == 2
        for router in ("raptor", "tbtr"):
            journeys = net.mc_route_between_stops("O", "Z", DATE, "06:26:00", factors, max_transfers=1,
                                                  bucket=FINE, router=router)
            assert [(j["arrival"], j["rides"]) for j in journeys] == [(23640, 2)], (router, cached)


def test_single_pairs_follow_new_distances_and_other_days(tmp_path):
    """Single pairs on one day share what the search derives from the day and the trip distances: new distances
    and another day must not reuse it. Both trips of R start alike (one distance class, so the later, dirtier trip
    is never offered); then the late one gets shorter and cleaner in grams, and it runs on Wednesdays only."""
    model = Model({"A": (0.0, 0.0), "B": (0.0, 0.01)}, ["R"],
                  {"ALL": Service(weekdays=(1,) * 7), "WED": Service(weekdays=(0, 0, 1, 0, 0, 0, 0))},
                  [Trip("early", "R", "ALL", ["A", "B"], [(3600, 3600), (3900, 3900)]),
                   Trip("late", "R", "WED", ["A", "B"], [(3700, 3700), (4000, 4000)])])
    net = build_quietly([write_gtfs(tmp_path, model.tables())])
    net.set_trip_distances([(t, [0.0, 1000.0], "shape_dist") for t in ("early", "late")])
    factors = [("early", 100.0), ("late", 150.0)]

    def rides(date):
        return [(j["arrival"], [leg["trip_id"] for leg in j["legs"] if "trip_id" in leg])
                for j in net.mc_route_between_stops("A", "B", date, "00:00:00", factors, router="raptor")]

    assert rides(DATE) == [(3900, ["early"])]
    net.set_trip_distances([("early", [0.0, 1000.0], "shape_dist"), ("late", [0.0, 500.0], "shape_dist")])
    assert rides(DATE) == [(3900, ["early"]), (4000, ["late"])]
    assert rides("2024-03-07") == [(3900, ["early"])]
    assert rides(DATE) == [(3900, ["early"]), (4000, ["late"])]


# Porto Alegre with 250 m footpaths, straight-line trip distances and a factor on every trip: a whole-day window
# between these two stops runs some 170 departure passes, and the oracle from 0:1186 meets thousands of labels.
INTERRUPTED_QUERY = """
import sys, time
sys.path.insert(0, {tests!r})
import feeds, test_artifact
paths = [test_artifact.Path({tests!r}) / "data" / "poa" / name for name in ("poa_eptc.zip", "poa_trensurb.zip")]
net = feeds.build_quietly(paths)
net.set_transfers(test_artifact.poa_footpaths(net))
net.set_trip_distances(test_artifact.poa_trip_lines(paths, net)[0])
factors = [(t, 40.0 + i % 7 * 10) for i, t in enumerate(sorted(net.trip_ids))]
day = test_artifact.POA_DAY
call = lambda: {call}
after = lambda: len(net.mc_route_between_stops("0:5865", "0:5058", day, "07:00:00", factors))
""" + TIMED_CALL_TWICE
WHOLE_DAY_PAIR = ('net.mc_route_between_stops("0:5417", "0:4860", day, "00:00:00", {}, window=86400, '
                  'bucket=0.125, router={!r})')
# Two origins, each row a whole-day profile on its own worker.
WHOLE_DAY_FRONTIER = ('net.mc_frontier_matrix(["0:5417", "0:543"], ["0:4860", "0:3076"], day, "00:00:00", factors, '
                      '86400, bucket=0.125, router="raptor")')
WHOLE_DAY_LEAST_COST = ('net.least_cost_matrix(["0:5417", "0:543"], day, "00:00:00", 86400, factors, '
                        'to_stops=["0:4860"], candidates="pareto", bucket=0.125, router="raptor")')


# Ctrl-C stops a long search between its departure passes: single queries on the calling thread (McTBTR's set built
# for the call stops too, as every set build does; over every fourth trip's factor, as over all of them it took
# most of a minute), the oracle between the stops it scans, and the rows under way of a matrix whose every row is a
# long profile.
@pytest.mark.parametrize("call", [
    WHOLE_DAY_PAIR.format("factors", "raptor"),
    WHOLE_DAY_PAIR.format("factors[::4]", "tbtr"),
    'net.pareto_oracle("0:1186", "0:6185", day, "07:00:00", factors)',
    WHOLE_DAY_FRONTIER,
    WHOLE_DAY_LEAST_COST,
], ids=["mcraptor", "mctbtr", "oracle", "frontier-rows", "least-cost-rows"])
def test_ctrl_c_stops_a_long_search_between_departure_passes(tmp_path, call):
    script = tmp_path / "interrupted_query.py"
    script.write_text(INTERRUPTED_QUERY.format(tests=str(Path(__file__).resolve().parent), call=call))
    expect_stopped_soon(script)


def test_the_counters_follow_the_environment_a_call_starts_with(tmp_path, capfd, monkeypatch):
    """The variables are read once, as the call starts, on the thread that holds the interpreter: the C library's
    getenv must not race with a Python thread that changes os.environ while the workers run. Such a change takes
    effect at the next call."""
    model = feeds_module.random_model(11, n_stops=150, n_routes=80, trips_per_route=80)
    net = build_quietly([write_gtfs(tmp_path, model.tables())])
    net.set_transfers(model.footpath_rows())
    net.set_trip_distances([(t.id, [500.0 * i for i in range(len(t.stops))], "shape_dist") for t in model.trips])
    factors = [(t.id, 40.0 + i % 7 * 10) for i, t in enumerate(model.trips)]
    stops = [s for s, _, _ in net.stops]

    def call_changing_it_midway(change):
        """A whole-day frontier from every stop (a few hundred ms on the pool); another thread makes the change as
        soon as a mutator is refused, i.e. once the call has released the interpreter to its workers."""
        refused = []

        def change_once_running():
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                try:
                    net.set_transfers([("nowhere", "nowhere", 1, 1.0)])  # refused for the stop while idle
                except KeyError:
                    continue
                except RuntimeError as e:
                    change()
                    refused.append(str(e))
                    return

        other = threading.Thread(target=change_once_running)
        other.start()
        net.mc_frontier_matrix(stops, stops[-2:], "2024-03-04", "00:00:00", factors, 86400, router="tbtr")
        other.join()
        assert refused == ["Already borrowed"]
        return capfd.readouterr().err

    monkeypatch.setenv("PELMOR_MCTBTR_PROF", "")  # restored, whatever the threads leave, when the test ends
    monkeypatch.delenv("PELMOR_MCTBTR_PROF")
    assert call_changing_it_midway(lambda: os.environ.__setitem__("PELMOR_MCTBTR_PROF", "")) == ""
    assert call_changing_it_midway(lambda: os.environ.pop("PELMOR_MCTBTR_PROF")).startswith(
        "MCTBTR-STATS frontier_matrix ")


def test_factor_lists_read_again_where_they_changed(line, tmp_path):
    """A call that gets the rows of the last call back (the same tuples, in order) reuses their conversion and the
    factors looked up for them; anything else must be read again. The second network holds the same trip ids at
    other positions, so factors looked up for one network are wrong for the other."""
    model = Model({"A": (0.0, 0.0), "B": (0.0, 0.01), "C": (0.0, 0.02)}, ["R", "R2"],
                  {"ALL": Service(weekdays=(1,) * 7)},
                  [Trip("late", "R2", "ALL", ["A", "B", "C"], [(3700, 3700), (4000, 4000), (4400, 4400)]),
                   Trip("slow", "R", "ALL", ["A", "B", "C"], [(3660, 3660), (4500, 4500), (5400, 5400)]),
                   Trip("fast", "R", "ALL", ["A", "B", "C"], [(3600, 3600), (3900, 3900), (4200, 4200)])])
    other = build_quietly([write_gtfs(tmp_path, model.tables())])
    other.set_trip_distances([(t, [0.0, 1000.0, 2000.0], "shape_dist") for t in ("fast", "slow", "late")])

    def points(net, factors):
        return [(a, g) for a, g, _ in net.pareto_oracle("A", "B", DATE, "01:00:00", factors)]

    def fresh(rows):  # equal rows in new tuples
        return [(t, f) for t, f in rows]

    rows = list(FACTORS)
    expected = [(3900, 100.0), (4500, 10.0)]
    for net in (line, other, line, other):
        assert points(net, rows) == points(net, fresh(rows)) == expected
        assert points(net, rows) == expected
        assert len(net.mc_route_between_stops("A", "B", DATE, "01:00:00", rows)) == 2
    rows[0] = ("fast", 200.0)  # changed in place
    assert points(line, rows) == [(3900, 200.0), (4000, 150.0), (4500, 10.0)]
    assert len(line.mc_route_between_stops("A", "B", DATE, "01:00:00", rows)) == 3
    rows.append(("late", 5.0))  # a later row wins
    assert points(line, rows) == [(3900, 200.0), (4000, 5.0)]
    rows.pop()  # shorter again
    assert points(line, rows) == [(3900, 200.0), (4000, 150.0), (4500, 10.0)]
    assert points(line, tuple(rows)) == points(line, tuple(rows[::-1])) == points(line, rows)
    assert points(line, rows[:1]) == [(3900, 200.0)]

    class Drifting:  # a factor that converts to another value each time
        value = 100.0

        def __float__(self):
            Drifting.value += 1.0
            return Drifting.value

    drifting = [("fast", Drifting()), ("slow", 10.0)]
    assert points(line, drifting) == [(3900, 101.0), (4500, 10.0)]
    assert points(line, drifting) == [(3900, 102.0), (4500, 10.0)]

    # A bad row after the rows of the last call fails as it would in new rows, and leaves nothing behind.
    assert points(line, rows) == [(3900, 200.0), (4000, 150.0), (4500, 10.0)]
    errors = []
    for bad in (rows + [("late", "x")], fresh(rows) + [("late", "x")], rows + [("late",)]):
        with pytest.raises((TypeError, ValueError)) as e:
            points(line, bad)
        errors.append(str(e.value))
    assert errors[0] == errors[1] and errors[2] == "expected tuple of length 2, but got tuple of length 1"
    assert points(line, rows) == [(3900, 200.0), (4000, 150.0), (4500, 10.0)]


def test_single_pair_options(line):
    # Slack lets the slow trip in beside a faster, cleaner-or-equal option; bans and penalties steer.
    # At bucket 25 the walk after the slow trip (5700, 10 g) shares key 0 with the slow trip to C (5400, 20 g).
    both = line.mc_route_between_stops("A", "C", DATE, "01:00:00", FACTORS)
    assert [(j["arrival"], j["rides"]) for j in both] == [(4200, 1), (5100, 1), (5400, 1)]
    assert [j["arrival"] for j in line.mc_route_between_stops(*ARGS, banned_routes=["R"])] == [4400, 5200]
    assert line.mc_route_between_stops(*ARGS, banned_routes=["R", "R2"]) == []
    # A penalty counts as extra arrival time: R's journeys now lose to R2's unless cleaner.
    assert [j["arrival"] for j in line.mc_route_between_stops(*ARGS, route_penalties=[("R", 2000)])] == \
        [4400, 5100, 5200, 5400]
    # A window of 0 has no pass.
    assert line.mc_route_between_stops("A", "C", DATE, "01:00:00", FACTORS, window=0) == []
    # max_slower 0: only what arrives with the fastest of its pass.
    assert [j["arrival"] for j in line.mc_route_between_stops("A", "C", DATE, "01:00:00", FACTORS,
                                                               max_slower=0)] == [4200]
    oracle = line.pareto_oracle("A", "C", DATE, "01:00:00", FACTORS)
    assert oracle == [(4200, 200.0, 1), (5100, 100.0, 1), (5400, 20.0, 1), (5700, 10.0, 1)]
    assert line.pareto_oracle("A", "C", DATE, "01:00:00", [("nobody", 1.0)]) == []


ARGS = ("A", "C", DATE, "01:00:00", FACTORS)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"bucket": 0.0, "router": "x"}, ValueError, "bucket must be a positive number of grams"),
    ({"bucket": -0.0}, ValueError, "bucket must be a positive number of grams"),
    ({"bucket": math.nan}, ValueError, "bucket must be a positive number of grams"),
    ({"router": "TBTR", "slack": -1.0}, ValueError, "router must be 'auto', 'raptor', or 'tbtr', not \"TBTR\""),
    ({"slack": -1e-300, "max_options": 0}, ValueError, "slack must be a non-negative number of seconds"),
    ({"slack": math.inf}, ValueError, "slack must be a non-negative number of seconds"),
    ({"max_options": 0, "router": "tbtr", "slack": 1.0}, ValueError, "max_options must be a positive integer"),
    ({"router": ""}, ValueError, "router must be 'auto', 'raptor', or 'tbtr', not \"\""),
    ({"max_options": 2**64}, OverflowError, "out of range integral type conversion attempted"),
    ({"max_options": -1}, OverflowError, "can't convert negative int to unsigned"),
    ({"router": "tbtr", "slack": 0.5, "banned_routes": ["R"]}, ValueError,
     "relaxed candidates (slack > 0) require router='raptor'"),
    ({"router": "tbtr", "route_penalties": [("R", 1)], "max_slower": 1}, ValueError,
     "route bans/penalties (diverse candidates) require router='raptor'"),
    ({"max_slower": 0, "banned_routes": ["R"]}, ValueError, "max_slower requires strict pareto candidates"),
    ({"slack": 0.4, "max_slower": 0}, ValueError, "max_slower requires strict pareto candidates"),
])
def test_stops_form_checks_in_order(line, kwargs, error, text):
    with pytest.raises(error) as e:
        line.mc_route_between_stops(*ARGS, **kwargs)
    assert text in str(e.value)


def test_accepted_edges_and_later_checks(line):
    # "auto" with a slack is not refused; -0.0 is strict; the smallest subnormal bucket is a bucket.
    assert line.mc_route_between_stops(*ARGS, slack=0.5)
    assert line.mc_route_between_stops(*ARGS, slack=-0.0, max_slower=0)
    assert line.mc_route_between_stops(*ARGS, bucket=5e-324)
    assert line.mc_route_between_stops(*ARGS, max_options=1) and line.mc_route_between_stops(*ARGS, max_options=2**64 - 1)
    with pytest.raises(KeyError, match="unknown stop_id 'Z'"):
        line.mc_route_between_stops("Z", "Y", "bad date", "bad", FACTORS)
    with pytest.raises(ValueError, match="invalid time 'bad'"):
        line.mc_route_between_stops("A", "C", "bad date", "bad", FACTORS)
    with pytest.raises(ValueError, match="invalid date 'bad date'"):
        line.mc_route_between_stops("A", "C", "bad date", "01:00:00", FACTORS)
    with pytest.raises(TypeError, match="argument 'factors'"):
        line.mc_route_between_stops("A", "C", DATE, "01:00:00", "fast")
    with pytest.raises(OverflowError):
        line.mc_route_between_stops(*ARGS, max_transfers=256)
    # The trip-based engine is built only after the date checked out.
    with pytest.raises(ValueError, match="invalid date"):
        line.mc_frontier_table(["A"], ["C"], "2024-13-01", "01:00:00", FACTORS, 60, router="tbtr")


def pair(tmp_path):
    """A -> C on two trips leaving together: "dirty" arrives one second after "clean" and emits more."""
    model = Model({"A": (0.0, 0.0), "C": (0.0, 0.01)}, ["R1", "R2"], {"ALL": Service(weekdays=(1,) * 7)},
                  [Trip("clean", "R1", "ALL", ["A", "C"], [(3600, 3600), (4200, 4200)]),
                   Trip("dirty", "R2", "ALL", ["A", "C"], [(3600, 3600), (4201, 4201)])])
    net = build_quietly([write_gtfs(tmp_path / "pair", model.tables())])
    net.set_trip_distances([(t, [0.0, 1000.0], "shape_dist") for t in ("clean", "dirty")])
    return net, [("clean", 10.0), ("dirty", 100.0)]


def test_slack_is_rounded_to_whole_seconds(tmp_path):
    # The dirty trip stays beside the clean one only when the slack passes one second: 1.5 rounds to 2, 1.4 to 1.
    net, factors = pair(tmp_path)
    arrivals = lambda slack: sorted(j["arrival"] for j in net.mc_route_between_stops(
        "A", "C", DATE, "01:00:00", factors, slack=slack))
    assert arrivals(1.5) == [4200, 4201]
    assert arrivals(1.4) == arrivals(0.0) == [4200]
    # A slack keeps "auto" on the round-based engine even when a trip-based set is cached for the query.
    net.compute_mctbtr_transfers(DATE, factors)
    assert arrivals(1.5) == [4200, 4201]


def test_single_pair_journeys_carry_geometries_by_default_and_frontier_matrices_on_request(tmp_path):
    net, factors = pair(tmp_path)
    net.set_leg_geometries([([0.0, 0.01], [0.0, 0.0], [0.0, 1000.0])], [("clean", 0, [0.0, 1000.0]),
                                                                        ("dirty", 0, [0.0, 1000.0])])
    geometries = lambda **kw: [leg["geometry"] is not None for j in net.mc_route_between_stops(
        "A", "C", DATE, "01:00:00", factors, **kw) for leg in j["legs"] if leg["type"] == "transit"]
    assert geometries() == geometries(geometries=True) == [True]
    assert geometries(geometries=False) == [False]
    # The frontier matrix draws them only on request.
    drawn = lambda **kw: [leg["geometry"] is not None for j in net.mc_frontier_matrix(
        ["A"], ["C"], DATE, "01:00:00", factors, 60, **kw)[0][0] for leg in j["legs"] if leg["type"] == "transit"]
    assert drawn() == drawn(geometries=False) == [False]
    assert drawn(geometries=True) == [True]


def test_frontier_and_oracle_checks_in_order(line, tmp_path):
    f = ["A"], ["C"], DATE, "01:00:00", FACTORS
    for call, text in [
        (lambda: line.mc_frontier_matrix(*f, 0, bucket=-1.0), "bucket must be a positive number of grams"),
        (lambda: line.mc_frontier_matrix(*f, 0, router="no"), "router must be 'auto', 'raptor', or 'tbtr', not \"no\""),
        (lambda: line.mc_frontier_table(*f, 0), "window must be a positive number of seconds"),
        (lambda: line.mc_frontier_matrix(*f, 60, geometries=True),
         "no leg geometries installed; build the network with leg geometries enabled"),
        (lambda: line.mc_frontier_matrix(*f, 60, geometries=np.bool_(True)),
         "no leg geometries installed; build the network with leg geometries enabled"),
    ]:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == text
    # A NumPy False asks for no geometries, as False does.
    assert line.mc_frontier_matrix(*f, 60, geometries=np.bool_(False)) == line.mc_frontier_matrix(*f, 60)
    with pytest.raises(KeyError, match="unknown stop_id 'X'"):
        line.mc_frontier_table(["A", "X"], ["Y"], DATE, "bad", FACTORS, 60)
    with pytest.raises(KeyError, match="unknown stop_id 'Y'"):
        line.mc_frontier_table(["A"], ["Y"], DATE, "bad", FACTORS, 60)
    bare = build_quietly([write_gtfs(tmp_path / "bare", Model(
        {"A": (0.0, 0.0), "C": (0.0, 0.01)}, ["R"], {"ALL": Service(weekdays=(1,) * 7)},
        [Trip("t", "R", "ALL", ["A", "C"], [(0, 0), (60, 60)])]).tables())])
    no_distances = "no trip distances installed; build the network with trip distances enabled"
    for call in [lambda: bare.pareto_oracle("X", "Y", DATE, "bad", FACTORS),
                 lambda: bare.mc_frontier_table(["X"], ["C"], DATE, "01:00:00", FACTORS, 60),
                 lambda: bare.mc_route_between_stops("X", "C", DATE, "01:00:00", FACTORS)]:
        with pytest.raises(ValueError, match=no_distances):
            call()
    with pytest.raises(KeyError, match="unknown stop_id 'X'"):
        line.pareto_oracle("X", "Y", "bad", "bad", FACTORS)
    with pytest.raises(ValueError, match="invalid time"):
        line.pareto_oracle("A", "C", "bad", "bad", FACTORS)
    with pytest.raises(OverflowError):
        line.pareto_oracle("A", "C", DATE, "01:00:00", FACTORS, 256)


def test_coordinates_form_checks(line):
    base = ((0.0, 0.0), (0.0, 0.02), DATE, "01:00:00", FACTORS)
    with pytest.raises(ValueError, match="^route slacks, bans and penalties require router='raptor'$"):
        line.mc_route_between_coordinates(*base, slack=0.5, router="tbtr")
    for diverse in (dict(banned_routes=["R"]), dict(route_penalties=[("R", 60)])):
        with pytest.raises(ValueError, match="^route slacks, bans and penalties require router='raptor'$"):
            line.mc_route_between_coordinates(*base, router="tbtr", **diverse)
    with pytest.raises(ValueError, match="^no street network installed; build the network with an OSM extract$"):
        line.mc_route_between_coordinates(*base)
    with pytest.raises(ValueError, match="^expected tuple of length 2, but got tuple of length 3$"):
        line.mc_route_between_coordinates((0.0, 0.0, 1.0), *base[1:])
    with pytest.raises(TypeError, match="argument 'origin'"):
        line.mc_route_between_coordinates([0.0, 0.0], *base[1:])


def test_journeys_of_many_rides_are_not_cut(tmp_path):
    # Four one-hop trips in a row: the trip-based search must count rides to the destination past two.
    stops = ["O", "A", "B", "C", "Z"]
    model = Model({s: (0.0, 0.01 * i) for i, s in enumerate(stops)}, ["R"], {"ALL": Service(weekdays=(1,) * 7)},
                  [Trip(f"h{i}", "R", "ALL", stops[i:i + 2], [(3600 + 600 * i, 3600 + 600 * i),
                                                              (3900 + 600 * i, 3900 + 600 * i)]) for i in range(4)])
    net = build_quietly([write_gtfs(tmp_path, model.tables())])
    net.set_trip_distances([(f"h{i}", [0.0, 1000.0], "shape_dist") for i in range(4)])
    factors = [(f"h{i}", 1.0) for i in range(4)]
    for router in ("raptor", "tbtr"):
        journeys = net.mc_route_between_stops("O", "Z", DATE, "01:00:00", factors, bucket=FINE, router=router)
        assert [(j["arrival"], j["rides"]) for j in journeys] == [(5700, 4)], router
