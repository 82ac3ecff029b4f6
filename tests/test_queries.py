"""Journeys between stops and travel times from a stop: the query options, the round-based search's rules as seen
from Python, the installers and the journey dictionaries."""
import datetime as dt
import math
import struct

import numpy as np
import pytest

from _pelmor import TransportNetwork

import feeds
from feeds import hms

MONDAY = "2024-03-04"


def network(tmp_path, tables, name="feed"):
    return feeds.build_quietly([feeds.write_gtfs(tmp_path / name, tables)])


def gtfs(stops, trips, *, routes=None, calendar=None, extra=None):
    """Tables from compact rows: stops {id: (lat, lon)}, trips [(trip_id, route_id, service, [(stop, arr, dep)])]."""
    routes = routes or sorted({t[1] for t in trips})
    tables = {
        "stops.txt": [{"stop_id": s, "stop_name": s, "stop_lat": lat, "stop_lon": lon} for s, (lat, lon) in stops.items()],
        "routes.txt": [{"route_id": r, "route_short_name": r, "route_type": "3"} for r in routes],
        "trips.txt": [{"route_id": r, "service_id": svc, "trip_id": t} for t, r, svc, _ in trips],
        "stop_times.txt": [{"trip_id": t, "arrival_time": a, "departure_time": d, "stop_id": s,
                            "stop_sequence": str(i + 1)}
                           for t, _, _, times in trips for i, (s, a, d) in enumerate(times)],
        "calendar.txt": calendar or
        "service_id,monday,tuesday,wednesday,thursday,friday,saturday,sunday,start_date,end_date\n"
        "WK,1,1,1,1,1,0,0,20240101,20241231\nSU,0,0,0,0,0,0,1,20240101,20241231\n",
    }
    tables.update(extra or {})
    return tables


STOPS = {s: (52.5 + i / 100, 13.4) for i, s in enumerate("OABCDEX")}


def transit_legs(journey):
    return [leg for leg in journey["legs"] if leg["type"] == "transit"]


# --- The search's rules -----------------------------------------------------------------------------------------

def test_an_earlier_trip_of_the_pattern_replaces_a_held_one_on_equal_departures(tmp_path):
    # The later trip of A-B-C is boarded at A; at B the earlier trip leaves at the same second and reaches C first.
    net = network(tmp_path, gtfs(STOPS, [
        ("Z", "R0", "WK", [("O", "08:00:00", "08:00:00"), ("A", "08:01:00", "08:01:00"), ("B", "08:09:00", "08:09:00")]),
        ("T1", "R1", "WK", [("A", "08:00:00", "08:00:00"), ("B", "08:10:00", "08:10:00"), ("C", "08:20:00", "08:20:00")]),
        ("T2", "R1", "WK", [("A", "08:05:00", "08:05:00"), ("B", "08:10:00", "08:10:00"), ("C", "08:25:00", "08:25:00")]),
    ]))
    assert net.travel_times_from_stop("O", MONDAY, "08:00:00")["C"] == 20 * 60
    (journey,) = net.route_between_stops("O", "C", MONDAY, "08:00:00")
    assert journey["arrival"] == 8 * 3600 + 20 * 60
    assert [leg["trip_id"] for leg in transit_legs(journey)] == ["Z", "T1"]


def test_equal_arrivals_go_to_the_smaller_trip_and_rides_beat_footpaths(tmp_path):
    net = network(tmp_path, gtfs(STOPS, [
        ("Ta", "R1", "WK", [("A", "08:05:00", "08:05:00"), ("C", "08:30:00", "08:30:00")]),
        ("Tb", "R2", "WK", [("A", "08:10:00", "08:10:00"), ("C", "08:30:00", "08:30:00")]),
        ("Tc", "R3", "WK", [("A", "08:10:00", "08:10:00"), ("B", "08:29:00", "08:29:00")]),
    ]))
    net.set_transfers([("B", "C", 60, 80.0)])  # B then a walk reaches C at 08:30 too
    (journey,) = net.route_between_stops("A", "C", MONDAY, "08:00:00")
    assert journey["rides"] == 1
    assert [leg["type"] for leg in journey["legs"]] == ["access", "transit", "egress"]
    assert transit_legs(journey)[0]["trip_id"] == "Ta"


