"""The frontier matrix and table between points: checks in order, each cell against mc_route_between_coordinates
on both engines, unsnapped points, and the whole-day McULTRA set replacing the installed footpaths."""
import math

import pytest

from test_mcultra import ARGS, FACTORS, STOPS, network
from test_streets import MONDAY, NO_STREETS
from test_ultra import WHOLE_DAY

S, Q, D = STOPS["S"], STOPS["Q"], STOPS["D"]
FAR = (10.0, 10.0)  # nowhere near a street
ORIGINS = [S, FAR, Q]
DESTINATIONS = [D, Q, FAR]
CALL = (ORIGINS, DESTINATIONS, MONDAY, "07:55:00", FACTORS, 3600)
ROUTERS = ["raptor", "tbtr"]


@pytest.fixture
def net(tmp_path):
    return network(tmp_path)


def both(net, *args, **kw):
    return (net.mc_frontier_matrix_from_points(*args, **kw),
            net.mc_frontier_table_from_points(*args, **{k: v for k, v in kw.items() if k != "geometries"}))


@pytest.mark.parametrize("distances, streets_on, args, kwargs, error, text", [
    (False, False, CALL, dict(bucket=0.0, router="x", walking_speed_kmph=0.0), ValueError,
     "bucket must be a positive number of grams"),
    (False, False, CALL, dict(router="fast", walking_speed_kmph=0.0), ValueError,
     "router must be 'auto', 'raptor', or 'tbtr', not \"fast\""),
    (False, False, CALL[:5] + (0,), {}, ValueError, "window must be a positive number of seconds"),
    (False, False, CALL, {}, ValueError,
     "no trip distances installed; build the network with trip distances enabled"),
    (True, False, CALL, dict(geometries=True), ValueError,
     "no leg geometries installed; build the network with leg geometries enabled"),
    (True, False, CALL, dict(walking_speed_kmph=0.0), ValueError, NO_STREETS),
    (True, True, CALL, dict(walking_speed_kmph=math.inf, max_walking_time=-1.0), ValueError,
     "walking_speed_kmph must be a positive, finite number"),
    (True, True, ([S, S, (math.nan, 0.0)], [(0.0, math.inf)]) + CALL[2:], {}, ValueError,
     "point 2 has non-finite coordinates"),
    (True, True, ([S], [D, (0.0, math.inf)], MONDAY, "bad", FACTORS, 60), {}, ValueError,
     "point 1 has non-finite coordinates"),
    (True, True, (ORIGINS, DESTINATIONS, "2024-13-01", "8:00", FACTORS, 60), {}, ValueError,
     "invalid time '8:00': expected HH:MM:SS"),
    (True, True, (ORIGINS, DESTINATIONS, "2024-13-01", "08:00:00", FACTORS, 60), {}, ValueError, "invalid date"),
    (True, True, ([[0.5, 0.5]], DESTINATIONS) + CALL[2:], {}, TypeError, "argument 'origins'"),
    (True, True, CALL[:5] + (2**32,), {}, OverflowError, None),
])
def test_checks_in_order(tmp_path, distances, streets_on, args, kwargs, error, text):
    net = network(tmp_path, distances, streets_on)
    methods = [net.mc_frontier_matrix_from_points]
    if "geometries" not in kwargs:
        methods.append(net.mc_frontier_table_from_points)
    for method in methods:
        with pytest.raises(error) as e:
            method(*args, **kwargs)
        if text is not None:
            assert text in str(e.value) if text in ("invalid date", "argument 'origins'") else str(e.value) == text


def test_leg_geometries_are_checked_only_when_asked(tmp_path):
    net = network(tmp_path, True, False)
    with pytest.raises(ValueError, match=f"^{NO_STREETS}$"):
        net.mc_frontier_matrix_from_points(*CALL, geometries=False)


