"""Whole-day shortcut sets against the walking they stand for: on random small feeds with a random street network,
door-to-door queries under a whole-day ULTRA (McULTRA) set give the same arrivals (Pareto fronts) as the same
queries on a twin network that relaxes every stop-to-stop walk of the street network as an installed footpath.

The shortcut builders trust things that these feeds make true and real data need not: every trip runs on every day
(the builders see all trips at once, whatever their calendar), nothing runs at or after 24:00 (a previous-day ride
is never examined), and the walking limits cover the whole street graph (a source walk of the builders chains
walking edges without a limit, while a query's access walk has one). The twin needs one more: every stop has a
single link. A stop linked to two streets joins them, so two footpaths through it can beat any street walk, and the
twin would ride, walk through the stop and walk on to the destination, where the final walk of a shortcut query
only walks the streets."""
import heapq
import math
import random

import pytest

from feeds import Model, Service, Trip, build_quietly, write_gtfs
from test_frontiers import journey_point, merged, table_cells

DATE = "2024-03-06"
DEPARTURES = ["06:15:00", "06:45:00", "07:20:00"]
WHOLE_DAY = 4294967294
UNREACHED = 4294967295
SPEED = 0.9  # km/h: exactly 1/4 m/s, slow enough for the rides to matter on a small street graph
LIMIT = 7200.0  # seconds, also the queries' default walking limit; no walk between these stops passes 1100 m
FINE = 0.125  # every grams value is a multiple of 1/8 g, so bucket keys are exact
STEP = 0.003  # degrees between grid vertices
WINDOW = 1800  # seconds of departures for the profiles
WALK = dict(walking_speed_kmph=SPEED, geometries=False)


def random_city(seed):
    """A street grid of 3-4 x 3-4 vertices (a spanning tree plus some of the other edges; lengths in multiples of
    4 m) with 10-13 stops linked once each at quarter fractions, some sharing a position (zero-second groups) or a
    street; 6-9 routes of 2-6 trips every 5-15 minutes from 06:00, all running every day; distances in multiples of
    125 m per route and integer factors per trip, some missing. Every walk is then a whole number of metres (and
    exactly four times as many seconds), and every grams value a multiple of 1/8 g."""
    rng = random.Random(seed)
    rows, cols = rng.randint(3, 4), rng.randint(3, 4)
    vertices = [(r * STEP, c * STEP) for r in range(rows) for c in range(cols)]
    grid = [(r * cols + c, r * cols + c + 1) for r in range(rows) for c in range(cols - 1)]
    grid += [(r * cols + c, (r + 1) * cols + c) for r in range(rows - 1) for c in range(cols)]
    rng.shuffle(grid)
    group, edges = list(range(len(vertices))), []

    def find(v):
        while group[v] != v:
            v = group[v]
        return v

    for u, v in grid:
        joins = find(u) != find(v)
        if joins or rng.random() < 0.4:
            group[find(u)] = find(v)
            edges.append((u, v, 4.0 * rng.randint(15, 40)))

    links, stops = [], {}
    for i in range(rng.randint(10, 13)):
        stop = f"S{i}"
        draw = rng.random()
        if i and draw < 0.3:  # the same position as the stop before: 0 s apart both ways
            previous = links[-1]
            links[-1] = (previous[0], previous[1], previous[2], 0.0)
            links.append((stop, previous[1], previous[2], 0.0))
        elif i and draw < 0.6:  # on the same street as an earlier stop: a short walk to change lines
            edge = rng.choice(links)[1]
            links.append((stop, edge, rng.choice([0.25, 0.5, 0.75]), rng.choice([0.0, 4.0])))
        else:
            links.append((stop, rng.randrange(len(edges)), rng.choice([0.25, 0.5, 0.75]), rng.choice([0.0, 4.0, 12.0])))
        _, edge, fraction, _ = links[-1]
        (lat0, lon0), (lat1, lon1) = vertices[edges[edge][0]], vertices[edges[edge][1]]
        stops[stop] = (lat0 + fraction * (lat1 - lat0), lon0 + fraction * (lon1 - lon0))

    ids = list(stops)
    routes, trips, distances, factors = [], [], [], []
    for r in range(rng.randint(6, 9)):
        route = f"R{r}"
        routes.append(route)
        seq = rng.sample(ids, rng.randint(2, 5))
        hops = [rng.choice([0, 60, 120, 180, 300]) for _ in seq[1:]]
        metres = [0.0]
        for _ in hops:
            metres.append(metres[-1] + 125.0 * rng.randint(1, 16))
        start, headway = rng.randrange(6 * 3600, 7 * 3600, 60), rng.choice([300, 600, 900])
        for t in range(rng.randint(2, 6)):
            now, times = start + t * headway + rng.choice([0, 0, 60, 120]), []
            for i in range(len(seq)):
                dwell = rng.choice([0, 0, 30])
                times.append((now, now + dwell))
                now += dwell + (hops[i] if i < len(hops) else 0)
            trips.append(Trip(f"T{r}_{t}", route, "ALL", seq, times))
            distances.append((trips[-1].id, metres, "shape_dist"))
            if rng.random() < 0.9:
                factors.append((trips[-1].id, float(rng.randint(1, 150))))
    model = Model(stops, routes, {"ALL": Service(weekdays=(1,) * 7)}, trips)
    lats = [vertices[x][0] for u, v, _ in edges for x in (u, v)]
    lons = [vertices[x][1] for u, v, _ in edges for x in (u, v)]
    street = dict(vertex_count=len(vertices), edges=edges, coordinate_offsets=list(range(0, len(lats) + 1, 2)),
                  longitudes=lons, latitudes=lats, stop_links=links)
    return model, street, distances, factors


