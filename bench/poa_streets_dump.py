#!/usr/bin/env python3
"""Writes the Porto Alegre walking network (OSM extract + the EPTC feed's stops) as one binary file that the C++
street benchmarks read, so they need no Python at run time.

    python3 bench/poa_streets_dump.py OUT [POA_DATA_DIR]

Layout, little-endian: u32 vertex_count, u32 stop_count; u32 E, E x (u32 from, u32 to, f64 meters);
u32 E + 1 offsets; u32 K, K f64 longitudes, K f64 latitudes; u32 L, L x (f64 fraction, f64 connector, u32 stop,
u32 edge). Stops are numbered in the feed's stops.txt order.
"""
import sys
from pathlib import Path

import numpy as np

root = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(root / "examples"))
from osm_streets import gtfs_stops, streets_from_osm  # noqa: E402


def main(out, data=root.parent / "shared" / "data" / "poa"):
    stops = gtfs_stops(data / "poa_eptc.zip")
    index = {stop_id: i for i, (stop_id, _, _) in enumerate(stops)}
    s = streets_from_osm(data / "poa_osm.pbf", stops)
    edges = np.array(s.edges, dtype=[("from", "<u4"), ("to", "<u4"), ("meters", "<f8")])
    links = np.array([(f, c, index[stop], e) for stop, e, f, c in s.stop_links],
                     dtype=[("fraction", "<f8"), ("connector", "<f8"), ("stop", "<u4"), ("edge", "<u4")])
    with open(out, "wb") as f:
        f.write(np.array([s.vertex_count, len(stops), len(edges)], dtype="<u4").tobytes())
        f.write(edges.tobytes())
        f.write(np.asarray(s.coordinate_offsets, dtype="<u4").tobytes())
        f.write(np.array([len(s.longitudes)], dtype="<u4").tobytes())
        f.write(np.asarray(s.longitudes, dtype="<f8").tobytes())
        f.write(np.asarray(s.latitudes, dtype="<f8").tobytes())
        f.write(np.array([len(links)], dtype="<u4").tobytes())
        f.write(links.tobytes())
    print(f"{out}: {s.vertex_count} vertices, {len(edges)} edges, {len(links)} stop links")


if __name__ == "__main__":
    main(sys.argv[1], *(Path(a) for a in sys.argv[2:3]))
