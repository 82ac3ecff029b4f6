#!/usr/bin/env python3
"""GTFS import of the VBB 2021 feed (4.4M stop times): from_gtfs against plain CSV reads of its stop_times.txt.

Each measurement runs in its own child process, which reports its wall time and peak resident memory. Goals:
from_gtfs within 1.5x the time of pyarrow's multi-threaded read of stop_times.txt alone, and a peak memory below
3x the uncompressed stop_times.txt.
"""
import json
import os
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

# The shared data directory: `--shared DIR`, else ../shared beside the repository root.
SHARED = Path(sys.argv[sys.argv.index("--shared") + 1]) if "--shared" in sys.argv[:-1] else \
    Path(__file__).resolve().parents[2] / "shared"
FEED = SHARED / "data/vbb-2021/vbb-2021-gtfs.zip"

CHILD = r"""
import json, resource, sys, time, warnings
kind, path = sys.argv[1], sys.argv[2]
if kind == "from_gtfs":
    import _pelmor
    load = lambda: _pelmor.TransportNetwork.from_gtfs([path])
elif kind == "pyarrow":
    import pyarrow.csv
    load = lambda: pyarrow.csv.read_csv(path)
else:
    import pandas
    load = lambda: pandas.read_csv(path, dtype=str)
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
warnings.simplefilter("ignore")
start = time.perf_counter()
result = load()
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
rows = result.trip_count if kind == "from_gtfs" else len(result)
print(json.dumps({"seconds": seconds, "peak_mb": peak / 1024, "base_mb": base / 1024, "rows": rows}))
"""


def measure(kind, path, runs=3):
    best = None
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", CHILD, kind, str(path)], check=True, capture_output=True, text=True)
        r = json.loads(out.stdout)
        if best is None or r["seconds"] < best["seconds"]:
            best = r
    return best


def main():
    if not FEED.exists():
        print(f"bench_import: {FEED} not found; skipped")
        return
    with tempfile.TemporaryDirectory() as tmp:
        with zipfile.ZipFile(FEED) as z:
            stop_times = Path(z.extract("stop_times.txt", tmp))
        size_mb = stop_times.stat().st_size / 2**20
        results = {"from_gtfs": measure("from_gtfs", FEED)}
        for kind in ("pyarrow", "pandas"):
            try:
                results[kind] = measure(kind, stop_times)
            except subprocess.CalledProcessError as e:
                print(f"bench_import: {kind} unavailable ({e.stderr.strip().splitlines()[-1]})")
    print(f"GTFS import of {FEED.name} (stop_times.txt {size_mb:.0f} MiB uncompressed), best of 3, "
          f"{len(os.sched_getaffinity(0))} CPUs")
    print(f"  {'':<28}{'wall s':>8}{'peak MiB':>10}{'of which before':>17}")
    labels = {
        "from_gtfs": "from_gtfs (whole feed, zip)",
        "pyarrow": "pyarrow.csv stop_times.txt",
        "pandas": "pandas.read_csv stop_times",
    }
    for kind, r in results.items():
        print(f"  {labels[kind]:<28}{r['seconds']:>8.2f}{r['peak_mb']:>10.0f}{r['base_mb']:>17.0f}")
    g = results["from_gtfs"]
    print(f"  trips built: {g['rows']:,}")
    if "pyarrow" in results:
        ratio = g["seconds"] / results["pyarrow"]["seconds"]
        print(f"  time: from_gtfs / pyarrow = {ratio:.2f} (goal <= 1.5)")
    mem = g["peak_mb"] / size_mb
    print(f"  memory: from_gtfs peak / stop_times.txt size = {mem:.2f} (goal < 3)")


if __name__ == "__main__":
    main()
