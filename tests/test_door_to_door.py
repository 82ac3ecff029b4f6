"""Door-to-door routing under a whole-day ULTRA set: the stop queries turn into coordinate queries, the stop
matrices run from and to the stops' coordinates, and the point matrices relax the shortcuts in place of the
installed footpaths. Each form is checked against another: a stop query against the coordinate query from the
stop's coordinate, a matrix row against travel_times_from_stop, a cost record against the costs summed from the
route_between_stops journey."""
import math
import sys
from pathlib import Path

import numpy as np
import pytest

import feeds
from test_streets import MONDAY, build
from test_ultra import STOPS, STREETS, TRIPS

DEP = "08:00:00"
UNREACHED = 4294967295
COST_COLUMNS = ["from", "to", "travel_time", "rides", "transit_distance", "walk_distance", "emissions", "fare"]
FACTORS = [("t1", 40.0), ("t2", 80.0)]


@pytest.fixture
def net(tmp_path):
    """The ULTRA fixture (S -t1-> Q, walk 250 s, P -t2-> D) with a stop Z that has no coordinate, trip distances
    and the whole-day set."""
    net = build(tmp_path, {**STOPS, "Z": None}, TRIPS)
    net.set_street_network(**STREETS)
    net.set_trip_distances([("t1", [0.0, 1000.0], "crow_fly"), ("t2", [0.0, 2000.0], "crow_fly")])
    assert net.compute_ultra_shortcuts(max_transfer_time=600.0) == 1
    return net


def records(result):
    return [tuple(result[k][i].item() for k in COST_COLUMNS) for i in range(len(result["from"]))]


def journey_costs(journey, departure, factors):
    """(travel_time, rides, transit_distance, walk_distance, emissions) of a journey dict, summed from the last leg
    back as the engines do; every walked leg (access, transfer, egress, walk) counts in the walk distance."""
    transit = walk = emissions = 0.0
    for leg in reversed(journey["legs"]):
        if leg["type"] == "transit":
            transit += leg["distance"]
            emissions += leg["distance"] / 1000 * factors.get(leg["trip_id"], math.nan)
        else:
            walk += leg["distance"]
    return (journey["arrival"] - departure, journey["rides"], transit, walk, emissions)


def earliest(journeys):
    return min(journeys, key=lambda j: (j["arrival"], j["rides"])) if journeys else None


# --- Single queries ------------------------------------------------------------------------------------------------

def test_stop_queries_run_between_the_stops_coordinates(net):
    for window in [None, 3600]:
        for a, b in [("S", "D"), ("S", "P"), ("Q", "Q")]:
            stops = net.route_between_stops(a, b, MONDAY, DEP, window=window)
            assert stops == net.route_between_coordinates(STOPS[a], STOPS[b], MONDAY, DEP, window=window)
    # The two rides join only through the shortcut; the same stop is the walking-only journey of 0 seconds.
    assert [(j["departure"], j["arrival"], j["rides"]) for j in
            net.route_between_stops("S", "D", MONDAY, DEP)] == [(28800, 30600, 2)]
    assert [(j["arrival"], j["rides"]) for j in net.route_between_stops("Q", "Q", MONDAY, DEP)] == [(28800, 0)]
    # From the coordinate to every stop's coordinate: Q is 1 s off its link, P is walked to from Q, the stop
    # without a coordinate is never reached. The origin's own coordinate is 0 s away from its stop.
    times = net.travel_times_from_stop("S", MONDAY, DEP)
    assert times == net.travel_times_from_coordinate(STOPS["S"], MONDAY, DEP)
    assert times == {"D": 1800, "P": 850, "Q": 601, "S": 0}


@pytest.mark.parametrize("kwargs, door_to_door", [
    (dict(), True),
    (dict(max_snap_distance=-1.0), False),  # never snaps: the stop path, walking options ignored
    (dict(max_snap_distance=math.nan, walking_speed_kmph=0.0), False),
])
def test_stop_queries_take_the_door_to_door_path_only_when_both_stops_snap(net, kwargs, door_to_door):
    rides = [(j["arrival"], j["rides"]) for j in net.route_between_stops("S", "D", MONDAY, DEP, **kwargs)]
    assert rides == ([(30600, 2)] if door_to_door else [])
    assert net.travel_times_from_stop("S", MONDAY, DEP, **kwargs) == (
        {"D": 1800, "P": 850, "Q": 601, "S": 0} if door_to_door else {"Q": 600, "S": 0})
    # A stop without a coordinate keeps both queries on stops.
    assert net.route_between_stops("Z", "D", MONDAY, DEP) == []
    assert net.travel_times_from_stop("Z", MONDAY, DEP) == {"Z": 0}