def test_previous_day_trips_ride_with_their_times_a_day_earlier(tmp_path):
    tables = gtfs(STOPS, [("N", "R1", "SU", [("A", "24:30:00", "24:30:00"), ("B", "25:00:00", "25:00:00")])])
    net = network(tmp_path, tables)
    assert net.travel_times_from_stop("A", MONDAY, "00:20:00") == {"A": 0, "B": 2400}
    (journey,) = net.route_between_stops("A", "B", MONDAY, "00:20:00")
    leg = transit_legs(journey)[0]
    assert (leg["departure"], leg["arrival"]) == (1800, 3600)
    # On Sunday itself the trip runs after midnight of the service day; on Tuesday nothing ran the day before.
    assert net.travel_times_from_stop("A", "2024-03-03", "23:00:00")["B"] == 25 * 3600 - 23 * 3600
    assert net.travel_times_from_stop("A", "2024-03-05", "00:00:00") == {"A": 0}


def test_multicriteria_queries_see_the_day_before_of_their_own_date(tmp_path):
    # Monday and Tuesday run the same services; only Monday follows the Sunday that ran N. What a query keeps of
    # its days must not answer the other day.
    tables = gtfs(STOPS, [("N", "R1", "SU", [("A", "24:30:00", "24:30:00"), ("B", "25:00:00", "25:00:00")])])
    net = network(tmp_path, tables)
    net.set_trip_distances([("N", [0.0, 1000.0], "crow_fly")])

    def arrivals(date):
        found = net.mc_route_between_stops("A", "B", date, "00:20:00", [("N", 50.0)], router="raptor",
                                           geometries=False)
        return [j["arrival"] for j in found]

    assert (arrivals(MONDAY), arrivals("2024-03-05"), arrivals(MONDAY)) == ([3600], [], [3600])


def test_max_transfers_bounds_the_rides_and_footpaths_take_one_hop(tmp_path):
    net = network(tmp_path, gtfs(STOPS, [
        ("T1", "R1", "WK", [("A", "08:00:00", "08:00:00"), ("B", "08:10:00", "08:10:00")]),
        ("T2", "R2", "WK", [("C", "08:20:00", "08:20:00"), ("D", "08:30:00", "08:30:00")]),
    ]))
    net.set_transfers([("B", "C", 60, 70.0), ("D", "E", 30, 40.0), ("E", "X", 30, 40.0)])
    times = net.travel_times_from_stop("A", MONDAY, "08:00:00")
    assert times == {"A": 0, "B": 600, "C": 660, "D": 1800, "E": 1830}  # X would need a second walk
    assert net.travel_times_from_stop("A", MONDAY, "08:00:00", max_transfers=0) == {"A": 0, "B": 600, "C": 660}
    # A footpath is never walked before the first ride.
    assert net.travel_times_from_stop("B", MONDAY, "09:00:00") == {"B": 0}


def test_the_walk_to_the_destination_leaves_from_the_ride_that_reached_its_stop(tmp_path):
    # Over footpaths that are not closed, C is reached first on foot from B (08:11), but D only by riding on to C
    # (08:20) and walking from there: the journey must tell that walk, not B -> C -> D on foot with a wait at C.
    net = network(tmp_path, gtfs(STOPS, [
        ("T1", "R1", "WK", [("A", "08:00:00", "08:00:00"), ("B", "08:10:00", "08:10:00"),
                            ("C", "08:20:00", "08:20:00")]),
    ]))
    net.set_transfers([("B", "C", 60, 70.0), ("C", "D", 120, 150.0)])
    net.set_trip_distances([("T1", [0.0, 1000.0, 2000.0], "crow_fly")])
    (journey,) = net.route_between_stops("A", "D", MONDAY, "08:00:00")
    assert [(leg["type"], leg["departure"], leg["arrival"]) for leg in journey["legs"]] == [
        ("access", 28800, 28800), ("transit", 28800, 30000), ("transfer", 30000, 30120), ("egress", 30120, 30120)]
    assert transit_legs(journey)[0]["alight_stop"] == "C"
    factors = [("T1", 10.0)]
    for router in ("raptor", "tbtr"):
        for costs in (net.travel_cost_matrix(["A"], MONDAY, "08:00:00", factors, to_stops=["D"], router=router),
                      net.least_cost_matrix(["A"], MONDAY, "08:00:00", 60, factors, to_stops=["D"], router=router)):
            assert [costs[k].tolist() for k in ("travel_time", "transit_distance", "walk_distance", "emissions")] == [
                [1320], [2000.0], [150.0], [20.0]], router


