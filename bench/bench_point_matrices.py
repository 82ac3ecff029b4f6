#!/usr/bin/env python3
"""The walking hierarchy and the travel-time matrices between points over Porto Alegre (OSM extract through
examples/osm_streets.py, EPTC and Trensurb feeds), on 2019-05-13:

- install_walking_hierarchy time;
- access_stops at max_walking_time 7200 s (the default) and 600 s over 100 seeded random coordinates, median per
  call without and with the hierarchy;
- travel_time_matrix_from_points all-to-all over the 1,227 hexagon centres of poa_hexgrid.csv at 08:00, raptor, on
  8 threads and on 1 (a child process pinned to one CPU), with origins per second and the share of the call spent
  linking and walking (the same call on a date without service: no ride, only the walks);
- travel_time_percentiles_from_points all-to-all with a 60-minute window and percentiles [10, 50, 90].

Goals: hierarchy build under 2 s and access_stops at least 5x faster at the default cutoff; the all-to-all matrix
under 5 s on 8 threads.
"""
import argparse
import csv
import os
import random
import statistics
import subprocess
import sys
import time
import warnings
from pathlib import Path

from street_points import random_points

ROOT = Path(__file__).resolve().parents[1]
DATE, NO_SERVICE, DEPARTURE = "2019-05-13", "2030-01-07", "08:00:00"


def load(data):
    from _pelmor import TransportNetwork

    sys.path.insert(0, str(ROOT / "examples"))
    from osm_streets import streets_from_osm

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        net = TransportNetwork.from_gtfs([str(data / "poa_eptc.zip"), str(data / "poa_trensurb.zip")])
    streets = streets_from_osm(data / "poa_osm.pbf", net.stops)
    net.set_street_network(**vars(streets))
    return net, streets


def hexagons(data):
    with open(data / "poa_hexgrid.csv", newline="") as f:
        return [(float(r["lat"]), float(r["lon"])) for r in csv.DictReader(f)]


def per_call(net, points, cutoff):
    times = []
    for p in points:
        t = time.perf_counter()
        net.access_stops(*p, max_walking_time=cutoff)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def best_of(call, runs=3):
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - t)
    return best


def matrices(net, points, label):
    """Times of the two point forms all-to-all, the best of three (two for the percentiles)."""
    net.travel_time_matrix_from_points(points[:5], points[:5], DATE, DEPARTURE)  # the pool starts
    full = best_of(lambda: net.travel_time_matrix_from_points(points, points, DATE, DEPARTURE, router="raptor"))
    walks = best_of(lambda: net.travel_time_matrix_from_points(points, points, NO_SERVICE, DEPARTURE))
    window = best_of(lambda: net.travel_time_percentiles_from_points(points, points, DATE, DEPARTURE, 3600,
                                                                     [10, 50, 90]), runs=2)
    # Over the cached set, as a user who picks the trip-based engine keeps it; cached last, so that the calls
    # above run on the engine they run on without it.
    net.compute_tbtr_transfers(DATE)
    tbtr = best_of(lambda: net.travel_time_matrix_from_points(points, points, DATE, DEPARTURE, router="tbtr"))
    n = len(points)
    print(f"{label}: travel_time_matrix_from_points {n}x{n}: raptor {full:.2f} s ({n / full:.0f} origins/s), "
          f"tbtr over its cached set {tbtr:.2f} s; linking and walks alone {walks:.2f} s ({walks / full:.0%} of raptor)", flush=True)
    print(f"{label}: travel_time_percentiles_from_points {n}x{n}, 60-minute window: {window:.2f} s "
          f"({n / window:.0f} origins/s)", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--shared", type=Path, default=ROOT.parent / "shared")
    parser.add_argument("--single", action="store_true", help="only the matrices, pinned to one CPU")
    args = parser.parse_args()
    data = Path(os.environ.get("PELMOR_POA_DIR", args.shared / "data" / "poa"))
    if args.single:
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    net, streets = load(data)
    points = hexagons(data)
    if args.single:
        net.install_walking_hierarchy()
        matrices(net, points, "1 thread")
        return

    sample = random_points(net, streets, random.Random(1), 100)
    plain = {c: per_call(net, sample, c) for c in (7200.0, 600.0)}
    t = time.perf_counter()
    net.install_walking_hierarchy()
    build = time.perf_counter() - t
    print(f"install_walking_hierarchy: {build:.2f} s", flush=True)
    for c, before in plain.items():
        after = per_call(net, sample, c)
        print(f"access_stops at {c:.0f} s: {before * 1e3:.2f} ms plain, {after * 1e3:.2f} ms through the hierarchy "
              f"({before / after:.1f}x)", flush=True)
    matrices(net, points, f"{len(os.sched_getaffinity(0))} threads")
    if hasattr(os, "sched_setaffinity"):
        subprocess.run([sys.executable, __file__, "--shared", str(args.shared), "--single"], check=True)


if __name__ == "__main__":
    main()