def test_a_destination_stop_off_the_streets_keeps_the_stop_query(tmp_path):
    # Both stops must snap: with only the origin on the streets the query stays between the stops, where linking
    # the destination's coordinate would fail.
    net = build(tmp_path, {**STOPS, "F": (10.0, 10.0)}, TRIPS + [("t3", [("S", "08:05:00"), ("F", "09:00:00")])])
    net.set_street_network(**STREETS)
    assert net.compute_ultra_shortcuts(max_transfer_time=600.0) == 1
    journeys = net.route_between_stops("S", "F", MONDAY, DEP)
    assert [(j["departure"], j["arrival"], j["rides"]) for j in journeys] == [(28800, 32400, 1)]


def test_door_to_door_stop_queries_validate_the_walking_options(net):
    message = "^walking_speed_kmph must be a positive, finite number$"
    with pytest.raises(ValueError, match=message):
        net.route_between_stops("S", "D", MONDAY, DEP, walking_speed_kmph=0.0)
    with pytest.raises(ValueError, match=message):
        net.travel_times_from_stop("S", MONDAY, DEP, walking_speed_kmph=0.0)
    # The departure is parsed before the door-to-door test of travel_times_from_stop.
    with pytest.raises(ValueError, match="^invalid time 'x': expected HH:MM:SS$"):
        net.travel_times_from_stop("S", MONDAY, "x", walking_speed_kmph=0.0)


def test_a_window_short_of_the_whole_day_keeps_the_stop_path(net):
    net.compute_ultra_shortcuts(3.6, 600.0, 0, 86399)
    assert net.route_between_stops("S", "D", MONDAY, DEP, walking_speed_kmph=0.0) == []
    assert net.travel_times_from_stop("S", MONDAY, DEP, walking_speed_kmph=0.0) == {"Q": 600, "S": 0}
    matrix = net.travel_time_matrix(["S"], MONDAY, DEP, walking_speed_kmph=0.0)
    assert matrix.tolist() == [[UNREACHED, UNREACHED, 600, 0, UNREACHED]]


def test_the_final_walk_needs_a_stop_in_reach_and_a_sum_below_unreached(net):
    # Q's and P's coordinates lie 1 s off their links: with no walking time left they reach no stop, so the rides
    # that call there do not reach their coordinates.
    assert net.travel_times_from_stop("S", MONDAY, DEP, max_walking_time=0.0) == {"D": 1800, "S": 0}
    assert net.travel_time_matrix(["S"], MONDAY, DEP, max_walking_time=0.0).tolist() == [
        row_of(net, {"D": 1800, "S": 0})]
    # From Q's coordinate: 1 s to the stop and 1 s back. A final walk landing on 4294967295 is no arrival.
    assert net.travel_times_from_coordinate(STOPS["Q"], MONDAY, "1193046:28:12") == {"Q": 2}
    assert net.travel_times_from_coordinate(STOPS["Q"], MONDAY, "1193046:28:13") == {}


def test_the_final_walk_starts_only_from_stops_the_search_reached(tmp_path):
    """R and X lie 750 m and 950 m along the street of Q and P, and no trip calls there. Within 300 s R is walked
    to from P; X, 200 m past R, is out of reach of every stop the rides reach, and walks do not chain. F, far from
    every street, is ridden to but its coordinate is not."""
    stops = {**STOPS, "F": (0.3, 0.3), "R": (0.0, 0.00675), "X": (0.0, 0.00855)}
    net = build(tmp_path, stops, TRIPS + [("t3", [("S", "08:00:00"), ("F", "08:05:00")])])
    net.set_street_network(**{**STREETS, "stop_links": STREETS["stop_links"] + [("R", 0, 0.75, 0.0),
                                                                              ("X", 0, 0.95, 0.0)]})
    assert net.compute_ultra_shortcuts(max_transfer_time=600.0) == 1
    times = {"D": 1800, "P": 850, "Q": 601, "R": 1101, "S": 0}
    assert net.travel_times_from_stop("S", MONDAY, DEP, max_walking_time=300.0) == times
    assert net.travel_time_matrix(["S"], MONDAY, DEP, max_walking_time=300.0).tolist() == [row_of(net, times)]
    assert net.travel_times_from_stop("S", MONDAY, DEP)["X"] == 1300


