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
