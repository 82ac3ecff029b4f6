#!/usr/bin/env python3
"""Door-to-door queries over the Porto Alegre walking network (OSM extract through examples/osm_streets.py, EPTC and
Trensurb feeds), at 08:00 on 2019-05-13 with the default walking options (3.6 km/h, 7200 s, 1600 m), the process
pinned to one CPU:

- set_street_network time (and the conversion's, for reference);
- medians over 200 seeded random coordinate pairs inside the street network's bounding box: access_stops,
  route_between_coordinates, travel_times_from_coordinate, and route_between_stops over 200 stop pairs for scale;
- the split of route_between_coordinates between its two walking searches (access_stops at both ends, timed alone)
  and the rest (the transit search and the journeys).

Goal: coordinate queries under 3 ms at the defaults (a stop-to-stop query took 0.76 ms on a 15k-vertex graph of the
same extract).
"""
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
import warnings
from pathlib import Path

from street_points import random_points

ROOT = Path(__file__).resolve().parents[1]
DATA = Path(os.environ.get("PELMOR_POA_DIR", ROOT.parent / "shared" / "data" / "poa"))
DATE, DEPARTURE = "2019-05-13", "08:00:00"
PAIRS = 200


def load():
    from _pelmor import TransportNetwork

    sys.path.insert(0, str(ROOT / "examples"))
    from osm_streets import streets_from_osm

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        net = TransportNetwork.from_gtfs([str(DATA / "poa_eptc.zip"), str(DATA / "poa_trensurb.zip")])
    t = time.perf_counter()
    streets = streets_from_osm(DATA / "poa_osm.pbf", net.stops)
    convert = time.perf_counter() - t
    t = time.perf_counter()
    net.set_street_network(**vars(streets))
    install = time.perf_counter() - t
    return net, streets, convert, install


class Time:
    """Wall and CPU seconds of one call: on a shared machine the CPU time is the steadier figure."""

    def __init__(self, wall, cpu):
        self.wall, self.cpu = wall, cpu

    def __add__(self, other):
        return Time(self.wall + other.wall, self.cpu + other.cpu)

    def __sub__(self, other):
        return Time(self.wall - other.wall, self.cpu - other.cpu)


def timed(call):
    w, c = time.perf_counter(), time.process_time()
    result = call()
    return Time(time.perf_counter() - w, time.process_time() - c), result


def ms(times):
    wall = statistics.median(t.wall for t in times) * 1000
    cpu = statistics.median(t.cpu for t in times) * 1000
    return f"{wall:.2f} ms (CPU {cpu:.2f} ms)"


def run():
    net, streets, convert, install = load()
    print(f"bench_streets: {net.stop_count} stops, {streets.vertex_count} street vertices, {len(streets.edges)} edges, "
          f"{len(streets.stop_links)} stop links; converted in {convert:.2f} s, "
          f"set_street_network {install * 1000:.1f} ms")
    rng = random.Random(13)
    points = random_points(net, streets, rng, 2 * PAIRS)
    pairs = list(zip(points[::2], points[1::2]))

    access, routes, walks, journeys = [], [], [], 0
    for origin, destination in pairs:
        ta, _ = timed(lambda: net.access_stops(*origin))
        tb, _ = timed(lambda: net.access_stops(*destination))
        tr, found = timed(lambda: net.route_between_coordinates(origin, destination, DATE, DEPARTURE))
        access.append(ta)
        walks.append(ta + tb)
        routes.append(tr)
        journeys += len(found)
    tree = [timed(lambda: net.travel_times_from_coordinate(o, DATE, DEPARTURE))[0] for o, _ in pairs]
    ids = [s for s, _, _ in net.stops]
    stops = [timed(lambda: net.route_between_stops(*rng.sample(ids, 2), DATE, DEPARTURE))[0] for _ in range(PAIRS)]

    rest = [r - w for r, w in zip(routes, walks)]
    share = statistics.median(w.cpu / r.cpu for w, r in zip(walks, routes) if r.cpu > 0)
    print(f"bench_streets: access_stops median {ms(access)} over {PAIRS} points")
    print(f"bench_streets: route_between_coordinates median {ms(routes)} over {PAIRS} pairs "
          f"({journeys / PAIRS:.1f} journeys a pair; goal < 3 ms)")
    print(f"bench_streets:   of which the two walking searches {ms(walks)}, the rest {ms(rest)} "
          f"(walking share of the CPU time {share * 100:.0f} %)")
    print(f"bench_streets: travel_times_from_coordinate median {ms(tree)} (goal < 3 ms)")
    print(f"bench_streets: route_between_stops median {ms(stops)} over {PAIRS} stop pairs")


def main():
    if not (DATA / "poa_osm.pbf").exists():
        print(f"bench_streets: skipped, no Porto Alegre data in {DATA}")
        return
    try:
        import osmium  # noqa: F401
    except ImportError:
        print("bench_streets: skipped, osmium is not installed")
        return
    # One CPU for the whole process, so the pool has one thread too.
    pin = ["taskset", "-c", "0"] if shutil.which("taskset") else []
    subprocess.run(pin + [sys.executable, __file__, "--child"], check=True)


if __name__ == "__main__":
    run() if "--child" in sys.argv else main()
