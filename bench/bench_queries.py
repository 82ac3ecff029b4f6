#!/usr/bin/env python3
"""Queries on the VBB 2021 feed with its 300 m footpaths installed, at 08:00 on its busiest date (2021-03-26).

- single queries: median travel_times_from_stop (one-to-all, max_transfers=7) over 100 random origins and median
  route_between_stops over 100 random pairs (goal: under 10 ms per one-to-all query);
- accelerators: compute_tbtr_transfers time and size;
- matrices: 1000 origins x all stops with RAPTOR and with the cached TBTR set, on one thread (the process pinned
  to one CPU) and on all threads; a 60-minute travel_time_percentiles run for 200 origins (goal: TBTR at least 3x
  RAPTOR per origin, near-linear scaling with threads).
"""
import csv
import gzip
import json
import os
import random
import statistics
import subprocess
import sys
import time
import warnings
from pathlib import Path

# The shared data directory: `--shared DIR`, else ../shared beside the repository root.
SHARED = Path(sys.argv[sys.argv.index("--shared") + 1]) if "--shared" in sys.argv[:-1] else \
    Path(__file__).resolve().parents[2] / "shared"
DATA = SHARED / "data/vbb-2021"
DATE, DEPARTURE = "2021-03-26", "08:00:00"


def load(footpaths="vbb-2021-footpaths-300m.csv.gz"):
    from _pelmor import TransportNetwork
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        net = TransportNetwork.from_gtfs([str(DATA / "vbb-2021-gtfs.zip")])
    with gzip.open(DATA / footpaths, "rt") as f:
        rows = csv.reader(f)
        next(rows)
        net.set_transfers([(a, b, int(s), float(m)) for a, b, s, m in rows])
    return net


def matrices(net, origins):
    """Seconds per run of each matrix form, on whatever CPUs this process may use."""
    out = {}
    net.travel_time_matrix(origins[:5], DATE, DEPARTURE, router="raptor")  # NumPy import and pool start
    t = time.perf_counter()
    raptor = net.travel_time_matrix(origins, DATE, DEPARTURE, router="raptor")
    out["raptor"] = time.perf_counter() - t
    net.compute_tbtr_transfers(DATE)
    t = time.perf_counter()
    tbtr = net.travel_time_matrix(origins, DATE, DEPARTURE)
    out["tbtr"] = time.perf_counter() - t
    out["tbtr_equals_raptor_cells"] = float((raptor == tbtr).mean())
    for router in ("raptor", "tbtr"):
        t = time.perf_counter()
        net.travel_time_percentiles(origins[:200], DATE, DEPARTURE, 3600, [10, 50, 90], router=router)
        out[f"percentiles_{router}"] = time.perf_counter() - t
    return out


def child():
    net = load()
    ids = [s for s, _, _ in net.stops]
    origins = random.Random(2).sample(ids, 1000)
    print(json.dumps(matrices(net, origins)))


def main():
    t = time.perf_counter()
    net = load()
    print(f"bench_queries: network and footpaths loaded in {time.perf_counter() - t:.2f} s "
          f"({net.stop_count} stops, {net.trip_count} trips, {net.transfer_count} footpaths)")
    ids = [s for s, _, _ in net.stops]
    rng = random.Random(1)

    times = []
    for origin in rng.sample(ids, 100):
        t = time.perf_counter()
        net.travel_times_from_stop(origin, DATE, DEPARTURE)
        times.append(time.perf_counter() - t)
    print(f"bench_queries: travel_times_from_stop median {statistics.median(times) * 1000:.2f} ms (goal < 10 ms)")
    times = []
    for _ in range(100):
        a, b = rng.sample(ids, 2)
        t = time.perf_counter()
        net.route_between_stops(a, b, DATE, DEPARTURE)
        times.append(time.perf_counter() - t)
    print(f"bench_queries: route_between_stops median {statistics.median(times) * 1000:.2f} ms")

    t = time.perf_counter()
    net.compute_tbtr_transfers(DATE)
    print(f"bench_queries: compute_tbtr_transfers {time.perf_counter() - t:.2f} s, "
          f"{net.tbtr_transfer_count} transfers")

    runs = {}
    for label, prefix in [("1 thread", ["taskset", "-c", "0"]), ("all threads", [])]:
        out = subprocess.run(prefix + [sys.executable, __file__, "--child", "--shared", str(SHARED)], check=True, capture_output=True,
                             text=True).stdout
        runs[label] = json.loads(out.strip().splitlines()[-1])
    for label, r in runs.items():
        print(f"bench_queries: 1000 x {net.stop_count} matrix on {label}: RAPTOR {r['raptor']:.2f} s "
              f"({1000 / r['raptor']:.0f} origins/s), TBTR {r['tbtr']:.2f} s ({1000 / r['tbtr']:.0f} origins/s), "
              f"TBTR speed-up {r['raptor'] / r['tbtr']:.1f}x; equal cells {r['tbtr_equals_raptor_cells']:.6f}")
        print(f"bench_queries: 200 x 60-minute percentiles on {label}: RAPTOR {r['percentiles_raptor']:.2f} s, "
              f"TBTR {r['percentiles_tbtr']:.2f} s")
    one, many = runs["1 thread"], runs["all threads"]
    cpus = len(os.sched_getaffinity(0))
    print(f"bench_queries: thread scaling on {cpus} CPUs: RAPTOR {one['raptor'] / many['raptor']:.1f}x, "
          f"TBTR {one['tbtr'] / many['tbtr']:.1f}x")


if __name__ == "__main__":
    child() if "--child" in sys.argv else main()
