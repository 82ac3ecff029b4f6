"""The main job on a bundled real feed: build a network from the Porto Alegre bus and metro feeds and query it.

Times are seconds after midnight of the service date; travel times are seconds from the query's departure time to
the arrival, waiting at the origin stop included. Stop queries board at the origin stop: they do not walk to a
first stop (until the whole-day ULTRA set at the end makes them door to door).
"""
import csv
import io
import math
import time
import warnings
import zipfile
from pathlib import Path

import _pelmor
import numpy as np

from osm_streets import streets_from_osm

DATA = Path(__file__).resolve().parent.parent / "tests" / "data" / "poa"
FEEDS = [DATA / "poa_eptc.zip", DATA / "poa_trensurb.zip"]
STREETS = DATA / "poa_osm.pbf"
# A Monday; the bus trips of this feed start between 11:20 and 16:00 (the last ends at 17:50), so queries at 13:00
# find them running.
DATE, DEPARTURE = "2019-05-13", "13:00:00"
UNREACHED = 4294967295


def stop_names(feeds):
    """Stop names from each feed's stops.txt, under the network's ids ("<feed index>:<stop_id>")."""
    names = {}
    for i, path in enumerate(feeds):
        with zipfile.ZipFile(path) as z, z.open("stops.txt") as f:
            for row in csv.DictReader(io.TextIOWrapper(f, encoding="utf-8-sig")):
                names[f"{i}:{row['stop_id']}"] = row["stop_name"]
    return names


def clock(seconds):
    return f"{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


print(f"_pelmor {_pelmor.__version__}: {_pelmor.TransportNetwork.__doc__}")
print("feeds:")
for i, path in enumerate(FEEDS):
    print(f"  {i}: {path.name}")

start = time.perf_counter()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    network = _pelmor.TransportNetwork.from_gtfs([str(p) for p in FEEDS])
elapsed = time.perf_counter() - start

NAMES = stop_names(FEEDS)


def stop(stop_id):
    return f"{NAMES.get(stop_id, '?')} ({stop_id})"


print(f"network built in {elapsed:.2f} s:")
print(f"  stops     {network.stop_count:>7,}")
print(f"  routes    {len(network.routes):>7,}")
print(f"  trips     {network.trip_count:>7,}")
print(f"  patterns  {network.pattern_count:>7,}  (trips grouped by their sequence of stops)")
print(f"  footpaths {network.transfer_count:>7,}  (none until installed below)")
print("import warnings:" if caught else "import warnings: none")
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
print(f"first stop: {stop(stop_id)} at ({lat}, {lon})")

# Footpaths between stops less than 250 m apart, in a straight line at 1.2 m/s: a stand-in for walks along the
# streets, which this network gets only further down.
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
print(f"footpaths installed (stop pairs under 250 m apart, both directions): {network.transfer_count:,}")

origin = next(s for s, _, _ in network.stops if s.startswith("1:"))  # a metro station
print(f"queries on {DATE}, leaving at {DEPARTURE}, from {stop(origin)}:")
start = time.perf_counter()
times = network.travel_times_from_stop(origin, DATE, DEPARTURE)
elapsed_ms = (time.perf_counter() - start) * 1000
print(f"  travel_times_from_stop: {len(times):,} of {network.stop_count:,} stops reachable, "
      f"median travel time {int(np.median(list(times.values()))) // 60} min ({elapsed_ms:.1f} ms)")