def test_pareto_journeys_and_window_profiles(tmp_path):
    net = network(tmp_path, gtfs(STOPS, [
        ("Slow", "R1", "WK", [("A", "08:00:00", "08:00:00"), ("D", "09:00:00", "09:00:00")]),
        ("F1", "R2", "WK", [("A", "08:05:00", "08:05:00"), ("B", "08:15:00", "08:15:00")]),
        ("F2", "R3", "WK", [("B", "08:20:00", "08:20:00"), ("D", "08:40:00", "08:40:00")]),
        ("Late", "R1", "WK", [("A", "08:30:00", "08:30:00"), ("D", "09:30:00", "09:30:00")]),
    ]))
    journeys = net.route_between_stops("A", "D", MONDAY, "08:00:00")
    assert [(j["departure"], j["arrival"], j["rides"]) for j in journeys] == [
        (28800, 32400, 1), (28800, 31200, 2)]
    profile = net.route_between_stops("A", "D", MONDAY, "08:00:00", window=3600)
    assert [(j["departure"], j["arrival"], j["rides"]) for j in profile] == [
        (28800, 32400, 1), (29100, 31200, 2), (30600, 34200, 1)]
    assert net.route_between_stops("A", "D", MONDAY, "08:00:00", window=0) == []
    assert net.route_between_stops("A", "A", MONDAY, "08:00:00") == []


# --- Query options ----------------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def small(tmp_path_factory):
    return network(tmp_path_factory.mktemp("small"), gtfs(STOPS, [
        ("T1", "R1", "WK", [("A", "08:00:00", "08:00:00"), ("B", "08:10:00", "08:10:00")])]))


@pytest.mark.parametrize("text,seconds", [
    ("08:00:00", 28800), ("8:0:0", 28800), ("+8:00:00", 28800), ("007:05:03", 25503), ("24:00:00", 86400),
    ("30:15:00", 30 * 3600 + 15 * 60), ("1193046:28:15", 4294967295),
])
def test_departure_times(small, text, seconds):
    # The only trip leaves A at 08:00 and reaches B at 08:10; the largest time is "unreached" itself.
    want = {"A": 0, "B": 29400 - seconds} if seconds <= 28800 else {"A": 0} if seconds < 4294967295 else {}
    assert small.travel_times_from_stop("A", MONDAY, text) == want


@pytest.mark.parametrize("text", ["08:60:00", "08:00:60", "08:00", "08:00:00:00", "08:00:", "", " 08:00:00",
                                  "-1:00:00", "08:00:0x", "1193046:28:16", "08:00:00 "])
def test_invalid_departure_times(small, text):
    with pytest.raises(ValueError) as e:
        small.travel_times_from_stop("A", "not a date", text)  # the time is checked before the date
    assert str(e.value) == f"invalid time '{text}': expected HH:MM:SS"


@pytest.mark.parametrize("date,message", [
    ("2024-02-30", "invalid date '2024-02-30': input is out of range"),
    ("2023-02-29", "invalid date '2023-02-29': input is out of range"),
    ("2024-13-01", "invalid date '2024-13-01': input is out of range"),
    ("2024/02/01", "invalid date '2024/02/01': input contains invalid characters"),
    ("2024-02-01x", "invalid date '2024-02-01x': trailing input"),
    ("2024-01-05T", "invalid date '2024-01-05T': trailing input"),
    ("2024-01", "invalid date '2024-01': premature end of input"),
    ("0000-01-01", "date '0000-01-01' has no previous day"),
    ("0000-1-1", "date '0000-01-01' has no previous day"),
])
def test_invalid_dates(small, date, message):
    with pytest.raises(ValueError) as e:
        small.travel_times_from_stop("A", date, "08:00:00")
    assert str(e.value) == message


def test_dates_with_one_digit_month_and_day(small):
    assert small.travel_times_from_stop("A", "2024-3-4", "08:00:00") == {"A": 0, "B": 600}
    assert small.travel_times_from_stop("A", "2024-03-09", "08:00:00") == {"A": 0}  # a Saturday