def walking_rows(street):
    """Every stop-to-stop walk over the street network, as footpath rows: a small Dijkstra from each stop's links,
    entering a target through its links (or straight along a shared edge), connectors at both ends."""
    edges, links = street["edges"], street["stop_links"]
    adjacency = {}
    for u, v, m in edges:
        adjacency.setdefault(u, []).append((v, m))
        adjacency.setdefault(v, []).append((u, m))
    by_stop = {}
    for stop, edge, fraction, connector in links:
        by_stop.setdefault(stop, []).append((edge, fraction, connector))
    rows = []
    for a, origins in sorted(by_stop.items()):
        dist, heap = {}, []
        for edge, f, c in origins:
            u, v, m = edges[edge]
            heap += [(f * m + c, u), ((1 - f) * m + c, v)]
        heapq.heapify(heap)
        while heap:
            d, x = heapq.heappop(heap)
            if x in dist:
                continue
            dist[x] = d
            for y, m in adjacency[x]:
                if y not in dist:
                    heapq.heappush(heap, (d + m, y))
        for b, targets in sorted(by_stop.items()):
            if b == a:
                continue
            best = math.inf
            for edge, f, c in targets:
                u, v, m = edges[edge]
                best = min(best, f * m + dist.get(u, math.inf) + c, (1 - f) * m + dist.get(v, math.inf) + c)
                for edge_a, f_a, c_a in origins:
                    if edge_a == edge:
                        best = min(best, abs(f - f_a) * m + c_a + c)
            if 4 * best <= LIMIT:
                rows.append((a, b, int(4 * best), best))  # whole metres at 1/4 m/s: exact seconds
    return rows


def twins(tmp_path, seed, shortcuts):
    """The network with a whole-day shortcut set computed by `shortcuts`, and its twin with the full walking set
    installed as footpaths and no shortcut set."""
    model, street, distances, factors = random_city(seed)
    folder = write_gtfs(tmp_path / f"feed{seed}", model.tables())
    nets = []
    for _ in range(2):
        net = build_quietly([folder])
        net.set_trip_distances(distances)
        net.set_street_network(**street)
        nets.append(net)
    fast, full = nets
    shortcuts(fast, factors)
    rows = walking_rows(street)
    linked = {s for s, *_ in street["stop_links"]}
    assert len(rows) == len(linked) * (len(linked) - 1)  # the walk limit covers the whole graph
    full.set_transfers(rows)
    return model, fast, full, factors


def ultra(net, factors):
    net.compute_ultra_shortcuts(SPEED, LIMIT, 0, WHOLE_DAY)


def mcultra(net, factors):
    net.compute_mcultra_shortcuts(SPEED, LIMIT, factors, 0, WHOLE_DAY)
    assert net.mcultra_active_for(factors)


def criteria(journeys):
    return {(j["departure"], j["arrival"], j["rides"]) for j in journeys}


def travel_times(costs):
    return {(int(i), int(j)): int(t) for i, j, t in zip(costs["from"], costs["to"], costs["travel_time"])}


def final_walk(arrivals, walks):
    """The door-to-door report at a stop coordinate: the least arrival at a stop plus the walk from there."""
    return min((arrivals[s] + w for s, w in walks.items() if s in arrivals), default=None)


