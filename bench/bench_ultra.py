#!/usr/bin/env python3
"""ULTRA shortcuts on Porto Alegre (EPTC and Trensurb feeds, streets from the OSM extract through
examples/osm_streets.py) at 4.5 km/h with walks of up to 600 s. Three sections (--only picks some):

windows  The whole-day set and two shorter windows, wall and CPU seconds on the process-wide pool, median of REPEAT
         runs. The whole-day set must not change with the speed work: its digest (SHA-256 of the listed shortcuts)
         is checked against the one the first implementation produced. The "before" column holds that
         implementation's figures, measured on the same machine under load (8 cores shared with other jobs);
         --before DIR also runs a module built from an older commit (the directory holding its _pelmor) side by
         side. --dump FILE writes the whole-day set, one shortcut a line, for comparing by hand.
threads  compute_ultra_shortcuts and compute_mcultra_shortcuts (whole day; McULTRA over crow-fly trip distances
         and one emission factor per route type) on 1 and on 8 processors: wall and CPU seconds, peak resident
         memory and shortcut count. Each run is a fresh process restricted to its processors (the pool sizes itself
         from the process's CPU affinity) that loads a saved network, so the peak is its own; "+compute" is the
         peak minus the resident size before the computation. McULTRA's whole day takes some 5 CPU-hours: its run
         on one processor comes only with --mcultra-one-thread.
routes   route_between_coordinates on PAIRS seeded random street points of the city, on a weekday and a Sunday,
         under the whole-day ULTRA set against the full walking transfer set: every stop pair joined by a chain of
         walks of at most 600 s each, with the shortest chain's seconds (the walks the set is meant to stand in
         for), installed as footpaths. Median ms per query, and how many earliest arrivals differ and by how much.
         The set is computed over every trip whatever its service days, so on a day without some trips an ULTRA
         arrival can be later (the bus feed runs Monday to Friday only, the train also at weekends). The transit part alone: route_between_stops on PAIRS random stop pairs of a network
         without streets whose footpaths are the ULTRA set (a stop-to-stop query over the shortcuts), median ms.

    PYTHONPATH=build/py python3 bench/bench_ultra.py [--shared DIR] [--only windows,threads,routes] [--repeat N]
                                                     [--pairs N] [--computations ultra,mcultra]
                                                     [--mcultra-one-thread]
                                                     [--before DIR] [--dump FILE] [--save-network FILE]
"""
import argparse
import hashlib
import heapq
import json
import math
import os
import random
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SPEED, LIMIT = 4.5, 600.0
WHOLE_DAY = (0, 4294967294)
WINDOWS = {"08:00-09:00": (28800, 32400), "00:00-12:00": (0, 43200), "whole day": WHOLE_DAY}
# The first implementation: the whole-day set's digest and size, and its wall seconds per window.
WHOLE_DAY_DIGEST = "c1e2703c0e7616fa4ce8ce0b9621369fc7453ef48465ff16e5bf2750ee6a1837"
WHOLE_DAY_SIZE = 15228
BEFORE = {"08:00-09:00": 1.57, "00:00-12:00": 5.67, "whole day": 96.6}
# A published implementation on this city and machine type (its own walking graph of the same extract).
ANCHOR_SHORTCUTS, ANCHOR_QUERY_MS = 19601, 0.17
DAYS = {"weekday": "2019-05-15", "Sunday": "2019-05-19"}
# Grams CO2e per passenger-km by GTFS route type; others take the bus figure.
FACTORS = {0: 35.0, 1: 30.0, 2: 32.0, 3: 80.0}


def feeds(data):
    return [data / "poa_eptc.zip", data / "poa_trensurb.zip"]


def load(data, streets=True):
    from _pelmor import TransportNetwork

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        net = TransportNetwork.from_gtfs([str(p) for p in feeds(data)])
    if not streets:
        return net, None
    sys.path.insert(0, str(ROOT / "examples"))
    from osm_streets import streets_from_osm

    s = streets_from_osm(data / "poa_osm.pbf", net.stops)
    net.set_street_network(**vars(s))
    return net, s


def digest(shortcuts):
    return hashlib.sha256("".join(f"{f} {t} {s} {m!r}\n" for f, t, s, m in shortcuts).encode()).hexdigest()


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def factors_of(net):
    kind = {r: k for r, _, k in net.routes}
    return [(t, FACTORS.get(kind[r], 80.0)) for t, r in net.trips]