def test_stop_ids_with_one_and_two_feeds(tmp_path):
    one = network(tmp_path, gtfs(STOPS, [("T", "R", "WK", [("A", "08:00:00", "08:00:00"), ("B", "08:10:00", "08:10:00")])]))
    for bad in ["Z", "0:A", ""]:
        with pytest.raises(KeyError) as e:
            one.travel_times_from_stop(bad, MONDAY, "08:00:00")
        assert e.value.args[0] == f"unknown stop_id '{bad}'"
    other = feeds.write_gtfs(tmp_path / "other", gtfs({"A": (1.0, 1.0), "Q": (1.0, 1.1)}, [
        ("T", "R", "WK", [("A", "08:00:00", "08:00:00"), ("Q", "08:05:00", "08:05:00")])]))
    first = feeds.write_gtfs(tmp_path / "first", gtfs(STOPS, [
        ("T", "R", "WK", [("A", "08:00:00", "08:00:00"), ("B", "08:10:00", "08:10:00")])]))
    two = TransportNetwork.from_gtfs([first, other])
    with pytest.raises(KeyError) as e:
        two.travel_times_from_stop("A", MONDAY, "08:00:00")
    assert e.value.args[0] == "stop_id 'A' occurs in several feeds; qualify it as '<feed_index>:A'"
    assert two.travel_times_from_stop("0:A", MONDAY, "08:00:00") == {"0:A": 0, "0:B": 600}
    assert two.travel_times_from_stop("1:A", MONDAY, "08:00:00") == {"1:A": 0, "1:Q": 300}
    assert two.travel_times_from_stop("Q", MONDAY, "08:00:00") == {"1:Q": 0}  # a raw id of one feed only
    (journey,) = two.route_between_stops("1:A", "Q", MONDAY, "08:00:00")
    leg = transit_legs(journey)[0]
    assert (leg["trip_id"], leg["route_id"], leg["route_short_name"], leg["board_stop"]) == ("1:T", "1:R", "R", "1:A")


def test_validation_order_of_route_between_stops(small):
    with pytest.raises(OverflowError) as e:
        small.route_between_stops("nowhere", "B", MONDAY, "08:00:00", max_transfers=300)
    assert str(e.value) == "out of range integral type conversion attempted"
    with pytest.raises(KeyError):
        small.route_between_stops("A", "nowhere", "bad date", "bad time")
    with pytest.raises(ValueError, match="invalid time"):
        small.route_between_stops("A", "B", "bad date", "bad time")
    # The walking options are not validated on the stop path.
    assert small.route_between_stops("A", "B", MONDAY, "08:00:00", walking_speed_kmph=0.0,
                                      max_walking_time=math.nan, max_snap_distance=-1.0)


# --- Installers -------------------------------------------------------------------------------------------------

def test_set_transfers_rows(small):
    small.set_transfers([("A", "B", 120, 90.0), ("A", "B", 60, 200.0), ("A", "B", 60, 50.0), ("B", "A", 30, -0.0)])
    assert small.transfer_count == 2
    for i, meters in enumerate([-1.0, math.nan, math.inf]):
        rows = [("A", "B", 1, 1.0)] * (i + 1) + [("B", "A", 1, meters)]
        with pytest.raises(ValueError) as e:
            small.set_transfers(rows)
        assert str(e.value) == f"footpath {i + 1} has a negative or non-finite length"
    assert small.transfer_count == 2  # a failed call changes nothing
    with pytest.raises(ValueError) as e:  # a row's length is checked before its stops are looked up
        small.set_transfers([("nowhere", "B", 1, -1.0)])
    assert str(e.value) == "footpath 0 has a negative or non-finite length"
    with pytest.raises(ValueError) as e:
        small.set_transfers([("A", "B", 1)])
    assert str(e.value) == "expected tuple of length 4, but got tuple of length 3"
    with pytest.raises(OverflowError):
        small.set_transfers([("A", "B", -1, 1.0)])
    with pytest.raises(TypeError, match="^argument 'footpaths': "):
        small.set_transfers([["A", "B", 1, 1.0]])
    with pytest.raises(KeyError):
        small.set_transfers([("A", "nowhere", 1, 1.0)])
    small.set_transfers([])
    assert small.transfer_count == 0