# What is compared: the criteria of the results, never the legs. Under shortcuts a journey can take another shape
# at the same arrival (another transfer stop, a shortcut where the footpaths change at a stop in between), so a
# journey list is compared as its set of (departure, arrival, rides), and the matrices by their times.
@pytest.mark.parametrize("seed", range(16))
def test_door_to_door_arrivals_under_a_whole_day_ultra_set_equal_the_full_walking_set(tmp_path, seed):
    model, fast, full, factors = twins(tmp_path, seed, ultra)
    stops = [s for s, _, _ in fast.stops]  # stop index order: the matrices' columns
    coordinate = {s: p for s, p in model.stops.items()}
    points = [coordinate[s] for s in stops]
    walks = {s: full.access_stops(*coordinate[s], walking_speed_kmph=SPEED) for s in stops}
    for departure in DEPARTURES:
        # One to one: the stop query turns into the coordinate query, which on the twin relaxes the footpaths.
        for a in stops:
            for b in stops:
                got = fast.route_between_stops(a, b, DATE, departure, **WALK)
                want = full.route_between_coordinates(coordinate[a], coordinate[b], DATE, departure, **WALK)
                assert criteria(got) == criteria(want), (seed, departure, a, b)
        # One to all: the door-to-door matrix row reports each stop at its coordinate after a final walk; the
        # twin's coordinate query gives stop arrivals (footpaths after every ride included), walked on alike.
        matrix = fast.travel_time_matrix(stops, DATE, departure, walking_speed_kmph=SPEED).tolist()
        for i, a in enumerate(stops):
            arrivals = full.travel_times_from_coordinate(coordinate[a], DATE, departure, walking_speed_kmph=SPEED)
            want = [final_walk(arrivals, walks[b]) for b in stops]
            assert matrix[i] == [UNREACHED if w is None else w for w in want], (seed, departure, a)
        assert fast.travel_times_from_stop(stops[0], DATE, departure, walking_speed_kmph=SPEED) == {
            b: t for b, t in zip(stops, matrix[0]) if t != UNREACHED}
        # Point matrices relax the set on either engine; the twin relaxes its footpaths on either engine. Cost
        # records are compared by travel time only (the journeys behind them can differ in shape).
        for router in ("raptor", "tbtr"):
            options = dict(router=router, walking_speed_kmph=SPEED)
            got, want = (net.travel_time_matrix_from_points(points, points, DATE, departure, **options)["matrix"]
                         .tolist() for net in (fast, full))
            assert got == want, (seed, departure, router)
            got, want = (net.travel_time_percentiles_from_points(points, points, DATE, departure, 1200, [0, 50, 100],
                                                                 **options)["matrix"].tolist() for net in (fast, full))
            assert got == want, (seed, departure, router)
            got, want = (travel_times(net.travel_cost_matrix_from_points(points, points, DATE, departure, factors,
                                                                         **options)) for net in (fast, full))
            assert got == want, (seed, departure, router)


def front(points):
    """The (arrival, grams) pairs that no other pair reaches no later with no more grams."""
    return {p for p in points if not any(q != p and q[0] <= p[0] and q[1] <= p[1] for q in points)}


# What is compared: Pareto fronts of (arrival, grams) at a bucket that keeps grams exact. Rides and legs of tied
# journeys can differ, as in the time-only case; the twin runs McRAPTOR over its footpaths.
@pytest.mark.parametrize("seed", range(16))
def test_mc_fronts_under_a_whole_day_mcultra_set_equal_the_full_walking_set(tmp_path, seed):
    model, fast, full, factors = twins(tmp_path, 100 + seed, mcultra)
    factor_of = dict(factors)
    stops = [s for s, _, _ in fast.stops]  # stop index order: the matrices' columns
    coordinate = {s: p for s, p in model.stops.items()}
    points = [coordinate[s] for s in stops]
    for departure in DEPARTURES:
        for a in stops:
            for b in stops:
                got = fast.mc_route_between_stops(a, b, DATE, departure, factors, bucket=FINE, **WALK)
                want = full.mc_route_between_coordinates(coordinate[a], coordinate[b], DATE, departure, factors,
                                                         bucket=FINE, **WALK)
                assert front({journey_point(j, factor_of)[1:3] for j in got}) == \
                    front({journey_point(j, factor_of)[1:3] for j in want}), (seed, departure, a, b)
        # Profiles from points on both engines: (departure, arrival, grams) merged over the window's passes.
        for router in ("raptor", "tbtr"):
            got, want = (table_cells(net.mc_frontier_table_from_points(points, points, DATE, departure, factors,
                                                                       WINDOW, bucket=FINE, router=router,
                                                                       walking_speed_kmph=SPEED))
                         for net in (fast, full))
            assert got.keys() == want.keys(), (seed, departure, router)
            for cell in got:
                assert merged({p[:3] for p in got[cell]}) == merged({p[:3] for p in want[cell]}), \
                    (seed, departure, router, cell)
        # Least emissions over the window door-to-door, ties to the shorter travel time: the least of the twin's
        # profile points (the last table above), the walk among them.
        least = fast.least_cost_matrix(stops, DATE, departure, WINDOW, factors, candidates="pareto", bucket=FINE,
                                       walking_speed_kmph=SPEED)
        got = {(int(i), int(j)): (float(g), int(t))
               for i, j, g, t in zip(least["from"], least["to"], least["emissions"], least["travel_time"])}
        assert got == {cell: min((g, arr - dep) for dep, arr, g, _ in points) for cell, points in want.items()}, \
            (seed, departure)