# ---------------------------------------------------------------------------------------------------------------
# windows


def measure(data, repeat, dump):
    """{window: (wall, cpu, count)} and the whole-day set's digest and size."""
    net, _ = load(data)
    out = {}
    for name, (lo, hi) in WINDOWS.items():
        runs = []
        for _ in range(repeat if name != "whole day" or repeat < 3 else max(1, repeat // 2)):
            w, c = time.perf_counter(), time.process_time()
            count = net.compute_ultra_shortcuts(SPEED, LIMIT, lo, hi)
            runs.append((time.perf_counter() - w, time.process_time() - c))
        out[name] = (statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs), count)
    shortcuts = net.ultra_shortcuts()
    if dump:
        Path(dump).write_text("".join(f"{f} {t} {s} {m!r}\n" for f, t, s, m in shortcuts))
    return out, digest(shortcuts), len(shortcuts)


def windows(args):
    before = {k: (v, None, None) for k, v in BEFORE.items()}
    label = "before: recorded (first implementation)"
    if args.before:
        env = dict(os.environ, PYTHONPATH=str(args.before.resolve()))
        run = subprocess.run([sys.executable, __file__, "--json", "--shared", str(args.shared), "--repeat",
                              str(args.repeat)], env=env, check=True, capture_output=True, text=True)
        res = json.loads(run.stdout)
        before = {k: tuple(v) for k, v in res["windows"].items()}
        label = f"before: {args.before}"
        print(f"before: whole-day set {res['size']} shortcuts, digest {res['digest'][:16]}")
    after, d, n = measure(args.data, args.repeat, args.dump)
    whole_day = args.repeat if args.repeat < 3 else max(1, args.repeat // 2)
    print(f"ULTRA shortcuts, Porto Alegre, {SPEED} km/h, {LIMIT:.0f} s, median of {args.repeat} runs "
          f"({whole_day} for the whole day)")
    print(label)
    print(f"{'window':<14}{'before wall':>12}{'before cpu':>12}{'after wall':>12}{'after cpu':>12}{'speed-up':>10}"
          f"{'shortcuts':>11}")
    for name in WINDOWS:
        bw, bc, _ = before[name]
        aw, ac, count = after[name]
        bcpu = f"{bc:>11.2f}s" if bc is not None else f"{'-':>12}"
        print(f"{name:<14}{bw:>11.2f}s{bcpu}{aw:>11.2f}s{ac:>11.2f}s{bw / aw:>9.1f}x{count:>11}")
    same = d == WHOLE_DAY_DIGEST and n == WHOLE_DAY_SIZE
    print(f"whole-day set: {n} shortcuts, digest {d[:16]}: {'same as' if same else 'DIFFERS from'} the first "
          f"implementation's")
    return same


# ---------------------------------------------------------------------------------------------------------------
# threads


def child(kind, artifact, save):
    """One whole-day computation in this process, as JSON on stdout."""
    from _pelmor import TransportNetwork

    net = TransportNetwork.load(str(artifact))
    factors = factors_of(net) if kind == "mcultra" else None
    before = peak_mb()
    w, c = time.perf_counter(), time.process_time()
    if kind == "ultra":
        count = net.compute_ultra_shortcuts(SPEED, LIMIT, *WHOLE_DAY)
    else:
        count = net.compute_mcultra_shortcuts(SPEED, LIMIT, factors, *WHOLE_DAY)
    wall, cpu = time.perf_counter() - w, time.process_time() - c
    if save:
        net.save(str(save))
    print(json.dumps({"wall": wall, "cpu": cpu, "count": count, "before_mb": before, "peak_mb": peak_mb()}))


def run_child(kind, artifact, cpus, save=None):
    cmd = [sys.executable, __file__, "--child", kind, "--artifact", str(artifact)]
    if save:
        cmd += ["--save", str(save)]
    run = subprocess.run(cmd, check=True, capture_output=True, text=True,
                         preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    return json.loads(run.stdout)


def save_network(data, path):
    """The network with streets and crow-fly trip distances, saved for the child processes."""
    sys.path.insert(0, str(ROOT / "tests"))
    import feeds as test_feeds

    net, streets = load(data)
    net.set_trip_distances(test_feeds.crow_fly_distances([str(p) for p in feeds(data)], net.trip_ids))
    net.save(str(path))
    return net, streets


def threads(args, artifact, ultra_artifact):
    cpus = sorted(os.sched_getaffinity(0))
    # (label, CPUs, whether it is the many-thread run)
    configs = [("1", {cpus[-1]}, False), (str(min(8, len(cpus))), set(cpus[:8]), True)]
    print(f"whole-day shortcut computations, Porto Alegre, {SPEED} km/h, {LIMIT:.0f} s; one process per run")
    print(f"{'computation':<12}{'threads':>8}{'wall':>10}{'cpu':>10}{'peak':>10}{'+compute':>10}{'shortcuts':>11}")
    for kind in args.computations.split(","):
        for label, cpu_set, many in configs:
            if kind == "mcultra" and not many and not args.mcultra_one_thread:
                print(f"{kind:<12}{label:>8}  skipped (hours; --mcultra-one-thread runs it)", flush=True)
                continue
            save = ultra_artifact if kind == "ultra" and many else None
            r = run_child(kind, artifact, cpu_set, save)
            print(f"{kind:<12}{label:>8}{r['wall']:>9.1f}s{r['cpu']:>9.1f}s{r['peak_mb']:>8.0f}MB"
                  f"{r['peak_mb'] - r['before_mb']:>8.0f}MB{r['count']:>11}", flush=True)
    print(f"anchor (published implementation, its own walking graph): {ANCHOR_SHORTCUTS} ULTRA shortcuts, the "
          f"whole preprocessing chain about 90 s")


# ---------------------------------------------------------------------------------------------------------------
# routes


def walking_set(net, streets, speed, cutoff):
    """The stop-to-stop street walks of at most `cutoff` seconds, as the module computes them for the shortcuts:
    from every link of a stop, a bounded sweep over the streets, then into each reached stop's links; seconds are
    ceil(metres / speed - 1e-6). {(from, to): seconds} over stop indices."""
    index = {s: i for i, (s, _, _) in enumerate(net.stops)}
    adjacent = [[] for _ in range(streets.vertex_count)]
    for a, b, m in streets.edges:
        adjacent[a].append((b, m))
        adjacent[b].append((a, m))
    links_of, links_at = {}, [[] for _ in range(streets.vertex_count)]
    for stop, edge, f, c in streets.stop_links:
        links_of.setdefault(index[stop], []).append((edge, f, c))
        a, b, _ = streets.edges[edge]
        links_at[a].append((index[stop], edge, f, c))
        links_at[b].append((index[stop], edge, f, c))
    bound = speed * cutoff + 1e-9
    out = {}
    for stop, origins in links_of.items():
        dist = {}
        heap = []
        for edge, f, c in origins:
            a, b, m = streets.edges[edge]
            for v, d in ((a, f * m + c), (b, (1.0 - f) * m + c)):
                if d <= bound and d < dist.get(v, math.inf):
                    dist[v] = d
                    heapq.heappush(heap, (d, v))
        while heap:
            d, v = heapq.heappop(heap)
            if d > dist[v]:
                continue
            for w, m in adjacent[v]:
                nd = m + d
                if nd <= bound and nd < dist.get(w, math.inf):
                    dist[w] = nd
                    heapq.heappush(heap, (nd, w))
        best = {}
        ends = {v for edge, _, _ in origins for v in streets.edges[edge][:2]}
        for v in set(dist) | ends:
            for other, edge, f, c in links_at[v]:
                a, b, m = streets.edges[edge]
                meters = min(m * f + dist.get(a, math.inf), (1.0 - f) * m + dist.get(b, math.inf)) + c
                for oe, of, oc in origins:
                    if oe == edge:
                        meters = min(meters, abs(f - of) * m + oc + c)
                if meters <= bound and meters < best.get(other, math.inf):
                    best[other] = meters
        for other, meters in best.items():
            if other != stop:
                out[stop, other] = max(0, math.ceil(meters / speed - 0.000001))
    return out


def closure(stop_count, walks):
    """Every pair joined by a chain of walks, with the chain's least seconds: (from, to, seconds) arrays."""
    import numpy as np
    from scipy.sparse import csr_matrix
    from scipy.sparse.csgraph import dijkstra

    # Zero-second walks exist (stops at one place) and a sparse graph drops zero weights: weigh each walk
    # seconds x K + 1 (K above any chain's length in walks), so the least weight has the least seconds.
    k = 8192
    pairs = np.array(list(walks.keys()), dtype=np.int64).reshape(-1, 2)
    seconds = np.array(list(walks.values()), dtype=np.float64)
    graph = csr_matrix((seconds * k + 1, (pairs[:, 0], pairs[:, 1])), shape=(stop_count, stop_count))
    froms, tos, secs = [], [], []
    for lo in range(0, stop_count, 512):
        rows = np.arange(lo, min(stop_count, lo + 512))
        d = dijkstra(graph, directed=True, indices=rows)
        f, t = np.nonzero(np.isfinite(d) & (d > 0))
        froms.append(rows[f].astype(np.uint32))
        tos.append(t.astype(np.uint32))
        secs.append(np.floor(d[f, t] / k).astype(np.uint32))
    return np.concatenate(froms), np.concatenate(tos), np.concatenate(secs)


def street_points(net, streets, count, rng):
    """Points on the streets inside the stops' bounding box."""
    import numpy as np

    lats = [la for _, la, _ in net.stops if la is not None]
    lons = [lo for _, _, lo in net.stops if lo is not None]
    lon, lat = np.asarray(streets.longitudes), np.asarray(streets.latitudes)
    inside = np.nonzero((lat >= min(lats)) & (lat <= max(lats)) & (lon >= min(lons)) & (lon <= max(lons)))[0]
    return [(float(lat[i]), float(lon[i])) for i in rng.choice(inside, size=count, replace=True)]


def earliest(journeys):
    return min((j["arrival"] for j in journeys), default=None)


def time_queries(calls, items):
    """Median ms and results of each call over the items, the calls taking turns on each item (the machine's load
    varies)."""
    times, out = [[] for _ in calls], [[] for _ in calls]
    for item in items:
        for i, call in enumerate(calls):
            t = time.perf_counter()
            out[i].append(call(item))
            times[i].append(time.perf_counter() - t)
    return [statistics.median(t) * 1000.0 for t in times], out


def routes(args, artifact, ultra_artifact):
    import numpy as np
    from _pelmor import TransportNetwork

    rng = np.random.default_rng(7)
    plain, streets = load(args.data)
    stop_ids = [s for s, _, _ in plain.stops]
    t = time.perf_counter()
    walks = walking_set(plain, streets, SPEED / 3.6, LIMIT)
    f, to, secs = closure(len(stop_ids), walks)
    print(f"full walking transfer set: {len(walks)} walks of at most {LIMIT:.0f} s, closed: {len(f)} pairs "
          f"({time.perf_counter() - t:.0f} s to build)")
    full = TransportNetwork.load(str(artifact))
    full.set_transfer_arrays(stop_ids, f, to, secs, secs * (SPEED / 3.6))
    ultra = TransportNetwork.load(str(ultra_artifact))
    # A shortcut's seconds are the shortest chain of walks between its stops: a check that both sides walk alike.
    index = {s: i for i, s in enumerate(stop_ids)}
    keys = f.astype(np.int64) * len(stop_ids) + to
    order = np.argsort(keys)
    shortcuts = ultra.ultra_shortcuts()
    wanted = np.array([index[a] * len(stop_ids) + index[b] for a, b, _, _ in shortcuts], dtype=np.int64)
    at = np.minimum(np.searchsorted(keys, wanted, sorter=order), len(keys) - 1)
    found = keys[order[at]] == wanted
    same = found & (secs[order[at]] == np.array([sec for _, _, sec, _ in shortcuts]))
    print(f"ULTRA shortcuts whose seconds are the closed set's: {int(same.sum())} of {len(shortcuts)}")
    del f, to, secs, keys, order
    points = street_points(plain, streets, 2 * args.pairs, rng)
    departures = rng.integers(6 * 3600, 20 * 3600, size=args.pairs)
    queries = [(points[2 * i], points[2 * i + 1], f"{d // 3600:02d}:{d // 60 % 60:02d}:00")
               for i, d in enumerate(departures)]
    print(f"route_between_coordinates, {args.pairs} random street point pairs, departures 06:00-20:00, "
          f"{SPEED} km/h, geometries off; median ms per query")
    print(f"{'day':<9}{'full set':>10}{'ULTRA':>9}{'differ':>8}{'ULTRA later':>13}{'by (max, median s)':>20}"
          f"{'ULTRA earlier':>15}{'by (max s)':>11}")
    for day, date in DAYS.items():
        def run(net):
            return lambda q: earliest(net.route_between_coordinates(q[0], q[1], date, q[2],
                                                                     walking_speed_kmph=SPEED, geometries=False))
        time_queries([run(full), run(ultra)], queries[:5])  # warm
        (ms_full, ms_ultra), (a_full, a_ultra) = time_queries([run(full), run(ultra)], queries)
        diff = [(u - w) for u, w in zip(a_ultra, a_full) if u != w and u is not None and w is not None]
        full_only = sum(u is None and w is not None for u, w in zip(a_ultra, a_full))
        ultra_only = sum(u is not None and w is None for u, w in zip(a_ultra, a_full))
        missing = full_only + ultra_only
        later = [d for d in diff if d > 0]
        earlier = [-d for d in diff if d < 0]
        by_later = f"{max(later)}, {statistics.median(later):.0f}" if later else "-"
        by_earlier = f"{max(earlier)}" if earlier else "-"
        print(f"{day:<9}{ms_full:>10.2f}{ms_ultra:>9.2f}{len(diff) + missing:>8}{len(later):>13}{by_later:>20}"
              f"{len(earlier):>15}{by_earlier:>11}", flush=True)
        if missing:
            print(f"  a journey under the full set only: {full_only} pairs, under ULTRA only: {ultra_only}")
    # The transit part alone: stop to stop over the shortcuts, no streets.
    transit, _ = load(args.data, streets=False)
    transit.set_transfers(ultra.ultra_shortcuts())
    pairs = [tuple(rng.choice(len(stop_ids), size=2, replace=False)) for _ in range(args.pairs)]
    stop_queries = [(stop_ids[a], stop_ids[b], q[2]) for (a, b), q in zip(pairs, queries)]
    # Weekday only: on Sundays the bus feed runs nothing, and most stop queries end at once.
    call = lambda q: transit.route_between_stops(q[0], q[1], DAYS["weekday"], q[2], geometries=False)  # noqa: E731
    time_queries([call], stop_queries[:5])
    (ms,), _ = time_queries([call], stop_queries)
    print(f"transit part alone (weekday): route_between_stops over the ULTRA set, {ms:.3f} ms median "
          f"(anchor ULTRA-RAPTOR {ANCHOR_QUERY_MS} ms)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shared", type=Path, default=ROOT.parent / "shared")
    ap.add_argument("--only", default="windows,threads,routes")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--pairs", type=int, default=200)
    ap.add_argument("--computations", default="ultra,mcultra", help="of the threads section")
    ap.add_argument("--mcultra-one-thread", action="store_true",
                    help="also run the whole-day McULTRA set on one processor (some 5 CPU-hours)")
    ap.add_argument("--before", type=Path, help="directory of an older build's _pelmor, run alongside")
    ap.add_argument("--dump", help="write the whole-day set to this file")
    ap.add_argument("--save-network", type=Path, help="only save the network with streets and trip distances "
                    "(the input of bench/mcultra_windows.cpp) to this file")
    ap.add_argument("--json", action="store_true", help=argparse.SUPPRESS)  # one measurement, for --before
    ap.add_argument("--child", choices=("ultra", "mcultra"), help=argparse.SUPPRESS)
    ap.add_argument("--artifact", type=Path, help=argparse.SUPPRESS)
    ap.add_argument("--save", type=Path, help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.data = Path(os.environ.get("PELMOR_POA_DIR", args.shared / "data" / "poa"))
    if args.child:
        child(args.child, args.artifact, args.save)
        return
    if args.save_network:
        save_network(args.data, args.save_network)
        return
    if args.json:
        out, d, n = measure(args.data, args.repeat, args.dump)
        print(json.dumps({"windows": out, "digest": d, "size": n}))
        return
    sections = set(args.only.split(","))
    ok = True
    if "windows" in sections:
        ok = windows(args)
    if sections & {"threads", "routes"}:
        with tempfile.TemporaryDirectory() as tmp:
            artifact, ultra_artifact = Path(tmp) / "poa.pelmor", Path(tmp) / "poa-ultra.pelmor"
            save_network(args.data, artifact)
            if "threads" in sections:
                threads(args, artifact, ultra_artifact)
            else:
                run_child("ultra", artifact, os.sched_getaffinity(0), ultra_artifact)
            if "routes" in sections:
                routes(args, artifact, ultra_artifact)
    if not ok:
        sys.exit(1)


if __name__ == "__main__":
    main()
