"""Walking street network from an OpenStreetMap extract, as the lists that `TransportNetwork.set_street_network` takes.

    streets = streets_from_osm("city.osm.pbf", network.stops)
    network.set_street_network(**vars(streets))

What becomes a street:
- A way is walkable when `is_walkable` accepts its tags (see there for the rule).
- Vertices are the junctions only: the two ends of every walkable run and every node that two walkable runs share
  (or that one run passes twice). Intermediate nodes become the edge's drawn geometry, in way order, so each edge's
  points run from its `from` vertex to its `to` vertex. Edges are undirected: one per piece of way, both directions.
- A node without a location (an extract cut through its way) or outside the optional bounding box breaks its way
  there: the way continues as a new run after it, and the segments that touch the node are dropped.
- `meters` is the geodesic length of the drawn geometry: the haversine formula on a sphere of the WGS84 mean radius
  R1 = 6371008.8 m, summed over the segments. It differs from the WGS84 ellipsoidal distance by at most about 0.5 %,
  far below what matters for a walking cost.
- Each stop with a coordinate is linked to its nearest walkable edge, if that lies within `max_link_meters`: the
  stop is projected onto the nearest segment in a local plane around the stop, `fraction` is the share of the edge's
  geodesic length up to the projected point (so fraction × meters is the distance from the `from` end, measured
  along the same geometry that is drawn), and `connector` is the haversine distance from the stop to that point.

Output order is fixed by OSM ids, never by file or dict order: vertices in ascending node id, edges in ascending way id
and then along the way, stop links in the order of the given stops. The same extract always gives identical lists.

Segments that cross the antimeridian are not supported and raise ValueError.

Run as a script for a summary: python3 examples/osm_streets.py city.osm.pbf feed.zip [--bbox ...] [--max-link ...]
"""
from __future__ import annotations

import argparse
import csv
import io
import math
import zipfile
from collections import Counter
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from pathlib import Path

import numpy as np

EARTH_RADIUS = 6371008.8  # WGS84 mean radius R1 = (2a + b) / 3, metres
METERS_PER_DEGREE = EARTH_RADIUS * math.pi / 180.0

# highway values a pedestrian may use unless the way's tags say otherwise.
WALKABLE_HIGHWAYS = frozenset({
    "footway", "path", "pedestrian", "steps", "corridor", "platform", "living_street", "residential", "service",
    "track", "unclassified", "road", "cycleway", "bridleway", "tertiary", "tertiary_link", "secondary",
    "secondary_link", "primary", "primary_link",
})
# Fast roads: walkable only where foot access is explicit or (trunks only) a sidewalk is mapped on the way itself.
TRUNK_HIGHWAYS = frozenset({"trunk", "trunk_link"})
MOTORWAY_HIGHWAYS = frozenset({"motorway", "motorway_link"})
FOOT_ALLOWED = frozenset({"yes", "designated", "permissive", "destination"})
FOOT_DENIED = frozenset({"no", "private", "use_sidepath"})
ACCESS_DENIED = frozenset({"no", "private"})
SIDEWALK_PRESENT = frozenset({"yes", "both", "left", "right"})


def is_walkable(tags: Mapping[str, str]) -> bool:
    """Whether a way with these tags is part of the walking network.

    Excluded: ways without `highway`; `area=yes` (squares are outlined, not walked along their edge); `foot=no`,
    `private` or `use_sidepath`; `access=no` or `private` unless `foot` allows walking. Included: the
    `WALKABLE_HIGHWAYS` values; trunks only with `sidewalk=yes/both/left/right` or an allowing `foot`; motorways only
    with an allowing `foot`. Everything else (construction, proposed, raceway, ...) is left out.
    """
    highway = tags.get("highway")
    if highway is None or tags.get("area") == "yes":
        return False
    foot = tags.get("foot")
    if foot in FOOT_DENIED:
        return False
    if foot in FOOT_ALLOWED:
        return highway in WALKABLE_HIGHWAYS or highway in TRUNK_HIGHWAYS or highway in MOTORWAY_HIGHWAYS
    if tags.get("access") in ACCESS_DENIED:
        return False
    if highway in TRUNK_HIGHWAYS:
        return tags.get("sidewalk") in SIDEWALK_PRESENT
    return highway in WALKABLE_HIGHWAYS