def test_installed_footpaths_keep_their_direction_and_the_better_duplicate(tmp_path):
    net = network(tmp_path, gtfs(STOPS, [("T1", "R1", "WK", [("A", "08:00:00", "08:00:00"),
                                                             ("B", "08:10:00", "08:10:00")])]))

    def walk_to_c():
        (journey,) = net.route_between_stops("A", "C", MONDAY, "08:00:00")
        (walk,) = [leg for leg in journey["legs"] if leg["type"] == "transfer"]
        return walk["from_stop"], walk["arrival"] - walk["departure"], walk["distance"]

    # Fewer seconds wins, then fewer meters; the row order does not matter.
    net.set_transfers([("B", "C", 120, 10.0), ("B", "C", 60, 200.0), ("B", "C", 60, 50.0), ("B", "C", 60, 80.0)])
    assert walk_to_c() == ("B", 60, 50.0)
    # A footpath leads from its first stop to its second only.
    net.set_transfers([("C", "B", 10, 1.0)])
    assert "C" not in net.travel_times_from_stop("A", MONDAY, "08:00:00")
    u32 = lambda *v: np.array(v, dtype=np.uint32)
    net.set_transfer_arrays(stop_ids=["C", "B"], from_index=u32(1, 0), to_index=u32(0, 1), seconds=u32(90, 5),
                            meters=np.array([70.0, 1.0]))
    assert walk_to_c() == ("B", 90, 70.0)
    net.set_transfer_arrays(stop_ids=["C", "B"], from_index=u32(0), to_index=u32(1), seconds=u32(5),
                            meters=np.array([1.0]))
    assert "C" not in net.travel_times_from_stop("A", MONDAY, "08:00:00")


def test_set_transfer_arrays_checks_in_order(small):
    u32 = lambda *v: np.array(v, dtype=np.uint32)
    ok = dict(stop_ids=["A", "B", "A"], from_index=u32(0, 1), to_index=u32(1, 2), seconds=u32(10, 20),
              meters=np.array([1.0, 2.0]))
    small.set_transfer_arrays(**ok)
    assert small.transfer_count == 2  # positions 0 and 2 name the same stop
    cases = [
        (dict(stop_ids=["A", "nowhere"], seconds=u32(1, 2, 3, 4)[::2]), KeyError, "unknown stop_id 'nowhere'"),
        (dict(seconds=u32(1, 2, 3, 4)[::2]), TypeError, "The given array is not contiguous"),
        (dict(meters=np.array([1.0, 0.0, 2.0, 0.0])[::2]), TypeError, "The given array is not contiguous"),
        (dict(from_index=np.array([[0, 1]], dtype=np.uint32)), TypeError,
         "argument 'from_index': expected a 1-dimensional uint32 array, got a 2-dimensional uint32 array"),
        (dict(meters=np.array([1.0, 2.0, 3.0])), ValueError, "footpath arrays must all have the same length"),
        (dict(from_index=u32(0, 3)), ValueError, "footpath 1 references a position outside stop_ids"),
        (dict(to_index=u32(3, 0)), ValueError, "footpath 0 references a position outside stop_ids"),
        (dict(to_index=u32(3, 0), meters=np.array([-1.0, 1.0])), ValueError,
         "footpath 0 has a negative or non-finite length"),
    ]
    for change, error, message in cases:
        with pytest.raises(error) as e:
            small.set_transfer_arrays(**{**ok, **change})
        assert (e.value.args[0] if error is KeyError else str(e.value)) == message
    # The dtype itself is checked, not only its width.
    for name, dtype, text in (("seconds", np.int64, "uint32 array, got a 1-dimensional int64"),
                              ("seconds", np.int32, "uint32 array, got a 1-dimensional int32"),
                              ("meters", np.int64, "float64 array, got a 1-dimensional int64")):
        with pytest.raises(TypeError) as e:
            small.set_transfer_arrays(**{**ok, name: np.array([1, 2], dtype=dtype)})
        assert str(e.value) == f"argument '{name}': expected a 1-dimensional {text} array"
    for name, dtype in (("meters", "float64"), ("to_index", "uint32")):
        with pytest.raises(TypeError) as e:
            small.set_transfer_arrays(**{**ok, name: [1, 2]})
        assert str(e.value) == f"argument '{name}': 'list' object cannot be converted to a 1-dimensional {dtype} array"
    # Byte-swapped arrays share the type number but must not be read as native numbers.
    for name, swapped in (("seconds", u32(10, 20).astype(">u4")), ("meters", np.array([1.0, 2.0], dtype=">f8"))):
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            small.set_transfer_arrays(**{**ok, name: swapped})
    assert small.transfer_count == 2
    # An unaligned view into a byte buffer is read correctly.
    unaligned = np.frombuffer(b"\0" + u32(7, 9).tobytes(), dtype=np.uint32, offset=1)
    assert not unaligned.flags.aligned
    small.set_transfer_arrays(**{**ok, "seconds": unaligned})
    assert small.transfer_count == 2


