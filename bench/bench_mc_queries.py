#!/usr/bin/env python3
"""Time x emissions single queries as a caller makes them, on the VBB 2021 feed with its 300 m footpaths closed
under composition (the set the published comparisons use, and the routers' precondition), 2021-03-26 at 08:00 (trip
distances crow-fly metres between consecutive stops, one emission factor per GTFS route type, bucket 25 g,
max_transfers 7):

- mc_route_between_stops median over 200 random pairs on McRAPTOR (goal: under 50 ms per query), the pairs drawn
  once from every stop and once from the served stops (those in stop_times.txt). A third of VBB's stops are stations
  and entrances without stop times: a query from one ends at once (nothing boards), and so does a query to one (no
  ride or footpath ends there), so over every stop more than half the pairs end at once and that median says nothing
  of the search. The served pairs are the cost of a query that searches, and eight more samples of them show how far
  their median moves with the sample;
- compute_mctbtr_transfers on all threads, then the same pairs over the cached set (goal: McTBTR at least 3x
  McRAPTOR per query).
Every query runs on the calling thread; the factor list is built once and passed to every call, as a caller would.
"""
import csv
import io
import os
import random
import statistics
import time
import zipfile

from bench_cost_matrices import FACTORS, feeds
from bench_queries import DATA, DATE, DEPARTURE, load


def per_query_ms(net, pairs, factors, router):
    times = []
    for a, b in pairs:
        t = time.perf_counter()
        net.mc_route_between_stops(a, b, DATE, DEPARTURE, factors, router=router)
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times), statistics.fmean(times)


def main():
    t = time.perf_counter()
    net = load("vbb-2021-footpaths-300m-closed.csv.gz")
    net.set_trip_distances(feeds.crow_fly_distances([DATA / "vbb-2021-gtfs.zip"], net.trip_ids))
    route_type = {r: kind for r, _, kind in net.routes}
    factors = [(t, FACTORS.get(route_type[r], 80.0)) for t, r in net.trips]
    print(f"bench_mc_queries: network, footpaths and crow-fly distances in {time.perf_counter() - t:.1f} s")
    ids = [s for s, _, _ in net.stops]
    with zipfile.ZipFile(DATA / "vbb-2021-gtfs.zip") as z, z.open("stop_times.txt") as f:
        rows = csv.reader(io.TextIOWrapper(f, "utf-8-sig"))
        column = next(rows).index("stop_id")
        served = {row[column] for row in rows}
    served_ids = [s for s in ids if s in served]
    count = int(os.environ.get("PELMOR_BENCH_PAIRS", "200"))
    rng = random.Random(7)
    samples = {"every stop": [(rng.choice(ids), rng.choice(ids)) for _ in range(count)],
               "served stops": [(rng.choice(served_ids), rng.choice(served_ids)) for _ in range(count)]}
    print(f"bench_mc_queries: {len(served_ids)} of {len(ids)} stops served")
    per_query_ms(net, samples["served stops"][:5], factors, "raptor")  # warm
    raptor = {}
    for name, pairs in samples.items():
        raptor[name], mean = per_query_ms(net, pairs, factors, "raptor")
        print(f"bench_mc_queries: mc_route_between_stops, McRAPTOR, {count} random pairs of {name}: median "
              f"{raptor[name]:.1f} ms (mean {mean:.1f}; goal < 50 ms)")
    # How far the searching queries' median moves with the sample.
    others = []
    for seed in range(1, 9):
        other = random.Random(seed)
        others.append(per_query_ms(net, [(other.choice(served_ids), other.choice(served_ids)) for _ in range(count)],
                                   factors, "raptor")[0])
    others.sort()
    print(f"bench_mc_queries: mc_route_between_stops, McRAPTOR, 8 more samples of {count} random pairs of served "
          f"stops: medians {' '.join(f'{m:.1f}' for m in others)} ms")
    t = time.perf_counter()
    net.compute_mctbtr_transfers(DATE, factors)
    print(f"bench_mc_queries: compute_mctbtr_transfers on all {len(os.sched_getaffinity(0))} threads "
          f"{time.perf_counter() - t:.1f} s")
    per_query_ms(net, samples["served stops"][:5], factors, "auto")
    for name, pairs in samples.items():
        tbtr, mean = per_query_ms(net, pairs, factors, "auto")
        print(f"bench_mc_queries: mc_route_between_stops, McTBTR over the cached set, pairs of {name}: median "
              f"{tbtr:.1f} ms (mean {mean:.1f}), {raptor[name] / tbtr:.2f}x McRAPTOR (goal >= 3x)")


if __name__ == "__main__":
    main()