target = sorted(times, key=times.get)[len(times) * 3 // 4]  # three quarters of the stops are reached sooner

print(f"  route_between_stops to {stop(target)}: the earliest arrival for each number of rides; a journey")
print("  starts at the origin stop at the query time, so its duration includes the wait for the first ride")
for journey in network.route_between_stops(origin, target, DATE, DEPARTURE):
    minutes = (journey["arrival"] - journey["departure"]) // 60
    print(f"    {clock(journey['departure'])} -> {clock(journey['arrival'])}, {minutes} min, "
          f"{journey['rides']} ride(s):")
    for leg in journey["legs"]:
        span = f"{clock(leg['departure'])}-{clock(leg['arrival'])}"
        if leg["type"] == "transit":
            print(f"      {span}  ride {leg['route_short_name'] or leg['route_id']:<6} "
                  f"{stop(leg['board_stop'])} -> {stop(leg['alight_stop'])}")
        elif leg["type"] == "transfer":
            print(f"      {span}  walk {leg['distance']:.0f} m "
                  f"{stop(leg['from_stop'])} -> {stop(leg['to_stop'])}")

origins = [s for s, _, _ in network.stops[::10]]
print(f"travel_time_matrix from every 10th stop ({len(origins)}) to all {network.stop_count:,} stops, "
      f"leaving at {DEPARTURE}:")
for router in ("raptor", "tbtr"):
    start = time.perf_counter()
    matrix = network.travel_time_matrix(origins, DATE, DEPARTURE, router=router)
    elapsed = time.perf_counter() - start
    reached = matrix != UNREACHED
    print(f"  {router:<6} {elapsed:.2f} s: {reached.mean():.0%} of origin-stop pairs reachable, "
          f"median travel time {int(np.median(matrix[reached])) // 60} min")

# Door to door: the walking street network from the OpenStreetMap extract, then queries between coordinates.
start = time.perf_counter()
streets = streets_from_osm(STREETS, network.stops)
converted = time.perf_counter() - start
start = time.perf_counter()
network.set_street_network(**vars(streets))
print(f"street network from {STREETS.name}: {streets.vertex_count:,} junctions, {len(streets.edges):,} street "
      f"edges, {len(streets.stop_links):,} stops linked within 200 m (converted in {converted:.1f} s, "
      f"installed in {(time.perf_counter() - start) * 1000:.0f} ms)")

# Two points in the city, as (lat, lon) in degrees: the old town by the public market, and the university campus
# on Avenida Ipiranga in the east.
MARKET, CAMPUS = (-30.0277, -51.2287), (-30.0586, -51.1735)
near = network.access_stops(*MARKET, max_walking_time=600)
print(f"stops within a 10-minute walk (3.6 km/h along the streets) of the public market {MARKET}: {len(near)}")
for stop_id, seconds in sorted(near.items(), key=lambda kv: kv[1])[:5]:
    print(f"  {seconds // 60:2d} min {seconds % 60:02d} s  {stop(stop_id)}")

print(f"route_between_coordinates from the market {MARKET} to the campus {CAMPUS} on {DATE} at {DEPARTURE}: the earliest")
print("arrival for each number of rides, walking to the first stop and from the last one")
for journey in network.route_between_coordinates(MARKET, CAMPUS, DATE, DEPARTURE):
    minutes = (journey["arrival"] - journey["departure"]) // 60
    print(f"    {clock(journey['departure'])} -> {clock(journey['arrival'])}, {minutes} min, "
          f"{journey['rides']} ride(s):")
    for leg in journey["legs"]:
        span = f"{clock(leg['departure'])}-{clock(leg['arrival'])}"
        walked = f"walk {leg['distance']:.0f} m" if leg["distance"] is not None else "walk"
        if leg["type"] == "walk":
            print(f"      {span}  {walked} all the way")
        elif leg["type"] == "access":
            print(f"      {span}  {walked} to {stop(leg['to_stop'])}")
        elif leg["type"] == "transit":
            print(f"      {span}  ride {leg['route_short_name'] or leg['route_id']:<6} "
                  f"{stop(leg['board_stop'])} -> {stop(leg['alight_stop'])}")
        elif leg["type"] == "transfer":
            print(f"      {span}  {walked} {stop(leg['from_stop'])} -> {stop(leg['to_stop'])}")
        elif leg["type"] == "egress":
            print(f"      {span}  {walked} from {stop(leg['from_stop'])} to the destination")

# ULTRA transfer shortcuts: once a whole-day set is computed, stop queries run door to door between the stops'
# coordinates and the point matrices relax the shortcuts in place of the installed footpaths. Over the whole city
# a set of 5-minute walking edges takes about 3 CPU-minutes (some 25 s on eight cores, a minute and a half on two),
# against 13 CPU-seconds for 2-minute edges, so the demo keeps to those (any limit is allowed; the set is still
# whole-day: every departure from 00:00:00 on).
POINTS = [MARKET, CAMPUS, (-30.0346, -51.2177), (-30.0010, -51.1870)]
before = network.travel_time_matrix_from_points(POINTS, POINTS, DATE, DEPARTURE)["matrix"]
start = time.perf_counter()
count = network.compute_ultra_shortcuts(max_transfer_time=120.0)
print(f"whole-day ULTRA shortcuts over walking edges of at most 2 minutes (kept short so the demo stays quick): "
      f"{count:,} shortcuts in {time.perf_counter() - start:.1f} s")
a = min(near, key=near.get)
b = next(s for s, _, _ in network.stops if s in times and times[s] > 1800 and not s.startswith("1:"))
print(f"route_between_stops from {stop(a)} to {stop(b)}, now door to door between the stops' coordinates:")
for journey in network.route_between_stops(a, b, DATE, DEPARTURE):
    kinds = " + ".join(leg["type"] for leg in journey["legs"])
    print(f"    {clock(journey['departure'])} -> {clock(journey['arrival'])}, "
          f"{(journey['arrival'] - journey['departure']) // 60} min, {journey['rides']} ride(s): {kinds}")
start = time.perf_counter()
after = network.travel_time_matrix_from_points(POINTS, POINTS, DATE, DEPARTURE)["matrix"]
print(f"travel_time_matrix_from_points between {len(POINTS)} points, minutes, installed footpaths -> ULTRA set "
      f"({(time.perf_counter() - start) * 1000:.0f} ms):")
for i, row in enumerate(after):
    cells = [f"{'-' if x == UNREACHED else x // 60}->{'-' if y == UNREACHED else y // 60}"
             for x, y in zip(before[i].tolist(), row.tolist())]
    print("   " + "".join(f"{c:>10}" for c in cells))
print("  (a cell can get later: the installed footpaths reach 250 m, longer than the 2-minute walks the shortcuts")
print("  were computed over; shortcuts also ignore the calendar, see the README)")