def test_trip_distances_and_their_journey_legs(tmp_path):
    net = network(tmp_path, gtfs(STOPS, [
        ("T1", "R1", "WK", [("A", "08:00:00", "08:00:00"), ("B", "08:10:00", "08:10:00"), ("C", "08:20:00", "08:20:00")]),
        ("T2", "R1", "WK", [("A", "09:00:00", "09:00:00"), ("B", "09:10:00", "09:10:00"), ("C", "09:20:00", "09:20:00")]),
    ]))
    assert net.distance_provenance_counts == {}
    net.compute_tbtr_transfers(MONDAY)
    with pytest.raises(ValueError) as e:
        net.set_trip_distances([("T1", [0.0, 1.0, 2.0], "shape_dist"), ("ghost", [1.0], "no such tier")])
    assert str(e.value) == "1 trip(s) were given no distances"
    with pytest.raises(ValueError) as e:
        net.set_trip_distances([("T1", [0.0, 1.0, 2.0], "Crow_fly"), ("T2", [0.0, 1.0, 2.0], "crow_fly")])
    assert str(e.value) == "unknown distance provenance 'Crow_fly'"
    with pytest.raises(ValueError, match="position 2"):
        net.set_trip_distances([("T1", [0.0, 1.0, 1e40], "crow_fly"), ("T2", [0.0, 1.0, 2.0], "crow_fly")])
    assert net.distance_provenance_counts == {}
    net.set_trip_distances([("T1", [0.0, 1000.5, 1250.25], "map_matched"), ("T2", [0.0, 1.0, 2.0], "crow_fly")])
    assert net.distance_provenance_counts == {"map_matched": 1, "crow_fly": 1}
    assert net.has_tbtr_transfers  # distances keep the time-only set
    (journey,) = net.route_between_stops("B", "C", MONDAY, "08:00:00")
    leg = transit_legs(journey)[0]
    assert (leg["distance"], leg["distance_provenance"]) == (249.75, "map_matched")

    def mc_distance():
        (journey,) = net.mc_route_between_stops("B", "C", MONDAY, "08:00:00", factors, router="raptor")
        return transit_legs(journey)[0]["distance"]

    # A failed call keeps the installed distances and what was built over them.
    factors = [("T1", 50.0), ("T2", 50.0)]
    assert mc_distance() == 249.75
    net.compute_mctbtr_transfers(MONDAY, factors)
    with pytest.raises(ValueError, match="position 1"):
        net.set_trip_distances([("T1", [0.0, -1.0, 2.0], "crow_fly"), ("T2", [0.0, 1.0, 2.0], "crow_fly")])
    assert net.distance_provenance_counts == {"map_matched": 1, "crow_fly": 1}
    assert net.has_mctbtr_transfers and mc_distance() == 249.75
    # New distances reach the next multicriteria query and drop the set built over the old ones.
    net.set_trip_distances([("T1", [0.0, 10.0, 30.0], "shape_dist"), ("T2", [0.0, 1.0, 2.0], "shape_dist")])
    assert net.distance_provenance_counts == {"shape_dist": 2}
    assert not net.has_mctbtr_transfers and mc_distance() == 20.0


def decode_linestring(wkb):
    order, kind, n = struct.unpack_from("<BII", wkb)
    assert (order, kind, len(wkb)) == (1, 2, 9 + 16 * n)
    return [struct.unpack_from("<dd", wkb, 9 + 16 * i) for i in range(n)]


