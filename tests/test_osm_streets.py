"""The OSM street converter of examples/osm_streets.py: junction splitting, way filter, lengths, stop links, clipping
and determinism on a small hand-written extract; counts, invariants and link coverage on the Porto Alegre extract."""
import math
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("osmium")

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import osm_streets  # noqa: E402
from osm_streets import is_walkable, streets_from_osm  # noqa: E402

R = 6371008.8
POA = Path(__file__).resolve().parent / "data" / "poa"

# node id: (lat, lon)
NODES = {
    1: (0.0, 0.0), 2: (0.0, 0.001), 3: (0.0, 0.002), 4: (0.0, 0.003),
    5: (-0.001, 0.001), 6: (0.001, 0.001),
    7: (0.0005, 0.002), 8: (0.001, 0.0025), 9: (0.002, 0.003),
    20: (-0.002, 0.0), 21: (-0.002, 0.001),
    30: (0.003, 0.0), 32: (0.003, 0.001), 33: (0.003, 0.002),
    40: (-0.003, 0.003), 41: (-0.003, 0.004), 42: (-0.004, 0.0035),
}
# way id: (node refs, tags); node 31 is referenced but missing from the extract.
WAYS = {
    10: ([1, 2, 3, 4], {"highway": "residential"}),
    11: ([5, 2, 6], {"highway": "footway"}),
    12: ([3, 7, 7, 8], {"highway": "steps"}),  # a node repeated in a row is not a junction
    # Not walkable, all through the middle node 7 of the steps: none of them may split it.
    13: ([7, 9], {"highway": "motorway"}),
    14: ([7, 9], {"highway": "trunk"}),
    15: ([7, 9, 8, 7], {"highway": "pedestrian", "area": "yes"}),
    18: ([7, 9], {"highway": "footway", "access": "private"}),
    19: ([7, 9], {"highway": "footway", "foot": "no"}),
    23: ([7, 9], {"building": "yes"}),
    16: ([30, 31, 32, 33], {"highway": "footway"}),
    17: ([40, 41, 42, 40], {"highway": "footway"}),
    21: ([20, 21], {"highway": "trunk", "sidewalk": "both"}),
}
# Junctions in ascending node id: 1 2 3 4 5 6 8 20 21 32 33 40 -> vertices 0..11.
VERTEX = {n: i for i, n in enumerate([1, 2, 3, 4, 5, 6, 8, 20, 21, 32, 33, 40])}
# Edges in way id order, each as its node sequence from `from` to `to`.
EXPECTED_PIECES = [[1, 2], [2, 3], [3, 4], [5, 2], [2, 6], [3, 7, 8], [32, 33], [40, 41, 42, 40], [20, 21]]


def write_osm(path, nodes=NODES, ways=WAYS, way_order=None):
    lines = ["<?xml version='1.0' encoding='UTF-8'?>", '<osm version="0.6">']
    lines += [f'<node id="{n}" lat="{lat}" lon="{lon}"/>' for n, (lat, lon) in nodes.items()]
    for w in way_order or list(ways):
        refs, tags = ways[w]
        lines.append(f'<way id="{w}">')
        lines += [f'<nd ref="{r}"/>' for r in refs]
        lines += [f'<tag k="{k}" v="{v}"/>' for k, v in tags.items()]
        lines.append("</way>")
    lines.append("</osm>")
    path.write_text("\n".join(lines))
    return path


def arc(degrees):
    return R * math.radians(degrees)


