"""The main job on a bundled real feed: build a network from the Porto Alegre bus and metro feeds."""
import time
import warnings
from pathlib import Path

import _pelmor

DATA = Path(__file__).resolve().parent.parent / "tests" / "data" / "poa"
FEEDS = [DATA / "poa_eptc.zip", DATA / "poa_trensurb.zip"]

print(f"_pelmor {_pelmor.__version__}: {_pelmor.TransportNetwork.__doc__}")
print("feeds:")
for i, path in enumerate(FEEDS):
    print(f"  {i}: {path.name}")

start = time.perf_counter()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    network = _pelmor.TransportNetwork.from_gtfs([str(p) for p in FEEDS])
elapsed = time.perf_counter() - start

print(f"built in {elapsed:.2f} s:")
print(f"  stops     {network.stop_count:>7,}")
print(f"  routes    {len(network.routes):>7,}")
print(f"  trips     {network.trip_count:>7,}")
print(f"  patterns  {network.pattern_count:>7,}")
print(f"  footpaths {network.transfer_count:>7,}")
print("warnings:" if caught else "warnings: none")
for w in caught:
    print(f"  {w.category.__name__}: {w.message}")

by_type = {}
for route_id, agency_id, route_type in network.routes:
    by_type.setdefault(route_type, []).append(route_id)
names = {0: "tram", 1: "metro", 2: "rail", 3: "bus"}
print("routes by type:")
for route_type, ids in sorted(by_type.items()):
    print(f"  {names.get(route_type, route_type)!s:<6} {len(ids):>4}  e.g. {', '.join(sorted(ids)[:3])}")
stop_id, lat, lon = network.stops[0]
print(f"first stop: {stop_id} at ({lat}, {lon})")