def test_leg_geometries_are_drawn_as_wkb(tmp_path):
    net = network(tmp_path, gtfs(STOPS, [
        ("T1", "R1", "WK", [("A", "08:00:00", "08:00:00"), ("B", "08:10:00", "08:10:00"), ("C", "08:20:00", "08:20:00")])]))
    line = ([0.0, 1.0, 2.0, 3.0], [10.0, 12.0, 14.0, 16.0], [0.0, 10.0, 20.0, 30.0])
    with pytest.raises(ValueError) as e:
        net.set_leg_geometries([line], [("T1", 1, [0.0, 15.0, 30.0])])
    assert str(e.value) == "trip index 0 references a polyline out of range (1 polylines)"
    net.set_leg_geometries([line], [("T1", 0, [0.0, 15.0, 30.0]), ("unknown trip", 7, [])])
    (journey,) = net.route_between_stops("A", "B", MONDAY, "08:00:00")
    leg = transit_legs(journey)[0]
    assert decode_linestring(leg["geometry"]) == [(0.0, 10.0), (1.0, 12.0), (1.5, 13.0)]
    (plain,) = net.route_between_stops("A", "B", MONDAY, "08:00:00", geometries=False)
    assert transit_legs(plain)[0]["geometry"] is None
    assert all(leg["geometry"] is None for leg in journey["legs"] if leg["type"] != "transit")
    with pytest.raises(ValueError):  # a failed call keeps the installed geometries
        net.set_leg_geometries([line], [("T1", 3, [0.0, 15.0, 30.0])])
    assert net.route_between_stops("A", "B", MONDAY, "08:00:00") == [journey]


def test_journey_dictionaries(tmp_path):
    # Both trips dwell at every stop: a ride leaves at its boarding stop's departure and ends at its alighting
    # stop's arrival.
    tables = gtfs(STOPS, [
        ("T1", "R1", "WK", [("A", "07:59:30", "08:00:00"), ("B", "08:10:00", "08:10:30")]),
        ("T2", "R2", "WK", [("C", "08:19:00", "08:20:00"), ("D", "08:30:00", "08:31:00")]),
    ], routes=["R1", "R2"])
    tables["routes.txt"] = [{"route_id": "R1", "route_short_name": "", "route_type": "3"},
                            {"route_id": "R2", "route_short_name": "2", "route_type": "3"}]
    net = network(tmp_path, tables)
    net.set_transfers([("B", "C", 120, 150.5)])
    (journey,) = net.route_between_stops("A", "D", MONDAY, "07:59:00")
    assert list(journey) == ["departure", "arrival", "rides", "legs"]
    assert (journey["departure"], journey["arrival"], journey["rides"]) == (28740, 30600, 2)
    keys = {
        "access": ["type", "to_stop", "departure", "arrival", "distance", "distance_provenance", "geometry"],
        "transit": ["type", "trip_id", "route_id", "route_short_name", "board_stop", "alight_stop", "departure",
                    "arrival", "distance", "distance_provenance", "geometry"],
        "transfer": ["type", "from_stop", "to_stop", "departure", "arrival", "distance", "distance_provenance",
                     "geometry"],
        "egress": ["type", "from_stop", "departure", "arrival", "distance", "distance_provenance", "geometry"],
    }
    legs = journey["legs"]
    assert [leg["type"] for leg in legs] == ["access", "transit", "transfer", "transit", "egress"]
    for leg in legs:
        assert list(leg) == keys[leg["type"]]
        assert leg["distance_provenance"] is None and leg["geometry"] is None
    access, ride1, walk, ride2, egress = legs
    assert (access["to_stop"], access["departure"], access["arrival"], access["distance"]) == ("A", 28740, 28740, None)
    assert (ride1["route_short_name"], ride1["distance"]) == (None, None)
    assert [(ride["departure"], ride["arrival"]) for ride in (ride1, ride2)] == [(28800, 29400), (30000, 30600)]
    assert (walk["from_stop"], walk["to_stop"], walk["departure"], walk["arrival"], walk["distance"]) == (
        "B", "C", 29400, 29520, 150.5)
    assert (ride2["route_short_name"], ride2["board_stop"], ride2["alight_stop"]) == ("2", "C", "D")
    assert (egress["from_stop"], egress["departure"], egress["arrival"]) == ("D", 30600, 30600)


# --- An independent check ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("seed", range(6))
def test_travel_times_equal_a_brute_force_reference(tmp_path, seed):
    model = feeds.random_model(seed)
    net = network(tmp_path, model.tables())
    net.set_transfers(model.footpath_rows())
    rng = np.random.default_rng(seed)
    for day in [dt.date(2024, 3, 4), dt.date(2024, 3, 5), dt.date(2024, 3, 9), dt.date(2024, 3, 3)]:
        for _ in range(4):
            origin = f"S{rng.integers(len(model.stops))}"
            departure = int(rng.integers(0, 26 * 3600))
            max_transfers = int(rng.integers(0, 4))
            got = net.travel_times_from_stop(origin, day.isoformat(), hms(departure), max_transfers=max_transfers)
            want = feeds.reference_arrivals(model, origin, day, departure, max_transfers)
            assert got == {s: a - departure for s, a in sorted(want.items(), key=lambda kv: int(kv[0][1:]))}


