"""install_walking_hierarchy: its checks and what it replaces, and walks through the hierarchy against the plain
search, on Porto Alegre's streets and on small graphs full of equal-length ties. At a walking speed of 1e-6 m/s a
walk's seconds count micrometres, so access_stops shows the walks' metres to about 1e-6 m."""
import random
import sys
from pathlib import Path

import pytest

import feeds
from _pelmor import TransportNetwork
from test_streets import LINE, LINE_STOPS, build, streets

DATA = Path(__file__).resolve().parent / "data" / "poa"
MICROMETRE_KMPH = 3.6e-6  # 1e-6 m/s: one second per micrometre


def micrometre_walks(net, lat, lon, metres):
    return net.access_stops(lat, lon, walking_speed_kmph=MICROMETRE_KMPH, max_walking_time=metres * 1e6)


def assert_same_walks(plain, through_hierarchy, metres):
    """Equal stops, and seconds (micrometres) within one; a stop within a micrometre of the bound may be missing on
    either side."""
    bound = metres * 1e6
    for stop in plain.keys() ^ through_hierarchy.keys():
        assert plain.get(stop, through_hierarchy.get(stop)) >= bound - 2, stop
    for stop in plain.keys() & through_hierarchy.keys():
        assert abs(plain[stop] - through_hierarchy[stop]) <= 1, stop


@pytest.fixture(scope="module")
def poa_streets():
    """The converted street lists of the city, made once for the module."""
    pytest.importorskip("osmium")
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
    from osm_streets import streets_from_osm

    net = feeds.build_quietly([DATA / "poa_eptc.zip", DATA / "poa_trensurb.zip"])
    return net, streets_from_osm(DATA / "poa_osm.pbf", net.stops)


def snapping_points(net, streets, rng, n):
    lo_lat, hi_lat = min(streets.latitudes), max(streets.latitudes)
    lo_lon, hi_lon = min(streets.longitudes), max(streets.longitudes)
    points = []
    while len(points) < n:
        p = (rng.uniform(lo_lat, hi_lat), rng.uniform(lo_lon, hi_lon))
        try:
            net.access_stops(*p, max_walking_time=0.0, max_snap_distance=400.0)
        except ValueError:
            continue
        points.append(p)
    return points


def test_hierarchy_walks_equal_the_plain_search_in_the_city(poa_streets):
    net, lists = poa_streets
    net.set_street_network(**vars(lists))
    points = snapping_points(net, lists, random.Random(11), 25)
    calls = [dict(), dict(max_walking_time=600.0), dict(walking_speed_kmph=5.0, max_walking_time=900.0)]
    plain = [[net.access_stops(*p, **kw) for kw in calls] for p in points]
    plain_metres = [micrometre_walks(net, *p, 1000.0) for p in points[:10]]
    assert not net.has_walking_hierarchy
    net.install_walking_hierarchy()
    assert net.has_walking_hierarchy
    assert [[net.access_stops(*p, **kw) for kw in calls] for p in points] == plain
    assert sum(map(len, (row[0] for row in plain))) > 1000  # the default cutoff reaches many stops
    for p, before in zip(points, plain_metres):
        assert_same_walks(before, micrometre_walks(net, *p, 1000.0), 1000.0)
    # A second install replaces the first and answers the same; a new street network drops it.
    net.install_walking_hierarchy()
    assert [net.access_stops(*p, **calls[1]) for p in points] == [row[1] for row in plain]
    net.set_street_network(**vars(lists))
    assert not net.has_walking_hierarchy
    assert [net.access_stops(*p, **calls[1]) for p in points] == [row[1] for row in plain]


def tie_grid(rng, size):
    """A size x size grid at the equator whose edges cost 100 or 200 m (many equal walks), some vertices joined
    twice or to themselves, and stops linked at ends, middles and with connectors."""
    vertices = [(r * 0.001, c * 0.001) for r in range(size) for c in range(size)]
    edges = []
    for r in range(size):
        for c in range(size):
            v = r * size + c
            if c + 1 < size:
                edges.append((v, v + 1, rng.choice([100.0, 200.0])))
            if r + 1 < size:
                edges.append((v, v + size, rng.choice([100.0, 200.0])))
    edges += [(0, 1, 100.0), (size + 1, size + 1, 50.0)]  # a parallel edge and a loop
    stops = {f"S{i}": None for i in range(12)}
    links = []
    for i, stop in enumerate(stops):
        e = rng.randrange(len(edges))
        fraction = rng.choice([0.0, 0.5, 1.0])
        links.append((stop, e, fraction, rng.choice([0.0, 0.0, 10.0])))
        if i % 4 == 0:  # some stops have two links
            links.append((stop, rng.randrange(len(edges)), 1.0, 0.0))
    return vertices, edges, stops, links