@pytest.mark.parametrize("mcultra, max_slower", [(False, None), (True, None), (True, 0)])
def test_cells_equal_the_coordinates_form(net, mcultra, max_slower):
    if mcultra:
        assert net.compute_mcultra_shortcuts(**ARGS) == 1
    tables = []
    for router in ROUTERS:
        matrix, table = both(net, *CALL, bucket=0.125, max_slower=max_slower, router=router)
        assert list(matrix) == ["journeys", "unsnapped_from", "unsnapped_to"]
        assert list(table)[-3:] == ["frontier", "unsnapped_from", "unsnapped_to"]
        for result in (matrix, table):
            assert result["unsnapped_from"].tolist() == [1] and result["unsnapped_to"].tolist() == [2]
            assert result["unsnapped_from"].dtype == "uint32"
        journeys = matrix["journeys"]
        assert len(journeys) == 3 and all(len(row) == 3 for row in journeys)
        for i, origin in enumerate(ORIGINS):
            for j, destination in enumerate(DESTINATIONS):
                if i == 1 or j == 2:
                    assert journeys[i][j] == []  # no walk either, even where the coordinates match
                    continue
                expected = net.mc_route_between_coordinates(origin, destination, MONDAY, "07:55:00", FACTORS, 3600,
                                                            bucket=0.125, geometries=False,
                                                            max_slower=max_slower, router=router)
                assert journeys[i][j] == expected
        rows = list(zip(*(table[k].tolist() for k in ["from_index", "to_index", "departure", "arrival", "rides",
                                                       "emissions", "frontier"])))
        assert [r[:2] for r in rows] == sorted(r[:2] for r in rows)
        cell = {(i, j): sorted((x["departure"], x["arrival"], x["rides"])
                               for x in journeys[i][j]) for i in range(3) for j in range(3)}
        for (i, j), points in cell.items():
            assert sorted(r[2:5] for r in rows if r[:2] == (i, j)) == points
        tables.append(rows)
    assert tables[0] == tables[1]
    s_to_d = [(r[2], r[3], r[4], r[5]) for r in tables[0] if r[:2] == (0, 0)]
    # The McULTRA walk Q -> P joins t1 and t2: slower than t3 but greener (max_slower 0 drops it again).
    greener = [(28800, 30600, 2, 2.0)] if mcultra and max_slower is None else []
    assert s_to_d == [(28800, 30300, 1, 200.0)] + greener
    # Equal coordinates: the walking-only journey alone, on the frontier.
    assert [r[2:] for r in tables[0] if r[:2] == (2, 1)] == [(28500, 28500, 0, 0.0, True)]


def test_partial_window_or_other_factors_keep_the_closure(net):
    net.compute_mcultra_shortcuts(**{**ARGS, "max_departure": 86399})
    table = net.mc_frontier_table_from_points([S], [D], MONDAY, "07:55:00", FACTORS, 3600, bucket=0.125)
    assert table["rides"].tolist() == [1]
    net.compute_mcultra_shortcuts(**ARGS)
    other = [("t1", 1.0), ("t2", 1.0), ("t3", 99.0)]
    table = net.mc_frontier_table_from_points([S], [D], MONDAY, "07:55:00", other, 3600, bucket=0.125)
    assert table["rides"].tolist() == [1]


def test_empty_lists_and_walk_rules(net):
    matrix, table = both(net, [], DESTINATIONS, MONDAY, "07:55:00", FACTORS, 3600)
    assert matrix["journeys"] == [] and len(table["from_index"]) == 0 and len(table) == 10
    matrix, _ = both(net, ORIGINS, [], MONDAY, "07:55:00", FACTORS, 3600)
    assert matrix["journeys"] == [[], [], []] and matrix["unsnapped_from"].tolist() == [1]
    # S and D share no street: no walk, so no walk row and nothing dropped.
    _, table = both(net, [S], [D], MONDAY, "07:55:00", FACTORS, 3600, max_walking_time=60.0)
    assert table["rides"].tolist() == [1]
    # Identical points: the 0 s walk alone, also under max_slower 0.
    _, table = both(net, [S], [S], MONDAY, "07:55:00", FACTORS, 3600, max_slower=0)
    assert table["travel_time"].tolist() == [0]