def check_invariants(streets, max_link=200.0):
    """Everything set_street_network needs of its arguments, plus the converter's own promises."""
    offsets, lons, lats = streets.coordinate_offsets, streets.longitudes, streets.latitudes
    assert type(streets.vertex_count) is int
    assert len(offsets) == len(streets.edges) + 1 and offsets[0] == 0
    assert all(type(o) is int for o in offsets)
    assert all(b - a >= 2 for a, b in zip(offsets, offsets[1:]))
    assert offsets[-1] == len(lons) == len(lats)
    assert all(type(v) is float and math.isfinite(v) for v in lons + lats)
    position = {}
    for i, (f, t, m) in enumerate(streets.edges):
        assert type(f) is int and type(t) is int and type(m) is float
        assert 0 <= f < streets.vertex_count and 0 <= t < streets.vertex_count
        assert math.isfinite(m) and m >= 0.0
        first, last = offsets[i], offsets[i + 1] - 1
        # A vertex sits at one place, so each edge's geometry starts at its `from` and ends at its `to`.
        for v, p in ((f, first), (t, last)):
            assert position.setdefault(v, (lons[p], lats[p])) == (lons[p], lats[p])
    assert len(position) == streets.vertex_count  # junctions only: every vertex ends some edge
    ids = [link[0] for link in streets.stop_links]
    assert len(ids) == len(set(ids))
    for stop_id, edge, fraction, connector in streets.stop_links:
        assert type(stop_id) is str and type(edge) is int and type(fraction) is float and type(connector) is float
        assert 0 <= edge < len(streets.edges)
        assert 0.0 <= fraction <= 1.0
        assert 0.0 <= connector <= max_link


def point_at(streets, edge, fraction):
    """The (lat, lon) at `fraction` of the edge's length, walking its geometry segment by segment."""
    a, b = streets.coordinate_offsets[edge], streets.coordinate_offsets[edge + 1]
    pts = list(zip(streets.latitudes[a:b], streets.longitudes[a:b]))
    lengths = [float(osm_streets.haversine(*p, *q)) for p, q in zip(pts, pts[1:])]
    left = fraction * streets.edges[edge][2]
    for i, (p, q) in enumerate(zip(pts, pts[1:])):
        length = lengths[i]
        if left <= length or i == len(lengths) - 1:
            t = left / length if length > 0 else 0.0
            return p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])
        left -= length


@pytest.mark.parametrize("tags, walkable", [
    ({"highway": "footway"}, True),
    ({"highway": "path"}, True),
    ({"highway": "steps"}, True),
    ({"highway": "pedestrian"}, True),
    ({"highway": "residential"}, True),
    ({"highway": "primary", "access": "destination"}, True),
    ({"highway": "service", "access": "private", "foot": "yes"}, True),
    ({"highway": "trunk", "sidewalk": "right"}, True),
    ({"highway": "trunk_link", "foot": "designated"}, True),
    ({"highway": "motorway", "foot": "yes"}, True),
    ({"highway": "motorway"}, False),
    ({"highway": "motorway_link", "sidewalk": "both"}, False),
    ({"highway": "trunk"}, False),
    ({"highway": "trunk", "sidewalk": "separate"}, False),
    ({"highway": "trunk", "sidewalk": "no"}, False),
    ({"highway": "pedestrian", "area": "yes"}, False),
    ({"highway": "footway", "access": "no"}, False),
    ({"highway": "residential", "access": "private"}, False),
    ({"highway": "footway", "foot": "no"}, False),
    ({"highway": "cycleway", "foot": "use_sidepath"}, False),
    ({"highway": "construction"}, False),
    ({"highway": "proposed", "foot": "yes"}, False),
    ({"building": "yes"}, False),
])
def test_walkable_filter(tags, walkable):
    assert is_walkable(tags) is walkable


def test_junctions_way_ends_and_excluded_ways(tmp_path):
    streets = streets_from_osm(write_osm(tmp_path / "a.osm"), [])
    check_invariants(streets)
    assert streets.vertex_count == len(VERTEX)
    assert [(f, t) for f, t, _ in streets.edges] == [(VERTEX[p[0]], VERTEX[p[-1]]) for p in EXPECTED_PIECES]
    # Geometry runs from `from` to `to` through the intermediate nodes, in way order; the missing node 31 cut way 16
    # down to 32-33, and the closed footway 17 is a self-loop at its first node.
    expected_points = [NODES[n] for piece in EXPECTED_PIECES for n in piece]
    assert list(zip(streets.latitudes, streets.longitudes)) == expected_points
    assert streets.coordinate_offsets == [0, 2, 4, 6, 8, 10, 13, 15, 19, 21]
    assert streets.stop_links == []


