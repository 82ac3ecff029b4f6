#!/usr/bin/env python3
"""Per-call overhead on the VBB 2021 feed (300 m footpaths, 2021-03-26 at 08:00):

- the core search: the per-origin time of a 100-origin travel_time_matrix(router="raptor") call in a process
  pinned to one CPU (so on one search, one origin after the other);
- a one-origin travel_time_matrix(router="raptor") call, mean over the same 100 origins (goal: within 1.3x of the
  core search);
- travel_times_from_stop, mean over the same origins, and what it spends beyond the core search: building the
  dict of about 27,000 entries (goal: under 2 ms).
Both children run pinned to the same CPU. The core figure is the best of three calls and the per-origin figures
the best of three passes over the origins; each build's children run three times, interleaved with the other
builds', keeping the best figure: the machine may be busy with other work.

With `--compare DIR [DIR ...]` the same child runs with each extension build directory on PYTHONPATH (this
process's PYTHONPATH first) and the figures are printed side by side.
"""
import json
import os
import random
import statistics
import subprocess
import sys
import time

from bench_queries import DATE, DEPARTURE, load


def child(part):
    net = load()
    ids = [s for s, _, _ in net.stops]
    origins = random.Random(3).sample(ids, 100)
    net.travel_time_matrix(origins[:8], DATE, DEPARTURE, router="raptor")  # pool and NumPy warm

    def best_ms(call):
        times = []
        for _ in range(3):
            t = time.perf_counter()
            call()
            times.append(time.perf_counter() - t)
        return min(times) * 1000

    if part == "core":
        core = best_ms(lambda: net.travel_time_matrix(origins, DATE, DEPARTURE, router="raptor")) / len(origins)
        print(json.dumps({"core": core}))
        return
    def per_origin_ms(call):
        # Three passes over the origins, the best per origin: three calls in a row on one origin would find the
        # second and third in the caches the first left.
        times = [[] for _ in origins]
        for _ in range(3):
            for i, o in enumerate(origins):
                t = time.perf_counter()
                call(o)
                times[i].append(time.perf_counter() - t)
        return statistics.mean(min(t) for t in times) * 1000

    one = per_origin_ms(lambda o: net.travel_time_matrix([o], DATE, DEPARTURE, router="raptor"))
    single = per_origin_ms(lambda o: net.travel_times_from_stop(o, DATE, DEPARTURE))
    print(json.dumps({"one": one, "single": single}))


def run(path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in [path, os.environ.get("PYTHONPATH")] if p))
    out = {}
    # Both on the same single CPU, so that the ratios compare like with like.
    for prefix, part in [(["taskset", "-c", "0"], "core"), (["taskset", "-c", "0"], "calls")]:
        text = subprocess.run(prefix + [sys.executable, __file__, "--child", part], check=True,
                              capture_output=True, text=True, env=env).stdout
        out.update(json.loads(text.strip().splitlines()[-1]))
    return out


def main():
    builds = sys.argv[sys.argv.index("--compare") + 1:] if "--compare" in sys.argv else []
    labels = ["this build"] + builds
    runs = [{} for _ in labels]
    for _ in range(3):
        for best, path in zip(runs, [""] + builds):
            for key, value in run(path).items():
                best[key] = min(value, best.get(key, value))
    rows = [
        ("core search per origin (ms)", lambda r: r["core"]),
        ("one-origin travel_time_matrix (ms)", lambda r: r["one"]),
        ("  ratio to the core search (goal <= 1.3)", lambda r: r["one"] / r["core"]),
        ("travel_times_from_stop (ms)", lambda r: r["single"]),
        ("  beyond the core search: the dict (ms, goal < 2)", lambda r: r["single"] - r["core"]),
    ]
    width = max(len(name) for name, _ in rows)
    print("bench_matrix_calls: " + " " * width + "".join(f"{label:>22}" for label in labels))
    for name, value in rows:
        print(f"bench_matrix_calls: {name:<{width}}" + "".join(f"{value(r):>22.2f}" for r in runs))


if __name__ == "__main__":
    child(sys.argv[sys.argv.index("--child") + 1]) if "--child" in sys.argv else main()
