"""Seeded random coordinates for the street benchmarks (not itself a benchmark: run.py runs only bench_*.py)."""


def random_points(net, streets, rng, n):
    """Uniform points in the bounding box of the street geometry that snap within the default 1600 m."""
    lo_lat, hi_lat = min(streets.latitudes), max(streets.latitudes)
    lo_lon, hi_lon = min(streets.longitudes), max(streets.longitudes)
    points = []
    while len(points) < n:
        p = (rng.uniform(lo_lat, hi_lat), rng.uniform(lo_lon, hi_lon))
        try:
            net.access_stops(*p, max_walking_time=0.0)
        except ValueError:
            continue
        points.append(p)
    return points