def test_meters_are_geodesic_lengths_of_the_geometry(tmp_path):
    streets = streets_from_osm(write_osm(tmp_path / "a.osm"), [])
    meters = [m for _, _, m in streets.edges]
    along_equator = arc(0.001)  # a 0.001 degree arc, 111.195 m
    assert meters[:3] == pytest.approx([along_equator] * 3, rel=1e-12)
    assert meters[3:5] == pytest.approx([along_equator] * 2, rel=1e-12)  # meridian arcs
    # Steps 3-7-8: 0.0005 degree north, then 0.0005 degree north and east (within 1e-9 of flat near the equator).
    assert meters[5] == pytest.approx(arc(0.0005) * (1 + math.sqrt(2)), rel=1e-9)
    # The loop 40-41-42-40 at latitude -0.003..-0.004.
    leg = arc(math.hypot(0.001, 0.0005))
    assert meters[7] == pytest.approx(arc(0.001) + 2 * leg, rel=1e-6)


def test_stop_links(tmp_path):
    stops = [
        ("a", 0.0002, 0.0015),   # 22 m north of the middle of edge 1 (nodes 2-3)
        ("b", 0.0005, 0.002),    # on node 7, inside the steps 3-7-8
        ("c", 0.0001, -0.0001),  # beyond node 1, the `from` end of edge 0
        ("d", 0.5, 0.5),         # far from everything
        ("e", None, None),       # no coordinate
        ("f", 0.0021, 0.003),    # by node 9, which only excluded ways reach; 134 m from node 8
        ("n2", 0.0, 0.001),      # on node 2, shared by edges 0, 1, 3, 4: the lowest edge wins
    ]
    streets = streets_from_osm(write_osm(tmp_path / "a.osm"), stops)
    check_invariants(streets)
    got = {s: (e, f, c) for s, e, f, c in streets.stop_links}
    assert [s for s, *_ in streets.stop_links] == ["a", "b", "c", "f", "n2"]
    expected = {
        "a": (1, 0.5, arc(0.0002)),
        "b": (5, 1 / (1 + math.sqrt(2)), 0.0),
        "c": (0, 0.0, arc(0.0001 * math.sqrt(2))),
        "f": (5, 1.0, arc(math.hypot(0.0011, 0.0005))),
        "n2": (0, 1.0, 0.0),
    }
    for stop_id, (edge, fraction, connector) in expected.items():
        assert got[stop_id][0] == edge, stop_id
        assert got[stop_id][1] == pytest.approx(fraction, abs=1e-9), stop_id
        assert got[stop_id][2] == pytest.approx(connector, rel=1e-6, abs=1e-9), stop_id

    near = streets_from_osm(write_osm(tmp_path / "a.osm"), stops, max_link_meters=100.0)
    assert [s for s, *_ in near.stop_links] == ["a", "b", "c", "n2"]


def test_clipping_to_a_bounding_box(tmp_path):
    # Keeps nodes 1, 2, 3 and 7: way 10 becomes 1-2-3, the steps 3-7, and the clipped footway 11 no longer makes
    # node 2 a junction.
    streets = streets_from_osm(write_osm(tmp_path / "a.osm"), [], bbox=(-0.0005, -0.0005, 0.0022, 0.0007))
    check_invariants(streets)
    assert streets.vertex_count == 3
    assert [(f, t) for f, t, _ in streets.edges] == [(0, 1), (1, 2)]
    assert list(zip(streets.latitudes, streets.longitudes)) == [NODES[n] for n in (1, 2, 3, 3, 7)]


def test_output_does_not_depend_on_file_order(tmp_path):
    stops = [("a", 0.0002, 0.0015), ("b", 0.0005, 0.002), ("n2", 0.0, 0.001)]
    first = streets_from_osm(write_osm(tmp_path / "a.osm"), stops)
    again = streets_from_osm(write_osm(tmp_path / "a.osm"), stops)
    shuffled = streets_from_osm(write_osm(tmp_path / "b.osm", way_order=sorted(WAYS, reverse=True)), stops)
    assert first == again == shuffled