@dataclass
class StreetNetwork:
    """The arguments of `TransportNetwork.set_street_network`, in its parameter order."""
    vertex_count: int
    edges: list[tuple[int, int, float]]
    coordinate_offsets: list[int]
    longitudes: list[float]
    latitudes: list[float]
    stop_links: list[tuple[str, int, float, float]]


def haversine(lat1, lon1, lat2, lon2):
    """Great-circle metres on the mean-radius sphere; works on floats and NumPy arrays alike."""
    p1, p2 = np.radians(lat1), np.radians(lat2)
    a = np.sin((p2 - p1) * 0.5) ** 2 + np.cos(p1) * np.cos(p2) * np.sin(np.radians(lon2 - lon1) * 0.5) ** 2
    return 2.0 * EARTH_RADIUS * np.arcsin(np.sqrt(np.minimum(a, 1.0)))


def _read_runs(path, bbox):
    """Walkable runs as (way id, node ids, lons, lats), in way id order, split where a node is unusable."""
    import osmium

    if bbox is not None:
        min_lon, min_lat, max_lon, max_lat = (float(v) for v in bbox)
        if not all(math.isfinite(v) for v in (min_lon, min_lat, max_lon, max_lat)):
            raise ValueError("bbox must be four finite numbers")
        if min_lon > max_lon:
            raise ValueError("bbox crosses the antimeridian (min_lon > max_lon); that is not supported")
        if min_lat > max_lat:
            raise ValueError("bbox has min_lat > max_lat")
    ways = []
    processor = osmium.FileProcessor(str(path)).with_locations().with_filter(osmium.filter.EntityFilter(osmium.osm.WAY))
    for way in processor:
        if not is_walkable(way.tags):
            continue
        nodes = []
        for nd in way.nodes:
            loc = nd.location
            if not loc.valid():
                nodes.append(None)
                continue
            lon, lat = loc.lon, loc.lat
            if bbox is not None and not (min_lon <= lon <= max_lon and min_lat <= lat <= max_lat):
                nodes.append(None)
            else:
                nodes.append((nd.ref, lon, lat))
        ways.append((way.id, nodes))
    ways.sort(key=lambda w: w[0])

    runs = []
    for way_id, nodes in ways:
        run = []
        for node in nodes + [None]:
            if node is not None and run and run[-1][0] == node[0]:
                continue  # a node repeated in a row adds nothing
            if node is not None:
                run.append(node)
                continue
            if len(run) >= 2:
                runs.append((way_id, run))
            run = []
    return runs


def _build_graph(runs):
    uses = Counter(node_id for _, run in runs for node_id, _, _ in run)
    junctions = {node_id for node_id, count in uses.items() if count >= 2}
    for _, run in runs:
        junctions.add(run[0][0])
        junctions.add(run[-1][0])
    vertex_of = {node_id: i for i, node_id in enumerate(sorted(junctions))}

    edges = []  # (from, to) in way order
    offsets = [0]
    lons, lats = [], []
    for _, run in runs:
        start = 0
        for i in range(1, len(run)):
            if run[i][0] not in junctions:
                continue
            piece = run[start:i + 1]
            edges.append((vertex_of[piece[0][0]], vertex_of[piece[-1][0]]))
            lons.extend(p[1] for p in piece)
            lats.extend(p[2] for p in piece)
            offsets.append(len(lons))
            start = i
    return len(vertex_of), edges, offsets, lons, lats


def _segments(offsets, lon, lat):
    """Per point p: the haversine metres from p to p + 1 within its edge (0 at an edge's last point)."""
    seg = np.zeros(len(lon))
    if len(lon) >= 2:
        dlon = lon[1:] - lon[:-1]
        if np.any(np.abs(dlon) > 180.0):
            raise ValueError("a street segment crosses the antimeridian; that is not supported")
        seg[:-1] = haversine(lat[:-1], lon[:-1], lat[1:], lon[1:])
    seg[np.asarray(offsets[1:], dtype=np.int64) - 1] = 0.0
    return seg