def test_coordinates_form_relaxes_a_matching_mcultra_set(net):
    def rides():
        journeys = net.mc_route_between_coordinates(S, D, MONDAY, "07:55:00", FACTORS, 3600, bucket=0.125)
        return [j["rides"] for j in journeys]
    assert rides() == [1]
    net.compute_mcultra_shortcuts(**ARGS)
    assert rides() == [1, 2]
    net.compute_mcultra_shortcuts(**{**ARGS, "min_departure": 1, "max_departure": WHOLE_DAY})
    assert rides() == [1]


def test_walked_legs_of_a_coordinates_journey_match_the_time_only_one(net):
    # From Q's point the only journey walks 250 m to P before riding t2, and the time-only search finds it too: the
    # access leg leaves the point at the journey's departure and reaches P after the walk, on both engines.
    for window in [None, 3600]:
        (plain,) = net.route_between_coordinates(Q, D, MONDAY, "07:55:00", window=window, geometries=False)
        assert plain["legs"][0]["to_stop"] == "P" and plain["legs"][0]["arrival"] > plain["departure"]
        for router in ROUTERS:
            assert net.mc_route_between_coordinates(Q, D, MONDAY, "07:55:00", FACTORS, window, geometries=False,
                                                    router=router) == [plain], (window, router)


M_PER_DEG = 6371008.8 * math.pi / 180


def line_network(tmp_path, stops, trip, distances, footpaths=(), more_trips=()):
    """Stops on a street along the equator, x metres from its start; trip T [(stop, arrival, departure)] daily, and
    more_trips as (trip_id, stop times) with the same distances."""
    import feeds

    xs = sorted({0.0, 5000.0, *stops.values()})
    lons = [x / M_PER_DEG for x in xs]
    offsets, elons = [0], []
    for i in range(len(xs) - 1):
        elons += [lons[i], lons[i + 1]]
        offsets.append(len(elons))
    model = feeds.Model({s: (0.0, x / M_PER_DEG) for s, x in stops.items()}, ["R"],
                        {"ALL": feeds.Service(weekdays=(1,) * 7)},
                        [feeds.Trip(t, "R", "ALL", [s for s, _, _ in times], [(a, d) for _, a, d in times])
                         for t, times in [("T", trip), *more_trips]])
    model.footpaths = dict(footpaths)
    net = feeds.build_quietly([feeds.write_gtfs(tmp_path / "line", model.tables())])
    net.set_transfers(model.footpath_rows())
    net.set_trip_distances([(t, distances, "shape_dist") for t in ["T", *(t for t, _ in more_trips)]])
    net.set_street_network(vertex_count=len(xs), edges=[(i, i + 1, xs[i + 1] - xs[i]) for i in range(len(xs) - 1)],
                           coordinate_offsets=offsets, longitudes=elons, latitudes=[0.0] * len(elons),
                           stop_links=[(s, xs.index(x), 0.0, 0.0) for s, x in stops.items()])
    return net