@pytest.mark.parametrize("kwargs, message", [
    ({"bbox": (179.0, -1.0, -179.0, 1.0)}, "antimeridian"),
    ({"bbox": (0.0, 1.0, 1.0, -1.0)}, "min_lat > max_lat"),
    ({"bbox": (0.0, float("nan"), 1.0, 1.0)}, "finite"),
    ({"max_link_meters": -1.0}, "max_link_meters"),
    ({"max_link_meters": float("inf")}, "max_link_meters"),
])
def test_rejected_options(tmp_path, kwargs, message):
    with pytest.raises(ValueError, match=message):
        streets_from_osm(write_osm(tmp_path / "a.osm"), [], **kwargs)


def test_antimeridian_crossing_is_rejected(tmp_path):
    nodes = {1: (10.0, 179.9995), 2: (10.0, -179.9995)}
    path = write_osm(tmp_path / "a.osm", nodes, {5: ([1, 2], {"highway": "footway"})})
    with pytest.raises(ValueError, match="antimeridian"):
        streets_from_osm(path, [])


@pytest.fixture(scope="module")
def poa():
    stops = osm_streets.gtfs_stops(POA / "poa_eptc.zip")
    return stops, streets_from_osm(POA / "poa_osm.pbf", stops)


def test_porto_alegre_counts_and_invariants(poa):
    stops, streets = poa
    check_invariants(streets)
    assert 15_000 <= streets.vertex_count <= 25_000
    assert 20_000 <= len(streets.edges) <= 35_000
    assert 1_500 <= len(streets.stop_links) <= len(stops)
    # meters against a flat-earth length of each edge's geometry: both are the same polyline's length.
    lon, lat = np.array(streets.longitudes), np.array(streets.latitudes)
    scale = math.radians(1) * R
    step = np.hypot(np.diff(lat) * scale, np.diff(lon) * scale * np.cos(np.radians(lat[:-1])))
    step = np.append(step, 0.0)
    step[np.array(streets.coordinate_offsets[1:]) - 1] = 0.0
    flat = np.add.reduceat(step, streets.coordinate_offsets[:-1])
    meters = np.array([m for _, _, m in streets.edges])
    assert np.allclose(meters, flat, rtol=1e-4, atol=1e-6)
    assert streets_from_osm(POA / "poa_osm.pbf", stops) == streets


def test_porto_alegre_stops_link_to_the_nearest_street(poa):
    stops, streets = poa
    offsets = np.array(streets.coordinate_offsets)
    lon, lat = np.array(streets.longitudes), np.array(streets.latitudes)
    starts = np.setdiff1d(np.arange(len(lon) - 1), offsets[1:] - 1)  # segments: point p to p + 1 of one edge
    a_lon, a_lat, b_lon, b_lat = lon[starts], lat[starts], lon[starts + 1], lat[starts + 1]
    links = {s: (e, f, c) for s, e, f, c in streets.stop_links}
    scale = math.radians(1) * R
    for stop_id, s_lat, s_lon in stops:
        # Brute force over every segment near the stop, in a plane around it.
        near = (np.minimum(a_lat, b_lat) < s_lat + 0.003) & (np.maximum(a_lat, b_lat) > s_lat - 0.003) & \
               (np.minimum(a_lon, b_lon) < s_lon + 0.003) & (np.maximum(a_lon, b_lon) > s_lon - 0.003)
        best = math.inf
        if near.any():
            k = math.cos(math.radians(s_lat))
            ax, ay = (a_lon[near] - s_lon) * scale * k, (a_lat[near] - s_lat) * scale
            dx, dy = (b_lon[near] - s_lon) * scale * k - ax, (b_lat[near] - s_lat) * scale - ay
            q = dx * dx + dy * dy
            t = np.clip(-(ax * dx + ay * dy) / np.where(q > 0, q, 1.0), 0.0, 1.0)
            best = float(np.min(np.hypot(ax + t * dx, ay + t * dy)))
        if best < 199.9:
            assert stop_id in links, (stop_id, best)
            edge, fraction, connector = links[stop_id]
            assert connector == pytest.approx(best, rel=1e-4, abs=1e-3), stop_id
            # The link's fraction of the edge's metres lands where the connector ends.
            p_lat, p_lon = point_at(streets, edge, fraction)
            assert float(osm_streets.haversine(s_lat, s_lon, p_lat, p_lon)) == pytest.approx(connector, abs=1e-3)
        elif best > 200.1:
            assert stop_id not in links, (stop_id, best)