# --- The widths of positions and rides ----------------------------------------------------------------------------

def test_a_pattern_of_65535_stops_is_ridden_to_its_last_stop(tmp_path):
    # Positions are 16 bits wide and 65535 means "none": the last stop's position, 65534, is the largest there is.
    n = 65535
    stops = {f"P{i}": (52.0 + i % 1000 / 1000, 13.0 + i // 1000 / 1000) for i in range(n)}
    trips = [(f"T{k}", "R", "WK", [(f"P{i}", hms(3600 + 10 * k + i), hms(3600 + 10 * k + i)) for i in range(n)])
             for k in range(2)]
    net = network(tmp_path, gtfs(stops, trips))
    assert (net.pattern_count, net.trip_count) == (1, 2)
    last = [s for s, _, _ in net.stops].index(f"P{n - 1}")
    net.compute_tbtr_transfers(MONDAY)
    for router in ("raptor", "tbtr"):
        m = net.travel_time_matrix(["P0", f"P{n - 2}"], MONDAY, "01:00:00", router=router)
        assert m[:, last].tolist() == [n - 1, n - 1]
    [journey] = net.route_between_stops("P0", f"P{n - 1}", MONDAY, "01:00:00")
    ride = journey["legs"][1]
    assert (ride["board_stop"], ride["alight_stop"], ride["arrival"]) == ("P0", f"P{n - 1}", 3600 + n - 1)
    net.set_trip_distances([(f"T{k}", [float(i) for i in range(n)], "shape_dist") for k in range(2)])
    [journey] = net.mc_route_between_stops("P0", f"P{n - 1}", MONDAY, "01:00:00", [("T0", 100.0), ("T1", 100.0)])
    assert (journey["arrival"], journey["legs"][1]["distance"]) == (3600 + n - 1, n - 1)


def test_ride_limits_at_the_width_of_a_byte(tmp_path):
    # C0 -> C1 -> ... -> C257, one route per hop: reaching Ck takes k rides. max_transfers is 8 bits wide; the time
    # routers allow max_transfers + 1 rides (256 at 255), the multicriteria ones at most 255.
    k = 257
    stops = {f"C{i}": (52.0 + i / 1000, 13.0) for i in range(k + 1)}
    trips = [(f"T{i}", f"R{i}", "WK", [(f"C{i}", hms(3600 + 100 * i), hms(3600 + 100 * i)),
                                       (f"C{i + 1}", hms(3650 + 100 * i), hms(3650 + 100 * i))]) for i in range(k)]
    net = network(tmp_path, gtfs(stops, trips))
    net.compute_tbtr_transfers(MONDAY)
    net.set_trip_distances([(f"T{i}", [0.0, 100.0], "shape_dist") for i in range(k)])
    factors = [(f"T{i}", 1.0) for i in range(k)]
    index = {s: i for i, (s, _, _) in enumerate(net.stops)}
    cases = [(254, 255, 255, 255), (254, 256, None, None), (255, 256, 256, None), (255, 257, None, None)]
    for max_transfers, target, rides, mc_rides in cases:
        arrival = None if rides is None else 3650 + 100 * (target - 1)
        for router in ("raptor", "tbtr"):
            m = net.travel_time_matrix(["C0"], MONDAY, "01:00:00", max_transfers=max_transfers, router=router)
            assert m[0, index[f"C{target}"]] == (4294967295 if rides is None else arrival - 3600), (router, target)
        journeys = net.route_between_stops("C0", f"C{target}", MONDAY, "01:00:00", max_transfers=max_transfers)
        assert [(j["rides"], j["arrival"]) for j in journeys] == ([] if rides is None else [(rides, arrival)])
        journeys = net.mc_route_between_stops("C0", f"C{target}", MONDAY, "01:00:00", factors,
                                              max_transfers=max_transfers)
        assert [j["rides"] for j in journeys] == ([] if mc_rides is None else [mc_rides])