class _SegmentGrid:
    """Segments bucketed into square cells (in degrees) so a stop only looks at the segments around it."""

    def __init__(self, seg_points, lon, lat, cell_degrees):
        self.cell = cell_degrees
        a_lon, b_lon = lon[seg_points], lon[seg_points + 1]
        a_lat, b_lat = lat[seg_points], lat[seg_points + 1]
        x0 = np.floor(np.minimum(a_lon, b_lon) / self.cell).astype(np.int64)
        x1 = np.floor(np.maximum(a_lon, b_lon) / self.cell).astype(np.int64)
        y0 = np.floor(np.minimum(a_lat, b_lat) / self.cell).astype(np.int64)
        y1 = np.floor(np.maximum(a_lat, b_lat) / self.cell).astype(np.int64)
        self.cells = {}
        for s, (cx0, cx1, cy0, cy1) in enumerate(zip(x0.tolist(), x1.tolist(), y0.tolist(), y1.tolist())):
            for cx in range(cx0, cx1 + 1):
                for cy in range(cy0, cy1 + 1):
                    self.cells.setdefault((cx, cy), []).append(s)

    def near(self, lat, lon, dlat, dlon):
        """Sorted indices of the segments whose cells meet the box lat ± dlat, lon ± dlon."""
        found = []
        for cx in range(math.floor((lon - dlon) / self.cell), math.floor((lon + dlon) / self.cell) + 1):
            for cy in range(math.floor((lat - dlat) / self.cell), math.floor((lat + dlat) / self.cell) + 1):
                found.extend(self.cells.get((cx, cy), ()))
        return np.unique(np.asarray(found, dtype=np.int64))


def _link_stops(stops, offsets, lon, lat, seg, meters, max_link_meters):
    offsets_arr = np.asarray(offsets, dtype=np.int64)
    last_points = offsets_arr[1:] - 1
    is_segment = np.ones(len(lon), dtype=bool)
    is_segment[last_points] = False
    seg_points = np.flatnonzero(is_segment)  # segment s runs from point seg_points[s] to the next point
    if len(seg_points) == 0:
        return []
    edge_of_point = np.repeat(np.arange(len(offsets) - 1), np.diff(offsets_arr))
    # Cells at least 50 m so a small link distance does not spread long segments over thousands of cells.
    grid = _SegmentGrid(seg_points, lon, lat, max(max_link_meters, 50.0) / METERS_PER_DEGREE)

    links = []
    for stop_id, stop_lat, stop_lon in stops:
        if stop_lat is None or stop_lon is None or not (math.isfinite(stop_lat) and math.isfinite(stop_lon)):
            continue
        mlat = METERS_PER_DEGREE
        mlon = METERS_PER_DEGREE * math.cos(math.radians(stop_lat))
        dlat = max_link_meters / mlat * 1.001
        dlon = min(max_link_meters / max(mlon, 1e-9) * 1.001, 180.0)
        candidates = grid.near(stop_lat, stop_lon, dlat, dlon)
        if len(candidates) == 0:
            continue
        a = seg_points[candidates]
        xa = (lon[a] - stop_lon) * mlon
        ya = (lat[a] - stop_lat) * mlat
        dx = (lon[a + 1] - stop_lon) * mlon - xa
        dy = (lat[a + 1] - stop_lat) * mlat - ya
        q = dx * dx + dy * dy
        with np.errstate(invalid="ignore", divide="ignore"):
            t = np.where(q > 0.0, np.clip(-(xa * dx + ya * dy) / q, 0.0, 1.0), 0.0)
        distance = np.hypot(xa + t * dx, ya + t * dy)
        best = int(np.argmin(distance))  # ties go to the lowest segment, hence the lowest edge
        p, tb = int(a[best]), float(t[best])
        proj_lon = lon[p] + tb * (lon[p + 1] - lon[p])
        proj_lat = lat[p] + tb * (lat[p + 1] - lat[p])
        connector = float(haversine(stop_lat, stop_lon, proj_lat, proj_lon))
        if connector > max_link_meters:
            continue
        edge = int(edge_of_point[p])
        start = int(offsets_arr[edge])
        total = meters[edge]
        along = float(seg[start:p].sum()) + tb * float(seg[p])
        fraction = min(max(along / total, 0.0), 1.0) if total > 0.0 else 0.0
        links.append((stop_id, edge, fraction, connector))
    return links


