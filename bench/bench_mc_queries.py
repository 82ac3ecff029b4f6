#!/usr/bin/env python3
"""Time x emissions single queries as a caller makes them, on the VBB 2021 feed with its 300 m footpaths,
2021-03-26 at 08:00 (trip distances crow-fly metres between consecutive stops, one emission factor per GTFS route
type, bucket 25 g, max_transfers 7):

- mc_route_between_stops median over 200 random pairs on McRAPTOR (goal: under 50 ms per query);
- compute_mctbtr_transfers on all threads, then the same pairs over the cached set (goal: McTBTR at least 3x
  McRAPTOR per query).
Every query runs on the calling thread; the factor list is built once and passed to every call, as a caller would.
"""
import os
import random
import statistics
import time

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
    net = load()
    net.set_trip_distances(feeds.crow_fly_distances([DATA / "vbb-2021-gtfs.zip"], net.trip_ids))
    route_type = {r: kind for r, _, kind in net.routes}
    factors = [(t, FACTORS.get(route_type[r], 80.0)) for t, r in net.trips]
    print(f"bench_mc_queries: network, footpaths and crow-fly distances in {time.perf_counter() - t:.1f} s")
    ids = [s for s, _, _ in net.stops]
    rng = random.Random(7)
    pairs = [(rng.choice(ids), rng.choice(ids)) for _ in range(int(os.environ.get("PELMOR_BENCH_PAIRS", "200")))]
    per_query_ms(net, pairs[:5], factors, "raptor")  # warm
    raptor, raptor_mean = per_query_ms(net, pairs, factors, "raptor")
    print(f"bench_mc_queries: mc_route_between_stops, McRAPTOR, {len(pairs)} random pairs: median {raptor:.1f} ms "
          f"(mean {raptor_mean:.1f}; goal < 50 ms)")
    t = time.perf_counter()
    net.compute_mctbtr_transfers(DATE, factors)
    print(f"bench_mc_queries: compute_mctbtr_transfers on all threads {time.perf_counter() - t:.1f} s")
    per_query_ms(net, pairs[:5], factors, "auto")
    tbtr, tbtr_mean = per_query_ms(net, pairs, factors, "auto")
    print(f"bench_mc_queries: mc_route_between_stops, McTBTR over the cached set: median {tbtr:.1f} ms "
          f"(mean {tbtr_mean:.1f}), {raptor / tbtr:.2f}x McRAPTOR (goal >= 3x)")


if __name__ == "__main__":
    main()