# --- Stop matrices -------------------------------------------------------------------------------------------------

def row_of(net, times):
    return [times.get(s, UNREACHED) for s, _, _ in net.stops]


def test_time_matrix_rows_equal_the_door_to_door_travel_times(net):
    origins = ["S", "Z", "Q", "S"]
    matrix = net.travel_time_matrix(origins, MONDAY, DEP)
    assert matrix.tolist() == [row_of(net, net.travel_times_from_stop(o, MONDAY, DEP)) for o in origins]
    assert matrix[0].tolist() == row_of(net, {"D": 1800, "P": 850, "Q": 601, "S": 0})
    # "tbtr" stays on the installed footpaths from the stops, as does every origin that does not snap.
    on_stops = [[UNREACHED, UNREACHED, 600, 0, UNREACHED]]
    assert net.travel_time_matrix(["S"], MONDAY, DEP, router="tbtr").tolist() == on_stops
    assert net.travel_time_matrix(["S"], MONDAY, DEP, max_snap_distance=-1.0).tolist() == on_stops
    with pytest.raises(ValueError, match="^walking_speed_kmph must be"):
        net.travel_time_matrix(["Z", "S"], MONDAY, DEP, walking_speed_kmph=0.0)
    assert net.travel_time_matrix(["Z"], MONDAY, DEP, walking_speed_kmph=0.0).tolist() == [
        [UNREACHED] * 4 + [0]]


def check_cost_records(net, origins, targets, result, date, departure, factors, **options):
    """A record that rides equals the costs of route_between_stops' earliest journey. The matrix also walks from
    the origin's coordinate through a stop to the target's (no ride), which the stop query never lists, and the
    query's walking-only journey walks straight, which the matrix does not: those only bound each other. A closure
    origin reaches itself at 0 s. Returns how many records were compared leg by leg."""
    seconds = feeds.seconds_of(departure)
    stop_ids = [s for s, _, _ in net.stops]
    got = {r[:2]: r[2:7] for r in records(result)}
    assert len(got) == len(result["from"])
    compared = 0
    for i, o in enumerate(origins):
        for t in targets:
            best = earliest(net.route_between_stops(o, stop_ids[t], date, departure, geometries=False, **options))
            record = got.get((i, t))
            if best is None:
                assert record is None or record[1] == 0, (o, t)
            elif best["rides"] == 0:
                assert record is None or record[0] >= best["arrival"] - seconds, (o, t)
            elif record[1] == 0:
                assert record[0] <= best["arrival"] - seconds, (o, t)
            else:
                cost = journey_costs(best, seconds, factors)
                assert record[:2] == cost[:2] and record[2:] == pytest.approx(cost[2:], rel=1e-12), (o, t)
                compared += 1
    return compared


