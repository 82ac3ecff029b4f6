"""Travel-cost and least-cost matrices between stops: the fare tables of the `fares` dict, the cost columns, both
engines, and every cell checked against the journeys route_between_stops returns for its pair, priced here."""
import datetime as dt
import math
import random
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import fares_poa
import feeds
from feeds import hms

NO_ZONE = NO_TYPE = 4294967295
DAYS = [dt.date(2024, 3, 4), dt.date(2024, 3, 9)]
COLUMNS = ["from", "to", "travel_time", "rides", "transit_distance", "walk_distance", "emissions", "fare"]
POA = Path(__file__).resolve().parent / "data" / "poa"


# --- Reference fare pricing, from the rides of a journey in order -------------------------------------------------

def min_ignoring_nan(held, candidate):
    return candidate if math.isnan(held) or candidate < held else held


def price_zones(tables, rides):
    if not rides:
        return 0.0
    zone_of = tables["stop_zone"]
    sets = []
    for r in rides:
        a, b = zone_of[r["board"]], zone_of[r["alight"]]
        if NO_ZONE in (a, b):
            return math.nan
        sets.append((1 << a) | (1 << b))
    n = len(rides)
    best = [math.nan] * n + [0.0]
    for c in range(n - 1, -1, -1):
        e = math.nan
        for price, zones, limit, extra in tables["products"]:
            if sets[c] & ~zones:
                continue
            end = c
            while end + 1 < n:
                j = end + 1
                elapsed = float((rides[j]["time"] - rides[c]["time"]) % 2**32)
                if sets[j] & ~zones or not elapsed <= limit or j - c > extra:
                    break
                end = j
            for k in range(c, end + 1):
                e = min_ignoring_nan(e, price + best[k + 1])
        best[c] = e
    return best[0]


def price_routes(tables, rides):
    if not rides:
        return 0.0
    types, fares = tables["route_type"], tables["route_fare"]
    count = len(tables["unlimited_transfers"])
    first = rides[0]
    if types[first["route"]] == NO_TYPE:
        return math.nan
    prev_type, prev_route, prev_full = types[first["route"]], first["route"], fares[first["route"]]
    last_time, used, total = first["time"], 0, fares[first["route"]]
    for r in rides[1:]:
        t = types[r["route"]]
        if t == NO_TYPE:
            return math.nan
        f = fares[r["route"]]
        p, prev_full = prev_full, f
        discount = True
        if t == prev_type:
            if tables["unlimited_transfers"][t]:
                prev_route = r["route"]
                continue
            pair = tables["pair_fare"][t * count + t]
            if not tables["allow_same_route"][t] and r["route"] == prev_route:
                discount = False
        else:
            pair = tables["pair_fare"][prev_type * count + t]
            prev_type = t
        if (discount and used < tables["max_discounted_transfers"] and not math.isnan(pair)
                and float(r["time"] - last_time) <= tables["transfer_allowance"]):
            cost, used = pair - p, used + 1
        else:
            cost = f
        total += cost
        last_time, prev_route = r["time"], r["route"]
    return math.nan if math.isnan(total) else min_ignoring_nan(total, tables["fare_cap"])


class Pricer:
    """Prices journey dicts of one network: its stop and route indices, trip factors and fare tables."""

    def __init__(self, net, factors, tables):
        self.stop = {s: i for i, (s, _, _) in enumerate(net.stops)}
        self.route = {r: i for i, (r, _, _) in enumerate(net.routes)}
        self.factors = dict(factors)
        self.tables = tables

    def costs(self, journey, departure):
        """(travel_time, rides, transit_distance, walk_distance, emissions, fare), summed from the last leg back
        to the first as the engines do."""
        legs = journey["legs"]
        rides = [leg for leg in legs if leg["type"] == "transit"]
        transit = walk = emissions = 0.0
        for leg in reversed(legs):
            if leg["type"] == "transit":
                transit += leg["distance"]
                emissions += leg["distance"] / 1000 * self.factors.get(leg["trip_id"], math.nan)
            elif leg["type"] == "transfer":
                walk += leg["distance"]
        fare = math.nan
        if self.tables is not None:
            legs = [{"route": self.route[r["route_id"]], "board": self.stop[r["board_stop"]],
                     "alight": self.stop[r["alight_stop"]], "time": r["departure"]} for r in rides]
            fare = (price_zones if "stop_zone" in self.tables else price_routes)(self.tables, legs)
        return (journey["arrival"] - departure, len(rides), transit, walk, emissions, fare)


# --- Random networks with distances, factors and fares ------------------------------------------------------------

def random_route_fares(rng, routes):
    count = rng.randint(1, 3)
    return {
        "route_type": [NO_TYPE if rng.random() < 0.1 else rng.randrange(count) for _ in routes],
        "route_fare": [math.nan if rng.random() < 0.05 else rng.randint(4, 20) / 4 for _ in routes],
        "unlimited_transfers": [rng.random() < 0.3 for _ in range(count)],
        "allow_same_route": [rng.random() < 0.5 for _ in range(count)],
        "pair_fare": [math.nan if rng.random() < 0.2 else rng.randint(4, 30) / 4 for _ in range(count * count)],
        "max_discounted_transfers": rng.randint(0, 2),
        "transfer_allowance": rng.choice([600.0, 1800, 3600, math.nan]),  # an int for a float field is accepted
        "fare_cap": rng.choice([math.nan, math.inf, 6.0, 9.5]),
    }


def random_zone_fares(rng, stop_count):
    zones = 4
    products = [(rng.randint(4, 20) / 4, rng.randrange(1, 1 << zones), rng.choice([900.0, 3600.0, -1.0]),
                 rng.randint(0, 2)) for _ in range(4)]
    products.append((12.0, (1 << zones) - 1 | 1 << 127, 7200.0, 0))  # covers every ride, one at a time
    return {"stop_zone": [NO_ZONE if rng.random() < 0.05 else rng.randrange(zones) for _ in range(stop_count)],
            "products": products}


@pytest.fixture(scope="module")
def cost_networks(tmp_path_factory):
    out = []
    for seed in range(4):
        rng = random.Random(500 + seed)
        # Few footpaths on half of them: more journeys change at a stop, so more fares combine rides.
        model = feeds.random_model(500 + seed, n_stops=14, n_routes=8, trips_per_route=40, with_footpaths=seed < 2)
        path = feeds.write_gtfs(tmp_path_factory.mktemp(f"c{seed}"), model.tables())
        net = feeds.build_quietly([path])
        net.set_transfers(model.footpath_rows())
        rows = []
        for t in model.trips:
            d = [0.0]
            for _ in t.stops[1:]:
                d.append(d[-1] + rng.randint(1, 8000) / 4)  # exact in 32-bit floats
            rows.append((t.id, d, "crow_fly"))
        net.set_trip_distances(rows)
        # Trips of one route without a factor: the emissions of journeys riding them are NaN.
        factors = [(t, rng.uniform(5.0, 120.0)) for t, r in net.trips if r != "R0"]
        tables = random_route_fares(rng, net.routes) if seed % 2 == 0 else random_zone_fares(rng, net.stop_count)
        out.append((model, net, factors, tables))
    return out