@pytest.mark.parametrize("seed", range(6))
def test_hierarchy_walks_equal_the_plain_search_on_tied_grids(tmp_path, seed):
    rng = random.Random(seed)
    size = 4 + seed % 3
    vertices, edges, stops, links = tie_grid(rng, size)
    net = build(tmp_path, stops)
    net.set_street_network(**streets(vertices, edges, links))
    top = (size - 1) * 0.001
    points = [(rng.choice([0.0, 0.0005, 0.001]) + rng.uniform(0, top - 0.001),
               rng.uniform(0, top)) for _ in range(15)] + vertices[:3]
    cutoffs = [0.0, 100.0, 150.0, 300.0, 7200.0]
    plain = [[net.access_stops(*p, max_walking_time=t) for t in cutoffs] for p in points]
    metres = [micrometre_walks(net, *p, 500.0) for p in points]
    net.install_walking_hierarchy()
    assert [[net.access_stops(*p, max_walking_time=t) for t in cutoffs] for p in points] == plain
    for p, before in zip(points, metres):
        assert_same_walks(before, micrometre_walks(net, *p, 500.0), 500.0)


def test_install_needs_a_street_network_and_replaces_only_the_hierarchy(tmp_path):
    net = build(tmp_path, {"A": (0.0, 0.0), "B": (0.0, 0.001)})
    with pytest.raises(ValueError, match="^no street network is installed$"):
        net.install_walking_hierarchy()
    assert not net.has_walking_hierarchy
    with pytest.raises(TypeError):
        net.install_walking_hierarchy(1)
    net.set_street_network(**streets([(0.0, 0.0), (0.0, 0.001)], [(0, 1, 111.0)], [("A", 0, 0.0, 0.0)]))
    net.set_transfers([("A", "B", 60, 80.0)])
    before = net.access_stops(0.0, 0.0005)
    assert net.install_walking_hierarchy() is None
    assert (net.has_walking_hierarchy, net.transfer_count, net.access_stops(0.0, 0.0005)) == (True, 1, before)
    # An empty street network contracts too.
    net.set_street_network(**streets([], [], []))
    net.install_walking_hierarchy()
    assert net.has_walking_hierarchy


def test_install_refuses_shortcuts_that_overflow_and_stores_nothing(tmp_path):
    # Every length is finite, but a shortcut over two edges would be infinite: stored, the hierarchy could be saved and
    # then never loaded again.
    net = build(tmp_path, LINE_STOPS)
    net.set_street_network(**dict(LINE, edges=[(0, 1, 1e308), (1, 2, 1e308), (2, 3, 1e308)]))
    with pytest.raises(ValueError, match="^the street edges are too long for a walking hierarchy: "):
        net.install_walking_hierarchy()
    assert not net.has_walking_hierarchy
    net.save(str(tmp_path / "net.pelmor"))
    assert TransportNetwork.load(str(tmp_path / "net.pelmor")).access_stops(0.0, 0.0) == net.access_stops(0.0, 0.0)
    net.set_street_network(**dict(LINE, edges=[(0, 1, 1e307), (1, 2, 1e307), (2, 3, 1e307)]))
    net.install_walking_hierarchy()
    assert net.has_walking_hierarchy


HIERARCHY_CALL = """
import pathlib, random, sys, tempfile
sys.path.insert(0, {tests!r})
from test_streets import build, streets
from test_walking_hierarchy import tie_grid
vertices, edges, stops, links = tie_grid(random.Random(1), 160)
net = build(pathlib.Path(tempfile.mkdtemp()), stops)
net.set_street_network(**streets(vertices, edges, links))
print("started", flush=True)
try:
    net.install_walking_hierarchy()
    print("completed", net.has_walking_hierarchy, flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", net.has_walking_hierarchy, flush=True)
"""


def test_ctrl_c_stops_the_contraction_and_installs_nothing(tmp_path):
    from test_matrices import interrupt_after_start

    script = tmp_path / "contract.py"
    script.write_text(HIERARCHY_CALL.format(tests=str(Path(__file__).resolve().parent)))
    # A grid of 25,600 vertices takes seconds to contract; the signal comes half a second in.
    assert interrupt_after_start(script) == (["started"], ["KeyboardInterrupt", "False"])