def test_cost_matrix_records_equal_the_costs_of_the_door_to_door_journeys(net):
    rows = net.travel_cost_matrix(["S", "Q", "Z"], MONDAY, DEP, FACTORS)
    stop = {s: i for i, (s, _, _) in enumerate(net.stops)}
    # S reaches D through the shortcut; the record carries the walk Q -> P and no fare without fare tables.
    s_to_d = [r for r in records(rows) if r[:2] == (0, stop["D"])]
    assert [r[2:7] for r in s_to_d] == [(1800, 2, 3000.0, 250.0, 200.0)] and math.isnan(s_to_d[0][7])
    assert check_cost_records(net, ["S", "Q", "Z"], range(len(net.stops)), rows, MONDAY, DEP, dict(FACTORS)) == 4
    # Targets in the given order, duplicates kept; Z, without a coordinate and without trips, is not reached.
    rows = net.travel_cost_matrix(["S"], MONDAY, DEP, FACTORS, to_stops=["D", "Z", "S", "D"])
    assert [r[1:4] for r in records(rows)] == [(stop["D"], 1800, 2), (stop["S"], 0, 0), (stop["D"], 1800, 2)]
    # "tbtr" and an origin that does not snap stay on the stops.
    for kw in [dict(router="tbtr"), dict(max_snap_distance=-1.0, walking_speed_kmph=0.0)]:
        assert [r[1:4] for r in records(net.travel_cost_matrix(["S"], MONDAY, DEP, FACTORS, **kw))] == [
            (stop["Q"], 600, 1), (stop["S"], 0, 0)]
    with pytest.raises(ValueError, match="^walking_speed_kmph must be"):
        net.travel_cost_matrix(["S"], MONDAY, DEP, FACTORS, walking_speed_kmph=-1.0)


def test_cost_matrix_origins_snap_within_1600_m_by_default(tmp_path):
    # S's coordinate lies 1238 m off the streets: by default S starts from it (and walks back to reach S itself).
    net = build(tmp_path, {**STOPS, "S": (0.5112, 0.50005)}, TRIPS)
    net.set_street_network(**STREETS)
    net.set_trip_distances([("t1", [0.0, 1000.0], "crow_fly"), ("t2", [0.0, 2000.0], "crow_fly")])
    assert net.compute_ultra_shortcuts(max_transfer_time=600.0) == 1
    stop = {s: i for i, (s, _, _) in enumerate(net.stops)}
    walked = {r[1]: r[2] for r in records(net.travel_cost_matrix(["S"], MONDAY, "07:00:00", FACTORS))}
    assert walked[stop["S"]] > 2400 and walked[stop["D"]] == 5400
    on_stops = net.travel_cost_matrix(["S"], MONDAY, "07:00:00", FACTORS, max_snap_distance=1000.0)
    assert [r[1:3] for r in records(on_stops)] == [(stop["Q"], 4200), (stop["S"], 0)]


def test_a_target_stop_without_a_coordinate_is_reached_at_the_stop(tmp_path):
    # D without a coordinate: S still reaches it door to door, at the stop itself; D as an origin stays on its stop.
    net = build(tmp_path, {**STOPS, "D": None}, TRIPS)
    net.set_street_network(**{**STREETS, "stop_links": [link for link in STREETS["stop_links"] if link[0] != "D"]})
    net.set_trip_distances([("t1", [0.0, 1000.0], "crow_fly"), ("t2", [0.0, 2000.0], "crow_fly")])
    assert net.compute_ultra_shortcuts(max_transfer_time=600.0) == 1
    stop = {s: i for i, (s, _, _) in enumerate(net.stops)}
    rows = net.travel_cost_matrix(["S", "D"], MONDAY, DEP, FACTORS, to_stops=["D", "S"])
    assert [r[:7] for r in records(rows)] == [(0, stop["D"], 1800, 2, 3000.0, 250.0, 200.0),
                                              (0, stop["S"], 0, 0, 0.0, 0.0, 0.0), (1, stop["D"], 0, 0, 0.0, 0.0, 0.0)]