# max_slower between points measures each pass against its fastest journey with a ride, and keeps what the unbounded
# answer filtered by that rule keeps, on both routers and both forms.
# - Near: E lies within a walk of both points, so walking to E and on to the destination is faster than the only
#   journey; that chain is no journey (the direct walk is beyond reach), and max_slower 0 must keep the ride.
# - Access: a ride back past the access stop S2 walks on to S3 only in the later pass (in the earlier one S2's access
#   label turns the ride away), so the earlier pass's fastest arrival is the later one; its slow journey is beaten by
#   the later pass's twin, which is itself too slow: neither is kept.
@pytest.mark.parametrize("case", ["near", "access"])
@pytest.mark.parametrize("router", ROUTERS)
def test_max_slower_between_points_keeps_the_filtered_unbounded_answer(tmp_path, case, router):
    if case == "near":
        net = line_network(tmp_path, {"A": 11.0, "E": 1113.0, "D": 2215.0},
                           [("A", 28860, 28860), ("D", 31200, 31200)], [0.0, 2200.0])
        dest, time, window, ms, walk = (0.0, 2226.0 / M_PER_DEG), "08:00:00", None, 0, 1200.0
        unbounded = kept = [(28800, 31212)]
    else:
        net = line_network(tmp_path, {"S1": 618.0, "S0": 711.0, "S2": 1168.0, "S3": 4959.0},
                           [("S0", 86220, 86220), ("S2", 86340, 86340), ("S1", 86460, 86460), ("S3", 86760, 86820)],
                           [0.0, 8875.0, 16375.0, 21500.0], {("S2", "S3"): 46})
        dest, time, window, ms, walk = (0.0, 5000.0 / M_PER_DEG), "23:13:52", 1800, 60, 1500.0
        unbounded, kept = [(85431, 86428), (85431, 86802)], [(85431, 86428)]
    call = ((0.0, 0.0), dest, MONDAY, time, [("T", 171.0)])
    kw = dict(bucket=0.125, max_transfers=1, router=router, max_walking_time=walk)
    for slower, want in [(None, unbounded), (ms, kept)]:
        journeys = net.mc_route_between_coordinates(*call, window=window, max_slower=slower, **kw)
        assert [(j["departure"], j["arrival"]) for j in journeys] == want
        table = net.mc_frontier_table_from_points([call[0]], [dest], *call[2:], window or 1, max_slower=slower, **kw)
        assert list(zip(table["departure"].tolist(), table["arrival"].tolist())) == want


# Walking 2226 m takes 2227 s from the origin point: T (dirty) and C (clean) beat it, S (cleanest) does not; D lies
# beyond the walk from the origin, so no walk to it turns S away first. The walk is measured against the fastest
# ride of all, T's, and is kept while it arrives no more than max_slower after it; it draws its street path like
# any walked leg.
@pytest.mark.parametrize("router", ROUTERS)
def test_walking_journey_against_max_slower_slower_rides_and_geometries(tmp_path, router):
    net = line_network(tmp_path, {"A": 11.0, "D": 3000.0}, [("A", 28860, 28860), ("D", 29400, 29400)],
                       [0.0, 2989.0], more_trips=[("C", [("A", 28920, 28920), ("D", 30000, 30000)]),
                                                  ("S", [("A", 28900, 28900), ("D", 31500, 31500)])])
    call = ((0.0, 0.0), (0.0, 2226.0 / M_PER_DEG), MONDAY, "08:00:00", [("T", 200.0), ("C", 10.0), ("S", 1.0)])
    kw = dict(bucket=0.125, router=router, max_walking_time=2500.0)
    walk, rides = (28800, 31027, 0), [(28800, 30174, 1), (28800, 30774, 1)]
    for slower, want in [(None, [walk, *rides]), (600, rides), (852, rides), (853, [walk, *rides])]:
        journeys = net.mc_route_between_coordinates(*call, max_slower=slower, **kw)
        assert [(j["departure"], j["arrival"], j["rides"]) for j in journeys] == want, slower
        table = net.mc_frontier_table_from_points([call[0]], [call[1]], *call[2:], 1, max_slower=slower, **kw)
        assert sorted(zip(table["departure"].tolist(), table["arrival"].tolist(), table["rides"].tolist())) == \
            sorted(want), slower
    walked = lambda **g: net.mc_route_between_coordinates(*call, **kw, **g)[0]["legs"][0]["geometry"]
    assert walked()[:1] in (b"\x00", b"\x01") and walked(geometries=False) is None
