#!/usr/bin/env python3
"""Cost matrices on the VBB 2021 feed with its 300 m footpaths, 2021-03-26 at 08:00, on all threads:

- trip distances are crow-fly metres between consecutive stops (from the feed's stop coordinates), and emission
  factors are one value per GTFS route type;
- travel_cost_matrix against travel_time_matrix for the same 1000 origins to every stop, on RAPTOR and on the
  cached TBTR set (goal: the cost matrix within 1.5x of the time matrix);
- least_cost_matrix over a 60-minute window for the same origins to every stop, emissions objective, both
  engines, in origins per second.
The matrix figures are the best of two runs, least_cost_matrix's of one.
"""
import os
import random
import sys
import time
from pathlib import Path

from bench_queries import DATA, DATE, DEPARTURE, load

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import feeds  # noqa: E402

# Grams CO2e per passenger-km by GTFS route type (basic and extended codes); others take the bus figure.
FACTORS = {0: 35.0, 900: 35.0, 1: 30.0, 400: 30.0, 2: 32.0, 100: 32.0, 109: 32.0, 3: 80.0, 700: 80.0, 4: 110.0,
           1000: 110.0}


def best(call, runs=2):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        out = call()
        times.append(time.perf_counter() - t)
        del out
    return min(times)


def main():
    origins_count = int(os.environ.get("PELMOR_BENCH_ORIGINS", "1000"))
    t = time.perf_counter()
    net = load()
    net.set_trip_distances(feeds.crow_fly_distances([DATA / "vbb-2021-gtfs.zip"], net.trip_ids))
    route_type = {r: kind for r, _, kind in net.routes}
    factors = [(t, FACTORS.get(route_type[r], 80.0)) for t, r in net.trips]
    print(f"bench_cost_matrices: network, footpaths and crow-fly distances in {time.perf_counter() - t:.1f} s "
          f"({net.stop_count} stops, {net.trip_count} trips)")
    ids = [s for s, _, _ in net.stops]
    origins = random.Random(2).sample(ids, origins_count)
    net.travel_time_matrix(origins[:16], DATE, DEPARTURE)  # pool and NumPy warm
    net.compute_tbtr_transfers(DATE)
    n = len(origins)
    for router in ("raptor", "tbtr"):
        tt = best(lambda: net.travel_time_matrix(origins, DATE, DEPARTURE, router=router))
        tc = best(lambda: net.travel_cost_matrix(origins, DATE, DEPARTURE, factors, router=router))
        records = len(net.travel_cost_matrix(origins[:50], DATE, DEPARTURE, factors, router=router)["from"]) * n // 50
        print(f"bench_cost_matrices: {router}: travel_time_matrix {tt:.2f} s, travel_cost_matrix {tc:.2f} s "
              f"(~{records / 1e6:.1f} M records), ratio {tc / tt:.2f} (goal < 1.5)")
    for router in ("raptor", "tbtr"):
        tl = best(lambda: net.least_cost_matrix(origins, DATE, DEPARTURE, 3600, factors, router=router), runs=1)
        print(f"bench_cost_matrices: {router}: least_cost_matrix, 60-minute window: {tl:.2f} s, "
              f"{n / tl:.1f} origins/s on {len(os.sched_getaffinity(0))} CPUs")


if __name__ == "__main__":
    main()