def test_pareto_cost_matrix_walks_from_and_to_the_coordinates(tmp_path):
    """The McULTRA fixture with D's coordinate left out: D stands in for its coordinate, as an origin and as a
    target. S reaches P's coordinate by t1 and the 250 m walk from Q, D by the greener pair of rides; Q walks to P."""
    from test_mcultra import ARGS, DISTANCES, TRIPS as MC_TRIPS

    net = build(tmp_path, {**STOPS, "D": None}, MC_TRIPS)
    net.set_trip_distances(DISTANCES)
    net.set_street_network(**{**STREETS, "stop_links": [link for link in STREETS["stop_links"] if link[0] != "D"]})
    net.set_leg_geometries([([0.50005, 0.00225], [0.5, 0.0], [0.0, 1000.0]), ([0.0045, 0.0], [0.0, 0.0], [0.0, 1000.0]),
                            ([0.50005, 0.0], [0.5, 0.0], [0.0, 2000.0])],
                           [("t1", 0, [0.0, 1000.0]), ("t2", 1, [0.0, 1000.0]), ("t3", 2, [0.0, 2000.0])])
    assert net.compute_mcultra_shortcuts(**ARGS) == 1

    def pareto(**kw):
        return net.least_cost_matrix(["D", "S", "Q"], MONDAY, "07:55:00", 3600, ARGS["factors"], candidates="pareto",
                                     bucket=0.125, **{"to_stops": ["D", "P", "D"], **kw})

    rows = pareto(geometries=True)
    d, p = [s for s, _, _ in net.stops].index("D"), [s for s, _, _ in net.stops].index("P")
    got = records(rows)
    assert [r[:5] + r[6:7] for r in got] == [
        (0, d, 0, 0, 0.0, 0.0), (0, d, 0, 0, 0.0, 0.0),
        (1, d, 1800, 2, 2000.0, 2.0), (1, p, 850, 1, 1000.0, 1.0), (1, d, 1800, 2, 2000.0, 2.0),
        (2, d, 850, 1, 1000.0, 1.0), (2, d, 850, 1, 1000.0, 1.0), (2, p, 250, 0, 0.0, 0.0)]
    assert [r[5] for r in got] == pytest.approx([0.0, 0.0] + [250.0] * 6, abs=1e-3)
    # The walking-only record has no geometry; every other record has its rides'.
    assert [g is None for g in rows["geometry"]] == [False] * 7 + [True]
    # The budget holds for the rides and for the direct walk alike.
    assert [r[:3] for r in records(pareto(budget=900))] == [
        (0, d, 0), (0, d, 0), (1, p, 850), (2, d, 850), (2, d, 850), (2, p, 250)]
    assert [r[:3] for r in records(pareto(budget=249))] == [(0, d, 0), (0, d, 0)]
    # A stop listed twice gets the same answer at both places, the walk included.
    assert [r[:4] for r in records(pareto(to_stops=["P", "P"]))] == [
        (1, p, 850, 1), (1, p, 850, 1), (2, p, 250, 0), (2, p, 250, 0)]
    # "tbtr" stays on the stops, where the walking options are never looked at.
    assert [r[:4] for r in records(pareto(router="tbtr", walking_speed_kmph=0.0))] == [
        (0, d, 0, 0), (0, d, 0, 0), (1, d, 1500, 1), (1, d, 1500, 1)]
    with pytest.raises(ValueError, match="^walking_speed_kmph must be a positive, finite number$"):
        pareto(walking_speed_kmph=0.0)


def test_a_pareto_walk_replaces_the_ride_at_both_places_of_a_stop_listed_twice(tmp_path):
    # The McULTRA fixture with a ride t4 from Q to P: the 250 s walk from Q replaces it within the budget.
    from test_mcultra import ARGS, DISTANCES, TRIPS as MC_TRIPS

    net = build(tmp_path, {**STOPS, "D": None}, MC_TRIPS + [("t4", [("Q", "08:00:00"), ("P", "08:01:00")])])
    net.set_trip_distances(DISTANCES + [("t4", [0.0, 250.0], "shape_dist")])
    net.set_street_network(**{**STREETS, "stop_links": [link for link in STREETS["stop_links"] if link[0] != "D"]})
    factors = ARGS["factors"] + [("t4", 4.0)]
    assert net.compute_mcultra_shortcuts(**{**ARGS, "factors": factors}) == 1
    p = [s for s, _, _ in net.stops].index("P")
    for budget, want in [(None, (p, 250, 0)), (200, (p, 62, 1))]:
        rows = net.least_cost_matrix(["Q"], MONDAY, "07:55:00", 3600, factors, candidates="pareto", bucket=0.125,
                                     budget=budget, to_stops=["P", "P"])
        assert [r[1:4] for r in records(rows)] == [want, want], budget