def streets_from_osm(path, stops: Iterable[tuple[str, float | None, float | None]], *, bbox=None,
                     max_link_meters: float = 200.0) -> StreetNetwork:
    """The walking network of an OSM extract (.pbf, or .osm XML) with links for `stops`.

    `stops`: (stop_id, lat, lon) tuples as `TransportNetwork.stops` gives them; stops without a coordinate are not
    linked. `bbox`: optional (min_lon, min_lat, max_lon, max_lat) in degrees; only nodes inside it are kept.
    `max_link_meters`: a stop farther than this from every walkable edge gets no link.
    """
    max_link_meters = float(max_link_meters)
    if not (math.isfinite(max_link_meters) and max_link_meters >= 0.0):
        raise ValueError("max_link_meters must be finite and not negative")
    vertex_count, edges, offsets, lons, lats = _build_graph(_read_runs(path, bbox))
    lon = np.asarray(lons, dtype=np.float64)
    lat = np.asarray(lats, dtype=np.float64)
    seg = _segments(offsets, lon, lat)
    meters = np.add.reduceat(seg, offsets[:-1]).tolist() if edges else []
    stop_links = _link_stops(list(stops), offsets, lon, lat, seg, meters, max_link_meters) if edges else []
    return StreetNetwork(
        vertex_count=vertex_count,
        edges=[(f, t, m) for (f, t), m in zip(edges, meters)],
        coordinate_offsets=offsets,
        longitudes=lons,
        latitudes=lats,
        stop_links=stop_links,
    )


def gtfs_stops(path) -> list[tuple[str, float | None, float | None]]:
    """(stop_id, lat, lon) for each row of a GTFS feed's stops.txt (a .zip or a folder); None for a blank value."""
    path = Path(path)
    if path.is_dir():
        text = (path / "stops.txt").read_text(encoding="utf-8-sig")
    else:
        with zipfile.ZipFile(path) as feed:
            text = feed.read("stops.txt").decode("utf-8-sig")

    def number(value):
        value = (value or "").strip()
        return float(value) if value else None

    return [(row["stop_id"], number(row.get("stop_lat")), number(row.get("stop_lon")))
            for row in csv.DictReader(io.StringIO(text))]


def main(argv=None):
    import time

    parser = argparse.ArgumentParser(description="Summarise the walking network of an OSM extract for a GTFS feed.")
    parser.add_argument("pbf", help="OpenStreetMap extract (.osm.pbf or .osm)")
    parser.add_argument("gtfs", help="GTFS feed (.zip or folder) whose stops are linked")
    parser.add_argument("--bbox", help="min_lon,min_lat,max_lon,max_lat to clip the extract to")
    parser.add_argument("--max-link", type=float, default=200.0, help="largest stop-to-street distance in metres")
    args = parser.parse_args(argv)

    bbox = tuple(float(v) for v in args.bbox.split(",")) if args.bbox else None
    stops = gtfs_stops(args.gtfs)
    start = time.perf_counter()
    streets = streets_from_osm(args.pbf, stops, bbox=bbox, max_link_meters=args.max_link)
    elapsed = time.perf_counter() - start

    located = sum(1 for _, la, lo in stops if la is not None and lo is not None)
    connectors = sorted(c for _, _, _, c in streets.stop_links)
    total_km = math.fsum(m for _, _, m in streets.edges) / 1000.0
    print(f"converted in {elapsed:.2f} s")
    print(f"  vertices   {streets.vertex_count:>9,}")
    print(f"  edges      {len(streets.edges):>9,}  ({total_km:,.1f} km)")
    print(f"  points     {len(streets.longitudes):>9,}")
    print(f"  stops      {len(stops):>9,}  ({located:,} with a coordinate)")
    print(f"  linked     {len(streets.stop_links):>9,}  (within {args.max_link:g} m)")
    if connectors:
        median = connectors[len(connectors) // 2]
        print(f"  connector  median {median:.1f} m, max {connectors[-1]:.1f} m")


if __name__ == "__main__":
    main()
