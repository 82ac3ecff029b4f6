"""Small GTFS feeds written by the tests, and a brute-force reference for earliest arrivals."""
import csv
import datetime as dt
import math
import random
import warnings
from dataclasses import dataclass, field
from pathlib import Path

DAY = 86400


def write_gtfs(folder, tables):
    """Writes each {file name: list of dict rows} as a CSV file (header from the first row's keys)."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for name, rows in tables.items():
        with open(folder / name, "w", newline="", encoding="utf-8") as f:
            if isinstance(rows, str):
                f.write(rows)
                continue
            keys = list(rows[0].keys()) if rows else []
            w = csv.DictWriter(f, fieldnames=keys, lineterminator="\n")
            w.writeheader()
            w.writerows(rows)
    return str(folder)


def build_quietly(paths):
    """TransportNetwork.from_gtfs without its data-quality warnings (interpolation, quarantine)."""
    from _pelmor import TransportNetwork

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return TransportNetwork.from_gtfs([str(p) for p in paths])


def hms(seconds):
    return f"{seconds // 3600:02d}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


def seconds_of(text):
    h, m, s = (int(x) for x in text.split(":"))
    return h * 3600 + m * 60 + s


@dataclass
class Service:
    weekdays: tuple = (0,) * 7
    start: dt.date = dt.date(2024, 1, 1)
    end: dt.date = dt.date(2024, 12, 31)
    added: set = field(default_factory=set)
    removed: set = field(default_factory=set)

    def active(self, day):
        if day in self.removed:  # a removal beats an addition on the same date
            return False
        if day in self.added:
            return True
        return self.start <= day <= self.end and bool(self.weekdays[day.weekday()])


@dataclass
class Trip:
    id: str
    route: str
    service: str
    stops: list  # stop ids in order
    times: list  # (arrival, departure) seconds per stop


@dataclass
class Model:
    stops: dict  # id -> (lat, lon)
    routes: list
    services: dict  # id -> Service
    trips: list
    footpaths: dict = field(default_factory=dict)  # (from, to) -> seconds

    def tables(self):
        tables = {
            "agency.txt": [{"agency_id": "A", "agency_name": "Agency", "agency_url": "https://example.org",
                            "agency_timezone": "Europe/Berlin"}],
            "stops.txt": [{"stop_id": s, "stop_name": s, "stop_lat": f"{lat:.6f}", "stop_lon": f"{lon:.6f}"}
                          for s, (lat, lon) in self.stops.items()],
            "routes.txt": [{"route_id": r, "agency_id": "A", "route_short_name": r, "route_type": "3"}
                           for r in self.routes],
            "trips.txt": [{"route_id": t.route, "service_id": t.service, "trip_id": t.id} for t in self.trips],
            "stop_times.txt": [{"trip_id": t.id, "arrival_time": hms(a), "departure_time": hms(d), "stop_id": s,
                                "stop_sequence": str(i + 1)}
                               for t in self.trips for i, (s, (a, d)) in enumerate(zip(t.stops, t.times))],
        }
        cal = [{"service_id": k, **{day: str(v.weekdays[i]) for i, day in enumerate(
            ["monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"])},
                "start_date": v.start.strftime("%Y%m%d"), "end_date": v.end.strftime("%Y%m%d")}
               for k, v in self.services.items() if any(v.weekdays)]
        if cal:
            tables["calendar.txt"] = cal
        dates = [{"service_id": k, "date": d.strftime("%Y%m%d"), "exception_type": "1"}
                 for k, v in self.services.items() for d in sorted(v.added)]
        dates += [{"service_id": k, "date": d.strftime("%Y%m%d"), "exception_type": "2"}
                  for k, v in self.services.items() for d in sorted(v.removed)]
        if dates:
            tables["calendar_dates.txt"] = dates
        return tables

    def footpath_rows(self):
        return [(a, b, secs, float(secs)) for (a, b), secs in sorted(self.footpaths.items())]


def random_model(seed, n_stops=12, n_routes=5, trips_per_route=6, with_footpaths=True):
    rng = random.Random(seed)
    stops = {f"S{i}": (rng.uniform(-0.01, 0.01), rng.uniform(-0.01, 0.01)) for i in range(n_stops)}
    ids = list(stops)
    services = {
        "WK": Service(weekdays=(1, 1, 1, 1, 1, 0, 0), removed={dt.date(2024, 3, 5)}),
        "SA": Service(weekdays=(0, 0, 0, 0, 0, 1, 0)),
        "EX": Service(added={dt.date(2024, 3, 3), dt.date(2024, 3, 4)}),
    }
    routes, trips = [], []
    for r in range(n_routes):
        route = f"R{r}"
        routes.append(route)
        length = rng.randint(2, 6)
        seq = rng.sample(ids, length)
        for t in range(trips_per_route):
            start = rng.randrange(0, 30 * 3600)  # up to 30 h: some trips run past midnight
            times, now = [], start
            for i in range(length):
                arr = now
                dep = arr + rng.choice([0, 0, 30, 60])
                times.append((arr, dep))
                now = dep + rng.randint(60, 900)
            trips.append(Trip(f"T{r}_{t}", route, rng.choice(list(services)), seq, times))
    model = Model(stops, routes, services, trips)
    if with_footpaths:
        model.footpaths = closed_footpaths(rng, ids)
    return model


def closed_footpaths(rng, ids):
    """A transitively closed, metric footpath set: shortest walks over random links."""
    inf = math.inf
    d = {(a, b): (0 if a == b else inf) for a in ids for b in ids}
    for a in ids:
        for b in rng.sample(ids, 2):
            if a != b:
                secs = rng.randint(30, 400)
                d[a, b] = min(d[a, b], secs)
                d[b, a] = min(d[b, a], secs)
    for k in ids:
        for a in ids:
            for b in ids:
                if d[a, k] + d[k, b] < d[a, b]:
                    d[a, b] = d[a, k] + d[k, b]
    return {(a, b): int(v) for (a, b), v in d.items() if a != b and v < inf}


def open_footpaths(rng, ids):
    """Random one-hop footpaths, not closed: a walk of two hops is often shorter than the direct one, or has none."""
    out = {}
    for a in ids:
        for b in rng.sample(ids, 3):
            if a != b:
                out[a, b] = rng.randint(30, 400)
    return out


def reference_arrivals(model, origin, day, departure, max_transfers, footpaths=None):
    """Earliest arrivals by brute force: round k rides one more trip; a stop that a ride reaches earlier than
    before is left by at most one footpath in the same round; nothing walks before the first ride. Trips of the
    previous day ride with their times moved back by a day."""
    footpaths = model.footpaths if footpaths is None else footpaths
    prev = day - dt.timedelta(days=1)
    instances = []
    for t in model.trips:
        svc = model.services[t.service]
        if svc.active(day):
            instances.append((t, 0))
        if svc.active(prev):
            instances.append((t, DAY))
    ready = {origin: departure}
    best = dict(ready)
    for _ in range(max_transfers + 1):
        rode = {}
        for t, shift in instances:
            boarded = False
            for i, stop in enumerate(t.stops):
                arr, dep = t.times[i]
                if boarded and arr - shift >= 0:
                    a = arr - shift
                    if a < rode.get(stop, math.inf):
                        rode[stop] = a
                if i + 1 < len(t.stops) and not boarded:
                    r = ready.get(stop)
                    if r is not None and dep >= shift and dep - shift >= r:
                        boarded = True
        walked = {}
        for s, a in rode.items():
            if a >= ready.get(s, math.inf):
                continue
            for (f, to), secs in footpaths.items():
                if f == s and a + secs < walked.get(to, math.inf):
                    walked[to] = a + secs
        nxt = dict(ready)
        for m in (rode, walked):
            for s, a in m.items():
                if a < nxt.get(s, math.inf):
                    nxt[s] = a
        ready = nxt
        best = ready
    return best


def haversine_m(lat1, lon1, lat2, lon2):
    r = 6371008.8
    p1, p2 = math.radians(lat1), math.radians(lat2)
    a = math.sin((p2 - p1) / 2) ** 2 + math.cos(p1) * math.cos(p2) * math.sin(math.radians(lon2 - lon1) / 2) ** 2
    return 2 * r * math.asin(math.sqrt(a))


def crow_fly_distances(paths, trip_ids):
    """set_trip_distances rows for the given public trip ids of a network built from these GTFS zips (in this
    order): cumulative straight-line metres between consecutive stops of each trip."""
    import io
    import zipfile

    wanted = set(trip_ids)
    rows = []
    for feed, path in enumerate(paths):
        prefix = f"{feed}:" if len(paths) > 1 else ""
        with zipfile.ZipFile(path) as z:
            with z.open("stops.txt") as f:
                coords = {r["stop_id"]: (float(r["stop_lat"] or "nan"), float(r["stop_lon"] or "nan"))
                          for r in csv.DictReader(io.TextIOWrapper(f, "utf-8-sig"))}
            calls = {}
            with z.open("stop_times.txt") as f:
                for r in csv.DictReader(io.TextIOWrapper(f, "utf-8-sig")):
                    trip = prefix + r["trip_id"]
                    if trip in wanted:
                        calls.setdefault(trip, []).append((int(r["stop_sequence"]), r["stop_id"]))
        for trip, seq in calls.items():
            seq.sort()
            total, out = 0.0, [0.0]
            for (_, a), (_, b) in zip(seq, seq[1:]):
                d = haversine_m(*coords[a], *coords[b])
                total += d if math.isfinite(d) else 0.0
                out.append(total)
            rows.append((trip, out, "crow_fly"))
    return rows