def test_pareto_cost_matrix_rides_the_previous_days_trips(tmp_path):
    # The McULTRA fixture's trips 24 h later: on a Saturday at 07:55 only Friday's runs, past midnight, ride.
    from test_mcultra import ARGS, DISTANCES, TRIPS as MC_TRIPS

    late = [(trip, [(stop, f"{int(time[:2]) + 24}{time[2:]}") for stop, time in calls]) for trip, calls in MC_TRIPS]
    net = build(tmp_path, {**STOPS, "D": None}, late)
    net.set_trip_distances(DISTANCES)
    net.set_street_network(**{**STREETS, "stop_links": [link for link in STREETS["stop_links"] if link[0] != "D"]})
    assert net.compute_mcultra_shortcuts(**ARGS) == 1
    rows = net.least_cost_matrix(["S", "Q"], "2024-03-09", "07:55:00", 3600, ARGS["factors"], candidates="pareto",
                                 bucket=0.125, to_stops=["D", "P"])
    assert [r[:4] for r in records(rows)] == [(0, 0, 1800, 2), (0, 1, 850, 1), (1, 0, 850, 1), (1, 1, 250, 0)]


# --- Point matrices ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("router", ["raptor", "tbtr"])
def test_point_matrices_relax_the_whole_day_set_on_both_engines(net, router):
    points = [STOPS["S"], STOPS["D"]]
    times = net.travel_time_matrix_from_points(points, points, MONDAY, DEP, router=router)["matrix"]
    assert times.tolist() == [[0, 1800], [UNREACHED, 0]]
    # A cached trip-based set of the date, over the installed footpaths, does not stand in for the shortcuts.
    net.compute_tbtr_transfers(MONDAY)
    assert net.travel_time_matrix_from_points(points, points, MONDAY, DEP, router=router)["matrix"].tolist() == [
        [0, 1800], [UNREACHED, 0]]
    percentiles = net.travel_time_percentiles_from_points(points[:1], points[1:], MONDAY, "07:59:00", 120, [0, 100],
                                                          router=router)["matrix"]
    assert percentiles.tolist() == [[[1800, 1860]]]  # marks 08:00 and 07:59
    costs = net.travel_cost_matrix_from_points(points[:1], points[1:], MONDAY, DEP, FACTORS, router=router)
    assert [r[:7] for r in records(costs)] == [(0, 0, 1800, 2, 3000.0, 250.0, 200.0)]
    # Least cost never relaxes shortcuts: the installed footpaths do not join the rides.
    least = net.least_cost_matrix_from_points(points[:1], points[1:], MONDAY, DEP, 60, FACTORS, router=router)
    assert records(least) == []
    # The two rides need a transfer: with none allowed D is out of reach in every form.
    times = net.travel_time_matrix_from_points(points[:1], points, MONDAY, DEP, max_transfers=0, router=router)
    assert times["matrix"].tolist() == [[0, UNREACHED]]
    percentiles = net.travel_time_percentiles_from_points(points[:1], points, MONDAY, DEP, 60, [50], max_transfers=0,
                                                          router=router)
    assert percentiles["matrix"].tolist() == [[[0], [UNREACHED]]]
    costs = net.travel_cost_matrix_from_points(points[:1], points[1:], MONDAY, DEP, FACTORS, max_transfers=0,
                                               router=router)
    assert records(costs) == []
    net.compute_ultra_shortcuts(3.6, 600.0, 0, 86399)
    times = net.travel_time_matrix_from_points(points, points, MONDAY, DEP, router=router)["matrix"]
    assert times.tolist() == [[0, UNREACHED], [UNREACHED, 0]]


@pytest.mark.parametrize("router", ["raptor", "tbtr"])
def test_point_matrices_ride_the_previous_days_trips(tmp_path, router):
    # The fixture's trips 24 h later: on a Saturday at 08:00 only Friday's runs, past midnight, reach D.
    late = [(trip, [(stop, f"{int(time[:2]) + 24}{time[2:]}") for stop, time in calls]) for trip, calls in TRIPS]
    net = build(tmp_path, STOPS, late)
    net.set_street_network(**STREETS)
    net.set_trip_distances([("t1", [0.0, 1000.0], "crow_fly"), ("t2", [0.0, 2000.0], "crow_fly")])
    assert net.compute_ultra_shortcuts(max_transfer_time=600.0) == 1
    points = [STOPS["S"], STOPS["D"]]
    times = net.travel_time_matrix_from_points(points[:1], points, "2024-03-09", DEP, router=router)
    assert times["matrix"].tolist() == [[0, 1800]]
    percentiles = net.travel_time_percentiles_from_points(points[:1], points, "2024-03-09", DEP, 60, [50],
                                                          router=router)
    assert percentiles["matrix"].tolist() == [[[0], [1800]]]


