#!/usr/bin/env python3
"""Saved network artifacts against rebuilding the network, on all threads, every time the best of 3:

- VBB 2021 with its 300 m footpaths and the TBTR transfer set for 2021-03-26: file size, save time, owned load
  (`load(path)`) and mapped load (`load(path, mmap="auto")`) against the rebuild (from_gtfs + set_transfers +
  compute_tbtr_transfers);
- Porto Alegre (EPTC and Trensurb feeds, streets from the OSM extract through examples/osm_streets.py, walking
  hierarchy installed): the same against the rebuild (from_gtfs + set_street_network + install_walking_hierarchy,
  the OSM conversion timed apart), and the mapped load of the street section: its time is the mapped load less that
  of the same network saved without streets, and `_streets_bytes_read` says how much of it the load read;
- for each, whether save -> load -> save (owned and mapped) gives a byte-identical file.

Goals: owned load at least 10x faster than the rebuild; mapped load of the street section under 50 ms.
Artifacts go to a temporary directory that is removed at the end.
"""
import csv
import gc
import gzip
import sys
import tempfile
import time
import warnings
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# The shared data directory: `--shared DIR`, else ../shared beside the repository root.
SHARED = Path(sys.argv[sys.argv.index("--shared") + 1]) if "--shared" in sys.argv[:-1] else ROOT.parent / "shared"
VBB = SHARED / "data/vbb-2021"
POA = ROOT / "tests/data/poa"
VBB_DATE = "2021-03-26"
RUNS = 3


def best(call, runs=RUNS):
    """The least wall time of `runs` calls, and the last call's result."""
    times, out = [], None
    for _ in range(runs):
        out = None
        gc.collect()
        t = time.perf_counter()
        out = call()
        times.append(time.perf_counter() - t)
    return min(times), out


def quiet_from_gtfs(paths):
    from _pelmor import TransportNetwork
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return TransportNetwork.from_gtfs([str(p) for p in paths])


def size(path):
    return f"{path.stat().st_size / 2**20:.1f} MiB"


def artifact_figures(name, net, rebuild, tmp):
    """Save, load both ways, round-trip check; prints and returns the timings."""
    from _pelmor import TransportNetwork
    path = tmp / f"{name}.pelmor"
    t_save, _ = best(lambda: net.save(str(path)))
    t_owned, owned = best(lambda: TransportNetwork.load(str(path)))
    again = tmp / f"{name}-owned.pelmor"
    owned.save(str(again))
    del owned
    t_mapped, mapped = best(lambda: TransportNetwork.load(str(path), mmap="auto"))
    remapped = tmp / f"{name}-mapped.pelmor"
    mapped.save(str(remapped))
    original = path.read_bytes()
    same_owned = again.read_bytes() == original
    same_mapped = remapped.read_bytes() == original
    del original
    print(f"bench_artifact: {name}: file {size(path)}, save {t_save * 1000:.0f} ms")
    print(f"bench_artifact: {name}: owned load {t_owned * 1000:.1f} ms, {rebuild / t_owned:.0f}x faster than the "
          f"rebuild's {rebuild:.2f} s (goal >= 10x); mapped load {t_mapped * 1000:.1f} ms "
          f"({rebuild / t_mapped:.0f}x), mapped={mapped.mapped}")
    print(f"bench_artifact: {name}: save -> load -> save byte-identical: owned {same_owned}, mapped {same_mapped}")
    return t_mapped, mapped


def vbb(tmp):
    def rebuild():
        net = quiet_from_gtfs([VBB / "vbb-2021-gtfs.zip"])
        with gzip.open(VBB / "vbb-2021-footpaths-300m.csv.gz", "rt") as f:
            rows = csv.reader(f)
            next(rows)
            net.set_transfers([(a, b, int(s), float(m)) for a, b, s, m in rows])
        net.compute_tbtr_transfers(VBB_DATE)
        return net

    t_rebuild, net = best(rebuild)
    print(f"bench_artifact: vbb: {net.stop_count} stops, {net.trip_count} trips, {net.transfer_count} footpaths; "
          f"rebuild {t_rebuild:.2f} s")
    artifact_figures("vbb", net, t_rebuild, tmp)


def poa(tmp):
    sys.path.insert(0, str(ROOT / "examples"))
    from osm_streets import streets_from_osm

    feeds = [POA / "poa_eptc.zip", POA / "poa_trensurb.zip"]
    transit = quiet_from_gtfs(feeds)
    t_convert, streets = best(lambda: streets_from_osm(POA / "poa_osm.pbf", transit.stops), runs=1)

    def rebuild():
        net = quiet_from_gtfs(feeds)
        net.set_street_network(**vars(streets))
        net.install_walking_hierarchy()
        return net

    t_rebuild, net = best(rebuild)
    print(f"bench_artifact: poa: {net.stop_count} stops, {streets.vertex_count} street vertices, "
          f"{len(streets.edges)} edges; rebuild {t_rebuild:.2f} s (OSM conversion apart: {t_convert:.2f} s)")
    t_mapped, mapped = artifact_figures("poa", net, t_rebuild, tmp)

    # The street section's share of the mapped load: against the same feeds saved without streets.
    from _pelmor import TransportNetwork
    bare = tmp / "poa-transit.pelmor"
    transit.save(str(bare))
    t_bare, _ = best(lambda: TransportNetwork.load(str(bare), mmap="auto"))
    print(f"bench_artifact: poa: mapped load of the street section {(t_mapped - t_bare) * 1000:.1f} ms "
          f"(mapped load {t_mapped * 1000:.1f} ms less {t_bare * 1000:.1f} ms without streets; goal < 50 ms), "
          f"street bytes read {mapped._streets_bytes_read}")


def main():
    with tempfile.TemporaryDirectory(prefix="pelmor-artifact-") as tmp:
        if (VBB / "vbb-2021-gtfs.zip").exists():
            vbb(Path(tmp))
        else:
            print(f"bench_artifact: vbb skipped, no VBB 2021 data in {VBB}")
        gc.collect()
        try:
            import osmium  # noqa: F401
        except ImportError:
            print("bench_artifact: poa skipped, osmium is not installed")
            return
        poa(Path(tmp))


if __name__ == "__main__":
    main()