def records(result):
    return [tuple(result[k][i].item() for k in COLUMNS) for i in range(len(result["from"]))]


def same(a, b):
    return all(x == y or (isinstance(x, float) and math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


def assert_same_columns(a, b):
    assert list(a) == list(b)
    for k in a:
        if isinstance(a[k], list):
            assert a[k] == b[k], k
        else:
            assert a[k].dtype == b[k].dtype and np.array_equal(a[k], b[k], equal_nan=a[k].dtype.kind == "f"), k


# --- Travel-cost matrix ---------------------------------------------------------------------------------------------

def test_travel_costs_of_both_engines_equal_the_priced_journeys(cost_networks):
    for _, net, factors, tables in cost_networks:
        pricer = Pricer(net, factors, tables)
        stops = [s for s, _, _ in net.stops]
        for day in DAYS:
            for departure, max_transfers in [(7 * 3600, 3), (16 * 3600 + 900, 1)]:
                args = (stops, day.isoformat(), hms(departure), factors, max_transfers)
                raptor = net.travel_cost_matrix(*args, router="raptor", fares=tables)
                assert_same_columns(raptor, net.travel_cost_matrix(*args, router="tbtr", fares=tables))
                got = {(f, t): rec for f, t, *rec in records(raptor)}
                assert len(got) == len(raptor["from"])
                for i, origin in enumerate(stops):
                    for j, target in enumerate(stops):
                        if i == j:
                            want = (0, 0, 0.0, 0.0, 0.0, 0.0)
                        else:
                            journeys = net.route_between_stops(origin, target, day.isoformat(), hms(departure),
                                                               max_transfers=max_transfers, geometries=False)
                            if not journeys:
                                assert (i, j) not in got
                                continue
                            best = min(journeys, key=lambda x: (x["arrival"], x["rides"]))
                            want = pricer.costs(best, departure)
                        assert same(got[i, j], want), (origin, target, got[i, j], want)


def test_cost_columns_targets_and_geometries(cost_networks):
    _, net, factors, tables = cost_networks[0]
    stops = [s for s, _, _ in net.stops]
    day = DAYS[0].isoformat()
    full = net.travel_cost_matrix(stops[:4], day, "07:00:00", factors)
    assert list(full) == COLUMNS
    assert [full[k].dtype for k in COLUMNS] == [np.uint32] * 4 + [np.float64] * 4
    assert np.isnan(full["fare"]).all()  # no fare tables
    # Targets in the order given, duplicates kept; rows of origins that reach nothing still advance "from".
    targets = [stops[5], stops[2], stops[5], stops[0]]
    some = net.travel_cost_matrix(stops[:4], day, "07:00:00", factors, to_stops=targets)
    index = {s: i for i, s in enumerate(stops)}
    want = [r for o in range(4) for t in targets for r in records(full) if r[0] == o and r[1] == index[t]]
    assert len(records(some)) == len(want) and all(map(same, records(some), want))
    assert net.travel_cost_matrix([], day, "07:00:00", factors)["from"].shape == (0,)
    # Geometries: no leg geometries installed, so asking for them fails before the stops are looked at.
    with pytest.raises(ValueError, match="^no leg geometries installed; build the network with leg geometries"):
        net.travel_cost_matrix(["nowhere"], day, "07:00:00", factors, geometries=True)


def test_both_matrices_allow_seven_transfers_by_default(tmp_path):
    # A chain of nine rides, each leaving after the last arrives: the ninth needs an eighth transfer.
    from test_streets import build
    net = build(tmp_path, {f"S{i}": (0.0, 0.001 * i) for i in range(10)},
                [(f"t{i}", [(f"S{i}", f"{8 + i // 6:02d}:{i % 6 * 10:02d}:00"),
                            (f"S{i + 1}", f"{8 + i // 6:02d}:{i % 6 * 10 + 5:02d}:00")]) for i in range(9)])
    net.set_trip_distances([(f"t{i}", [0.0, 100.0], "crow_fly") for i in range(9)])
    factors = [(f"t{i}", 1.0) for i in range(9)]
    for call in (lambda **kw: net.travel_cost_matrix(["S0"], "2024-03-04", "08:00:00", factors, **kw),
                 lambda **kw: net.least_cost_matrix(["S0"], "2024-03-04", "08:00:00", 60, factors, **kw)):
        assert call()["rides"].tolist() == list(range(9))
        assert call(max_transfers=8)["rides"].tolist() == list(range(10))


def test_geometries_are_wkb_per_ride_and_empty_without_rides(tmp_path):
    stops = {"A": (0.0, 0.0), "B": (0.0, 0.01), "C": (0.0, 0.02)}
    wk = feeds.Service(weekdays=(1, 1, 1, 1, 1, 0, 0))
    model = feeds.Model(stops, ["R1", "R2"], {"WK": wk}, [
        feeds.Trip("T1", "R1", "WK", ["A", "B"], [(28800, 28800), (29400, 29400)]),
        feeds.Trip("T2", "R2", "WK", ["B", "C"], [(29700, 29700), (30300, 30300)]),
    ])
    net = feeds.build_quietly([feeds.write_gtfs(tmp_path / "g", model.tables())])
    net.set_trip_distances([("T1", [0.0, 1000.0], "crow_fly"), ("T2", [0.0, 500.0], "crow_fly")])
    net.set_leg_geometries([([0.0, 0.01], [0.0, 0.0], [0.0, 1000.0]), ([0.01, 0.02], [0.0, 0.0], [0.0, 500.0])],
                           [("T1", 0, [0.0, 1000.0]), ("T2", 1, [0.0, 500.0])])
    fares = {"route_type": [0, 0], "route_fare": [2, 2.5], "unlimited_transfers": [False],
             "allow_same_route": [True], "pair_fare": [3.0], "max_discounted_transfers": 1,
             "transfer_allowance": 1800, "fare_cap": math.nan}
    out = net.travel_cost_matrix(["A"], "2024-03-04", "08:00:00", [("T1", 10.0), ("T2", 20.0)], geometries=True,
                                 fares=fares)
    assert list(out) == COLUMNS + ["geometry"]
    # The second ride leaves 900 s after the first: the pair fare 3.0 replaces the first fare of 2.0.
    assert records(out) == [(0, 0, 0, 0, 0.0, 0.0, 0.0, 0.0), (0, 1, 600, 1, 1000.0, 0.0, 10.0, 2.0),
                            (0, 2, 1500, 2, 1500.0, 0.0, 20.0, 3.0)]
    empty, one, two = out["geometry"]
    assert empty == bytes([1, 5, 0, 0, 0, 0, 0, 0, 0])
    assert one[:9] == bytes([1, 5, 0, 0, 0, 1, 0, 0, 0]) and two[5:9] == bytes([2, 0, 0, 0])


# --- Least-cost matrix ----------------------------------------------------------------------------------------------

def test_least_cost_cells_of_both_engines_equal_the_best_priced_window_journey(cost_networks):
    rng = random.Random(7)
    for _, net, factors, tables in cost_networks:
        pricer = Pricer(net, factors, tables)
        stops = [s for s, _, _ in net.stops]
        for day in DAYS:
            for objective in ["emissions", "fare"]:
                departure, window, max_transfers = 7 * 3600 + rng.randrange(3600), 5400, 2
                budget = rng.choice([None, 1800, 4000])
                args = (stops, day.isoformat(), hms(departure), window, factors, objective, tables, budget,
                        max_transfers)
                raptor = net.least_cost_matrix(*args, router="raptor")
                assert_same_columns(raptor, net.least_cost_matrix(*args, router="tbtr"))
                got = {(f, t): rec for f, t, *rec in records(raptor)}
                at = 4 if objective == "emissions" else 5  # position of the objective in a priced record
                for i, origin in enumerate(stops):
                    for j, target in enumerate(stops):
                        if i == j:
                            candidates = [(0, 0, 0.0, 0.0, 0.0, 0.0)]
                        else:
                            journeys = net.route_between_stops(origin, target, day.isoformat(), hms(departure),
                                                               max_transfers=max_transfers, window=window,
                                                               geometries=False)
                            candidates = [pricer.costs(x, x["departure"]) for x in journeys]
                        candidates = [c for c in candidates
                                      if not math.isnan(c[at]) and (budget is None or c[0] <= budget)]
                        if not candidates:
                            assert (i, j) not in got, (origin, target)
                            continue
                        best = min(candidates, key=lambda c: (c[at], c[0]))
                        cell = got[i, j]
                        assert (cell[at], cell[0]) == (best[at], best[0]), (origin, target, cell, best)


def round_half_away(x):
    return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)


def test_pareto_candidates_of_both_engines_equal_the_cleanest_window_journey(tmp_path):
    """Per pair, the record of candidates="pareto" is the lowest-grams journey within the budget (the shorter on
    equal grams) of mc_route_between_stops over the window, grams priced here ride by ride (rounded to the
    microgram); bucket 0.125 keeps every sum exact. Negative factors, a stop listed twice, both engines, the cached
    McTBTR set."""
    from test_frontiers import DATE, FINE, random_feed
    checked = 0
    for seed in range(6):
        model, distances, factors = random_feed(seed, negative=seed % 3 == 0)
        net = feeds.build_quietly([feeds.write_gtfs(tmp_path / f"p{seed}", model.tables())])
        net.set_transfers(model.footpath_rows())
        net.set_trip_distances(distances)
        factor_of = dict(factors)
        stops = list(model.stops)
        index = {sid: k for k, (sid, _, _) in enumerate(net.stops)}
        rng = random.Random(4000 + seed)
        departure = rng.randrange(6 * 3600, 7 * 3600, 60)
        hh = f"{departure // 3600:02d}:{departure // 60 % 60:02d}:00"
        targets = stops + stops[:1]
        for window, budget in ((1, None), (1800, None), (1800, 900)):
            kw = dict(budget=budget, max_transfers=3, to_stops=targets, candidates="pareto", bucket=FINE)
            got = {router: records(net.least_cost_matrix(stops, DATE, hh, window, factors, router=router, **kw))
                   for router in ("raptor", "tbtr")}
            assert [r[:4] + r[6:7] for r in got["raptor"]] == [r[:4] + r[6:7] for r in got["tbtr"]], seed
            expected = []
            for i, a in enumerate(stops):
                for b in targets:
                    best = (0.0, 0) if a == b else None  # the origin is reached at once
                    for j in net.mc_route_between_stops(a, b, DATE, hh, factors, window=window, max_transfers=3,
                                                        bucket=FINE, geometries=False):
                        grams = 0.0
                        for leg in j["legs"]:
                            if leg["type"] == "transit":
                                grams = round_half_away((grams + leg["distance"] / 1000.0 *
                                                         factor_of[leg["trip_id"]]) * 1e6) / 1e6
                        time = j["arrival"] - j["departure"]
                        if budget is None or time <= budget:
                            best = min(best or (grams, time), (grams, time))
                    if best is not None:
                        expected.append((i, index[b], best[1], best[0]))
            assert [(r[0], r[1], r[2], r[6]) for r in got["raptor"]] == expected, (seed, window, budget)
            checked += len(expected)
        # The cached set answers "auto" as a set built for the call does.
        net.compute_mctbtr_transfers(DATE, factors)
        cached = records(net.least_cost_matrix(stops, DATE, hh, 1800, factors, **kw))
        assert [r[:7] for r in cached] == [r[:7] for r in got["tbtr"]]  # fares are NaN without tables
    assert checked > 100


def test_least_cost_records_walk_the_footpath_between_rides(tmp_path):
    # A -> B by T1, 150.5 m on foot to C, C -> D by T2: both candidate kinds on both engines count the walk.
    stops = {"A": (0.0, 0.0), "B": (0.0, 0.01), "C": (0.0, 0.02), "D": (0.0, 0.03)}
    wk = feeds.Service(weekdays=(1, 1, 1, 1, 1, 0, 0))
    model = feeds.Model(stops, ["R1", "R2"], {"WK": wk}, [
        feeds.Trip("T1", "R1", "WK", ["A", "B"], [(28800, 28800), (29400, 29400)]),
        feeds.Trip("T2", "R2", "WK", ["C", "D"], [(29700, 29700), (30300, 30300)]),
    ])
    net = feeds.build_quietly([feeds.write_gtfs(tmp_path / "w", model.tables())])
    net.set_transfers([("B", "C", 120, 150.5)])
    net.set_trip_distances([("T1", [0.0, 1000.0], "crow_fly"), ("T2", [0.0, 500.0], "crow_fly")])
    for candidates in ["time", "pareto"]:
        for router in ["raptor", "tbtr"]:
            out = net.least_cost_matrix(["A"], "2024-03-04", "08:00:00", 600, [("T1", 10.0), ("T2", 20.0)],
                                        to_stops=["D"], candidates=candidates, router=router)
            (rec,) = records(out)
            assert same(rec, (0, 3, 1500, 2, 1500.0, 150.5, 20.0, math.nan)), (candidates, router, rec)


def test_budget_and_ties(tmp_path):
    # A fast ride that emits much and a later, slow one that emits little (both candidates: neither departs later
    # and arrives earlier), then two rides a minute apart with equal emissions and travel times.
    stops = {"A": (0.0, 0.0), "B": (0.0, 0.01), "C": (0.0, 0.02), "D": (0.0, 0.03)}
    wk = feeds.Service(weekdays=(1, 1, 1, 1, 1, 0, 0))
    model = feeds.Model(stops, ["F", "S", "E"], {"WK": wk}, [
        feeds.Trip("Fast", "F", "WK", ["A", "B"], [(28800, 28800), (29400, 29400)]),
        feeds.Trip("Slow", "S", "WK", ["A", "B"], [(29100, 29100), (31500, 31500)]),
        feeds.Trip("E1", "E", "WK", ["C", "D"], [(28800, 28800), (29400, 29400)]),
        feeds.Trip("E2", "E", "WK", ["C", "D"], [(28860, 28860), (29460, 29460)]),
    ])
    net = feeds.build_quietly([feeds.write_gtfs(tmp_path / "b", model.tables())])
    net.set_trip_distances([(t, [0.0, 1000.0], "crow_fly") for t in ["Fast", "Slow", "E1"]] +
                           [("E2", [0.0, 500.0], "crow_fly")])
    factors = [("Fast", 100.0), ("Slow", 10.0), ("E1", 50.0), ("E2", 100.0)]

    def cell(origin, target, budget, window=600):
        out = net.least_cost_matrix([origin], "2024-03-04", "08:00:00", window, factors, budget=budget,
                                    to_stops=[target])
        return [(r[2], r[3], r[6]) for r in records(out)]

    assert cell("A", "B", None) == [(2400, 1, 10.0)]
    assert cell("A", "B", 2400) == [(2400, 1, 10.0)]  # the budget itself qualifies
    assert cell("A", "B", 2399) == [(600, 1, 100.0)]
    assert cell("A", "B", 599) == []
    # Equal emissions and travel time: the later departure (E2, 500 m), found first, stays.
    for router, candidates in (("tbtr", "time"), ("raptor", "pareto"), ("tbtr", "pareto")):
        out = net.least_cost_matrix(["C"], "2024-03-04", "08:00:00", 600, factors, to_stops=["D"], router=router,
                                    candidates=candidates)
        (rec,) = records(out)
        assert same(rec, (0, 3, 600, 1, 500.0, 0.0, 50.0, math.nan)), (router, candidates)
    # With the fare objective a target reached only on routes without a fare type is absent.
    types = {"F": NO_TYPE, "S": 0, "E": 0}
    fares = {"route_type": [types[r] for r, _, _ in net.routes], "route_fare": [2.0] * 3,
             "unlimited_transfers": [False],
             "allow_same_route": [False], "pair_fare": [math.nan], "max_discounted_transfers": 0,
             "transfer_allowance": 0.0, "fare_cap": math.nan}
    out = net.least_cost_matrix(["A"], "2024-03-04", "08:00:00", 600, factors, "fare", fares, budget=2399)
    assert [(r[1], r[7]) for r in records(out)] == [(0, 0.0)]
    out = net.least_cost_matrix(["A"], "2024-03-04", "08:00:00", 600, factors, "fare", fares)
    assert [(r[1], r[2], r[7]) for r in records(out)] == [(0, 0, 0.0), (1, 2400, 2.0)]


def test_pareto_candidates_bucket_25_grams_by_default(tmp_path):
    # Both rides leave A at 08:00: the slow one (2 g) shares the fast one's bucket (24 g) unless buckets are
    # narrower, and only then is it a candidate.
    from test_streets import build
    net = build(tmp_path, {"A": (0.0, 0.0), "M": (0.0, 0.005), "B": (0.0, 0.01)},
                [("F", [("A", "08:00:00"), ("B", "08:10:00")]),
                 ("S", [("A", "08:00:00"), ("M", "08:20:00"), ("B", "08:40:00")])])
    net.set_trip_distances([("F", [0.0, 1000.0], "crow_fly"), ("S", [0.0, 500.0, 1000.0], "crow_fly")])
    for kw, want in [({}, (600, 24.0)), (dict(bucket=25.0), (600, 24.0)), (dict(bucket=20.0), (2400, 2.0))]:
        out = net.least_cost_matrix(["A"], "2024-03-04", "08:00:00", 60, [("F", 24.0), ("S", 2.0)], to_stops=["B"],
                                    candidates="pareto", router="raptor", **kw)
        assert [(r[2], r[6]) for r in records(out)] == [want], kw


# --- Fares of a three-ride journey -------------------------------------------------------------------------------
# R1 runs A -> B at 08:00, R2 runs B -> C at 08:15 and C -> D at 08:30 (two patterns of one route): the rides to D
# depart 900 s and 1800 s after the first one. Two rides agree with most readings of the rules; the third does not.

@pytest.fixture(scope="module")
def three_rides(tmp_path_factory):
    stops = {"A": (0.0, 0.0), "B": (0.0, 0.01), "C": (0.0, 0.02), "D": (0.0, 0.03)}
    wk = feeds.Service(weekdays=(1, 1, 1, 1, 1, 0, 0))
    model = feeds.Model(stops, ["R1", "R2"], {"WK": wk}, [
        feeds.Trip("T1", "R1", "WK", ["A", "B"], [(28800, 28800), (29400, 29400)]),
        feeds.Trip("T2", "R2", "WK", ["B", "C"], [(29700, 29700), (30300, 30300)]),
        feeds.Trip("T3", "R2", "WK", ["C", "D"], [(30600, 30600), (31200, 31200)]),
    ])
    net = feeds.build_quietly([feeds.write_gtfs(tmp_path_factory.mktemp("three_rides"), model.tables())])
    net.set_trip_distances([(t, [0.0, 1000.0], "crow_fly") for t in ["T1", "T2", "T3"]])
    return net


def fares_from_a(net, tables):
    """Fare of the journey from A to each of B, C and D."""
    out = net.travel_cost_matrix(["A"], "2024-03-04", "08:00:00", [], fares=tables)
    names = [s for s, _, _ in net.stops]
    got = {names[t]: f for t, f in zip(out["to"].tolist(), out["fare"].tolist())}
    return got["B"], got["C"], got["D"]


@pytest.mark.parametrize("time_limit, extra_rides, fares", [
    (1800.0, 2, (2.0, 2.0, 2.0)),  # the third ride departs exactly at the limit: still covered
    (1799.0, 2, (2.0, 2.0, 4.0)),  # the window runs from the first ride, not from the previous one
    (900.0, 2, (2.0, 2.0, 4.0)),   # the second ride at the limit, the third needs a new product
    (899.0, 2, (2.0, 4.0, 6.0)),
    (math.inf, 1, (2.0, 2.0, 4.0)),  # one extra ride: two rides per product
])
def test_zone_product_window_counts_from_the_first_ride(three_rides, time_limit, extra_rides, fares):
    tables = {"stop_zone": [0] * three_rides.stop_count, "products": [(2.0, 1, time_limit, extra_rides)]}
    assert fares_from_a(three_rides, tables) == fares


@pytest.mark.parametrize("zone", [0, 63, 64, 127])
def test_zone_sets_reach_every_zone_below_128(three_rides, zone):
    # A zone set is 128 bits wide: zones above 63 live in its high half.
    tables = {"stop_zone": [zone] * three_rides.stop_count, "products": [(2.0, 1 << zone, math.inf, 0)]}
    assert fares_from_a(three_rides, tables) == (2.0, 4.0, 6.0)


@pytest.mark.parametrize("candidates, emissions", [
    ("time", 0.1234567),   # the product as the ride gives it
    ("pareto", 0.123457),  # the multicriteria grams, rounded to the microgram
])
def test_least_cost_emissions_are_exact_for_time_candidates_and_in_micrograms_for_pareto_ones(three_rides, candidates, emissions):
    for router in ["raptor", "tbtr"]:
        out = three_rides.least_cost_matrix(["A"], "2024-03-04", "08:00:00", 600, [("T1", 0.1234567)],
                                            to_stops=["B"], candidates=candidates, router=router)
        assert [(r[2], r[6]) for r in records(out)] == [(600, emissions)], router


def three_ride_route_fares(net, **changes):
    types = {"R1": 0, "R2": 0}
    types.update(changes.pop("types", {}))
    out = {"route_type": [types[r] for r, _, _ in net.routes],
           "route_fare": [{"R1": 2.0, "R2": 2.5}[r] for r, _, _ in net.routes],
           "unlimited_transfers": [False], "allow_same_route": [False], "pair_fare": [3.0],
           "max_discounted_transfers": 2, "transfer_allowance": 1800.0, "fare_cap": math.nan}
    out.update(changes)
    return out


@pytest.mark.parametrize("changes, fares", [
    # R1 2.0; R2 after R1: 3.0 - 2.0; R2 after R2 with same-route discounts refused: full 2.5.
    ({}, (2.0, 3.0, 5.5)),
    # Allowed: the third ride pays the pair fare less the second ride's full fare, 3.0 - 2.5.
    ({"allow_same_route": [True]}, (2.0, 3.0, 3.5)),
    ({"allow_same_route": [True], "max_discounted_transfers": 1}, (2.0, 3.0, 5.5)),
    # The allowance counts from the previous ride (900 s each) and includes its bound.
    ({"allow_same_route": [True], "transfer_allowance": 900.0}, (2.0, 3.0, 3.5)),
    ({"allow_same_route": [True], "transfer_allowance": 899.0}, (2.0, 4.5, 7.0)),
    # Two types: the pair fare is looked up as (earlier type, later type), then (1, 1) for the same-type ride.
    ({"types": {"R2": 1}, "unlimited_transfers": [False, False], "allow_same_route": [False, True],
      "pair_fare": [math.nan, 3.2, 9.0, 4.0]}, (2.0, 3.2, 4.7)),
    ({"types": {"R2": 1}, "unlimited_transfers": [False, True], "allow_same_route": [False, True],
      "pair_fare": [math.nan, 3.2, 9.0, 4.0]}, (2.0, 3.2, 3.2)),  # free same-type ride
    ({"fare_cap": 5.0}, (2.0, 3.0, 5.0)),
])
def test_route_fare_transfer_rules_over_three_rides(three_rides, changes, fares):
    assert fares_from_a(three_rides, three_ride_route_fares(three_rides, **changes)) == fares


# --- Validation -----------------------------------------------------------------------------------------------------

ROUTE_FARES = {"route_type": [0] * 8, "route_fare": [2.0] * 8, "unlimited_transfers": [False],
               "allow_same_route": [True], "pair_fare": [3.0], "max_discounted_transfers": 1,
               "transfer_allowance": 1800.0, "fare_cap": math.nan}


def zone(**changes):
    out = {"stop_zone": [0] * 14, "products": [(2.0, 1, 3600.0, 1)]}
    out.update(changes)
    return out


def route(**changes):
    out = dict(ROUTE_FARES)
    out.update(changes)
    return out


def without(key, **changes):
    out = route(**changes)
    del out[key]
    return out


class FareDict(dict):
    pass


def travel(fares=None, **kw):
    return lambda n, f: n.travel_cost_matrix(kw.pop("from_stops", ["S0"]), kw.pop("date", "2024-03-04"),
                                             kw.pop("departure", "08:00:00"), f, fares=fares, **kw)


def least(fares=None, **kw):
    return lambda n, f: n.least_cost_matrix(kw.pop("from_stops", ["S0"]), "2024-03-04", kw.pop("departure", "08:00:00"),
                                            kw.pop("window", 600), f, fares=fares, **kw)


@pytest.mark.parametrize("call,error,message", [
    # The fares dict: the zone model when "stop_zone" is there, whatever else the dict holds.
    (travel(zone(**ROUTE_FARES)), None, None),
    (travel(zone(route_type="not even a list")), None, None),
    (travel(zone(stop_zone=[0] * 13)), ValueError, "the fare tables' stop_zone must cover every stop"),
    (travel(zone(stop_zone=[127] * 13 + [128])), ValueError, "fare zone indexes must stay below 128"),
    (travel(zone(stop_zone=[NO_ZONE] * 13 + [127])), None, None),
    (travel(zone(stop_zone=[4294967294] * 14)), ValueError, "fare zone indexes must stay below 128"),
    (travel(zone(stop_zone="0" * 14)), TypeError, "a string cannot be extracted as a list"),
    (travel(zone(stop_zone=[2**32] * 14)), OverflowError, "out of range integral type conversion attempted"),
    (travel(zone(stop_zone=[-1] * 14)), OverflowError, None),
    (travel(zone(stop_zone=[0.0] * 14)), TypeError, "'float' object cannot be interpreted as an integer"),
    (travel({"stop_zone": [0] * 14}), ValueError, 'fare tables are missing "products"'),
    (travel(zone(products=[])), None, None),
    (travel(zone(products=[[2.0, 1, 3600.0, 1]])), TypeError, "'list' object cannot be converted to 'tuple'"),
    (travel(zone(products=[(2.0, 1, 3600.0)])), ValueError, "expected tuple of length 4, but got tuple of length 3"),
    (travel(zone(products=[(2.0, 2**128 - 1, 3600.0, 1)])), None, None),
    (travel(zone(products=[(2.0, 2**128, 3600.0, 1)])), OverflowError,
     "out of range integral type conversion attempted"),
    (travel(zone(products=[(2.0, -1, 3600.0, 1)])), OverflowError, "out of range integral type conversion attempted"),
    (travel(zone(products=[(2, 1, 3600, 2**32)])), OverflowError, "out of range integral type conversion attempted"),
    (travel(zone(products=[("2", 1, 3600.0, 1)])), TypeError, "must be real number, not str"),
    (travel(zone(products="abcd")), TypeError, "a string cannot be extracted as a list"),
    # The route model: all eight keys read in order before any check.
    (travel({}), ValueError, 'fare tables are missing "route_type"'),
    (travel(without("route_fare")), ValueError, 'fare tables are missing "route_fare"'),
    (travel(without("unlimited_transfers")), ValueError, 'fare tables are missing "unlimited_transfers"'),
    (travel(without("allow_same_route")), ValueError, 'fare tables are missing "allow_same_route"'),
    (travel(without("pair_fare")), ValueError, 'fare tables are missing "pair_fare"'),
    (travel(without("max_discounted_transfers")), ValueError, 'fare tables are missing "max_discounted_transfers"'),
    (travel(without("transfer_allowance")), ValueError, 'fare tables are missing "transfer_allowance"'),
    (travel(without("fare_cap", route_type=[0])), ValueError, 'fare tables are missing "fare_cap"'),
    (travel(route(route_type=[0] * 7)), ValueError, "the fare tables' route arrays must cover every route"),
    (travel(route(route_fare=[1.0] * 9)), ValueError, "the fare tables' route arrays must cover every route"),
    (travel(route(allow_same_route=[True, False])), ValueError,
     "the fare tables' type arrays disagree on the type count"),
    (travel(route(unlimited_transfers=[False] * 3, allow_same_route=[True] * 3, pair_fare=[1.0] * 6)), ValueError,
     "the fare tables' type arrays disagree on the type count"),
    (travel(route(unlimited_transfers=[False] * 3, allow_same_route=[True] * 3, pair_fare=[1.0] * 12)), ValueError,
     "the fare tables' type arrays disagree on the type count"),
    (travel(route(unlimited_transfers=[False] * 3, allow_same_route=[True] * 3, pair_fare=[1.0] * 9,
                  route_type=[2, 1, 0, 2, 1, NO_TYPE, 0, 0])), None, None),
    (travel(route(route_type=[0, 0, 1, 0, 0, 0, 0, 0])), ValueError,
     "the fare tables' route types must index the type arrays"),
    (travel(route(route_type=[NO_TYPE] * 8, unlimited_transfers=[], allow_same_route=[], pair_fare=[])), None, None),
    (travel(route(route_fare=[math.nan] * 8, pair_fare=[math.nan], transfer_allowance=math.nan)), None, None),
    (travel(route(unlimited_transfers=[1])), TypeError, "'int' object cannot be converted to 'bool'"),
    (travel(route(unlimited_transfers=[np.True_])), None, None),
    (travel(route(max_discounted_transfers=1.0)), TypeError, "'float' object cannot be interpreted as an integer"),
    (travel(route(max_discounted_transfers=-1)), OverflowError, None),
    (travel(route(fare_cap="1")), TypeError, "must be real number, not str"),
    (travel(route(transfer_allowance=900)), None, None),
    (travel(FareDict(route())), None, None),
    (travel([("route_type", [])]), TypeError, "argument 'fares': 'list' object cannot be converted to 'PyDict'"),
    # travel_cost_matrix: router, then fares, then the stops.
    (travel(router="Auto", from_stops=["nowhere"], fares={}), ValueError,
     "router must be 'auto', 'raptor', or 'tbtr', not \"Auto\""),
    (travel({}, from_stops=["nowhere"]), ValueError, 'fare tables are missing "route_type"'),
    (travel(from_stops=["nowhere"]), KeyError, "unknown stop_id 'nowhere'"),
    (travel(to_stops=["S1", "nowhere"], departure="8:00"), KeyError, "unknown stop_id 'nowhere'"),
    (travel(departure="8:00"), ValueError, "invalid time '8:00': expected HH:MM:SS"),
    (travel(date="2024-02-30"), ValueError, "invalid date '2024-02-30': input is out of range"),
    (travel(from_stops="S0"), TypeError, "argument 'from_stops': a string cannot be extracted as a list"),
    (travel(max_transfers=256), OverflowError, "out of range integral type conversion attempted"),
    (travel(walking_speed_kmph=math.nan, max_snap_distance=-1.0), None, None),  # no door-to-door mode here
    # least_cost_matrix: router, window, fares, candidates, pareto's objective and bucket, objective, stops.
    (least(router="x", window=0), ValueError, "router must be 'auto', 'raptor', or 'tbtr', not \"x\""),
    (least({}, window=0), ValueError, "window must be a positive number of seconds"),
    (least({}, candidates="Time"), ValueError, 'fare tables are missing "route_type"'),
    (least(candidates="Time", objective="x"), ValueError, "candidates must be 'time' or 'pareto'"),
    (least(ROUTE_FARES, candidates="pareto", objective="fare"), ValueError,
     "pareto candidates support the 'emissions' objective only"),
    (least(candidates="pareto", objective="x", bucket=0.0), ValueError,
     "pareto candidates support the 'emissions' objective only"),
    (least(candidates="pareto", bucket=math.nan, from_stops=["nowhere"]), ValueError,
     "bucket must be a positive number of grams"),
    (least(candidates="pareto", bucket=-1.0), ValueError, "bucket must be a positive number of grams"),
    (least(candidates="pareto", bucket=0.0), ValueError, "bucket must be a positive number of grams"),
    (least(candidates="pareto", bucket=math.inf), ValueError, "bucket must be a positive number of grams"),
    (least(candidates="pareto", bucket=5e-324, from_stops=["nowhere"]), KeyError, "unknown stop_id 'nowhere'"),
    (least(candidates="pareto", departure="bad"), ValueError, "invalid time 'bad': expected HH:MM:SS"),
    (least(candidates="pareto", walking_speed_kmph=math.nan), None, None),  # no door-to-door mode here
    (least(bucket=math.nan, objective="Fare"), ValueError, "objective must be 'emissions' or 'fare', not \"Fare\""),
    (least(objective="emission"), ValueError, "objective must be 'emissions' or 'fare', not \"emission\""),
    (least(objective="fare", from_stops=["nowhere"]), ValueError, "the 'fare' objective requires fare tables"),
    (least(ROUTE_FARES, objective="fare", from_stops=["nowhere"]), KeyError, "unknown stop_id 'nowhere'"),
    (least(to_stops=["nowhere"]), KeyError, "unknown stop_id 'nowhere'"),
    (least(window=-1), OverflowError, None),
    (least(window=1.5), TypeError, "argument 'window': 'float' object cannot be interpreted as an integer"),
    (least(budget=2**32), OverflowError, "out of range integral type conversion attempted"),
    (least(budget=-1), OverflowError, None),
    (least(window=1, budget=0, max_transfers=0), None, None),
    (lambda n, f: n.least_cost_matrix(["S0"], "2024-03-04", "08:00:00", 600), TypeError,
     "TransportNetwork.least_cost_matrix() missing 1 required positional argument: 'factors'"),
])
def test_validation(cost_networks, call, error, message):
    _, net, factors, _ = cost_networks[0]
    if error is None:
        call(net, factors)
        return
    with pytest.raises(error) as e:
        call(net, factors)
    text = e.value.args[0] if error is KeyError else str(e.value)
    if message is not None:
        assert text == message


LEAVING_FARES = """
import sys
from _pelmor import TransportNetwork

nan = float("nan")


class LeavesWhenRead:
    # A fare list that takes itself out of its dict as it is read: then only the reader holds it.
    def __init__(self, tables, key):
        self.tables, self.key, self.items = tables, key, list(tables[key])
    def __getitem__(self, i):
        return self.items[i]
    def __len__(self):
        return len(self.items)
    def __iter__(self):
        del self.tables[self.key]
        return iter(list(self.items))

net = TransportNetwork.load(sys.argv[1])
for key in {keys!r}:
    tables = {tables!r}
    tables[key] = LeavesWhenRead(tables, key)
    out = net.travel_cost_matrix(["S0"], "2024-03-04", "08:00:00", {factors!r}, fares=tables)
    print(key, len(out["from"]), flush=True)
"""


def test_a_fare_list_that_leaves_its_dict_while_read(tmp_path, cost_networks):
    _, net, factors, _ = cost_networks[0]
    net.save(str(tmp_path / "net.pelmor"))
    keys = ["route_type", "route_fare", "unlimited_transfers", "pair_fare"]
    script = tmp_path / "leaving.py"
    script.write_text(LEAVING_FARES.format(keys=keys, tables=ROUTE_FARES, factors=factors))
    # The debug allocator fills freed memory, so reading the list after it was freed fails at once.
    done = subprocess.run([sys.executable, "-X", "dev", str(script), str(tmp_path / "net.pelmor")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    rows = len(net.travel_cost_matrix(["S0"], "2024-03-04", "08:00:00", factors, fares=ROUTE_FARES)["from"])
    assert done.stdout.split() == [x for key in keys for x in (key, str(rows))]


def test_cost_methods_need_trip_distances(tmp_path):
    model = feeds.random_model(3, n_stops=5, n_routes=2, trips_per_route=2)
    net = feeds.build_quietly([feeds.write_gtfs(tmp_path / "n", model.tables())])
    message = "^no trip distances installed; build the network with trip distances enabled$"
    with pytest.raises(ValueError, match=message):
        net.travel_cost_matrix(["nowhere"], "bad", "bad", [], fares={})
    with pytest.raises(ValueError, match=message):
        net.least_cost_matrix(["nowhere"], "bad", "bad", 0, [], fares={})
    # The router is checked first.
    with pytest.raises(ValueError, match="^router must be"):
        net.least_cost_matrix(["nowhere"], "bad", "bad", 0, [], router="")
    with pytest.raises(ValueError, match="^router must be"):
        net.travel_cost_matrix(["nowhere"], "bad", "bad", [], router="")


# --- Porto Alegre's route fares -------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def poa():
    paths = [POA / "poa_eptc.zip", POA / "poa_trensurb.zip"]
    net = feeds.build_quietly(paths)
    net.set_trip_distances(feeds.crow_fly_distances(paths, net.trip_ids))
    return net


def test_porto_alegre_route_fares(poa):
    net = poa
    tables = fares_poa.route_fares(POA / "fares_poa.zip", net.routes)
    assert tables["unlimited_transfers"] == [False, True] and tables["transfer_allowance"] == 3600.0
    factors = [(t, 50.0) for t in net.trip_ids]
    stops = [s for s, _, _ in net.stops]
    origins = random.Random(11).sample(stops, 12)
    day, departure = "2019-05-06", 7 * 3600
    args = (origins, day, hms(departure), factors, 3)
    raptor = net.travel_cost_matrix(*args, router="raptor", fares=tables)
    assert_same_columns(raptor, net.travel_cost_matrix(*args, router="tbtr", fares=tables))
    rows = records(raptor)
    fares = {r[1]: r[-1] for r in rows}
    # Every journey is priced; one bus ride pays 4.80, two buses within the hour 7.20, bus and train 8.37.
    assert not any(math.isnan(f) for f in fares.values())
    assert {4.8, 7.2} <= set(round(f, 2) for f in fares.values())
    pricer = Pricer(net, factors, tables)
    for r in random.Random(12).sample([r for r in rows if r[3] > 0], 60):
        journeys = net.route_between_stops(origins[r[0]], stops[r[1]], day, hms(departure), max_transfers=3,
                                           geometries=False)
        best = min(journeys, key=lambda x: (x["arrival"], x["rides"]))
        assert same(r[2:], pricer.costs(best, departure)), r
    # The least fare over an hour never exceeds the fare of the earliest journey within the same budget.
    least = net.least_cost_matrix(origins, day, hms(departure), 60, factors, "fare", tables, max_transfers=3)
    cheapest = {(r[0], r[1]): r[-1] for r in records(least)}
    for r in rows:
        assert cheapest[r[0], r[1]] <= r[-1]


# --- Point forms over Porto Alegre's streets ------------------------------------------------------------------------

@pytest.fixture(scope="module")
def poa_streets(poa):
    import sys
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
    from osm_streets import streets_from_osm
    poa.set_street_network(**vars(streets_from_osm(POA / "poa_osm.pbf", poa.stops)))
    return poa


def test_point_forms_of_both_engines_walks_and_unsnapped_points(poa_streets):
    net = poa_streets
    rng = random.Random(3)
    at_stops = [(lat, lon) for _, lat, lon in net.stops if lat is not None]
    origins = [(lat + rng.uniform(-0.003, 0.003), lon + rng.uniform(-0.003, 0.003))
               for lat, lon in rng.sample(at_stops, 8)] + [(0.0, 0.0)]
    destinations = origins[:3] + rng.sample(at_stops, 10) + [(1.0, 1.0)]
    factors = [(t, 50.0) for t in net.trip_ids]
    for method, args in [("travel_cost_matrix_from_points", ()), ("least_cost_matrix_from_points", (1800,))]:
        call = getattr(net, method)
        out = call(origins, destinations, "2019-05-06", "07:00:00", *args, factors, router="raptor")
        assert_same_columns(out, call(origins, destinations, "2019-05-06", "07:00:00", *args, factors, router="tbtr"))
        assert list(out) == COLUMNS + ["unsnapped_from", "unsnapped_to"]
        assert out["unsnapped_from"].dtype == np.uint32 and 8 in out["unsnapped_from"]
        assert 13 in out["unsnapped_to"]
        rows = records(out)
        assert not any(r[0] in out["unsnapped_from"] or r[1] in out["unsnapped_to"] for r in rows)
        assert rows == sorted(rows, key=lambda r: (r[0], r[1]))  # each row in destination order
        walked = [r for r in rows if r[3] == 0]
        assert walked and all(r[6] == 0 and math.isnan(r[7]) for r in walked)  # no fare tables: NaN fares
        # A snapped origin and a destination at its very coordinate: a walk of 0 s.
        for i in range(3):
            if i not in out["unsnapped_from"]:
                assert (i, i, 0, 0, 0.0, 0.0, 0.0) == tuple(r for r in rows if r[:2] == (i, i))[0][:7]
    # A budget of 0 leaves only the walks of 0 s: no ride takes no time.
    out = net.least_cost_matrix_from_points(origins, destinations, "2019-05-06", "07:00:00", 1800, factors, budget=0)
    assert all(r[:2] in [(0, 0), (1, 1), (2, 2)] and r[2] == 0 for r in records(out))


@pytest.fixture
def walk_or_ride(tmp_path):
    """A street of 1000 m along the equator with two spurs: stop A 50 m up the one at 100 m (the foot O), stop B
    300 m up the one at 500 m (the foot X). Leaving O at 07:59:10, X is a walk of 400 s away at 3.6 km/h, or as
    long up to A, riding T to B (50 s) and down to X; any journey through a stop without riding takes longer."""
    from test_streets import build, streets
    net = build(tmp_path, {"A": (0.00045, 0.0009), "B": (0.0027, 0.0045)},
                [("T", [("A", "08:00:00"), ("B", "08:00:50")])])
    net.set_street_network(**streets(
        [(0.0, 0.0), (0.0, 0.0009), (0.0, 0.0045), (0.0, 0.009), (0.00045, 0.0009), (0.0027, 0.0045)],
        [(0, 1, 100.0), (1, 2, 400.0), (2, 3, 500.0), (1, 4, 50.0), (2, 5, 300.0)],
        [("A", 3, 1.0, 0.0), ("B", 4, 1.0, 0.0)]))
    net.set_trip_distances([("T", [0.0, 400.0], "crow_fly")])
    net.set_leg_geometries([([0.0009, 0.0045], [0.00045, 0.0027], [0.0, 400.0])], [("T", 0, [0.0, 400.0])])
    return net


O, X = (0.0, 0.0009), (0.0, 0.0045)
ROUTE_FARE_2 = {"route_type": [0], "route_fare": [2.0], "unlimited_transfers": [False], "allow_same_route": [True],
                "pair_fare": [math.nan], "max_discounted_transfers": 0, "transfer_allowance": 0.0, "fare_cap": math.nan}
WALKED, RIDDEN = (0, 0, 400, 0, 0.0, 400.0, 0.0, math.nan), (0, 0, 400, 1, 400.0, 350.0, 0.0, math.nan)


@pytest.mark.parametrize("method, args, kwargs, want", [
    # As fast as the ride: the walk replaces a record that rides, once.
    ("travel_cost_matrix_from_points", (), {}, [WALKED]),
    # The walk's metres, not its seconds.
    ("travel_cost_matrix_from_points", (), dict(walking_speed_kmph=7.2), [(0, 0, 200, 0, 0.0, 400.0, 0.0, math.nan)]),
    ("travel_cost_matrix_from_points", (), dict(fares=ROUTE_FARE_2), [WALKED[:7] + (0.0,)]),
    # A ride of no emissions stays unless the walk is faster.
    ("least_cost_matrix_from_points", (60,), dict(factor=0.0), [RIDDEN]),
    ("least_cost_matrix_from_points", (60,), {}, [WALKED]),
    ("least_cost_matrix_from_points", (60,), dict(budget=400), [WALKED]),  # the budget itself admits the walk
    ("least_cost_matrix_from_points", (60,), dict(budget=399), []),
    ("least_cost_matrix_from_points", (60,), dict(objective="fare", fares=ROUTE_FARE_2), [WALKED[:7] + (0.0,)]),
])
def test_point_forms_weigh_the_direct_walk_against_an_equal_ride(walk_or_ride, method, args, kwargs, want):
    kwargs = dict(kwargs)
    factors = [("T", kwargs.pop("factor", 10.0))]
    for router in ("raptor", "tbtr"):
        out = getattr(walk_or_ride, method)([O], [X], "2024-03-04", "07:59:10", *args, factors, router=router,
                                           **kwargs)
        got = records(out)
        # The walked metres come from projected coordinates: a few micrometres off.
        assert len(got) == len(want), (router, got)
        for g, w in zip(got, want):
            assert same(g[:5] + g[6:], w[:5] + w[6:]) and g[5] == pytest.approx(w[5], abs=1e-3), (router, got)


def test_a_walk_between_equal_points_draws_a_two_point_line(walk_or_ride):
    # Too far from any stop to ride: the walks are all there is.
    here, near = (0.0, 0.008), (0.0, 0.0085)
    out = walk_or_ride.travel_cost_matrix_from_points([here], [here, near], "2024-03-04", "08:00:00", [],
                                                      max_walking_time=60.0, geometries=True)
    assert [(r[0], r[1], r[3]) for r in records(out)] == [(0, 0, 0), (0, 1, 0)]
    line = struct.pack("<BIIBII4d", 1, 5, 1, 1, 2, 2, here[1], here[0], here[1], here[0])
    assert out["geometry"][0] == line
    assert out["geometry"][1][:14] == struct.pack("<BIIBI", 1, 5, 1, 1, 2)


@pytest.mark.parametrize("call,error,message", [
    (lambda n, f: n.travel_cost_matrix_from_points([(0, 0)], [(0, 0)], "bad", "bad", f, router="x"), ValueError,
     "router must be 'auto', 'raptor', or 'tbtr', not \"x\""),
    (lambda n, f: n.least_cost_matrix_from_points([(0, 0)], [(0, 0)], "bad", "bad", 0, f, fares={}), ValueError,
     "window must be a positive number of seconds"),
    (lambda n, f: n.least_cost_matrix_from_points([(0, 0)], [(0, 0)], "bad", "bad", 60, f, "fare", {},
                                                  walking_speed_kmph=0), ValueError,
     'fare tables are missing "route_type"'),
    (lambda n, f: n.least_cost_matrix_from_points([(0, 0)], [(0, 0)], "bad", "bad", 60, f, "fare",
                                                  walking_speed_kmph=0), ValueError,
     "the 'fare' objective requires fare tables"),
    (lambda n, f: n.travel_cost_matrix_from_points([(0, math.nan)], [(0, 0)], "bad", "bad", f,
                                                   walking_speed_kmph=0), ValueError,
     "walking_speed_kmph must be a positive, finite number"),
    (lambda n, f: n.travel_cost_matrix_from_points([(0, 0)], [(0, 0), (math.inf, 0)], "bad", "bad", f),
     ValueError, "point 1 has non-finite coordinates"),
    (lambda n, f: n.travel_cost_matrix_from_points([(0, 0)], [(0, 0)], "2019-05-06", "bad", f), ValueError,
     "invalid time 'bad': expected HH:MM:SS"),
    (lambda n, f: n.travel_cost_matrix_from_points([(0, 0, 0)], [], "bad", "bad", f), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda n, f: n.least_cost_matrix_from_points([[0, 0]], [], "bad", "bad", 60, f), TypeError,
     "argument 'origins': 'list' object cannot be converted to 'tuple'"),
    (lambda n, f: n.travel_cost_matrix_from_points([(0, 0)], [(0, 0)], "2019-05-06", "07:00:00"), TypeError,
     "TransportNetwork.travel_cost_matrix_from_points() missing 1 required positional argument: 'factors'"),
    (lambda n, f: n.least_cost_matrix_from_points([(0, 0)], [(0, 0)], "2019-05-06", "07:00:00", 60), TypeError,
     "TransportNetwork.least_cost_matrix_from_points() missing 1 required positional argument: 'factors'"),
])
def test_point_form_validation(poa_streets, call, error, message):
    with pytest.raises(error) as e:
        call(poa_streets, [])
    assert str(e.value) == message


def test_point_forms_need_a_street_network(cost_networks):
    _, net, factors, _ = cost_networks[0]
    with pytest.raises(ValueError, match="^no street network installed; build the network with an OSM extract$"):
        net.travel_cost_matrix_from_points([(math.nan, 0)], [], "bad", "bad", factors, walking_speed_kmph=-1)
    with pytest.raises(ValueError, match="^no street network installed"):
        net.least_cost_matrix_from_points([(math.nan, 0)], [], "bad", "bad", 0, factors)
    # The router comes before the street network.
    with pytest.raises(ValueError, match="^router must be"):
        net.travel_cost_matrix_from_points([], [], "bad", "bad", factors, router="x")