# --- Porto Alegre, clipped to a downtown box -------------------------------------------------------------------------

POA = Path(__file__).resolve().parent / "data" / "poa"
POA_DATE, POA_DEP = "2019-05-06", "07:00:00"
BOX = (-51.235, -30.04, -51.215, -30.025)  # min_lon, min_lat, max_lon, max_lat


@pytest.fixture(scope="module")
def poa():
    """The city's feeds with streets clipped to the box (stops outside do not snap) and a whole-day set over
    2-minute walks: a few seconds, where the whole city takes minutes."""
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
    from osm_streets import streets_from_osm

    paths = [POA / "poa_eptc.zip", POA / "poa_trensurb.zip"]
    net = feeds.build_quietly(paths)
    net.set_trip_distances(feeds.crow_fly_distances(paths, net.trip_ids))
    net.set_street_network(**vars(streets_from_osm(POA / "poa_osm.pbf", net.stops, bbox=BOX)))
    assert net.compute_ultra_shortcuts(max_transfer_time=120.0) > 0
    return net


def inside(net, count, seed):
    import random
    stops = [s for s, lat, lon in net.stops
             if lat is not None and BOX[1] + 0.002 < lat < BOX[3] - 0.002 and BOX[0] + 0.002 < lon < BOX[2] - 0.002]
    return random.Random(seed).sample(stops, count)


def test_porto_alegre_door_to_door_forms_agree(poa):
    net = poa
    coordinate = {s: (lat, lon) for s, lat, lon in net.stops}
    origins = inside(net, 4, 1) + [s for s, lat, _ in net.stops if lat is not None and lat < BOX[1] - 0.05][:1]
    targets = inside(net, 6, 2)
    for a in origins[:2]:
        for b in targets[:3]:
            assert net.route_between_stops(a, b, POA_DATE, POA_DEP, max_transfers=3) == \
                net.route_between_coordinates(coordinate[a], coordinate[b], POA_DATE, POA_DEP, max_transfers=3)
    matrix = net.travel_time_matrix(origins, POA_DATE, POA_DEP, max_transfers=3)
    rows = [row_of(net, net.travel_times_from_stop(o, POA_DATE, POA_DEP, max_transfers=3)) for o in origins]
    assert matrix.tolist() == rows
    # The origin outside the box boards at its stop over the (empty) installed footpaths.
    outside = net.travel_time_matrix(origins[-1:], POA_DATE, POA_DEP, max_transfers=3, router="tbtr")
    np.testing.assert_array_equal(matrix[-1:], outside)
    # Travel across the box: more than a walk to a stop next door.
    assert sum(v != UNREACHED for v in matrix[0].tolist()) > 100

    factors = {t: 50.0 for t in net.trip_ids}
    stop = {s: i for i, (s, _, _) in enumerate(net.stops)}
    # Short walks, so that the targets across the box are reached by riding.
    options = dict(max_transfers=3, max_walking_time=480.0)
    costs = net.travel_cost_matrix(origins[:4], POA_DATE, POA_DEP, list(factors.items()), to_stops=targets, **options)
    assert check_cost_records(net, origins[:4], [stop[t] for t in targets], costs, POA_DATE, POA_DEP, factors,
                              **options) >= 4

    # The point matrix relaxes the set on both engines; the direct walk only caps the arrival at a coordinate.
    points = [coordinate[o] for o in origins[:3]]
    ends = [coordinate[t] for t in targets]
    by_point = net.travel_time_matrix_from_points(points, ends, POA_DATE, POA_DEP, max_transfers=3)["matrix"]
    np.testing.assert_array_equal(
        by_point, net.travel_time_matrix_from_points(points, ends, POA_DATE, POA_DEP, max_transfers=3,
                                                     router="tbtr")["matrix"])
    for i, o in enumerate(origins[:3]):
        for j, t in enumerate(targets):
            assert by_point[i, j] <= matrix[i, stop[t]]
