#!/usr/bin/env python3
"""ULTRA shortcuts on Porto Alegre (EPTC and Trensurb feeds, streets from the OSM extract through
examples/osm_streets.py) at 4.5 km/h with walks of up to 600 s: the whole-day set and two shorter windows, wall and
CPU seconds on the process-wide pool, median of REPEAT runs.

The whole-day set must not change with the speed work: its digest (SHA-256 of the listed shortcuts) is checked
against the one the first implementation produced. The "before" column holds that implementation's figures, measured
on the same machine under load (8 cores shared with other jobs); --before DIR also runs a module built from an
older commit (the directory holding its _pelmor) side by side. --dump FILE writes the whole-day set, one shortcut a
line, for comparing by hand.

    PYTHONPATH=build/py python3 bench/bench_ultra.py [--shared DIR] [--repeat N] [--before DIR] [--dump FILE]
"""
import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SPEED, LIMIT = 4.5, 600.0
WINDOWS = {"08:00-09:00": (28800, 32400), "00:00-12:00": (0, 43200), "whole day": (0, 4294967294)}
# The first implementation: the whole-day set's digest and size, and its wall seconds per window.
WHOLE_DAY_DIGEST = "c1e2703c0e7616fa4ce8ce0b9621369fc7453ef48465ff16e5bf2750ee6a1837"
WHOLE_DAY_SIZE = 15228
BEFORE = {"08:00-09:00": 1.57, "00:00-12:00": 5.67, "whole day": 96.6}


def load(data):
    from _pelmor import TransportNetwork

    sys.path.insert(0, str(ROOT / "examples"))
    from osm_streets import streets_from_osm

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        net = TransportNetwork.from_gtfs([str(data / "poa_eptc.zip"), str(data / "poa_trensurb.zip")])
    net.set_street_network(**vars(streets_from_osm(data / "poa_osm.pbf", net.stops)))
    return net


def digest(shortcuts):
    return hashlib.sha256("".join(f"{f} {t} {s} {m!r}\n" for f, t, s, m in shortcuts).encode()).hexdigest()


def measure(data, repeat, dump):
    """{window: (wall, cpu, count)} and the whole-day set's digest and size."""
    net = load(data)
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shared", type=Path, default=ROOT.parent / "shared")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--before", type=Path, help="directory of an older build's _pelmor, run alongside")
    ap.add_argument("--dump", help="write the whole-day set to this file")
    ap.add_argument("--json", action="store_true", help=argparse.SUPPRESS)  # one measurement, for --before
    args = ap.parse_args()
    data = Path(os.environ.get("PELMOR_POA_DIR", args.shared / "data" / "poa"))
    if args.json:
        out, d, n = measure(data, args.repeat, args.dump)
        print(json.dumps({"windows": out, "digest": d, "size": n}))
        return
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
    after, d, n = measure(data, args.repeat, args.dump)
    print(f"ULTRA shortcuts, Porto Alegre, {SPEED} km/h, {LIMIT:.0f} s, median of {args.repeat}")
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
    if not same:
        sys.exit(1)


if __name__ == "__main__":
    main()
