"""The main job on a bundled real feed: build a network from the Porto Alegre bus and metro feeds."""
import math
import time
import warnings
from pathlib import Path

import _pelmor
import numpy as np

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

# Footpaths between stops less than 250 m apart (straight line at 1.2 m/s), as a pelmor.streets run would give.
coords = [(s, lat, lon) for s, lat, lon in network.stops if lat is not None and lon is not None]
cells = {}
for s, lat, lon in coords:
    cells.setdefault((round(lat * 200), round(lon * 200)), []).append((s, lat, lon))
footpaths = []
for (ci, cj), members in cells.items():
    near = [m for di in (-1, 0, 1) for dj in (-1, 0, 1) for m in cells.get((ci + di, cj + dj), [])]
    for a, alat, alon in members:
        for b, blat, blon in near:
            metres = math.hypot((alat - blat) * 111_320, (alon - blon) * 111_320 * math.cos(math.radians(alat)))
            if a != b and metres < 250:
                footpaths.append((a, b, math.ceil(metres / 1.2), metres))
network.set_transfers(footpaths)
print(f"footpaths installed: {network.transfer_count:,}")

DATE, DEPARTURE = "2019-05-13", "08:00:00"  # a Monday
origin = next(s for s, _, _ in network.stops if s.startswith("1:"))  # a metro station
start = time.perf_counter()
times = network.travel_times_from_stop(origin, DATE, DEPARTURE)
print(f"from {origin} at {DEPARTURE} on {DATE}: {len(times):,} stops reached in "
      f"{(time.perf_counter() - start) * 1000:.1f} ms")
target = sorted(times, key=times.get)[len(times) * 3 // 4]


def clock(seconds):
    return f"{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


print(f"journeys from {origin} to {target}:")
for journey in network.route_between_stops(origin, target, DATE, DEPARTURE):
    print(f"  leave {clock(journey['departure'])}, arrive {clock(journey['arrival'])}, {journey['rides']} ride(s)")
    for leg in journey["legs"]:
        span = f"{clock(leg['departure'])}-{clock(leg['arrival'])}"
        if leg["type"] == "transit":
            print(f"    {span}  ride {leg['route_short_name'] or leg['route_id']:<6} "
                  f"{leg['board_stop']} -> {leg['alight_stop']}  (trip {leg['trip_id']})")
        elif leg["type"] == "transfer":
            print(f"    {span}  walk {leg['from_stop']} -> {leg['to_stop']} ({leg['distance']:.0f} m)")

origins = [s for s, _, _ in network.stops[::10]]
for router in ("raptor", "tbtr"):
    start = time.perf_counter()
    matrix = network.travel_time_matrix(origins, DATE, DEPARTURE, router=router)
    reached = (matrix != 4294967295).mean()
    print(f"travel_time_matrix {matrix.shape[0]} x {matrix.shape[1]} with {router}: "
          f"{time.perf_counter() - start:.2f} s, {reached:.0%} of cells reached, "
          f"median {int(np.median(matrix[matrix != 4294967295])) // 60} min")
